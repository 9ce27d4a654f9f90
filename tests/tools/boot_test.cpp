// The boot check's init script in the sandbox, as busybox's rcS runs it: one
// "bdinfo check" whose decision and the library's own lines reach the system
// log, and whatever the check decides, an exit status that lets the boot go
// on.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "run.h"
#include "sandbox.h"

namespace {

using bdtest::Outcome;

// The fuuid record decides which chip the image belongs to: a case that writes 0123456789ABCDEF as
// the flash identifier runs on this chip, one that writes FEDCBA9876543210 on another.
const char kRecords[] =
    "mac = 00:11:22:33:44:55\n"
    "fuuid = 0123456789ABCDEF\n";

// Both strings are pasted into shell text, so a single quote in `command` would end its quoting,
// and `argument` is open to word splitting. Through exec the script replaces the shell, and the
// status returned is the script's own.
Outcome run_script(const std::string &argument, const std::string &command = BDINFO_CLI_PATH) {
  return bdtest::run_program(
      "/bin/sh", {"-c", "BDINFO='" + command + "' exec " BDINFO_INIT_SCRIPT " " + argument});
}

class BootTest : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }
};

TEST_F(BootTest, ACheckNeverStopsTheBootAndReachesTheLog) {
  const std::vector<unsigned char> good = bdtest::make_image(2, kRecords);
  const std::vector<unsigned char> other_mac = bdtest::make_image(2, kRecords, "00:11:22:33:44:66");
  struct Case {
    const char *what;
    std::vector<unsigned char> image;  // none: no partition
    bool release;
    const char *flash_id;
    std::string command;
    std::vector<std::pair<int, std::string>> log;  // priority and message
  };
  const std::string consistent = "the board is consistent\n";
  const std::string repaired = "the board is consistent: the mac field on flash was repaired\n";
  const std::string not_applicable =
      "the check does not apply to this firmware (no /etc/rom_release): nothing was checked\n";
  const std::string inconsistent = "the board is not consistent, or it cannot be checked\n";
  const Case cases[] = {
      {"development firmware",
       good,
       false,
       "FEDCBA9876543210\n",
       BDINFO_CLI_PATH,
       {{LOG_USER | LOG_INFO, not_applicable}}},
      {"release firmware, this chip",
       good,
       true,
       "0123456789ABCDEF\n",
       BDINFO_CLI_PATH,
       {{LOG_USER | LOG_INFO, consistent}}},
      {"release firmware, MAC field repaired",
       other_mac,
       true,
       "0123456789ABCDEF\n",
       BDINFO_CLI_PATH,
       {{LOG_USER | LOG_ERR, "bdinfo:bdinfo_check(N)mac addr error\n"},
        {LOG_USER | LOG_INFO, repaired}}},
      {"release firmware, other chip",
       good,
       true,
       "FEDCBA9876543210\n",
       BDINFO_CLI_PATH,
       {{LOG_USER | LOG_ERR, inconsistent}}},
      {"release firmware, no image",
       {},
       true,
       "0123456789ABCDEF\n",
       BDINFO_CLI_PATH,
       {{LOG_USER | LOG_ERR, "bdinfo:__bdinfo_read(N)read from bdinfo failed\n"},
        {LOG_USER | LOG_ERR, "bdinfo:bdinfo_read(N)error\n"},
        {LOG_USER | LOG_ERR, inconsistent}}},
      {"no command",
       good,
       true,
       "0123456789ABCDEF\n",
       "/nonexistent/bdinfo",
       {{LOG_USER | LOG_ERR,
         "/nonexistent/bdinfo is missing; the board information is not "
         "checked\n"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bdtest::reset_platform();
    if (!c.image.empty()) bdtest::install_partition(c.image);
    if (c.release) bdtest::write_file("/etc/rom_release", "");
    bdtest::write_file("/proc/sys/dev/flash_uuid", c.flash_id);
    const Outcome run = run_script("start", c.command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    std::vector<std::pair<int, std::string>> log;
    for (const bdtest::LogLine &line : bdtest::take_log()) {
      std::string message = bdtest::without_line_numbers(line.message);
      if (message.empty() || message.back() != '\n') message += '\n';
      log.emplace_back(line.priority, message);
    }
    EXPECT_EQ(log, c.log);
  }
}

TEST_F(BootTest, OtherActionsDoNothing) {
  // Every "start" case above logs at least one line, so an empty log here shows that no check ran.
  for (const char *action : {"stop", "restart", "status"}) {
    SCOPED_TRACE(action);
    const Outcome run = run_script(action);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(bdtest::take_log().size(), 0u);
  }
  const Outcome run = run_script("bogus");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("Usage: "), std::string::npos);
}

}  // namespace
