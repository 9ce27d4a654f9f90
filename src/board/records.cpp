// Record text: the scanning step by which every reader moves through the
// records, and the three exported readers built on it.
//
// The step is the one of the C library's scan "%s = %[^\n]" into a name
// field of BDINFO_NAME_SIZE and a value field of BDINFO_FIELD_SIZE bytes,
// followed by an advance of name length + value length + 4 (the two blanks,
// the equals sign and the newline of a well-formed line). It is done here by
// hand, over a pointer and a bound, because the C library's string scan
// measures the whole remaining text on every call: a lookup would cost time
// quadratic in the text and a listing cubic.
//
// What the scan does, and so what this step does:
//  - white space (blank, \t, \n, \v, \f, \r) before the name is skipped;
//  - the name runs to the next white space; white space before and after
//    the equals sign is skipped, newlines included, so that an empty value
//    takes the following line as its value;
//  - the value runs to the next newline and holds at least one character;
//  - the terminator or the bound ends every part of the scan.
// Fields that the scan would overflow are outside the record format: a name
// of more than 64 characters or a value of more than 128 ends the record
// text there, as any other line that does not read as a record does. Nothing
// is written for such a record; only as many bytes as a well-formed name or
// value may have, plus one, are looked at.
//
// The advance lands on the next record only when the line is well-formed.
// An advance that passes the terminator (a record whose value ends at the
// terminator, less than two blanks around its equals sign) ends the text:
// nothing behind the terminator is read.
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__) && !defined(BDINFO_PORTABLE_SCAN)
#include <emmintrin.h>
#endif

#include "board/records.h"

namespace {

using bdinfo::RecordStep;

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

constexpr ClassTable kClass = make_class_table();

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

// ---- Well-formed records in whole chunks ----------------------------------
// Most lines read "name = value\n" exactly. For them the step reduces to
// finding the first byte not above 0x20 behind the name and the first
// newline or terminator behind the value, which is done a chunk of bytes at a
// time. Every other line, and every step near the bound, takes the general
// step below; both give the same result wherever the fast one applies.

#if defined(__SSE2__) && !defined(BDINFO_PORTABLE_SCAN)
constexpr size_t kChunk = 16;

// Bit i: byte i of the chunk at p is at most 0x20.
inline unsigned low_bytes(const unsigned char *p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x)));
}

// Bit i: byte i of the chunk at p is a newline or a zero byte.
inline unsigned stop_bytes(const unsigned char *p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i stops =
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_setzero_si128()), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

inline size_t first_marked(unsigned marks) { return static_cast<size_t>(__builtin_ctz(marks)); }
#else
constexpr size_t kChunk = kWord;
constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;

// Exact per byte: the high bit of byte i is set when byte i is below n
// (n <= 0x80), or is zero.
inline uint64_t below(uint64_t word, unsigned n) {
  return ~(((word & kLows) + kOnes * (0x80 - n)) | word) & kHighs;
}
inline uint64_t zeros(uint64_t word) { return ~(((word & kLows) + kLows) | word) & kHighs; }

inline uint64_t low_bytes(const unsigned char *p) { return below(load_word(p), 0x21); }

inline uint64_t stop_bytes(const unsigned char *p) {
  const uint64_t word = load_word(p);
  return zeros(word) | zeros(word ^ (kOnes * '\n'));
}

// The first marked byte in memory order.
inline size_t first_marked(uint64_t marks) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<size_t>(__builtin_clzll(marks)) / 8;
#else
  return static_cast<size_t>(__builtin_ctzll(marks)) / 8;
#endif
}
#endif

// The first byte in [i, end) that `marks` marks, or `end`. Reads whole
// chunks from i: up to end + kChunk - 1.
template <typename Marks>
inline size_t find_first(const unsigned char *s, size_t i, size_t end, Marks marks) {
  for (; i < end; i += kChunk) {
    const auto marked = marks(s + i);
    if (marked != 0) {
      const size_t at = i + first_marked(marked);
      return at < end ? at : end;
    }
  }
  return end;
}

// Bytes a fast step may read from its start.
constexpr size_t kFastWindow = kNameMax + 4 + kValueMax + 2 * kChunk;

// The step for a well-formed line at pos; false when the line is not one
// (the general step then decides). Needs kFastWindow readable bytes.
__attribute__((always_inline)) inline bool fast_step(const unsigned char *s, size_t pos,
                                                     RecordStep *step) {
  const size_t name_end = find_first(s, pos, pos + kNameMax + 1, low_bytes);
  const size_t name_length = name_end - pos;
  if (name_length == 0 || name_length > kNameMax || s[name_end] != ' ' || s[name_end + 1] != '=' ||
      s[name_end + 2] != ' ' || kClass.of[s[name_end + 3]] != kToken) {
    return false;
  }
  const size_t value = name_end + 3;
  const size_t value_end = find_first(s, value + 1, value + kValueMax + 1, stop_bytes);
  const size_t value_length = value_end - value;
  if (value_length > kValueMax) return false;
  // The advance lands just behind the newline, or passes the terminator.
  *step = RecordStep{pos, name_length, value, value_length, value_end + 1, s[value_end] == '\0'};
  return true;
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
__attribute__((noinline)) bool general_step(const unsigned char *s, size_t limit, size_t pos,
                                            RecordStep *step) {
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
  *step = RecordStep{name, name_length, value, value_length, next, last};
  return true;
}

// The scanning step at `pos`.
template <bool kWords>
__attribute__((always_inline)) inline bool scan_step(const unsigned char *s, size_t limit,
                                                     size_t pos, RecordStep *step) {
  if (pos >= limit) return false;
  if (kWords && limit - pos >= kFastWindow && fast_step(s, pos, step)) return true;
  return general_step<kWords>(s, limit, pos, step);
}

#if defined(__SSE2__) && !defined(BDINFO_PORTABLE_SCAN)
// Short well-formed lines, many to a window: the marks of 64 bytes are
// found once, and each step within them is then a few bit operations, with
// no load on the path from one step to the next.
constexpr size_t kWindow = 64;
static_assert(kWindow + kChunk <= kFastWindow, "a window lies within the fast steps' bytes");

struct Window {
  size_t base = 0;
  uint64_t low = 0;   // bytes at most 0x20
  uint64_t stop = 0;  // newlines and zero bytes
  bool filled = false;
};

inline uint64_t window_marks(const unsigned char *p, unsigned (*marks)(const unsigned char *)) {
  return uint64_t{marks(p)} | uint64_t{marks(p + 16)} << 16 | uint64_t{marks(p + 32)} << 32 |
         uint64_t{marks(p + 48)} << 48;
}

inline void fill_window(const unsigned char *s, size_t base, Window *w) {
  w->base = base;
  w->low = window_marks(s + base, low_bytes);
  w->stop = window_marks(s + base, stop_bytes);
  w->filled = true;
}

// The step for a well-formed line at pos that lies within the window
// (refilled at pos if need be), else as fast_step; false when the line is
// not well-formed. Needs kFastWindow readable bytes.
__attribute__((always_inline)) inline bool window_step(const unsigned char *s, size_t pos,
                                                       Window *w, RecordStep *step) {
  for (;;) {
    const size_t at = pos - w->base;  // wraps to a huge offset for pos < base
    if (w->filled && at < kWindow) {
      const uint64_t low = w->low >> at;
      if ((low & 1) != 0) return false;  // white space, a zero byte or a control byte
      // The name, the " = " and the value's first byte lie within the window.
      const size_t name_length = low == 0 ? kWindow : static_cast<size_t>(__builtin_ctzll(low));
      if (at + name_length + 4 < kWindow) {
        const size_t name_end = pos + name_length;
        // " = " and a first value byte above 0x20 (x86 is little-endian).
        uint32_t frame;
        memcpy(&frame, s + name_end, sizeof frame);
        if ((frame & 0xFFFFFF) != 0x203D20 || ((low >> (name_length + 3)) & 1) != 0) return false;
        const uint64_t rest = w->stop >> (at + name_length + 4);
        if (rest != 0) {
          const size_t value_end = name_end + 4 + static_cast<size_t>(__builtin_ctzll(rest));
          *step =
              RecordStep{pos,           name_length,         name_end + 3, value_end - name_end - 3,
                         value_end + 1, s[value_end] == '\0'};
          return true;
        }
      }
      if (at == 0) return fast_step(s, pos, step);  // longer than a window
    }
    fill_window(s, pos, w);
  }
}
#endif

// Calls visit(step) for every record of the text, in order, until it
// returns false.
template <bool kWords, typename Visit>
void walk(const unsigned char *s, size_t limit, Visit visit) {
  RecordStep step;
  size_t pos = 0;
#if defined(__SSE2__) && !defined(BDINFO_PORTABLE_SCAN)
  Window window;
  for (;;) {
    bool found = kWords && limit - pos >= kFastWindow && window_step(s, pos, &window, &step);
    if (!found) {
      // Kept apart so that `step` of the common path stays in registers.
      RecordStep slow;
      found = scan_step<kWords>(s, limit, pos, &slow);
      step = slow;
    }
    if (!found || !visit(step) || step.last) return;
    pos = step.next;
  }
#else
  while (scan_step<kWords>(s, limit, pos, &step)) {
    if (!visit(step) || step.last) return;
    pos = step.next;
  }
#endif
}

template <typename Visit>
void walk_text(const char *text, size_t limit, Visit visit) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  if (limit == bdinfo::kUnboundedText) {
    walk<false>(s, limit, visit);
  } else {
    walk<true>(s, limit, visit);
  }
}

// A record copied out of the text into fields of the sizes the callers
// document, so that output buffers may even overlap the text.
struct Fields {
  char name[BDINFO_NAME_SIZE];
  char value[BDINFO_FIELD_SIZE];

  Fields(const char *text, const RecordStep &step) {
    memcpy(name, text + step.name, step.name_length);
    name[step.name_length] = '\0';
    memcpy(value, text + step.value, step.value_length);
    value[step.value_length] = '\0';
  }

  // A bounded string copy that pads with zero bytes: exactly value_size
  // bytes, without a terminator when the value has value_size characters or
  // more.
  void copy_value(char *out, int value_size, size_t value_length) const {
    const auto bound = static_cast<size_t>(value_size);
    const size_t n = value_length < bound ? value_length : bound;
    memcpy(out, value, n);
    memset(out + n, 0, bound - n);
  }
};

}  // namespace

const char *bdinfo::record_fault(const char *name, size_t name_length, const char *value,
                                 size_t value_length) {
  if (name_length == 0) return "the name is empty";
  if (name_length > kNameMax) return "the name is longer than 64 characters";
  for (size_t i = 0; i < name_length; ++i) {
    if (kClass.of[static_cast<unsigned char>(name[i])] != kToken) {
      return "the name holds white space or a zero byte";
    }
  }
  if (value_length == 0) return "the value is empty";
  if (kClass.of[static_cast<unsigned char>(value[0])] == kSpace) {
    return "the value starts with white space";
  }
  if (value_length > kValueMax) return "the value is longer than 128 characters";
  for (size_t i = 0; i < value_length; ++i) {
    if (value[i] == '\0') return "the value holds a zero byte";
    if (value[i] == '\n') return "the value holds a line end";
  }
  return nullptr;
}

bool bdinfo::scan_record(const char *text, size_t limit, size_t pos, RecordStep *step) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  if (limit == kUnboundedText) return scan_step<false>(s, limit, pos, step);
  return scan_step<true>(s, limit, pos, step);
}

bool bdinfo::scan_record_bytewise(const char *text, size_t limit, size_t pos, RecordStep *step) {
  if (pos >= limit) return false;
  return general_step<false>(reinterpret_cast<const unsigned char *>(text), limit, pos, step);
}

void bdinfo::walk_records(const char *text, size_t limit, RecordVisit visit, void *context) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  const auto each = [&](const RecordStep &step) { return visit(context, step); };
  if (limit == kUnboundedText) {
    walk<false>(s, limit, each);
  } else {
    walk<true>(s, limit, each);
  }
}

int bdinfo::find_record(const char *text, size_t limit, const char *name, char *value_buf,
                        int value_size) {
  if (value_size < 0) return -1;
  // A name of more than 64 characters matches no record.
  const size_t wanted = strnlen(name, kNameMax + 1);
  if (wanted == 0 || wanted > kNameMax) return -1;
  int result = -1;
  walk_text(text, limit, [&](const RecordStep &step) {
    if (step.name_length != wanted || text[step.name] != name[0] ||
        memcmp(text + step.name, name, wanted) != 0) {
      return true;
    }
    Fields(text, step).copy_value(value_buf, value_size, step.value_length);
    result = 0;
    return false;
  });
  return result;
}

int bdinfo::count_records(const char *text, size_t limit) {
  int count = 0;
  walk_text(text, limit, [&](const RecordStep &) {
    ++count;
    return true;
  });
  return count;
}

int bdinfo::record_at(const char *text, size_t limit, int value_size, int index, char *name_out,
                      char *value_out) {
  if (value_size < 0 || index < 0) return -1;
  int result = -1;
  int at = 0;
  walk_text(text, limit, [&](const RecordStep &step) {
    if (at++ != index) return true;
    const Fields fields(text, step);
    memcpy(name_out, fields.name, step.name_length + 1);
    fields.copy_value(value_out, value_size, step.value_length);
    result = 0;
    return false;
  });
  return result;
}
