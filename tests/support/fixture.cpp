/*
 * Derives debug tokens and builds board images for tests from the files in BDINFO_TEST_KEYS_DIR.
 * The token suffix is read during static initialization, while the keys are loaded on the first
 * test_keys() call and the outcome is kept, a failure included. make_image() draws on those keys
 * and records a GoogleTest failure when a step fails, where a throw would end the test.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <fstream>
#include <sstream>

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
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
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
  // The chain stops at the first step that fails. ADD_FAILURE() marks the test as failed but lets
  // it run on, so the caller still receives `image`.
  if (keys == nullptr) {
    ADD_FAILURE() << "no private keys in " << BDINFO_TEST_KEYS_DIR;
  } else if (!bdimage::parse_mac(mac, &raw)) {
    ADD_FAILURE() << "bad MAC text " << mac;
  } else if (!bdimage::make_image(*keys, version, records, raw, &image, &error)) {
    ADD_FAILURE() << error;
  }
  return image;
}

}  // namespace bdtest
