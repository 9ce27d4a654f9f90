/* The floors of a load: the fastest libcrypto path to the result of one
   load (bdinfo_ori and bdinfo_dec as a load leaves them), in plain C, for
   the benchmarks and the instruction counts. Each step is the one of the
   load: the partition lookup ("/proc/mtd" searched for the partition's
   quoted name, else the file bdinfo in the working directory), one read of
   the image, the digest, the RSA operation with the public key, the key
   derivation, the decryption (AES through EVP; single DES through the
   low-level calls, all that OpenSSL 3 offers without its legacy provider)
   and the copy of the bytes around the payload.

   Built with BDINFO_FLOOR_LOW_LEVEL_AES, version 2 decrypts with the
   low-level AES calls instead of EVP (no cipher fetched: the cheaper way
   for one load in a process on a core without AES instructions).

   Two floors: the same steps (the public key parsed on every load, as the
   loader once did) and key once (the public keys parsed once, before the
   loads, as the loader now does). */
#ifndef BDINFO_BENCH_FLOORS_H
#define BDINFO_BENCH_FLOORS_H

#include <fcntl.h>
#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The image layout (src/board/format/layout.h, which the C++ users check these against). */
enum {
  kFloorImageSize = 56982,
  kFloorPayloadOffset = 4,
  kFloorPayloadSize = 56560,
  kFloorSignedSize = 0xDCF4,
  kFloorSignatureOffset = 0xDD00,
  kFloorSignatureSize = 256,
  kFloorMd5BlockOffset = 0xDD80,
  kFloorMd5BlockSize = 128,
  kFloorDigestedSize = 0xDD80
};

/* What a load is built with: the public keys' PEM text and the passphrases. */
struct floor_settings {
  const char *new_rsa_pub; /* version 2, SubjectPublicKeyInfo */
  const char *rsa_pub;     /* version 1, PKCS#1 */
  const unsigned char *key_passphrase;
  size_t key_passphrase_size;
  const unsigned char *iv_passphrase;
  size_t iv_passphrase_size;
  const char *des_passphrase; /* NUL-terminated */
};

/* The partition lookup with `fallback` (opened with `flags` added) where
   the table lists no "bdinfo": a descriptor of the image, or -1. */
static inline int floor_open_listed_or(const char *fallback, int flags) {
  int fd = open("/proc/mtd", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char table[4096];
    const ssize_t n = read(fd, table, sizeof table - 1);
    close(fd);
    if (n > 0) {
      table[n] = '\0';
      const char *hit = strstr(table, "\"bdinfo\"");
      if (hit != NULL) {
        while (hit > table && hit[-1] != '\n') --hit;
        int index = 0;
        char device[32];
        if (sscanf(hit, "mtd%d:", &index) == 1) {
          snprintf(device, sizeof device, "/dev/mtd%d", index);
          return open(device, O_RDONLY | O_CLOEXEC);
        }
      }
    }
  }
  return open(fallback, O_RDONLY | O_CLOEXEC | flags);
}

/* The partition lookup: a descriptor of the image, or -1. */
static inline int floor_open_image(void) { return floor_open_listed_or("bdinfo", O_NOFOLLOW); }

/* The lookup and one read of the whole image; 1 when it was read whole. */
static inline int floor_read_image(unsigned char *image) {
  const int fd = floor_open_image();
  if (fd < 0) return 0;
  const ssize_t n = read(fd, image, kFloorImageSize);
  close(fd);
  return n == kFloorImageSize;
}

static inline unsigned floor_version(const unsigned char *image) {
  return (unsigned)image[0] << 24 | (unsigned)image[1] << 16 | (unsigned)image[2] << 8 | image[3];
}

static inline RSA *floor_signature_key(const struct floor_settings *s) {
  BIO *bio = BIO_new_mem_buf(s->new_rsa_pub, (int)strlen(s->new_rsa_pub));
  RSA *key = PEM_read_bio_RSA_PUBKEY(bio, NULL, NULL, NULL);
  BIO_free(bio);
  return key;
}

static inline RSA *floor_digest_key(const struct floor_settings *s) {
  BIO *bio = BIO_new_mem_buf(s->rsa_pub, (int)strlen(s->rsa_pub));
  RSA *key = PEM_read_bio_RSAPublicKey(bio, NULL, NULL, NULL);
  BIO_free(bio);
  return key;
}

/* The bytes around the payload, as a load copies them into bdinfo_dec. */
static inline void floor_copy_around(const unsigned char *image, unsigned char *out) {
  memcpy(out, image, kFloorPayloadOffset);
  memcpy(out + kFloorPayloadOffset + kFloorPayloadSize,
         image + kFloorPayloadOffset + kFloorPayloadSize,
         kFloorImageSize - kFloorPayloadOffset - kFloorPayloadSize);
}

/* Version 2 with `key`: 1 when the image verifies; then `out` holds it
   with its payload decrypted. */
static inline int floor_v2(RSA *key, const struct floor_settings *s, const unsigned char *image,
                           unsigned char *out) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX hash;
  SHA256_Init(&hash);
  SHA256_Update(&hash, image, kFloorSignedSize);
  SHA256_Final(digest, &hash);
  if (RSA_verify(NID_sha256, digest, sizeof digest, image + kFloorSignatureOffset,
                 kFloorSignatureSize, key) != 1) {
    return 0;
  }
  unsigned char aes_key[SHA256_DIGEST_LENGTH];
  unsigned char iv[MD5_DIGEST_LENGTH];
  SHA256_Init(&hash);
  SHA256_Update(&hash, s->key_passphrase, s->key_passphrase_size);
  SHA256_Final(aes_key, &hash);
  MD5_CTX iv_hash;
  MD5_Init(&iv_hash);
  MD5_Update(&iv_hash, s->iv_passphrase, s->iv_passphrase_size);
  MD5_Final(iv, &iv_hash);
#ifdef BDINFO_FLOOR_LOW_LEVEL_AES
  /* The low-level calls: no cipher fetched from a provider, table code. */
  AES_KEY schedule;
  AES_set_decrypt_key(aes_key, 8 * sizeof aes_key, &schedule);
  AES_cbc_encrypt(image + kFloorPayloadOffset, out + kFloorPayloadOffset, kFloorPayloadSize,
                  &schedule, iv, AES_DECRYPT);
  const int ok = 1;
  const int length = kFloorPayloadSize;
#else
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  const int ok = ctx != NULL &&
                 EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), NULL, aes_key, iv) == 1 &&
                 EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                 EVP_DecryptUpdate(ctx, out + kFloorPayloadOffset, &length,
                                   image + kFloorPayloadOffset, kFloorPayloadSize) == 1;
  EVP_CIPHER_CTX_free(ctx);
#endif
  floor_copy_around(image, out);
  return ok && length == kFloorPayloadSize;
}

/* Version 1 with `key`, likewise. */
static inline int floor_v1(RSA *key, const struct floor_settings *s, const unsigned char *image,
                           unsigned char *out) {
  unsigned char block[kFloorMd5BlockSize];
  const int n = RSA_public_decrypt(kFloorMd5BlockSize, image + kFloorMd5BlockOffset, block, key,
                                   RSA_PKCS1_PADDING);
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_CTX hash;
  MD5_Init(&hash);
  MD5_Update(&hash, image, kFloorDigestedSize);
  MD5_Final(digest, &hash);
  if (n < MD5_DIGEST_LENGTH || memcmp(block, digest, sizeof digest) != 0) return 0;
  DES_cblock des_key;
  DES_string_to_key(s->des_passphrase, &des_key);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&des_key, &schedule);
  DES_cblock iv;
  memset(iv, 0, sizeof iv);
  DES_ncbc_encrypt(image + kFloorPayloadOffset, out + kFloorPayloadOffset, kFloorPayloadSize,
                   &schedule, &iv, DES_DECRYPT);
  floor_copy_around(image, out);
  return 1;
}

/* One load by the key-once floor, with the keys parsed before: the version
   of the image, or -1. */
static inline int floor_load_key_once(RSA *signature_key, RSA *digest_key,
                                      const struct floor_settings *s, unsigned char *image,
                                      unsigned char *out) {
  if (!floor_read_image(image)) return -1;
  const unsigned version = floor_version(image);
  if (version == 2) return floor_v2(signature_key, s, image, out) ? 2 : -1;
  if (version == 1) return floor_v1(digest_key, s, image, out) ? 1 : -1;
  return -1;
}

/* One load by the same-steps floor: the key of the version parsed and freed
   within the load. */
static inline int floor_load_same_steps(const struct floor_settings *s, unsigned char *image,
                                        unsigned char *out) {
  if (!floor_read_image(image)) return -1;
  const unsigned version = floor_version(image);
  if (version != 1 && version != 2) return -1;
  RSA *key = version == 2 ? floor_signature_key(s) : floor_digest_key(s);
  const int ok =
      key != NULL && (version == 2 ? floor_v2(key, s, image, out) : floor_v1(key, s, image, out));
  RSA_free(key);
  return ok ? (int)version : -1;
}

#endif /* BDINFO_BENCH_FLOORS_H */
