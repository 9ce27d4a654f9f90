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
#include "board/format/records.h"

#include <stdint.h>
#include <string.h>

#include "board/format/records_step.h"

namespace {

using bdinfo::RecordStep;
using namespace bdinfo::scan;  // NOLINT(google-build-using-namespace): the step's own names

// Calls visit(step) for each record of the text (record_walk.cpp walks it),
// until visit returns false.
template <typename Visit>
void walk_text(const char *text, size_t limit, Visit visit) {
  bdinfo::walk_records(
      text, limit,
      [](void *context, const RecordStep &step) { return (*static_cast<Visit *>(context))(step); },
      &visit);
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

bool bdinfo::scan_record_bytewise(const char *text, size_t limit, size_t pos, RecordStep *step) {
  if (pos >= limit) return false;
  return general_step<false>(reinterpret_cast<const unsigned char *>(text), limit, pos, step);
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
