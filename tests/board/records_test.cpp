// The record parser: the exported readers on texts that show every rule of
// the scanning step, and the hidden step itself compared with the C
// library's scan "%s = %[^\n]" on random and adversarial texts.
#include "board/format/records.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bdinfo.h"
#include "gtest/gtest.h"

namespace {

using Record = std::pair<std::string, std::string>;
using Records = std::vector<Record>;

constexpr char kFill = 0x5A;

// Printable form of a text for failure messages.
std::string shown(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// ---- What the readers give for one text -----------------------------------

// Every record by position, stopping where parse_info_get_n says none is.
Records records_by_position(const char *text) {
  Records records;
  for (int i = 0;; ++i) {
    char name[BDINFO_NAME_SIZE];
    char value[BDINFO_FIELD_SIZE];
    memset(name, kFill, sizeof name);
    memset(value, kFill, sizeof value);
    if (parse_info_get_n(text, BDINFO_FIELD_SIZE, i, name, value) != 0) {
      EXPECT_EQ(std::string(sizeof name, kFill), std::string(name, sizeof name)) << "index " << i;
      EXPECT_EQ(std::string(sizeof value, kFill), std::string(value, sizeof value));
      return records;
    }
    records.emplace_back(std::string(name, strnlen(name, sizeof name)),
                         std::string(value, strnlen(value, sizeof value)));
  }
}

// parse_info_get with the bound 129: the value, or "<none>" with the buffer
// untouched.
std::string lookup(const char *text, const std::string &name) {
  char value[BDINFO_FIELD_SIZE];
  memset(value, kFill, sizeof value);
  if (parse_info_get(text, name.c_str(), value, sizeof value) != 0) {
    EXPECT_EQ(std::string(sizeof value, kFill), std::string(value, sizeof value)) << name;
    return "<none>";
  }
  return std::string(value, strnlen(value, sizeof value));
}

// ---- The table --------------------------------------------------------------

struct Lookup {
  std::string name;
  std::string value;  // "<none>": not found
};

struct Case {
  const char *what;
  std::string text;
  Records records;
  std::vector<Lookup> lookups;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }
std::string nul_in(const char *text, size_t length) { return std::string(text, length); }

TEST(Records, ReadersFollowTheScanningStep) {
  const std::string name64 = repeat('n', 64);
  const std::string name65 = repeat('n', 65);
  const std::string value128 = repeat('v', 127) + "w";
  const std::string value129 = repeat('v', 129);
  const Case cases[] = {
      {"two records",
       "mac = 00:11:22:33:44:55\nfactory = 1\n",
       {{"mac", "00:11:22:33:44:55"}, {"factory", "1"}},
       {{"factory", "1"}, {"mac", "00:11:22:33:44:55"}, {"Factory", "<none>"}, {"", "<none>"}}},
      {"inner blanks, trailing blank and carriage return stay in the value",
       "note = a b c\ncr = x \r\n",
       {{"note", "a b c"}, {"cr", "x \r"}},
       {{"note", "a b c"}, {"cr", "x \r"}}},
      {"duplicate names: the first is found",
       "k = first\nk = second\n",
       {{"k", "first"}, {"k", "second"}},
       {{"k", "first"}}},
      {"a prefix of a name, or a name with a prefix, does not match",
       "factory_mode = 0\nfactory = 1\n",
       {{"factory_mode", "0"}, {"factory", "1"}},
       {{"factory", "1"}, {"fact", "<none>"}, {"factory_mode_x", "<none>"}}},
      {"text beginning with a NUL", nul_in("\0a = b\n", 7), {}, {{"a", "<none>"}}},
      {"empty text", "", {}, {{"a", "<none>"}}},
      {"equals signs in names and values", "a=b = c=d\n", {{"a=b", "c=d"}}, {{"a=b", "c=d"}}},
      {"bytes above 0x7F and control bytes are not white space",
       "\xC3\xA4\x01 = \xFF\x01\n",
       {{"\xC3\xA4\x01", "\xFF\x01"}},
       {{"\xC3\xA4\x01", "\xFF\x01"}}},
      {"white space before the name is skipped, so the advance repeats the record",
       " \t\r\n\v\fa = b\n",
       {{"a", "b"}, {"a", "b"}},
       {{"a", "b"}}},
      {"any white space around the equals sign", "a\v=\tb\n", {{"a", "b"}}, {{"a", "b"}}},
      {"an empty value takes the next line", "a = \nb = c\n", {{"a", "b = c"}}, {{"b", "<none>"}}},
      {"advance one short (two blanks after =) still reaches the next record",
       "a =  b\nc = d\n",
       {{"a", "b"}, {"c", "d"}},
       {{"c", "d"}}},
      {"advance one short (two blanks before =) still reaches the next record",
       "a  = b\nc = d\n",
       {{"a", "b"}, {"c", "d"}},
       {{"c", "d"}}},
      {"advance two short ends the text unless the rest reads as a record",
       "a =   bcd\nx = y\n",
       {{"a", "bcd"}},
       {{"x", "<none>"}}},
      {"advance far short rescans a record inside the value",
       "a =       b c = d\n",
       {{"a", "b c = d"}, {"c", "d"}},
       {{"c", "d"}}},
      {"overshoot (no blank after =) cuts into the next name",
       "a =b\ncd = e\n",
       {{"a", "b"}, {"d", "e"}},
       {{"cd", "<none>"}, {"d", "e"}}},
      {"no blank before = ends the text", "a= b\nc = d\n", {}, {{"a", "<none>"}, {"c", "<none>"}}},
      {"an advance past the terminator ends the text", "a =b", {{"a", "b"}}, {{"a", "b"}}},
      {"nothing behind the terminator is read, even where the advance lands",
       nul_in("a =b\n\0c = d\n", 12),
       {{"a", "b"}},
       {{"c", "<none>"}}},
      {"the record text ends at a NUL", nul_in("a = b\n\0c = d\n", 13), {{"a", "b"}}, {}},
      {"a value running into the terminator", "a = b", {{"a", "b"}}, {{"a", "b"}}},
      {"name of 64 and value of 128 characters",
       name64 + " = " + value128 + "\nz = 1\n",
       {{name64, value128}, {"z", "1"}},
       {{name64, value128}, {"z", "1"}}},
      {"a name of 65 characters ends the text",
       "k = v\n" + name65 + " = v\nz = 1\n",
       {{"k", "v"}},
       {{name65, "<none>"}, {"z", "<none>"}}},
      {"a value of 129 characters ends the text",
       "k = v\nlong = " + value129 + "\nz = 1\n",
       {{"k", "v"}},
       {{"long", "<none>"}, {"z", "<none>"}}},
      {"a value of 129 characters reached by an empty value ends the text",
       "k = \n" + value129 + "\n",
       {},
       {{"k", "<none>"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + shown(c.text));
    const char *text = c.text.c_str();
    EXPECT_EQ(static_cast<int>(c.records.size()), parse_info_list_count(text));
    EXPECT_EQ(c.records, records_by_position(text));
    for (const Lookup &l : c.lookups) {
      EXPECT_EQ(l.value, lookup(text, l.name)) << l.name;
    }
  }
}

// ---- Output bounds ------------------------------------------------------------

TEST(Records, ValuesAreCopiedAsABoundedZeroPaddedCopy) {
  const char text[] = "mac = 00:11:22:33:44:55\nfactory = 1\n";
  struct Bound {
    int size;
    std::string written;  // exactly `size` bytes; the rest stays filled
  };
  const Bound bounds[] = {
      {0, ""},
      {4, "00:1"},  // value_size characters: no terminator
      {17, "00:11:22:33:44:55"},
      {18, std::string("00:11:22:33:44:55\0", 18)},
      {24, std::string("00:11:22:33:44:55\0\0\0\0\0\0\0", 24)},
  };
  for (const Bound &b : bounds) {
    SCOPED_TRACE(b.size);
    char value[32];
    memset(value, kFill, sizeof value);
    ASSERT_EQ(0, parse_info_get(text, "mac", value, b.size));
    EXPECT_EQ(b.written, std::string(value, b.size));
    EXPECT_EQ(std::string(sizeof value - b.size, kFill),
              std::string(value + b.size, sizeof value - b.size));

    char name[BDINFO_NAME_SIZE];
    memset(name, kFill, sizeof name);
    memset(value, kFill, sizeof value);
    ASSERT_EQ(0, parse_info_get_n(text, b.size, 0, name, value));
    EXPECT_EQ(std::string("mac\0", 4) + std::string(sizeof name - 4, kFill),
              std::string(name, sizeof name));
    EXPECT_EQ(b.written, std::string(value, b.size));
    EXPECT_EQ(std::string(sizeof value - b.size, kFill),
              std::string(value + b.size, sizeof value - b.size));
  }
}

TEST(Records, NegativeBoundsAndIndexesCopyNothing) {
  const char text[] = "mac = 00:11:22:33:44:55\nfactory = 1\n";
  char name[BDINFO_NAME_SIZE];
  char value[BDINFO_FIELD_SIZE];
  memset(name, kFill, sizeof name);
  memset(value, kFill, sizeof value);
  EXPECT_EQ(-1, parse_info_get(text, "mac", value, -1));
  EXPECT_EQ(-1, parse_info_get(text, "mac", value, INT32_MIN));
  EXPECT_EQ(-1, parse_info_get_n(text, -1, 0, name, value));
  EXPECT_EQ(-1, parse_info_get_n(text, BDINFO_FIELD_SIZE, -1, name, value));
  EXPECT_EQ(-1, parse_info_get_n(text, BDINFO_FIELD_SIZE, INT32_MIN, name, value));
  EXPECT_EQ(-1, parse_info_get_n(text, BDINFO_FIELD_SIZE, 2, name, value));
  // Names no record has: the empty one, and one longer than a name may be
  // whose first 64 characters are a record's name.
  const std::string name64(64, 'n');
  const std::string long_name_text = name64 + " = v\n";
  EXPECT_EQ(-1, parse_info_get(text, "", value, sizeof value));
  EXPECT_EQ(-1,
            parse_info_get(long_name_text.c_str(), (name64 + "n").c_str(), value, sizeof value));
  EXPECT_EQ(std::string(sizeof name, kFill), std::string(name, sizeof name));
  EXPECT_EQ(std::string(sizeof value, kFill), std::string(value, sizeof value));
}

TEST(Records, OutputMayOverlapTheText) {
  // A caller may read a value into the very buffer that holds the text.
  char text[] = "a = first\nb = second\n";
  ASSERT_EQ(0, parse_info_get(text, "b", text, sizeof text));
  EXPECT_STREQ("second", text);
  char again[] = "name = value\n";
  ASSERT_EQ(0, parse_info_get_n(again, 6, 0, again + 7, again));
  EXPECT_EQ(std::string("value\0 name\0", 12), std::string(again, 12));
}

// ---- The bound of bdinfo_dec ----------------------------------------------------

TEST(Records, TextInsideBdinfoDecIsBoundedByThePayloadOrItsEnd) {
  const char *dec = reinterpret_cast<const char *>(bdinfo_dec);
  const size_t payload_end = 4 + BDINFO_PAYLOAD_SIZE;

  // Records up to the last byte of the payload and on through the tail, no
  // zero byte anywhere: both image buffers hold the same pattern, so a scan
  // running on past the payload would find more records (AddressSanitizer
  // builds also catch a read past bdinfo_dec itself).
  const char pattern[] = "a = b\n";
  for (size_t i = 0; i < BDINFO_SIZE; ++i) {
    bdinfo_dec[i] = static_cast<unsigned char>(i < 4 ? 'x' : pattern[(i - 4) % 6]);
    bdinfo_ori[i] = bdinfo_dec[i];
  }
  // A last record without newline or terminator, cut by the payload's end;
  // a whole record right behind it, in the tail.
  const std::string tail = "last = 123";
  const size_t whole = (BDINFO_PAYLOAD_SIZE - tail.size()) / 6;
  ASSERT_EQ(whole * 6 + tail.size(), size_t{BDINFO_PAYLOAD_SIZE});
  std::copy(tail.begin(), tail.end(), bdinfo_dec + payload_end - tail.size());
  const std::string planted = "\nfactory = 1\n";
  std::copy(planted.begin(), planted.end(), bdinfo_dec + payload_end);
  const char *text = dec + 4;
  EXPECT_EQ(static_cast<int>(whole + 1), parse_info_list_count(text));
  EXPECT_EQ("123", lookup(text, "last"));
  EXPECT_EQ("<none>", lookup(text, "factory"));
  EXPECT_EQ("<none>", lookup(text, "missing"));
  char name[BDINFO_NAME_SIZE];
  char value[BDINFO_FIELD_SIZE];
  ASSERT_EQ(0, parse_info_get_n(text, BDINFO_FIELD_SIZE, static_cast<int>(whole), name, value));
  EXPECT_STREQ("last", name);
  EXPECT_STREQ("123", value);
  EXPECT_EQ(-1,
            parse_info_get_n(text, BDINFO_FIELD_SIZE, static_cast<int>(whole + 1), name, value));
  // Text that starts in the tail, or before the payload, is read to the end
  // of bdinfo_dec.
  EXPECT_EQ("1", lookup(dec + payload_end + 1, "factory"));
  EXPECT_EQ("1", lookup(dec, "factory"));
  memset(bdinfo_dec, 0, sizeof bdinfo_dec);
  memset(bdinfo_ori, 0, sizeof bdinfo_ori);
}

// ---- The step against the C library's scan -----------------------------------

// The step as the C library's scan defines it, on a NUL-terminated copy, with
// fields large enough for any text; then the rule for fields that do not fit
// BDINFO_NAME_SIZE and BDINFO_FIELD_SIZE, and the rule that an advance past
// the terminator ends the text.
struct Reference {
  bool ok = false;
  std::string name, value;
  size_t next = 0;
  bool last = false;
};

Reference reference_step(const std::string &terminated, size_t pos) {
  Reference r;
  const char *at = terminated.c_str() + pos;
  std::vector<char> name(terminated.size() + 1), value(terminated.size() + 1);
  if (sscanf(at, "%s = %[^\n]", name.data(), value.data()) != 2) return r;
  r.name = name.data();
  r.value = value.data();
  if (r.name.size() > BDINFO_NAME_SIZE - 1 || r.value.size() > BDINFO_FIELD_SIZE - 1) return r;
  r.ok = true;
  r.next = pos + static_cast<uint32_t>(r.name.size() + r.value.size() + 4);
  r.last = r.next > pos + strlen(at);
  return r;
}

Records reference_walk(const std::string &terminated) {
  Records records;
  size_t pos = 0;
  for (;;) {
    const Reference r = reference_step(terminated, pos);
    if (!r.ok) return records;
    records.emplace_back(r.name, r.value);
    if (r.last) return records;
    pos = r.next;
  }
}

void expect_step_matches(const char *text, size_t limit, const std::string &terminated,
                         size_t pos) {
  SCOPED_TRACE("position " + std::to_string(pos) +
               (limit == bdinfo::kUnboundedText ? ", unbounded" : ", bounded"));
  const Reference want = reference_step(terminated, pos);
  bdinfo::RecordStep got{};
  const bool ok = bdinfo::scan_record(text, limit, pos, &got);
  ASSERT_EQ(want.ok, ok);
  bdinfo::RecordStep bytewise{};
  ASSERT_EQ(ok, bdinfo::scan_record_bytewise(text, limit, pos, &bytewise));
  if (!ok) return;
  EXPECT_EQ(want.name, std::string(text + got.name, got.name_length));
  EXPECT_EQ(want.value, std::string(text + got.value, got.value_length));
  EXPECT_EQ(want.next, got.next);
  EXPECT_EQ(want.last, got.last);
  // The fast paths agree field for field with the byte-wise step.
  EXPECT_EQ(bytewise.name, got.name);
  EXPECT_EQ(bytewise.name_length, got.name_length);
  EXPECT_EQ(bytewise.value, got.value);
  EXPECT_EQ(bytewise.value_length, got.value_length);
  EXPECT_EQ(bytewise.next, got.next);
  EXPECT_EQ(bytewise.last, got.last);
}

// Compares the step at every position of `text`, read once through an
// exact-size buffer (no terminator: the bound ends it) and once unbounded
// through its NUL-terminated copy; then the readers' walk, unbounded and
// inside bdinfo_dec up to the end of its payload.
void expect_matches_c_scan(const std::string &text) {
  SCOPED_TRACE(shown(text));
  const std::string &terminated = text;  // c_str() has the terminator
  // Exactly the text's bytes, so that AddressSanitizer builds catch a read
  // past the bound.
  std::unique_ptr<char[]> exact(new char[text.size()]);
  std::copy(text.begin(), text.end(), exact.get());
  for (size_t pos = 0; pos <= text.size(); ++pos) {
    expect_step_matches(exact.get(), text.size(), terminated, pos);
    expect_step_matches(terminated.c_str(), bdinfo::kUnboundedText, terminated, pos);
    if (testing::Test::HasFailure()) return;
  }

  const Records want = reference_walk(terminated);
  EXPECT_EQ(static_cast<int>(want.size()), parse_info_list_count(terminated.c_str()));
  EXPECT_EQ(want, records_by_position(terminated.c_str()));
  for (size_t i = 0; i < want.size(); ++i) {
    bool first = true;
    for (size_t j = 0; j < i; ++j) first = first && want[j].first != want[i].first;
    if (first) {
      EXPECT_EQ(want[i].second, lookup(terminated.c_str(), want[i].first));
    }
  }

  // The same text ending at the very end of the payload in bdinfo_dec,
  // without terminator (an empty one would start behind it), with bytes that
  // read as a record right behind it.
  if (text.empty()) return;
  ASSERT_LE(text.size(), size_t{BDINFO_PAYLOAD_SIZE});
  char *payload_end = reinterpret_cast<char *>(bdinfo_dec) + 4 + BDINFO_PAYLOAD_SIZE;
  memcpy(payload_end, "\nx = 1\n", 7);
  char *dec_text = payload_end - text.size();
  memcpy(dec_text, text.data(), text.size());
  EXPECT_EQ(static_cast<int>(want.size()), parse_info_list_count(dec_text));
  EXPECT_EQ(want, records_by_position(dec_text));
}

// Pieces of lines: names and values of lengths around the word size and the
// field sizes, every white space character, NULs and missing blanks.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : random_(seed) {}

  std::string random_bytes() {
    static const char kAlphabet[] = "ab= = \t\n\v\f\r\x01\x7F\x80\xFF=\n  ";
    std::string text;
    const size_t length = pick(200);
    for (size_t i = 0; i < length; ++i) {
      text += pick(20) == 0 ? '\0' : kAlphabet[pick(sizeof kAlphabet - 1)];
    }
    return text;
  }

  std::string record_lines() {
    static const char *const kSeparators[] = {" = ",  " = ",  " = ",   "= ",    " =",    "=",
                                              "  = ", " =  ", "\t=\t", " = \n", "\n=\n", " \v= "};
    static const char *const kEnds[] = {"\n", "\n", "\n", "", " \n", "\r\n", "\n\n", "\0"};
    static const size_t kLengths[] = {0,  1,  2,  3,  7,  8,   9,   15,  16,
                                      17, 63, 64, 65, 66, 127, 128, 129, 130};
    std::string text;
    const size_t lines = 1 + pick(6);
    for (size_t i = 0; i < lines; ++i) {
      if (pick(8) == 0) text.append(pick(4), " \t\n"[pick(3)]);
      text += token(kLengths[pick(14)], false);
      text += kSeparators[pick(sizeof kSeparators / sizeof *kSeparators)];
      text += token(kLengths[pick(sizeof kLengths / sizeof *kLengths)], true);
      const char *end = kEnds[pick(sizeof kEnds / sizeof *kEnds)];
      text += *end == '\0' && pick(2) == 0 ? std::string(1, '\0') : std::string(end);
    }
    return text;
  }

  // Many short lines, nearly all well-formed, now and then a long one or a
  // flaw: runs of records as the bounded walk meets them in a payload.
  std::string short_lines() {
    static const char *const kFlaws[] = {"  = ", " =", "= ", " = \n", "\t= ", " =  ", "="};
    std::string text;
    const size_t lines = 20 + pick(60);
    for (size_t i = 0; i < lines; ++i) {
      text += token(1 + pick(pick(16) == 0 ? 70 : 9), false);
      text += pick(24) == 0 ? kFlaws[pick(sizeof kFlaws / sizeof *kFlaws)] : " = ";
      text += token(1 + pick(pick(8) == 0 ? 140 : 12), true);
      text += pick(60) == 0 ? std::string(1, '\0') : std::string("\n");
    }
    return text;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string token(size_t length, bool value) {
    static const char kNameChars[] = "abcxyz_=:.0123456789\x01\x80\xFF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
      char c = kNameChars[pick(sizeof kNameChars - 1)];
      if (value && pick(6) == 0) c = " \t\r="[pick(4)];
      out += c;
    }
    return out;
  }

  std::mt19937 random_;
};

TEST(RecordScan, MatchesTheCLibraryScanOnAdversarialTexts) {
  const std::string name64 = std::string(64, 'n'), value128 = std::string(128, 'v');
  const std::string texts[] = {
      "",
      std::string(1, '\0'),
      "a = b\n",
      "a =b",
      "a =b\n",
      "a=b",
      "a = ",
      "a = \n",
      "a =\n\n\nb\n",
      " \t\n\v\f\r",
      "x = y = z\n",
      name64 + " = " + value128 + "\n",
      name64 + "n = " + value128 + "\n",
      name64 + " = " + value128 + "v\n",
      name64 + " =" + value128 + "\nab = c\n",
      "a =        " + value128 + "\n",
      std::string("a = b\0c = d\n", 12),
      std::string("a =b\n\0", 6),
      std::string("a =b\n\n\0", 7),
  };
  for (const std::string &text : texts) {
    expect_matches_c_scan(text);
    if (HasFailure()) return;
  }
}

TEST(RecordScan, MatchesTheCLibraryScanOnRandomTexts) {
  TextMaker maker(20240531);
  for (int i = 0; i < 1500; ++i) {
    expect_matches_c_scan(maker.random_bytes());
    expect_matches_c_scan(maker.record_lines());
    if (i % 4 == 0) expect_matches_c_scan(maker.short_lines());
    if (HasFailure()) return;
  }
  memset(bdinfo_dec, 0, sizeof bdinfo_dec);
}

// Without a bound the text is read up to its terminator and no further:
// placed at the very end of a page with an inaccessible page behind it, it
// is stepped through and walked whole (the word and chunk steps, which read
// ahead, are for bounded text only). Nor is anything read at or past a bound.
TEST(RecordScan, NothingIsReadPastTheTerminatorOrTheBound) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char *guard = static_cast<char *>(map) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  const struct {
    const char *text;
    int records;
  } cases[] = {{"a = b\n", 1}, {"name = value", 1}, {"a = b\nc = d\n", 2}, {"a = b\nc", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const size_t size = strlen(c.text) + 1;
    char *text = guard - size;
    memcpy(text, c.text, size);
    bdinfo::RecordStep step{};
    ASSERT_TRUE(bdinfo::scan_record(text, bdinfo::kUnboundedText, 0, &step));
    EXPECT_EQ(std::string(c.text).substr(0, step.name_length), std::string(text, step.name_length));
    int count = 0;
    bdinfo::walk_records(
        text, bdinfo::kUnboundedText,
        [](void *context, const bdinfo::RecordStep &) {
          return ++*static_cast<int *>(context) > 0;
        },
        &count);
    EXPECT_EQ(c.records, count);
  }
  // With a bound, a step that starts at it or past it finds nothing and
  // reads nothing there either.
  const char line[] = "a = b\n";
  const size_t limit = sizeof line - 1;  // no terminator: the bound ends the text
  char *bounded = guard - limit;
  memcpy(bounded, line, limit);
  for (size_t pos = limit; pos <= limit + 2; ++pos) {
    SCOPED_TRACE(pos);
    bdinfo::RecordStep step{};
    EXPECT_FALSE(bdinfo::scan_record(bounded, limit, pos, &step));
    EXPECT_FALSE(bdinfo::scan_record_bytewise(bounded, limit, pos, &step));
  }
  munmap(map, 2 * page);
}

}  // namespace
