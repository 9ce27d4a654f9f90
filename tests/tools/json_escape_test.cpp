// The same record bytes through every JSON output of both commands:
// `bdinfo list --json` and `bdinfo doctor --json` over the library's view of
// the board, `bdinfo-image inspect --json` over the image file. All three
// escape alike, so that no control character of a record (a C1 control
// among them) reaches a terminal or a log viewer raw from any of them.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "images.h"
#include "json.h"
#include "platform_files.h"
#include "run.h"
#include "sandbox.h"

namespace {

using bdtest::Outcome;

class JsonEscapeTest : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }
};

// `text` with every "\u" written as "\\u": the doctor shows a record as its
// terminal text (the JSON escapes of the record, quotes and backslashes
// kept), which its report then writes as a JSON string of its own.
std::string escapes_escaped(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\u") == 0) out += '\\';
    out += text[i];
  }
  return out;
}

TEST_F(JsonEscapeTest, EveryCommandEscapesTheSameBytesAlike) {
  struct Case {
    const char *what;
    std::string value;  // the bytes of the mac record
    std::string json;   // the record's JSON string, between its quotes
  };
  const Case cases[] = {
      {"controls", "a\x01\x1f\tb\r", "a\\u0001\\u001F\\u0009b\\u000D"},
      {"DEL",
       "a\x7f"
       "b",
       "a\\u007Fb"},
      {"C1 controls, one before an escape sequence's text", "a\xc2\x9b[31m\xc2\x80\xc2\x9f",
       "a\\u009B[31m\\u0080\\u009F"},
      {"the first character behind the C1 controls",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"four bytes", "a\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80"},
      // U+00BF, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, U+10FFFF.
      {"the characters at the bounds of each form",
       "a\xc2\xbf\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f"
       "\xbf\xbf",
       "a\xc2\xbf\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f"
       "\xbf\xbf"},
      {"bytes outside UTF-8", "x\xe9y\xff", "x\\u00E9y\\u00FF"},
      {"overlong forms", "a\xc0\xaf\xe0\x80\xaf\xf0\x8f\xbf\xbf",
       "a\\u00C0\\u00AF\\u00E0\\u0080\\u00AF\\u00F0\\u008F\\u00BF\\u00BF"},
      {"a continuation byte above 0xBF", "a\xc3\xc0", "a\\u00C3\\u00C0"},
      {"a lead byte before DEL", "a\xc3\x7f", "a\\u00C3\\u007F"},
      {"a surrogate", "a\xed\xa0\x80", "a\\u00ED\\u00A0\\u0080"},
      {"beyond U+10FFFF", "a\xf4\x90\x80\x80", "a\\u00F4\\u0090\\u0080\\u0080"},
      {"a sequence cut short", "ok\xe2\x82", "ok\\u00E2\\u0082"},
      {"a third byte that is no continuation", "a\xe2\x82(", "a\\u00E2\\u0082("},
      {"a third byte above 0xBF", "a\xe2\x82\xc0", "a\\u00E2\\u0082\\u00C0"},
      {"overlong forms at their bounds", "a\xc1\xbf\xe0\x9f\xbf",
       "a\\u00C1\\u00BF\\u00E0\\u009F\\u00BF"},
      {"a lead byte above 0xF4", "a\xf5\x80\x80\x80", "a\\u00F5\\u0080\\u0080\\u0080"},
      {"quotes and a backslash", "say \"hi\" \\ x", "say \\\"hi\\\" \\\\ x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bdtest::reset_platform();
    const std::vector<unsigned char> image = bdtest::make_image(2, "mac = " + c.value + "\n");
    bdtest::write_bytes("bdinfo", image);  // the library's working-directory fallback

    const Outcome list = bdtest::run_cli({"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "{\"version\":2,\"records\":[{\"name\":\"mac\",\"value\":\"" + c.json + "\"}]}\n");

    const Outcome inspect = bdtest::run_program(
        BDINFO_IMAGE_TOOL, {"inspect", "bdinfo", "--keys", BDINFO_TEST_KEYS_DIR, "--json"});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_EQ(inspect.out,
              "{\"version\":2,\"authentic\":true,\"mac_field\":\"00:11:22:33:44:55\","
              "\"records\":[{\"name\":\"mac\",\"value\":\"" +
                  c.json + "\"}]}\n");

    const Outcome doctor = bdtest::run_cli({"doctor", "--json"});
    EXPECT_EQ(doctor.status, 1) << doctor.err;
    const std::string step =
        "{\"step\":\"mac\",\"status\":\"fail\",\"detail\":\"the mac record \\\"" +
        escapes_escaped(c.json) + "\\\" is no MAC address\"}";
    EXPECT_NE(doctor.out.find(step), std::string::npos) << step << "\nin:\n" << doctor.out;
  }
}

// The terminal text of a value: escapes whole or not at all, and always
// terminated within the buffer, however small.
TEST(EscapeControls, FillsItsBufferWithWholePiecesOnly) {
  const struct {
    const char *text;
    size_t size;
    const char *shown;
  } cases[] = {
      {"abc", 4, "abc"},
      {"abc", 3, "ab"},
      {"abc", 1, ""},
      {"a\x01", 8, "a\\u0001"},
      {"a\x01", 7, "a"},
      {"\x01", 7, "\\u0001"},
      {"\xc3\xa9x", 3, "\xc3\xa9"},
      {"\xc3\xa9x", 2, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.shown << " in " << c.size);
    char out[16];
    memset(out, 'x', sizeof out);
    bdtools::escape_controls(c.text, out, c.size);
    EXPECT_STREQ(out, c.shown);
    EXPECT_EQ(out[c.size], 'x') << "written past the size";
  }
  // No room at all: nothing written, not even a terminator.
  char none = 'x';
  bdtools::escape_controls("abc", &none, 0);
  EXPECT_EQ(none, 'x');
}

}  // namespace
