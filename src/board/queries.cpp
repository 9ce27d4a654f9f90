// The two read operations of the board information: one value by name, and
// the printable listing of all records. Both load the image afresh.
#include <stdio.h>
#include <string.h>

#include "board/board.h"
#include "board/format/records.h"

namespace {

constexpr char kHeading[] = "enc_fac_info:\ncount = ";
constexpr size_t kHeadingLength = sizeof kHeading - 1;
constexpr char kSeparator[] = " = ";
constexpr size_t kSeparatorLength = sizeof kSeparator - 1;
// Decimal digits of a non-negative int, and room for their terminator.
constexpr size_t kCountDigitsSize = 11;

// The record lines of a listing as they are written.
struct Lines {
  const char *text;
  char *start;
  size_t length;
  int count;
};

// Appends "name = value\n": exactly as long as the advance, so that every
// listing fits BDINFO_LIST_SIZE.
bool append_line(void *context, const bdinfo::RecordStep &step) {
  auto *lines = static_cast<Lines *>(context);
  char *line = lines->start + lines->length;
  memcpy(line, lines->text + step.name, step.name_length);
  line += step.name_length;
  memcpy(line, kSeparator, kSeparatorLength);
  line += kSeparatorLength;
  memcpy(line, lines->text + step.value, step.value_length);
  line += step.value_length;
  *line++ = '\n';
  lines->length = static_cast<size_t>(line - lines->start);
  ++lines->count;
  return true;
}

}  // namespace

int bdinfo::get_value(const char *record_name, char *value_buf) {
  LoadedImage loaded;
  if (bdinfo_read(&loaded) != 0) return -1;
  return find_record(loaded.text, loaded.text_size, record_name, value_buf, BDINFO_FIELD_SIZE);
}

// The listing is what printing the heading with the record count, then
// "%s = %s\n" for each record fetched by position, produces; but it is made
// in one walk over the records. The record lines go behind a heading with a
// one-digit count and move once the count is known to have more digits, so
// that nothing is written behind the listing's terminator.
int bdinfo::list_entry(char *listing) {
  LoadedImage loaded;
  if (bdinfo_read(&loaded) != 0) return -1;
  const char *text = loaded.text;

  memcpy(listing, kHeading, kHeadingLength);
  Lines lines{text, listing + kHeadingLength + 2, 0, 0};  // one digit and its newline
  walk_records(text, loaded.text_size, append_line, &lines);
  const size_t length = lines.length;
  const int count = lines.count;

  char digits[kCountDigitsSize];
  const int width = snprintf(digits, sizeof digits, "%d", count);
  if (width > 1) memmove(lines.start + width - 1, lines.start, length);
  memcpy(listing + kHeadingLength, digits, static_cast<size_t>(width));
  listing[kHeadingLength + static_cast<size_t>(width)] = '\n';
  listing[kHeadingLength + static_cast<size_t>(width) + 1 + length] = '\0';
  return 0;
}
