/* A module that ends the process that loads it with exit status 97: named as
   a provider module in an OpenSSL configuration file, it tells whether a
   process read that file. */
#include <unistd.h>

__attribute__((constructor)) static void conf_probe_loaded(void) { _exit(97); }
