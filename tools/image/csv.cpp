// Reading and writing the comma-separated tables of a batch (see csv.h).
#include "csv.h"

#include "lines.h"

namespace bdimage {
namespace {

// Splits one line into its fields; false when a quote is not closed or
// something other than a comma follows a closing quote.
bool split_fields(const std::string &line, std::vector<std::string> *fields) {
  fields->clear();
  size_t at = 0;
  for (;;) {
    std::string field;
    if (at < line.size() && line[at] == '"') {
      ++at;
      for (;;) {
        if (at >= line.size()) return false;
        if (line[at] == '"') {
          if (at + 1 < line.size() && line[at + 1] == '"') {
            field.push_back('"');
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        field.push_back(line[at++]);
      }
      if (at < line.size() && line[at] != ',') return false;
    } else {
      const size_t comma = line.find(',', at);
      const size_t end = comma == std::string::npos ? line.size() : comma;
      field = line.substr(at, end - at);
      if (field.find('"') != std::string::npos) return false;
      at = end;
    }
    fields->push_back(field);
    if (at >= line.size()) return true;
    ++at;  // the comma
  }
}

}  // namespace

CsvReader::CsvReader(const std::string &text) : text_(text), at_(byte_order_mark_length(text)) {}

CsvReader::Read CsvReader::next(std::vector<std::string> *fields) {
  if (at_ >= text_.size()) return Read::kEnd;
  size_t end = text_.find('\n', at_);
  if (end == std::string::npos) end = text_.size();
  const size_t length = line_content_length(text_.data() + at_, end - at_);
  // A blank line behind the last line end of the table.
  if (length == 0 && line_ > 0 && end + 1 == text_.size()) return Read::kEnd;
  const std::string line = text_.substr(at_, length);
  at_ = end == text_.size() ? end : end + 1;
  ++line_;
  return split_fields(line, fields) ? Read::kRow : Read::kMalformed;
}

std::string csv_field(const std::string &text) {
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

}  // namespace bdimage
