// The loader's steps over explicit buffers: payload keys, payload cipher,
// the digests that authenticate each version and their verification, and
// the public keys they take. src/board/buffers.cpp runs them on the exported
// buffers.
#include "board/format/loader.h"

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <string.h>

namespace layout = bdinfo::layout;

namespace {

// SHA-256 through the low-level calls: as fast as any other path of
// libcrypto (the same block function), and unlike the one-shot SHA256() of
// OpenSSL 3 it allocates nothing and cannot fail. MD5 likewise.
void sha256(const void *data, size_t size, unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  bdinfo::Wiped<SHA256_CTX> hash;
  SHA256_Init(&*hash);
  SHA256_Update(&*hash, data, size);
  SHA256_Final(digest, &*hash);
}

void md5(const void *data, size_t size, unsigned char (&digest)[MD5_DIGEST_LENGTH]) {
  bdinfo::Wiped<MD5_CTX> hash;
  MD5_Init(&*hash);
  MD5_Update(&*hash, data, size);
  MD5_Final(digest, &*hash);
}

// The payload through EVP; false when the context cannot be set up.
bool aes_payload_evp(const bdinfo::loader::AesKey &key, const EVP_CIPHER *cipher,
                     const unsigned char *in, unsigned char *out, bool encrypt) {
  bdinfo::CipherCtxPtr context(EVP_CIPHER_CTX_new());
  int length = 0;
  return context &&
         EVP_CipherInit_ex(context.get(), cipher, nullptr, key.key, key.iv, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
         EVP_CipherUpdate(context.get(), out, &length, in,
                          static_cast<int>(layout::kPayloadSize)) == 1 &&
         static_cast<size_t>(length) == layout::kPayloadSize;
}

// The same with the low-level interface, which needs no memory.
void aes_payload_fallback(const bdinfo::loader::AesKey &key, const unsigned char *in,
                          unsigned char *out, bool encrypt) {
  bdinfo::Wiped<AES_KEY> schedule;
  if (encrypt) {
    AES_set_encrypt_key(key.key, 8 * sizeof key.key, &*schedule);
  } else {
    AES_set_decrypt_key(key.key, 8 * sizeof key.key, &*schedule);
  }
  bdinfo::Wiped<unsigned char[sizeof key.iv]> iv;
  memcpy(*iv, key.iv, sizeof key.iv);
  AES_cbc_encrypt(in, out, layout::kPayloadSize, &*schedule, *iv,
                  encrypt ? AES_ENCRYPT : AES_DECRYPT);
}

// A public key of `length` characters of PEM text through `read`.
bdinfo::RsaPtr read_public_key(const char *pem, size_t length, bdinfo::loader::KeyRead *outcome,
                               RSA *(*read)(BIO *, RSA **, pem_password_cb *, void *)) {
  using bdinfo::loader::KeyRead;
  KeyRead ignored = KeyRead::kRead;
  KeyRead &result = outcome != nullptr ? *outcome : ignored;
  bdinfo::BioPtr source(BIO_new_mem_buf(pem, static_cast<int>(length)));
  if (!source) {
    result = KeyRead::kNoSource;
    return nullptr;
  }
  bdinfo::RsaPtr key(read(source.get(), nullptr, nullptr, nullptr));
  result = key ? KeyRead::kRead : KeyRead::kNoKey;
  return key;
}

}  // namespace

void bdinfo::loader::derive_aes_key(const unsigned char *key_passphrase,
                                    size_t key_passphrase_length,
                                    const unsigned char *iv_passphrase, size_t iv_passphrase_length,
                                    AesKey *out) {
  sha256(key_passphrase, key_passphrase_length, out->key);
  md5(iv_passphrase, iv_passphrase_length, out->iv);
}

bool bdinfo::loader::derive_des_key(const char *passphrase, DesKey *out) {
  Wiped<DES_cblock> key;
  DES_string_to_key(passphrase, &*key);
  // The schedule starts zeroed so that it is defined even if the check
  // refused a weak key.
  memset(&out->schedule, 0, sizeof out->schedule);
  return DES_set_key_checked(&*key, &out->schedule) == 0;
}

void bdinfo::loader::aes_payload(const AesKey &key, const unsigned char *in, unsigned char *out,
                                 bool encrypt) {
  aes_payload(key, nullptr, in, out, encrypt);
}

void bdinfo::loader::aes_payload(const AesKey &key, const EVP_CIPHER *cipher,
                                 const unsigned char *in, unsigned char *out, bool encrypt) {
  if (!aes_payload_evp(key, cipher != nullptr ? cipher : EVP_aes_256_cbc(), in, out, encrypt)) {
    aes_payload_fallback(key, in, out, encrypt);
  }
}

// Single DES keeps the low-level calls: OpenSSL 3 offers it through EVP only
// from its legacy provider.
void bdinfo::loader::des_payload(const DesKey &key, const unsigned char *in, unsigned char *out,
                                 bool encrypt) {
  DES_cblock iv = {};
  // The schedule is only read; the 1.1 interface takes it without const.
  DES_ncbc_encrypt(in, out, layout::kPayloadSize, const_cast<DES_key_schedule *>(&key.schedule),
                   &iv, encrypt ? DES_ENCRYPT : DES_DECRYPT);
}

void bdinfo::loader::signed_digest(const unsigned char *image,
                                   unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  sha256(image, layout::kSignedSize, digest);
}

void bdinfo::loader::md5_digest(const unsigned char *image,
                                unsigned char (&digest)[MD5_DIGEST_LENGTH]) {
  md5(image, layout::kDigestedSize, digest);
}

bdinfo::loader::Verdict bdinfo::loader::verify_signature(const unsigned char *image, RSA *key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  signed_digest(image, digest);
  return RSA_verify(NID_sha256, digest, sizeof digest, image + layout::kSignatureOffset,
                    layout::kSignatureSize, key) == 1
             ? Verdict::kAuthentic
             : Verdict::kSignatureInvalid;
}

bdinfo::loader::Verdict bdinfo::loader::verify_md5_block(const unsigned char *image, RSA *key) {
  // Room for what any key decrypts to: the block of a 1024-bit key fills
  // 128 bytes, a larger key's output never fits a 128-byte block.
  if (RSA_size(key) != static_cast<int>(layout::kMd5BlockSize)) return Verdict::kBlockUndecryptable;
  unsigned char block[layout::kMd5BlockSize];
  const int length = RSA_public_decrypt(layout::kMd5BlockSize, image + layout::kMd5BlockOffset,
                                        block, key, RSA_PKCS1_PADDING);
  if (length < 0) return Verdict::kBlockUndecryptable;
  unsigned char digest[MD5_DIGEST_LENGTH];
  md5_digest(image, digest);
  // A decrypted block shorter than the digest never matches.
  return length >= static_cast<int>(sizeof digest) && memcmp(block, digest, sizeof digest) == 0
             ? Verdict::kAuthentic
             : Verdict::kDigestMismatch;
}

bdinfo::RsaPtr bdinfo::loader::read_spki_public_key(const char *pem, size_t length,
                                                    KeyRead *outcome) {
  return read_public_key(pem, length, outcome, PEM_read_bio_RSA_PUBKEY);
}

bdinfo::RsaPtr bdinfo::loader::read_pkcs1_public_key(const char *pem, size_t length,
                                                     KeyRead *outcome) {
  return read_public_key(pem, length, outcome, PEM_read_bio_RSAPublicKey);
}

void bdinfo::loader::authentication_digest(const versions::Version &version,
                                           const unsigned char *image,
                                           unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  if (version.authentication == versions::Authentication::kSha256Signature) {
    signed_digest(image, digest);
    return;
  }
  unsigned char bare[MD5_DIGEST_LENGTH];
  md5_digest(image, bare);
  memcpy(digest, bare, sizeof bare);
}

bdinfo::loader::Verdict bdinfo::loader::verify(const versions::Version &version,
                                               const unsigned char *image, RSA *key) {
  return version.authentication == versions::Authentication::kSha256Signature
             ? verify_signature(image, key)
             : verify_md5_block(image, key);
}

bdinfo::RsaPtr bdinfo::loader::read_public_key_of(const versions::Version &version, const char *pem,
                                                  size_t length, KeyRead *outcome) {
  return version.authentication == versions::Authentication::kSha256Signature
             ? read_spki_public_key(pem, length, outcome)
             : read_pkcs1_public_key(pem, length, outcome);
}
