// Making and inspecting board-information images: the inverse of the
// library's loader, with the factory's private keys. The format itself (the
// version word, the payload keys and cipher, the digests and their
// verification, the record and MAC rules) is the library's own, taken from
// its format archive.
#include "image.h"

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>

#include <algorithm>

#include "board/loader.h"
#include "board/records.h"
#include "codec/codec.h"
#include "files.h"
#include "keygen.h"
#include "layout.h"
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

// The payload through the cipher of `version` (1 or 2) with the keys of
// `keys`, `encrypt` choosing the direction. False only when the DES
// passphrase gives a weak key, which the factory refuses.
bool payload_cipher(const Keys &keys, int version, const unsigned char *in, unsigned char *out,
                    bool encrypt, std::string *error) {
  if (version == 2) {
    Wiped<loader::AesKey> key;
    loader::derive_aes_key(bytes_of(*keys.key_passphrase), keys.key_passphrase->size(),
                           bytes_of(*keys.iv_passphrase), keys.iv_passphrase->size(), &*key);
    loader::aes_payload(*key, in, out, encrypt);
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
  if (!read_file(private_key_path(dir, "rsa_priv.pem"), &*loaded.rsa_priv_pem, error) ||
      !read_file(private_key_path(dir, "new_rsa_priv.pem"), &*loaded.new_rsa_priv_pem, error) ||
      !read_set_value(dir, set_file("key_passphrase"), &*loaded.key_passphrase, error) ||
      !read_set_value(dir, set_file("iv_passphrase"), &*loaded.iv_passphrase, error) ||
      !read_set_value(dir, set_file("des_passphrase"), &*loaded.des_passphrase, error)) {
    return false;
  }
  Rsa v1 = read_private_key(*loaded.rsa_priv_pem);
  Rsa v2 = read_private_key(*loaded.new_rsa_priv_pem);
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
  parsed->v1 = read_private_key(*keys.rsa_priv_pem);
  parsed->v2 = read_private_key(*keys.new_rsa_priv_pem);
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
  bdinfo::layout::put_image_version(out.data(), static_cast<uint32_t>(version));
  // Record text, not a string: the zero fill behind it is the payload's.
  Plaintext plain;
  std::copy(records.begin(), records.end(), *plain);
  if (!payload_cipher(keys, version, *plain, out.data() + kPayloadOffset, true, error)) {
    return false;
  }

  const std::string &pem = version == 2 ? *keys.new_rsa_priv_pem : *keys.rsa_priv_pem;
  const Rsa parsed = signing == nullptr ? read_private_key(pem) : nullptr;
  RSA *const key =
      signing != nullptr ? (version == 2 ? signing->v2 : signing->v1).get() : parsed.get();
  if (version == 2) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    loader::signed_digest(out.data(), digest);
    unsigned int length = 0;
    if (!key || RSA_size(key) != static_cast<int>(kSignatureSize) ||
        RSA_sign(NID_sha256, digest, sizeof digest, out.data() + kSignatureOffset, &length, key) !=
            1 ||
        length != kSignatureSize) {
      *error = "signing with the RSA-2048 key failed";
      return false;
    }
  } else {
    unsigned char digest[MD5_DIGEST_LENGTH];
    loader::md5_digest(out.data(), digest);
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
  const uint32_t version = bdinfo::layout::image_version(image.data());
  if (version != 1 && version != 2) {
    *error = "unknown image version " + std::to_string(version);
    return false;
  }
  Inspection out;
  out.version = static_cast<int>(version);
  // The private key holds the public half that verifies.
  const Rsa key = read_private_key(version == 2 ? *keys.new_rsa_priv_pem : *keys.rsa_priv_pem);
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
