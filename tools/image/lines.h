// The line rules shared by record files and device tables: a UTF-8
// byte-order mark at the very start is no part of the text, and a line ends
// in "\n" or "\r\n".
#ifndef BDINFO_LINES_H
#define BDINFO_LINES_H

#include <stddef.h>

#include <string>

namespace bdimage {

// 3 when `text` starts with the UTF-8 byte-order mark (as spreadsheet
// programs write it), else 0.
inline size_t byte_order_mark_length(const std::string &text) {
  return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

// The length of the line `line` (without its "\n") less a "\r" that ends
// it: that carriage return belongs to the line end.
inline size_t line_content_length(const char *line, size_t length) {
  return length > 0 && line[length - 1] == '\r' ? length - 1 : length;
}

}  // namespace bdimage

#endif  // BDINFO_LINES_H
