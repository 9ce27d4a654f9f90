// The board operations and the steps of the loader and the partition access
// that they share. Nothing here is exported: the C face (src/capi.cpp) calls
// these, and they never call an exported name.
#ifndef BDINFO_BOARD_H
#define BDINFO_BOARD_H

#include <stddef.h>
#include <stdio.h>

#include "bdinfo.h"
#include "layout.h"

namespace bdinfo {

// Provisioning settings handed over by the build (see provision/).
namespace provision {
extern const unsigned char key_passphrase[32];
extern const unsigned char iv_passphrase[32];
extern const unsigned char des_passphrase[14];  // 13 characters + NUL
extern const unsigned char dbg_suffix[5];
}  // namespace provision

// The record text of a loaded image and how far it may be read: the
// decrypted payload and nothing behind it, so that no record comes from the
// unauthenticated bytes of the image's tail.
inline const char *loaded_text() {
  return reinterpret_cast<const char *>(bdinfo_dec + layout::kPayloadOffset);
}
constexpr size_t kLoadedTextLimit = layout::kPayloadSize;

// The partition lookup with a standard stream (mtd_fopen).
FILE *open_partition_stream(const char *part_name, const char *open_mode);

// The board operations behind the exported functions of the same names
// (without the bdinfo_ prefix), with the same results.
int version();
int get_value(const char *record_name, char *value_buf);
int list_entry(char *listing);
int check();
int check_uuid();
int signature(const char *sig_b64);
int check_dbg();

}  // namespace bdinfo

// The write-back of bdinfo_ori to the "bdinfo" partition (partition.cpp)
// and the loader (loader.cpp), named as in their log lines.
int __bdinfo_write();  // NOLINT(bugprone-reserved-identifier)
int bdinfo_read();

#endif  // BDINFO_BOARD_H
