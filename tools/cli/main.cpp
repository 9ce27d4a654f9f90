// bdinfo: the board information of this device from the shell, through the
// public interface of libbdinfo only, exactly as any other caller uses it.
//
// Record values reach stdout only through `get` and `list`; messages never
// quote a record value, and nothing here ever sees a provisioning setting or a
// debug token.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "bdinfo.h"
#include "json.h"

#ifndef BDINFO_CLI_VERSION
#define BDINFO_CLI_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The identity of this command in the system log and on stderr.
const char kIdentity[] = "bdinfo";

// The most signature text `sign -` reads from stdin; a valid signature is
// 172 characters.
constexpr size_t kMaxSignatureText = size_t{64} * 1024;

const char kUsage[] =
    "Usage: bdinfo COMMAND [ARGUMENT]\n"
    "\n"
    "Reads and checks the board information image of this device.\n"
    "\n"
    "Commands:\n"
    "  get NAME         print the value of the record NAME\n"
    "  list [--json]    print every record, as listed by the library or as JSON\n"
    "  version          print the version of the image (1 or 2)\n"
    "  check            check the board on release firmware (MAC field, flash chip)\n"
    "  check-uuid       check that the image belongs to this flash chip\n"
    "  debug            tell whether this device may run in debug mode\n"
    "  sign BASE64|-    store a signature for this flash chip (- reads it from stdin)\n"
    "  help [COMMAND]   print this help, or the help of COMMAND\n"
    "\n"
    "Options:\n"
    "  -h, --help       print this help\n"
    "  --version        print the version of this command\n"
    "\n"
    "Exit status: 0 on success or a positive decision, 1 on failure or a negative\n"
    "decision, 2 on a usage error. The library's log lines also go to stderr.\n";

struct Command {
  const char *name;
  const char *help;
  int (*run)(const std::vector<std::string> &args);
};

int run_get(const std::vector<std::string> &args);
int run_list(const std::vector<std::string> &args);
int run_version(const std::vector<std::string> &args);
int run_check(const std::vector<std::string> &args);
int run_check_uuid(const std::vector<std::string> &args);
int run_debug(const std::vector<std::string> &args);
int run_sign(const std::vector<std::string> &args);

const Command kCommands[] = {
    {"get",
     "Usage: bdinfo get NAME\n"
     "\n"
     "Prints the value of the first record named NAME and a newline. Exits 1 with\n"
     "a message on stderr when no record has that name or the image does not load.\n",
     run_get},
    {"list",
     "Usage: bdinfo list [--json]\n"
     "\n"
     "Prints the listing of the library: the lines \"enc_fac_info:\" and\n"
     "\"count = N\", then one line \"name = value\" per record, in stored order.\n"
     "\n"
     "With --json prints one line instead:\n"
     "  {\"version\":N,\"records\":[{\"name\":\"...\",\"value\":\"...\"},...]}\n"
     "with the records in stored order (a name may repeat). Quotes and backslashes\n"
     "are escaped; control characters, and bytes that are not part of valid UTF-8,\n"
     "are written as \\u00XX, so such a byte 0xXX reads back as the character U+00XX.\n"
     "Exits 1 with a message on stderr when the image does not load.\n",
     run_list},
    {"version",
     "Usage: bdinfo version\n"
     "\n"
     "Loads and authenticates the image and prints its version (1 or 2). Exits 1\n"
     "with a message on stderr when the image does not load.\n",
     run_version},
    {"check",
     "Usage: bdinfo check\n"
     "\n"
     "On release firmware, makes the plain MAC field of the image on flash agree\n"
     "with its authenticated \"mac\" record (rewriting the image when they differ),\n"
     "then checks that the image belongs to this flash chip. Prints the decision;\n"
     "exits 0 when the board is consistent or the check does not apply to this\n"
     "firmware, 1 otherwise.\n",
     run_check},
    {"check-uuid",
     "Usage: bdinfo check-uuid\n"
     "\n"
     "Checks that the \"fuuid\" record of the image matches the identifier of this\n"
     "flash chip. Prints the decision; exits 0 when it matches, 1 otherwise.\n",
     run_check_uuid},
    {"debug",
     "Usage: bdinfo debug\n"
     "\n"
     "Tells whether this device may run in debug mode (a factory board,\n"
     "development firmware, or a valid debug token). Prints the decision; exits 0\n"
     "when debug mode is allowed, 1 otherwise.\n",
     run_debug},
    {"sign",
     "Usage: bdinfo sign BASE64\n"
     "       bdinfo sign -\n"
     "\n"
     "When the image does not belong to this flash chip, stores the 128-byte\n"
     "signature given as Base64 text (with -, read from stdin; a final line end\n"
     "is dropped) in the image's signature slot on flash, then checks the flash\n"
     "chip again. Nothing is stored when the image already belongs to the chip.\n"
     "Prints the decision; exits 0 when the image belongs to this flash chip,\n"
     "1 otherwise.\n",
     run_sign},
};

const Command *find_command(const std::string &name) {
  for (const Command &command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int usage_error(const std::string &message) {
  fprintf(stderr, "%s: %s\n\n%s", kIdentity, message.c_str(), kUsage);
  return kExitUsage;
}

int command_usage_error(const char *command, const std::string &message) {
  fprintf(stderr, "%s: %s\n\n%s", kIdentity, message.c_str(), find_command(command)->help);
  return kExitUsage;
}

int fail(const char *command, const char *message) {
  fprintf(stderr, "%s: %s: %s\n", kIdentity, command, message);
  return kExitFailed;
}

// Prints the decision of a check on stdout; the exit status carries it too.
int decide(bool positive, const char *line) {
  puts(line);
  return positive ? kExitOk : kExitFailed;
}

int decide(bool positive, const char *yes, const char *no) {
  return decide(positive, positive ? yes : no);
}

// Tells whether the image loads, without repeating the loader's log lines
// of the call that just failed.
bool image_loads_quietly() {
  const int mask = setlogmask(LOG_MASK(LOG_EMERG));
  const bool loads = bdinfo_version() > 0;
  setlogmask(mask);
  return loads;
}

const char kNoImage[] = "the board information image does not load";

int run_get(const std::vector<std::string> &args) {
  if (args.size() != 1) return command_usage_error("get", "get takes one record name");
  // One byte more than the library needs, so that the value is terminated
  // whatever was copied.
  char value[BDINFO_FIELD_SIZE + 1] = {};
  if (bdinfo_get_value(args[0].c_str(), value) == 0) {
    printf("%s\n", value);
    return kExitOk;
  }
  if (!image_loads_quietly()) return fail("get", kNoImage);
  fprintf(stderr, "%s: get: no record named \"%s\"\n", kIdentity, args[0].c_str());
  return kExitFailed;
}

// One record of a listing.
struct Record {
  std::string name;
  std::string value;
};

// Splits the listing text of bdinfo_list_entry into its records. A name
// holds no white space, so each record line is split at its first " = ".
bool parse_listing(const char *listing, std::vector<Record> *records) {
  static const char kHeading[] = "enc_fac_info:\ncount = ";
  if (strncmp(listing, kHeading, sizeof kHeading - 1) != 0) return false;
  const char *at = listing + sizeof kHeading - 1;
  char *end = nullptr;
  errno = 0;
  const long count = strtol(at, &end, 10);
  if (errno != 0 || end == at || *end != '\n' || count < 0) return false;
  at = end + 1;
  for (long i = 0; i < count; ++i) {
    const char *line_end = strchr(at, '\n');
    if (line_end == nullptr) return false;
    const std::string line(at, line_end);
    const size_t separator = line.find(" = ");
    if (separator == std::string::npos) return false;
    records->push_back({line.substr(0, separator), line.substr(separator + 3)});
    at = line_end + 1;
  }
  return *at == '\0';
}

int run_list(const std::vector<std::string> &args) {
  bool json = false;
  for (const std::string &arg : args) {
    if (arg != "--json" || json) return command_usage_error("list", "unexpected argument " + arg);
    json = true;
  }
  std::vector<char> listing(BDINFO_LIST_SIZE);
  if (bdinfo_list_entry(listing.data()) != 0) return fail("list", kNoImage);
  if (!json) {
    fputs(listing.data(), stdout);
    return kExitOk;
  }
  std::vector<Record> records;
  if (!parse_listing(listing.data(), &records)) {
    return fail("list", "the listing of the library has an unexpected form");
  }
  // The version of the very image that was listed: bdinfo_ori holds it
  // after a successful call, so version and records always agree.
  const unsigned long version = (static_cast<unsigned long>(bdinfo_ori[0]) << 24) |
                                (static_cast<unsigned long>(bdinfo_ori[1]) << 16) |
                                (static_cast<unsigned long>(bdinfo_ori[2]) << 8) |
                                static_cast<unsigned long>(bdinfo_ori[3]);
  std::string out = "{\"version\":" + std::to_string(version) + ",\"records\":[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"name\":";
    bdcli::append_json_string(&out, records[i].name);
    out += ",\"value\":";
    bdcli::append_json_string(&out, records[i].value);
    out += '}';
  }
  out += "]}\n";
  fwrite(out.data(), 1, out.size(), stdout);
  return kExitOk;
}

int run_version(const std::vector<std::string> &args) {
  if (!args.empty()) return command_usage_error("version", "version takes no argument");
  const int version = bdinfo_version();
  if (version < 0) return fail("version", kNoImage);
  printf("%d\n", version);
  return kExitOk;
}

int run_check(const std::vector<std::string> &args) {
  if (!args.empty()) return command_usage_error("check", "check takes no argument");
  return decide(bdinfo_check() == 0,
                "the board is consistent, or the check does not apply to this firmware",
                "the board is not consistent, or it cannot be checked");
}

int run_check_uuid(const std::vector<std::string> &args) {
  if (!args.empty()) return command_usage_error("check-uuid", "check-uuid takes no argument");
  return decide(bdinfo_check_uuid() == 0, "the image belongs to this flash chip",
                "the image does not belong to this flash chip, or it cannot be checked");
}

int run_debug(const std::vector<std::string> &args) {
  if (!args.empty()) return command_usage_error("debug", "debug takes no argument");
  return decide(bdinfo_check_dbg() == 0, "debug mode is allowed", "debug mode is not allowed");
}

// Reads the signature text of `sign -` from stdin, without its final line
// end; false with a message when it cannot be used.
bool read_signature_text(std::string *text, const char **error) {
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, stdin)) > 0) {
    text->append(chunk, got);
    if (text->size() > kMaxSignatureText) {
      *error = "the signature text on stdin is too long";
      return false;
    }
  }
  if (ferror(stdin)) {
    *error = "cannot read the signature text from stdin";
    return false;
  }
  if (text->find('\0') != std::string::npos) {
    *error = "the signature text on stdin holds a NUL byte";
    return false;
  }
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!text->empty() && text->back() == '\r') text->pop_back();
  return true;
}

// Whether `text` decodes to the 128 bytes of a signature.
bool decodes_to_signature(const std::string &text) {
  const int length = static_cast<int>(text.size());
  std::vector<unsigned char> bytes(BDINFO_BASE64_DECODED_SIZE(length));
  return base64_decode(bytes.data(), text.c_str(), length) == 128;
}

int run_sign(const std::vector<std::string> &args) {
  if (args.size() != 1) return command_usage_error("sign", "sign takes one signature text or -");
  std::string text = args[0];
  if (text == "-") {
    text.clear();
    const char *error = nullptr;
    if (!read_signature_text(&text, &error)) return fail("sign", error);
  }
  if (text.size() > kMaxSignatureText) return fail("sign", "the signature text is too long");
  if (bdinfo_signature(text.c_str()) == 0) {
    return decide(true, "the image belongs to this flash chip");
  }
  if (!decodes_to_signature(text)) {
    return decide(false, "the signature text does not decode to 128 bytes; nothing stored");
  }
  return decide(
      false, "the image does not belong to this flash chip, or the signature could not be stored");
}

int run_help(const std::vector<std::string> &args) {
  if (args.empty()) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (args.size() > 1) return usage_error("help takes at most one command");
  const Command *command = find_command(args[0]);
  if (command == nullptr) return usage_error("no command named \"" + args[0] + "\"");
  fputs(command->help, stdout);
  return kExitOk;
}

int run(int argc, char **argv) {
  if (argc < 2) return usage_error("no command given");
  const std::string name = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (name == "-h" || name == "--help") return run_help({});
  if (name == "--version") {
    if (!args.empty()) return usage_error("--version takes no argument");
    printf("bdinfo %s\n", BDINFO_CLI_VERSION);
    return kExitOk;
  }
  if (name == "help") return run_help(args);
  const Command *command = find_command(name);
  if (command == nullptr) return usage_error("unknown command \"" + name + "\"");
  return command->run(args);
}

}  // namespace

int main(int argc, char **argv) {
  // The library logs without opening the log; with LOG_PERROR its lines
  // also reach the person at the terminal.
  openlog(kIdentity, LOG_PERROR, LOG_USER);
  int status = run(argc, argv);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write the output\n", kIdentity);
    if (status == kExitOk) status = kExitFailed;
  }
  closelog();
  return status;
}
