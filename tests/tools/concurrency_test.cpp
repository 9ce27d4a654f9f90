// Writers side by side on one partition, as real processes in the sandbox:
// the bdinfo command's check (the mac repair) and sign (the signature
// store) started together, and the factory writing a new image over the
// partition while a check runs. The library's partition lock and its
// re-read under the lock must keep every change and never revert or mix a
// new image.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

extern char **environ;

namespace {

using Bytes = std::vector<unsigned char>;
using namespace bdtest::layout;

constexpr int kRuns = 200;
constexpr int kSweepSteps = 50;
constexpr unsigned kSweepStepUs = 300;
const char kUuid[] = "0123456789ABCDEF\n";
const char kRecords[] = "mac = 00:11:22:33:44:55\nfuuid = 0123456789ABCDEF\nfactory = 0\n";
const Bytes kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Starts the bdinfo command with `args`, its output discarded.
pid_t start_cli(std::vector<std::string> args) {
  args.insert(args.begin(), BDINFO_CLI_PATH);
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (std::string &arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, BDINFO_CLI_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts a process that, after `delay_us` microseconds, writes `image`
// over the partition from offset 0, holding the partition's lock as the
// factory's writer does.
pid_t start_factory_writer(const std::string &device, const Bytes &image, unsigned delay_us) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  usleep(delay_us);
  const int fd = open(device.c_str(), O_WRONLY);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
  size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = write(fd, image.data() + done, image.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
  _exit(close(fd) == 0 ? 0 : 4);
}

// The exit status of `pid`, or -1 when it did not exit.
int wait_exit(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string listing() {
  static char text[BDINFO_LIST_SIZE];
  return bdinfo_list_entry(text) == 0 ? text : "(does not load)";
}

Bytes with(Bytes image, size_t offset, const Bytes &bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(offset));
  return image;
}

class Writers : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
    bdtest::write_file("/etc/rom_release", "");
  }
};

// The board's mac field disagrees with its record and its image belongs to
// another chip: check repairs the field, sign stores the signature (both
// then report the foreign chip). Whatever their order, both land.
TEST_F(Writers, CheckAndSignTogetherKeepBothChanges) {
  const Bytes before = bdtest::make_image(2, kRecords, "00:11:22:33:44:66");
  Bytes signature(kSigSlotSize);
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<unsigned char>(i * 5);
  const std::string text = bdtest::base64(signature);
  const Bytes expected = with(with(before, kMacOffset, kMac), kSigSlotOffset, signature);
  bdtest::write_file("/proc/sys/dev/flash_uuid", "FEDCBA9876543210\n");

  int lost = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string device = bdtest::install_partition(before);
    const pid_t check = start_cli({"check"});
    const pid_t sign = start_cli({"sign", text});
    EXPECT_EQ(wait_exit(check), 1) << "run " << run;
    EXPECT_EQ(wait_exit(sign), 1) << "run " << run;
    if (bdtest::read_bytes(device) != expected) ++lost;
    (void)bdtest::take_log();
  }
  EXPECT_EQ(lost, 0) << "runs of " << kRuns << " that lost a change";
}

// A check on an old image whose mac field needs the repair, and the
// factory writing a new image meanwhile. The new image stays exactly as
// written and loads; the check reports the board or -1, and a -1 whose
// image is in the middle of the factory's write when the command looks
// again is reported as an image that does not load (3).
TEST_F(Writers, NewImageDuringACheckIsNeverRevertedOrMixed) {
  const Bytes old_image = bdtest::make_image(2, kRecords, "00:11:22:33:44:66");
  const std::string new_records = std::string(kRecords) + "serial = NEW-0002\n";
  const Bytes new_image = bdtest::make_image(2, new_records, "00:11:22:33:44:55");
  bdtest::write_file("/proc/sys/dev/flash_uuid", kUuid);
  bdtest::install_partition(new_image);
  const std::string new_listing = listing();
  ASSERT_NE(new_listing, "(does not load)");

  int changed = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string device = bdtest::install_partition(old_image);
    // The writer's start sweeps over the check's lifetime (the outcome
    // must not depend on it).
    const pid_t check = start_cli({"check"});
    const pid_t writer =
        start_factory_writer(device, new_image, kSweepStepUs * (run % kSweepSteps));
    const int status = wait_exit(check);
    EXPECT_EQ(wait_exit(writer), 0);
    EXPECT_TRUE(status == 0 || status == 1 || status == 3) << "run " << run << ": " << status;
    if (bdtest::read_bytes(device) != new_image) ++changed;
    (void)bdtest::take_log();
  }
  EXPECT_EQ(changed, 0) << "runs of " << kRuns << " whose new image was reverted or mixed";
  EXPECT_EQ(listing(), new_listing);
  EXPECT_EQ(bdinfo_version(), 2);
}

}  // namespace
