// The image maker: which record texts it accepts, and the factory command's
// refusals (a clear message, no output file).
#include "image.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

TEST(ImageMaker, RecordTextTable) {
  struct Case {
    const char *name;
    std::string records;
    bool accepted;
    const char *message;
  } cases[] = {
      {"empty text", "", true, ""},
      {"two records", "mac = 00:11:22:33:44:55\nfactory = 1\n", true, ""},
      {"inner blanks and trailing blank", "a = b c \n", true, ""},
      {"name of 64", std::string(64, 'n') + " = v\n", true, ""},
      {"name of 65", std::string(65, 'n') + " = v\n", false, "name is longer than 64"},
      {"value of 128", "n = " + std::string(128, 'v') + "\n", true, ""},
      {"value of 129", "n = " + std::string(129, 'v') + "\n", false, "value is longer than 128"},
      {"no line end", "a = b", false, "line 1: missing line end"},
      {"empty value", "a = \nb = c\n", false, "line 1: the value is empty"},
      {"extra blank before value", "a =  b\n", false, "starts with white space"},
      {"missing blank after =", "a =b\n", false, "not of the form"},
      {"missing blank before =", "a= b\n", false, "not of the form"},
      {"blank line", "a = b\n\n", false, "line 2: not of the form"},
      {"tab in name", "a\tb = c\n", false, "white space"},
      {"zero byte in value", std::string("a = b\0c\n", 8), false, "zero byte"},
      {"too long for the payload", std::string(), false, "fit the payload"},
  };
  std::string &too_long = cases[sizeof cases / sizeof cases[0] - 1].records;
  while (too_long.size() < 56560) too_long += "k = 0123456789abcdef\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(bdimage::check_records(c.records, &error), c.accepted);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(ImageMaker, MacTextTable) {
  bdimage::Mac mac{};
  EXPECT_TRUE(bdimage::parse_mac("00:11:22:33:44:55", &mac));
  EXPECT_EQ(mac, (bdimage::Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_TRUE(bdimage::parse_mac("a0-B1-c2-D3-e4-F5", &mac));
  EXPECT_EQ(mac, (bdimage::Mac{0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}));
  EXPECT_TRUE(bdimage::parse_mac("001122334455", &mac));
  for (const char *bad : {"00:11:22:33:44", "00:11:22:33:44:55:66", "00:11:22:33:44:5g", ""}) {
    EXPECT_FALSE(bdimage::parse_mac(bad, &mac)) << bad;
  }
}

// Runs the command line through the shell; returns its exit status and
// puts its standard error into `err`.
int run(const std::string &command, std::string *err) {
  const std::string err_file = "image_test.err";
  const int status = system((command + " 2>" + err_file).c_str());
  std::ifstream in(err_file);
  err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ImageMaker, CommandRefusesBadInputWithoutWritingAnImage) {
  const std::string tool = BDINFO_IMAGE_TOOL;
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  std::ofstream("bad_records.txt") << "mac =00:11:22:33:44:55\n";
  std::ofstream("good_records.txt") << "mac = 00:11:22:33:44:55\n";
  unlink("out.img");
  std::string err;
  EXPECT_EQ(run(tool + " create --version 2 --records bad_records.txt --keys " + keys +
                    " --mac 00:11:22:33:44:55 -o out.img",
                &err),
            1);
  EXPECT_NE(err.find("bad_records.txt: record line 1"), std::string::npos) << err;
  EXPECT_NE(access("out.img", F_OK), 0);
  EXPECT_EQ(run(tool + " create --version 3 --records good_records.txt --keys " + keys +
                    " --mac 00:11:22:33:44:55 -o out.img",
                &err),
            2);
  EXPECT_EQ(run(tool + " create --version 2 --records good_records.txt --keys " + keys +
                    " --mac 00:11:22 -o out.img",
                &err),
            2);
  EXPECT_NE(access("out.img", F_OK), 0);

  // Without a mac record, --mac alone gives the plain field.
  std::ofstream("serial_records.txt") << "serial = SN-1\n";
  ASSERT_EQ(run(tool + " create --version 1 --records serial_records.txt --keys " + keys +
                    " --mac 00:11:22:33:44:66 -o out.img",
                &err),
            0)
      << err;
  // The gap behind the mac field and the sig_slot are left erased, so that
  // NOR flash can take a signature without an erase.
  std::ifstream image("out.img", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(image)),
                          std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 56982u);
  EXPECT_EQ(bytes.substr(56832, 6), std::string("\x00\x11\x22\x33\x44\x66", 6));
  EXPECT_EQ(bytes.substr(56838), std::string(16 + 128, '\xff'));
  EXPECT_EQ(run(tool + " inspect out.img --keys " + keys + " >inspect.txt", &err), 0) << err;
  std::ifstream in("inspect.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "version: 1\nmd5 block: valid\nmac field: 00:11:22:33:44:66\nrecords:\n"
            "serial = SN-1\n");
}

}  // namespace

namespace {

TEST(ImageMaker, InspectRefusesAVersionWithItsHighBitSet) {
  bdimage::Keys keys;
  std::string error;
  ASSERT_TRUE(bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &keys, &error)) << error;
  bdimage::Image image;
  ASSERT_TRUE(bdimage::make_image(keys, 2, "a = b\n", bdimage::Mac{}, &image, &error)) << error;
  image[0] = 0x80;  // version 0x80000002
  bdimage::Inspection inspection;
  EXPECT_FALSE(bdimage::inspect_image(keys, image, &inspection, &error));
  EXPECT_EQ("unknown image version 2147483650", error);
}

TEST(ImageMaker, EncryptedPrivateKeyIsRefusedWithoutAPrompt) {
  // The copy's RSA-1024 key is encrypted. On a terminal (script(1) gives
  // the command one), the maker must refuse it instead of asking for its
  // password and waiting.
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  ASSERT_EQ(0, system(("rm -rf enc_keys && cp -r " + keys +
                       " enc_keys && "
                       "openssl rsa -in enc_keys/rsa_priv.pem -aes128 -passout pass:factory "
                       "-out enc_keys/rsa_priv.pem 2>/dev/null")
                          .c_str()));
  std::ofstream("enc_records.txt") << "mac = 00:11:22:33:44:55\n";
  unlink("enc.img");
  const std::string command = std::string(BDINFO_IMAGE_TOOL) +
                              " create --version 1 --records enc_records.txt --keys enc_keys"
                              " --mac 00:11:22:33:44:55 -o enc.img";
  std::string err;
  const int status =
      run("sleep 1 | timeout 20 script -qec '" + command + "' /dev/null >enc.out", &err);
  std::ifstream in("enc.out");
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(1, status) << out;
  EXPECT_EQ(std::string::npos, out.find("pass phrase")) << out;
  EXPECT_NE(std::string::npos, out.find("rsa_priv.pem must hold an RSA-1024 private key")) << out;
  EXPECT_NE(0, access("enc.img", F_OK));
}

}  // namespace

namespace {

// A passphrase the library's build would refuse is refused by the factory
// too, naming its file; a copy of the build's set with one file spoilt.
TEST(ImageMaker, LoadKeysHoldsEachPassphraseToItsLengthAndForm) {
  const struct Case {
    const char *file;
    std::string content;
    const char *message;  // empty: loads
  } cases[] = {
      {"key_passphrase", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", ""},
      {"iv_passphrase", "short\n", "iv_passphrase must hold 32 characters"},
      {"key_passphrase", "ABCDEFGHIJKLMNOP RSTUVWXYZ012345\n",
       "key_passphrase must hold ASCII letters and digits only"},
      {"des_passphrase", "abc\tdefghijkl\n", "des_passphrase must hold printable ASCII"},
      {"des_passphrase", "abcdefghijklm\n\n", "des_passphrase must hold 13 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(0, system((std::string("rm -rf spoilt_keys && cp -r ") + BDINFO_TEST_KEYS_DIR +
                         " spoilt_keys")
                            .c_str()));
    std::ofstream(std::string("spoilt_keys/") + c.file, std::ios::binary) << c.content;
    bdimage::Keys keys;
    std::string error;
    EXPECT_EQ(bdimage::load_keys("spoilt_keys", &keys, &error), *c.message == '\0') << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
