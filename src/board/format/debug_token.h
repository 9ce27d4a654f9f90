// The debug token of a device: what the device compares a token file with,
// and what the factory makes for one device. Over the codec's hex text.
#ifndef BDINFO_BOARD_FORMAT_DEBUG_TOKEN_H
#define BDINFO_BOARD_FORMAT_DEBUG_TOKEN_H

#include <openssl/sha.h>
#include <stddef.h>

namespace bdinfo {
namespace token {

// The token's length in characters: 64 lowercase hex digits.
constexpr size_t kTokenLength = size_t{2} * SHA256_DIGEST_LENGTH;

// The token: the lowercase hex SHA-256 of the identifier text, the hmac
// value and the suffix, one after the other, into `token` (terminated).
// Every intermediate is wiped; false when libcrypto fails the digest.
[[nodiscard]] bool debug_token(const char *identifier, size_t identifier_length, const char *hmac,
                               size_t hmac_length, const unsigned char *suffix,
                               size_t suffix_length, char (&token)[kTokenLength + 1]);

}  // namespace token
}  // namespace bdinfo

#endif  // BDINFO_BOARD_FORMAT_DEBUG_TOKEN_H
