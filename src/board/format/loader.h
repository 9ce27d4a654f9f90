// The image format's steps over explicit buffers: the payload keys derived
// from the passphrases, the payload cipher in both directions, the digests
// that authenticate each version and their verification. No globals, no
// I/O and no log lines: the loader's façade (bdinfo_read) runs them on the
// exported buffers, the factory library on the images it makes and
// inspects, the fuzzers and benchmarks on any buffer.
#ifndef BDINFO_BOARD_FORMAT_LOADER_H
#define BDINFO_BOARD_FORMAT_LOADER_H

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stddef.h>
#include <stdint.h>

#include "board/format/layout.h"
#include "board/format/versions.h"
#include "owned.h"

namespace bdinfo {
namespace loader {

// Version 2: the AES-256 key is the SHA-256 of the key passphrase, the CBC
// IV the MD5 of the IV passphrase (each passphrase without terminator).
struct AesKey {
  unsigned char key[SHA256_DIGEST_LENGTH];
  unsigned char iv[MD5_DIGEST_LENGTH];
};
void derive_aes_key(const unsigned char *key_passphrase, size_t key_passphrase_length,
                    const unsigned char *iv_passphrase, size_t iv_passphrase_length, AesKey *out);

// Version 1: OpenSSL's DES string-to-key of the passphrase (NUL-terminated)
// and its key schedule, with an IV of eight zero bytes. Returns whether
// DES_set_key_checked accepted the key: the device decrypts either way, the
// factory refuses a passphrase that gives a weak key.
struct DesKey {
  DES_key_schedule schedule;
};
[[nodiscard]] bool derive_des_key(const char *passphrase, DesKey *out);

// The payload, layout::kPayloadSize bytes from `in` to `out`, in CBC mode
// without padding; `in` and `out` may be the same buffer only if equal.
// AES goes through EVP (the processor's AES instructions where it has
// them) and falls back to the low-level calls, which need no memory, when
// no EVP context can be set up: neither step has a failure result.
void aes_payload(const AesKey &key, const unsigned char *in, unsigned char *out, bool encrypt);
// The same with AES-256-CBC as the caller fetched it once (EVP_CIPHER_fetch,
// OpenSSL 3), so that a caller making many payloads does not fetch it again
// for each (null: as above).
void aes_payload(const AesKey &key, const EVP_CIPHER *cipher, const unsigned char *in,
                 unsigned char *out, bool encrypt);
void des_payload(const DesKey &key, const unsigned char *in, unsigned char *out, bool encrypt);

// What authenticates each version: the SHA-256 of the first
// layout::kSignedSize bytes (version 2, signed as RSA-2048 PKCS#1 v1.5),
// the bare MD5 of the first layout::kDigestedSize bytes (version 1,
// encrypted with the RSA-1024 private key into the md5 block).
void signed_digest(const unsigned char *image, unsigned char (&digest)[SHA256_DIGEST_LENGTH]);
void md5_digest(const unsigned char *image, unsigned char (&digest)[MD5_DIGEST_LENGTH]);

// The verdicts of the two checks on an image of layout::kImageSize bytes.
enum class Verdict {
  kAuthentic,
  kSignatureInvalid,    // version 2: the signature does not verify
  kBlockUndecryptable,  // version 1: the md5 block does not decrypt
  kDigestMismatch,      // version 1: it decrypts to another digest
};
[[nodiscard]] Verdict verify_signature(const unsigned char *image, RSA *key);
[[nodiscard]] Verdict verify_md5_block(const unsigned char *image, RSA *key);

// How the read of a public key ended: the key, no memory source for its
// text (an allocation failed), or no such key in the text.
enum class KeyRead { kRead, kNoSource, kNoKey };

// The public keys in the forms the two versions use: a SubjectPublicKeyInfo
// block (version 2) and a PKCS#1 RSAPublicKey block (version 1), of
// `length` characters. Null when the text holds no such key or no memory
// source could be made for it; `outcome` (when given) tells which.
[[nodiscard]] RsaPtr read_spki_public_key(const char *pem, size_t length,
                                          KeyRead *outcome = nullptr);
[[nodiscard]] RsaPtr read_pkcs1_public_key(const char *pem, size_t length,
                                           KeyRead *outcome = nullptr);

// The steps above chosen by a version's row: the digest its signature
// covers (version.digest_size bytes of `digest`), its check of an image
// with `key`, and its public key's form.
void authentication_digest(const versions::Version &version, const unsigned char *image,
                           unsigned char (&digest)[SHA256_DIGEST_LENGTH]);
[[nodiscard]] Verdict verify(const versions::Version &version, const unsigned char *image,
                             RSA *key);
[[nodiscard]] RsaPtr read_public_key_of(const versions::Version &version, const char *pem,
                                        size_t length, KeyRead *outcome = nullptr);

}  // namespace loader
}  // namespace bdinfo

#endif  // BDINFO_BOARD_FORMAT_LOADER_H
