/* The public header is valid C: this file is compiled as C11 with every
 * warning an error, and calls the library through it. Run as a fresh
 * process, it also sees the exported buffers as they are before any load:
 * all zero. */
/* clang-format off: the public header first, with nothing before it, as it
 * must stand alone. */
#include "bdinfo.h"
/* clang-format on */

#include <string.h>

static int all_zero(const unsigned char *bytes, size_t count) {
  size_t i;
  for (i = 0; i < count; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

int main(void) {
  char hex[2 * 3 + 1];
  const unsigned char bytes[3] = {0x00, 0xAB, 0x7F};
  if (!all_zero(bdinfo_ori, sizeof bdinfo_ori) || !all_zero(bdinfo_dec, sizeof bdinfo_dec)) {
    return 1;
  }
  bin2hex(bytes, 3, hex);
  return strcmp(hex, "00AB7F") == 0 && sizeof bdinfo_ori == BDINFO_SIZE &&
                 sizeof bdinfo_dec == BDINFO_SIZE && sizeof RSA_PUB == 252 &&
                 sizeof NEW_RSA_PUB == 452 && sizeof RSA_SIGN_PUB == 273
             ? 0
             : 1;
}
