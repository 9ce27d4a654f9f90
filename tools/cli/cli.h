// Pieces of the bdinfo command shared by its subcommands. The command runs on
// the device next to the library and, like it, needs nothing but libc,
// libcrypto and libbdinfo: no C++ runtime, no exceptions, no heap of its own
// (every buffer is sized by the library's constants).
#ifndef BDINFO_CLI_H
#define BDINFO_CLI_H

#include <getopt.h>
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

// Parses the options of the subcommand `command` with getopt_long: argv[0]
// is the subcommand's name, the options may stand before or after its
// operands, "--" ends them, and -h/--help asks for the subcommand's help.
// `take(character, value)` receives each option of the subcommand's own
// (the `val` of its entry in `longopts`, which ends with a zero entry) and
// returns false, with a message in `*why`, for a value it refuses. Returns
// -1 when the options parsed, the operands then in argv[optind..argc);
// else the exit status: kExitOk once the help is printed on stdout,
// kExitUsage once a usage error and the subcommand's help are on stderr.
template <typename Take>
int parse_options(const char *command, int argc, char **argv, const option *longopts, Take take);

// The short options of `longopts` as getopt_long takes them (":" first, so
// that a missing value is told from an unknown option), into `text`.
void short_options(const option *longopts, char *text, size_t size);

// The usage error of an option of `longopts` that getopt_long refused
// (`result` '?' or ':').
int option_error(const char *command, int result, char **argv, const option *longopts);

template <typename Take>
int parse_options(const char *command, int argc, char **argv, const option *longopts, Take take) {
  char shortopts[64];
  short_options(longopts, shortopts, sizeof shortopts);
  opterr = 0;
  optind = 0;  // a fresh scan, also after an earlier one
  for (;;) {
    const int result = getopt_long(argc, argv, shortopts, longopts, nullptr);
    if (result == -1) return -1;
    if (result == 'h') {
      fputs(command_help(command), stdout);
      return kExitOk;
    }
    if (result == '?' || result == ':') return option_error(command, result, argv, longopts);
    const char *why = "";
    if (!take(result, optarg, &why)) {
      return usage_error(command_help(command), "%s: %s", command, why);
    }
  }
}

// bdinfo doctor [--json]: the library's view of this board, step by step.
int run_doctor(int argc, char **argv);

// The options --json and --help of list and doctor.
extern const option kJsonOptions[];

// When the image cannot be read whole, where the library looked for it and
// why it failed, for people, into `text` of `size` bytes: the partition in
// "/proc/mtd" or the working-directory file, and the system's error text.
// False when the image reads whole (then a load fails on its content).
bool describe_unread_image(char *text, size_t size);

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
