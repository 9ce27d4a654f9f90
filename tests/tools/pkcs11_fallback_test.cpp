// The token keys of a bdinfo-image built without libp11: a URI is still
// read, so that a fault of its own is named as such, and a sound one is
// refused with the reason, never taken for a key.
#include <gtest/gtest.h>

#include <string>

#include "pkcs11.h"

namespace {

TEST(Pkcs11Fallback, AUriIsReadAndThenRefused) {
  const struct {
    const char *uri;
    const char *message;
  } cases[] = {
      {"pkcs11:token=t;object=k", "this bdinfo-image was built without libp11: no keys in a token"},
      {"pkcs11:object=k?pin-source=/run/pin",
       "this bdinfo-image was built without libp11: no keys in a token"},
      {"pkcs11:token=t", "the PKCS#11 URI names no key: give object= (its label) or id="},
      {"key.pem", "a PKCS#11 URI starts with pkcs11:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    bdimage::TokenKey key;
    std::string error;
    EXPECT_FALSE(key.open(c.uri, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(key.rsa());
    EXPECT_NE(key.lock(), nullptr);
  }
}

}  // namespace
