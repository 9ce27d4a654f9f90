// The text conversions on arbitrary bytes: macstr_to_hex against a plain
// reading of the MAC text rules, hex2bin against the pairwise rule and as
// the inverse of bin2hex, base64_decode as the inverse of base64_encode, and
// base64_decode of arbitrary text within its documented output size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bdinfo.h"

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six pairs, each after at most one optional ":" or "-".
int reference_mac(const char *text, unsigned char (&mac)[6], size_t *converted) {
  *converted = 0;
  for (int i = 0; i < 6; ++i) {
    if (*text == ':' || *text == '-') ++text;
    const int high = digit(text[0]);
    if (high < 0) return -1;
    const int low = digit(text[1]);
    if (low < 0) return -1;
    mac[i] = static_cast<unsigned char>(high * 16 + low);
    ++*converted;
    text += 2;
  }
  return 0;
}

void check_mac(const std::string &text) {
  unsigned char want[6] = {};
  size_t converted = 0;
  const int want_result = reference_mac(text.c_str(), want, &converted);
  unsigned char got[7];
  memset(got, 0xA5, sizeof got);
  if (macstr_to_hex(got, text.c_str()) != want_result) abort();
  if (memcmp(got, want, converted) != 0) abort();
  if (got[6] != 0xA5) abort();  // six bytes at most
  if (macstr_to_hex(nullptr, text.c_str()) != -1 || macstr_to_hex(got, nullptr) != -1) abort();
}

void check_hex(const std::string &text, const uint8_t *data, size_t size) {
  // hex2bin: one byte per pair, non-hex characters count as 0, nothing
  // written behind the pairs.
  const size_t length = strlen(text.c_str());
  const size_t pairs = length / 2;
  std::vector<unsigned char> out(pairs + 1, 0xA5);
  if (hex2bin(text.c_str(), out.data()) != static_cast<int>(pairs)) abort();
  for (size_t i = 0; i < pairs; ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    const int want = (high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low);
    if (out[i] != want) abort();
  }
  if (out[pairs] != 0xA5) abort();

  // bin2hex then hex2bin gives the bytes back; the text is uppercase hex of
  // exactly 2 * size digits and a terminator.
  std::vector<char> hex(2 * size + 1, '#');
  bin2hex(data, static_cast<int>(size), hex.data());
  if (hex[2 * size] != '\0' || strlen(hex.data()) != 2 * size) abort();
  for (size_t i = 0; i < 2 * size; ++i) {
    if (!((hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'A' && hex[i] <= 'F'))) abort();
  }
  std::vector<unsigned char> back(size + 1, 0);
  if (hex2bin(hex.data(), back.data()) != static_cast<int>(size)) abort();
  if (memcmp(back.data(), data, size) != 0) abort();
}

void check_base64(const std::string &text, const uint8_t *data, size_t size) {
  const int n = static_cast<int>(size);
  // Exact-size buffers: a byte written past the documented size is a heap
  // overflow.
  const size_t encoded_size = BDINFO_BASE64_ENCODED_SIZE(size);
  char *encoded = static_cast<char *>(malloc(encoded_size));
  base64_encode(encoded, data, n);
  if (strlen(encoded) != encoded_size - 1) abort();
  if (memchr(encoded, '\n', encoded_size) != nullptr) abort();
  const int encoded_length = static_cast<int>(encoded_size - 1);
  const size_t decoded_size = BDINFO_BASE64_DECODED_SIZE(encoded_size - 1);
  auto *decoded = static_cast<unsigned char *>(malloc(decoded_size));
  const int count = base64_decode(decoded, encoded, encoded_length);
  if (size > 0) {
    if (count != n || memcmp(decoded, data, size) != 0 || decoded[size] != '\0') abort();
  } else if (count > 0) {
    abort();
  }
  free(decoded);
  free(encoded);

  // Arbitrary text: at most three bytes per four characters, terminated
  // whenever the count is not negative.
  const size_t out_size = BDINFO_BASE64_DECODED_SIZE(size);
  auto *out = static_cast<unsigned char *>(malloc(out_size));
  const int got = base64_decode(out, text.data(), n);
  if (got > static_cast<int>(out_size) - 1) abort();
  if (got >= 0 && out[got] != '\0') abort();
  free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_mac(text);
  check_hex(text, data, size);
  check_base64(text, data, size);
  return 0;
}
