// The record scanner: the one step by which every reader moves through
// record text, the readers built on it, and the record rules. Every reader
// takes the number of readable bytes explicitly; the exported parsers derive
// it from where the text lies (src/capi.cpp), the board operations pass the
// payload.
#ifndef BDINFO_BOARD_FORMAT_RECORDS_H
#define BDINFO_BOARD_FORMAT_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "bdinfo.h"

namespace bdinfo {

// The scanning step: the C library's scan "%s = %[^\n]" into fields of
// BDINFO_NAME_SIZE and BDINFO_FIELD_SIZE bytes, then an advance of name
// length + value length + 4. A name over 64 or a value over 128 characters
// ends the text.

// The record rules: a name of 1 to kNameMax characters without white space,
// a value of 1 to kValueMax characters without a line end.
constexpr size_t kNameMax = BDINFO_NAME_SIZE - 1;
constexpr size_t kValueMax = BDINFO_FIELD_SIZE - 1;

// Why the line "name = value\n" would not read back as exactly that record
// (a name that is empty, too long or holds white space or a zero byte; a
// value that is empty, too long, starts with white space or holds a line end
// or a zero byte), or null when it would. The one statement of the rules
// that the factory checks record text with.
[[nodiscard]] const char *record_fault(const char *name, size_t name_length, const char *value,
                                       size_t value_length);

// No bound known: the text is read up to its terminator and no further.
constexpr size_t kUnboundedText = SIZE_MAX;

// One record found by the step; offsets from the start of the text.
struct RecordStep {
  size_t name;  // 1 to 64 characters, no white space
  size_t name_length;
  size_t value;  // 1 to 128 characters, no newline
  size_t value_length;
  size_t next;  // the advance: where the following step starts
  bool last;    // the advance passes the terminator or the bound: the text ends here
};

// The step at `pos` of `text`, of which `limit` bytes are readable (or
// kUnboundedText). Returns false, step untouched, when no record reads
// there. Reads nothing at or past `limit` nor behind the terminator,
// except whole words within `limit`. Chunked fast paths serve well-formed
// lines; the byte-wise step (scan_record_bytewise) is their reference.
[[nodiscard]] bool scan_record(const char *text, size_t limit, size_t pos, RecordStep *step);

// The same step byte by byte, without any fast path.
[[nodiscard]] bool scan_record_bytewise(const char *text, size_t limit, size_t pos,
                                        RecordStep *step);

// Calls visit(context, step) for each record of `text` (`limit` as for
// scan_record), in order, until visit returns false or the text ends.
using RecordVisit = bool (*)(void *context, const RecordStep &step);
void walk_records(const char *text, size_t limit, RecordVisit visit, void *context);

// The readers, over `limit` readable bytes of `text`. find_record copies
// the value of the first record named `name` into value_buf zero-padded to
// value_size bytes; record_at copies name and value of record `index`
// (from 0). Both return 0, or -1 with the buffers untouched. A negative
// value_size or index gives -1.
[[nodiscard]] int find_record(const char *text, size_t limit, const char *name, char *value_buf,
                              int value_size);
[[nodiscard]] int count_records(const char *text, size_t limit);
[[nodiscard]] int record_at(const char *text, size_t limit, int value_size, int index,
                            char *name_out, char *value_out);

}  // namespace bdinfo

#endif  // BDINFO_BOARD_FORMAT_RECORDS_H
