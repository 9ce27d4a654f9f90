// Pieces of the bdinfo command shared by its subcommands. The command runs on
// the device next to the library and, like it, needs nothing but libc,
// libcrypto and libbdinfo: no C++ runtime, no exceptions, no heap of its own
// (every buffer is sized by the library's constants).
#ifndef BDINFO_CLI_H
#define BDINFO_CLI_H

#include <stdio.h>

namespace bdcli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a negative answer, or a record that is not there
constexpr int kExitUsage = 2;
constexpr int kExitNoImage = 3;  // the image does not load or authenticate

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

// Whether the image on this board loads and authenticates, asked without
// repeating the library's log lines of a load that already failed.
bool image_loads_quietly();

// The public keys this firmware's library carries, for people: one line per
// key, "NAME sha256:HEX" (the SHA-256 of its DER SubjectPublicKeyInfo), with
// `prefix` before each, written to `out`; then whether the build carries the
// development set. False when a key cannot be read.
bool print_key_fingerprints(FILE *out, const char *prefix);
// The same into `text` of `size` bytes, the keys on one line.
bool key_fingerprints(char *text, size_t size);

}  // namespace bdcli

#endif  // BDINFO_CLI_H
