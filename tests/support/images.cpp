/*
 * Builds board images, debug tokens and filler payloads for tests, reporting what goes wrong by
 * exception. The token suffix is read during static initialization; the keys are loaded once, on
 * the first test_keys() call, and a failed load is remembered as null. make_image_with_gap()
 * starts from a finished make_image() result, patches it and, for version 1, recomputes the block
 * that covers the patch. filled_size() is shared by the two filler functions, so the text and its
 * last value agree.
 */
#include "images.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace bdtest {
namespace {

std::string read_suffix() {
  std::ifstream in(std::string(BDINFO_TEST_KEYS_DIR) + "/dbg_suffix");
  std::ostringstream all;
  all << in.rdbuf();
  std::string suffix = all.str();
  // The file may end with one newline that is not part of the setting.
  if (!suffix.empty() && suffix.back() == '\n') suffix.pop_back();
  return suffix;
}

const std::string g_suffix = read_suffix();

}  // namespace

const std::string &dbg_suffix() { return g_suffix; }

std::string debug_token(const std::string &uuid, const std::string &hmac) {
  const std::string input = uuid + hmac + g_suffix;
  return sha256_hex(std::vector<unsigned char>(input.begin(), input.end()));
}

std::string sha256_hex(const std::vector<unsigned char> &bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

const bdimage::Keys *test_keys() {
  static const bdimage::Keys *keys = [] {
    static bdimage::Keys loaded;
    std::string error;
    return bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &loaded, &error) ? &loaded : nullptr;
  }();
  return keys;
}

std::vector<unsigned char> make_image(int version, const std::string &records,
                                      const std::string &mac) {
  const bdimage::Keys *keys = test_keys();
  bdimage::Mac raw{};
  std::string error;
  bdimage::Image image;
  if (keys == nullptr) {
    throw std::runtime_error(std::string("no private keys in ") + BDINFO_TEST_KEYS_DIR);
  }
  if (!bdimage::parse_mac(mac, &raw)) throw std::runtime_error("bad MAC text " + mac);
  if (!bdimage::make_image(*keys, version, records, raw, &image, &error)) {
    throw std::runtime_error("image not made: " + error);
  }
  return image;
}

namespace {

constexpr char kFiller[] = "a = b\n";
constexpr size_t kFillerSize = sizeof kFiller - 1;
constexpr size_t kLastPrefixSize = 4;  // "z = "
constexpr size_t kLastMinimum = 64;    // room left for the last record

// The size of the text that filler records bring `records` to.
size_t filled_size(const std::string &records) {
  // The reserve of 64 bytes keeps the unsigned subtraction in last_filling_value() from wrapping
  // around.
  if (records.size() + kLastMinimum > layout::kPayloadSize) {
    throw std::runtime_error("no room to fill the payload behind the records");
  }
  size_t size = records.size();
  while (size + kFillerSize + kLastMinimum <= layout::kPayloadSize) size += kFillerSize;
  return size;
}

}  // namespace

std::string last_filling_value(const std::string &records) {
  // The 1 is the closing newline. With empty `records` the filler stops at 56496, which leaves 64
  // bytes: 4 for the prefix, 59 for the value and 1 for the newline.
  return std::string(layout::kPayloadSize - filled_size(records) - kLastPrefixSize - 1, 'y');
}

std::string filling_the_payload(const std::string &records) {
  std::string text = records;
  const size_t size = filled_size(records);
  while (text.size() < size) text += kFiller;
  text += "z = " + last_filling_value(records) + "\n";
  return text;
}

std::vector<unsigned char> make_image_with_gap(int version, const std::string &records,
                                               const std::string &gap) {
  if (gap.size() > layout::kGapSize) throw std::runtime_error("the gap holds 12 bytes");
  std::vector<unsigned char> image = make_image(version, records);
  // A gap shorter than 12 bytes leaves the rest of the field as make_image() wrote it.
  memcpy(image.data() + layout::kGapOffset, gap.data(), gap.size());
  if (version != 1) return image;
  // The keys cannot be null here, since make_image() above would have thrown.
  const std::string &pem = *bdtest::test_keys()->rsa_priv_pem;
  const std::unique_ptr<BIO, decltype(&BIO_free)> source(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  const std::unique_ptr<RSA, decltype(&RSA_free)> key(
      source ? PEM_read_bio_RSAPrivateKey(source.get(), nullptr, nullptr, nullptr) : nullptr,
      RSA_free);
  unsigned char digest[MD5_DIGEST_LENGTH];
  // The digest runs from the image's first byte up to the block itself, so it takes in the gap and
  // the signature. The gap must therefore be written before this point.
  MD5(image.data(), layout::kMd5BlockOffset, digest);
  const int size =
      key ? RSA_private_encrypt(sizeof digest, digest, image.data() + layout::kMd5BlockOffset,
                                key.get(), RSA_PKCS1_PADDING)
          : -1;
  // A 1024-bit key gives 128 bytes, which fill 56704 to 56831 and end where the mac field begins.
  // An unreadable key and a failed encryption both arrive here as -1.
  if (size != 128) throw std::runtime_error("the md5 block cannot be made again");
  return image;
}

std::string base64(const std::vector<unsigned char> &bytes) {
  // Each group of up to 3 bytes becomes 4 characters, and the encoder adds a terminating zero,
  // hence the extra 1. For 128 bytes that is 173, which the resize below cuts to 172.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace bdtest
