// bdinfo doctor in the sandbox, where the library sees a "bdinfo" partition,
// a flash identifier and firmware markers: one row per verdict, with the exit
// status, the step that fails, and no secret in any output.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
  // The partition mtd3 a character device (/dev/zero) whose sysfs directory
  // is a UBI volume's: dynamic, static, or on a UBI device attached
  // read-only.
  kUbiCharacterDevice,
  kStaticUbiCharacterDevice,
  kReadOnlyUbiCharacterDevice,
  // The partition mtd3 a file whose read fails (/proc/self/mem, whose
  // offset 0 is no address of the reader's).
  kUnreadable,
  // No "/proc/mtd" line: a UBI volume named bdinfo, a block partition
  // named bdinfo (the devices regular files), or two block partitions.
  kUbiVolume,
  kBlockPartition,
  kTwoBlockPartitions,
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

std::string repeated(const std::string &text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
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
  std::vector<Case> cases = {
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
       {"[info] device: working-directory fallback: the file bdinfo in /tmp/bdinfo-work",
        "[info] medium: a plain file of 56982 bytes, not an MTD device"}},
      {"no image anywhere",
       Place::kNowhere,
       {},
       kFlashId,
       3,
       "device",
       {"[FAIL] device: working-directory fallback: no file bdinfo in /tmp/bdinfo-work can be "
        "opened (No such file or directory)"}},
      {"erased",
       Place::kPartition,
       std::vector<unsigned char>(good.size(), 0xFF),
       kFlashId,
       3,
       "content",
       {"[FAIL] content: erased (no board information was written)"}},
      {"blank",
       Place::kPartition,
       std::vector<unsigned char>(good.size(), 0x00),
       kFlashId,
       3,
       "content",
       {"[FAIL] content: blank (all bytes are zero)"}},
      {"short",
       Place::kPartition,
       std::vector<unsigned char>(good.begin(), good.end() - 1),
       kFlashId,
       3,
       "read",
       {"[FAIL] read: short: 56981 of 56982 bytes"}},
      {"empty",
       Place::kPartition,
       {},
       kFlashId,
       3,
       "read",
       {"[FAIL] read: short: 0 of 56982 bytes"}},
      {"wrong version",
       Place::kPartition,
       version3,
       kFlashId,
       3,
       "version",
       {"[FAIL] version: 3, which is neither 1 nor 2"}},
      {"tampered",
       Place::kPartition,
       tampered,
       kFlashId,
       3,
       "authentication",
       {"[FAIL] authentication: the signature check fails (the image was changed or signed with "
        "another key)",
        "       log: bdinfo:bdinfo_sign_check(N)rsa verify error",
        "       log: bdinfo:bdinfo_read(N)sign check error"}},
      {"tampered version 1",
       Place::kPartition,
       tampered_v1,
       kFlashId,
       3,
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
      // Text behind the six pairs makes no MAC address; the record's escape
      // sequence reaches the terminal escaped.
      {"mac record with an escape sequence behind it",
       Place::kPartition,
       bdtest::make_image(2, "mac = 00:11:22:33:44:55\x1b[31m\nfuuid = 0123456789ABCDEF\n"),
       kFlashId,
       1,
       "mac",
       {"[FAIL] mac: the mac record \"00:11:22:33:44:55\\u001B[31m\" is no MAC address"}},
      // A value as long as a record's may be, shown whole and no further.
      {"mac record of 128 characters",
       Place::kPartition,
       bdtest::make_image(2, "mac = " + std::string(128, 'm') + "\nfuuid = 0123456789ABCDEF\n"),
       kFlashId,
       1,
       "mac",
       {"[FAIL] mac: the mac record \"" + std::string(128, 'm') + "\" is no MAC address"}},
      // Each of 128 control characters escaped (768 characters): the
      // detail holds them all and its end.
      {"mac record of 128 control characters",
       Place::kPartition,
       bdtest::make_image(2, "mac = " + std::string(128, '\x01') + "\nfuuid = 0123456789ABCDEF\n"),
       kFlashId,
       1,
       "mac",
       {"[FAIL] mac: the mac record \"" + repeated("\\u0001", 128) + "\" is no MAC address"}},
      {"foreign chip",
       Place::kPartition,
       good,
       "FEDCBA9876543210\n",
       1,
       "flash-chip",
       {"[FAIL] flash-chip: foreign chip: the fuuid record does not match this flash chip"}},
      {"no flash identifier",
       Place::kPartition,
       good,
       nullptr,
       1,
       "flash-chip",
       {"[FAIL] flash-chip: no flash identifier (\"/proc/sys/dev/flash_uuid\" cannot be read)"}},
      {"flash identifier too short",
       Place::kPartition,
       good,
       "0123456",
       1,
       "flash-chip",
       {"[FAIL] flash-chip: the flash identifier in \"/proc/sys/dev/flash_uuid\" is too short"}},
      {"no mac record, factory record other than 1",
       Place::kPartition,
       bdtest::make_image(2, no_mac + "factory = 2\n"),
       kFlashId,
       1,
       "mac",
       {"[FAIL] mac: " + no_factory_board}},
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
       3,
       "content",
       {"[info] medium: not an MTD device; the library takes it as a plain file",
        "[FAIL] content: blank (all bytes are zero)"}},
      // The medium is the library's: a UBI volume's sysfs facts, told
      // apart by whether the library may store a repair there.
      {"a UBI volume's character device",
       Place::kUbiCharacterDevice,
       good,
       kFlashId,
       3,
       "content",
       {"[ok]   medium: UBI volume, size 253952 bytes, logical erase block 126976 bytes, "
        "writeable"}},
      {"a static UBI volume's character device",
       Place::kStaticUbiCharacterDevice,
       good,
       kFlashId,
       3,
       "content",
       {"[warn] medium: UBI volume, size 253952 bytes, logical erase block 126976 bytes, a static "
        "volume, not written by the library"}},
      {"a UBI volume's character device, attached read-only",
       Place::kReadOnlyUbiCharacterDevice,
       good,
       kFlashId,
       3,
       "content",
       {"[warn] medium: UBI volume, size 253952 bytes, logical erase block 126976 bytes, not "
        "writeable (bdinfo check and sign cannot store a repair)"}},
      {"a device whose read fails",
       Place::kUnreadable,
       good,
       kFlashId,
       3,
       "read",
       {"[FAIL] read: reading fails (Input/output error)"}},
  };
  if (BDINFO_MEDIA) {
    const Case media[] = {
        {"a UBI volume",
         Place::kUbiVolume,
         good,
         kFlashId,
         0,
         nullptr,
         {"[info] mtd-table: no \"/proc/mtd\" to search",
          "[ok]   lookup: UBI volume named \"bdinfo\": /dev/ubi0_1",
          "[ok]   device: /dev/ubi0_1 opened", "the board information is sound"},
         {"{\"step\":\"lookup\",\"status\":\"ok\",\"detail\":\"UBI volume named \\\"bdinfo\\\": "
          "/dev/ubi0_1\"}"}},
        {"a block partition",
         Place::kBlockPartition,
         good,
         kFlashId,
         0,
         nullptr,
         {"[ok]   lookup: block partition named \"bdinfo\" (no UBI volume of that name): "
          "/dev/mmcblk0p2",
          "[ok]   device: /dev/mmcblk0p2 opened"}},
        {"two block partitions",
         Place::kTwoBlockPartitions,
         good,
         kFlashId,
         3,
         "lookup",
         {"[FAIL] lookup: 2 block partitions named \"bdinfo\": the library takes none of them "
          "rather than guess",
          "       log: bdinfo:bdinfo_lookup(N)2 block partitions named bdinfo, none taken"},
         {"\"log\":[\"bdinfo:bdinfo_lookup("}},
    };
    cases.insert(cases.end(), std::begin(media), std::end(media));
  }
  const std::vector<std::string> hidden = secrets();
  // Under a user-mode emulator (the suites of cross builds) the kernel's MTD
  // requests are unknown: MEMGETINFO on /dev/zero answers ENOSYS there, and
  // the doctor says the medium cannot be examined.
  const bool emulated = bdtest::user_mode_emulator();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bdtest::reset_platform();
    if (c.place == Place::kUbiVolume) {
      bdtest::install_ubi_volume(c.image, "ubi0_1");
    } else if (c.place == Place::kBlockPartition || c.place == Place::kTwoBlockPartitions) {
      bdtest::install_block_partition(c.image, "mmcblk0p2");
      if (c.place == Place::kTwoBlockPartitions) bdtest::install_block_partition(c.image, "vda2");
    } else if (c.place != Place::kWorkingDirectory && c.place != Place::kNowhere) {
      bdtest::install_partition(c.image);
    }
    if (c.place == Place::kBehindALongTableLine) bdtest::set_proc_mtd(table_with_a_long_line());
    if (c.place == Place::kCharacterDevice) {
      bdtest::remove_file("/dev/mtd3");
      ASSERT_EQ(0, symlink("/dev/zero", "/dev/mtd3"));
    }
    if (c.place == Place::kUbiCharacterDevice || c.place == Place::kStaticUbiCharacterDevice ||
        c.place == Place::kReadOnlyUbiCharacterDevice) {
      bdtest::remove_file("/dev/mtd3");
      ASSERT_EQ(0, symlink("/dev/zero", "/dev/mtd3"));
      struct stat st {};
      ASSERT_EQ(0, stat("/dev/zero", &st));
      const std::string dir = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev));
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
      bdtest::write_file(dir + "/usable_eb_size", "126976\n");
      bdtest::write_file(dir + "/reserved_ebs", "2\n");
      bdtest::write_file(dir + "/type",
                         c.place == Place::kStaticUbiCharacterDevice ? "static\n" : "dynamic\n");
      // The volume's parent, the UBI device: here the directory above.
      if (c.place == Place::kReadOnlyUbiCharacterDevice) {
        bdtest::write_file("/sys/dev/char/ro_mode", "1\n");
      }
    }
    if (c.place == Place::kUnreadable) {
      bdtest::remove_file("/dev/mtd3");
      ASSERT_EQ(0, symlink("/proc/self/mem", "/dev/mtd3"));
    }
    if (c.place == Place::kWorkingDirectory) bdtest::write_bytes("bdinfo", c.image);
    if (c.flash_id != nullptr) bdtest::write_file("/proc/sys/dev/flash_uuid", c.flash_id);
    const Outcome text = run_cli({"doctor"});
    const Outcome json = run_cli({"doctor", "--json"});
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "no raw escape at the terminal";
    const std::string report = bdtest::without_line_numbers(text.out);
    for (const std::string &line : c.lines) {
      if (emulated && (line.rfind("[info] medium: not an MTD device", 0) == 0 ||
                       line.find("medium: UBI volume") != std::string::npos)) {
        EXPECT_NE(report.find("[warn] medium: cannot be examined (MEMGETINFO: "), std::string::npos)
            << text.out;
        continue;
      }
      EXPECT_NE(report.find(line + "\n"), std::string::npos) << line << "\nin:\n" << text.out;
    }
    for (const std::string &part : c.json) {
      EXPECT_NE(json.out.find(part), std::string::npos) << part << "\nin:\n" << json.out;
    }
    if (c.failed != nullptr) {
      EXPECT_NE(text.out.find(std::string("[FAIL] ") + c.failed + ": "), std::string::npos)
          << text.out;
      // The failed step is the last: no step follows it.
      EXPECT_EQ(text.out.find("\n[", text.out.find("[FAIL] ")), std::string::npos) << text.out;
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

// A working directory that was removed, which getcwd cannot name: the
// fallback's directory is "(unknown)" in the doctor's step and in the
// command's message alike.
TEST_F(DoctorTest, ARemovedWorkingDirectoryIsUnknown) {
  const std::string script =
      "mkdir /tmp/bdinfo-gone && cd /tmp/bdinfo-gone && rmdir /tmp/bdinfo-gone && "
      "exec \"$0\" \"$1\"";
  const Outcome doctor = bdtest::run_program("/bin/sh", {"-c", script, BDINFO_CLI_PATH, "doctor"});
  EXPECT_EQ(doctor.status, 3);
  EXPECT_NE(doctor.out.find("[FAIL] device: working-directory fallback: no file bdinfo in "
                            "(unknown) can be opened (No such file or directory)\n"),
            std::string::npos)
      << doctor.out;
  const Outcome version =
      bdtest::run_program("/bin/sh", {"-c", script, BDINFO_CLI_PATH, "version"});
  EXPECT_EQ(version.status, 3);
  EXPECT_NE(version.err.find(", and the file bdinfo in (unknown) does not open (No such file or "
                             "directory); \"bdinfo doctor\" explains"),
            std::string::npos)
      << version.err;
}

// The doctor's first step names the library's public keys as `bdinfo
// --version` does, on one line.
TEST_F(DoctorTest, TheKeysStepNamesTheLibrarysKeys) {
  const Outcome version = run_cli({"--version"});
  ASSERT_EQ(version.status, 0);
  std::string keys;
  size_t at = version.out.find('\n') + 1;  // behind "bdinfo VERSION"
  for (size_t end; (end = version.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = version.out.substr(at, end - at);
    keys += line.rfind("keys: ", 0) == 0 ? line.substr(6) : line + ", ";
  }
  const Outcome run = run_cli({"doctor"});
  EXPECT_EQ(run.out.rfind("[info] keys: " + keys + "\n", 0), 0u) << run.out;
}

// The debug step says what the library decides: allowed with the board's
// own token, not with another board's.
TEST_F(DoctorTest, TheDebugStepIsTheLibrarysDecision) {
  const struct {
    const char *hmac;  // of the token's board
    const char *line;
  } cases[] = {
      {"device-hmac-value", "[info] debug: allowed"},
      {"another-board-hmac", "[info] debug: not allowed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    bdtest::reset_platform();
    bdtest::install_partition(bdtest::make_image(2, kRecords));
    bdtest::write_file("/proc/sys/dev/flash_uuid", kFlashId);
    bdtest::write_file("/etc/rom_dbg", bdtest::debug_token(kFlashId, c.hmac));
    const Outcome run = run_cli({"doctor"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string(c.line) + "\n"), std::string::npos) << run.out;
  }
}

// Planted files where the partition or its working-directory fallback
// should be: a FIFO (whose open would wait for a writer for ever) and a
// symlink to a root-only file. The command reads neither: no hang (the run
// is bounded by timeout(1), which exits 124), a failed device step, and
// nothing of the linked file is shown.
TEST_F(DoctorTest, PlantedFifosAndLinksAreNoPartition) {
  struct Case {
    const char *name;
    bool listed;      // "/proc/mtd" lists the partition as mtd3
    bool fifo;        // else a symlink to a secret file
    const char *why;  // the doctor's reason, the library's refusal
  } cases[] = {
      {"FIFO as the device", true, true, nullptr},
      {"FIFO as the working-directory file", false, true,
       "(neither a regular file nor a character device)\n"},
      {"symlink as the working-directory file", false, false,
       "(a symbolic link, which the library does not follow)\n"},
  };
  const std::string secret = "SECRET-CONTENT-0123456789";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    bdtest::write_file("/proc/sys/dev/flash_uuid", kFlashId);
    bdtest::write_file("/root-only", secret);
    ASSERT_EQ(0, chmod("/root-only", 0600));
    std::string planted = "bdinfo";
    if (c.listed) {
      bdtest::install_partition(bdtest::make_image(2, kRecords));
      bdtest::remove_file("/dev/mtd3");
      planted = "/dev/mtd3";
    }
    if (c.fifo) {
      ASSERT_EQ(0, mkfifo(planted.c_str(), 0666));
    } else {
      ASSERT_EQ(0, symlink("/root-only", planted.c_str()));
    }
    for (const char *command : {"doctor", "version"}) {
      SCOPED_TRACE(command);
      const Outcome run =
          bdtest::run_program("/usr/bin/timeout", {"10", BDINFO_CLI_PATH, std::string(command)});
      EXPECT_EQ(run.status, 3) << "124 is a hang; 3: the image does not load";
      EXPECT_EQ(run.out.find("SECR"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("version: 1397048146"), std::string::npos) << run.out;
      if (strcmp(command, "doctor") == 0) {
        EXPECT_NE(run.out.find("[FAIL] device: "), std::string::npos) << run.out;
        if (c.why != nullptr) {
          EXPECT_NE(run.out.find(c.why), std::string::npos) << run.out;
        }
      }
    }
    unlink(planted.c_str());
  }
}

}  // namespace
