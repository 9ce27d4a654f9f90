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

// One piece of a text: `length` bytes, kept as they are or (when `escape`)
// written as the character `code` in the form \u00XX.
struct Piece {
  size_t length;
  bool escape;
  unsigned char code;
};

// The piece at `at`: a printable ASCII byte, a valid UTF-8 sequence other
// than a C1 control, or an escape (a control character, DEL, a C1 control
// as its code point, any byte outside valid UTF-8 as itself).
Piece piece_at(const unsigned char *at, size_t left) {
  const unsigned char byte = at[0];
  if (byte >= 0x20 && byte < 0x7F) return {1, false, 0};
  if (byte < 0x80) return {1, true, byte};
  const size_t sequence = utf8_sequence_length(at, left);
  if (sequence == 0) return {1, true, byte};
  // U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
  if (byte == 0xC2 && at[1] <= 0x9F) return {2, true, at[1]};
  return {sequence, false, 0};
}

}  // namespace

void bdtools::write_json_string(FILE *out, const char *bytes, size_t size) {
  const auto *data = reinterpret_cast<const unsigned char *>(bytes);
  putc('"', out);
  for (size_t i = 0; i < size;) {
    const Piece piece = piece_at(data + i, size - i);
    if (piece.escape) {
      fprintf(out, "\\u%04X", piece.code);
    } else {
      if (data[i] == '"' || data[i] == '\\') putc('\\', out);
      fwrite(data + i, 1, piece.length, out);
    }
    i += piece.length;
  }
  putc('"', out);
}

void bdtools::escape_controls(const char *text, char *out, size_t size) {
  const auto *data = reinterpret_cast<const unsigned char *>(text);
  const size_t length = strlen(text);
  size_t at = 0;
  for (size_t i = 0; i < length;) {
    const Piece piece = piece_at(data + i, length - i);
    char escape[7];
    const char *bytes = text + i;
    size_t n = piece.length;
    if (piece.escape) {
      snprintf(escape, sizeof escape, "\\u%04X", piece.code);
      bytes = escape;
      n = 6;
    }
    i += piece.length;
    if (at + n >= size) break;
    memcpy(out + at, bytes, n);
    at += n;
  }
  if (size > 0) out[at] = '\0';
}

void bdtools::write_json_string(FILE *out, const char *text) {
  write_json_string(out, text, strlen(text));
}
