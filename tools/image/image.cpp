// Making and inspecting board-information images: the inverse of the
// library's loader, with the factory's private keys. The format itself (the
// version word, the payload keys and cipher, the digests and their
// verification, the record and MAC rules) is the library's own, taken from
// its format archive.
#include "image.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "board/builder/builder.h"
#include "board/format/debug_token.h"
#include "board/format/layout.h"
#include "board/format/loader.h"
#include "board/format/records.h"
#include "board/format/versions.h"
#include "codec/codec.h"
#include "files.h"
#include "fingerprint.h"
#include "keygen.h"
#include "lines.h"
#include "provision_set.h"

namespace bdimage {
namespace {

namespace builder = bdinfo::builder;
namespace loader = bdinfo::loader;
namespace versions = bdinfo::versions;
using bdinfo::Wiped;
using bdinfo::layout::kImageSize;
using bdinfo::layout::kMacOffset;
using bdinfo::layout::kPayloadOffset;
using bdinfo::layout::kPayloadSize;

using Rsa = bdinfo::RsaPtr;
// A plaintext payload.
using Plaintext = Wiped<unsigned char[kPayloadSize]>;

// With an empty password, an encrypted key fails to load instead of
// libcrypto prompting for its password on the terminal.
Rsa read_private_key(const std::string &pem) {
  // The BIO reads the memory of `pem` without copying it, so no further copy of the key text
  // arises here; it is gone before `pem` can be. Text that holds no readable key gives null.
  bdinfo::BioPtr source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source) return nullptr;
  static char kNoPassword[] = "";
  return Rsa(PEM_read_bio_RSAPrivateKey(source.get(), nullptr, nullptr, kNoPassword));
}

const unsigned char *bytes_of(const std::string &text) {
  return reinterpret_cast<const unsigned char *>(text.data());
}

// AES-256-CBC fetched once per thread: an image made by a batch worker does
// not fetch it again (each fetch takes libcrypto's global locks). Null
// where it cannot be fetched (or before OpenSSL 3): the implicit one then.
const EVP_CIPHER *fetched_aes() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  // Ties the cipher to its thread: it is freed when the thread ends, and the deleted copies keep
  // it from being freed twice. The free function accepts null, so a failed fetch needs no case of
  // its own.
  struct Fetched {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    Fetched() = default;
    Fetched(const Fetched &) = delete;
    Fetched &operator=(const Fetched &) = delete;
    ~Fetched() { EVP_CIPHER_free(cipher); }
  };
  // Initialised on the first call in each thread; later calls return the same pointer, which the
  // caller must neither free nor hand to a thread that may outlive this one.
  thread_local const Fetched fetched;
  return fetched.cipher;
#else
  return nullptr;
#endif
}

// The payload through the cipher of `version` with the passphrases of
// `keys`, `encrypt` choosing the direction. False only when the DES
// passphrase gives a weak key, which the factory refuses.
builder::Passphrases passphrases_of(const Keys &keys) {
  builder::Passphrases passphrases;
  passphrases.key = bytes_of(*keys.key_passphrase);
  passphrases.key_size = keys.key_passphrase->size();
  passphrases.iv = bytes_of(*keys.iv_passphrase);
  passphrases.iv_size = keys.iv_passphrase->size();
  passphrases.des = keys.des_passphrase->c_str();
  return passphrases;
}

constexpr char kWeakDesKey[] = "the DES passphrase gives a weak DES key; choose another one";

bool payload_cipher(const Keys &keys, const versions::Version &version, const unsigned char *in,
                    unsigned char *out, bool encrypt, std::string *error) {
  if (!builder::payload_cipher(version, passphrases_of(keys), fetched_aes(), in, out, encrypt)) {
    *error = kWeakDesKey;
    return false;
  }
  return true;
}

// Where a set keeps the keys of each version.
struct KeyMembers {
  uint32_t version;
  Wiped<std::string> Keys::*private_pem;
  std::string Keys::*public_pem;
  bdinfo::RsaPtr SigningKeys::*signing;
};
constexpr KeyMembers kKeyMembers[] = {
    {1, &Keys::rsa_priv_pem, &Keys::rsa_pub_pem, &SigningKeys::v1},
    {2, &Keys::new_rsa_priv_pem, &Keys::new_rsa_pub_pem, &SigningKeys::v2},
};
static_assert(sizeof kKeyMembers / sizeof kKeyMembers[0] ==
                  sizeof versions::kVersions / sizeof versions::kVersions[0],
              "a set keeps the keys of every version");

const KeyMembers &members(const versions::Version &version) {
  for (const KeyMembers &row : kKeyMembers) {
    if (row.version == version.number) return row;
  }
  return kKeyMembers[0];  // not reached: every row of the table has its members
}

std::string key_name(const versions::Version &version) {
  return "RSA-" + std::to_string(version.key_bits);
}

}  // namespace

Wiped<std::string> &private_pem(Keys *keys, const versions::Version &version) {
  return keys->*members(version).private_pem;
}

const Wiped<std::string> &private_pem(const Keys &keys, const versions::Version &version) {
  return keys.*members(version).private_pem;
}

const std::string &public_pem(const Keys &keys, const versions::Version &version) {
  return keys.*members(version).public_pem;
}

bdinfo::RsaPtr &signing_key(SigningKeys *keys, const versions::Version &version) {
  return keys->*members(version).signing;
}

RSA *signing_key(const SigningKeys &keys, const versions::Version &version) {
  return (keys.*members(version).signing).get();
}

// Loads the directory twice, once per private key, since the other overload reads one private key
// at a time. The first pass supplies everything but the version-2 private key, which is moved over
// from the second. `*keys` changes only when both passes succeed.
bool load_keys(const std::string &dir, Keys *keys, std::string *error) {
  Keys loaded;
  if (!load_keys(dir, 1, &loaded, error)) return false;
  Keys v2;
  if (!load_keys(dir, 2, &v2, error)) return false;
  loaded.new_rsa_priv_pem = std::move(v2.new_rsa_priv_pem);
  *keys = std::move(loaded);
  return true;
}

bool load_keys(const std::string &dir, int private_version, Keys *keys, std::string *error) {
  Keys loaded;
  if (!read_set_value(dir, set_file("key_passphrase"), &*loaded.key_passphrase, error) ||
      !read_set_value(dir, set_file("iv_passphrase"), &*loaded.iv_passphrase, error) ||
      !read_set_value(dir, set_file("des_passphrase"), &*loaded.des_passphrase, error)) {
    return false;
  }
  if (const versions::Version *version = versions::find(static_cast<uint32_t>(private_version))) {
    const char *name = version->private_key_file;
    Wiped<std::string> &pem = private_pem(&loaded, *version);
    if (!read_file(private_key_path(dir, name), &*pem, error)) return false;
    const Rsa key = read_private_key(*pem);
    if (!key || RSA_size(key.get()) != static_cast<int>(version->signature_size)) {
      *error = dir + "/" + name + " must hold an " + key_name(*version) + " private key";
      return false;
    }
  }
  // The public keys are optional: a development set or a station with the
  // private keys verifies with their public halves.
  if (!load_public_keys(dir, &loaded, error)) return false;
  *keys = std::move(loaded);
  return true;
}

bool load_public_keys(const std::string &dir, Keys *keys, std::string *error) {
  for (const versions::Version &version : versions::kVersions) {
    const std::string path = dir + "/" + version.public_key_file;
    if (access(path.c_str(), F_OK) != 0) continue;
    if (!read_file(path, &(keys->*members(version).public_pem), error)) return false;
    if (!verification_key(*keys, static_cast<int>(version.number))) {
      *error = path + " must hold an " + key_name(version) + " public key";
      return false;
    }
  }
  return true;
}

bool has_passphrases(const std::string &dir) {
  for (const versions::Version &version : versions::kVersions) {
    for (const char *name : version.passphrase_files) {
      if (name != nullptr && access((dir + "/" + name).c_str(), F_OK) == 0) return true;
    }
  }
  return false;
}

bool check_signature(const Keys &keys, const Image &image, int *version, bool *authentic,
                     std::string *error) {
  if (image.size() != kImageSize) {
    *error = "an image has " + std::to_string(kImageSize) + " bytes, this one " +
             std::to_string(image.size());
    return false;
  }
  const uint32_t found = bdinfo::layout::image_version(image.data());
  const versions::Version *row = versions::find(found);
  if (row == nullptr) {
    *error = "unknown image version " + std::to_string(found);
    return false;
  }
  *version = static_cast<int>(found);
  *authentic = false;
  const Rsa key = verification_key(keys, *version);
  if (key)
    *authentic = loader::verify(*row, image.data(), key.get()) == loader::Verdict::kAuthentic;
  return true;
}

bdinfo::RsaPtr verification_key(const Keys &keys, int version) {
  const versions::Version *row = versions::find(static_cast<uint32_t>(version));
  if (row == nullptr) return nullptr;
  const std::string &pub = public_pem(keys, *row);
  Rsa key;
  if (!pub.empty()) {
    key = loader::read_public_key_of(*row, pub.data(), pub.size());
  } else {
    const std::string &pem = *private_pem(keys, *row);
    if (!pem.empty()) key = read_private_key(pem);
  }
  if (key && RSA_size(key.get()) != static_cast<int>(row->signature_size)) key.reset();
  return key;
}

std::string sha256_hex(const unsigned char *bytes, size_t size) {
  char text[bdtools::kSha256HexLength + 1];
  return bdtools::sha256_hex(bytes, size, text) ? text : "";
}

std::string key_fingerprint(RSA *key) {
  char text[bdtools::kSha256HexLength + 1];
  return bdtools::key_fingerprint(key, text) ? text : "";
}

bool special_mac(const Mac &mac) {
  const bool zero = std::all_of(mac.begin(), mac.end(), [](unsigned char b) { return b == 0; });
  // The lowest bit of the first byte marks a group address: 01:00:5e:00:00:01 is refused, while
  // 02:00:00:00:00:01, whose first byte has that bit clear, is not.
  return zero || (mac[0] & 1) != 0;  // broadcast is multicast too
}

// Rewrites the text with "\n" line ends and without a byte-order mark. On failure `*text` is left
// as it was.
bool normalize_records(std::string *text, std::string *error) {
  std::string out;
  size_t at = byte_order_mark_length(*text);
  // The result is never longer than the input, so `out` does not have to grow and leave a copy of
  // the records in a released buffer.
  out.reserve(text->size() - at);
  size_t line = 1;
  size_t column = 1;
  for (; at < text->size(); ++at) {
    const char c = (*text)[at];
    if (c == '\r' && !(at + 1 < text->size() && (*text)[at + 1] == '\n')) {
      *error = "record line " + std::to_string(line) + ", column " + std::to_string(column) +
               ": a carriage return that does not end the line";
      return false;
    }
    if (c == '\r') continue;  // the line end "\r\n"
    out.push_back(c);
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  // Wiped before the swap, so that `out` does not free the old text with its bytes still in it.
  bdinfo::wipe(*text);
  text->swap(out);
  return true;
}

// Returns the value of the first record of that name, so a later duplicate goes unnoticed. A last
// line without a line end is not looked at, and `*value` is untouched when nothing matches.
bool record_value(const std::string &records, const std::string &name, std::string *value) {
  for (size_t pos = 0; pos < records.size();) {
    const size_t end = records.find('\n', pos);
    if (end == std::string::npos) break;
    const std::string line = records.substr(pos, end - pos);
    // The first separator divides the line, so a value may hold another one: "note = a = b" gives
    // "a = b" for "note".
    const size_t sep = line.find(" = ");
    if (sep != std::string::npos && line.compare(0, sep, name) == 0 && sep == name.size()) {
      *value = line.substr(sep + 3);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// The line-level checks are the factory's own (every line ends in a line
// end, " = " separates a name from its value, a zero byte stays behind the
// text); what a record may hold is the library's rule.
bool check_records(const std::string &records, std::string *error) {
  // A text of exactly kPayloadSize bytes is refused too, since it would leave no zero byte behind
  // it. An empty text passes, with no line to check.
  if (records.size() >= kPayloadSize) {
    *error = "the record text has " + std::to_string(records.size()) + " bytes; at most " +
             std::to_string(kPayloadSize - 1) + " fit the payload";
    return false;
  }
  size_t line = 1;
  for (size_t pos = 0; pos < records.size(); ++line) {
    const std::string where = "record line " + std::to_string(line) + ": ";
    const size_t end = records.find('\n', pos);
    if (end == std::string::npos) {
      *error = where + "missing line end";
      return false;
    }
    const char *text = records.data() + pos;
    const size_t length = end - pos;
    static const char kSeparator[] = " = ";
    // The search stops at the end of this line, so a separator further down cannot be taken for
    // its own. The bound of 3 leaves out the terminator of kSeparator.
    const char *sep = std::search(text, text + length, kSeparator, kSeparator + 3);
    if (sep == text + length || sep == text) {
      *error = where + "not of the form \"name = value\"";
      return false;
    }
    const size_t name_length = static_cast<size_t>(sep - text);
    if (const char *fault =
            bdinfo::record_fault(text, name_length, sep + 3, length - name_length - 3)) {
      *error = where + fault;
      return false;
    }
    pos = end + 1;
  }
  return true;
}

bool parse_mac(const std::string &text, Mac *mac) {
  return bdinfo::codec::mac_text_exact(text.data(), text.size(), mac->data());
}

// Needs both private keys and stops at the first that does not parse, so after a failure `parsed`
// may be partly filled.
bool parse_signing_keys(const Keys &keys, SigningKeys *parsed) {
  return parse_signing_keys(keys, 1, parsed) && parse_signing_keys(keys, 2, parsed);
}

bool parse_signing_keys(const Keys &keys, int version, SigningKeys *parsed) {
  const versions::Version *row = versions::find(static_cast<uint32_t>(version));
  if (row == nullptr) return false;
  bdinfo::RsaPtr &key = signing_key(parsed, *row);
  key = read_private_key(*private_pem(keys, *row));
  return key != nullptr;
}

// Without shared signing keys, the private PEM is parsed again on every call; a caller that makes
// many images does better to pass SigningKeys to the other overload.
bool make_image(const Keys &keys, int version, const std::string &records, const Mac &mac,
                Image *image, std::string *error) {
  return make_image(keys, nullptr, version, records, mac, image, error);
}

bool make_unsigned_image(const Keys &keys, int version, const std::string &records, const Mac &mac,
                         Image *image, std::string *error) {
  const versions::Version *row = versions::find(static_cast<uint32_t>(version));
  if (row == nullptr) {
    *error = "the version must be 1 or 2";
    return false;
  }
  if (records.size() > kPayloadSize) {
    *error = "the record text does not fit the payload";
    return false;
  }
  // Record text, not a string: the zero fill behind it is the payload's.
  Plaintext plain;
  std::copy(records.begin(), records.end(), *plain);
  image->resize(kImageSize);
  if (!builder::unsigned_image(*row, passphrases_of(keys), fetched_aes(), *plain, mac.data(),
                               image->data())) {
    *error = kWeakDesKey;
    return false;
  }
  return true;
}

size_t signing_digest(const Image &image, unsigned char (&digest)[32]) {
  if (image.size() != kImageSize) return 0;
  const versions::Version *version = builder::signing_digest(image.data(), digest);
  return version == nullptr ? 0 : version->digest_size;
}

namespace {

// Signs with `key`, held under `lock` when there is one.
bool sign_held(RSA *key, std::mutex *lock, const versions::Version &version,
               const unsigned char *digest, Image *image, std::string *error) {
  std::unique_lock<std::mutex> held;
  if (lock != nullptr) held = std::unique_lock<std::mutex>(*lock);
  if (!builder::sign_digest(version, key, digest, image->data())) {
    *error = (version.authentication == versions::Authentication::kSha256Signature
                  ? "signing with the "
                  : "encrypting the md5 block with the ") +
             key_name(version) + " key failed";
    return false;
  }
  return true;
}

}  // namespace

bool sign_digest(RSA *key, std::mutex *lock, int version, const unsigned char *digest, Image *image,
                 std::string *error) {
  const versions::Version *row = versions::find(static_cast<uint32_t>(version));
  if (row == nullptr) {
    *error = "the version must be 1 or 2";
    return false;
  }
  return sign_held(key, lock, *row, digest, image, error);
}

bool sign_image(RSA *key, std::mutex *lock, Image *image,
                unsigned char (&sha256)[SHA256_DIGEST_LENGTH], std::string *error) {
  const versions::Version *row = image->size() == kImageSize
                                     ? versions::find(bdinfo::layout::image_version(image->data()))
                                     : nullptr;
  if (row == nullptr) {
    *error = "the version must be 1 or 2";
    return false;
  }
  Wiped<SHA256_CTX> file;
  SHA256_Init(&*file);
  unsigned char digest[32];
  builder::signing_digest(*row, image->data(), &*file, digest);
  if (!sign_held(key, lock, *row, digest, image, error)) return false;
  builder::signed_file_hash(*row, image->data(), &*file, sha256);
  return true;
}

bool make_image(const Keys &keys, const SigningKeys *signing, int version,
                const std::string &records, const Mac &mac, Image *image, std::string *error) {
  Image out;
  if (!make_unsigned_image(keys, version, records, mac, &out, error)) return false;
  const versions::Version &row = *versions::find(static_cast<uint32_t>(version));
  const Rsa parsed = signing == nullptr ? read_private_key(*private_pem(keys, row)) : nullptr;
  RSA *const key = signing != nullptr ? signing_key(*signing, row) : parsed.get();
  unsigned char digest[32];
  (void)signing_digest(out, digest);
  if (!sign_held(key, signing != nullptr ? signing->lock : nullptr, row, digest, &out, error)) {
    return false;
  }
  *image = std::move(out);
  return true;
}

bool attach_signature(const Keys &keys, const std::string &signature, Image *image,
                      std::string *error) {
  if (image->size() != kImageSize) {
    *error = "an image has " + std::to_string(kImageSize) + " bytes, this one " +
             std::to_string(image->size());
    return false;
  }
  const uint32_t version = bdinfo::layout::image_version(image->data());
  const versions::Version *row = versions::find(version);
  if (row == nullptr) {
    *error = "unknown image version " + std::to_string(version);
    return false;
  }
  const size_t size = row->signature_size;
  if (signature.size() != size) {
    *error = "a version-" + std::to_string(version) + " signature has " + std::to_string(size) +
             " bytes, this one " + std::to_string(signature.size());
    return false;
  }
  const Rsa key = verification_key(keys, static_cast<int>(version));
  if (!key) {
    *error = std::string("no ") + row->public_key_file + " to check the signature with";
    return false;
  }
  if (!builder::place_signature(*row, key.get(), bytes_of(signature), image->data())) {
    *error = "the signature does not verify with the set's public key for this image";
    return false;
  }
  return true;
}

bool debug_token(const std::string &identifier, const std::string &hmac, const std::string &suffix,
                 std::string *token, std::string *error) {
  if (identifier.find('\0') != std::string::npos) {
    *error = "the identifier holds a zero byte; the device reads it as text";
    return false;
  }
  if (identifier.size() < 8 || identifier.size() > 128) {
    *error = "the identifier has " + std::to_string(identifier.size()) +
             " bytes; the device takes 8 to 128";
    return false;
  }
  if (const char *fault = bdinfo::record_fault("hmac", 4, hmac.data(), hmac.size())) {
    *error = std::string("--hmac: ") + fault;
    return false;
  }
  Wiped<char[bdinfo::token::kTokenLength + 1]> text;
  if (!bdinfo::token::debug_token(identifier.data(), identifier.size(), hmac.data(), hmac.size(),
                                  bytes_of(suffix), suffix.size(), *text)) {
    *error = "the token's digest failed";
    return false;
  }
  token->assign(*text);
  return true;
}

bool inspect_image(const Keys &keys, const Image &image, Inspection *result, std::string *error) {
  if (image.size() != kImageSize) {
    *error = "an image has " + std::to_string(kImageSize) + " bytes, this one " +
             std::to_string(image.size());
    return false;
  }
  const uint32_t version = bdinfo::layout::image_version(image.data());
  const versions::Version *row = versions::find(version);
  if (row == nullptr) {
    *error = "unknown image version " + std::to_string(version);
    return false;
  }
  Inspection out;
  out.version = static_cast<int>(version);
  const Rsa key = verification_key(keys, out.version);
  if (key) {
    out.authentic = loader::verify(*row, image.data(), key.get()) == loader::Verdict::kAuthentic;
  }
  Plaintext plain;
  if (!payload_cipher(keys, *row, image.data() + kPayloadOffset, *plain, false, error)) {
    return false;
  }
  out.payload->assign(*plain, *plain + kPayloadSize);
  memcpy(out.mac.data(), image.data() + kMacOffset, out.mac.size());
  *result = std::move(out);
  return true;
}

}  // namespace bdimage
