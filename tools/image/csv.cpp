// Reading and writing the comma-separated tables of a batch (see csv.h).
#include "csv.h"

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

CsvReader::CsvReader(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(line);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // A blank line behind the last line end of the table.
  if (lines_.size() > 1 && lines_.back().empty()) lines_.pop_back();
}

CsvReader::Read CsvReader::next(std::vector<std::string> *fields) {
  if (next_ >= lines_.size()) return Read::kEnd;
  return split_fields(lines_[next_++], fields) ? Read::kRow : Read::kMalformed;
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
