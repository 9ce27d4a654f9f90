// Holding the image against the board it sits on: the flash identifier
// binding, the repair of the plain MAC copy on release firmware, and the
// storing of a signature for a board whose image belongs to another chip.
#include <string.h>

#include "board/board.h"
#include "board/format/records.h"
#include "board/log.h"
#include "board/platform/fact_files.h"
#include "codec/codec.h"

namespace layout = bdinfo::layout;

namespace {

using bdinfo::platform::kMinUuidLength;

// Candidate B: positions 0 to 10 and 13 to 26 of the identifier, then "FF".
constexpr size_t kBHeadEnd = 11;
constexpr size_t kBTailBegin = 13;
constexpr size_t kBTailEnd = 27;
constexpr size_t kBLength = kBHeadEnd + (kBTailEnd - kBTailBegin) + 2;
static_assert(kBLength == 27, "candidate B has 27 characters");

// Candidate C, only for identifiers of more than 68 characters: positions 0
// to 4, 25 to 38 and 57 to 68.
constexpr size_t kCMinUuidLength = 69;
struct Range {
  size_t begin;
  size_t end;  // one past the last position
};
constexpr Range kCRanges[] = {{0, 5}, {25, 39}, {57, 69}};
constexpr size_t kCLength = 31;

// Base64 text is decoded into a scratch area of 256 bytes: at most 255
// decoded bytes and the decoder's terminator, which 340 characters fill.
constexpr size_t kScratchSize = 256;
constexpr size_t kMaxSignatureText = 340;
static_assert(BDINFO_BASE64_DECODED_SIZE(kMaxSignatureText) == kScratchSize,
              "the longest accepted text fits the scratch area");

// Candidate B of `uuid`. Behind a short identifier the zero fill of its
// field is copied too and cuts B short, as a string should.
void build_candidate_b(const char (&uuid)[BDINFO_FIELD_SIZE], char (&b)[kBLength + 1]) {
  memcpy(b, uuid, kBHeadEnd);
  memcpy(b + kBHeadEnd, uuid + kBTailBegin, kBTailEnd - kBTailBegin);
  b[kBLength - 2] = 'F';
  b[kBLength - 1] = 'F';
  b[kBLength] = '\0';
}

// Candidate C of `uuid`, or the empty string for an identifier of 68
// characters or fewer.
void build_candidate_c(const char (&uuid)[BDINFO_FIELD_SIZE], size_t uuid_length,
                       char (&c)[kCLength + 1]) {
  c[0] = '\0';
  if (uuid_length < kCMinUuidLength) return;
  size_t at = 0;
  for (const Range &range : kCRanges) {
    memcpy(c + at, uuid + range.begin, range.end - range.begin);
    at += range.end - range.begin;
  }
  c[at] = '\0';
}

}  // namespace

int bdinfo::check_uuid() {
  char uuid[BDINFO_FIELD_SIZE];
  const int uuid_length = platform::read_flash_uuid(uuid);
  if (uuid_length < static_cast<int>(kMinUuidLength)) return -1;
  LoadedImage loaded;
  if (bdinfo_read(&loaded) != 0) return -1;

  char fuuid[BDINFO_FIELD_SIZE] = {};
  if (find_record(loaded.text, loaded.text_size, "fuuid", fuuid, sizeof fuuid) != 0) return -1;
  char b[kBLength + 1];
  char c[kCLength + 1];
  build_candidate_b(uuid, b);
  build_candidate_c(uuid, static_cast<size_t>(uuid_length), c);

  // The record matches when it is a prefix of one of the candidates.
  const size_t length = strnlen(fuuid, sizeof fuuid);
  const char *const candidates[] = {uuid, b, c};
  for (const char *candidate : candidates) {
    if (strncmp(fuuid, candidate, length) == 0) return 0;
  }
  return -1;
}

int bdinfo::check() {
  // Only release firmware is held to its board.
  if (!platform::marker_present(platform::kReleaseMarker)) return 0;
  LoadedImage loaded;
  if (bdinfo_read(&loaded) != 0) return -1;

  char mac_text[BDINFO_FIELD_SIZE] = {};
  if (find_record(loaded.text, loaded.text_size, "mac", mac_text, sizeof mac_text) != 0) {
    // A board without a MAC address passes only as a factory board.
    char factory[BDINFO_FIELD_SIZE] = {};
    if (find_record(loaded.text, loaded.text_size, "factory", factory, sizeof factory) != 0) {
      return -1;
    }
    return strcmp(factory, "1") == 0 ? 0 : -1;
  }
  unsigned char mac[layout::kMacSize];
  if (codec::macstr_to_hex(mac, mac_text) != 0) return -1;

  // The authenticated record wins over the plain copy, which lies outside
  // every authenticated region and can be rewritten on flash.
  unsigned char *plain_mac = loaded.raw + layout::kMacOffset;
  if (memcmp(mac, plain_mac, sizeof mac) != 0) {
    BDINFO_LOG("bdinfo_check", "mac addr error");
    memcpy(plain_mac, mac, sizeof mac);
    if (__bdinfo_write(loaded.raw, PlainField::kMac, mac) != 0) return -1;
  }
  return check_uuid();
}

int bdinfo::signature(const char *sig_b64) {
  if (check_uuid() == 0) return 0;
  // Longer text could decode to more than the scratch area holds.
  const size_t text_length = strlen(sig_b64);
  if (text_length > kMaxSignatureText) return -1;

  unsigned char signature[kScratchSize];
  if (codec::base64_decode(signature, sig_b64, static_cast<int>(text_length)) !=
      static_cast<int>(layout::kSigSlotSize)) {
    return -1;
  }
  LoadedImage loaded;
  if (bdinfo_read(&loaded) != 0) return -1;
  memcpy(loaded.raw + layout::kSigSlotOffset, signature, layout::kSigSlotSize);
  if (__bdinfo_write(loaded.raw, PlainField::kSigSlot, signature) != 0) return -1;
  return check_uuid();
}
