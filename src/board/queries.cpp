// The two read operations of the board information: one value by name, and
// the printable listing of all records. Both load the image afresh.
#include <stdio.h>
#include <string.h>

#include "board.h"

namespace {

constexpr char kHeading[] = "enc_fac_info:\ncount = ";
constexpr size_t kHeadingLength = sizeof kHeading - 1;
constexpr char kSeparator[] = " = ";
constexpr size_t kSeparatorLength = sizeof kSeparator - 1;
// Decimal digits of a non-negative int, and room for their terminator.
constexpr size_t kCountDigitsSize = 11;

const char *loaded_text() { return reinterpret_cast<const char *>(bdinfo_dec) + 4; }

}  // namespace

extern "C" int bdinfo_get_value(const char *record_name, char *value_buf) {
  if (bdinfo_read() != 0) return -1;
  // Bounded by the end of bdinfo_dec (see record_text_limit).
  return parse_info_get(loaded_text(), record_name, value_buf, BDINFO_FIELD_SIZE) == 0 ? 0 : -1;
}

// The listing is what printing the heading with the record count, then
// "%s = %s\n" for each record fetched by position, produces; but it is made
// in one walk over the records. The record lines go behind a heading with a
// one-digit count and move once the count is known to have more digits, so
// that nothing is written behind the listing's terminator.
extern "C" int bdinfo_list_entry(char *listing) {
  if (bdinfo_read() != 0) return -1;
  const char *text = loaded_text();
  static_assert(bdinfo::kRecordTextLimit == BDINFO_SIZE - 4, "text runs to the end of bdinfo_dec");

  memcpy(listing, kHeading, kHeadingLength);
  char *lines = listing + kHeadingLength + 2;  // one digit and its newline
  size_t length = 0;
  int count = 0;
  bdinfo::RecordStep step;
  size_t pos = 0;
  while (bdinfo::scan_record(text, bdinfo::kRecordTextLimit, pos, &step)) {
    // The line is exactly as long as the advance: every listing fits
    // BDINFO_LIST_SIZE.
    char *line = lines + length;
    memcpy(line, text + step.name, step.name_length);
    line += step.name_length;
    memcpy(line, kSeparator, kSeparatorLength);
    line += kSeparatorLength;
    memcpy(line, text + step.value, step.value_length);
    line += step.value_length;
    *line++ = '\n';
    length = static_cast<size_t>(line - lines);
    ++count;
    if (step.last) break;
    pos = step.next;
  }

  char digits[kCountDigitsSize];
  const int width = snprintf(digits, sizeof digits, "%d", count);
  if (width > 1) memmove(lines + width - 1, lines, length);
  memcpy(listing + kHeadingLength, digits, static_cast<size_t>(width));
  listing[kHeadingLength + static_cast<size_t>(width)] = '\n';
  listing[kHeadingLength + static_cast<size_t>(width) + 1 + length] = '\0';
  return 0;
}
