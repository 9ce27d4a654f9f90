// The board operations (version in buffers.cpp, get_value and list_entry in
// queries.cpp, check, check_uuid and signature in checks.cpp, check_dbg in
// debug.cpp), the load they share (buffers.cpp) and the write-back
// (writeback.cpp). The format steps they run are in format/, the partition
// and fact files in platform/. Nothing here is exported: the C face
// (src/capi.cpp) calls these, and they never call an exported name.
#ifndef BDINFO_BOARD_H
#define BDINFO_BOARD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "bdinfo.h"
#include "board/format/layout.h"

namespace bdinfo {

// Provisioning settings handed over by the build (provision/, generated into
// the build tree).
namespace provision {
extern const unsigned char key_passphrase[32];
extern const unsigned char iv_passphrase[32];
extern const unsigned char des_passphrase[14];  // 13 characters + NUL
extern const unsigned char dbg_suffix[5];
}  // namespace provision

// What a load gives the board operations: the image as read and verified,
// and its record text, which ends with the decrypted payload so that no
// record comes from the unauthenticated bytes of the image's tail.
// The image and text are bdinfo_ori and bdinfo_dec under the board lock, or
// the buffers of this load alone when it ran beside others (buffers.cpp):
// either way they stay this load's until the LoadedImage goes, which
// releases what the load held.
struct LoadedImage {
  uint32_t version = 0;
  unsigned char *raw = nullptr;              // the whole image (bdinfo_ori under a write-back)
  const char *text = nullptr;                // the decrypted payload
  size_t text_size = 0;                      // layout::kPayloadSize
  void (*release)(LoadedImage *) = nullptr;  // set by the loader
  int held = -1;                             // the loader's own mark

  LoadedImage() = default;
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;
  ~LoadedImage() {
    if (release != nullptr) release(this);
  }
};

// The board lock (capi.cpp), which orders the writes of the exported
// buffers and of the flash; held() tells whether this thread holds it.
namespace board_lock {
void lock();
bool try_lock();
void unlock();
bool held();
}  // namespace board_lock

// In a child of fork(): no load is under way (buffers.cpp).
void forget_loads_in_child();

// The plain fields the write-back may write.
enum class PlainField { kMac, kSigSlot };

// The board operations behind the exported functions of the same names
// (without the bdinfo_ prefix), with the same results.
[[nodiscard]] int version();
[[nodiscard]] int get_value(const char *record_name, char *value_buf);
[[nodiscard]] int list_entry(char *listing);
[[nodiscard]] int check();
[[nodiscard]] int check_uuid();
[[nodiscard]] int signature(const char *sig_b64);
[[nodiscard]] int check_dbg();

}  // namespace bdinfo

// The loader (buffers.cpp): reads, verifies and decrypts the image afresh
// into the exported buffers; 0 with `loaded` describing them, or -1.
[[nodiscard]] int bdinfo_read(bdinfo::LoadedImage *loaded);

// The write-back (writeback.cpp): writes `bytes` into `field` of the image
// on the "bdinfo" partition, which must still hold the verified `image`
// (the loaded raw image); afterwards the tail of `image` equals flash.
// 0 or -1, with the reason logged. Both are named as in their log lines.
[[nodiscard]] int __bdinfo_write(unsigned char *image,  // NOLINT(bugprone-reserved-identifier)
                                 bdinfo::PlainField field, const unsigned char *bytes);

#endif  // BDINFO_BOARD_H
