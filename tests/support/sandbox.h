// The platform of the suites. main() (support/sandbox.cpp) moves the test
// binary into a private mount namespace before any test runs: a fresh root
// whose "/proc/mtd", "/proc/sys/dev/flash_uuid", "/dev", "/etc", "/tmp" and
// "/rom/etc" the tests own, and whose "/dev/log" is a datagram socket that
// captures the library's real syslog lines. The shipped library then runs
// with its real absolute paths. Where namespaces are unavailable the
// sandboxed tests skip with the reason.
#ifndef BDINFO_TEST_SANDBOX_H
#define BDINFO_TEST_SANDBOX_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bdtest {

// Runs `tests` inside the sandbox (in a child process whose exit status is
// returned), or directly when the sandbox cannot be made; then
// sandboxed() is false and sandbox_skip_reason() says why.
int run_sandboxed(int (*tests)());

bool sandboxed();
const std::string &sandbox_skip_reason();

#define BDTEST_REQUIRE_SANDBOX()                                                 \
  do {                                                                           \
    if (!::bdtest::sandboxed()) GTEST_SKIP() << ::bdtest::sandbox_skip_reason(); \
  } while (0)

// Back to a bare platform: no "/proc/mtd", no "/dev/mtd*" nor "/dev/mtd/",
// no flash identifier, no marker or token files, an empty working
// directory, and the captured log drained.
void reset_platform();

// "/proc/mtd" with the given content, or none.
void set_proc_mtd(const std::string &table);
void remove_proc_mtd();

// Plain file helpers on absolute (sandbox) paths.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes,
                 mode_t mode = 0644);
void remove_file(const std::string &path);
bool file_exists(const std::string &path);
std::string read_file(const std::string &path);
std::vector<unsigned char> read_bytes(const std::string &path);

// The working directory of the tests (a fresh empty directory per reset),
// where the library falls back to a file named bdinfo.
const std::string &work_dir();

// Puts `image` on a partition "bdinfo" listed as mtd<index> in "/proc/mtd"
// (behind a decoy "bdinfo2" partition and another one), at
// "/dev/mtd<index>". Returns the device path.
std::string install_partition(const std::vector<unsigned char> &image, int index = 3);

// One captured syslog datagram: its priority (facility * 8 + severity) and
// its message, the text after the "tag: " prefix.
struct LogLine {
  int priority;
  std::string message;
};
// Returns and forgets every line captured so far.
std::vector<LogLine> take_log();
// The messages of take_log() with their "(line)" numbers replaced by "(N)",
// e.g. "bdinfo:bdinfo_read(N)error\n".
std::vector<std::string> take_log_messages();

}  // namespace bdtest

#endif  // BDINFO_TEST_SANDBOX_H
