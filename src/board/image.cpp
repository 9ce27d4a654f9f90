// The two process-wide image buffers. The public-key objects and the
// passphrases come from the provisioning step (provision/).
#include "board.h"

extern "C" {
unsigned char bdinfo_ori[BDINFO_SIZE];
unsigned char bdinfo_dec[BDINFO_SIZE];
}

uint32_t bdinfo::image_version(const unsigned char *image) {
  return (uint32_t{image[0]} << 24) | (uint32_t{image[1]} << 16) | (uint32_t{image[2]} << 8) |
         uint32_t{image[3]};
}
