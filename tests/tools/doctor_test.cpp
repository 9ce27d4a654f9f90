// bdinfo doctor in the sandbox, where the library sees a "bdinfo" partition,
// a flash identifier and firmware markers: one row per verdict, with the exit
// status, the step that fails, and no secret in any output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "run.h"
#include "sandbox.h"

namespace {

using bdtest::Outcome;
using bdtest::run_cli;

const char kFlashId[] = "0123456789ABCDEF\n";
const char kRecords[] =
    "mac = 00:11:22:33:44:55\n"
    "fuuid = 0123456789ABCDEF\n"
    "hmac = device-hmac-value\n"
    "serial = serial-value-42\n";

// Everything the doctor must never print: record values other than mac, the
// flash identifier, the debug token, the provisioning secrets.
std::vector<std::string> secrets() {
  std::vector<std::string> all = {"0123456789ABCDEF", "device-hmac-value", "serial-value-42",
                                  bdtest::debug_token(kFlashId, "device-hmac-value")};
  for (const char *name : {"key_passphrase", "iv_passphrase", "des_passphrase", "dbg_suffix"}) {
    std::string value = bdtest::read_file(std::string(BDINFO_TEST_KEYS_DIR) + "/" + name);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    all.push_back(value);
  }
  all.push_back("PRIVATE KEY");
  return all;
}

class DoctorTest : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }
};

enum class Place {
  kPartition,
  kWorkingDirectory,
  kNowhere,
  // The partition mtd3, listed behind a "/proc/mtd" line longer than the
  // lookup's line buffer whose remainder reads as a line naming mtd7.
  kBehindALongTableLine,
  // The partition mtd3 a character device that is not MTD (/dev/zero).
  kCharacterDevice,
};

// A "/proc/mtd" whose second line is cut by a 4,096-byte line buffer just
// before text that names the partition as mtd7; the partition is mtd3.
std::string table_with_a_long_line() {
  std::string table = "dev:    size   erasesize  name\n";
  std::string long_line = "mtd0: 00010000 00001000 \"";
  long_line.append(4095 - long_line.size(), 'x');
  table += long_line + "mtd7: 00010000 00001000 \"bdinfo\"\n";
  table += "mtd3: 00010000 00001000 \"bdinfo\"\n";
  return table;
}

TEST_F(DoctorTest, EachVerdictNamesItsStep) {
  const std::vector<unsigned char> good = bdtest::make_image(2, kRecords);
  std::vector<unsigned char> tampered = good;
  tampered[100] ^= 0x01;
  std::vector<unsigned char> tampered_v1 = bdtest::make_image(1, kRecords);
  tampered_v1[56600] ^= 0x01;
  std::vector<unsigned char> version3 = good;
  version3[3] = 3;
  std::vector<unsigned char> mac_differs = good;
  mac_differs[bdtest::layout::kMacOffset + 5] ^= 0x01;
  // No mac record, records to the payload's last byte and "factory = 1\n"
  // in the 12 bytes behind it, which are no record: no factory board.
  const std::string no_mac = "fuuid = 0123456789ABCDEF\nhmac = device-hmac-value\n";
  const std::string filled = bdtest::filling_the_payload(no_mac);
  const std::string filled_count = std::to_string(std::count(filled.begin(), filled.end(), '\n'));
  const std::string no_factory_board =
      "no mac record, and the board is no factory board (bdinfo check fails on release "
      "firmware)";
  struct Case {
    const char *what;
    Place place;
    std::vector<unsigned char> image;
    const char *flash_id;
    int status;
    const char *failed;                  // the step that fails, or nullptr
    std::vector<std::string> lines;      // lines the text report holds
    std::vector<std::string> json = {};  // text the JSON report holds
  };
  const Case cases[] = {
      {"good",
       Place::kPartition,
       good,
       kFlashId,
       0,
       nullptr,
       {"[ok]   mtd-table: \"/proc/mtd\" lists \"bdinfo\" as mtd3",
        "[ok]   device: /dev/mtd3 opened", "[ok]   read: 56982 bytes",
        "[ok]   version: 2 (RSA-2048 signature, AES-256-CBC)",
        "[ok]   authentication: the signature verifies", "[ok]   records: 4",
        "[ok]   mac: 00:11:22:33:44:55; the plain mac field agrees",
        "[ok]   flash-chip: the fuuid record matches this flash chip",
        "[info] firmware: neither release nor development marker", "[info] debug: not allowed",
        "the board information is sound"}},
      {"working-directory fallback",
       Place::kWorkingDirectory,
       good,
       kFlashId,
       0,
       nullptr,
       {"[info] device: working-directory fallback: the file bdinfo in /tmp/bdinfo-work"}},
      {"no image anywhere", Place::kNowhere, {}, kFlashId, 1, "device", {}},
      {"erased",
       Place::kPartition,
       std::vector<unsigned char>(good.size(), 0xFF),
       kFlashId,
       1,
       "content",
       {"[FAIL] content: erased (no board information was written)"}},
      {"blank",
       Place::kPartition,
       std::vector<unsigned char>(good.size(), 0x00),
       kFlashId,
       1,
       "content",
       {"[FAIL] content: blank (all bytes are zero)"}},
      {"short",
       Place::kPartition,
       std::vector<unsigned char>(good.begin(), good.end() - 1),
       kFlashId,
       1,
       "read",
       {"[FAIL] read: short: 56981 of 56982 bytes"}},
      {"wrong version",
       Place::kPartition,
       version3,
       kFlashId,
       1,
       "version",
       {"[FAIL] version: 3, which is neither 1 nor 2"}},
      {"tampered",
       Place::kPartition,
       tampered,
       kFlashId,
       1,
       "authentication",
       {"[FAIL] authentication: the signature check fails (the image was changed or signed with "
        "another key)",
        "       log: bdinfo:bdinfo_sign_check(N)rsa verify error",
        "       log: bdinfo:bdinfo_read(N)sign check error"}},
      {"tampered version 1",
       Place::kPartition,
       tampered_v1,
       kFlashId,
       1,
       "authentication",
       {"[FAIL] authentication: the digest check fails (the image was changed or made with "
        "another key)",
        "       log: bdinfo:bdinfo_read(N)md5 check error"}},
      {"mac field differs",
       Place::kPartition,
       mac_differs,
       kFlashId,
       0,
       nullptr,
       {"[warn] mac: 00:11:22:33:44:55; the plain mac field holds 00:11:22:33:44:54 (bdinfo "
        "check repairs it on release firmware)"}},
      {"foreign chip",
       Place::kPartition,
       good,
       "FEDCBA9876543210\n",
       1,
       "flash-chip",
       {"[FAIL] flash-chip: foreign chip: the fuuid record does not match this flash chip"}},
      {"no flash identifier", Place::kPartition, good, nullptr, 1, "flash-chip", {}},
      {"factory record behind a full payload, version 2",
       Place::kPartition,
       bdtest::make_image_with_gap(2, filled, "factory = 1\n"),
       kFlashId,
       1,
       "mac",
       {"[ok]   records: " + filled_count, "[FAIL] mac: " + no_factory_board},
       {"{\"step\":\"records\",\"status\":\"ok\",\"detail\":\"" + filled_count + "\"}",
        "{\"step\":\"mac\",\"status\":\"fail\",\"detail\":\"" + no_factory_board + "\"}]"}},
      {"factory record behind a full payload, version 1",
       Place::kPartition,
       bdtest::make_image_with_gap(1, filled, "factory = 1\n"),
       kFlashId,
       1,
       "mac",
       {"[ok]   records: " + filled_count, "[FAIL] mac: " + no_factory_board},
       {"{\"step\":\"records\",\"status\":\"ok\",\"detail\":\"" + filled_count + "\"}",
        "{\"step\":\"mac\",\"status\":\"fail\",\"detail\":\"" + no_factory_board + "\"}]"}},
      // The lookup and the medium are the library's: an over-long table
      // line is skipped whole, a device that answers MEMGETINFO with ENOTTY
      // is a plain file.
      {"partition behind an over-long table line",
       Place::kBehindALongTableLine,
       good,
       kFlashId,
       0,
       nullptr,
       {"[ok]   mtd-table: \"/proc/mtd\" lists \"bdinfo\" as mtd3",
        "[ok]   device: /dev/mtd3 opened"}},
      {"character device that is not MTD",
       Place::kCharacterDevice,
       good,
       kFlashId,
       1,
       "content",
       {"[info] medium: not an MTD device; the library takes it as a plain file",
        "[FAIL] content: blank (all bytes are zero)"}},
  };
  const std::vector<std::string> hidden = secrets();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bdtest::reset_platform();
    if (c.place != Place::kWorkingDirectory && c.place != Place::kNowhere) {
      bdtest::install_partition(c.image);
    }
    if (c.place == Place::kBehindALongTableLine) bdtest::set_proc_mtd(table_with_a_long_line());
    if (c.place == Place::kCharacterDevice) {
      bdtest::remove_file("/dev/mtd3");
      ASSERT_EQ(0, symlink("/dev/zero", "/dev/mtd3"));
    }
    if (c.place == Place::kWorkingDirectory) bdtest::write_bytes("bdinfo", c.image);
    if (c.flash_id != nullptr) bdtest::write_file("/proc/sys/dev/flash_uuid", c.flash_id);
    const Outcome text = run_cli({"doctor"});
    const Outcome json = run_cli({"doctor", "--json"});
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(json.err, "");
    const std::string report = bdtest::without_line_numbers(text.out);
    for (const std::string &line : c.lines) {
      EXPECT_NE(report.find(line + "\n"), std::string::npos) << line << "\nin:\n" << text.out;
    }
    for (const std::string &part : c.json) {
      EXPECT_NE(json.out.find(part), std::string::npos) << part << "\nin:\n" << json.out;
    }
    if (c.failed != nullptr) {
      EXPECT_NE(text.out.find(std::string("[FAIL] ") + c.failed + ": "), std::string::npos)
          << text.out;
      EXPECT_NE(text.out.find(std::string("the step \"") + c.failed + "\" failed\n"),
                std::string::npos)
          << text.out;
      EXPECT_NE(json.out.find(std::string("\"sound\":false,\"failed\":\"") + c.failed + "\"}\n"),
                std::string::npos)
          << json.out;
    } else {
      EXPECT_EQ(text.out.find("[FAIL]"), std::string::npos) << text.out;
      EXPECT_NE(json.out.find("\"sound\":true,\"failed\":null}\n"), std::string::npos) << json.out;
    }
    // Nothing secret in any output; the failure message shows no value.
    for (const std::string &secret : hidden) {
      for (const Outcome *run : {&text, &json}) {
        EXPECT_EQ(run->out.find(secret), std::string::npos) << "a secret value was printed";
        EXPECT_EQ(run->err.find(secret), std::string::npos) << "a secret value was printed";
      }
    }
  }
}

// The partition a FIFO that gives the doctor's read the whole image and the
// library's read, which follows it, nothing: the load fails at the read, not
// at the authentication, though the image the doctor read is authentic.
TEST_F(DoctorTest, ALoadThatCannotReadTheImageIsNoAuthenticationVerdict) {
  const std::vector<unsigned char> image = bdtest::make_image(2, kRecords);
  bdtest::install_partition(image);
  bdtest::remove_file("/dev/mtd3");
  ASSERT_EQ(0, mkfifo("/dev/mtd3", 0600));
  bdtest::write_file("/proc/sys/dev/flash_uuid", kFlashId);
  signal(SIGPIPE, SIG_IGN);
  std::thread writer([&image] {
    // The doctor's open: the image, then more bytes until the doctor closes
    // its end (EPIPE), so that the next open can only meet the library's.
    int fd = open("/dev/mtd3", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::vector<unsigned char> more(4096, 0);
    bool image_written =
        write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    while (image_written && write(fd, more.data(), more.size()) >= 0) {
    }
    close(fd);
    // The library's open: no byte at all.
    fd = open("/dev/mtd3", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
  });
  const Outcome run = run_cli({"doctor"});
  // Should the doctor have left without a second open, this one ends the
  // writer's wait.
  const int unblock = open("/dev/mtd3", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (unblock >= 0) close(unblock);
  EXPECT_EQ(run.status, 1);
  const std::string report = bdtest::without_line_numbers(run.out);
  for (const char *line :
       {"[ok]   read: 56982 bytes\n",
        "[FAIL] authentication: the library cannot read the image the doctor read (reading it "
        "failed, or it changed meanwhile)\n",
        "       log: bdinfo:__bdinfo_read(N)read from bdinfo failed\n",
        "the board information is not sound: the step \"authentication\" failed\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "in:\n" << run.out;
  }
}

}  // namespace
