// The library's one form of log line.
#ifndef BDINFO_BOARD_LOG_H
#define BDINFO_BOARD_LOG_H

#include <syslog.h>

// Logs "bdinfo:<function>(<line>)<text>\n" at LOG_ERR, without opening the
// log: the caller's identity and facility apply.
#define BDINFO_LOG(function, text, ...) \
  syslog(LOG_ERR, "bdinfo:%s(%d)" text "\n", function, __LINE__, ##__VA_ARGS__)

namespace bdinfo {

// A log line held back until the step that reports it has closed what it
// opened for writing, so that no line can reach a descriptor of the flash
// (the caller's closed standard error, say): the function, the source line
// of the report and the text.
struct PendingLog {
  const char *function = nullptr;
  int line = 0;
  const char *text = nullptr;

  void log() const {
    if (text != nullptr) syslog(LOG_ERR, "bdinfo:%s(%d)%s\n", function, line, text);
  }
};

}  // namespace bdinfo

// Keeps the line in `pending` (a PendingLog *) to be logged later.
#define BDINFO_DEFER_LOG(pending, function_name, message) \
  (*(pending) = bdinfo::PendingLog{function_name, __LINE__, message})

#endif  // BDINFO_BOARD_LOG_H
