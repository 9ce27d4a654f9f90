// bdinfo: the board information of this device from the shell, through the
// public interface of libbdinfo only, exactly as any other caller uses it.
//
// Record values reach stdout only through `get` and `list`; messages never
// quote a record value, and nothing here ever sees a provisioning setting or a
// debug token.
#include <errno.h>
#include <fcntl.h>
#include <openssl/rsa.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "bdinfo.h"
#include "board/format/layout.h"
#include "board/format/loader.h"
#include "board/platform/fact_files.h"
#include "cli.h"
#include "codec/codec.h"
#include "fingerprint.h"
#include "json.h"
#include "owned.h"

#ifndef BDINFO_CLI_VERSION
#define BDINFO_CLI_VERSION "unknown"
#endif

namespace bdcli {

const char kIdentity[] = "bdinfo";

int fail(const char *command, const char *format, ...) {
  fprintf(stderr, "%s: %s: ", kIdentity, command);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return kExitFailed;
}

int usage_error(const char *help, const char *format, ...) {
  fprintf(stderr, "%s: ", kIdentity);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n\n%s", help);
  return kExitUsage;
}

void short_options(const option *longopts, char *text, size_t size) {
  size_t at = 0;
  text[at++] = ':';
  for (const option *o = longopts; o->name != nullptr && at + 3 < size; ++o) {
    if (o->flag != nullptr || o->val <= 0 || o->val > 0x7f) continue;
    text[at++] = static_cast<char>(o->val);
    if (o->has_arg == required_argument) text[at++] = ':';
  }
  text[at] = '\0';
}

int option_error(const char *command, int result, char **argv, const option *longopts) {
  const char *help = command_help(command);
  // A long option is the argument just read; a short one is optopt. A byte
  // that is no ASCII character (one of a longer character's, always read from
  // a cluster of short options) is named by the argument that holds it: the
  // one just read when the byte ended it, else the one getopt_long is still
  // reading.
  const char *last = optind > 0 ? argv[optind - 1] : "";
  char shown[3] = {'-', static_cast<char>(optopt), '\0'};
  const char *option = strncmp(last, "--", 2) == 0 || optopt <= 0 ? last : shown;
  if (optopt < 0 || optopt > 0x7f) {
    const size_t length = strlen(last);
    const bool ended =
        last[0] == '-' && last[1] != '-' && length > 1 &&
        static_cast<unsigned char>(last[length - 1]) == static_cast<unsigned char>(optopt);
    option = ended || argv[optind] == nullptr ? last : argv[optind];
  }
  if (result == ':') return usage_error(help, "%s: %s takes a value", command, option);
  // getopt_long refuses a value given to a flag ("--json=yes") as it
  // refuses an unknown option: the option it abbreviates tells them apart.
  const char *equals = strchr(last, '=');
  if (strncmp(last, "--", 2) == 0 && equals != nullptr) {
    const size_t length = static_cast<size_t>(equals - (last + 2));
    const struct option *found = nullptr;
    int matches = 0;
    for (const struct option *o = longopts; o->name != nullptr; ++o) {
      if (strncmp(o->name, last + 2, length) != 0) continue;
      found = o;
      ++matches;
      if (strlen(o->name) == length) {
        matches = 1;
        break;
      }
    }
    if (length > 0 && matches == 1 && found->has_arg == no_argument) {
      return usage_error(help, "%s: --%s takes no value", command, found->name);
    }
  }
  return usage_error(help, "%s: unknown option %s", command, option);
}

bool image_loads_quietly() {
  const int previous = setlogmask(LOG_MASK(LOG_EMERG));
  const bool loads = bdinfo_version() > 0;
  (void)setlogmask(previous);
  return loads;
}

namespace {

// One public key of the library and its fingerprint.
bool fingerprint(const char *name, char (&hex)[bdtools::kSha256HexLength + 1]) {
  namespace loader = bdinfo::loader;
  bdinfo::RsaPtr key = strcmp(name, "RSA_PUB") == 0
                           ? loader::read_pkcs1_public_key(RSA_PUB, sizeof RSA_PUB - 1)
                       : strcmp(name, "NEW_RSA_PUB") == 0
                           ? loader::read_spki_public_key(NEW_RSA_PUB, sizeof NEW_RSA_PUB - 1)
                           : loader::read_spki_public_key(RSA_SIGN_PUB, sizeof RSA_SIGN_PUB - 1);
  return key && bdtools::key_fingerprint(key.get(), hex);
}

constexpr const char *kKeyNames[] = {"RSA_PUB", "NEW_RSA_PUB", "RSA_SIGN_PUB"};

#if defined(BDINFO_CLI_DEVELOPMENT_SET) && BDINFO_CLI_DEVELOPMENT_SET
constexpr const char *kKeySet =
    "the development set of this build (for development only, never for devices)";
#else
constexpr const char *kKeySet = "a production set";
#endif

}  // namespace

bool print_key_fingerprints(FILE *out, const char *prefix) {
  for (const char *name : kKeyNames) {
    char hex[bdtools::kSha256HexLength + 1];
    if (!fingerprint(name, hex)) return false;
    fprintf(out, "%s%s sha256:%s\n", prefix, name, hex);
  }
  fprintf(out, "%skeys: %s\n", prefix, kKeySet);
  return true;
}

bool key_fingerprints(char *text, size_t size) {
  size_t at = 0;
  for (const char *name : kKeyNames) {
    char hex[bdtools::kSha256HexLength + 1];
    if (!fingerprint(name, hex)) return false;
    const int n = snprintf(text + at, size - at, "%s sha256:%s, ", name, hex);
    if (n < 0 || static_cast<size_t>(n) >= size - at) return false;
    at += static_cast<size_t>(n);
  }
  const int n = snprintf(text + at, size - at, "%s", kKeySet);
  return n >= 0 && static_cast<size_t>(n) < size - at;
}

}  // namespace bdcli

namespace {

using bdcli::fail;
using bdcli::kExitFailed;
using bdcli::kExitNoImage;
using bdcli::kExitOk;
using bdcli::kIdentity;

// The most signature text `sign` takes; a valid signature is 172 characters,
// and the library refuses more than 340.
constexpr size_t kMaxSignatureText = size_t{64} * 1024;

const char kUsage[] =
    "Usage: bdinfo COMMAND [ARGUMENT...]\n"
    "\n"
    "Reads and checks the board information image of this device.\n"
    "\n"
    "Commands:\n"
    "  get NAME...      print the value of each record NAME, one per line\n"
    "  list [--json]    print every record, as listed by the library or as JSON\n"
    "  version          print the version of the image (1 or 2)\n"
    "  check            check the board on release firmware (MAC field, flash chip)\n"
    "  check-uuid       check that the image belongs to this flash chip\n"
    "  debug            tell whether this device may run in debug mode\n"
    "  sign BASE64|-    store a signature for this flash chip (- reads it from stdin)\n"
    "  doctor [--json]  explain step by step what the library sees on this board\n"
    "  help [COMMAND]   print this help, or the help of COMMAND\n"
    "\n"
    "Options:\n"
    "  -h, --help       print this help\n"
    "  --version        print the version of this command\n"
    "\n"
    "Exit status: 0 on success or a positive decision, 1 on a negative decision or\n"
    "a record that is not there, 2 on a usage error, 3 when the board information\n"
    "image does not load or authenticate. The library's log lines also go to stderr.\n";

struct Command {
  const char *name;
  const char *help;
  int (*run)(int argc, char **argv);  // the arguments behind the command's name
};

int run_get(int argc, char **argv);
int run_list(int argc, char **argv);
int run_version(int argc, char **argv);
int run_check(int argc, char **argv);
int run_check_uuid(int argc, char **argv);
int run_debug(int argc, char **argv);
int run_sign(int argc, char **argv);

const Command kCommands[] = {
    {"get",
     "Usage: bdinfo get [--default VALUE] NAME [NAME...]\n"
     "\n"
     "Prints the value of the first record named NAME and a newline, for each NAME\n"
     "in the order given, all from one load of the image. Exits 1 with a message on\n"
     "stderr naming the first NAME that no record has, printing no value at all\n"
     "then; with --default, prints VALUE for such a NAME instead. Exits 3 when the\n"
     "image does not load, --default or not.\n",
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
     "Exits 3 with a message on stderr when the image does not load.\n",
     run_list},
    {"version",
     "Usage: bdinfo version\n"
     "\n"
     "Loads and authenticates the image and prints its version (1 or 2). Exits 3\n"
     "with a message on stderr when the image does not load.\n",
     run_version},
    {"check",
     "Usage: bdinfo check\n"
     "\n"
     "On release firmware, makes the plain MAC field of the image on flash agree\n"
     "with its authenticated \"mac\" record (rewriting the image when they differ),\n"
     "then checks that the image belongs to this flash chip. Prints the decision;\n"
     "exits 0 when the board is consistent or the check does not apply to this\n"
     "firmware, 1 otherwise, 3 when the image does not load.\n",
     run_check},
    {"check-uuid",
     "Usage: bdinfo check-uuid\n"
     "\n"
     "Checks that the \"fuuid\" record of the image matches the identifier of this\n"
     "flash chip. Prints the decision; exits 0 when it matches, 1 otherwise, 3 when\n"
     "the image does not load.\n",
     run_check_uuid},
    {"debug",
     "Usage: bdinfo debug\n"
     "\n"
     "Tells whether this device may run in debug mode (a factory board,\n"
     "development firmware, or a valid debug token). Prints the decision; exits 0\n"
     "when debug mode is allowed, 1 otherwise, 3 when the image does not load.\n",
     run_debug},
    {"sign",
     "Usage: bdinfo sign BASE64\n"
     "       bdinfo sign -\n"
     "\n"
     "When the image does not belong to this flash chip, stores the 128-byte\n"
     "signature given as Base64 text (with -, read from stdin) in the image's\n"
     "signature slot on flash, then checks the flash chip again. The text may be\n"
     "wrapped over several lines as base64(1) prints it: line ends and the blanks\n"
     "around each line are dropped. Nothing is stored when the image already\n"
     "belongs to the chip. Prints the decision; exits 0 when the image belongs to\n"
     "this flash chip, 1 otherwise, 3 when the image does not load.\n",
     run_sign},
    {"doctor",
     "Usage: bdinfo doctor [--json]\n"
     "\n"
     "Explains step by step what the library sees on this board and stops at the\n"
     "first step that fails: the flash partition in \"/proc/mtd\", the device opened\n"
     "(or the file bdinfo in the working directory), the medium, the bytes read,\n"
     "the version, the authentication with the library's own log lines, the\n"
     "records, the mac field, the flash chip, the firmware markers and the debug\n"
     "decision, and the fingerprints of the public keys the library carries.\n"
     "Prints no record value other than mac, and no token, passphrase or private\n"
     "key. With --json prints one JSON object instead. Exits 0 when the board\n"
     "information is sound, 3 when the image does not load, 1 otherwise.\n",
     bdcli::run_doctor},
};

const Command *find_command(const char *name) {
  for (const Command &command : kCommands) {
    if (strcmp(name, command.name) == 0) return &command;
  }
  return nullptr;
}

int command_usage_error(const char *command, const char *message) {
  return bdcli::usage_error(find_command(command)->help, "%s", message);
}

// Prints the decision of a check on stdout; the exit status carries it too.
int decide(bool positive, const char *line) {
  puts(line);
  return positive ? kExitOk : kExitFailed;
}

// The failure of `command` when the image does not load: where the library
// looked and why, when it could not read the image at all; exits 3.
int no_image(const char *command) {
  char where[4608];
  if (bdcli::describe_unread_image(where, sizeof where)) {
    (void)fail(command,
               "the board information image cannot be read: %s; \"bdinfo doctor\" explains "
               "step by step what the library sees",
               where);
  } else {
    (void)fail(command, "the board information image does not load");
  }
  return kExitNoImage;
}

// A negative decision of a board operation: 3 when it came from an image
// that does not load, else 1.
int decide_negative(const char *command, const char *line) {
  puts(line);
  if (!bdcli::image_loads_quietly()) return no_image(command);
  return kExitFailed;
}

int decide(const char *command, bool positive, const char *yes, const char *no) {
  return positive ? decide(true, yes) : decide_negative(command, no);
}

// The record text of the image that the last successful call loaded.
const char *loaded_records() { return reinterpret_cast<const char *>(bdinfo_dec) + 4; }

// The values of one `get`, found in one scan per name before anything is
// printed, so that a script never reads a partial answer. Static, so that
// the command needs no heap: as many names as the command line can hold
// would not fit the stack.
constexpr int kMaxNames = 256;
char g_values[kMaxNames][BDINFO_FIELD_SIZE + 1];
bool g_found[kMaxNames];

const option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {}};

// Parses the arguments of a subcommand whose only option is --help: -1 when
// they parsed, the operands then from optind on; else the exit status.
int parse_plain(const char *command, int argc, char **argv) {
  return bdcli::parse_options(command, argc, argv, kHelpOnly,
                              [](int, const char *, const char **) { return true; });
}

int run_get(int argc, char **argv) {
  const char *fallback = nullptr;
  static const option kOptions[] = {
      {"default", required_argument, nullptr, 'd'}, {"help", no_argument, nullptr, 'h'}, {}};
  const int parsed = bdcli::parse_options("get", argc, argv, kOptions,
                                          [&fallback](int, const char *value, const char **) {
                                            fallback = value;
                                            return true;
                                          });
  if (parsed >= 0) return parsed;
  argc -= optind;
  argv += optind;
  if (argc < 1) return command_usage_error("get", "get takes one record name or more");
  // One load for all names; the loader's own lines say why it failed.
  if (bdinfo_version() < 0) return no_image("get");
  // More names than kMaxNames are looked up twice: once to check, once to
  // print.
  const int kept = argc < kMaxNames ? argc : kMaxNames;
  // One byte more than the parser fills, so that every value is terminated.
  char value[BDINFO_FIELD_SIZE + 1];
  for (int i = 0; i < argc; ++i) {
    char *into = i < kept ? g_values[i] : value;
    memset(into, 0, BDINFO_FIELD_SIZE + 1);
    const bool found = parse_info_get(loaded_records(), argv[i], into, BDINFO_FIELD_SIZE) == 0;
    if (!found && fallback == nullptr) return fail("get", "no record named \"%s\"", argv[i]);
    if (i < kept) g_found[i] = found;
  }
  for (int i = 0; i < argc; ++i) {
    const char *from = i < kept && g_found[i] ? g_values[i] : fallback;
    if (i >= kept) {
      memset(value, 0, sizeof value);
      const bool found = parse_info_get(loaded_records(), argv[i], value, BDINFO_FIELD_SIZE) == 0;
      from = found ? value : fallback;
    }
    printf("%s\n", from);
  }
  return kExitOk;
}

// The listing of the last `list`; static, so that the command needs no heap.
char g_listing[BDINFO_LIST_SIZE];

// One record line of a listing: the name and the value as spans of it.
struct Record {
  const char *name;
  size_t name_size;
  const char *value;
  size_t value_size;
};

// Steps through the record lines of a listing of bdinfo_list_entry. A name
// holds no white space, so each line splits at its first " = ".
class ListingReader {
 public:
  // False when `listing` does not start with the heading and a count.
  bool start(const char *listing) {
    static const char kHeading[] = "enc_fac_info:\ncount = ";
    if (strncmp(listing, kHeading, sizeof kHeading - 1) != 0) return false;
    const char *at = listing + sizeof kHeading - 1;
    char *end = nullptr;
    const long count = strtol(at, &end, 10);
    if (end == at || *end != '\n' || count < 0 || count > static_cast<long>(BDINFO_LIST_SIZE))
      return false;
    left_ = count;
    at_ = end + 1;
    return true;
  }

  // The next record into `record`; false at the end or on a malformed line.
  bool next(Record *record) {
    if (left_ == 0) return false;
    const char *line_end = strchr(at_, '\n');
    const char *separator = strstr(at_, " = ");
    if (line_end == nullptr || separator == nullptr || separator > line_end) return false;
    *record = {at_, static_cast<size_t>(separator - at_), separator + 3,
               static_cast<size_t>(line_end - (separator + 3))};
    at_ = line_end + 1;
    --left_;
    return true;
  }

  // Whether every record was read and nothing follows them.
  bool complete() const { return left_ == 0 && *at_ == '\0'; }

 private:
  const char *at_ = nullptr;
  long left_ = 0;
};

int run_list(int argc, char **argv) {
  bool json = false;
  const int parsed = bdcli::parse_options("list", argc, argv, bdcli::kJsonOptions,
                                          [&json](int, const char *, const char **) {
                                            json = true;
                                            return true;
                                          });
  if (parsed >= 0) return parsed;
  if (optind != argc) {
    return command_usage_error("list", "list takes no operand");
  }
  if (bdinfo_list_entry(g_listing) != 0) return no_image("list");
  if (!json) {
    fputs(g_listing, stdout);
    return kExitOk;
  }
  // Checked whole before anything is printed.
  ListingReader reader;
  Record record{};
  bool well_formed = reader.start(g_listing);
  while (well_formed && reader.next(&record)) {
  }
  if (!well_formed || !reader.complete()) {
    return fail("list", "the listing of the library has an unexpected form");
  }
  // The version of the very image that was listed: bdinfo_ori holds it
  // after a successful call, so version and records always agree.
  const unsigned long version = bdinfo::layout::image_version(bdinfo_ori);
  printf("{\"version\":%lu,\"records\":[", version);
  reader.start(g_listing);
  for (bool first = true; reader.next(&record); first = false) {
    fputs(first ? "{\"name\":" : ",{\"name\":", stdout);
    bdtools::write_json_string(stdout, record.name, record.name_size);
    fputs(",\"value\":", stdout);
    bdtools::write_json_string(stdout, record.value, record.value_size);
    putchar('}');
  }
  fputs("]}\n", stdout);
  return kExitOk;
}

int run_version(int argc, char **argv) {
  const int parsed = parse_plain("version", argc, argv);
  if (parsed >= 0) return parsed;
  if (optind != argc) return command_usage_error("version", "version takes no argument");
  const int version = bdinfo_version();
  if (version < 0) return no_image("version");
  printf("%d\n", version);
  return kExitOk;
}

int run_check(int argc, char **argv) {
  const int parsed = parse_plain("check", argc, argv);
  if (parsed >= 0) return parsed;
  if (optind != argc) return command_usage_error("check", "check takes no argument");
  // Which of its outcomes a 0 of the library was, told by what the library
  // looks at: the release marker, and whether the plain mac field differs
  // from the mac record of an image that loads (quietly: the check's own
  // load logs).
  const bool release = bdinfo::platform::marker_present(bdinfo::platform::kReleaseMarker);
  bool mac_differs = false;
  if (release && bdcli::image_loads_quietly()) {
    char mac[BDINFO_FIELD_SIZE + 1] = {};
    unsigned char bytes[6];
    mac_differs = parse_info_get(loaded_records(), "mac", mac, BDINFO_FIELD_SIZE) == 0 &&
                  macstr_to_hex(bytes, mac) == 0 &&
                  memcmp(bytes, bdinfo_ori + bdinfo::layout::kMacOffset, sizeof bytes) != 0;
  }
  const bool consistent = bdinfo_check() == 0;
  if (consistent && !release) {
    return decide(
        true,
        "the check does not apply to this firmware (no /etc/rom_release): nothing was checked");
  }
  return decide("check", consistent,
                mac_differs ? "the board is consistent: the mac field on flash was repaired"
                            : "the board is consistent",
                "the board is not consistent, or it cannot be checked");
}

int run_check_uuid(int argc, char **argv) {
  const int parsed = parse_plain("check-uuid", argc, argv);
  if (parsed >= 0) return parsed;
  if (optind != argc) return command_usage_error("check-uuid", "check-uuid takes no argument");
  return decide("check-uuid", bdinfo_check_uuid() == 0, "the image belongs to this flash chip",
                "the image does not belong to this flash chip, or it cannot be checked");
}

int run_debug(int argc, char **argv) {
  const int parsed = parse_plain("debug", argc, argv);
  if (parsed >= 0) return parsed;
  if (optind != argc) return command_usage_error("debug", "debug takes no argument");
  return decide("debug", bdinfo_check_dbg() == 0, "debug mode is allowed",
                "debug mode is not allowed");
}

// The signature text of `sign` and the bytes it decodes to.
char g_signature_text[kMaxSignatureText + 1];
unsigned char g_signature_bytes[BDINFO_BASE64_DECODED_SIZE(kMaxSignatureText)];

// Reads the signature text of `sign -` from stdin into g_signature_text;
// false with a message when it cannot be used.
bool read_signature_text(const char **error) {
  const size_t got = fread(g_signature_text, 1, sizeof g_signature_text, stdin);
  if (ferror(stdin)) {
    *error = "cannot read the signature text from stdin";
    return false;
  }
  if (got > kMaxSignatureText) {
    *error = "the signature text on stdin is too long";
    return false;
  }
  if (memchr(g_signature_text, '\0', got) != nullptr) {
    *error = "the signature text on stdin holds a NUL byte";
    return false;
  }
  g_signature_text[got] = '\0';
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Joins Base64 text wrapped over several lines, in place: drops every line
// end and the blanks at the start and the end of each line.
void unwrap_lines(char *text) {
  char *out = text;
  for (const char *line = text; *line != '\0';) {
    const char *end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    const char *first = line;
    const char *last = end;
    while (first < last && is_blank(*first)) ++first;
    while (last > first && is_blank(last[-1])) --last;
    memmove(out, first, static_cast<size_t>(last - first));
    out += last - first;
    line = *end == '\n' ? end + 1 : end;
  }
  *out = '\0';
}

int run_sign(int argc, char **argv) {
  const int parsed = parse_plain("sign", argc, argv);
  if (parsed >= 0) return parsed;
  argc -= optind;
  argv += optind;
  if (argc != 1) return command_usage_error("sign", "sign takes one signature text or -");
  if (strcmp(argv[0], "-") == 0) {
    const char *error = nullptr;
    if (!read_signature_text(&error)) return fail("sign", "%s", error);
  } else {
    const size_t length = strlen(argv[0]);
    if (length > kMaxSignatureText) return fail("sign", "the signature text is too long");
    memcpy(g_signature_text, argv[0], length + 1);
  }
  unwrap_lines(g_signature_text);
  if (bdinfo_signature(g_signature_text) == 0) {
    return decide(true, "the image belongs to this flash chip");
  }
  const int length = static_cast<int>(strlen(g_signature_text));
  if (base64_decode(g_signature_bytes, g_signature_text, length) != 128) {
    return decide(false, "the signature text does not decode to 128 bytes; nothing stored");
  }
  return decide_negative(
      "sign", "the image does not belong to this flash chip, or the signature could not be stored");
}

int run_help(int argc, char **argv) {
  if (argc > 0 && strcmp(argv[0], "--") == 0) {
    --argc;
    ++argv;
  }
  if (argc == 0) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (argc > 1) return bdcli::usage_error(kUsage, "help takes at most one command");
  const Command *command = find_command(argv[0]);
  if (command == nullptr) return bdcli::usage_error(kUsage, "no command named \"%s\"", argv[0]);
  fputs(command->help, stdout);
  return kExitOk;
}

// libcrypto as the command needs it, set up before the first call of a
// command into the library: without the configuration file (openssl.cnf, or
// the file OPENSSL_CONF names), the error strings, the table of every cipher
// and digest, and the clean-up at exit. None of them changes what the command
// does: the library names every algorithm it uses and the command prints no
// libcrypto error text, and the process ends right after its command. Read
// and loaded, they cost about as many instructions as the load itself, and
// boot scripts run the command many times. The library never does this
// itself: the host's configuration (a FIPS setting, say) is the host
// program's to choose.
bool crypto_initialised() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                 OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                                 OPENSSL_INIT_NO_ATEXIT,
                             nullptr) == 1;
}

int run(int argc, char **argv) {
  if (argc < 2) return bdcli::usage_error(kUsage, "no command given");
  const char *name = argv[1];
  const int rest = argc - 2;
  char **args = argv + 2;
  if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0) return run_help(0, args);
  if (strcmp(name, "--version") == 0) {
    if (rest != 0) return bdcli::usage_error(kUsage, "--version takes no argument");
    // The fingerprints read the library's keys with libcrypto.
    if (!crypto_initialised()) return fail(name, "cannot initialise libcrypto");
    printf("bdinfo %s\n", BDINFO_CLI_VERSION);
    if (!bdcli::print_key_fingerprints(stdout, "")) {
      return fail("--version", "the library's public keys cannot be read");
    }
    return kExitOk;
  }
  if (strcmp(name, "help") == 0) return run_help(rest, args);
  const Command *command = find_command(name);
  if (command == nullptr) return bdcli::usage_error(kUsage, "unknown command \"%s\"", name);
  if (!crypto_initialised()) return fail(name, "cannot initialise libcrypto");
  // The subcommand's own name is its argv[0], as getopt_long takes it.
  return command->run(argc - 1, argv + 1);
}

}  // namespace

const char *bdcli::command_help(const char *name) { return find_command(name)->help; }

// Descriptors 0, 1 and 2 open before anything else, on /dev/null where the
// caller closed them, so that no file the command or the library opens
// becomes standard input, output or error (where the log lines of
// LOG_PERROR would land in it). False when /dev/null cannot be opened.
bool standard_descriptors_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

int main(int argc, char **argv) {
  if (!standard_descriptors_open()) return kExitFailed;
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
