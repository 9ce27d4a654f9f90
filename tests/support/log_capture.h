// The system log of the sandbox: "/dev/log" is a datagram socket of the
// suite's own, so the library's real syslog(3) lines are captured.
#ifndef BDINFO_TEST_LOG_CAPTURE_H
#define BDINFO_TEST_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace bdtest {

// One captured syslog datagram: its priority (facility * 8 + severity) and
// its message, the text after the "tag: " prefix.
struct LogLine {
  int priority;
  std::string message;
};

// Binds "/dev/log" and starts reading it (the sandbox does, once its root is
// made). False with `*error` set when the socket cannot be made.
bool start_log_capture(std::string *error);
void stop_log_capture();

// Returns and forgets every line captured so far (none outside the sandbox).
std::vector<LogLine> take_log();
// The messages of take_log() without their line numbers, e.g.
// "bdinfo:bdinfo_read(N)error\n".
std::vector<std::string> take_log_messages();

// `text` with every "(digits)" replaced by "(N)", so that log lines compare
// without the source line numbers they carry.
std::string without_line_numbers(const std::string &text);

}  // namespace bdtest

#endif  // BDINFO_TEST_LOG_CAPTURE_H
