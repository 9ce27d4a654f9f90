// The batch's table reader: which tables it reads into which rows, where it
// stops at a malformed line, and the manifest's fields reading back as
// written.
#include "csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// What one pass over a text yields. Rows read ahead of a malformed line stay in the table, so a
// case can check both the rows delivered and where reading stopped.
struct Table {
  Rows rows;
  size_t malformed_line = 0;  // 0: read to its end
};

Table read_all(const std::string &text) {
  Table table;
  bdimage::CsvReader reader(text);
  // One vector serves every call, so the expected rows hold only if next() replaces its content:
  // were it to append, "a\n1\n" would give {"a"}, {"a", "1"}.
  std::vector<std::string> fields;
  for (;;) {
    const bdimage::CsvReader::Read read = reader.next(&fields);
    if (read == bdimage::CsvReader::Read::kEnd) return table;
    if (read == bdimage::CsvReader::Read::kMalformed) {
      table.malformed_line = reader.line();
      return table;
    }
    table.rows.push_back(fields);
  }
}

// A single blank line at the end gives no row, but any other blank line is a row of one empty
// field: "a\n1\n\n\n" keeps the first of its two, and a lone "\n" is the first line and stays.
TEST(CsvReader, TableOfTables) {
  const struct Case {
    const char *what;
    std::string text;
    Rows rows;
    size_t malformed_line;
  } cases[] = {
      {"plain rows", "mac,serial\n1,2\n", {{"mac", "serial"}, {"1", "2"}}, 0},
      {"a quoted comma", "\"a, b\",c\n", {{"a, b", "c"}}, 0},
      {"doubled quotes", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}, 0},
      {"an empty quoted field", "\"\",x\n", {{"", "x"}}, 0},
      {"CRLF line ends", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, 0},
      {"a carriage return inside a field stays", "a\rb\n", {{"a\rb"}}, 0},
      {"empty fields", ",,\n", {{"", "", ""}}, 0},
      {"a trailing comma", "a,\n", {{"a", ""}}, 0},
      {"no final line end", "a\n1", {{"a"}, {"1"}}, 0},
      {"header only", "mac\n", {{"mac"}}, 0},
      {"empty text", "", {}, 0},
      {"one blank line at the end", "a\n1\n\n", {{"a"}, {"1"}}, 0},
      {"one blank CRLF line at the end", "a\n1\r\n\r\n", {{"a"}, {"1"}}, 0},
      {"one blank line behind the first", "a\n\n", {{"a"}}, 0},
      {"two blank lines at the end", "a\n1\n\n\n", {{"a"}, {"1"}, {""}}, 0},
      {"a blank line inside", "a\n\n1\n", {{"a"}, {""}, {"1"}}, 0},
      {"a lone line end", "\n", {{""}}, 0},
      {"a quote inside an unquoted field", "a\"b,c\n", {}, 1},
      {"text behind a closing quote", "\"a\"b,c\n", {}, 1},
      {"a quote not closed", "\"a,b\n", {}, 1},
      {"a quoted field does not span lines", "x\n\"a\nb\"\n", {{"x"}}, 2},
      {"the malformed line is counted", "a\n1\n2,\"\n3\n", {{"a"}, {"1"}}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Table table = read_all(c.text);
    EXPECT_EQ(table.rows, c.rows);
    EXPECT_EQ(table.malformed_line, c.malformed_line);
  }
}

TEST(CsvField, ReadsBackAsWritten) {
  for (const std::string text : {"plain", "", "a,b", "say \"hi\"", "\"", ",", "a\"b,c\""}) {
    SCOPED_TRACE(text);
    const std::string field = bdimage::csv_field(text);
    // Written twice, the field is ended once by a comma and once by the line end.
    const Table table = read_all(field + "," + field + "\n");
    EXPECT_EQ(table.malformed_line, 0u);
    EXPECT_EQ(table.rows, (Rows{{text, text}}));
  }
  // The round trip would also pass if every field were quoted; this pins that a text without comma
  // or quote is written bare.
  EXPECT_EQ(bdimage::csv_field("00:11:22:33:44:55"), "00:11:22:33:44:55");
}

}  // namespace
