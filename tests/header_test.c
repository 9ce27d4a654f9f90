/* The public header is valid C: this file is compiled as C11 with every
 * warning an error, and calls the library through it. */
/* clang-format off: the public header first, with nothing before it, as it
 * must stand alone. */
#include "bdinfo.h"
/* clang-format on */

#include <string.h>

int main(void) {
  char hex[2 * 3 + 1];
  const unsigned char bytes[3] = {0x00, 0xAB, 0x7F};
  bin2hex(bytes, 3, hex);
  return strcmp(hex, "00AB7F") == 0 && sizeof bdinfo_ori == BDINFO_SIZE && sizeof RSA_PUB == 252 &&
                 sizeof NEW_RSA_PUB == 452 && sizeof RSA_SIGN_PUB == 273
             ? 0
             : 1;
}
