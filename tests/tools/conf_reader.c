/* A program that initialises libcrypto as any program does by default,
   reading the configuration file (OPENSSL_CONF, else openssl.cnf). Exits 0
   when that succeeded. */
#include <openssl/crypto.h>

int main(void) { return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, NULL) == 1 ? 0 : 1; }
