// The board-information image layout, stated once for the library, the image
// maker and the benchmarks. Offsets are from the first byte of the image,
// lengths in bytes; nothing in the image states its own length.
#ifndef BDINFO_BOARD_FORMAT_LAYOUT_H
#define BDINFO_BOARD_FORMAT_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "bdinfo.h"

namespace bdinfo {
namespace layout {

constexpr size_t kImageSize = BDINFO_SIZE;

// Version word, unsigned 32-bit big-endian: 1 or 2.
constexpr size_t kVersionOffset = 0;
constexpr size_t kVersionSize = 4;
// Ciphertext of the record text: DES-CBC (version 1) or AES-256-CBC
// (version 2), whole blocks, no padding scheme.
constexpr size_t kPayloadOffset = kVersionOffset + kVersionSize;
constexpr size_t kPayloadSize = BDINFO_PAYLOAD_SIZE;
// Version 2 signs the version and the payload.
constexpr size_t kSignedSize = kPayloadOffset + kPayloadSize;
// 12 bytes that nothing interprets; covered by the version-1 digest only.
constexpr size_t kPayloadGapOffset = kSignedSize;
constexpr size_t kPayloadGapSize = 12;
// Version 2: RSA-2048 PKCS#1 v1.5 signature of the SHA-256 of the first
// kSignedSize bytes.
constexpr size_t kSignatureOffset = kPayloadGapOffset + kPayloadGapSize;
constexpr size_t kSignatureSize = 256;
// Version 1: RSA-1024 private-key encryption of the bare MD5 of the first
// kDigestedSize bytes; in version 2 the second half of the signature.
constexpr size_t kMd5BlockOffset = kSignatureOffset + 128;
constexpr size_t kMd5BlockSize = 128;
constexpr size_t kDigestedSize = kMd5BlockOffset;
// The plain MAC address, outside every authenticated region.
constexpr size_t kMacOffset = kSignatureOffset + kSignatureSize;
constexpr size_t kMacSize = 6;
// 16 bytes behind the mac field that nothing interprets.
constexpr size_t kGapOffset = kMacOffset + kMacSize;
constexpr size_t kGapSize = 16;
// Written by the signature store, read by nothing; outside every
// authenticated region.
constexpr size_t kSigSlotOffset = kGapOffset + kGapSize;
constexpr size_t kSigSlotSize = 128;

static_assert(kSignedSize == 56564, "version and payload end at 56,564");
static_assert(kSignatureOffset == 0xDD00 && kMd5BlockOffset == 0xDD80, "authentication blocks");
static_assert(kMacOffset == 0xDE00 && kSigSlotOffset == 0xDE16, "plain fields");
static_assert(kSigSlotOffset + kSigSlotSize == kImageSize, "the slot ends the image");
static_assert(kPayloadSize % 16 == 0, "whole AES and DES blocks");

// The version word of an image buffer (each version's facts: versions.h).
inline uint32_t image_version(const unsigned char *image) {
  return (uint32_t{image[0]} << 24) | (uint32_t{image[1]} << 16) | (uint32_t{image[2]} << 8) |
         uint32_t{image[3]};
}

// Writes `version` as the version word of an image buffer.
inline void put_image_version(unsigned char *image, uint32_t version) {
  image[0] = static_cast<unsigned char>(version >> 24);
  image[1] = static_cast<unsigned char>(version >> 16);
  image[2] = static_cast<unsigned char>(version >> 8);
  image[3] = static_cast<unsigned char>(version);
}

}  // namespace layout
}  // namespace bdinfo

#endif  // BDINFO_BOARD_FORMAT_LAYOUT_H
