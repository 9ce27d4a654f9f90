// The library's one form of log line.
#ifndef BDINFO_BOARD_LOG_H
#define BDINFO_BOARD_LOG_H

#include <syslog.h>

// Logs "bdinfo:<function>(<line>)<text>\n" at LOG_ERR, without opening the
// log: the caller's identity and facility apply.
#define BDINFO_LOG(function, text, ...) \
  syslog(LOG_ERR, "bdinfo:%s(%d)" text "\n", function, __LINE__, ##__VA_ARGS__)

#endif  // BDINFO_BOARD_LOG_H
