// Fingerprints as both commands print them: bdinfo's doctor and `keys` for
// the public keys the library carries, bdinfo-image's manifest for the keys
// that made and signed a batch. A fingerprint is the lowercase hex SHA-256
// of the key's DER SubjectPublicKeyInfo, whatever PEM form it came in.
#ifndef BDINFO_TOOLS_FINGERPRINT_H
#define BDINFO_TOOLS_FINGERPRINT_H

#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stddef.h>

namespace bdtools {

// Hex digits of a SHA-256, without the terminator.
constexpr size_t kSha256HexLength = size_t{2} * SHA256_DIGEST_LENGTH;

// The SHA-256 of the `size` bytes at `bytes` as lowercase hex, terminated.
// False when libcrypto fails the digest.
[[nodiscard]] bool sha256_hex(const unsigned char *bytes, size_t size,
                              char (&hex)[kSha256HexLength + 1]);

// The fingerprint of `key`; false when the key cannot be encoded.
[[nodiscard]] bool key_fingerprint(RSA *key, char (&hex)[kSha256HexLength + 1]);

}  // namespace bdtools

#endif  // BDINFO_TOOLS_FINGERPRINT_H
