// The facts of each image version, one row per version, for the library,
// the factory tool and the doctor: how much of the image its
// authentication covers, where its signature field lies, its key size, the
// provisioning files it needs and the digest it signs. A version that has no
// row does not load, and every caller refuses it the same way: find()
// returns null.
#ifndef BDINFO_BOARD_FORMAT_VERSIONS_H
#define BDINFO_BOARD_FORMAT_VERSIONS_H

#include <stddef.h>
#include <stdint.h>

#include "board/format/layout.h"

namespace bdinfo {
namespace versions {

// What authenticates an image, and so the digest step and its check.
enum class Authentication {
  kMd5Block,         // the bare MD5, encrypted with the RSA private key
  kSha256Signature,  // RSA PKCS#1 v1.5 signature of the SHA-256
};

struct Version {
  uint32_t number;
  Authentication authentication;
  // The leading bytes the digest covers.
  size_t authenticated_size;
  // The field that holds the signature (or md5 block); its size is the
  // RSA modulus in bytes.
  size_t signature_offset;
  size_t signature_size;
  int key_bits;
  // The bytes of the digest that is signed.
  size_t digest_size;
  // Provisioning files: the private key (the factory's), the public key
  // (the device's), and the passphrases the payload key is derived from
  // (null where the version needs only one).
  const char *private_key_file;
  const char *public_key_file;
  const char *passphrase_files[2];
  // How tools name the signature field and the whole scheme.
  const char *signature_name;
  const char *scheme;
};

inline constexpr Version kVersions[] = {
    {1,                            // number
     Authentication::kMd5Block,    // authentication
     layout::kDigestedSize,        // authenticated_size
     layout::kMd5BlockOffset,      // signature_offset
     layout::kMd5BlockSize,        // signature_size
     1024,                         // key_bits
     16,                           // digest_size
     "rsa_priv.pem",               // private_key_file
     "rsa_pub.pem",                // public_key_file
     {"des_passphrase", nullptr},  // passphrase_files
     "md5 block",                  // signature_name
     "RSA-1024 md5 block, DES-CBC"},
    {2,                                    // number
     Authentication::kSha256Signature,     // authentication
     layout::kSignedSize,                  // authenticated_size
     layout::kSignatureOffset,             // signature_offset
     layout::kSignatureSize,               // signature_size
     2048,                                 // key_bits
     32,                                   // digest_size
     "new_rsa_priv.pem",                   // private_key_file
     "new_rsa_pub.pem",                    // public_key_file
     {"key_passphrase", "iv_passphrase"},  // passphrase_files
     "signature",                          // signature_name
     "RSA-2048 signature, AES-256-CBC"},
};

// The row of `number`, or null for a version that does not load.
[[nodiscard]] constexpr const Version *find(uint32_t number) {
  for (const Version &version : kVersions) {
    if (version.number == number) return &version;
  }
  return nullptr;
}

static_assert(find(1)->signature_size * 8 == 1024 && find(1)->key_bits == 1024, "RSA-1024");
static_assert(find(2)->signature_size * 8 == 2048 && find(2)->key_bits == 2048, "RSA-2048");
static_assert(find(2)->digest_size == 32 && find(1)->digest_size == 16, "digests");

}  // namespace versions

namespace layout {

// How many leading bytes the authentication of `version` covers, or 0 for a
// version that does not load.
[[nodiscard]] constexpr size_t authenticated_size(uint32_t version) {
  const versions::Version *row = versions::find(version);
  return row == nullptr ? 0 : row->authenticated_size;
}

}  // namespace layout
}  // namespace bdinfo

#endif  // BDINFO_BOARD_FORMAT_VERSIONS_H
