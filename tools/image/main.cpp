// bdinfo-image: the factory command that makes board-information images.
//
//   bdinfo-image create --version 1|2 --records FILE --keys DIR --mac MAC -o FILE
//   bdinfo-image inspect FILE --keys DIR
//   bdinfo-image keygen --out DIR
//   bdinfo-image batch --devices FILE.csv --keys DIR --version 1|2 -o OUTDIR
//                      [--name-by COLUMN] [--jobs N]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include "batch.h"
#include "files.h"
#include "image.h"
#include "keygen.h"

namespace {

const char kUsage[] =
    "usage: bdinfo-image create --version 1|2 --records FILE --keys DIR --mac MAC -o FILE\n"
    "       bdinfo-image inspect FILE --keys DIR\n"
    "       bdinfo-image keygen --out DIR\n"
    "       bdinfo-image batch --devices FILE.csv --keys DIR --version 1|2 -o OUTDIR\n"
    "                          [--name-by COLUMN] [--jobs N]\n"
    "\n"
    "create  makes an image: version 2 is signed with RSA-2048/SHA-256 and encrypted with\n"
    "        AES-256-CBC, version 1 carries an RSA-1024 md5 block and is encrypted with\n"
    "        DES-CBC. FILE of --records holds lines \"name = value\"; DIR of --keys holds\n"
    "        rsa_priv.pem, new_rsa_priv.pem and the passphrase files.\n"
    "        The private keys may also lie in DIR/factory-private/.\n"
    "inspect prints the version, whether the image authenticates, the mac field and\n"
    "        the records.\n"
    "keygen  makes a provisioning set: in DIR the seven files the library is built with\n"
    "        (-DBDINFO_PROVISION_DIR=DIR), in DIR/factory-private/ the private keys that\n"
    "        only the factory keeps. Secret files get mode 0600, directories 0700; an\n"
    "        existing file is never overwritten. Nothing secret is printed.\n"
    "batch   makes one image per row of FILE.csv (header row: record names, with a mac\n"
    "        column; every column becomes a record) on every core, each written\n"
    "        atomically to OUTDIR/VALUE.img, VALUE from the column --name-by (default\n"
    "        mac), and OUTDIR/manifest.csv (name,mac,sha256). A bad row stops the batch\n"
    "        before anything is written, naming its line and column.\n";

int usage_error(const std::string &message) {
  fprintf(stderr, "bdinfo-image: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int fail(const std::string &message) {
  fprintf(stderr, "bdinfo-image: %s\n", message.c_str());
  return 1;
}

// Options of the form --name VALUE (and -o VALUE) after the subcommand;
// at most one positional argument.
bool parse_options(int argc, char **argv, std::map<std::string, std::string> *options,
                   std::string *positional, std::string *error) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind('-', 0) == 0) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      (*options)[arg == "-o" ? "--output" : arg] = argv[++i];
    } else if (positional->empty()) {
      *positional = arg;
    } else {
      *error = "unexpected argument " + arg;
      return false;
    }
  }
  return true;
}

int create(const std::map<std::string, std::string> &options) {
  for (const char *name : {"--version", "--records", "--keys", "--mac", "--output"}) {
    if (options.count(name) == 0) return usage_error(std::string("create needs ") + name);
  }
  for (const auto &option : options) {
    if (option.first != "--version" && option.first != "--records" && option.first != "--keys" &&
        option.first != "--mac" && option.first != "--output") {
      return usage_error("unknown option " + option.first);
    }
  }
  const std::string &version_text = options.at("--version");
  if (version_text != "1" && version_text != "2") return usage_error("--version is 1 or 2");
  bdimage::Mac mac;
  if (!bdimage::parse_mac(options.at("--mac"), &mac)) {
    return usage_error("--mac takes six hex pairs, e.g. 00:11:22:33:44:55");
  }
  std::string records;
  std::string error;
  if (!bdimage::read_file(options.at("--records"), &records, &error)) return fail(error);
  if (!bdimage::check_records(records, &error)) return fail(options.at("--records") + ": " + error);
  bdimage::Keys keys;
  if (!bdimage::load_keys(options.at("--keys"), &keys, &error)) return fail(error);
  bdimage::Image image;
  if (!bdimage::make_image(keys, version_text == "1" ? 1 : 2, records, mac, &image, &error)) {
    return fail(error);
  }
  // Like any output a user names, an existing regular file there is
  // replaced; the name is taken only once the image is whole on the disk.
  bdimage::NewFile how;
  how.mode = 0666;
  how.publish = bdimage::Publish::kReplaceRegularFile;
  if (!bdimage::write_new_file(options.at("--output"), image.data(), image.size(), how, &error)) {
    return fail(error);
  }
  return 0;
}

int inspect(const std::map<std::string, std::string> &options, const std::string &path) {
  if (path.empty()) return usage_error("inspect needs an image file");
  if (options.count("--keys") == 0 || options.size() != 1) {
    return usage_error("inspect takes --keys DIR");
  }
  std::string bytes;
  std::string error;
  if (!bdimage::read_file(path, &bytes, &error)) return fail(error);
  bdimage::Keys keys;
  if (!bdimage::load_keys(options.at("--keys"), &keys, &error)) return fail(error);
  bdimage::Inspection result;
  if (!bdimage::inspect_image(keys, bdimage::Image(bytes.begin(), bytes.end()), &result, &error)) {
    return fail(path + ": " + error);
  }
  printf("version: %d\n", result.version);
  printf("%s: %s\n", result.version == 2 ? "signature" : "md5 block",
         result.authentic ? "valid" : "INVALID");
  printf("mac field: %02X:%02X:%02X:%02X:%02X:%02X\n", result.mac[0], result.mac[1], result.mac[2],
         result.mac[3], result.mac[4], result.mac[5]);
  // The record text: the payload up to its first zero byte.
  const std::string &payload = *result.payload;
  const size_t length = std::min(payload.find('\0'), payload.size());
  printf("records:\n%.*s", static_cast<int>(length), payload.data());
  if (length > 0 && payload[length - 1] != '\n') printf("\n");
  return result.authentic ? 0 : 1;
}

std::atomic<bool> g_stop{false};

void request_stop(int) { g_stop = true; }

// Progress of a batch on stderr: one line redrawn on a terminal (bar, count,
// rate, estimate), else a plain line at every tenth of the batch.
class ProgressReport {
 public:
  ProgressReport() : terminal_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}

  void operator()(size_t done, size_t total) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
    if (terminal_) {
      const auto now = Clock::now();
      if (done != total && now - last_ < std::chrono::milliseconds(100)) return;
      last_ = now;
      constexpr size_t kWidth = 30;
      const size_t filled = total == 0 ? kWidth : done * kWidth / total;
      fprintf(stderr, "\r[%s%s] %zu/%zu %.0f/s, %.0f s left ", std::string(filled, '#').c_str(),
              std::string(kWidth - filled, '.').c_str(), done, total, rate, left);
      if (done == total) fputc('\n', stderr);
    } else if (done * 10 / total != (done - 1) * 10 / total || done == total) {
      fprintf(stderr, "bdinfo-image: batch: %zu of %zu images, %.0f/s, %.0f s left\n", done, total,
              rate, left);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool terminal_;
  Clock::time_point start_;
  Clock::time_point last_{};
};

int batch(const std::map<std::string, std::string> &options) {
  for (const char *name : {"--devices", "--keys", "--version", "--output"}) {
    if (options.count(name) == 0) return usage_error(std::string("batch needs ") + name);
  }
  for (const auto &option : options) {
    if (option.first != "--devices" && option.first != "--keys" && option.first != "--version" &&
        option.first != "--output" && option.first != "--name-by" && option.first != "--jobs") {
      return usage_error("unknown option " + option.first);
    }
  }
  const std::string &version_text = options.at("--version");
  if (version_text != "1" && version_text != "2") return usage_error("--version is 1 or 2");
  unsigned jobs = 0;
  if (options.count("--jobs") != 0) {
    const std::string &text = options.at("--jobs");
    char *end = nullptr;
    const unsigned long n = strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n == 0 || n > 4096) {
      return usage_error("--jobs takes a count of threads from 1");
    }
    jobs = static_cast<unsigned>(n);
  }
  const std::string name_by = options.count("--name-by") != 0 ? options.at("--name-by") : "mac";
  const std::string &source = options.at("--devices");
  std::string csv;
  std::string error;
  if (!bdimage::read_file(source, &csv, &error)) return fail(error);
  std::vector<bdimage::Device> devices;
  if (!bdimage::plan_batch(source, csv, name_by, &devices, &error)) return fail(error);
  bdimage::Keys keys;
  if (!bdimage::load_keys(options.at("--keys"), &keys, &error)) return fail(error);
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  ProgressReport report;
  if (!bdimage::write_batch(keys, version_text == "1" ? 1 : 2, devices, options.at("--output"),
                            jobs, std::ref(report), &g_stop, &error)) {
    return fail(error);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage_error("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  std::map<std::string, std::string> options;
  std::string positional;
  std::string error;
  if (!parse_options(argc, argv, &options, &positional, &error)) return usage_error(error);
  if (command == "create") {
    if (!positional.empty()) return usage_error("unexpected argument " + positional);
    return create(options);
  }
  if (command == "inspect") return inspect(options, positional);
  if (command == "batch") {
    if (!positional.empty()) return usage_error("unexpected argument " + positional);
    return batch(options);
  }
  if (command == "keygen") {
    if (!positional.empty()) return usage_error("unexpected argument " + positional);
    if (options.size() != 1 || options.count("--out") == 0) {
      return usage_error("keygen takes --out DIR");
    }
    const std::string &dir = options.at("--out");
    if (!bdimage::keygen(dir, dir + "/" + bdimage::kFactoryPrivateDir, &error)) return fail(error);
    return 0;
  }
  return usage_error("unknown command " + command);
}
