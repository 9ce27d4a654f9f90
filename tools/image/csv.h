// The device tables of a batch: comma-separated values, one row a line.
#ifndef BDINFO_CSV_H
#define BDINFO_CSV_H

#include <stddef.h>

#include <string>
#include <vector>

namespace bdimage {

// Reads the rows of a table one at a time, from the text itself (which must
// outlive the reader): no copy of the table is made. A UTF-8 byte-order mark
// at the start is skipped. Lines end in "\n" or "\r\n"; the last needs no
// line end, and one empty line at the very end of a table of more than one
// line is no row. A field is either unquoted, holding no
// quote, or quoted ("a, b"), where "" stands for one quote and a comma or
// the end of the line must follow the closing quote. A field never spans
// lines.
class CsvReader {
 public:
  explicit CsvReader(const std::string &text);

  enum class Read {
    kRow,        // `fields` holds the next row
    kEnd,        // no more rows
    kMalformed,  // a quote is not closed, or text follows a closing quote
  };
  Read next(std::vector<std::string> *fields);

  // The line of the row last read (or refused), counting from 1.
  size_t line() const { return line_; }

 private:
  const std::string &text_;
  size_t at_;
  size_t line_ = 0;
};

// `text` as a field of a table: as it is, or quoted when it holds a comma or
// a quote.
std::string csv_field(const std::string &text);

}  // namespace bdimage

#endif  // BDINFO_CSV_H
