// The scanning step of record text byte by byte (the reference that every
// fast path is held to), and with whole words where the bound allows: the
// byte classes of the C library's scan, the word tests and the step itself.
// Included by the scanner's two files only.
#ifndef BDINFO_BOARD_FORMAT_RECORDS_STEP_H
#define BDINFO_BOARD_FORMAT_RECORDS_STEP_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "board/format/records.h"

namespace bdinfo {
namespace scan {

using bdinfo::kNameMax;
using bdinfo::kValueMax;
// Two blanks, the equals sign and the newline.
constexpr size_t kLineFrame = 4;

// Byte classes of the scan in the C locale.
enum ByteClass : unsigned char { kToken = 0, kSpace = 1, kEnd = 2 };

struct ClassTable {
  unsigned char of[256];
};

constexpr ClassTable make_class_table() {
  ClassTable table{};
  for (int c = 0; c < 256; ++c) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    table.of[c] = c == 0 ? kEnd : space ? kSpace : kToken;
  }
  return table;
}

inline constexpr ClassTable kClass = make_class_table();

// Eight bytes at a time where the bound allows it: a word is skipped whole
// when none of its bytes can end the part being scanned; otherwise its bytes
// are looked at one by one. The tests are exact for "some byte of the word".
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr size_t kWord = sizeof(uint64_t);

inline uint64_t load_word(const unsigned char *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

// Some byte is below 0x21: every white space character and the terminator are.
inline bool may_end_name(uint64_t word) { return ((word - kOnes * 0x21) & ~word & kHighs) != 0; }

// Some byte is a newline or the terminator.
inline bool may_end_value(uint64_t word) {
  const uint64_t newlines = word ^ (kOnes * '\n');
  return ((((word - kOnes) & ~word) | ((newlines - kOnes) & ~newlines)) & kHighs) != 0;
}

// The first `span` bytes from `start`, or up to `limit` if that comes first.
inline size_t capped(size_t start, size_t span, size_t limit) {
  return limit - start > span ? start + span : limit;
}

inline size_t skip_space(const unsigned char *s, size_t i, size_t limit) {
  while (i < limit && kClass.of[s[i]] == kSpace) ++i;
  return i;
}

// The scanning step at `pos`, byte by byte (but for whole words where the
// bound allows). kWords: all `limit` bytes of `s` are readable, so whole
// words may be read past the terminator; otherwise `limit` is
// kUnboundedText and nothing behind the terminator is touched.
template <bool kWords>
__attribute__((noinline)) inline bool general_step(const unsigned char *s, size_t limit, size_t pos,
                                                   bdinfo::RecordStep *step) {
  size_t i = skip_space(s, pos, limit);

  const size_t name = i;
  const size_t name_cap = capped(name, kNameMax + 1, limit);
  if (kWords) {
    while (i + kWord <= name_cap && !may_end_name(load_word(s + i))) i += kWord;
  }
  while (i < name_cap && kClass.of[s[i]] == kToken) ++i;
  const size_t name_length = i - name;
  if (name_length == 0 || name_length > kNameMax) return false;

  i = skip_space(s, i, limit);
  if (i == limit || s[i] != '=') return false;
  i = skip_space(s, i + 1, limit);

  const size_t value = i;
  const size_t value_cap = capped(value, kValueMax + 1, limit);
  if (kWords) {
    while (i + kWord <= value_cap && !may_end_value(load_word(s + i))) i += kWord;
  }
  while (i < value_cap && s[i] != '\n' && s[i] != '\0') ++i;
  const size_t value_length = i - value;
  if (value_length == 0 || value_length > kValueMax) return false;

  // In 32-bit unsigned arithmetic as the format defines it; with both fields
  // bounded it cannot wrap.
  const uint32_t advance = static_cast<uint32_t>(name_length + value_length + kLineFrame);
  const size_t next = pos + advance;
  // The value ended at i: on its newline, the terminator or the bound. The
  // advance runs at most two bytes further; it must not pass the end.
  bool last = false;
  for (size_t j = i; j < next; ++j) {
    if (j == limit || s[j] == '\0') {
      last = true;
      break;
    }
  }
  *step = bdinfo::RecordStep{name, name_length, value, value_length, next, last};
  return true;
}

}  // namespace scan
}  // namespace bdinfo

#endif  // BDINFO_BOARD_FORMAT_RECORDS_STEP_H
