// Internal steps of the board-information store, shared between the source
// files of this directory. Nothing here is exported.
#ifndef BDINFO_BOARD_H
#define BDINFO_BOARD_H

#include <stddef.h>
#include <stdint.h>
#include <syslog.h>

#include "bdinfo.h"

// Log one failure line "bdinfo:<function>(<line>)<text>\n" at LOG_ERR,
// without opening the log: the caller's identity and facility apply.
#define BDINFO_LOG(function, text, ...) \
  syslog(LOG_ERR, "bdinfo:%s(%d)" text "\n", function, __LINE__, ##__VA_ARGS__)

namespace bdinfo {

// Image layout: offsets from the first byte of the image, lengths in bytes.
namespace layout {
constexpr size_t kVersionOffset = 0;
constexpr size_t kVersionSize = 4;
constexpr size_t kPayloadOffset = kVersionOffset + kVersionSize;
constexpr size_t kPayloadSize = BDINFO_PAYLOAD_SIZE;
constexpr size_t kSignedSize = kPayloadOffset + kPayloadSize;  // version 2
constexpr size_t kSignatureOffset = 0xDD00;
constexpr size_t kSignatureSize = 256;
constexpr size_t kMd5BlockOffset = 0xDD80;
constexpr size_t kMd5BlockSize = 128;
constexpr size_t kDigestedSize = kMd5BlockOffset;  // version 1
constexpr size_t kMacOffset = 0xDE00;
constexpr size_t kMacSize = 6;
constexpr size_t kSigSlotOffset = 0xDE16;
constexpr size_t kSigSlotSize = 128;
constexpr size_t kImageSize = BDINFO_SIZE;

static_assert(kSignedSize == 56564, "payload ends at 56,564");
static_assert(kSignatureOffset + kSignatureSize == kMacOffset, "layout");
static_assert(kSigSlotOffset + kSigSlotSize == kImageSize, "layout");
static_assert(kPayloadSize % 16 == 0, "whole AES and DES blocks");
}  // namespace layout

// The record text of a loaded image starts here and may run at most to the
// end of bdinfo_dec.
constexpr size_t kRecordTextLimit = layout::kImageSize - layout::kPayloadOffset;

// Provisioning settings handed over by the build (see provision/).
namespace provision {
extern const unsigned char key_passphrase[32];
extern const unsigned char iv_passphrase[32];
extern const unsigned char des_passphrase[14];  // 13 characters + NUL
extern const unsigned char dbg_suffix[5];
}  // namespace provision

// Version of an image buffer: big-endian bytes 0 to 3.
uint32_t image_version(const unsigned char *image);

// ---- Record text (records.cpp) ----------------------------------------
// The scanning step by which all readers move through record text: the C
// library's scan "%s = %[^\n]" into fields of BDINFO_NAME_SIZE and
// BDINFO_FIELD_SIZE bytes, then an advance of name length + value length +
// 4. A name over 64 or a value over 128 characters ends the text.

// No bound known: the text is read up to its terminator and no further.
constexpr size_t kUnboundedText = SIZE_MAX;

// One record found by the step; offsets from the start of the text.
struct RecordStep {
  size_t name;  // 1 to 64 characters, no white space
  size_t name_length;
  size_t value;  // 1 to 128 characters, no newline
  size_t value_length;
  size_t next;  // the advance: where the following step starts
  bool last;    // the advance passes the terminator: the text ends here
};

// The step at `pos` of `text`, of which `limit` bytes are readable (or
// kUnboundedText). Returns false, step untouched, when no record reads
// there. Reads nothing at or past `limit` nor behind the terminator,
// except whole words within `limit`.
bool scan_record(const char *text, size_t limit, size_t pos, RecordStep *step);

// Calls visit(context, step) for each record of `text` (`limit` as for
// scan_record), in order, until visit returns false or the text ends.
using RecordVisit = bool (*)(void *context, const RecordStep &step);
void walk_records(const char *text, size_t limit, RecordVisit visit, void *context);

// How much of `text` the readers may look at: up to the end of bdinfo_dec
// for text inside it (kRecordTextLimit for bdinfo_dec + 4), else
// kUnboundedText. The exported readers bound themselves with it.
size_t record_text_limit(const char *text);

// The flash identifier text: the content of "/proc/sys/dev/flash_uuid", at
// most BDINFO_FIELD_SIZE - 1 bytes taken as is (a line end included), in a
// zeroed field, so always terminated. Returns its length as a string, or -1
// when the file cannot be opened or read.
int read_flash_uuid(char (&uuid)[BDINFO_FIELD_SIZE]);

}  // namespace bdinfo

// Raw partition steps and the loader, named as in their log lines; hidden
// from the dynamic symbol table like everything not in bdinfo.h.
int bdinfo_open_dev();
int __bdinfo_write();  // NOLINT(bugprone-reserved-identifier)
int __bdinfo_read();   // NOLINT(bugprone-reserved-identifier)
int bdinfo_read();
int bdinfo_sign_check();
int bdinfo_md5_check();
void bdinfo_aes_decrypt();
void bdinfo_des_decrypt();

#endif  // BDINFO_BOARD_H
