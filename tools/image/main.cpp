// bdinfo-image: the factory command that makes board-information images,
// signs them apart from their assembly, verifies them with public keys and
// makes the debug tokens of single devices. `bdinfo-image COMMAND --help`
// tells each command's options.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "batch.h"
#include "board/format/layout.h"
#include "board/format/versions.h"
#include "files.h"
#include "image.h"
#include "json.h"
#include "keygen.h"
#include "pkcs11.h"
#include "provision_set.h"

#ifndef BDINFO_IMAGE_VERSION
// Fallback when the build defines no version. The string goes into the answer to --version and
// into the tool version that batch hands to write_batch.
#define BDINFO_IMAGE_VERSION "unknown"
#endif

namespace {

namespace versions = bdinfo::versions;

// One option of a command: --name VALUE, or a flag without one.
struct Option {
  // Kept with its leading dashes, since Arguments uses the same spelling as its key;
  // parse_arguments skips the two dashes where getopt_long wants the bare name.
  const char *name;
  bool takes_value;
};

// One row of the command table. The usage texts, the option parser and the per-command help read
// it; the code that carries the command out is chosen by name in run().
struct Command {
  const char *name;
  const char *synopsis;
  const char *help;
  // The position of an option here is part of its getopt_long value, so parse_arguments can find
  // the row again from the number it gets back.
  std::vector<Option> options;
  // A negative count lifts the limit, as for verify, which takes a list of images. Too few
  // operands are not noticed by the parser: digest, attach, verify and inspect test for an empty
  // list themselves.
  int positionals;  // at most this many arguments besides the options
};

// Stands apart from the table because create and batch share it; run() prints it behind the help
// of either.
const char kSignKeyHelp[] =
    "  --sign-key KEY    sign with KEY instead of the set's private key: a PEM file,\n"
    "                    or a key in a token as an RFC 7512 URI \"pkcs11:token=...;object=...\"\n"
    "                    (\"?module-path=LIB\" names the PKCS#11 module, else p11-kit's proxy;\n"
    "                    the PIN comes from \"?pin-source=FILE\" or the environment variable\n"
    "                    BDINFO_PKCS11_PIN, never from an argument)\n";

// The table is built on the first call and lives until the program ends, so g_command may point
// into it. Its order is the order of the usage text. A new row also needs its own branch in run(),
// where whatever matches no earlier name is carried out as keygen.
const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      {"create",
       "create --version 1|2 --records FILE --keys DIR [--mac MAC] -o FILE [--force]\n"
       "                    [--unsigned] [--sign-key KEY] [--allow-special-mac] [--factory-board]",
       "Makes one image. --records FILE (\"-\": standard input) holds lines \"name = value\";\n"
       "--keys DIR the passphrases and the private key of the version. -o FILE (\"-\":\n"
       "standard output) must not exist unless --force, which replaces a regular file\n"
       "only. --mac defaults to the mac record and must agree with it. --unsigned\n"
       "leaves the signature fields zero (see digest and attach).\n",
       {{"--version", true},
        {"--records", true},
        {"--keys", true},
        {"--mac", true},
        {"--output", true},
        {"--force", false},
        {"--unsigned", false},
        {"--sign-key", true},
        {"--allow-special-mac", false},
        {"--factory-board", false}},
       0},
      {"digest",
       "digest FILE [-o FILE] [--force]",
       "Prints what must be signed in an unsigned image, as hex: the SHA-256 of bytes\n"
       "0x0000..0xDCF3 (version 2; sign as RSA-2048 PKCS#1 v1.5 with SHA-256), or the MD5\n"
       "of bytes 0x0000..0xDD7F (version 1; encrypt with the RSA-1024 private key,\n"
       "PKCS#1 v1.5). -o writes the bare digest bytes instead.\n",
       {{"--output", true}, {"--force", false}},
       1},
      {"attach",
       "attach FILE --signature SIG --keys DIR -o FILE [--force]",
       "Writes the signature SIG (256 bytes for version 2, 128 for version 1) into the\n"
       "unsigned image FILE, once it verifies with the public key of DIR.\n",
       {{"--signature", true}, {"--keys", true}, {"--output", true}, {"--force", false}},
       1},
      {"verify",
       "verify FILE... --keys DIR",
       "Verifies each image with the public key of its version (rsa_pub.pem,\n"
       "new_rsa_pub.pem) and reads its records with the passphrases of DIR; no private\n"
       "key is needed. A DIR of public keys alone (no passphrase file) checks the\n"
       "signatures and md5 blocks only and says that the payload was not decrypted.\n"
       "One line per image; exit 1 when any fails.\n",
       {{"--keys", true}},
       -1},
      {"inspect",
       "inspect FILE --keys DIR [--json]",
       "Prints the version, whether the image authenticates, the mac field and the\n"
       "records; DIR needs the passphrases and the key of the image's version only.\n",
       {{"--keys", true}, {"--json", false}},
       1},
      {"keygen",
       "keygen --out DIR",
       "Makes a provisioning set: in DIR the seven files the library is built with\n"
       "(-DBDINFO_PROVISION_DIR=DIR), in DIR/factory-private/ the private keys that\n"
       "only the factory keeps. Directories get mode 0700, secret files 0600; an\n"
       "existing directory must be the caller's own of mode 0700, and an existing file\n"
       "is never overwritten. Nothing secret is printed.\n",
       {{"--out", true}},
       0},
      {"batch",
       "batch --devices FILE.csv --keys DIR --version 1|2 -o OUTDIR [--name-by COLUMN]\n"
       "                    [--jobs N] [--resume] [--sign-key KEY] [--allow-special-mac]\n"
       "                    [--factory-board]",
       "Makes one image per row of FILE.csv (header row: record names, with a mac\n"
       "column) as OUTDIR/VALUE.img, VALUE from --name-by (default: the MAC as\n"
       "aa-bb-cc-dd-ee-ff), then manifest.csv, SHA256SUMS and manifest.txt. A bad row\n"
       "stops the batch before anything is written. --resume goes on with a batch\n"
       "that was interrupted: existing images must be byte-identical to what it makes.\n",
       {{"--devices", true},
        {"--keys", true},
        {"--version", true},
        {"--output", true},
        {"--name-by", true},
        {"--jobs", true},
        {"--resume", false},
        {"--sign-key", true},
        {"--allow-special-mac", false},
        {"--factory-board", false}},
       0},
      {"token",
       "token --keys DIR (--identifier FILE | --identifier-text TEXT) --hmac VALUE\n"
       "                    [-o FILE] [--force]",
       "Makes the debug token of one device: the lowercase hex SHA-256 of its flash\n"
       "identifier text, its hmac record and the set's dbg_suffix. --identifier FILE\n"
       "takes the file's whole content (a copy of /proc/sys/dev/flash_uuid, its\n"
       "newline included); --identifier-text TEXT the text exactly, with no newline\n"
       "added. The token is written with no newline: the device compares the whole\n"
       "file /etc/rom_dbg (or /tmp/rom_dbg) with it.\n",
       {{"--keys", true},
        {"--identifier", true},
        {"--identifier-text", true},
        {"--hmac", true},
        {"--output", true},
        {"--force", false}},
       0},
  };
  return table;
}

std::string usage_text() {
  std::string text = "usage:";
  bool first = true;
  for (const Command &command : commands()) {
    // The first synopsis stands on the line of "usage:"; later ones are indented by seven blanks,
    // the six characters of "usage:" and the blank behind it, so that the command names line up.
    text += std::string(first ? " " : "       ") + "bdinfo-image " + command.synopsis + "\n";
    first = false;
  }
  text +=
      "       bdinfo-image --version | --help | COMMAND --help\n"
      "\n"
      "Version 2 images are signed with RSA-2048/SHA-256 and encrypted with AES-256-CBC,\n"
      "version 1 carry an RSA-1024 md5 block and are encrypted with DES-CBC. DIR of\n"
      "--keys is a provisioning set (keygen); its private keys may lie in\n"
      "DIR/factory-private/.\n";
  return text;
}

// The command being run, once known: a usage error shows its usage alone.
const Command *g_command = nullptr;

// Gives back exit status 2, so that a caller can report and leave in one return statement. While
// g_command is still null, with no command or an unknown one, the usage of all commands is shown.
int usage_error(const std::string &message) {
  if (g_command == nullptr) {
    fprintf(stderr, "bdinfo-image: %s\n%s", message.c_str(), usage_text().c_str());
  } else {
    fprintf(stderr,
            "bdinfo-image: %s\nusage: bdinfo-image %s\n(bdinfo-image %s --help tells more)\n",
            message.c_str(), g_command->synopsis, g_command->name);
  }
  return 2;
}

// The counterpart of usage_error for a well-formed command that could not be carried out: exit
// status 1, with no usage text behind the message.
int fail(const std::string &message) {
  fprintf(stderr, "bdinfo-image: %s\n", message.c_str());
  return 1;
}

// What parse_arguments found. Options are stored under their full table name even when the user
// shortened them or wrote -o, so the commands look up one spelling only.
struct Arguments {
  std::map<std::string, std::string> options;  // flags map to ""
  std::vector<std::string> positionals;
  bool help = false;

  bool has(const char *name) const { return options.count(name) != 0; }
  // std::map::at throws when the option was not given, and neither run() nor main() catches that.
  // Check with has() or need() first.
  const std::string &at(const char *name) const { return options.at(name); }
};

// The options of `command` from argv[2] on, as getopt_long parses them:
// "--name VALUE" or "--name=VALUE", a long option shortened to any
// unambiguous prefix, "-o" for --output, options before or after the
// operands, "--" ending them; each option at most once; "--help" (or "-h")
// asks for the command's help.
bool parse_arguments(const Command &command, int argc, char **argv, Arguments *args,
                     std::string *error) {
  // Starts above the range of a character, so that no long option collides with 'o', 'h', ':' or
  // '?'. For create, --version at index 0 becomes 256 and --records at index 1 becomes 257, while
  // --output shares the value 'o' with its short form.
  constexpr int kFirstLong = 256;  // getopt_long's values of the long-only options
  std::vector<option> longopts;
  // The leading colon makes getopt_long return ':' for a missing value instead of '?', which lets
  // the code below tell that error from an unknown option.
  std::string shortopts = ":h";
  for (size_t i = 0; i < command.options.size(); ++i) {
    const Option &o = command.options[i];
    const bool output = strcmp(o.name, "--output") == 0;
    // The short form exists only for commands whose table lists --output; elsewhere -o is refused
    // as an unknown option.
    if (output) shortopts += "o:";
    longopts.push_back({o.name + 2, o.takes_value ? required_argument : no_argument, nullptr,
                        output ? 'o' : kFirstLong + static_cast<int>(i)});
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  // getopt_long finds the end of the array by this row of zeros.
  longopts.push_back({nullptr, 0, nullptr, 0});
  // The command's name stands as argv[0] for getopt_long.
  const int count = argc - 1;
  char **words = argv + 1;
  // Silences getopt_long's own messages, since the errors are worded below and printed by
  // usage_error.
  opterr = 0;
  optind = 0;  // a fresh scan
  for (;;) {
    // GNU getopt_long moves operands behind the options as it scans, so the words themselves are
    // reordered. After the loop the operands lie together from optind on.
    const int result = getopt_long(count, words, shortopts.c_str(), longopts.data(), nullptr);
    if (result == -1) break;
    // The word getopt_long has just passed, as the user typed it; the error messages quote it. The
    // range test keeps the index inside the words.
    const std::string last = optind > 0 && optind <= count ? words[optind - 1] : "";
    if (result == 'h') {
      // The scan goes on after a request for help, so a bad option further along the line is still
      // reported instead of the help.
      args->help = true;
      continue;
    }
    // Both -o and --output set optopt to 'o', so only the typed word tells them apart: "-o" is
    // reported as -o, while "--output" or a shortened "--out" is quoted as it was written.
    if (result == ':') {
      *error = "option " + (optopt == 'o' && last.rfind("--", 0) != 0 ? std::string("-o") : last) +
               " needs a value";
      return false;
    }
    // getopt_long answers '?' alike for an unknown option, an ambiguous prefix and a flag given a
    // value. Counting the table names that start with the typed text separates them: for create,
    // "--f" fits --force and --factory-board and is ambiguous, while "--force=1" fits one name and
    // has a "=", so it takes no value.
    if (result == '?') {
      const std::string given = last.substr(0, last.find('='));
      size_t matches = 0;
      for (const Option &o : command.options) {
        // The length test leaves out a bare "--", which would otherwise count as a prefix of each
        // option in the table.
        if (given.size() > 2 && strncmp(o.name, given.c_str(), given.size()) == 0) ++matches;
      }
      if (matches > 1) {
        *error = "option " + given + " of " + command.name + " is ambiguous";
      } else if (matches == 1 && last.find('=') != std::string::npos) {
        *error = "option " + given + " takes no value";
      } else if (optopt > 0 && optopt < kFirstLong && last.rfind("--", 0) != 0) {
        *error = std::string(command.name) + " has no option -" + static_cast<char>(optopt);
      } else {
        *error = std::string(command.name) + " has no option " + given;
      }
      return false;
    }
    size_t index = 0;
    // The value 'o' carries no index, so the row is searched by name. The loop needs no end test
    // because 'o' is accepted only when the table has --output.
    if (result == 'o') {
      while (strcmp(command.options[index].name, "--output") != 0) ++index;
    } else {
      index = static_cast<size_t>(result - kFirstLong);
    }
    const char *name = command.options[index].name;
    // Tested on the full name, so two spellings of one option count as a repetition: "-o a
    // --output b" is refused, and so is "--ver 1 --version 2".
    if (args->has(name)) {
      *error = std::string("option ") + name + " given twice";
      return false;
    }
    // getopt_long leaves optarg null for a flag. An empty value such as "--name-by=" is stored as
    // the same empty string, so presence must be asked with has(), not read from the value.
    args->options[name] = optarg != nullptr ? optarg : "";
  }
  // "--" has been consumed by the scan, so a file whose name starts with a dash arrives here as an
  // ordinary operand.
  for (int i = optind; i < count; ++i) args->positionals.push_back(words[i]);
  if (command.positionals >= 0 &&
      args->positionals.size() > static_cast<size_t>(command.positionals)) {
    *error = "unexpected argument " + args->positionals.back();
    return false;
  }
  return true;
}

// Names the first missing option in the order of the list. It looks at presence alone: an option
// given with an empty value passes and is left to the code that uses it.
bool need(const Arguments &args, const char *command, std::initializer_list<const char *> names,
          std::string *error) {
  for (const char *name : names) {
    if (!args.has(name)) {
      *error = std::string(command) + " needs " + name;
      return false;
    }
  }
  return true;
}

// Writes an output the user names: "-" is standard output; a path is
// created afresh, never over an existing entry unless `force`, and then
// over a regular file only.
bool write_output(const std::string &path, const void *bytes, size_t size, bool force,
                  std::string *error) {
  // Standard output is written as it stands: neither `force` nor the rules for existing files play
  // a part.
  if (path == "-") return bdimage::write_to(STDOUT_FILENO, bytes, size, "standard output", error);
  bdimage::NewFile how;
  how.mode = 0666;  // less the umask, as any file a command creates
  how.publish = force ? bdimage::Publish::kReplaceRegularFile : bdimage::Publish::kNoReplace;
  if (bdimage::write_new_file(path, bytes, size, how, error)) return true;
  // The write has failed and `error` already tells why. This look at the path only replaces the
  // message where the existing entry explains the refusal better; when nothing is there, or a
  // regular file stood there with --force, the first message stays. lstat is used so that a
  // symbolic link is named as one and not as its target.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *error = path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file") +
               "; an output is only ever a new or, with --force, a regular file";
    } else if (!force) {
      *error = path + " exists; give --force to replace a regular file";
    }
  }
  return false;
}

// Compares the text with the decimal form of each version number in the table, so "01" or "2 " is
// refused rather than read as a number. The result 0 means failure with `error` set, which callers
// report as a usage error.
int version_of(const Arguments &args, std::string *error) {
  const std::string &text = args.at("--version");
  for (const versions::Version &version : versions::kVersions) {
    if (text == std::to_string(version.number)) return static_cast<int>(version.number);
  }
  *error = "--version is 1 or 2";
  return 0;
}

// Refuses a signing key whose public half is not the set's key of the
// version `row` (its public key file: new_rsa_pub.pem, or rsa_pub.pem for
// the md5 block of version 1), before any image is made: a device built
// with the set would refuse every image it signs. `fingerprint` receives
// the signer's, for the manifest.
bool signer_is_the_sets(const bdimage::Keys &keys, const std::string &dir,
                        const versions::Version &row, RSA *signer, std::string *fingerprint,
                        std::string *error) {
  // With no public key file in the set this is the public half of its private key, if that was
  // loaded. A set whose public file and private key do not belong together is therefore caught
  // here even without --sign-key.
  const bdinfo::RsaPtr expected = bdimage::verification_key(keys, static_cast<int>(row.number));
  if (!expected) {
    *error = dir + " has no " + row.public_key_file +
             " (nor the private key) to check the signing key against";
    return false;
  }
  const std::string theirs = bdimage::key_fingerprint(signer);
  const std::string ours = bdimage::key_fingerprint(expected.get());
  // Must come before the comparison: two keys that cannot be encoded would both give an empty
  // fingerprint and pass as equal.
  if (theirs.empty() || ours.empty()) {
    *error = "the fingerprints of the signing key and the set's key cannot be computed";
    return false;
  }
  if (theirs != ours) {
    *error = "the signing key is not the set's: its public key is sha256:" + theirs +
             ", the version-" + std::to_string(row.number) + " key of " + dir + " (" +
             row.public_key_file + ") is sha256:" + ours +
             "; a device built with the set would refuse every image it signs; nothing written";
    return false;
  }
  *fingerprint = theirs;
  return true;
}

// The signing key of `version`: the set's private key, a PEM file or a key
// in a token (held by `token`, which must outlive the keys), once its
// public half is found to be the set's (see signer_is_the_sets).
bool signing_keys(const Arguments &args, const bdimage::Keys &keys, int version,
                  bdimage::TokenKey *token, bdimage::SigningKeys *signing, std::string *fingerprint,
                  std::string *error) {
  // Dereferenced without a test because `version` comes from version_of, which returns numbers of
  // this same table.
  const versions::Version &row = *versions::find(static_cast<uint32_t>(version));
  // Without --sign-key the caller must have loaded `keys` with the private key of this version, as
  // create and batch do; with it they load none.
  if (!args.has("--sign-key")) {
    if (!bdimage::parse_signing_keys(keys, version, signing)) {
      *error = "the private key does not parse";
      return false;
    }
    return signer_is_the_sets(keys, args.at("--keys"), row, bdimage::signing_key(*signing, row),
                              fingerprint, error);
  }
  const std::string &key = args.at("--sign-key");
  bdinfo::RsaPtr rsa;
  if (bdimage::is_pkcs11_uri(key)) {
    if (!token->open(key, error)) return false;
    rsa = token->rsa();
    // sign_digest holds this lock while it uses the key, so that the users of one token take
    // turns. For a key from a file the pointer stays null and no lock is taken.
    signing->lock = token->lock();
  } else {
    // A set with a single member filled, so that a PEM file goes through the same parser as the
    // set's own key. The text is wiped when this scope ends; only the parsed key is moved out.
    bdimage::Keys file;
    if (!bdimage::read_file(key, &*bdimage::private_pem(&file, row), error)) return false;
    bdimage::SigningKeys parsed;
    if (!bdimage::parse_signing_keys(file, version, &parsed)) {
      *error = key + " does not hold an unencrypted RSA private key";
      return false;
    }
    rsa = std::move(bdimage::signing_key(&parsed, row));
  }
  // RSA_size is the length of the modulus in bytes: 2048 bits give the 256 bytes of a version 2
  // signature, 1024 bits the 128 bytes of version 1. Testing it first gives a plainer message than
  // two unequal fingerprints would.
  if (!rsa || RSA_size(rsa.get()) != static_cast<int>(row.signature_size)) {
    *error = key + " is not an RSA-" + std::to_string(row.key_bits) + " key, as version " +
             std::to_string(version) + " needs";
    return false;
  }
  if (!signer_is_the_sets(keys, args.at("--keys"), row, rsa.get(), fingerprint, error)) {
    return false;
  }
  // The key is handed over only after its size and its public half have both been checked, so a
  // failed call leaves no key in `signing`.
  bdimage::signing_key(signing, row) = std::move(rsa);
  return true;
}

// Arguments are judged first (status 2), then the records, the MAC address and the keys (status
// 1). The output is written as the very last step, so a refusal on the way leaves no file behind.
int create(const Arguments &args) {
  std::string error;
  if (!need(args, "create", {"--version", "--records", "--keys", "--output"}, &error)) {
    return usage_error(error);
  }
  const int version = version_of(args, &error);
  if (version == 0) return usage_error(error);
  if (args.has("--unsigned") && args.has("--sign-key")) {
    return usage_error("--unsigned makes an image without a signature; --sign-key has no use");
  }
  bdimage::Mac mac{};
  if (args.has("--mac") && !bdimage::parse_mac(args.at("--mac"), &mac)) {
    return usage_error("--mac takes six hex pairs, e.g. 00:11:22:33:44:55");
  }
  const std::string &source = args.at("--records");
  const std::string shown = source == "-" ? "standard input" : source;
  bdinfo::Wiped<std::string> records;
  if (!bdimage::read_file(source, &*records, &error)) return fail(error);
  // The order matters: normalize_records drops a byte-order mark and the carriage returns of line
  // ends, which are no part of the record text check_records judges. The normalized text is also
  // what goes into the image.
  if (!bdimage::normalize_records(&*records, &error) || !bdimage::check_records(*records, &error)) {
    return fail(shown + ": " + error);
  }
  std::string value;
  if (bdimage::record_value(*records, "factory", &value) && !args.has("--factory-board")) {
    return fail(shown +
                ": a factory record, of any value, makes the board allow debug mode even on "
                "release firmware; give --factory-board if that is meant");
  }
  // The record gives the mac field when there is one, and --mac can only confirm it. The parsed
  // bytes are compared, not the texts, so 00:11:22:33:44:55 and 00-11-22-33-44-55 agree.
  if (bdimage::record_value(*records, "mac", &value)) {
    bdimage::Mac recorded{};
    if (!bdimage::parse_mac(value, &recorded)) {
      return fail(shown + ": the mac record is not a MAC address of six hex pairs");
    }
    if (args.has("--mac") && recorded != mac) {
      return fail("--mac " + args.at("--mac") + " disagrees with the mac record " + value);
    }
    mac = recorded;
  } else if (!args.has("--mac")) {
    return fail(shown + ": no mac record; give the mac field with --mac");
  }
  // Stands behind the choice between option and record, so that one test covers the address from
  // either source.
  if (bdimage::special_mac(mac) && !args.has("--allow-special-mac")) {
    return fail(
        "the MAC address is all zero, broadcast or multicast, which no device may "
        "have; give --allow-special-mac if that is meant");
  }
  bdimage::Keys keys;
  // The set's private key is needed only when it is the signer. Otherwise load_keys gets version
  // 0, and a set of passphrases and public keys is enough.
  const bool sign_with_set = !args.has("--unsigned") && !args.has("--sign-key");
  if (!bdimage::load_keys(args.at("--keys"), sign_with_set ? version : 0, &keys, &error)) {
    return fail(error);
  }
  bdimage::Image image;
  // Each image is first made with its signature field zero. --unsigned writes it out like that;
  // otherwise the digest of these bytes is signed and the signature put into the field below.
  if (!bdimage::make_unsigned_image(keys, version, *records, mac, &image, &error)) {
    return fail(error);
  }
  if (!args.has("--unsigned")) {
    // Declared before `signing` on purpose: locals go in reverse order, so the key object is
    // released while the token it belongs to is still open.
    bdimage::TokenKey token;
    bdimage::SigningKeys signing;
    std::string fingerprint;
    if (!signing_keys(args, keys, version, &token, &signing, &fingerprint, &error)) {
      return fail(error);
    }
    // Sized for the SHA-256 of version 2; version 1 fills only the 16 bytes of an MD5. The
    // returned length is not needed, since the image was just made with a valid version.
    unsigned char digest[32];
    (void)bdimage::signing_digest(image, digest);
    const versions::Version &row = *versions::find(static_cast<uint32_t>(version));
    if (!bdimage::sign_digest(bdimage::signing_key(signing, row), signing.lock, version, digest,
                              &image, &error)) {
      return fail(error);
    }
  }
  if (!write_output(args.at("--output"), image.data(), image.size(), args.has("--force"), &error)) {
    return fail(error);
  }
  return 0;
}

// Takes a file of whatever length. The size and version are judged by the image functions the
// bytes are passed to, so callers must heed their results.
bool read_image(const std::string &path, bdimage::Image *image, std::string *error) {
  std::string bytes;
  if (!bdimage::read_file(path, &bytes, error)) return false;
  image->assign(bytes.begin(), bytes.end());
  return true;
}

int digest(const Arguments &args) {
  if (args.positionals.empty()) return usage_error("digest needs an image file");
  const std::string &path = args.positionals[0];
  bdimage::Image image;
  std::string error;
  if (!read_image(path, &image, &error)) return fail(error);
  unsigned char bytes[32];
  // Gives 32 for version 2, 16 for version 1, and 0 when the image is of neither. No key is
  // needed, so this step can run on a machine without the set.
  const size_t size = bdimage::signing_digest(image, bytes);
  if (size == 0) return fail(path + ": not an image of version 1 or 2");
  if (args.has("--output")) {
    if (!write_output(args.at("--output"), bytes, size, args.has("--force"), &error)) {
      return fail(error);
    }
    return 0;
  }
  // Two digits for each byte: 64 for a version 2 image, 32 for version 1. With -o the bare bytes
  // were written above instead, in the form a signing tool takes.
  for (size_t i = 0; i < size; ++i) printf("%02x", bytes[i]);
  printf("\n");
  return 0;
}

int attach(const Arguments &args) {
  std::string error;
  if (args.positionals.empty()) return usage_error("attach needs an unsigned image file");
  if (!need(args, "attach", {"--signature", "--keys", "--output"}, &error)) {
    return usage_error(error);
  }
  bdimage::Image image;
  std::string signature;
  bdimage::Keys keys;
  // The chain stops at the first failure, so `error` belongs to the step that failed. Version 0
  // keeps load_keys from asking for a private key, as attaching needs only the public half.
  if (!read_image(args.positionals[0], &image, &error) ||
      !bdimage::read_file(args.at("--signature"), &signature, &error) ||
      !bdimage::load_keys(args.at("--keys"), 0, &keys, &error)) {
    return fail(error);
  }
  // The signature is checked before the image changes. All that follows in this branch only
  // improves the message; the command fails either way.
  if (!bdimage::attach_signature(keys, signature, &image, &error)) {
    // A signature does not tell its signer's key; the set's is named.
    const versions::Version *row = image.size() == BDINFO_SIZE
                                       ? versions::find(bdinfo::layout::image_version(image.data()))
                                       : nullptr;
    // The version is read from the image only when the size is right, so `row` is null for a file
    // that is no image. Then `key` is null too, and the hint below is left out.
    const bdinfo::RsaPtr key =
        row != nullptr ? bdimage::verification_key(keys, static_cast<int>(row->number)) : nullptr;
    // With a signature of the wrong length the key is not in question, so its fingerprint is added
    // only when the length fits the version.
    if (key && signature.size() == row->signature_size) {
      error += std::string(" (") + row->public_key_file + " of " + args.at("--keys") +
               " is sha256:" + bdimage::key_fingerprint(key.get()) + "); nothing written";
    }
    return fail(args.positionals[0] + ": " + error);
  }
  if (!write_output(args.at("--output"), image.data(), image.size(), args.has("--force"), &error)) {
    return fail(error);
  }
  return 0;
}

// The record text of an inspected payload: up to its first zero byte.
std::string record_text(const bdimage::Inspection &result) {
  const std::string &payload = *result.payload;
  // find gives npos when the payload has no zero byte, and the smaller of that and the size then
  // takes the whole text. For "a = b\n" with zeros behind, find gives 6 and the six characters of
  // the record remain.
  return payload.substr(0, std::min(payload.find('\0'), payload.size()));
}

// verify with public keys alone: each image's signature or md5 block.
int verify_signatures(const std::vector<std::string> &paths, const bdimage::Keys &keys,
                      const std::string &dir) {
  // Turns to 1 with the first image that fails and stays there, while the loop goes on, so each
  // image gets its line and the exit status covers them all.
  int status = 0;
  for (const std::string &path : paths) {
    bdimage::Image image;
    std::string why;
    int version = 0;
    bool authentic = false;
    if (!read_image(path, &image, &why) ||
        !bdimage::check_signature(keys, image, &version, &authentic, &why)) {
      printf("%s: FAILED (%s)\n", path.c_str(), why.c_str());
      status = 1;
      continue;
    }
    const versions::Version &row = *versions::find(static_cast<uint32_t>(version));
    // Comes before the test of `authentic`, so that a key absent from the set is not reported as a
    // signature that does not verify.
    if (bdimage::public_pem(keys, row).empty()) {
      printf("%s: FAILED (no public key for version %d in %s)\n", path.c_str(), version,
             dir.c_str());
      status = 1;
    } else if (!authentic) {
      printf("%s: FAILED (version %d, the %s does not verify)\n", path.c_str(), version,
             row.signature_name);
      status = 1;
    } else {
      printf("%s: OK (version %d, %s only; the payload was not decrypted)\n", path.c_str(), version,
             row.signature_name);
    }
  }
  return status;
}

int verify(const Arguments &args) {
  if (args.positionals.empty()) return usage_error("verify needs image files");
  std::string error;
  if (!need(args, "verify", {"--keys"}, &error)) return usage_error(error);
  const std::string &dir = args.at("--keys");
  bdimage::Keys keys;
  // A set of public keys alone (no passphrase at all) checks signatures
  // and md5 blocks only; any passphrase makes it a whole set, which also
  // decrypts the payload and checks its records.
  if (!bdimage::has_passphrases(dir)) {
    if (!bdimage::load_public_keys(dir, &keys, &error)) return fail(error);
    // One public key is enough to go on. With a set for version 2 alone, an image of version 1
    // then fails on its own line while the others are still checked.
    if (std::all_of(std::begin(versions::kVersions), std::end(versions::kVersions),
                    [&keys](const versions::Version &row) {
                      return bdimage::public_pem(keys, row).empty();
                    })) {
      return fail(dir + " holds neither rsa_pub.pem nor new_rsa_pub.pem (nor passphrases)");
    }
    return verify_signatures(args.positionals, keys, dir);
  }
  if (!bdimage::load_keys(dir, 0, &keys, &error)) return fail(error);
  int status = 0;
  for (const std::string &path : args.positionals) {
    bdimage::Image image;
    bdimage::Inspection result;
    std::string why;
    if (!read_image(path, &image, &why) || !bdimage::inspect_image(keys, image, &result, &why)) {
      printf("%s: FAILED (%s)\n", path.c_str(), why.c_str());
      status = 1;
      continue;
    }
    // inspect_image leaves `authentic` false when the set has no key for the version. Asking for
    // the key again separates that case from a signature that was checked and found wrong.
    bdinfo::RsaPtr key = bdimage::verification_key(keys, result.version);
    if (!key) {
      printf("%s: FAILED (no public key for version %d in %s)\n", path.c_str(), result.version,
             args.at("--keys").c_str());
      status = 1;
    } else if (!result.authentic) {
      printf("%s: FAILED (version %d, the %s does not verify)\n", path.c_str(), result.version,
             versions::find(static_cast<uint32_t>(result.version))->signature_name);
      status = 1;
    } else if (!bdimage::check_records(record_text(result), &why)) {
      // A valid signature is not enough here: the text must also pass the rules that create
      // applies to a record file, or the image counts as failed.
      printf("%s: FAILED (version %d, authentic, but %s)\n", path.c_str(), result.version,
             why.c_str());
      status = 1;
    } else {
      printf("%s: OK (version %d)\n", path.c_str(), result.version);
    }
  }
  return status;
}

// Prints what the image holds even when it does not authenticate, and tells the verdict in the
// output and in the exit status: 0 when authentic, else 1.
int inspect(const Arguments &args) {
  if (args.positionals.empty()) return usage_error("inspect needs an image file");
  std::string error;
  if (!need(args, "inspect", {"--keys"}, &error)) return usage_error(error);
  const std::string &path = args.positionals[0];
  bdimage::Image image;
  if (!read_image(path, &image, &error)) return fail(error);
  bdimage::Keys keys;
  // Only what the image's version uses: its public key (or private key).
  if (!bdimage::load_keys(args.at("--keys"), 0, &keys, &error)) return fail(error);
  // image_version reads from fixed places in the bytes, so the size has to be right first. A wrong
  // size is left for inspect_image to report.
  if (image.size() == BDINFO_SIZE) {
    const int version = static_cast<int>(bdinfo::layout::image_version(image.data()));
    if (versions::find(static_cast<uint32_t>(version)) != nullptr &&
        !bdimage::verification_key(keys, version)) {
      // Reached when the set has no public key for this version. A second set is loaded with the
      // private key, whose public half can verify, and takes the place of the first only if that
      // succeeds. If it fails, the first set still decrypts the payload and the image is shown as
      // not authentic.
      bdimage::Keys with_private;
      if (bdimage::load_keys(args.at("--keys"), version, &with_private, &error)) {
        keys = std::move(with_private);
      }
    }
  }
  bdimage::Inspection result;
  if (!bdimage::inspect_image(keys, image, &result, &error)) return fail(path + ": " + error);
  const std::string records = record_text(result);
  // Six pairs of digits and five colons make 17 characters, and the ending zero the 18th.
  char mac[18];
  snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", result.mac[0], result.mac[1],
           result.mac[2], result.mac[3], result.mac[4], result.mac[5]);
  if (args.has("--json")) {
    printf("{\"version\":%d,\"authentic\":%s,\"mac_field\":\"%s\",\"records\":[", result.version,
           result.authentic ? "true" : "false", mac);
    // Each turn takes one line; a last line without a line end runs to the end of the text.
    for (size_t pos = 0; pos < records.size();) {
      size_t end = records.find('\n', pos);
      if (end == std::string::npos) end = records.size();
      const std::string line = records.substr(pos, end - pos);
      // Splits at the first " = ", so a value may contain another: "a = b = c" gives the name "a"
      // and the value "b = c". inspect does not check the records, so a line without a separator
      // can occur; it becomes a name with an empty value.
      const size_t sep = line.find(" = ");
      const std::string name = sep == std::string::npos ? line : line.substr(0, sep);
      const std::string value = sep == std::string::npos ? "" : line.substr(sep + 3);
      fputs(pos == 0 ? "{\"name\":" : ",{\"name\":", stdout);
      bdtools::write_json_string(stdout, name.data(), name.size());
      fputs(",\"value\":", stdout);
      bdtools::write_json_string(stdout, value.data(), value.size());
      fputs("}", stdout);
      // Steps over the line end. For a last line without one this lands one past the size, which
      // ends the loop: "a = b" has five characters and leaves `pos` at 6.
      pos = end + 1;
    }
    fputs("]}\n", stdout);
    return result.authentic ? 0 : 1;
  }
  printf("version: %d\n", result.version);
  printf("%s: %s\n", versions::find(static_cast<uint32_t>(result.version))->signature_name,
         result.authentic ? "valid" : "INVALID");
  printf("mac field: %s\n", mac);
  // Printing up to the first zero byte loses nothing, as record_text has already cut the text
  // there.
  printf("records:\n%s", records.c_str());
  if (!records.empty() && records.back() != '\n') printf("\n");
  return result.authentic ? 0 : 1;
}

// Set by the signal handler and handed to write_batch by address, so that a signal asks the batch
// to stop instead of ending the process at once.
std::atomic<bool> g_stop{false};
std::atomic<int> g_stop_signal{0};  // the signal that stopped the batch

void request_stop(int signal_number) {
  // Stored before the flag, so that whoever sees the flag set also finds the number of the signal.
  // The handler does no more than these two stores, since little else is allowed inside one.
  g_stop_signal = signal_number;
  g_stop = true;
}

// Progress of a batch on stderr: one line redrawn on a terminal (bar, count,
// rate, estimate), else a plain line at every tenth of the batch. A failing
// stderr (closed, a pipe whose reader left) is ignored: SIGPIPE is.
class ProgressReport {
 public:
  ProgressReport() : terminal_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}

  void operator()(size_t done, size_t total) {
    // The rate is the average since the start, not of the last moments. With 50 of 200 images done
    // after 10 s it is 5/s, and the remaining 150 are estimated at 30 s. The tests for zero avoid
    // a division before time or images have been counted.
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
    if (terminal_) {
      const auto now = Clock::now();
      // Redraws at most every 100 ms, so that a fast batch does not spend its time on the
      // terminal. The last call always draws, or the bar would stop short of the full count.
      if (done != total && now - last_ < std::chrono::milliseconds(100)) return;
      last_ = now;
      constexpr size_t kWidth = 30;
      // Whole marks only, rounded down: 50 of 200 gives 50 * 30 / 200 = 7 of 30. An empty batch
      // shows a full bar instead of dividing by zero.
      const size_t filled = total == 0 ? kWidth : done * kWidth / total;
      fprintf(stderr, "\r[%s%s] %zu/%zu %.0f/s, %.0f s left ", std::string(filled, '#').c_str(),
              std::string(kWidth - filled, '.').c_str(), done, total, rate, left);
      if (done == total) fputc('\n', stderr);
    } else if (done * 10 / total != (done - 1) * 10 / total || done == total) {
      // Printed when the count enters a new tenth. Of 50 images the fifth gives 5 * 10 / 50 = 1
      // where the fourth gave 0, so it prints; the sixth stays in the same tenth and does not.
      fprintf(stderr, "bdinfo-image: batch: %zu of %zu images, %.0f/s, %.0f s left\n", done, total,
              rate, left);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool terminal_;
  // Set when the object is made. batch makes it right before write_batch, so that reading the
  // table and opening a token do not lower the rate.
  Clock::time_point start_;
  Clock::time_point last_{};
};

// The whole table is planned before a key is loaded, and the signer is checked before write_batch
// is called. Errors in the input thus come to light before the first image is made.
int batch(const Arguments &args) {
  std::string error;
  if (!need(args, "batch", {"--devices", "--keys", "--version", "--output"}, &error)) {
    return usage_error(error);
  }
  const int version = version_of(args, &error);
  if (version == 0) return usage_error(error);
  bdimage::BatchOptions options;
  if (args.has("--jobs")) {
    const std::string &text = args.at("--jobs");
    char *end = nullptr;
    const unsigned long n = strtoul(text.c_str(), &end, 10);
    // `end` must have reached the end of the text, which refuses "8x". A negative number such as
    // -1 wraps to a huge value in strtoul, and one too large gives the greatest value; the upper
    // bound catches both.
    if (text.empty() || *end != '\0' || n == 0 || n > 4096) {
      return usage_error("--jobs takes a count of threads from 1");
    }
    options.jobs = static_cast<unsigned>(n);
  }
  bdimage::PlanOptions plan;
  if (args.has("--name-by")) plan.name_by = args.at("--name-by");
  plan.allow_special_mac = args.has("--allow-special-mac");
  plan.factory_board = args.has("--factory-board");
  options.resume = args.has("--resume");
  const std::string &source = args.at("--devices");
  std::string csv;
  if (!bdimage::read_file(source, &csv, &error)) return fail(error);
  std::vector<bdimage::Device> devices;
  if (!bdimage::plan_batch(source, csv, plan, &devices, &error)) return fail(error);
  options.table_sha256 =
      bdimage::sha256_hex(reinterpret_cast<const unsigned char *>(csv.data()), csv.size());
  // The table holds the records of all devices, so its text is wiped as soon as the plan and its
  // hash have been taken. The hash above must therefore stay ahead of this line.
  bdinfo::wipe(csv);
  csv = std::string();
  bdimage::Keys keys;
  if (!bdimage::load_keys(args.at("--keys"), args.has("--sign-key") ? 0 : version, &keys, &error)) {
    return fail(error);
  }
  // As in create, the token is declared before the keys so that it outlives them. Both must also
  // last until write_batch returns, since the options may point to `shared`.
  bdimage::TokenKey token;
  bdimage::SigningKeys shared;
  // The signer is checked once, before the first image.
  if (!signing_keys(args, keys, version, &token, &shared, &options.signer_fingerprint, &error)) {
    return fail(error);
  }
  // Without --sign-key, `shared` has served only for the check of the signer; options.signing
  // stays unset and the set's own private key in `keys` is used.
  if (args.has("--sign-key")) {
    if (bdimage::is_pkcs11_uri(args.at("--sign-key"))) {
      options.signing = &shared;
    } else {
      // A key from a file is parsed by every worker for itself, as the
      // set's own is: one key object shared by all would serialise them.
      const versions::Version &row = *versions::find(static_cast<uint32_t>(version));
      // Puts the file's text where the set's private key would be; load_keys was told to leave
      // that member out. signing_keys has already matched this key with the set.
      if (!bdimage::read_file(args.at("--sign-key"), &*bdimage::private_pem(&keys, row), &error)) {
        return fail(error);
      }
    }
  }
  options.tool_version = BDINFO_IMAGE_VERSION;
  // The choices the batch was made with, in a fixed order, such as "version 2" followed by the
  // naming column. For --sign-key only the kind of key is listed, not the path or the token's URI.
  options.settings = {"version " + std::to_string(version), "name-by " + plan.name_by};
  if (plan.allow_special_mac) options.settings.push_back("allow-special-mac");
  if (plan.factory_board) options.settings.push_back("factory-board");
  if (args.has("--sign-key")) {
    options.settings.push_back(bdimage::is_pkcs11_uri(args.at("--sign-key")) ? "sign-key pkcs11"
                                                                             : "sign-key file");
  }
  // Installed only now, so that a signal during planning or key loading still ends the command in
  // the default way. The flags are zero, so SA_RESTART is not set and a blocking call may return
  // early with EINTR.
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal_number, &action, nullptr);
  // Passed through std::ref below so that write_batch uses this very object; a copy would keep its
  // own time of the last redraw.
  ProgressReport report;
  if (!bdimage::write_batch(keys, version, devices, args.at("--output"), options, std::ref(report),
                            &g_stop, &error)) {
    (void)fail(error);
    // Ended by a signal, as a shell counts it: 128 and its number.
    const int signal_number = g_stop_signal;
    // SIGINT, number 2, gives 130 and SIGTERM, number 15, gives 143; a failure without a signal
    // gives 1. A signal that comes too late to stop the batch does not change the status 0 of a
    // complete one.
    return signal_number != 0 ? 128 + signal_number : 1;
  }
  return 0;
}

int token(const Arguments &args) {
  std::string error;
  if (!need(args, "token", {"--keys", "--hmac"}, &error)) return usage_error(error);
  // Equal answers mean both were given or neither; each is refused with the same message.
  if (args.has("--identifier") == args.has("--identifier-text")) {
    return usage_error("token takes one of --identifier FILE and --identifier-text TEXT");
  }
  std::string identifier;
  if (args.has("--identifier")) {
    // Nothing is trimmed, because the token is a hash over the exact bytes: a missing or added
    // newline would give a different token from the device's.
    if (!bdimage::read_file(args.at("--identifier"), &identifier, &error)) return fail(error);
  } else {
    identifier = args.at("--identifier-text");
  }
  bdinfo::Wiped<std::string> suffix;
  // Reads this one value of the set. No key or other passphrase is needed to make a token.
  if (!bdimage::read_set_value(args.at("--keys"), bdimage::set_file("dbg_suffix"), &*suffix,
                               &error)) {
    return fail(error);
  }
  bdinfo::Wiped<std::string> text;
  if (!bdimage::debug_token(identifier, args.at("--hmac"), *suffix, &*text, &error)) {
    return fail(error);
  }
  const std::string output = args.has("--output") ? args.at("--output") : "-";
  if (!write_output(output, text->data(), text->size(), args.has("--force"), &error)) {
    return fail(error);
  }
  return 0;
}

// Descriptors 0, 1 and 2 open before anything else: a file this command
// opens must never become its standard error (progress lines would land in
// an image) or output.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails on a closed descriptor, which is how a gap is found; an open one is left as it
    // is.
    if (fcntl(fd, F_GETFD) >= 0) continue;
    // open returns the lowest free number. As the loop goes upward and the lower ones are open by
    // then, the result is `fd` itself unless the call failed. In that case the process leaves
    // without a message, as standard error may be the very descriptor that is closed.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) _exit(127);
  }
}

int run(int argc, char **argv) {
  if (argc < 2) return usage_error("no command given");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (name == "--version") {
    printf("bdinfo-image %s\n", BDINFO_IMAGE_VERSION);
    return 0;
  }
  // Command names must match in full; only the options behind them may be shortened.
  const auto command = std::find_if(commands().begin(), commands().end(),
                                    [&name](const Command &c) { return name == c.name; });
  if (command == commands().end()) return usage_error("unknown command " + name);
  // From here on usage_error shows this command's synopsis alone, so this must stand before the
  // arguments are parsed.
  g_command = &*command;
  Arguments args;
  std::string error;
  if (!parse_arguments(*command, argc, argv, &args, &error)) return usage_error(error);
  // Answered before the commands look for their required options, so that "create --help" works
  // with nothing else given.
  if (args.help) {
    printf("usage: bdinfo-image %s\n\n%s", command->synopsis, command->help);
    if (name == "create" || name == "batch") fputs(kSignKeyHelp, stdout);
    return 0;
  }
  if (name == "create") return create(args);
  if (name == "digest") return digest(args);
  if (name == "attach") return attach(args);
  if (name == "verify") return verify(args);
  if (name == "inspect") return inspect(args);
  if (name == "batch") return batch(args);
  if (name == "token") return token(args);
  // keygen
  if (!need(args, "keygen", {"--out"}, &error)) return usage_error("keygen takes --out DIR");
  // The private directory is named as `dir`/factory-private, which keygen recognizes as lying
  // directly inside the set: for "set" the rest behind "set/" holds no further slash. It is then
  // opened relative to the set's own descriptor and not by its path.
  const std::string &dir = args.at("--out");
  if (!bdimage::keygen(dir, dir + "/" + bdimage::kFactoryPrivateDir, &error)) return fail(error);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Must stay the first step, before a file is opened or a message printed.
  open_standard_descriptors();
  // A reader that went (a pipe to head) is an error of the write, not a
  // death of the command half way through a batch.
  signal(SIGPIPE, SIG_IGN);
  int status = run(argc, argv);
  // What stdio still holds reaches standard output here, or the command
  // fails: a digest, a verdict or a listing cut short is no success.
  if (fclose(stdout) != 0) {
    // Saved at once, because building and printing the message can change errno.
    const int error = errno;
    (void)fail(std::string("cannot write standard output: ") + strerror(error));
    // A command that has already failed keeps its own status, such as 2 for a usage error.
    if (status == 0) status = 1;
  }
  return status;
}
