// Prints the image layout of the build as shell assignments, so that the
// emulated-kernel test takes its offsets from the same constants as the
// library.
#include <stdio.h>

#include "board/format/layout.h"

int main() {
  namespace layout = bdinfo::layout;
  printf("MAC_OFFSET=%zu\nSIG_OFFSET=%zu\nIMAGE_SIZE=%zu\n", layout::kMacOffset,
         layout::kSigSlotOffset, layout::kImageSize);
  return 0;
}
