#include "images.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <fstream>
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

std::string base64(const std::vector<unsigned char> &bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace bdtest
