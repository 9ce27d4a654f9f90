// Base64 text on one line, and HMAC-SHA-256 against the RFC 4231 vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bdinfo.h"
#include "buffer.h"

namespace {

using bdtest::Buffer;
using bdtest::bytes_of;
using bdtest::from_hex;
using Bytes = std::vector<unsigned char>;

// Encodes `in` into a buffer of exactly the documented size (an empty
// input still passes a valid pointer: a null one is refused).
std::string encode(const Bytes &in) {
  const int count = static_cast<int>(in.size());
  const unsigned char none = 0;
  Buffer out(BDINFO_BASE64_ENCODED_SIZE(count));
  base64_encode(out.chars(), in.empty() ? &none : in.data(), count);
  EXPECT_TRUE(out.guard_intact());
  return out.text();
}

TEST(Base64Encode, Texts) {
  struct Case {
    std::string in;
    std::string text;
  } const cases[] = {
      {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"abcd", "YWJjZA=="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode(bytes_of(c.in)), c.text);
  }
}

TEST(Base64Encode, NegativeCountGivesEmptyText) {
  const unsigned char in[] = {'a'};
  Buffer out(1);
  base64_encode(out.chars(), in, -1);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(out.guard_intact());
}

TEST(Base64Encode, NullArgumentsWriteNothing) {
  const unsigned char in[] = {'a'};
  Buffer out(5);
  base64_encode(out.chars(), nullptr, 1);
  EXPECT_TRUE(out.untouched_from(0));
  base64_encode(nullptr, in, 1);  // must not crash
}

// Longer texts stay on one line (no break every 64 characters, no final
// newline) and decode back in one read.
TEST(Base64, RoundTripOnOneLine) {
  for (int n : {1, 2, 3, 47, 48, 49, 100, 128, 1000}) {
    SCOPED_TRACE(n);
    Bytes in(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      in[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 37 + 11);
    const std::string text = encode(in);
    EXPECT_EQ(text.size(), 4 * ((static_cast<size_t>(n) + 2) / 3));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const int len = static_cast<int>(text.size());
    Buffer out(BDINFO_BASE64_DECODED_SIZE(len));
    ASSERT_EQ(base64_decode(out.data(), text.c_str(), len), n);
    EXPECT_EQ(out.head(in.size()), in);
    EXPECT_EQ(out.data()[n], '\0');
    EXPECT_TRUE(out.guard_intact());
  }
  Bytes hundred(100, 0xFF);
  EXPECT_EQ(encode(hundred).size(), 136u);
}

TEST(Base64Decode, Texts) {
  struct Case {
    std::string text;
    int len;
    int count;  // kFails: 0 or less
    std::string bytes;
  };
  constexpr int kFails = -100;
  const Case cases[] = {
      {"YWJj", 4, 3, "abc"},
      {"YWI=", 4, 2, "ab"},
      {"YQ==", 4, 1, "a"},
      {"YWJjZA==", 8, 4, "abcd"},
      {"YWJjZGVm", 4, 3, "abc"},  // only the first text_len characters
      {"", 0, 0, ""},
      {"YWJjZA", 6, 3, "abc"},  // a group without padding is not decoded
      {"YWI", 3, 0, ""},
      {"!!!!", 4, kFails, ""},
      {"YW J", 4, kFails, ""},
      {"YWJj\n", 5, 3, "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Buffer out(BDINFO_BASE64_DECODED_SIZE(c.len));
    const int count = base64_decode(out.data(), c.text.c_str(), c.len);
    if (c.count == kFails) {
      EXPECT_LE(count, 0);
    } else {
      ASSERT_EQ(count, c.count);
      EXPECT_EQ(out.text(), c.bytes);  // terminated behind the bytes
    }
    EXPECT_TRUE(out.guard_intact());
  }
}

TEST(Base64Decode, NegativeLengthOrNullDecodesNothing) {
  Buffer out(BDINFO_BASE64_DECODED_SIZE(4));
  EXPECT_LE(base64_decode(out.data(), "YWJj", -1), 0);
  EXPECT_LE(base64_decode(out.data(), "YWJj", -2147483647 - 1), 0);
  EXPECT_LE(base64_decode(out.data(), nullptr, 4), 0);
  EXPECT_TRUE(out.untouched_from(0));
  EXPECT_LE(base64_decode(nullptr, "YWJj", 4), 0);
}

// RFC 4231, test cases 1 to 7. Case 5 gives only the first 128 bits.
TEST(HmacSha256, Rfc4231Vectors) {
  const Bytes key131(131, 0xAA);
  struct Case {
    int id;
    Bytes key;
    Bytes data;
    std::string mac;
  } const cases[] = {
      {1, Bytes(20, 0x0B), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, Bytes(20, 0xAA), Bytes(50, 0xDD),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xCD),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, Bytes(20, 0x0C), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, key131, bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, key131,
       bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    Buffer out(32);
    ASSERT_EQ(hmac_sha256(c.key.data(), static_cast<int>(c.key.size()), c.data.data(),
                          static_cast<int>(c.data.size()), out.data()),
              out.data());
    const Bytes expected = from_hex(c.mac);
    EXPECT_EQ(out.head(expected.size()), expected);
    EXPECT_TRUE(out.guard_intact());
  }
}

// A negative length is refused rather than widened into a huge one.
TEST(HmacSha256, RefusesNegativeLengthsAndNull) {
  const unsigned char key[] = {'k'};
  const unsigned char msg[] = {'m'};
  Buffer out(32);
  EXPECT_EQ(hmac_sha256(key, -1, msg, 1, out.data()), nullptr);
  EXPECT_EQ(hmac_sha256(key, 1, msg, -1, out.data()), nullptr);
  EXPECT_EQ(hmac_sha256(key, 1, msg, -2147483647 - 1, out.data()), nullptr);
  EXPECT_EQ(hmac_sha256(nullptr, 1, msg, 1, out.data()), nullptr);
  EXPECT_EQ(hmac_sha256(key, 1, nullptr, 1, out.data()), nullptr);
  EXPECT_TRUE(out.untouched_from(0));
  EXPECT_EQ(hmac_sha256(key, 1, msg, 1, nullptr), nullptr);
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  const unsigned char none[] = {0};
  Buffer out(32);
  ASSERT_EQ(hmac_sha256(none, 0, none, 0, out.data()), out.data());
  EXPECT_EQ(out.head(32),
            from_hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

}  // namespace
