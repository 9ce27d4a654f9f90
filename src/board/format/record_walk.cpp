// The record scanner's fast paths: well-formed lines found a chunk of bytes
// at a time (SSE2 where the target has it, else portable 64-bit words), and
// the walk over the text that uses them wherever the bound leaves room,
// falling back to the byte-wise step (records_step.h) for every other line.
// Both give the same result wherever the fast one applies; the suites hold
// them to each other and to the C library's scan, and build this file a
// second time with BDINFO_PORTABLE_SCAN to test the word steps on machines
// that have SSE2.
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__) && !defined(BDINFO_PORTABLE_SCAN)
#include <emmintrin.h>
#endif

#include "board/format/records.h"
#include "board/format/records_step.h"

namespace {

using bdinfo::RecordStep;
using namespace bdinfo::scan;  // NOLINT(google-build-using-namespace): the step's own names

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

}  // namespace

bool bdinfo::scan_record(const char *text, size_t limit, size_t pos, RecordStep *step) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  if (limit == kUnboundedText) return scan_step<false>(s, limit, pos, step);
  return scan_step<true>(s, limit, pos, step);
}

void bdinfo::walk_records(const char *text, size_t limit, RecordVisit visit, void *context) {
  const auto each = [&](const RecordStep &step) { return visit(context, step); };
  walk_text(text, limit, each);
}
