// The image builder: the loader's steps run the other way, and the
// signature made and placed where the loader checks it.
#include "board/builder/builder.h"

#include <openssl/objects.h>
#include <string.h>

#include "board/format/layout.h"
#include "board/format/loader.h"
#include "owned.h"

namespace {

namespace layout = bdinfo::layout;
namespace loader = bdinfo::loader;
namespace versions = bdinfo::versions;

static_assert(versions::find(1)->signature_size <= layout::kSignatureSize &&
                  versions::find(2)->signature_size <= layout::kSignatureSize &&
                  versions::find(2)->digest_size <= 32,
              "the fields and digests fit the buffers here");

bool signs_sha256(const versions::Version &version) {
  return version.authentication == versions::Authentication::kSha256Signature;
}

}  // namespace

bool bdinfo::builder::payload_cipher(const versions::Version &version,
                                     const Passphrases &passphrases, const EVP_CIPHER *aes,
                                     const unsigned char *in, unsigned char *out, bool encrypt) {
  if (signs_sha256(version)) {
    Wiped<loader::AesKey> key;
    loader::derive_aes_key(passphrases.key, passphrases.key_size, passphrases.iv,
                           passphrases.iv_size, &*key);
    loader::aes_payload(*key, aes, in, out, encrypt);
    return true;
  }
  Wiped<loader::DesKey> key;
  if (!loader::derive_des_key(passphrases.des, &*key)) return false;
  loader::des_payload(*key, in, out, encrypt);
  return true;
}

bool bdinfo::builder::unsigned_image(const versions::Version &version,
                                     const Passphrases &passphrases, const EVP_CIPHER *aes,
                                     const unsigned char *plain, const unsigned char *mac,
                                     unsigned char *image) {
  memset(image, 0, layout::kImageSize);
  layout::put_image_version(image, version.number);
  if (!payload_cipher(version, passphrases, aes, plain, image + layout::kPayloadOffset, true)) {
    return false;
  }
  memcpy(image + layout::kMacOffset, mac, layout::kMacSize);
  // The gap behind the mac field and the sig_slot stay erased (0xFF), so
  // that a board on NOR flash can program a signature later without an
  // erase.
  memset(image + layout::kGapOffset, 0xFF, layout::kImageSize - layout::kGapOffset);
  return true;
}

const bdinfo::versions::Version *bdinfo::builder::signing_digest(const unsigned char *image,
                                                                 unsigned char (&digest)[32]) {
  const versions::Version *version = versions::find(layout::image_version(image));
  if (version != nullptr) loader::authentication_digest(*version, image, digest);
  return version;
}

void bdinfo::builder::signing_digest(const versions::Version &version, const unsigned char *image,
                                     SHA256_CTX *file, unsigned char (&digest)[32]) {
  SHA256_Update(file, image, version.authenticated_size);
  if (signs_sha256(version)) {
    // The signed bytes begin the file: the digest is the file's hash so far.
    Wiped<SHA256_CTX> signed_part(*file);
    SHA256_Final(digest, &*signed_part);
  } else {
    loader::authentication_digest(version, image, digest);
  }
  SHA256_Update(file, image + version.authenticated_size,
                version.signature_offset - version.authenticated_size);
}

void bdinfo::builder::signed_file_hash(const versions::Version &version, const unsigned char *image,
                                       SHA256_CTX *file,
                                       unsigned char (&sha256)[SHA256_DIGEST_LENGTH]) {
  SHA256_Update(file, image + version.signature_offset,
                layout::kImageSize - version.signature_offset);
  SHA256_Final(sha256, file);
}

bool bdinfo::builder::sign_digest(const versions::Version &version, RSA *key,
                                  const unsigned char *digest, unsigned char *image) {
  if (key == nullptr || RSA_size(key) != static_cast<int>(version.signature_size)) return false;
  unsigned char *field = image + version.signature_offset;
  if (signs_sha256(version)) {
    unsigned int length = 0;
    return RSA_sign(NID_sha256, digest, static_cast<unsigned int>(version.digest_size), field,
                    &length, key) == 1 &&
           length == version.signature_size;
  }
  return RSA_private_encrypt(static_cast<int>(version.digest_size), digest, field, key,
                             RSA_PKCS1_PADDING) == static_cast<int>(version.signature_size);
}

bool bdinfo::builder::place_signature(const versions::Version &version, RSA *key,
                                      const unsigned char *signature, unsigned char *image) {
  unsigned char *field = image + version.signature_offset;
  unsigned char kept[layout::kSignatureSize];
  memcpy(kept, field, version.signature_size);
  memcpy(field, signature, version.signature_size);
  if (loader::verify(version, image, key) == loader::Verdict::kAuthentic) return true;
  memcpy(field, kept, version.signature_size);
  return false;
}
