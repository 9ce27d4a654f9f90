// Pieces of the bdinfo command shared by its subcommands. The command runs on
// the device next to the library and, like it, needs nothing but libc,
// libcrypto and libbdinfo: no C++ runtime, no exceptions, no heap of its own
// (every buffer is sized by the library's constants).
#ifndef BDINFO_CLI_H
#define BDINFO_CLI_H

#include <stdio.h>

namespace bdcli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The identity of this command in the system log and on stderr.
extern const char kIdentity[];

// Prints "bdinfo: COMMAND: MESSAGE" on stderr and returns kExitFailed.
int fail(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Prints "bdinfo: MESSAGE", a blank line and `help` on stderr and returns
// kExitUsage.
int usage_error(const char *help, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The help text of the subcommand `name`.
const char *command_help(const char *name);

// bdinfo doctor [--json]: the library's view of this board, step by step.
int run_doctor(int argc, char **argv);

}  // namespace bdcli

#endif  // BDINFO_CLI_H
