// The two process-wide image buffers. The public-key objects and the
// passphrases come from the provisioning step (provision/).
#include "bdinfo.h"

extern "C" {
unsigned char bdinfo_ori[BDINFO_SIZE];
unsigned char bdinfo_dec[BDINFO_SIZE];
}
