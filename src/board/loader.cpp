// Loading the image: the format's steps over explicit buffers (payload keys,
// payload cipher, the digests and their verification), and the façade that
// runs them on the exported buffers, afresh on every call: the raw read into
// bdinfo_ori, authentication by version and decryption of the payload into
// bdinfo_dec.
#include "board/loader.h"

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <string.h>

#include "board/board.h"
#include "board/log.h"
#include "board/partition.h"

namespace L = bdinfo::layout;

// ---- The format's steps -----------------------------------------------------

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
bool aes_payload_evp(const bdinfo::loader::AesKey &key, const unsigned char *in, unsigned char *out,
                     bool encrypt) {
  bdinfo::CipherCtxPtr context(EVP_CIPHER_CTX_new());
  int length = 0;
  return context &&
         EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.key, key.iv,
                           encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
         EVP_CipherUpdate(context.get(), out, &length, in, static_cast<int>(L::kPayloadSize)) ==
             1 &&
         static_cast<size_t>(length) == L::kPayloadSize;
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
  AES_cbc_encrypt(in, out, L::kPayloadSize, &*schedule, *iv, encrypt ? AES_ENCRYPT : AES_DECRYPT);
}

// A public key of `length` characters of PEM text through `read`.
bdinfo::RsaPtr read_public_key(const char *pem, size_t length, bool *no_source,
                               RSA *(*read)(BIO *, RSA **, pem_password_cb *, void *)) {
  if (no_source != nullptr) *no_source = false;
  bdinfo::BioPtr source(BIO_new_mem_buf(pem, static_cast<int>(length)));
  if (!source) {
    if (no_source != nullptr) *no_source = true;
    return nullptr;
  }
  return bdinfo::RsaPtr(read(source.get(), nullptr, nullptr, nullptr));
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
  if (!aes_payload_evp(key, in, out, encrypt)) aes_payload_fallback(key, in, out, encrypt);
}

// Single DES keeps the low-level calls: OpenSSL 3 offers it through EVP only
// from its legacy provider.
void bdinfo::loader::des_payload(const DesKey &key, const unsigned char *in, unsigned char *out,
                                 bool encrypt) {
  DES_cblock iv = {};
  // The schedule is only read; the 1.1 interface takes it without const.
  DES_ncbc_encrypt(in, out, L::kPayloadSize, const_cast<DES_key_schedule *>(&key.schedule), &iv,
                   encrypt ? DES_ENCRYPT : DES_DECRYPT);
}

void bdinfo::loader::signed_digest(const unsigned char *image,
                                   unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  sha256(image, L::kSignedSize, digest);
}

void bdinfo::loader::md5_digest(const unsigned char *image,
                                unsigned char (&digest)[MD5_DIGEST_LENGTH]) {
  md5(image, L::kDigestedSize, digest);
}

bdinfo::loader::Verdict bdinfo::loader::verify_signature(const unsigned char *image, RSA *key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  signed_digest(image, digest);
  return RSA_verify(NID_sha256, digest, sizeof digest, image + L::kSignatureOffset,
                    L::kSignatureSize, key) == 1
             ? Verdict::kAuthentic
             : Verdict::kSignatureInvalid;
}

bdinfo::loader::Verdict bdinfo::loader::verify_md5_block(const unsigned char *image, RSA *key) {
  // Room for what any key decrypts to: the block of a 1024-bit key fills
  // 128 bytes, a larger key's output never fits a 128-byte block.
  if (RSA_size(key) != static_cast<int>(L::kMd5BlockSize)) return Verdict::kBlockUndecryptable;
  unsigned char block[L::kMd5BlockSize];
  const int length = RSA_public_decrypt(L::kMd5BlockSize, image + L::kMd5BlockOffset, block, key,
                                        RSA_PKCS1_PADDING);
  if (length < 0) return Verdict::kBlockUndecryptable;
  unsigned char digest[MD5_DIGEST_LENGTH];
  md5_digest(image, digest);
  // A decrypted block shorter than the digest never matches.
  return length >= static_cast<int>(sizeof digest) && memcmp(block, digest, sizeof digest) == 0
             ? Verdict::kAuthentic
             : Verdict::kDigestMismatch;
}

bdinfo::RsaPtr bdinfo::loader::read_spki_public_key(const char *pem, size_t length,
                                                    bool *no_source) {
  return read_public_key(pem, length, no_source, PEM_read_bio_RSA_PUBKEY);
}

bdinfo::RsaPtr bdinfo::loader::read_pkcs1_public_key(const char *pem, size_t length,
                                                     bool *no_source) {
  return read_public_key(pem, length, no_source, PEM_read_bio_RSAPublicKey);
}

// ---- The façade on the exported buffers ---------------------------------------
// The steps of the load, named as in their log lines; used here only.

namespace {

namespace F = bdinfo::loader;

// Lengths of the PEM texts without their terminators.
constexpr size_t kRsaPubLength = sizeof RSA_PUB - 1;
constexpr size_t kNewRsaPubLength = sizeof NEW_RSA_PUB - 1;

int __bdinfo_read() {  // NOLINT(bugprone-reserved-identifier)
  bdinfo::FilePtr stream(bdinfo::partition::open_stream(bdinfo::partition::kName, "re"));
  // Unbuffered, the one request goes to the partition as one read(2) into
  // bdinfo_ori, instead of through stdio's buffer and a second copy.
  if (stream) (void)setvbuf(stream.get(), nullptr, _IONBF, 0);
  if (!stream || fread(bdinfo_ori, 1, BDINFO_SIZE, stream.get()) != BDINFO_SIZE) {
    BDINFO_LOG("__bdinfo_read", "read from bdinfo failed");
    return -1;
  }
  return 0;
}

int bdinfo_sign_check() {
  bool no_source = false;
  bdinfo::RsaPtr key = F::read_spki_public_key(NEW_RSA_PUB, kNewRsaPubLength, &no_source);
  if (no_source) {
    BDINFO_LOG("bdinfo_sign_check", "BIO new mem failed");
    return -1;
  }
  if (!key) {
    BDINFO_LOG("bdinfo_sign_check", "get public key error");
    return -1;
  }
  if (F::verify_signature(bdinfo_ori, key.get()) != F::Verdict::kAuthentic) {
    BDINFO_LOG("bdinfo_sign_check", "rsa verify error");
    return -1;
  }
  return 0;
}

int bdinfo_md5_check() {
  bool no_source = false;
  bdinfo::RsaPtr key = F::read_pkcs1_public_key(RSA_PUB, kRsaPubLength, &no_source);
  if (no_source) {
    BDINFO_LOG("bdinfo_md5_check", "BIO new mem failed");
    return -1;
  }
  if (!key) {
    BDINFO_LOG("bdinfo_md5_check", "get public key error");
    return -1;
  }
  const F::Verdict verdict = F::verify_md5_block(bdinfo_ori, key.get());
  // A digest mismatch has no line of its own.
  if (verdict == F::Verdict::kBlockUndecryptable) {
    BDINFO_LOG("bdinfo_md5_check", "decrypt error");
  }
  return verdict == F::Verdict::kAuthentic ? 0 : -1;
}

void bdinfo_aes_decrypt() {
  bdinfo::Wiped<F::AesKey> key;
  F::derive_aes_key(bdinfo::provision::key_passphrase, sizeof bdinfo::provision::key_passphrase,
                    bdinfo::provision::iv_passphrase, sizeof bdinfo::provision::iv_passphrase,
                    &*key);
  F::aes_payload(*key, bdinfo_ori + L::kPayloadOffset, bdinfo_dec + L::kPayloadOffset, false);
}

void bdinfo_des_decrypt() {
  bdinfo::Wiped<F::DesKey> key;
  // The check's verdict is not examined: the device decrypts with whatever
  // key the passphrase gives (the factory refuses weak ones).
  (void)F::derive_des_key(reinterpret_cast<const char *>(bdinfo::provision::des_passphrase), &*key);
  F::des_payload(*key, bdinfo_ori + L::kPayloadOffset, bdinfo_dec + L::kPayloadOffset, false);
}

}  // namespace

// Fills the exported buffers as documented: bdinfo_ori the image as read,
// bdinfo_dec its copy with the payload decrypted once authenticated (the raw
// image in both after a failure). The board operations take the image and
// its record text from `loaded`.
int bdinfo_read(bdinfo::LoadedImage *loaded) {
  if (__bdinfo_read() != 0) {
    BDINFO_LOG("bdinfo_read", "error");
    return -1;
  }
  const uint32_t version = L::image_version(bdinfo_ori);
  memcpy(bdinfo_dec, bdinfo_ori, BDINFO_SIZE);
  if (version == 2) {
    if (bdinfo_sign_check() != 0) {
      BDINFO_LOG("bdinfo_read", "sign check error");
      return -1;
    }
    bdinfo_aes_decrypt();
  } else if (version == 1) {
    if (bdinfo_md5_check() != 0) {
      BDINFO_LOG("bdinfo_read", "md5 check error");
      return -1;
    }
    bdinfo_des_decrypt();
  } else {
    return -1;
  }
  loaded->version = version;
  loaded->raw = bdinfo_ori;
  loaded->text = reinterpret_cast<const char *>(bdinfo_dec + L::kPayloadOffset);
  loaded->text_size = L::kPayloadSize;
  return 0;
}

int bdinfo::version() {
  LoadedImage loaded;
  if (bdinfo_read(&loaded) != 0) return -1;
  return static_cast<int>(loaded.version);
}
