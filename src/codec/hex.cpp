// Conversions between bytes and their hex text, and from a MAC address text
// to its six bytes.
#include <stdint.h>
#include <string.h>

#include "codec/codec.h"

namespace {

constexpr int kMacSize = 6;
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_mac_separator(char c) { return c == ':' || c == '-'; }

// The MAC rule over the first `length` bytes of `text` (SIZE_MAX: up to its
// terminator): six pairs, one optional separator before each (but the first
// when `first_separator` is false). Returns how many bytes the six pairs
// took, or kNoMac.
constexpr size_t kNoMac = SIZE_MAX;

size_t read_mac(const char *text, size_t length, bool first_separator, unsigned char *mac_out) {
  size_t at = 0;
  for (int i = 0; i < kMacSize; ++i) {
    if (at < length && is_mac_separator(text[at]) && (i > 0 || first_separator)) ++at;
    // The second digit is read only behind a first one, so a text that ends
    // early stops at its terminator.
    if (at >= length || !is_hex_digit(text[at]) || at + 1 >= length ||
        !is_hex_digit(text[at + 1])) {
      return kNoMac;
    }
    mac_out[i] = static_cast<unsigned char>(16 * bdinfo::codec::hex_char_value(text[at]) +
                                            bdinfo::codec::hex_char_value(text[at + 1]));
    at += 2;
  }
  return at;
}

}  // namespace

int bdinfo::codec::hex_char_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

void bdinfo::codec::hex_encode(const unsigned char *bytes, size_t count, char *out,
                               bool lowercase) {
  const char *digits = lowercase ? kLowerDigits : kUpperDigits;
  for (size_t i = 0; i < count; ++i) {
    *out++ = digits[bytes[i] >> 4];
    *out++ = digits[bytes[i] & 0x0F];
  }
  *out = '\0';
}

void bdinfo::codec::bin2hex(const unsigned char *in_bytes, int byte_count, char *hex_out) {
  hex_encode(in_bytes, byte_count > 0 ? static_cast<size_t>(byte_count) : 0, hex_out, false);
}

// Lenient by design: a final odd digit is dropped and any character that is
// not a hex digit converts as 0; there is no failure result.
int bdinfo::codec::hex2bin(const char *hex_text, unsigned char *bytes_out) {
  const int pairs = static_cast<int>(strlen(hex_text)) / 2;
  for (size_t i = 0; i < static_cast<size_t>(pairs > 0 ? pairs : 0); ++i) {
    bytes_out[i] = static_cast<unsigned char>(16 * hex_char_value(hex_text[2 * i]) +
                                              hex_char_value(hex_text[2 * i + 1]));
  }
  return pairs;
}

// Strict, unlike hex2bin: every pair must be two hex digits. One ":" or "-"
// may stand before each pair; what follows the sixth pair is not looked at.
// The terminator, no digit and no separator, ends every read.
int bdinfo::codec::macstr_to_hex(unsigned char *mac_out, const char *text) {
  return read_mac(text, SIZE_MAX, true, mac_out) != kNoMac ? 0 : -1;
}

bool bdinfo::codec::mac_text_exact(const char *text, size_t length, unsigned char *mac_out) {
  return read_mac(text, length, false, mac_out) == length;
}
