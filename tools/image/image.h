// The factory side of the image: builds signed and encrypted board
// information images and inspects them. The exact inverse of the library's
// loader, kept out of the library itself (the device never needs private
// keys).
#ifndef BDINFO_IMAGE_H
#define BDINFO_IMAGE_H

#include <openssl/sha.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "board/format/versions.h"
#include "owned.h"

namespace bdimage {

using Image = std::vector<unsigned char>;
using Mac = std::array<unsigned char, 6>;

// Keys and passphrases of a provisioning directory: the private keys
// rsa_priv.pem (1024 bits, version 1) and new_rsa_priv.pem (2048 bits,
// version 2), in the directory or in its factory-private/ (see keygen.h);
// the public keys rsa_pub.pem and new_rsa_pub.pem; key_passphrase,
// iv_passphrase and des_passphrase. Each secret is wiped when it goes; a
// Keys moves but never copies.
struct Keys {
  bdinfo::Wiped<std::string> rsa_priv_pem;
  bdinfo::Wiped<std::string> new_rsa_priv_pem;
  bdinfo::Wiped<std::string> key_passphrase;
  bdinfo::Wiped<std::string> iv_passphrase;
  bdinfo::Wiped<std::string> des_passphrase;
  // Empty when the directory has none: the private key of the version then
  // gives the public half.
  std::string rsa_pub_pem;
  std::string new_rsa_pub_pem;
};

// The members of a set that hold the keys of `version` (a row of the
// format's version table).
bdinfo::Wiped<std::string> &private_pem(Keys *keys, const bdinfo::versions::Version &version);
const bdinfo::Wiped<std::string> &private_pem(const Keys &keys,
                                              const bdinfo::versions::Version &version);
const std::string &public_pem(const Keys &keys, const bdinfo::versions::Version &version);

// Reads the passphrases and both private keys of `dir` (and its public keys
// where it has them); false with a message in `error` when a file is missing
// or malformed.
bool load_keys(const std::string &dir, Keys *keys, std::string *error);

// What a command reads of a provisioning directory: the passphrases always,
// the public keys where the directory has them, and the private key of
// `private_version` only (0: none, so that a directory of public keys and
// passphrases is enough).
[[nodiscard]] bool load_keys(const std::string &dir, int private_version, Keys *keys,
                             std::string *error);

// Reads the public keys of `dir` alone, where it has them (rsa_pub.pem,
// new_rsa_pub.pem), into `keys`: all a station that checks signatures only
// needs. False with a message when one is there but malformed.
bool load_public_keys(const std::string &dir, Keys *keys, std::string *error);

// Whether `dir` holds any of the passphrases (key_passphrase,
// iv_passphrase, des_passphrase): a set of public keys alone has none.
bool has_passphrases(const std::string &dir);

// The version of `image` and whether its signature (version 2) or md5 block
// (version 1) verifies with the key of `keys` for it, without decrypting
// anything. False with a message when the image has the wrong size or
// version.
bool check_signature(const Keys &keys, const Image &image, int *version, bool *authentic,
                     std::string *error);

// The key that verifies images of `version`: the public key of the set, or
// the public half of its private key; null when the set has neither.
[[nodiscard]] bdinfo::RsaPtr verification_key(const Keys &keys, int version);

// SHA-256 of `size` bytes as lowercase hex (tools/common's step).
std::string sha256_hex(const unsigned char *bytes, size_t size);

// The fingerprint of `key` in a manifest, as bdinfo prints the library's
// keys (tools/common's step); empty when the key cannot be encoded.
std::string key_fingerprint(RSA *key);

// Whether a MAC address is one no device may have: all zero, broadcast or
// multicast (the low bit of the first byte).
bool special_mac(const Mac &mac);

// Checks that `records` is record text the library reads back record for
// record: lines "name = value\n" ending in a line end, each record by the
// library's record rules (bdinfo::record_fault), the whole fitting the
// payload with at least one zero byte behind.
bool check_records(const std::string &records, std::string *error);

// The shared rules of record files before check_records: a UTF-8
// byte-order mark at the start is skipped, and a line may end in "\r\n" as
// in a table of a batch (the carriage return belongs to the line end); a
// carriage return anywhere else is refused with its line and column.
bool normalize_records(std::string *text, std::string *error);

// The value of the first record `name` of record text that check_records
// accepted; false when there is none.
bool record_value(const std::string &records, const std::string &name, std::string *value);

// Builds a whole image of `version` (1 or 2) with the plaintext payload
// `records` (zero-filled behind; not checked, so that tests can make images
// of any text up to the payload size) and the plain mac field `mac`.
bool make_image(const Keys &keys, int version, const std::string &records, const Mac &mac,
                Image *image, std::string *error);

// The private keys of a Keys parsed once, for making many images: a freshly
// parsed key costs more than the signature it makes. Each thread needs its
// own (libcrypto's key objects serialise their users). A key in a token
// (pkcs11.h) is shared instead, its users one at a time under `lock`.
struct SigningKeys {
  bdinfo::RsaPtr v1;
  bdinfo::RsaPtr v2;
  std::mutex *lock = nullptr;
};
// The member of `keys` that holds the key of `version`.
bdinfo::RsaPtr &signing_key(SigningKeys *keys, const bdinfo::versions::Version &version);
RSA *signing_key(const SigningKeys &keys, const bdinfo::versions::Version &version);

// Parses both private keys (false when either does not parse), or with
// `version` 1 or 2 only that version's.
[[nodiscard]] bool parse_signing_keys(const Keys &keys, SigningKeys *parsed);
[[nodiscard]] bool parse_signing_keys(const Keys &keys, int version, SigningKeys *parsed);

// An image as make_image builds it, but with its signature fields (the rsa
// signature of version 2, the md5 block of version 1) left zero: what a
// signing machine apart from the assembly signs.
[[nodiscard]] bool make_unsigned_image(const Keys &keys, int version, const std::string &records,
                                       const Mac &mac, Image *image, std::string *error);

// What must be signed in `image`: the SHA-256 of bytes 0x0000..0xDCF3
// (version 2, signed as RSA-2048 PKCS#1 v1.5 with SHA-256), or the bare MD5
// of bytes 0x0000..0xDD7F (version 1, encrypted with the RSA-1024 private
// key, PKCS#1 v1.5 block type 1). Its length, or 0 for another version.
[[nodiscard]] size_t signing_digest(const Image &image, unsigned char (&digest)[32]);

// Signs the digest of an image of `version` into its signature field with
// `key` (held under `lock` when there is one).
[[nodiscard]] bool sign_digest(RSA *key, std::mutex *lock, int version, const unsigned char *digest,
                               Image *image, std::string *error);

// Signs the unsigned `image` (of its own version) as sign_digest does and
// gives the SHA-256 of the whole signed image, each byte hashed once: the
// signing digest is taken on the way.
[[nodiscard]] bool sign_image(RSA *key, std::mutex *lock, Image *image,
                              unsigned char (&sha256)[SHA256_DIGEST_LENGTH], std::string *error);

// Writes `signature` (256 bytes for version 2, 128 for version 1) into the
// signature field of the unsigned `image`, once it verifies with the
// public key of `keys`; false, `image` untouched, otherwise.
[[nodiscard]] bool attach_signature(const Keys &keys, const std::string &signature, Image *image,
                                    std::string *error);

// make_image with the keys of `signing` (none: parsed from `keys`).
bool make_image(const Keys &keys, const SigningKeys *signing, int version,
                const std::string &records, const Mac &mac, Image *image, std::string *error);

// Reads a whole MAC text by the library's rule (six hex pairs, each but
// the first optionally behind one ":" or "-", nothing behind the last).
bool parse_mac(const std::string &text, Mac *mac);

// The debug token of one device, as the device computes it: the lowercase
// hex SHA-256 (64 characters, no line end) of its flash identifier text
// exactly as the device reads it (at most 128 bytes, a final newline
// included), its hmac record and the set's 5-character dbg_suffix. False
// with a message when the device could never accept it (an identifier
// under 8 or over 128 bytes or holding a zero byte; an hmac that is no
// record value).
bool debug_token(const std::string &identifier, const std::string &hmac, const std::string &suffix,
                 std::string *token, std::string *error);

// The result of inspecting an image.
struct Inspection {
  int version = 0;
  bool authentic = false;              // signature (2) or md5 block (1) verifies
  bdinfo::Wiped<std::string> payload;  // decrypted payload (all of it)
  Mac mac{};
};

// Verifies and decrypts `image` with the key of its version only (see
// verification_key); false with a message when the image has the wrong
// size or version. Without a key, `authentic` stays false.
[[nodiscard]] bool inspect_image(const Keys &keys, const Image &image, Inspection *result,
                                 std::string *error);

}  // namespace bdimage

#endif  // BDINFO_IMAGE_H
