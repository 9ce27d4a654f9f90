// Loading the image: the raw read, authentication by version and
// decryption of the payload into bdinfo_dec.
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <string.h>

#include "board/board.h"
#include "board/log.h"
#include "owned.h"

namespace L = bdinfo::layout;

namespace {
// Lengths of the PEM texts without their terminators.
constexpr int kRsaPubLength = sizeof RSA_PUB - 1;
constexpr int kNewRsaPubLength = sizeof NEW_RSA_PUB - 1;
constexpr int kMd5Size = MD5_DIGEST_LENGTH;

// Only the fuzz-only archive of fuzz/CMakeLists.txt defines
// BDINFO_FUZZING_NO_AUTH, so that arbitrary images reach decryption and
// parsing. It is refused without AddressSanitizer, and the configure fails
// if the shipped objects would get it.
#if defined(BDINFO_FUZZING_NO_AUTH)
#if !defined(__has_feature)
#error "BDINFO_FUZZING_NO_AUTH is for sanitized fuzzing builds only"
#elif !__has_feature(address_sanitizer)
#error "BDINFO_FUZZING_NO_AUTH is for sanitized fuzzing builds only"
#endif
constexpr bool kAuthenticate = false;
#else
constexpr bool kAuthenticate = true;
#endif

// SHA-256 through the low-level calls: as fast as any other path of
// libcrypto (the same block function), and unlike the one-shot SHA256() of
// OpenSSL 3 it allocates nothing and cannot fail.
void sha256(const void *data, size_t size, unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  SHA256_CTX hash;
  SHA256_Init(&hash);
  SHA256_Update(&hash, data, size);
  SHA256_Final(digest, &hash);
  OPENSSL_cleanse(&hash, sizeof hash);
}
}  // namespace

// The steps of the load, named as in their log lines; used here only.
namespace {

int __bdinfo_read() {  // NOLINT(bugprone-reserved-identifier)
  bdinfo::FilePtr stream(bdinfo::open_partition_stream("bdinfo", "re"));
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
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256(bdinfo_ori, L::kSignedSize, digest);
  bdinfo::BioPtr source(BIO_new_mem_buf(NEW_RSA_PUB, kNewRsaPubLength));
  if (!source) {
    BDINFO_LOG("bdinfo_sign_check", "BIO new mem failed");
    return -1;
  }
  bdinfo::RsaPtr key(PEM_read_bio_RSA_PUBKEY(source.get(), nullptr, nullptr, nullptr));
  if (!key) {
    BDINFO_LOG("bdinfo_sign_check", "get public key error");
    return -1;
  }
  source.reset();
  if (RSA_verify(NID_sha256, digest, sizeof digest, bdinfo_ori + L::kSignatureOffset,
                 L::kSignatureSize, key.get()) != 1) {
    BDINFO_LOG("bdinfo_sign_check", "rsa verify error");
    return -1;
  }
  return 0;
}

int bdinfo_md5_check() {
  bdinfo::BioPtr source(BIO_new_mem_buf(RSA_PUB, kRsaPubLength));
  if (!source) {
    BDINFO_LOG("bdinfo_md5_check", "BIO new mem failed");
    return -1;
  }
  bdinfo::RsaPtr key(PEM_read_bio_RSAPublicKey(source.get(), nullptr, nullptr, nullptr));
  if (!key) {
    BDINFO_LOG("bdinfo_md5_check", "get public key error");
    return -1;
  }
  source.reset();
  // RSA_PUB is a 1024-bit key (the provisioning step checks it), so its
  // output fits the 128-byte block.
  unsigned char block[L::kMd5BlockSize];
  const int length = RSA_public_decrypt(L::kMd5BlockSize, bdinfo_ori + L::kMd5BlockOffset, block,
                                        key.get(), RSA_PKCS1_PADDING);
  if (length < 0) {
    BDINFO_LOG("bdinfo_md5_check", "decrypt error");
    return -1;
  }
  key.reset();
  unsigned char digest[kMd5Size] = {};
  if (MD5(bdinfo_ori, L::kDigestedSize, digest) == nullptr) return -1;
  return length >= kMd5Size && memcmp(block, digest, kMd5Size) == 0 ? 0 : -1;
}

// The payload through EVP, which takes the processor's AES instructions
// where it has them (the low-level AES interface never does). False when
// the context cannot be set up; bdinfo_dec may then hold part of the
// output, which the caller overwrites.
bool aes_decrypt_evp(const unsigned char *key, const unsigned char *iv) {
  bdinfo::CipherCtxPtr context(EVP_CIPHER_CTX_new());
  int length = 0;
  return context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
         EVP_DecryptUpdate(context.get(), bdinfo_dec + L::kPayloadOffset, &length,
                           bdinfo_ori + L::kPayloadOffset,
                           static_cast<int>(L::kPayloadSize)) == 1 &&
         static_cast<size_t>(length) == L::kPayloadSize;
}

// The same decryption with the low-level interface, which needs no memory:
// the step has no failure path.
void aes_decrypt_fallback(const unsigned char *key, unsigned char *iv) {
  AES_KEY schedule;
  AES_set_decrypt_key(key, 8 * SHA256_DIGEST_LENGTH, &schedule);
  AES_cbc_encrypt(bdinfo_ori + L::kPayloadOffset, bdinfo_dec + L::kPayloadOffset, L::kPayloadSize,
                  &schedule, iv, AES_DECRYPT);
  OPENSSL_cleanse(&schedule, sizeof schedule);
}

void bdinfo_aes_decrypt() {
  unsigned char key[SHA256_DIGEST_LENGTH];
  unsigned char iv[MD5_DIGEST_LENGTH];
  // Neither digest can fail (MD5() allocates nothing either): the step has
  // no failure path.
  sha256(bdinfo::provision::key_passphrase, sizeof bdinfo::provision::key_passphrase, key);
  MD5(bdinfo::provision::iv_passphrase, sizeof bdinfo::provision::iv_passphrase, iv);
  if (!aes_decrypt_evp(key, iv)) aes_decrypt_fallback(key, iv);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
}

void bdinfo_des_decrypt() {
  DES_cblock key;
  DES_string_to_key(reinterpret_cast<const char *>(bdinfo::provision::des_passphrase), &key);
  // The schedule starts zeroed so that it is defined even if the check
  // refused a weak key (the image maker refuses such passphrases).
  DES_key_schedule schedule = {};
  (void)DES_set_key_checked(&key, &schedule);
  DES_cblock iv = {};
  DES_ncbc_encrypt(bdinfo_ori + L::kPayloadOffset, bdinfo_dec + L::kPayloadOffset, L::kPayloadSize,
                   &schedule, &iv, DES_DECRYPT);
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(&schedule, sizeof schedule);
}

}  // namespace

int bdinfo_read() {
  if (__bdinfo_read() != 0) {
    BDINFO_LOG("bdinfo_read", "error");
    return -1;
  }
  const uint32_t version = L::image_version(bdinfo_ori);
  memcpy(bdinfo_dec, bdinfo_ori, BDINFO_SIZE);
  if (version == 2) {
    if (kAuthenticate && bdinfo_sign_check() != 0) {
      BDINFO_LOG("bdinfo_read", "sign check error");
      return -1;
    }
    bdinfo_aes_decrypt();
    return 0;
  }
  if (version == 1) {
    if (kAuthenticate && bdinfo_md5_check() != 0) {
      BDINFO_LOG("bdinfo_read", "md5 check error");
      return -1;
    }
    bdinfo_des_decrypt();
    return 0;
  }
  return -1;
}

int bdinfo::version() {
  if (bdinfo_read() != 0) return -1;
  return static_cast<int>(L::image_version(bdinfo_ori));
}
