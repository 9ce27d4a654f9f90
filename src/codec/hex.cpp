// Conversions between bytes and their hex text, and from a MAC address text
// to its six bytes.
#include <string.h>

#include "codec/codec.h"

namespace {

constexpr int kMacSize = 6;
constexpr char kUpperDigits[] = "0123456789ABCDEF";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_mac_separator(char c) { return c == ':' || c == '-'; }

}  // namespace

int bdinfo::codec::hex_char_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

void bdinfo::codec::bin2hex(const unsigned char *in_bytes, int byte_count, char *hex_out) {
  char *out = hex_out;
  for (int i = 0; i < byte_count; ++i) {
    *out++ = kUpperDigits[in_bytes[i] >> 4];
    *out++ = kUpperDigits[in_bytes[i] & 0x0F];
  }
  *out = '\0';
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
int bdinfo::codec::macstr_to_hex(unsigned char *mac_out, const char *text) {
  const char *p = text;
  for (int i = 0; i < kMacSize; ++i) {
    if (is_mac_separator(*p)) ++p;
    // The second digit is read only behind a first one, so a text that ends
    // early stops at its terminator.
    if (!is_hex_digit(p[0]) || !is_hex_digit(p[1])) return -1;
    mac_out[i] = static_cast<unsigned char>(16 * hex_char_value(p[0]) + hex_char_value(p[1]));
    p += 2;
  }
  return 0;
}
