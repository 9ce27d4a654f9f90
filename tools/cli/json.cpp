// JSON string escaping with a strict UTF-8 check: overlong forms, UTF-16
// surrogates and code points above U+10FFFF are not valid UTF-8 and are
// escaped byte by byte.
#include "json.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace {

bool continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// The length of the valid UTF-8 sequence of two to four bytes at `at`, or 0
// when the bytes there do not form one.
size_t utf8_sequence_length(const unsigned char *at, size_t left) {
  const unsigned char lead = at[0];
  size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < length || !continuation(at[1], low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!continuation(at[i])) return 0;
  }
  return length;
}

void write_escaped_byte(FILE *out, unsigned char byte) { fprintf(out, "\\u%04X", byte); }

}  // namespace

void bdcli::write_json_string(FILE *out, const char *bytes, size_t size) {
  const auto *data = reinterpret_cast<const unsigned char *>(bytes);
  putc('"', out);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = data[i];
    const size_t sequence = byte >= 0x80 ? utf8_sequence_length(data + i, size - i) : 0;
    if (byte == '"' || byte == '\\') {
      putc('\\', out);
      putc(byte, out);
    } else if (byte >= 0x20 && byte < 0x80) {
      putc(byte, out);
    } else if (sequence != 0) {
      fwrite(data + i, 1, sequence, out);
      i += sequence - 1;
    } else {
      write_escaped_byte(out, byte);
    }
  }
  putc('"', out);
}

void bdcli::write_json_string(FILE *out, const char *text) {
  write_json_string(out, text, strlen(text));
}
