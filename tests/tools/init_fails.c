/* A module whose OPENSSL_init_crypto answers 0, as libcrypto's does when its
   initialisation fails: preloaded (LD_PRELOAD) into a process, it stands in
   for libcrypto's own and tells what the process does with the failure. */
#include <stdint.h>

struct ossl_init_settings_st;

int OPENSSL_init_crypto(uint64_t opts, const struct ossl_init_settings_st *settings);

int OPENSSL_init_crypto(uint64_t opts, const struct ossl_init_settings_st *settings) {
  (void)opts;
  (void)settings;
  return 0;
}
