#include "fixture.h"

#include <gtest/gtest.h>

namespace bdtest {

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
    ADD_FAILURE() << "no private keys in " << BDINFO_TEST_KEYS_DIR;
  } else if (!bdimage::parse_mac(mac, &raw)) {
    ADD_FAILURE() << "bad MAC text " << mac;
  } else if (!bdimage::make_image(*keys, version, records, raw, &image, &error)) {
    ADD_FAILURE() << error;
  }
  return image;
}

}  // namespace bdtest
