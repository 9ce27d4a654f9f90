// The image builder, the loader's inverse over explicit buffers: the
// unsigned image of a version, the digest its signature covers and the
// placement of a signature. For the factory only: the device library
// carries none of it (it never holds a private key). No globals, no I/O,
// no locks: the factory tool holds a shared key's lock around sign_digest.
#ifndef BDINFO_BOARD_BUILDER_BUILDER_H
#define BDINFO_BOARD_BUILDER_BUILDER_H

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stddef.h>

#include "board/format/versions.h"

namespace bdinfo {
namespace builder {

// The passphrases a payload key derives from, as a provisioning set holds
// them: the key and IV passphrases (version 2) without terminators, the DES
// passphrase (version 1) NUL-terminated.
struct Passphrases {
  const unsigned char *key = nullptr;
  size_t key_size = 0;
  const unsigned char *iv = nullptr;
  size_t iv_size = 0;
  const char *des = "";
};

// layout::kPayloadSize bytes from `in` to `out` through the cipher of
// `version`, `encrypt` choosing the direction; `aes` is AES-256-CBC as the
// caller fetched it (null: the implicit one). False, `out` untouched, when
// the DES passphrase gives a weak key, which the factory refuses.
[[nodiscard]] bool payload_cipher(const versions::Version &version, const Passphrases &passphrases,
                                  const EVP_CIPHER *aes, const unsigned char *in,
                                  unsigned char *out, bool encrypt);

// Lays out an image of `version` in `image` (layout::kImageSize bytes):
// the version word, the payload `plain` (layout::kPayloadSize bytes)
// encrypted, the mac field `mac` (layout::kMacSize bytes), the signature
// field zero, and the gap behind the mac field and the signature slot
// erased (0xFF). False as payload_cipher.
[[nodiscard]] bool unsigned_image(const versions::Version &version, const Passphrases &passphrases,
                                  const EVP_CIPHER *aes, const unsigned char *plain,
                                  const unsigned char *mac, unsigned char *image);

// What must be signed in `image`: the digest of its version's row
// (version.digest_size bytes of `digest`); null, `digest` untouched, for a
// version the table does not know.
[[nodiscard]] const versions::Version *signing_digest(const unsigned char *image,
                                                      unsigned char (&digest)[32]);

// The same while the SHA-256 of the whole image file runs in `file`
// (initialised by the caller), so that each byte is hashed once: `file`
// has taken the bytes up to the signature field, and signed_file_hash
// goes on behind it once the signature is in place.
void signing_digest(const versions::Version &version, const unsigned char *image, SHA256_CTX *file,
                    unsigned char (&digest)[32]);
void signed_file_hash(const versions::Version &version, const unsigned char *image,
                      SHA256_CTX *file, unsigned char (&sha256)[SHA256_DIGEST_LENGTH]);

// Signs `digest` (signing_digest's) with the private `key` into the
// signature field of `image`: RSA PKCS#1 v1.5 with SHA-256 (a signature),
// or the private-key encryption of the bare MD5 (an md5 block). False when
// the key is of another size or libcrypto fails.
[[nodiscard]] bool sign_digest(const versions::Version &version, RSA *key,
                               const unsigned char *digest, unsigned char *image);

// Writes `signature` (version.signature_size bytes) into the signature
// field of `image` if it then verifies with the public `key`; false, the
// image unchanged, otherwise.
[[nodiscard]] bool place_signature(const versions::Version &version, RSA *key,
                                   const unsigned char *signature, unsigned char *image);

}  // namespace builder
}  // namespace bdinfo

#endif  // BDINFO_BOARD_BUILDER_BUILDER_H
