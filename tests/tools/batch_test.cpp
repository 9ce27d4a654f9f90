// bdinfo-image batch: images of a device table that the shipped library
// reads back, the manifest's hashes, each refusal naming its line and
// column with nothing written, and an interrupted batch that leaves no
// partial image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "image.h"
#include "images.h"
#include "platform_files.h"
#include "run.h"

namespace {

using bdtest::Outcome;

using bdtest::sha256_hex;

class BatchTest : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_KEYS();
    char dir[] = "/tmp/bdinfo-batch-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
  }
  void TearDown() override {
    if (chdir(previous_) != 0) ADD_FAILURE() << "cannot leave " << dir_;
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  std::string write_table(const std::string &csv) {
    std::string path = dir_ + "/devices.csv";
    std::ofstream(path, std::ios::binary) << csv;
    return path;
  }

  std::vector<std::string> batch_args(const std::string &csv, int version,
                                      const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {"batch",
                                     "--devices",
                                     write_table(csv),
                                     "--keys",
                                     BDINFO_TEST_KEYS_DIR,
                                     "--version",
                                     std::to_string(version),
                                     "-o",
                                     dir_ + "/out"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string dir_;
  char previous_[4096] = {};
};

TEST_F(BatchTest, ThreeDevicesRoundTripThroughTheLibrary) {
  const std::string csv =
      "mac,serial,model\n"
      "00:11:22:33:44:55,SN-1,\"Board, rev \"\"C\"\"\"\n"
      "00-11-22-33-44-56,SN-2,Board rev D\r\n"
      "001122334457,SN-3,Board rev E\n";
  struct Device {
    const char *file;
    const char *mac_text;
    unsigned char mac[6];
    const char *listing;
  };
  const Device devices[] = {
      {"SN-1.img",
       "00:11:22:33:44:55",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
       "enc_fac_info:\ncount = 3\nmac = 00:11:22:33:44:55\nserial = SN-1\n"
       "model = Board, rev \"C\"\n"},
      {"SN-2.img",
       "00-11-22-33-44-56",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x56},
       "enc_fac_info:\ncount = 3\nmac = 00-11-22-33-44-56\nserial = SN-2\nmodel = Board rev D\n"},
      {"SN-3.img",
       "001122334457",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x57},
       "enc_fac_info:\ncount = 3\nmac = 001122334457\nserial = SN-3\nmodel = Board rev E\n"},
  };
  for (int version : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/out'").c_str()), 0);
    const Outcome run =
        bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(csv, version, {"--name-by", "serial"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    std::string manifest = "name,mac,sha256\n";
    ASSERT_EQ(chdir((dir_ + "/out").c_str()), 0);
    for (const Device &d : devices) {
      SCOPED_TRACE(d.file);
      const std::vector<unsigned char> image = bdtest::read_bytes(d.file);
      ASSERT_EQ(image.size(), size_t{BDINFO_SIZE});
      manifest += std::string(d.file) + "," + d.mac_text + "," + sha256_hex(image) + "\n";
      // The library reads it as the file bdinfo of its working directory.
      ASSERT_EQ(rename(d.file, "bdinfo"), 0);
      std::vector<char> listing(BDINFO_LIST_SIZE);
      EXPECT_EQ(bdinfo_list_entry(listing.data()), 0);
      EXPECT_STREQ(listing.data(), d.listing);
      EXPECT_EQ(bdinfo_version(), version);
      EXPECT_TRUE(std::equal(d.mac, d.mac + 6, bdinfo_ori + bdtest::layout::kMacOffset));
      ASSERT_EQ(rename("bdinfo", d.file), 0);
    }
    EXPECT_EQ(bdtest::read_bytes("manifest.csv"),
              std::vector<unsigned char>(manifest.begin(), manifest.end()));
    const std::vector<std::string> files = bdtest::directory_entries(".");
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{"SN-1.img", "SN-2.img", "SN-3.img", "manifest.csv",
                                     "SHA256SUMS", "manifest.txt"}));
    ASSERT_EQ(chdir(previous_), 0);
  }
}

TEST_F(BatchTest, EachRefusalNamesItsLineAndWritesNothing) {
  std::string wide_header = "mac";
  std::string wide_row = "00:11:22:33:44:55";
  for (int i = 0; i < 440; ++i) {
    wide_header += ",n" + std::to_string(i);
    wide_row += "," + std::string(128, 'v');
  }
  struct Case {
    const char *what;
    std::string csv;
    std::vector<std::string> more;
    std::string message;
  };
  const std::string h = "mac,serial,model\n";
  const std::string ok = "00:11:22:33:44:55,SN-1,Board\n";
  const Case cases[] = {
      {"no mac column", "serial,model\nSN-1,Board\n", {}, "line 1: the header has no mac column"},
      {"a blank in a name",
       "mac,ser ial\n00:11:22:33:44:55,x\n",
       {},
       "line 1, column 2: the name holds white space"},
      {"a repeated column",
       "mac,mac\n00:11:22:33:44:55,x\n",
       {},
       "line 1, column mac: a second column of that name"},
      {"too few fields",
       h + ok + "00:11:22:33:44:56,SN-2\n",
       {},
       "line 3: 2 fields, the header has 3"},
      {"an open quote",
       h + "00:11:22:33:44:55,\"SN-1,Board\n",
       {},
       "line 2: a quote is not closed"},
      {"a duplicate MAC",
       h + ok + "00-11-22-33-44-55,SN-2,Board\n",
       {},
       "line 3, column mac: the MAC address of line 2 again"},
      {"not a MAC", h + "00:11:22:33:44,SN-1,Board\n", {}, "line 2, column mac: not a MAC address"},
      {"an empty value",
       h + ok + "00:11:22:33:44:56,,Board\n",
       {},
       "line 3, column serial: the value is empty"},
      {"a leading blank",
       h + "00:11:22:33:44:55,SN-1, Board\n",
       {},
       "line 2, column model: the value starts with white space"},
      {"a value of 129",
       h + ok + "00:11:22:33:44:56," + std::string(129, 's') + ",B\n",
       {},
       "line 3, column serial: the value is longer than 128 characters"},
      {"records beyond the payload",
       wide_header + "\n" + wide_row + "\n",
       {},
       "line 2: the records do not fit the payload"},
      {"no naming column",
       h + ok,
       {"--name-by", "nope"},
       "line 1: the header has no column nope to name the images by"},
      {"a repeated image name",
       h + ok + "00:11:22:33:44:56,SN-2,Board\n",
       {"--name-by", "model"},
       "line 3, column model: the image name of line 2 again"},
      {"a name that is a path",
       h + "00:11:22:33:44:55,../x,Board\n",
       {"--name-by", "serial"},
       "line 2, column serial: the value cannot name a file"},
      {"no devices", h, {}, "no devices below the header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(c.csv, 2, c.more));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("bdinfo-image: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("devices.csv: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(access((dir_ + "/out").c_str(), F_OK), -1) << "something was written";
  }
}

TEST_F(BatchTest, AnExistingImageIsNeverOverwritten) {
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0755), 0);
  std::ofstream(dir_ + "/out/00-11-22-33-44-56.img") << "kept";
  const Outcome run = bdtest::run_program(
      BDINFO_IMAGE_TOOL,
      batch_args("mac\n00:11:22:33:44:55\n00:11:22:33:44:56\n", 2, {"--jobs", "1"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("00-11-22-33-44-56.img exists"), std::string::npos) << run.err;
  EXPECT_EQ(bdtest::directory_entries(dir_ + "/out"),
            std::vector<std::string>{"00-11-22-33-44-56.img"});
}

// Interrupts a long batch once its first progress line is out: the images
// finished by then are whole, nothing else is left behind, no manifest.
TEST_F(BatchTest, AnInterruptedBatchLeavesNoPartialImage) {
  std::string csv = "mac,serial\n";
  for (int i = 0; i < 5000; ++i) {
    char row[64];
    snprintf(row, sizeof row, "02:00:00:00:%02X:%02X,SN-%d\n", i >> 8, i & 255, i);
    csv += row;
  }
  std::vector<std::string> words = batch_args(csv, 2, {"--jobs", "1"});
  words.insert(words.begin(), BDINFO_IMAGE_TOOL);
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(err[1], 2) < 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  ASSERT_GT(pid, 0);
  std::string text;
  char c = 0;
  while (text.find('\n') == std::string::npos && read(err[0], &c, 1) == 1) text.push_back(c);
  EXPECT_NE(text.find("bdinfo-image: batch: 500 of 5000 images"), std::string::npos) << text;
  ASSERT_EQ(kill(pid, SIGINT), 0);
  while (read(err[0], &c, 1) == 1) text.push_back(c);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.find("interrupted after "), std::string::npos) << text;
  const std::vector<std::string> files = bdtest::directory_entries(dir_ + "/out");
  EXPECT_GE(files.size(), 500u);
  EXPECT_LT(files.size(), 5000u);
  for (const std::string &name : files) {
    SCOPED_TRACE(name);
    // No temporary file is left: only whole images under their own names.
    ASSERT_NE(name[0], '.');
    ASSERT_EQ(name.substr(name.size() - 4), ".img");
    bdimage::Inspection inspection;
    std::string error;
    const std::vector<unsigned char> bytes = bdtest::read_bytes(dir_ + "/out/" + name);
    ASSERT_TRUE(bdimage::inspect_image(*bdtest::test_keys(), bytes, &inspection, &error)) << error;
    EXPECT_TRUE(inspection.authentic);
  }
}

}  // namespace
