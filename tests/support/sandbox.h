// The sandbox of the suites. main() (main.cpp) moves the test binary into
// a private mount namespace before any test runs: a fresh root whose
// "/proc/mtd", "/proc/sys/dev/flash_uuid", "/dev", "/etc", "/tmp" and
// "/rom/etc" the tests own (platform_files.h), and whose "/dev/log" is a datagram
// socket that captures the library's real syslog lines (log_capture.h). The
// shipped library then runs with its real absolute paths. Where namespaces
// are unavailable the sandboxed tests skip with the reason.
#ifndef BDINFO_TEST_SANDBOX_H
#define BDINFO_TEST_SANDBOX_H

#include <gtest/gtest.h>

#include <string>

namespace bdtest {

// Runs `tests` inside the sandbox, in a child process, and returns its
// status; or runs them directly when namespaces are unavailable, with
// sandboxed() false and sandbox_skip_reason() saying why. Any other failure
// (no process, a crash, an exit before `tests` returned) gives a non-zero
// status, so that a suite never passes without having run its cases.
int run_sandboxed(int (*tests)());

bool sandboxed();
const std::string &sandbox_skip_reason();

#define BDTEST_REQUIRE_SANDBOX()                                                 \
  do {                                                                           \
    if (!::bdtest::sandboxed()) GTEST_SKIP() << ::bdtest::sandbox_skip_reason(); \
  } while (0)

}  // namespace bdtest

#endif  // BDINFO_TEST_SANDBOX_H
