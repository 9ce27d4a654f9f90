// Capture of the sandbox's system log (see log_capture.h).
#include "log_capture.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace bdtest {
namespace {

// Owns the socket and the thread that reads it. Both that thread and take() call drain(), so
// `mutex_` is held while datagrams are received and appended, which keeps them in order.
class LogCapture {
 public:
  bool start(std::string *error) {
    // Non-blocking, because drain() reads until recv() fails. On a blocking socket it would wait
    // there with the mutex held, and take() would hang.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      *error = std::string("socket: ") + strerror(errno);
      return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      *error = std::string("bind /dev/log: ") + strerror(errno);
      return false;
    }
    // The kernel queues only a few datagrams per socket; a reader keeps the
    // library's syslog() from blocking on a full queue.
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The timeout makes the loop look at `stop_` at least about every 50 ms when the log is
        // quiet, so stop() can join the thread.
        if (poll(&p, 1, 50) > 0) drain();
      }
    });
    return true;
  }

  std::vector<LogLine> take() {
    // Lines already queued on the socket but not yet seen by the reader thread belong to this
    // result too.
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> taken;
    taken.swap(lines_);
    return taken;
  }

  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  void drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    char datagram[8192];
    for (;;) {
      const ssize_t n = recv(fd_, datagram, sizeof datagram, 0);
      // An empty datagram gives 0 and is kept as a line; only an error, normally an empty queue,
      // ends the loop.
      if (n < 0) break;
      lines_.push_back(parse(std::string(datagram, static_cast<size_t>(n))));
    }
  }

  // "<PRI>Mmm dd hh:mm:ss tag: message" (the tag may carry "[pid]").
  static LogLine parse(const std::string &datagram) {
    // Text without a "<PRI>" start keeps priority -1 and is returned whole as the message.
    LogLine line{-1, datagram};
    const size_t close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) return line;
    line.priority = atoi(datagram.c_str() + 1);
    // The time stamp and its space take 16 characters. In "<14>Jan  1 00:00:00 app: hi" the '>' is
    // at 3, the tag starts at 20 and the message at 25.
    const size_t stamp_end = close + 1 + 16;
    const size_t colon = datagram.find(": ", stamp_end);
    if (colon != std::string::npos) line.message = datagram.substr(colon + 2);
    return line;
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

LogCapture *g_log = nullptr;

}  // namespace

bool start_log_capture(std::string *error) {
  static LogCapture log;
  if (!log.start(error)) return false;
  g_log = &log;
  return true;
}

void stop_log_capture() {
  if (g_log != nullptr) g_log->stop();
}

std::vector<LogLine> take_log() {
  if (g_log == nullptr) return {};
  return g_log->take();
}

std::vector<std::string> take_log_messages() {
  std::vector<std::string> messages;
  for (const LogLine &line : take_log()) messages.push_back(without_line_numbers(line.message));
  return messages;
}

std::string without_line_numbers(const std::string &text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('(', at);
    if (open == std::string::npos) break;
    const size_t close = text.find_first_not_of("0123456789", open + 1);
    // At least one digit is required, so "f(12)" becomes "f(N)" while "f()" stays.
    if (close != std::string::npos && close > open + 1 && text[close] == ')') {
      out.append(text, at, open - at).append("(N)");
      at = close + 1;
    } else {
      out.append(text, at, open + 1 - at);
      // Going on right behind the parenthesis lets "((12)" still become "((N)".
      at = open + 1;
    }
  }
  return out.append(text, at, std::string::npos);
}

}  // namespace bdtest
