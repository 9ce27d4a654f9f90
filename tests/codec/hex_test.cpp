// Hex text and MAC address text conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bdinfo.h"
#include "buffer.h"

namespace {

using bdtest::Buffer;
using Bytes = std::vector<unsigned char>;

TEST(Bin2Hex, WritesUppercaseDigitsAndTerminator) {
  struct Case {
    Bytes in;
    int count;
    std::string hex;
  } const cases[] = {
      {{0x00, 0xAB, 0x7F}, 3, "00AB7F"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 8, "0123456789ABCDEF"},
      {{0xFF}, 1, "FF"},
      {{0x12, 0x34}, 1, "12"},  // only the counted bytes
      {{0x12}, 0, ""},
      {{0x12}, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hex);
    const size_t size = c.count > 0 ? 2 * static_cast<size_t>(c.count) + 1 : 1;
    Buffer out(size);
    bin2hex(c.in.data(), c.count, out.chars());
    EXPECT_EQ(out.text(), c.hex);
    EXPECT_TRUE(out.guard_intact());
  }
}

TEST(Bin2Hex, NullArgumentsWriteNothing) {
  const unsigned char in[] = {0xAB};
  Buffer out(3);
  bin2hex(nullptr, 1, out.chars());
  EXPECT_TRUE(out.untouched_from(0));
  bin2hex(in, 1, nullptr);  // must not crash
}

TEST(Hex2Bin, ConvertsPairsLeniently) {
  struct Case {
    const char *text;
    int pairs;
    Bytes bytes;
  } const cases[] = {
      {"abc", 1, {0xAB}},  // the odd last digit is ignored
      {"0g", 1, {0x00}},   // a non-hex character converts as 0
      {"", 0, {}},
      {"00ff7FaB", 4, {0x00, 0xFF, 0x7F, 0xAB}},
      {"g1x2", 2, {0x01, 0x02}},
      {"0123456789abcdefABCDEF",
       11,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Buffer out(c.bytes.size());
    EXPECT_EQ(hex2bin(c.text, out.data()), c.pairs);
    EXPECT_EQ(out.head(c.bytes.size()), c.bytes);
    EXPECT_TRUE(out.guard_intact());  // no terminator behind the bytes
  }
}

// Every character in the high and in the low position of a pair: digits and
// both letter cases have their values, everything else counts as 0.
TEST(Hex2Bin, CharacterValues) {
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    const char ch = static_cast<char>(c);
    int value = 0;
    if (ch >= '0' && ch <= '9') value = ch - '0';
    if (ch >= 'a' && ch <= 'f') value = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') value = ch - 'A' + 10;
    unsigned char out[2] = {0xA5, 0xA5};
    const char low[] = {'0', ch, '\0'};
    const char high[] = {ch, '0', '\0'};
    ASSERT_EQ(hex2bin(low, &out[0]), 1);
    ASSERT_EQ(hex2bin(high, &out[1]), 1);
    EXPECT_EQ(out[0], value);
    EXPECT_EQ(out[1], 16 * value);
  }
}

TEST(Hex2Bin, NullArgumentsConvertNothing) {
  unsigned char out[1] = {0xA5};
  EXPECT_EQ(hex2bin(nullptr, out), 0);
  EXPECT_EQ(hex2bin("ab", nullptr), 0);
  EXPECT_EQ(out[0], 0xA5);
}

TEST(MacstrToHex, Texts) {
  const Bytes mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    const char *text;
    int result;
    Bytes written;  // the bytes written before the result
  } const cases[] = {
      {"00:11:22:33:44:55", 0, mac},
      {"00-11-22-33-44-55", 0, mac},
      {"001122334455", 0, mac},
      {"00:1122-33:4455", 0, mac},
      {":00:11:22:33:44:55", 0, mac},  // a separator before the first pair
      {"00:11:22:33:44:55:66", 0, mac},
      {"00:11:22:33:44:55 and more", 0, mac},
      {"aA:Bb:cc:DD:e0:F9", 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xE0, 0xF9}},
      {"00:11:22:33:44", -1, {0x00, 0x11, 0x22, 0x33, 0x44}},
      {"00::11:22:33:44:55", -1, {0x00}},
      {"00:11:2g:33:44:55", -1, {0x00, 0x11}},
      {"0:11:22:33:44:55", -1, {}},
      {"00 11 22 33 44 55", -1, {0x00}},
      {"00:11:22:33:44:5", -1, {0x00, 0x11, 0x22, 0x33, 0x44}},
      {"", -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Buffer out(6);
    EXPECT_EQ(macstr_to_hex(out.data(), c.text), c.result);
    EXPECT_EQ(out.head(c.written.size()), c.written);
    EXPECT_TRUE(out.untouched_from(c.written.size()));
  }
}

TEST(MacstrToHex, NullArgumentsFail) {
  Buffer out(6);
  EXPECT_EQ(macstr_to_hex(out.data(), nullptr), -1);
  EXPECT_EQ(macstr_to_hex(nullptr, "00:11:22:33:44:55"), -1);
  EXPECT_TRUE(out.untouched_from(0));
}

}  // namespace
