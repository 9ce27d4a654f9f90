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

#include "board/format/layout.h"
#include "board/format/loader.h"
#include "board/format/records.h"
#include "codec/codec.h"
#include "files.h"
#include "keygen.h"
#include "lines.h"
#include "provision_set.h"

namespace bdimage {
namespace {

namespace loader = bdinfo::loader;
using bdinfo::Wiped;
using bdinfo::layout::kGapOffset;
using bdinfo::layout::kImageSize;
using bdinfo::layout::kMacOffset;
using bdinfo::layout::kMd5BlockOffset;
using bdinfo::layout::kMd5BlockSize;
using bdinfo::layout::kPayloadOffset;
using bdinfo::layout::kPayloadSize;
using bdinfo::layout::kSignatureOffset;
using bdinfo::layout::kSignatureSize;

using Rsa = bdinfo::RsaPtr;
// A plaintext payload.
using Plaintext = Wiped<unsigned char[kPayloadSize]>;

// With an empty password, an encrypted key fails to load instead of
// libcrypto prompting for its password on the terminal.
Rsa read_private_key(const std::string &pem) {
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
  struct Fetched {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    Fetched() = default;
    Fetched(const Fetched &) = delete;
    Fetched &operator=(const Fetched &) = delete;
    ~Fetched() { EVP_CIPHER_free(cipher); }
  };
  thread_local const Fetched fetched;
  return fetched.cipher;
#else
  return nullptr;
#endif
}

// The payload through the cipher of `version` (1 or 2) with the keys of
// `keys`, `encrypt` choosing the direction. False only when the DES
// passphrase gives a weak key, which the factory refuses.
bool payload_cipher(const Keys &keys, int version, const unsigned char *in, unsigned char *out,
                    bool encrypt, std::string *error) {
  if (version == 2) {
    Wiped<loader::AesKey> key;
    loader::derive_aes_key(bytes_of(*keys.key_passphrase), keys.key_passphrase->size(),
                           bytes_of(*keys.iv_passphrase), keys.iv_passphrase->size(), &*key);
    loader::aes_payload(*key, fetched_aes(), in, out, encrypt);
    return true;
  }
  Wiped<loader::DesKey> key;
  if (!loader::derive_des_key(keys.des_passphrase->c_str(), &*key)) {
    *error = "the DES passphrase gives a weak DES key; choose another one";
    return false;
  }
  loader::des_payload(*key, in, out, encrypt);
  return true;
}

}  // namespace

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
  if (private_version == 1 || private_version == 2) {
    const char *name = private_version == 2 ? "new_rsa_priv.pem" : "rsa_priv.pem";
    bdinfo::Wiped<std::string> &pem =
        private_version == 2 ? loaded.new_rsa_priv_pem : loaded.rsa_priv_pem;
    if (!read_file(private_key_path(dir, name), &*pem, error)) return false;
    const Rsa key = read_private_key(*pem);
    const size_t size = private_version == 2 ? kSignatureSize : kMd5BlockSize;
    if (!key || RSA_size(key.get()) != static_cast<int>(size)) {
      *error = dir + "/" + name + " must hold an RSA-" + (private_version == 2 ? "2048" : "1024") +
               " private key";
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
  for (int version : {1, 2}) {
    const std::string path = dir + "/" + (version == 2 ? "new_rsa_pub.pem" : "rsa_pub.pem");
    if (access(path.c_str(), F_OK) != 0) continue;
    std::string &pem = version == 2 ? keys->new_rsa_pub_pem : keys->rsa_pub_pem;
    if (!read_file(path, &pem, error)) return false;
    if (!verification_key(*keys, version)) {
      *error = path + " must hold an RSA-" + (version == 2 ? "2048" : "1024") + " public key";
      return false;
    }
  }
  return true;
}

bool has_passphrases(const std::string &dir) {
  for (const char *name : {"key_passphrase", "iv_passphrase", "des_passphrase"}) {
    if (access((dir + "/" + name).c_str(), F_OK) == 0) return true;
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
  if (found != 1 && found != 2) {
    *error = "unknown image version " + std::to_string(found);
    return false;
  }
  *version = static_cast<int>(found);
  *authentic = false;
  const Rsa key = verification_key(keys, *version);
  if (key) {
    const loader::Verdict verdict = found == 2 ? loader::verify_signature(image.data(), key.get())
                                               : loader::verify_md5_block(image.data(), key.get());
    *authentic = verdict == loader::Verdict::kAuthentic;
  }
  return true;
}

bdinfo::RsaPtr verification_key(const Keys &keys, int version) {
  const std::string &pub = version == 2 ? keys.new_rsa_pub_pem : keys.rsa_pub_pem;
  Rsa key;
  if (!pub.empty()) {
    key = version == 2 ? loader::read_spki_public_key(pub.data(), pub.size())
                       : loader::read_pkcs1_public_key(pub.data(), pub.size());
  } else {
    const std::string &pem = version == 2 ? *keys.new_rsa_priv_pem : *keys.rsa_priv_pem;
    if (!pem.empty()) key = read_private_key(pem);
  }
  const size_t size = version == 2 ? kSignatureSize : kMd5BlockSize;
  if (key && RSA_size(key.get()) != static_cast<int>(size)) key.reset();
  return key;
}

std::string sha256_hex(const unsigned char *bytes, size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes, size, digest);
  char text[2 * SHA256_DIGEST_LENGTH + 1];
  bdinfo::codec::hex_encode(digest, sizeof digest, text, true);
  return text;
}

std::string key_fingerprint(RSA *key) {
  unsigned char *der = nullptr;
  const int length = i2d_RSA_PUBKEY(key, &der);
  if (length <= 0) return "";
  std::string fingerprint = sha256_hex(der, static_cast<size_t>(length));
  OPENSSL_free(der);
  return fingerprint;
}

bool special_mac(const Mac &mac) {
  const bool zero = std::all_of(mac.begin(), mac.end(), [](unsigned char b) { return b == 0; });
  return zero || (mac[0] & 1) != 0;  // broadcast is multicast too
}

bool normalize_records(std::string *text, std::string *error) {
  std::string out;
  size_t at = byte_order_mark_length(*text);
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
  bdinfo::wipe(*text);
  text->swap(out);
  return true;
}

bool record_value(const std::string &records, const std::string &name, std::string *value) {
  for (size_t pos = 0; pos < records.size();) {
    const size_t end = records.find('\n', pos);
    if (end == std::string::npos) break;
    const std::string line = records.substr(pos, end - pos);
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

bool parse_signing_keys(const Keys &keys, SigningKeys *parsed) {
  return parse_signing_keys(keys, 1, parsed) && parse_signing_keys(keys, 2, parsed);
}

bool parse_signing_keys(const Keys &keys, int version, SigningKeys *parsed) {
  if (version == 2) {
    parsed->v2 = read_private_key(*keys.new_rsa_priv_pem);
    return parsed->v2 != nullptr;
  }
  parsed->v1 = read_private_key(*keys.rsa_priv_pem);
  return parsed->v1 != nullptr;
}

bool make_image(const Keys &keys, int version, const std::string &records, const Mac &mac,
                Image *image, std::string *error) {
  return make_image(keys, nullptr, version, records, mac, image, error);
}

bool make_unsigned_image(const Keys &keys, int version, const std::string &records, const Mac &mac,
                         Image *image, std::string *error) {
  if (version != 1 && version != 2) {
    *error = "the version must be 1 or 2";
    return false;
  }
  if (records.size() > kPayloadSize) {
    *error = "the record text does not fit the payload";
    return false;
  }
  image->assign(kImageSize, 0);
  bdinfo::layout::put_image_version(image->data(), static_cast<uint32_t>(version));
  // Record text, not a string: the zero fill behind it is the payload's.
  Plaintext plain;
  std::copy(records.begin(), records.end(), *plain);
  if (!payload_cipher(keys, version, *plain, image->data() + kPayloadOffset, true, error)) {
    return false;
  }
  memcpy(image->data() + kMacOffset, mac.data(), mac.size());
  // The gap behind the mac field and the sig_slot stay erased (0xFF), so
  // that a board on NOR flash can program a signature later without an
  // erase.
  std::fill(image->begin() + kGapOffset, image->end(), 0xFF);
  return true;
}

size_t signing_digest(const Image &image, unsigned char (&digest)[32]) {
  if (image.size() != kImageSize) return 0;
  const uint32_t version = bdinfo::layout::image_version(image.data());
  if (version == 2) {
    unsigned char sha[SHA256_DIGEST_LENGTH];
    loader::signed_digest(image.data(), sha);
    memcpy(digest, sha, sizeof sha);
    return sizeof sha;
  }
  if (version == 1) {
    unsigned char md5[MD5_DIGEST_LENGTH];
    loader::md5_digest(image.data(), md5);
    memcpy(digest, md5, sizeof md5);
    return sizeof md5;
  }
  return 0;
}

bool sign_digest(RSA *key, std::mutex *lock, int version, const unsigned char *digest, Image *image,
                 std::string *error) {
  std::unique_lock<std::mutex> held;
  if (lock != nullptr) held = std::unique_lock<std::mutex>(*lock);
  if (version == 2) {
    unsigned int length = 0;
    if (key == nullptr || RSA_size(key) != static_cast<int>(kSignatureSize) ||
        RSA_sign(NID_sha256, digest, SHA256_DIGEST_LENGTH, image->data() + kSignatureOffset,
                 &length, key) != 1 ||
        length != kSignatureSize) {
      *error = "signing with the RSA-2048 key failed";
      return false;
    }
    return true;
  }
  if (key == nullptr || RSA_size(key) != static_cast<int>(kMd5BlockSize) ||
      RSA_private_encrypt(MD5_DIGEST_LENGTH, digest, image->data() + kMd5BlockOffset, key,
                          RSA_PKCS1_PADDING) != static_cast<int>(kMd5BlockSize)) {
    *error = "encrypting the md5 block with the RSA-1024 key failed";
    return false;
  }
  return true;
}

bool make_image(const Keys &keys, const SigningKeys *signing, int version,
                const std::string &records, const Mac &mac, Image *image, std::string *error) {
  Image out;
  if (!make_unsigned_image(keys, version, records, mac, &out, error)) return false;
  const std::string &pem = version == 2 ? *keys.new_rsa_priv_pem : *keys.rsa_priv_pem;
  const Rsa parsed = signing == nullptr ? read_private_key(pem) : nullptr;
  RSA *const key =
      signing != nullptr ? (version == 2 ? signing->v2 : signing->v1).get() : parsed.get();
  unsigned char digest[32];
  signing_digest(out, digest);
  if (!sign_digest(key, signing != nullptr ? signing->lock : nullptr, version, digest, &out,
                   error)) {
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
  if (version != 1 && version != 2) {
    *error = "unknown image version " + std::to_string(version);
    return false;
  }
  const size_t size = version == 2 ? kSignatureSize : kMd5BlockSize;
  const size_t offset = version == 2 ? kSignatureOffset : kMd5BlockOffset;
  if (signature.size() != size) {
    *error = "a version-" + std::to_string(version) + " signature has " + std::to_string(size) +
             " bytes, this one " + std::to_string(signature.size());
    return false;
  }
  const Rsa key = verification_key(keys, static_cast<int>(version));
  if (!key) {
    *error = std::string("no ") + (version == 2 ? "new_rsa_pub.pem" : "rsa_pub.pem") +
             " to check the signature with";
    return false;
  }
  Image signed_image = *image;
  std::copy(signature.begin(), signature.end(), signed_image.begin() + static_cast<long>(offset));
  const loader::Verdict verdict = version == 2
                                      ? loader::verify_signature(signed_image.data(), key.get())
                                      : loader::verify_md5_block(signed_image.data(), key.get());
  if (verdict != loader::Verdict::kAuthentic) {
    *error = "the signature does not verify with the set's public key for this image";
    return false;
  }
  *image = std::move(signed_image);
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
  Wiped<std::string> input(identifier + hmac + suffix);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes_of(*input), input->size(), digest);
  char text[2 * SHA256_DIGEST_LENGTH + 1];
  bdinfo::codec::hex_encode(digest, sizeof digest, text, true);
  token->assign(text);
  return true;
}

bool inspect_image(const Keys &keys, const Image &image, Inspection *result, std::string *error) {
  if (image.size() != kImageSize) {
    *error = "an image has " + std::to_string(kImageSize) + " bytes, this one " +
             std::to_string(image.size());
    return false;
  }
  const uint32_t version = bdinfo::layout::image_version(image.data());
  if (version != 1 && version != 2) {
    *error = "unknown image version " + std::to_string(version);
    return false;
  }
  Inspection out;
  out.version = static_cast<int>(version);
  const Rsa key = verification_key(keys, out.version);
  if (key) {
    const loader::Verdict verdict = version == 2
                                        ? loader::verify_signature(image.data(), key.get())
                                        : loader::verify_md5_block(image.data(), key.get());
    out.authentic = verdict == loader::Verdict::kAuthentic;
  }
  Plaintext plain;
  if (!payload_cipher(keys, out.version, image.data() + kPayloadOffset, *plain, false, error)) {
    return false;
  }
  out.payload->assign(*plain, *plain + kPayloadSize);
  memcpy(out.mac.data(), image.data() + kMacOffset, out.mac.size());
  *result = std::move(out);
  return true;
}

}  // namespace bdimage
