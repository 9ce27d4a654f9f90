// Making and inspecting board-information images: the inverse of the
// library's loader, with the factory's private keys.
#include "image.h"

#include <ctype.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "keygen.h"
#include "layout.h"
#include "owned.h"

namespace bdimage {

// Wipes every byte a string may hold, its unused capacity included (a short
// string keeps its characters inside the object, where a move leaves them).
void wipe(std::string *text) { OPENSSL_cleanse(&(*text)[0], text->capacity()); }

Keys::~Keys() {
  wipe(&rsa_priv_pem);
  wipe(&new_rsa_priv_pem);
  wipe(&key_passphrase);
  wipe(&iv_passphrase);
  wipe(&des_passphrase);
}

namespace {

using bdinfo::layout::kDigestedSize;
using bdinfo::layout::kGapOffset;
using bdinfo::layout::kImageSize;
using bdinfo::layout::kMacOffset;
using bdinfo::layout::kMd5BlockOffset;
using bdinfo::layout::kMd5BlockSize;
using bdinfo::layout::kPayloadOffset;
using bdinfo::layout::kPayloadSize;
using bdinfo::layout::kSignatureOffset;
using bdinfo::layout::kSignatureSize;
using bdinfo::layout::kSignedSize;
constexpr size_t kMaxName = BDINFO_NAME_SIZE - 1;
constexpr size_t kMaxValue = BDINFO_FIELD_SIZE - 1;

using Bio = bdinfo::BioPtr;
using Rsa = bdinfo::RsaPtr;

// Clears a secret before its memory is released.
template <typename T>
struct Cleansed {
  T value{};
  ~Cleansed() { OPENSSL_cleanse(&value, sizeof value); }
};

// A plaintext payload, wiped on every path out of the function that holds it.
struct Plaintext {
  Image bytes = Image(kPayloadSize, 0);
  Plaintext() = default;
  Plaintext(const Plaintext &) = delete;
  Plaintext &operator=(const Plaintext &) = delete;
  ~Plaintext() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool read_text(const std::string &path, std::string *text, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

// A passphrase file holds the value, optionally followed by one newline.
bool read_setting(const std::string &dir, const char *name, size_t length, std::string *value,
                  std::string *error) {
  const std::string path = dir + "/" + name;
  if (!read_text(path, value, error)) return false;
  if (value->size() == length + 1 && value->back() == '\n') value->pop_back();
  if (value->size() != length) {
    *error = path + " must hold " + std::to_string(length) + " characters";
    return false;
  }
  return true;
}

// With an empty password, an encrypted key fails to load instead of
// libcrypto prompting for its password on the terminal.
Rsa read_private_key(const std::string &pem) {
  Bio source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source) return nullptr;
  static char kNoPassword[] = "";
  return Rsa(PEM_read_bio_RSAPrivateKey(source.get(), nullptr, nullptr, kNoPassword));
}

// False when a digest could not be made (OpenSSL 3's one-shot SHA256()
// allocates).
bool aes_key_and_iv(const Keys &keys, unsigned char key[SHA256_DIGEST_LENGTH],
                    unsigned char iv[MD5_DIGEST_LENGTH]) {
  return SHA256(reinterpret_cast<const unsigned char *>(keys.key_passphrase.data()),
                keys.key_passphrase.size(), key) != nullptr &&
         MD5(reinterpret_cast<const unsigned char *>(keys.iv_passphrase.data()),
             keys.iv_passphrase.size(), iv) != nullptr;
}

bool des_schedule(const Keys &keys, DES_key_schedule *schedule, std::string *error) {
  Cleansed<DES_cblock> key;
  DES_string_to_key(keys.des_passphrase.c_str(), &key.value);
  if (DES_set_key_checked(&key.value, schedule) != 0) {
    *error = "the DES passphrase gives a weak DES key; choose another one";
    return false;
  }
  return true;
}

// Payload ciphers; `encrypt` chooses the direction. AES goes through EVP,
// which takes the processor's AES instructions where it has them; single
// DES keeps the low-level calls, as OpenSSL 3 offers it through EVP only
// from its legacy provider.
bool aes_cbc(const Keys &keys, const unsigned char *in, unsigned char *out, bool encrypt,
             std::string *error) {
  Cleansed<unsigned char[SHA256_DIGEST_LENGTH]> key;
  Cleansed<unsigned char[MD5_DIGEST_LENGTH]> iv;
  bdinfo::CipherCtxPtr context(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!aes_key_and_iv(keys, key.value, iv.value) || !context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.value, iv.value,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), out, &length, in, static_cast<int>(kPayloadSize)) != 1 ||
      static_cast<size_t>(length) != kPayloadSize) {
    *error = "AES-256-CBC of the payload failed";
    return false;
  }
  return true;
}

bool des_cbc(const Keys &keys, const unsigned char *in, unsigned char *out, bool encrypt,
             std::string *error) {
  Cleansed<DES_key_schedule> schedule;
  if (!des_schedule(keys, &schedule.value, error)) return false;
  DES_cblock iv = {};
  DES_ncbc_encrypt(in, out, kPayloadSize, &schedule.value, &iv,
                   encrypt ? DES_ENCRYPT : DES_DECRYPT);
  return true;
}

bool is_space(unsigned char c) { return isspace(c) != 0; }

}  // namespace

bool load_keys(const std::string &dir, Keys *keys, std::string *error) {
  Keys loaded;
  if (!read_text(private_key_path(dir, "rsa_priv.pem"), &loaded.rsa_priv_pem, error) ||
      !read_text(private_key_path(dir, "new_rsa_priv.pem"), &loaded.new_rsa_priv_pem, error) ||
      !read_setting(dir, "key_passphrase", 32, &loaded.key_passphrase, error) ||
      !read_setting(dir, "iv_passphrase", 32, &loaded.iv_passphrase, error) ||
      !read_setting(dir, "des_passphrase", 13, &loaded.des_passphrase, error)) {
    return false;
  }
  Rsa v1 = read_private_key(loaded.rsa_priv_pem);
  Rsa v2 = read_private_key(loaded.new_rsa_priv_pem);
  if (!v1 || RSA_size(v1.get()) != static_cast<int>(kMd5BlockSize)) {
    *error = dir + "/rsa_priv.pem must hold an RSA-1024 private key";
    return false;
  }
  if (!v2 || RSA_size(v2.get()) != static_cast<int>(kSignatureSize)) {
    *error = dir + "/new_rsa_priv.pem must hold an RSA-2048 private key";
    return false;
  }
  *keys = std::move(loaded);
  return true;
}

bool check_records(const std::string &records, std::string *error) {
  if (records.size() >= kPayloadSize) {
    *error = "the record text has " + std::to_string(records.size()) + " bytes; at most " +
             std::to_string(kPayloadSize - 1) + " fit the payload";
    return false;
  }
  size_t pos = 0;
  size_t line = 1;
  for (; pos < records.size(); ++line) {
    const std::string where = "record line " + std::to_string(line) + ": ";
    const size_t end = records.find('\n', pos);
    if (end == std::string::npos) {
      *error = where + "missing line end";
      return false;
    }
    const std::string text = records.substr(pos, end - pos);
    const size_t sep = text.find(" = ");
    if (sep == std::string::npos || sep == 0) {
      *error = where + "not of the form \"name = value\"";
      return false;
    }
    const std::string name = text.substr(0, sep);
    const std::string value = text.substr(sep + 3);
    for (unsigned char c : name) {
      if (c == '\0' || is_space(c)) {
        *error = where + "the name holds white space or a zero byte";
        return false;
      }
    }
    if (name.size() > kMaxName) {
      *error = where + "the name is longer than " + std::to_string(kMaxName) + " characters";
      return false;
    }
    if (value.empty() || is_space(static_cast<unsigned char>(value[0]))) {
      *error = where + "the value is empty or starts with white space";
      return false;
    }
    if (value.size() > kMaxValue) {
      *error = where + "the value is longer than " + std::to_string(kMaxValue) + " characters";
      return false;
    }
    if (value.find('\0') != std::string::npos) {
      *error = where + "the value holds a zero byte";
      return false;
    }
    pos = end + 1;
  }
  return true;
}

bool parse_mac(const std::string &text, Mac *mac) {
  size_t pos = 0;
  for (size_t i = 0; i < mac->size(); ++i) {
    if (i > 0 && pos < text.size() && (text[pos] == ':' || text[pos] == '-')) ++pos;
    if (pos + 2 > text.size() || !isxdigit(static_cast<unsigned char>(text[pos])) ||
        !isxdigit(static_cast<unsigned char>(text[pos + 1]))) {
      return false;
    }
    (*mac)[i] = static_cast<unsigned char>(std::stoi(text.substr(pos, 2), nullptr, 16));
    pos += 2;
  }
  return pos == text.size();
}

bool parse_signing_keys(const Keys &keys, SigningKeys *parsed) {
  parsed->v1 = read_private_key(keys.rsa_priv_pem);
  parsed->v2 = read_private_key(keys.new_rsa_priv_pem);
  return parsed->v1 && parsed->v2;
}

bool make_image(const Keys &keys, int version, const std::string &records, const Mac &mac,
                Image *image, std::string *error) {
  return make_image(keys, nullptr, version, records, mac, image, error);
}

bool make_image(const Keys &keys, const SigningKeys *signing, int version,
                const std::string &records, const Mac &mac, Image *image, std::string *error) {
  if (version != 1 && version != 2) {
    *error = "the version must be 1 or 2";
    return false;
  }
  if (records.size() > kPayloadSize) {
    *error = "the record text does not fit the payload";
    return false;
  }
  Image out(kImageSize, 0);
  out[3] = static_cast<unsigned char>(version);
  Plaintext plaintext;
  unsigned char *plain = plaintext.bytes.data();
  // Record text, not a string: the zero fill behind it is the payload's.
  std::copy(records.begin(), records.end(), plain);

  if (version == 2) {
    if (!aes_cbc(keys, plain, out.data() + kPayloadOffset, true, error)) return false;
    Rsa parsed = signing == nullptr ? read_private_key(keys.new_rsa_priv_pem) : nullptr;
    RSA *const key = signing == nullptr ? parsed.get() : signing->v2.get();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    if (!key || SHA256(out.data(), kSignedSize, digest) == nullptr ||
        RSA_size(key) != static_cast<int>(kSignatureSize) ||
        RSA_sign(NID_sha256, digest, sizeof digest, out.data() + kSignatureOffset, &length, key) !=
            1 ||
        length != kSignatureSize) {
      *error = "signing with the RSA-2048 key failed";
      return false;
    }
  } else {
    if (!des_cbc(keys, plain, out.data() + kPayloadOffset, true, error)) return false;
    Rsa parsed = signing == nullptr ? read_private_key(keys.rsa_priv_pem) : nullptr;
    RSA *const key = signing == nullptr ? parsed.get() : signing->v1.get();
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(out.data(), kDigestedSize, digest);
    if (!key || RSA_size(key) != static_cast<int>(kMd5BlockSize) ||
        RSA_private_encrypt(sizeof digest, digest, out.data() + kMd5BlockOffset, key,
                            RSA_PKCS1_PADDING) != static_cast<int>(kMd5BlockSize)) {
      *error = "encrypting the md5 block with the RSA-1024 key failed";
      return false;
    }
  }
  memcpy(out.data() + kMacOffset, mac.data(), mac.size());
  // The gap behind the mac field and the sig_slot stay erased (0xFF), so
  // that a board on NOR flash can program a signature later without an
  // erase.
  std::fill(out.begin() + kGapOffset, out.end(), 0xFF);
  *image = std::move(out);
  return true;
}

bool inspect_image(const Keys &keys, const Image &image, Inspection *result, std::string *error) {
  if (image.size() != kImageSize) {
    *error = "an image has " + std::to_string(kImageSize) + " bytes, this one " +
             std::to_string(image.size());
    return false;
  }
  Inspection out;
  const uint32_t version = bdinfo::layout::image_version(image.data());
  Plaintext plaintext;
  unsigned char *plain = plaintext.bytes.data();
  if (version == 2) {
    Rsa key = read_private_key(keys.new_rsa_priv_pem);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    out.authentic = key && SHA256(image.data(), kSignedSize, digest) != nullptr &&
                    RSA_verify(NID_sha256, digest, sizeof digest, image.data() + kSignatureOffset,
                               kSignatureSize, key.get()) == 1;
    if (!aes_cbc(keys, image.data() + kPayloadOffset, plain, false, error)) return false;
  } else if (version == 1) {
    Rsa key = read_private_key(keys.rsa_priv_pem);
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(image.data(), kDigestedSize, digest);
    unsigned char block[kMd5BlockSize];
    const int n = key ? RSA_public_decrypt(kMd5BlockSize, image.data() + kMd5BlockOffset, block,
                                           key.get(), RSA_PKCS1_PADDING)
                      : -1;
    out.authentic = n >= static_cast<int>(sizeof digest) && memcmp(block, digest, 16) == 0;
    if (!des_cbc(keys, image.data() + kPayloadOffset, plain, false, error)) return false;
  } else {
    *error = "unknown image version " + std::to_string(version);
    return false;
  }
  out.version = static_cast<int>(version);
  out.payload.assign(plain, plain + kPayloadSize);
  memcpy(out.mac.data(), image.data() + kMacOffset, out.mac.size());
  *result = std::move(out);
  return true;
}

}  // namespace bdimage
