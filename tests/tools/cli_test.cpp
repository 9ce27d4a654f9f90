// The bdinfo command end to end: its own process over the shipped library,
// in a working directory whose file named bdinfo is the image (the host has
// no "/proc/mtd", so the library falls back to it).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "run.h"

namespace {

using bdtest::Outcome;
using bdtest::run_cli;

const char kRecords[] =
    "mac = 00:11:22:33:44:55\n"
    "fuuid = 0123456789ABCDEF\n"
    "serial = SN 0042 rev b\n"
    "mac = 66:77:88:99:AA:BB\n";

class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/bdinfo-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
    ASSERT_EQ(chdir(dir), 0);
  }

  void TearDown() override {
    unlink((dir_ + "/bdinfo").c_str());
    if (chdir(previous_) != 0) ADD_FAILURE() << "cannot leave " << dir_;
    rmdir(dir_.c_str());
  }

  static void put_image(const std::vector<unsigned char> &image) {
    std::ofstream("bdinfo", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
  }

  // The listing as the library itself gives it to a caller in this directory.
  static std::string library_listing() {
    std::vector<char> listing(BDINFO_LIST_SIZE);
    if (bdinfo_list_entry(listing.data()) != 0) return "(the library refused the image)";
    return listing.data();
  }

  std::string dir_;
  char previous_[4096] = {};
};

TEST_F(CliTest, SubcommandsReadTheImage) {
  BDTEST_REQUIRE_KEYS();
  struct Case {
    int version;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {2, {"version"}, "2\n"},
      {1, {"version"}, "1\n"},
      {2, {"get", "mac"}, "00:11:22:33:44:55\n"},  // the first of two "mac" records
      {1, {"get", "mac"}, "00:11:22:33:44:55\n"},
      {2, {"get", "serial"}, "SN 0042 rev b\n"},
      {2, {"get", "fuuid"}, "0123456789ABCDEF\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << ": " << c.args.back());
    put_image(bdtest::make_image(c.version, kRecords));
    const Outcome run = run_cli(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CliTest, GetOfAMissingRecordFailsWithOneLine) {
  BDTEST_REQUIRE_KEYS();
  put_image(bdtest::make_image(2, kRecords));
  for (const char *name : {"nothing", "ma", "mac ", ""}) {
    SCOPED_TRACE(testing::Message() << "name \"" << name << "\"");
    const Outcome run = run_cli({"get", name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("bdinfo: get: no record named \"") + name + "\"\n");
  }
}

TEST_F(CliTest, GetOfSeveralNamesAnswersAllOrNothing) {
  BDTEST_REQUIRE_KEYS();
  put_image(bdtest::make_image(2, kRecords));
  struct Case {
    std::vector<std::string> names;
    int status;
    std::string out;
    std::string err;
  };
  const std::string missing = "bdinfo: get: no record named ";
  const Case cases[] = {
      {{"mac", "serial"}, 0, "00:11:22:33:44:55\nSN 0042 rev b\n", ""},
      {{"serial", "fuuid", "mac"}, 0, "SN 0042 rev b\n0123456789ABCDEF\n00:11:22:33:44:55\n", ""},
      {{"mac", "serial", "mac"}, 0, "00:11:22:33:44:55\nSN 0042 rev b\n00:11:22:33:44:55\n", ""},
      {{"mac", "nothing", "serial"}, 1, "", missing + "\"nothing\"\n"},
      {{"mac", "serial", "nothing"}, 1, "", missing + "\"nothing\"\n"},
      {{"first", "mac", "second"}, 1, "", missing + "\"first\"\n"},
  };
  // More names than the command keeps values for: the rest are looked up
  // again when printed.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  Case many{{}, 0, "", ""};
  for (int i = 0; i < 300; ++i) {
    const bool serial = i % 7 == 3;
    many.names.push_back(serial ? "serial" : "mac");
    many.out += serial ? "SN 0042 rev b\n" : "00:11:22:33:44:55\n";
  }
  all.push_back(many);
  many.names.push_back("nothing");
  many.status = 1;
  many.out = "";
  many.err = missing + "\"nothing\"\n";
  all.push_back(many);
  for (const Case &c : all) {
    std::vector<std::string> args = {"get"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome run = run_cli(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CliTest, ListIsTheLibraryListing) {
  BDTEST_REQUIRE_KEYS();
  // Records of the longest name and value, as many as the payload holds.
  std::string full;
  const std::string line = std::string(64, 'n') + " = " + std::string(128, 'v') + "\n";
  while (full.size() + line.size() < BDINFO_PAYLOAD_SIZE) full += line;
  struct Case {
    const char *what;
    int version;
    std::string records;
    std::string listing;  // when known in advance
  };
  const Case cases[] = {
      {"version 2", 2, "mac = 00:11:22:33:44:55\nfactory = 1\n",
       "enc_fac_info:\ncount = 2\nmac = 00:11:22:33:44:55\nfactory = 1\n"},
      {"version 1", 1, kRecords, ""},
      {"no records", 2, "", "enc_fac_info:\ncount = 0\n"},
      {"a full payload", 2, full, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    put_image(bdtest::make_image(c.version, c.records));
    const Outcome run = run_cli({"list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, library_listing());
    if (!c.listing.empty()) {
      EXPECT_EQ(run.out, c.listing);
    }
  }
}

TEST_F(CliTest, RecordsEndWithThePayload) {
  BDTEST_REQUIRE_KEYS();
  // Records to the payload's last byte and "factory = 1\n" in the 12 bytes
  // behind it, which no record comes from: "factory" is no record, the last
  // one is whole, and get, list and list --json agree on them.
  const std::string records = bdtest::filling_the_payload("mac = 00:11:22:33:44:55\n");
  const std::string last = bdtest::last_filling_value("mac = 00:11:22:33:44:55\n");
  const size_t count = static_cast<size_t>(std::count(records.begin(), records.end(), '\n'));
  std::string json_records;
  for (size_t at = 0; at < records.size();) {
    const size_t separator = records.find(" = ", at);
    const size_t end = records.find('\n', at);
    json_records += std::string(at == 0 ? "" : ",") + "{\"name\":\"" +
                    records.substr(at, separator - at) + "\",\"value\":\"" +
                    records.substr(separator + 3, end - separator - 3) + "\"}";
    at = end + 1;
  }
  for (int version : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    put_image(bdtest::make_image_with_gap(version, records, "factory = 1\n"));
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string out;
      std::string err;
    };
    const Case cases[] = {
        {{"get", "factory"}, 1, "", "bdinfo: get: no record named \"factory\"\n"},
        {{"get", "mac", "factory"}, 1, "", "bdinfo: get: no record named \"factory\"\n"},
        {{"get", "z"}, 0, last + "\n", ""},
        {{"get", "mac", "z"}, 0, "00:11:22:33:44:55\n" + last + "\n", ""},
        {{"list"}, 0, "enc_fac_info:\ncount = " + std::to_string(count) + "\n" + records, ""},
        {{"list", "--json"},
         0,
         "{\"version\":" + std::to_string(version) + ",\"records\":[" + json_records + "]}\n",
         ""},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      const Outcome run = run_cli(c.args);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// Reads JSON text back with Python's parser, strictly as UTF-8, and returns
// the version and each name and value as lines of hex code points.
Outcome parse_json(const std::string &json) {
  static const char kReader[] =
      "import json, sys\n"
      "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "assert sorted(d) == ['records', 'version'] and type(d['version']) is int\n"
      "print(d['version'])\n"
      "for r in d['records']:\n"
      "    assert sorted(r) == ['name', 'value']\n"
      "    for s in (r['name'], r['value']):\n"
      "        print(' '.join('%x' % ord(c) for c in s))\n";
  return bdtest::run_program(BDINFO_PYTHON, {"-c", kReader}, json);
}

std::string code_points(const std::u32string &text) {
  std::ostringstream out;
  out << std::hex;
  for (size_t i = 0; i < text.size(); ++i) out << (i == 0 ? "" : " ") << uint32_t{text[i]};
  return out.str();
}

TEST_F(CliTest, ListJsonReadsBackAsTheRecords) {
  BDTEST_REQUIRE_KEYS();
  if (std::string(BDINFO_PYTHON).empty()) GTEST_SKIP() << "no python3 to parse JSON with";
  struct Record {
    std::string name;  // the bytes stored
    std::string value;
    std::u32string name_back;  // the characters a JSON reader gets
    std::u32string value_back;
  };
  const std::vector<Record> records = {
      {"mac", "00:11:22:33:44:55", U"mac", U"00:11:22:33:44:55"},
      {"quotes", "say \"hi\" \\ back\\slash", U"quotes", U"say \"hi\" \\ back\\slash"},
      {"controls",
       "a\tb\x01\x1f\x7f"
       "c\r",
       U"controls",
       U"a\tb\x01\x1f\x7f"
       "c\r"},
      {"utf8", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", U"utf8", U"\u00e9 \u20ac \U0001F600"},
      {"c1", "\xc2\x85\xc2\x9b[31m\xc2\xa0", U"c1", U"\u0085\u009b[31m\u00a0"},
      // Bytes outside valid UTF-8 come back as the characters of their values.
      {"lone", "x\xe9y\xff", U"lone", U"x\u00e9y\u00ff"},
      {"overlong", "\xc0\xaf", U"overlong", U"\u00c0\u00af"},
      {"surrogate", "\xed\xa0\x80", U"surrogate", U"\u00ed\u00a0\u0080"},
      {"beyond", "\xf4\x90\x80\x80", U"beyond", U"\u00f4\u0090\u0080\u0080"},
      {"cut", "ok\xe2\x82", U"cut", U"ok\u00e2\u0082"},
      {"n\"a\\m=e\x01\xe9", "v", U"n\"a\\m=e\x01\u00e9", U"v"},
      {"mac", "66:77:88:99:AA:BB", U"mac", U"66:77:88:99:AA:BB"},  // names may repeat
  };
  std::string text;
  for (const Record &r : records) text += r.name + " = " + r.value + "\n";
  for (int version : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    put_image(bdtest::make_image(version, text));
    const Outcome run = run_cli({"list", "--json"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    const Outcome parsed = parse_json(run.out);
    ASSERT_EQ(parsed.status, 0) << parsed.err << "\n" << run.out;
    std::string expected = std::to_string(version) + "\n";
    for (const Record &r : records) {
      expected += code_points(r.name_back) + "\n" + code_points(r.value_back) + "\n";
    }
    EXPECT_EQ(parsed.out, expected);
  }
}

// Control characters never reach the output raw, DEL and the C1 controls
// (U+0080 to U+009F, the two bytes 0xC2 0x80 to 0xC2 0x9F) included: a
// terminal or a log viewer showing the JSON would act on them.
TEST_F(CliTest, ListJsonEscapesEveryControlCharacter) {
  BDTEST_REQUIRE_KEYS();
  put_image(bdtest::make_image(2,
                               "del = a\x7f"
                               "b\nc1 = \xc2\x85\xc2\x9b[31m\n"));
  const Outcome run = run_cli({"list", "--json"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\"version\":2,\"records\":[{\"name\":\"del\",\"value\":\"a\\u007Fb\"},"
            "{\"name\":\"c1\",\"value\":\"\\u0085\\u009B[31m\"}]}\n");
}

TEST_F(CliTest, ListJsonOfAnImageWithoutRecords) {
  BDTEST_REQUIRE_KEYS();
  put_image(bdtest::make_image(2, ""));
  const Outcome run = run_cli({"list", "--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"version\":2,\"records\":[]}\n");
}

TEST_F(CliTest, RefusedImageFailsWithTheLibraryLogLines) {
  BDTEST_REQUIRE_KEYS();
  std::vector<unsigned char> v2 = bdtest::make_image(2, kRecords);
  std::vector<unsigned char> v1 = bdtest::make_image(1, kRecords);
  v2[100] ^= 0x01;    // inside the signed payload
  v1[56600] ^= 0x01;  // inside the digested gap
  std::vector<unsigned char> v3 = bdtest::make_image(2, kRecords);
  v3[3] = 3;
  const std::string sign_lines =
      "bdinfo: bdinfo:bdinfo_sign_check(N)rsa verify error\n"
      "bdinfo: bdinfo:bdinfo_read(N)sign check error\n";
  const std::string md5_lines = "bdinfo: bdinfo:bdinfo_read(N)md5 check error\n";
  const std::string read_lines =
      "bdinfo: bdinfo:__bdinfo_read(N)read from bdinfo failed\n"
      "bdinfo: bdinfo:bdinfo_read(N)error\n";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // An image that cannot be read is told apart: where the library looked,
  // why it failed, and where to look next.
  const std::string looked = std::string(
                                 "the board information image cannot be read: there is no "
                                 "\"/proc/mtd\" to find \"bdinfo\" in, and the file bdinfo in ") +
                             cwd;
  const std::string doctor = "; \"bdinfo doctor\" explains step by step what the library sees";
  struct Case {
    const char *what;
    std::vector<unsigned char> image;
    std::string log;
    std::string message;  // the command's own line, after "bdinfo: COMMAND: "
    bool file = true;     // false: no file at all
  };
  const std::string not_loaded = "the board information image does not load";
  const Case cases[] = {
      {"tampered version 2", v2, sign_lines, not_loaded},
      {"tampered version 1", v1, md5_lines, not_loaded},
      {"unknown version", v3, "", not_loaded},
      {"short image", std::vector<unsigned char>(v2.begin(), v2.end() - 1), read_lines,
       looked + " holds " + std::to_string(v2.size() - 1) + " bytes, not the image's " +
           std::to_string(v2.size()) + doctor},
      {"empty file",
       {},
       read_lines,
       looked + " holds 0 bytes, not the image's " + std::to_string(v2.size()) + doctor},
      {"no image",
       {},
       read_lines,
       looked + " does not open (No such file or directory)" + doctor,
       false},
  };
  // Several names make one load: the loader's lines come once.
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"get", "mac"}, {"get", "mac", "serial"}, {"list"}, {"list", "--json"}};
  for (const Case &c : cases) {
    unlink("bdinfo");
    if (c.file) put_image(c.image);
    for (const auto &args : commands) {
      SCOPED_TRACE(testing::Message() << c.what << ": " << args.front() << " " << args.back());
      const Outcome run = run_cli(args);
      EXPECT_EQ(run.status, 3) << "the image does not load";
      EXPECT_EQ(run.out, "");
      // The loader's lines once, then the command's own line.
      EXPECT_EQ(bdtest::without_line_numbers(run.err),
                c.log + "bdinfo: " + args.front() + ": " + c.message + "\n");
    }
  }
}

// A script tells a record that is not there (1) from an image that does not
// load (3), also with --default, which stands in for absent records only.
TEST_F(CliTest, GetWithADefaultTellsAnAbsentRecordFromAForgedImage) {
  BDTEST_REQUIRE_KEYS();
  std::vector<unsigned char> forged = bdtest::make_image(2, kRecords);
  forged[100] ^= 0x01;
  struct Case {
    const char *what;
    bool forged;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"absent record", false, {"get", "region"}, 1, ""},
      {"absent record, default", false, {"get", "--default", "EU", "region"}, 0, "EU\n"},
      {"present and absent, default",
       false,
       {"get", "--default", "EU", "mac", "region"},
       0,
       "00:11:22:33:44:55\nEU\n"},
      {"present record, default",
       false,
       {"get", "--default", "EU", "mac"},
       0,
       "00:11:22:33:44:55\n"},
      {"forged image", true, {"get", "region"}, 3, ""},
      {"forged image, default", true, {"get", "--default", "EU", "region"}, 3, ""},
      {"default without a value", false, {"get", "--default"}, 2, ""},
      {"default without a name", false, {"get", "--default", "EU"}, 2, ""},
      // As every getopt_long program takes its options.
      {"default joined by =", false, {"get", "--default=EU", "region"}, 0, "EU\n"},
      {"default after the name", false, {"get", "region", "--default", "EU"}, 0, "EU\n"},
      {"-- ends the options", false, {"get", "--default", "EU", "--", "--default"}, 0, "EU\n"},
      {"a name after -- is a name", false, {"get", "--", "--default"}, 1, ""},
      {"abbreviated option", false, {"get", "--def", "EU", "region"}, 0, "EU\n"},
      {"empty default", false, {"get", "--default=", "region"}, 0, "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    put_image(c.forged ? forged : bdtest::make_image(2, kRecords));
    const Outcome run = run_cli(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
}

// The public keys the firmware carries, as fingerprints anyone can compute
// from the provisioning set's PEM files: SHA-256 of the DER
// SubjectPublicKeyInfo.
TEST_F(CliTest, VersionShowsTheFingerprintsOfThePublicKeys) {
  BDTEST_REQUIRE_KEYS();
  std::string want = "bdinfo " BDINFO_VERSION "\n";
  const char *names[][2] = {{"RSA_PUB", "rsa_pub.pem"},
                            {"NEW_RSA_PUB", "new_rsa_pub.pem"},
                            {"RSA_SIGN_PUB", "rsa_sign_pub.pem"}};
  for (const auto &name : names) {
    const std::string pem = bdtest::read_file(std::string(BDINFO_TEST_KEYS_DIR) + "/" + name[1]);
    BIO *source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    RSA *key = strcmp(name[0], "RSA_PUB") == 0
                   ? PEM_read_bio_RSAPublicKey(source, nullptr, nullptr, nullptr)
                   : PEM_read_bio_RSA_PUBKEY(source, nullptr, nullptr, nullptr);
    BIO_free(source);
    ASSERT_NE(key, nullptr);
    unsigned char *der = nullptr;
    const int length = i2d_RSA_PUBKEY(key, &der);
    RSA_free(key);
    const std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    want += std::string(name[0]) + " sha256:" + bdtest::sha256_hex(bytes) + "\n";
  }
  want += "keys: the development set of this build (for development only, never for devices)\n";
  const Outcome run = run_cli({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, want);
}

TEST_F(CliTest, UsageErrorsExitTwoWithTheUsageOnStderr) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"--bogus"},
      {"get"},
      {"list", "--yaml"},
      {"list", "--json=yes"},
      {"list", "extra"},
      {"get", "--bogus", "mac"},
      {"get", "-x", "mac"},
      {"version", "2"},
      {"check", "now"},
      {"check-uuid", "x"},
      {"debug", "on"},
      {"sign"},
      {"sign", "a", "b"},
      {"help", "bogus"},
      {"help", "get", "list"},
      {"doctor", "--yaml"},
      {"doctor", "extra"},
      {"--version", "x"},
  };
  for (const auto &args : cases) {
    std::string line;
    for (const std::string &a : args) line += a + " ";
    SCOPED_TRACE(line);
    const Outcome run = run_cli(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("bdinfo: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\nUsage: bdinfo "), std::string::npos) << run.err;
    // The usage of the subcommand alone, when there is one.
    const char *sub = args.empty() ? "" : args[0].c_str();
    const bool subcommand =
        !args.empty() && sub[0] != '-' && strcmp(sub, "bogus") != 0 && strcmp(sub, "help") != 0;
    if (subcommand) {
      EXPECT_NE(run.err.find("\nUsage: bdinfo " + args[0]), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("Commands:"), std::string::npos) << run.err;
    }
  }
}

// What the first line says: each fault of an option its own message.
TEST_F(CliTest, OptionFaultsAreNamedApart) {
  const struct {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"get", "-x", "mac"}, "bdinfo: get: unknown option -x"},
      {{"list", "-jx"}, "bdinfo: list: unknown option -x"},
      {{"list", "-j\x7f"}, "bdinfo: list: unknown option -\x7f"},
      {{"list", "-j\x01"}, "bdinfo: list: unknown option -\x01"},
      // A character outside ASCII: the argument that holds it.
      {{"list", "-\xc3\xa9"}, "bdinfo: list: unknown option -\xc3\xa9"},
      {{"list", "-j\xc3\xa9"}, "bdinfo: list: unknown option -j\xc3\xa9"},
      {{"list", "-\xa9", "extra"}, "bdinfo: list: unknown option -\xa9"},
      {{"list", "--json", "-\xc3\xa9"}, "bdinfo: list: unknown option -\xc3\xa9"},
      {{"get", "--bogus", "mac"}, "bdinfo: get: unknown option --bogus"},
      {{"get", "--bogus=1", "mac"}, "bdinfo: get: unknown option --bogus=1"},
      {{"get", "--default"}, "bdinfo: get: --default takes a value"},
      {{"get", "-d"}, "bdinfo: get: -d takes a value"},
      {{"list", "--json=yes"}, "bdinfo: list: --json takes no value"},
      {{"list", "--js=yes"}, "bdinfo: list: --json takes no value"},
      {{"doctor", "--help="}, "bdinfo: doctor: --help takes no value"},
      {{"list", "--=yes"}, "bdinfo: list: unknown option --=yes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome run = run_cli(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line);
  }
}

// An unknown command is named in the first line, as given.
TEST_F(CliTest, UnknownCommandsAreNamed) {
  const struct {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"bogus"}, "bdinfo: unknown command \"bogus\""},
      {{"help", "bogus"}, "bdinfo: no command named \"bogus\""},
      {{"help", "--", "bogus"}, "bdinfo: no command named \"bogus\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome run = run_cli(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line);
  }
}

TEST_F(CliTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: bdinfo COMMAND [ARGUMENT...]\n"},
      {{"-h"}, "Usage: bdinfo COMMAND [ARGUMENT...]\n"},
      {{"help"}, "Usage: bdinfo COMMAND [ARGUMENT...]\n"},
      {{"help", "get"}, "Usage: bdinfo get [--default VALUE] NAME [NAME...]\n"},
      {{"help", "--", "get"}, "Usage: bdinfo get [--default VALUE] NAME [NAME...]\n"},
      {{"help", "--"}, "Usage: bdinfo COMMAND [ARGUMENT...]\n"},
      {{"help", "list"}, "Usage: bdinfo list [--json]\n"},
      {{"help", "version"}, "Usage: bdinfo version\n"},
      {{"help", "check"}, "Usage: bdinfo check\n"},
      {{"help", "check-uuid"}, "Usage: bdinfo check-uuid\n"},
      {{"help", "debug"}, "Usage: bdinfo debug\n"},
      {{"help", "sign"}, "Usage: bdinfo sign BASE64\n"},
      {{"help", "doctor"}, "Usage: bdinfo doctor [--json]\n"},
      {{"--version"}, "bdinfo " BDINFO_VERSION "\nRSA_PUB sha256:"},
      // --help of every subcommand, wherever it stands, before the image is
      // read (there is none here).
      {{"get", "--help"}, "Usage: bdinfo get [--default VALUE] NAME [NAME...]\n"},
      {{"get", "mac", "-h"}, "Usage: bdinfo get [--default VALUE] NAME [NAME...]\n"},
      {{"list", "--json", "--help"}, "Usage: bdinfo list [--json]\n"},
      {{"version", "--help"}, "Usage: bdinfo version\n"},
      {{"check", "--help"}, "Usage: bdinfo check\n"},
      {{"check-uuid", "--help"}, "Usage: bdinfo check-uuid\n"},
      {{"debug", "--help"}, "Usage: bdinfo debug\n"},
      {{"sign", "--help"}, "Usage: bdinfo sign BASE64\n"},
      {{"doctor", "--help"}, "Usage: bdinfo doctor [--json]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const Outcome run = run_cli(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind(c.starts, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
    // A subcommand's --help prints its help and does nothing else.
    if (c.args.size() > 1 && c.args.front() != "help") {
      EXPECT_EQ(run.out, run_cli({"help", c.args.front()}).out);
    }
  }
}

// Whether an address-space limit set in a child process binds it: qemu-user,
// which runs the suites of cross builds, accepts RLIMIT_AS without applying
// it (the limit would bound the emulator, not the emulated program).
bool address_limits_bind() {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlim_t size = 64ul << 20;
    const rlimit limit = {size, size};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    void *map =
        mmap(nullptr, 4 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    _exit(map == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Under an address-space limit every allocation may fail, in the dynamic
// loader, in libcrypto or in the C library. Walks the limit from where the
// command can just be loaded up to where it succeeds: at each limit where the
// command starts at all, a run either exits 1 or 3 with a message and prints
// nothing, or gives the whole answer; none dies of a signal.
TEST_F(CliTest, AllocationFailuresExitOneWithAMessage) {
  BDTEST_REQUIRE_KEYS();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  if (!address_limits_bind()) GTEST_SKIP() << "address-space limits do not bind here (qemu-user)";
#if defined(BDINFO_COVERAGE_BUILD)
  GTEST_SKIP() << "the walk is for the shipped build, not a coverage-instrumented one";
#endif
  put_image(bdtest::make_image(2, kRecords));
  const std::vector<std::vector<std::string>> commands = {
      {"list", "--json"}, {"get", "mac", "serial"}, {"version"}};
  for (const auto &args : commands) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome unlimited = run_cli(args);
    ASSERT_EQ(unlimited.status, 0);
    // A limit that lets the command succeed, by doubling; then by bisection
    // the greatest limit at which the dynamic loader still refuses it and
    // the least at which it succeeds.
    unsigned long long works = 1ull << 20;
    while (run_cli(args, "", works).status != 0) {
      works *= 2;
      ASSERT_LE(works, 1ull << 36) << "no address-space limit lets the command run";
    }
    unsigned long long refused = 0;
    for (unsigned long long high = works; high - refused > 4096;) {
      const unsigned long long middle = refused + (high - refused) / 2;
      (run_cli(args, "", middle).status == 127 ? refused : high) = middle;
    }
    for (unsigned long long low = refused; works - low > 4096;) {
      const unsigned long long middle = low + (works - low) / 2;
      (run_cli(args, "", middle).status == 0 ? works : low) = middle;
    }
    int failures = 0;
    for (unsigned long long limit = refused; limit <= works; limit += 4096) {
      // Where even help (no library call, no allocation of its own) cannot
      // start, the dynamic loader or the C library's start-up ran out of
      // address space before the command had a say.
      if (run_cli({"help"}, "", limit).status != 0) continue;
      const Outcome run = run_cli(args, "", limit);
      SCOPED_TRACE(testing::Message() << "limit " << limit << ": " << run.err);
      if (run.status == 0) {
        EXPECT_EQ(run.out, unlimited.out);
        continue;
      }
      ++failures;
      // A load that fails for want of memory is one that does not load (3).
      EXPECT_TRUE(run.status == 1 || run.status == 3) << run.status;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.rfind("bdinfo: ", 0), 0u);
      EXPECT_EQ(run.err.back(), '\n');
    }
    EXPECT_GT(failures, 0) << "no limit made an allocation of the command fail";
  }
}

}  // namespace
