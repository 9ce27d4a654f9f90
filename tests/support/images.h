// Images for the suites, made with the development provisioning set of the
// build (tools/image), and the texts the suites derive from a board.
#ifndef BDINFO_TEST_IMAGES_H
#define BDINFO_TEST_IMAGES_H

#include <stddef.h>

#include <string>
#include <vector>

#include "image.h"

namespace bdtest {

// The image layout as the factory writes it, stated here once for the
// suites (independently of the library's own constants).
namespace layout {
constexpr size_t kPayloadOffset = 4;
constexpr size_t kPayloadSize = 56560;
constexpr size_t kGapOffset = 56564;  // 12 bytes behind the payload
constexpr size_t kGapSize = 12;
constexpr size_t kSignatureOffset = 56576;
constexpr size_t kMd5BlockOffset = 56704;
constexpr size_t kMacOffset = 56832;
constexpr size_t kSigSlotOffset = 56854;
constexpr size_t kSigSlotSize = 128;
}  // namespace layout

// The keys of the build's provisioning set; the suites that make images
// skip when the set has no private keys (a production-provisioned build).
const bdimage::Keys *test_keys();

#define BDTEST_REQUIRE_KEYS()                                                    \
  do {                                                                           \
    if (::bdtest::test_keys() == nullptr)                                        \
      GTEST_SKIP() << "the provisioning set has no private keys to make images"; \
  } while (0)

// A whole image of `version` with the payload text `records` (not checked:
// any text fits) and the plain mac field given as text. Throws
// std::runtime_error when the image cannot be made, ending the test.
std::vector<unsigned char> make_image(int version, const std::string &records,
                                      const std::string &mac = "00:11:22:33:44:55");

// Record text that fills the payload to its last byte, without a zero
// byte: `records`, then records "a = b\n", then one record "z = y...y\n"
// whose value (59 to 64 characters) ends the text at the payload's end.
// `records` must leave room for it.
std::string filling_the_payload(const std::string &records);

// The value of the record that ends filling_the_payload(records).
std::string last_filling_value(const std::string &records);

// make_image() with `gap` (up to 12 bytes) written behind the payload, into
// the bytes no record may come from, and the image authenticated again
// where they are covered: version 1 digests them, version 2 does not sign
// them. Throws std::runtime_error as make_image() does.
std::vector<unsigned char> make_image_with_gap(int version, const std::string &records,
                                               const std::string &gap);

// The debug token suffix of the build's provisioning set (5 characters),
// read at start-up, before main() enters the sandbox.
const std::string &dbg_suffix();

// The debug token of a board: the SHA-256 of `uuid`, `hmac` and the suffix,
// as 64 lowercase hex digits.
std::string debug_token(const std::string &uuid, const std::string &hmac);

// The SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(const std::vector<unsigned char> &bytes);

// `bytes` as Base64 text on one line (libcrypto's encoder, not the
// library's), e.g. a signature for the sig_slot.
std::string base64(const std::vector<unsigned char> &bytes);

}  // namespace bdtest

#endif  // BDINFO_TEST_IMAGES_H
