// The check subcommands of the bdinfo command, run in the sandbox where the
// library sees a "bdinfo" partition, a flash identifier, firmware markers
// and a system log: each decision as exit status and line, and what the
// command changed on flash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "run.h"
#include "sandbox.h"

namespace {

using namespace bdtest::layout;
using bdtest::Outcome;
using bdtest::run_cli;

const char kFlashId[] = "0123456789ABCDEF\n";
const char kRecords[] =
    "mac = 00:11:22:33:44:55\n"
    "fuuid = 0123456789ABCDEF\n"
    "hmac = device-hmac\n";

const char kBelongs[] = "the image belongs to this flash chip\n";

class CliChecksTest : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }

  // Puts an image of `records` with the plain mac field `mac` on the
  // partition and the flash identifier `flash_id` in place.
  void prepare(const std::string &records, const std::string &flash_id,
               const std::string &mac = "00:11:22:33:44:55") {
    install(bdtest::make_image(2, records, mac), flash_id);
  }

  void install(const std::vector<unsigned char> &image, const std::string &flash_id) {
    image_ = image;
    device_ = bdtest::install_partition(image_);
    bdtest::write_file("/proc/sys/dev/flash_uuid", flash_id);
  }

  std::vector<unsigned char> on_flash() const { return bdtest::read_bytes(device_); }

  std::vector<unsigned char> image_;
  std::string device_;
};

TEST_F(CliChecksTest, CheckUuidDecides) {
  struct Case {
    const char *flash_id;
    int status;
    const char *out;
  };
  const Case cases[] = {
      {kFlashId, 0, kBelongs},
      {"FEDCBA9876543210\n", 1,
       "the image does not belong to this flash chip, or it cannot be checked\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flash_id);
    prepare(kRecords, c.flash_id);
    const Outcome run = run_cli({"check-uuid"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CliChecksTest, CheckDecides) {
  const char *const consistent = "the board is consistent\n";
  const char *const not_applicable =
      "the check does not apply to this firmware (no /etc/rom_release): nothing was checked\n";
  const char *const inconsistent = "the board is not consistent, or it cannot be checked\n";
  struct Case {
    const char *what;
    bool release;
    const char *flash_id;
    int status;
    const char *out;
  };
  const Case cases[] = {
      {"not release firmware", false, "FEDCBA9876543210\n", 0, not_applicable},
      {"release firmware, matching chip", true, kFlashId, 0, consistent},
      {"release firmware, other chip", true, "FEDCBA9876543210\n", 1, inconsistent},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bdtest::reset_platform();
    prepare(kRecords, c.flash_id);
    if (c.release) bdtest::write_file("/etc/rom_release", "");
    const Outcome run = run_cli({"check"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(on_flash(), image_);
  }
}

TEST_F(CliChecksTest, CheckRepairsTheMacFieldAndLogsUnderTheCommandsFacility) {
  prepare(kRecords, kFlashId, "00:11:22:33:44:66");
  bdtest::write_file("/etc/rom_release", "");
  bdtest::take_log();
  const Outcome run = run_cli({"check"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "the board is consistent: the mac field on flash was repaired\n");
  // The library's line reaches the terminal and the system log, where the
  // command's own facility applies.
  EXPECT_EQ(bdtest::without_line_numbers(run.err),
            "bdinfo: bdinfo:bdinfo_check(N)mac addr error\n");
  const std::vector<bdtest::LogLine> log = bdtest::take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].priority, LOG_USER | LOG_ERR);
  EXPECT_EQ(bdtest::without_line_numbers(log[0].message), "bdinfo:bdinfo_check(N)mac addr error\n");
  const std::vector<unsigned char> flash = on_flash();
  ASSERT_EQ(flash.size(), image_.size());
  const unsigned char mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_TRUE(std::equal(mac, mac + 6, flash.begin() + kMacOffset));
}

// The two commands that write the flash, started with standard descriptors
// closed (a daemon's child, "2>&-"), while the factory replaces the image
// under the partition's lock: each waits for the lock, finds the image
// changed and logs why. Its lines must never land in the new image: the
// flash holds exactly the new image afterwards, for every combination of
// closed descriptors.
TEST_F(CliChecksTest, WritesWithClosedStandardDescriptorsNeverPutLinesIntoTheImage) {
  const std::vector<unsigned char> fresh =
      bdtest::make_image(2, std::string(kRecords) + "serial = B-0002\n", "00:11:22:33:44:77");
  const std::string signature = bdtest::base64(std::vector<unsigned char>(128, 0x5A));
  struct Command {
    const char *args;
    const char *flash_id;  // check: this chip, with a MAC to repair; sign: another chip
  } commands[] = {{"check", kFlashId}, {"sign", "FEDCBA9876543210\n"}};
  for (const Command &command : commands) {
    for (int closed = 1; closed < 8; ++closed) {
      SCOPED_TRACE(std::string(command.args) +
                   ", closed descriptors (bits of 0, 1, 2): " + std::to_string(closed));
      bdtest::reset_platform();
      prepare(kRecords, command.flash_id, "00:11:22:33:44:66");
      bdtest::write_file("/etc/rom_release", "");
      const int held = open(device_.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(0, flock(held, LOCK_EX));
      std::string script = std::string("exec \"$0\" ") + command.args;
      if (strcmp(command.args, "sign") == 0) script += " " + signature;
      if ((closed & 1) != 0) script += " <&-";
      if ((closed & 2) != 0) script += " >&-";
      if ((closed & 4) != 0) script += " 2>&-";
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), BDINFO_CLI_PATH, static_cast<char *>(nullptr));
        _exit(127);
      }
      // Until the command waits for the lock (a waiter in /proc/locks).
      for (int i = 0; i < 5000 && bdtest::read_file("/proc/locks").find("->") == std::string::npos;
           ++i) {
        usleep(1000);
      }
      EXPECT_NE(bdtest::read_file("/proc/locks").find("->"), std::string::npos);
      // The factory's "cat new.img > bdinfo": the same file, new content.
      ASSERT_EQ(0, ftruncate(held, 0));
      ASSERT_EQ(static_cast<ssize_t>(fresh.size()), pwrite(held, fresh.data(), fresh.size(), 0));
      ASSERT_EQ(0, flock(held, LOCK_UN));
      close(held);
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_TRUE(on_flash() == fresh) << "the flash holds the new image, and nothing else";
    }
  }
  (void)bdtest::take_log();
}

// Every other command with standard descriptors closed: the same exit
// status as with them open, and the flash as it was.
TEST_F(CliChecksTest, ReadingCommandsWithClosedStandardDescriptorsLeaveTheFlashAlone) {
  prepare(kRecords, kFlashId);
  const char *const commands[] = {"get mac",    "list",  "list --json", "version",
                                  "check-uuid", "debug", "doctor"};
  for (const char *command : commands) {
    int want = -1;
    for (int closed = 0; closed < 8; ++closed) {
      SCOPED_TRACE(std::string(command) +
                   ", closed descriptors (bits of 0, 1, 2): " + std::to_string(closed));
      std::string script = std::string("exec \"$0\" ") + command;
      if ((closed & 1) != 0) script += " <&-";
      if ((closed & 2) != 0) script += " >&-";
      if ((closed & 4) != 0) script += " 2>&-";
      const Outcome run = bdtest::run_program("/bin/sh", {"-c", script, BDINFO_CLI_PATH});
      if (closed == 0) want = run.status;
      EXPECT_EQ(run.status, want);
      EXPECT_TRUE(on_flash() == image_) << "the flash is unchanged";
    }
  }
  (void)bdtest::take_log();
}

// A closed standard descriptor that /dev/null cannot stand in for (no
// /dev/null): the command exits 1 before it opens anything, else the next
// file it opened would become that descriptor.
TEST_F(CliChecksTest, AClosedDescriptorWithoutDevNullStopsTheCommand) {
  // binfmt_misc hands qemu-user the program as an open descriptor, which
  // takes the lowest free number: under the emulator descriptor 0 is open.
  if (bdtest::user_mode_emulator()) GTEST_SKIP() << "descriptor 0 is the program under qemu-user";
  prepare(kRecords, kFlashId);
  ASSERT_EQ(0, rename("/dev/null", "/dev/null.kept"));
  const Outcome closed =
      bdtest::run_program("/bin/sh", {"-c", "exec \"$0\" version <&-", BDINFO_CLI_PATH});
  const Outcome open = run_cli({"version"});
  ASSERT_EQ(0, rename("/dev/null.kept", "/dev/null"));
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(open.status, 0) << "with every descriptor open, /dev/null is not needed";
  EXPECT_EQ(open.out, "2\n");
  EXPECT_EQ(on_flash(), image_);
}

// An answer that cannot be written (stdout on /dev/full) is a failure with a
// message on stderr, after the doctor's captures of the library's lines as
// well: 0 becomes 1, another status stays (3: the image does not load).
TEST_F(CliChecksTest, AFullStandardOutputFailsTheCommand) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const struct {
    const char *command;
    bool forged;
    int status;
  } cases[] = {
      {"version", false, 1},
      {"doctor", false, 1},
      {"check-uuid", true, 3},
      {"doctor", true, 3},
  };
  const std::string message = "bdinfo: cannot write the output\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.forged ? ", forged image" : ""));
    bdtest::reset_platform();
    std::vector<unsigned char> image = bdtest::make_image(2, kRecords);
    if (c.forged) image[100] ^= 0x01;
    install(image, kFlashId);
    const Outcome run = bdtest::run_program(
        "/bin/sh",
        {"-c", std::string("exec \"$0\" ") + c.command + " >/dev/full", BDINFO_CLI_PATH});
    EXPECT_EQ(run.status, c.status) << run.err;
    ASSERT_GE(run.err.size(), message.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message) << run.err;
    // The doctor's own report holds the library's lines: its stderr holds
    // nothing else.
    if (strcmp(c.command, "doctor") == 0) {
      EXPECT_EQ(run.err, message);
    }
  }
  (void)bdtest::take_log();
}

// Every check tells a negative answer (1) from an image that does not load
// or authenticate (3), so that a script never takes a forged image for a
// board that merely fails a check.
TEST_F(CliChecksTest, ChecksExitThreeWhenTheImageDoesNotLoad) {
  struct Case {
    const char *what;
    bool forged;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"check, foreign chip", false, {"check"}, 1},
      {"check, forged image", true, {"check"}, 3},
      {"check-uuid, foreign chip", false, {"check-uuid"}, 1},
      {"check-uuid, forged image", true, {"check-uuid"}, 3},
      {"debug, release firmware", false, {"debug"}, 1},
      {"debug, forged image", true, {"debug"}, 3},
      {"sign, forged image",
       true,
       {"sign", bdtest::base64(std::vector<unsigned char>(128, 0x5A))},
       3},
      {"doctor, foreign chip", false, {"doctor"}, 1},
      {"doctor, forged image", true, {"doctor"}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bdtest::reset_platform();
    std::vector<unsigned char> image = bdtest::make_image(2, kRecords);
    if (c.forged) image[100] ^= 0x01;
    install(image, "FEDCBA9876543210\n");
    bdtest::write_file("/etc/rom_release", "");
    const Outcome run = run_cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.forged && c.args.front() != "doctor") {
      EXPECT_NE(run.err.find(": the board information image does not load\n"), std::string::npos)
          << run.err;
    }
  }
  (void)bdtest::take_log();
}

// A partition the table lists but whose image cannot be read is described
// by where the library looked: the device node and its /dev/mtd/ twin that
// do not open (mtd0 as any other), or a device too short.
TEST_F(CliChecksTest, AnUnreadPartitionIsDescribed) {
  const struct {
    int index;
    long size;  // of the device; -1: no device node
    const char *where;
  } cases[] = {
      {0, -1,
       "\"/proc/mtd\" lists \"bdinfo\" as mtd0, and neither /dev/mtd0 nor /dev/mtd/mtd0 open (No "
       "such file or directory)"},
      {3, -1,
       "\"/proc/mtd\" lists \"bdinfo\" as mtd3, and neither /dev/mtd3 nor /dev/mtd/mtd3 open (No "
       "such file or directory)"},
      {3, 100,
       "\"/proc/mtd\" lists \"bdinfo\" as mtd3, and /dev/mtd3 holds 100 bytes, not the "
       "image's 56982"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.where);
    bdtest::reset_platform();
    std::vector<unsigned char> image = bdtest::make_image(2, kRecords);
    const std::string device = bdtest::install_partition(image, c.index);
    if (c.size < 0) {
      bdtest::remove_file(device);
    } else {
      image.resize(static_cast<size_t>(c.size));
      bdtest::write_bytes(device, image);
    }
    const Outcome run = run_cli({"version"});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("bdinfo: version: the board information image cannot be read: " +
                           std::string(c.where) + "; \"bdinfo doctor\" explains"),
              std::string::npos)
        << run.err;
  }
  (void)bdtest::take_log();
}

TEST_F(CliChecksTest, DebugDecides) {
  struct Case {
    const char *what;
    std::string records;
    bool release;
    bool develop;
    int status;
    const char *out;
    // The image's version, and the 12 bytes behind its payload (nullptr:
    // as made).
    int version = 2;
    const char *gap = nullptr;
  };
  const char *const allowed = "debug mode is allowed\n";
  const char *const denied = "debug mode is not allowed\n";
  const Case cases[] = {
      {"factory board on release firmware", std::string(kRecords) + "factory = 0\n", true, false, 0,
       allowed},
      {"development firmware", kRecords, false, true, 0, allowed},
      {"release firmware", kRecords, true, false, 1, denied},
      {"no token", kRecords, false, false, 1, denied},
      // Behind a payload filled to its last byte, a record line is no
      // record: no factory board.
      {"version 2, \"factory = 1\" behind the payload, release firmware",
       bdtest::filling_the_payload(kRecords), true, false, 1, denied, 2, "factory = 1\n"},
      {"version 1, \"factory = 1\" behind the payload, release firmware",
       bdtest::filling_the_payload(kRecords), true, false, 1, denied, 1, "factory = 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bdtest::reset_platform();
    install(c.gap == nullptr ? bdtest::make_image(c.version, c.records)
                             : bdtest::make_image_with_gap(c.version, c.records, c.gap),
            kFlashId);
    if (c.release) bdtest::write_file("/etc/rom_release", "");
    if (c.develop) bdtest::write_file("/rom/etc/rom_develop", "");
    const Outcome run = run_cli({"debug"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CliChecksTest, SignOnAMatchingBoardStoresNothing) {
  prepare(kRecords, kFlashId);
  for (const char *text : {"not base64 at all", "-"}) {
    SCOPED_TRACE(text);
    const Outcome run = run_cli({"sign", text}, "garbage\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kBelongs);
    EXPECT_EQ(on_flash(), image_);
  }
}

TEST_F(CliChecksTest, SignStoresTheSignatureOnAnotherChip) {
  std::vector<unsigned char> signature(kSigSlotSize);
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<unsigned char>(i * 7);
  const std::string text = bdtest::base64(signature);
  // As base64(1) prints it: lines of 76 characters.
  std::string wrapped;
  for (size_t at = 0; at < text.size(); at += 76) wrapped += text.substr(at, 76) + "\n";
  std::string ragged;  // blanks around lines, CRLF line ends
  for (size_t at = 0; at < text.size(); at += 64) ragged += "  " + text.substr(at, 64) + " \r\n";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"argument", {"sign", text}, ""},
      {"stdin with a line end", {"sign", "-"}, text + "\n"},
      {"stdin wrapped over lines", {"sign", "-"}, wrapped},
      {"stdin wrapped with blanks and CRLF", {"sign", "-"}, ragged + "\n"},
      {"stdin with a line of blanks only", {"sign", "-"}, wrapped + " \t \n"},
      {"argument wrapped over lines", {"sign", wrapped}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bdtest::reset_platform();
    prepare(kRecords, "FEDCBA9876543210\n");
    const Outcome run = run_cli(c.args, c.input);
    // The identifier still does not match after the write, so the result
    // is a failure, but the signature is in its slot and nothing else moved.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "the image does not belong to this flash chip, or the signature could not be "
              "stored\n");
    EXPECT_EQ(run.err, "");
    std::vector<unsigned char> expected = image_;
    std::copy(signature.begin(), signature.end(), expected.begin() + kSigSlotOffset);
    EXPECT_EQ(on_flash(), expected);
  }
}

TEST_F(CliChecksTest, SignRefusesTextThatIsNoSignature) {
  prepare(kRecords, "FEDCBA9876543210\n");
  const std::string full = bdtest::base64(std::vector<unsigned char>(128, 0xAB));
  const std::vector<std::string> texts = {bdtest::base64(std::vector<unsigned char>(96, 0xAB)),
                                          bdtest::base64(std::vector<unsigned char>(129, 0xAB)), "",
                                          "!",
                                          // A blank inside a line is not removed.
                                          full.substr(0, 80) + " " + full.substr(80)};
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    const Outcome run = run_cli({"sign", text});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "the signature text does not decode to 128 bytes; nothing stored\n");
    EXPECT_EQ(on_flash(), image_);
  }
}

// Text that `sign` does not take at all: a NUL byte on stdin (behind a valid
// signature's text, which would otherwise be stored), and more than 64 KiB
// on stdin or as the argument; 64 KiB itself is taken (and decodes to no
// signature). Nothing is stored.
TEST_F(CliChecksTest, SignRefusesTextItCannotTake) {
  prepare(kRecords, "FEDCBA9876543210\n");
  const std::string valid = bdtest::base64(std::vector<unsigned char>(kSigSlotSize, 0x5A));
  const std::string most(size_t{64} * 1024, 'A');
  const char kNoSignature[] = "the signature text does not decode to 128 bytes; nothing stored\n";
  const struct {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    const char *out;
    const char *err;
  } cases[] = {
      {"a NUL byte on stdin",
       {"sign", "-"},
       valid + std::string(1, '\0') + "\n",
       "",
       "bdinfo: sign: the signature text on stdin holds a NUL byte\n"},
      {"64 KiB and one byte on stdin",
       {"sign", "-"},
       most + "A",
       "",
       "bdinfo: sign: the signature text on stdin is too long\n"},
      {"64 KiB on stdin", {"sign", "-"}, most, kNoSignature, ""},
      {"64 KiB and one byte as the argument",
       {"sign", most + "A"},
       "",
       "",
       "bdinfo: sign: the signature text is too long\n"},
      {"64 KiB as the argument", {"sign", most}, "", kNoSignature, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = run_cli(c.args, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(on_flash(), image_);
  }
  // A stdin that cannot be read (a directory).
  const Outcome run =
      bdtest::run_program("/bin/sh", {"-c", "exec \"$0\" sign - </", BDINFO_CLI_PATH});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "bdinfo: sign: cannot read the signature text from stdin\n");
  EXPECT_EQ(on_flash(), image_);
}

// OPENSSL_CONF for the commands run while it lives, the variable's old
// state restored afterwards.
class ConfigurationFile {
 public:
  explicit ConfigurationFile(const std::string &path) {
    const char *old = getenv("OPENSSL_CONF");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("OPENSSL_CONF", path.c_str(), 1);
  }
  ConfigurationFile(const ConfigurationFile &) = delete;
  ConfigurationFile &operator=(const ConfigurationFile &) = delete;
  ~ConfigurationFile() {
    if (had_) {
      setenv("OPENSSL_CONF", old_.c_str(), 1);
    } else {
      unsetenv("OPENSSL_CONF");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// When libcrypto cannot be initialised (its OPENSSL_init_crypto answering
// 0), the command stops before any library call: exit 1, its message, no
// output.
TEST_F(CliChecksTest, ALibcryptoThatCannotBeInitialisedStopsTheCommand) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's runtime must come first, before any preloaded module";
#endif
  prepare(kRecords, kFlashId);
  for (const char *command : {"version", "--version"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(setenv("LD_PRELOAD", BDINFO_INIT_FAILS, 1), 0);
    const Outcome run = run_cli({command});
    unsetenv("LD_PRELOAD");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Under a user-mode emulator the host's loader may add a line of its own.
    const std::string message =
        std::string("bdinfo: ") + command + ": cannot initialise libcrypto\n";
    ASSERT_GE(run.err.size(), message.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message) << run.err;
  }
}

// When the keys' SHA-256 cannot be computed, no fingerprint is shown:
// --version fails with its message behind the version line, the doctor's
// keys step warns and the other steps go on.
TEST_F(CliChecksTest, FingerprintsThatCannotBeComputedAreNotShown) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's runtime must come first, before any preloaded module";
#endif
  prepare(kRecords, kFlashId);
  ASSERT_EQ(setenv("LD_PRELOAD", BDINFO_SHA256_FAILS, 1), 0);
  const Outcome version = run_cli({"--version"});
  const Outcome doctor = run_cli({"doctor"});
  unsetenv("LD_PRELOAD");
  EXPECT_EQ(version.status, 1);
  EXPECT_EQ(version.out, "bdinfo " BDINFO_VERSION "\n");
  const std::string message = "bdinfo: --version: the library's public keys cannot be read\n";
  ASSERT_GE(version.err.size(), message.size()) << version.err;
  EXPECT_EQ(version.err.substr(version.err.size() - message.size()), message) << version.err;
  EXPECT_EQ(doctor.status, 0) << doctor.out;
  EXPECT_EQ(doctor.out.rfind("[warn] keys: the library's public keys cannot be read\n", 0), 0u)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("sha256:"), std::string::npos) << doctor.out;
}

// The command initialises libcrypto without its configuration file: a
// configuration that loads a module ending the process (exit status 97)
// changes nothing, for every command on both versions; a program that
// initialises libcrypto by default does end with it.
TEST_F(CliChecksTest, EveryCommandIgnoresTheOpenSslConfiguration) {
  // This process reads its own configuration first, so that the probe
  // never reaches it.
  ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
  const std::string conf = "/tmp/openssl-probe.cnf";
  const std::string probe_section =
      "openssl_conf = openssl_init\n"
      "[openssl_init]\n"
      "providers = providers_sect\n"
      "[providers_sect]\n"
      "probe = probe_sect\n"
      "[probe_sect]\n"
      "module = " BDINFO_CONF_PROBE
      "\n"
      "activate = 1\n";
  std::vector<unsigned char> signature(kSigSlotSize);
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<unsigned char>(i * 3);
  const std::string sign_text = bdtest::base64(signature);
  const std::string other_chip = "FEDCBA9876543210\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string flash_id;
    std::string input;
    bool release;
    bool token;
  };
  const Case cases[] = {
      {{"version"}, 0, kFlashId, "", false, false},
      {{"get", "mac"}, 0, kFlashId, "", false, false},
      {{"get", "hmac", "fuuid", "mac"}, 0, kFlashId, "", false, false},
      {{"get", "mac", "nothing"}, 1, kFlashId, "", false, false},
      {{"list"}, 0, kFlashId, "", false, false},
      {{"list", "--json"}, 0, kFlashId, "", false, false},
      {{"check-uuid"}, 0, kFlashId, "", false, false},
      {{"check-uuid"}, 1, other_chip, "", false, false},
      {{"check"}, 0, kFlashId, "", true, false},
      {{"check"}, 1, other_chip, "", true, false},
      {{"debug"}, 1, kFlashId, "", true, false},
      // A valid debug token: HMAC-SHA-256 of the chip's identifier.
      {{"debug"}, 0, kFlashId, "", false, true},
      {{"sign", sign_text}, 0, kFlashId, "", false, false},
      {{"sign", sign_text}, 1, other_chip, "", false, false},
      {{"sign", "-"}, 1, other_chip, sign_text + "\n", false, false},
      {{"doctor"}, 0, kFlashId, "", false, false},
      {{"doctor", "--json"}, 0, kFlashId, "", false, false},
      {{"doctor"}, 1, other_chip, "", false, false},
      {{"--version"}, 0, kFlashId, "", false, false},
  };
  for (int version = 1; version <= 2; ++version) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "version " << version << ": " << testing::PrintToString(c.args));
      Outcome runs[2];
      std::vector<unsigned char> flash[2];
      for (int probed = 0; probed < 2; ++probed) {
        bdtest::reset_platform();
        install(bdtest::make_image(version, kRecords), c.flash_id);
        if (c.release) bdtest::write_file("/etc/rom_release", "");
        if (c.token) {
          bdtest::write_file("/etc/rom_dbg", bdtest::debug_token(kFlashId, "device-hmac"));
        }
        bdtest::write_file(conf, probe_section);
        if (probed == 0) {
          runs[probed] = run_cli(c.args, c.input);
        } else {
          const ConfigurationFile configuration(conf);
          runs[probed] = run_cli(c.args, c.input);
        }
        flash[probed] = on_flash();
      }
      EXPECT_EQ(runs[0].status, c.status) << runs[0].err;
      EXPECT_EQ(runs[1].status, runs[0].status) << runs[1].err;
      EXPECT_EQ(runs[1].out, runs[0].out);
      EXPECT_EQ(runs[1].err, runs[0].err);
      EXPECT_EQ(flash[1], flash[0]);
    }
  }
  // The probe works: a program that reads the configuration ends with it.
  bdtest::write_file(conf, probe_section);
  {
    const ConfigurationFile configuration(conf);
    EXPECT_EQ(bdtest::run_program(BDINFO_CONF_READER, {}).status, 97);
  }
  EXPECT_EQ(bdtest::run_program(BDINFO_CONF_READER, {}).status, 0);
}

}  // namespace
