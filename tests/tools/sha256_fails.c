/* A module whose SHA256 answers NULL, as libcrypto's does when the digest
   cannot be computed: preloaded (LD_PRELOAD) into a process, it stands in for
   libcrypto's own and tells what the process does with the failure. */
#include <stddef.h>

unsigned char *SHA256(const unsigned char *data, size_t count, unsigned char *digest);

unsigned char *SHA256(const unsigned char *data, size_t count, unsigned char *digest) {
  (void)data;
  (void)count;
  (void)digest;
  return NULL;
}
