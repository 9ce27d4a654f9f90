// bdinfo doctor: what the library sees on this board, step by step, for the
// field engineer's question "why does this board's information not load?".
//
// The first steps take what the library takes before it reads, through the
// library's own partition and platform modules (the partition lookup in
// "/proc/mtd", the device or the working-directory fallback, the medium as
// the library judges it) and look at the raw bytes, because the library's
// results do not tell these apart. From the authentication on, every verdict
// is the library's own answer through its public interface, with its own log
// lines as the detail. No record value other than mac is ever printed, nor a
// token, a passphrase or a key.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bdinfo.h"
#include "board/format/layout.h"
#include "board/format/versions.h"
#include "board/platform/fact_files.h"
#include "board/platform/partition.h"
#include "cli.h"
#include "codec/codec.h"
#include "json.h"
#include "owned.h"

namespace bdcli {
namespace {

namespace partition = bdinfo::partition;
namespace platform = bdinfo::platform;

enum class Status { kOk, kInfo, kWarn, kFail };

const char *status_word(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kInfo:
      return "info";
    case Status::kWarn:
      return "warn";
    case Status::kFail:
      break;
  }
  return "fail";
}

// Prints the steps as text lines or as one JSON object, and remembers the
// first step that failed.
class Report {
 public:
  explicit Report(bool json) : json_(json) {
    if (json_) fputs("{\"steps\":[", stdout);
  }

  bool failed() const { return failed_ != nullptr; }

  // One step: its name, verdict and detail text; `log` holds the library's
  // log lines of the step, one per line (or is empty).
  void add(const char *name, Status status, const char *log, const char *detail) {
    if (status == Status::kFail && failed_ == nullptr) failed_ = name;
    if (json_) {
      printf("%s{\"step\":\"%s\",\"status\":\"%s\",\"detail\":", first_ ? "" : ",", name,
             status_word(status));
      bdtools::write_json_string(stdout, detail);
      if (*log != '\0') {
        fputs(",\"log\":[", stdout);
        for_each_line(log, [](const char *line, size_t size, bool first) {
          if (!first) putchar(',');
          bdtools::write_json_string(stdout, line, size);
        });
        putchar(']');
      }
      putchar('}');
    } else {
      char tag[8];
      snprintf(tag, sizeof tag, "[%s]", status == Status::kFail ? "FAIL" : status_word(status));
      printf("%-6s %s: %s\n", tag, name, detail);
      for_each_line(log, [](const char *line, size_t size, bool) {
        printf("       log: %.*s\n", static_cast<int>(size), line);
      });
    }
    first_ = false;
  }

 public:
  // Closes the report with the overall verdict; returns the exit status.
  int finish() {
    if (json_) {
      printf("],\"sound\":%s,\"failed\":", failed() ? "false" : "true");
      if (failed()) {
        printf("\"%s\"}\n", failed_);
      } else {
        fputs("null}\n", stdout);
      }
    } else if (failed()) {
      printf("the board information is not sound: the step \"%s\" failed\n", failed_);
    } else {
      puts("the board information is sound");
    }
    return failed() ? kExitFailed : kExitOk;
  }

 private:
  template <typename Each>
  static void for_each_line(const char *text, Each each) {
    for (bool first = true; *text != '\0'; first = false) {
      const char *end = strchr(text, '\n');
      const size_t size = end == nullptr ? strlen(text) : static_cast<size_t>(end - text);
      each(text, size, first);
      text += size + (end == nullptr ? 0 : 1);
    }
  }

  bool json_;
  bool first_ = true;
  const char *failed_ = nullptr;
};

// Adds one step to `report`, its detail text formatted as by printf.
void step(Report *report, const char *name, Status status, const char *log, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void step(Report *report, const char *name, Status status, const char *log, const char *format,
          ...) {
  // Room for the longest detail whole: a working directory of up to 4,095
  // characters with the fixed words and an error text around it (a record
  // of 128 characters shown escaped takes at most 768).
  char detail[4608];
  va_list args;
  va_start(args, format);
  // The analyzer loses va_start along some of the callers' paths it inlines.
  vsnprintf(detail, sizeof detail, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  report->add(name, status, log, detail);
}

// The library's log lines of one call, taken from stderr, where LOG_PERROR
// puts them, by a memory file standing in for it during the call. They reach
// the system log as usual.
class LogCapture {
 public:
  LogCapture() {
    fflush(stderr);
    file_.reset(memfd_create("bdinfo-doctor", MFD_CLOEXEC));
    if (file_.valid()) saved_.reset(dup(STDERR_FILENO));
    if (!saved_.valid() || dup2(file_.get(), STDERR_FILENO) < 0) file_.reset();
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  ~LogCapture() { restore(); }

  // Ends the capture; the lines without the "bdinfo: " of LOG_PERROR.
  const char *lines() {
    restore();
    if (!file_.valid()) return "";
    char raw[sizeof lines_];
    ssize_t got = pread(file_.get(), raw, sizeof raw - 1, 0);
    if (got < 0) got = 0;
    raw[got] = '\0';
    char prefix[32];
    snprintf(prefix, sizeof prefix, "%s: ", kIdentity);
    const size_t prefix_size = strlen(prefix);
    size_t out = 0;
    for (const char *line = raw; *line != '\0';) {
      if (strncmp(line, prefix, prefix_size) == 0) line += prefix_size;
      const char *end = strchr(line, '\n');
      const size_t size = end == nullptr ? strlen(line) : static_cast<size_t>(end - line + 1);
      memcpy(lines_ + out, line, size);
      out += size;
      line += size;
    }
    lines_[out] = '\0';
    return lines_;
  }

 private:
  void restore() {
    if (!saved_.valid()) return;
    fflush(stderr);
    dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }

  bdinfo::Fd file_;
  bdinfo::Fd saved_;
  char lines_[4096] = {};
};

// The raw image as read by the doctor itself.
unsigned char g_image[BDINFO_SIZE];

// The medium as query_medium found it (`known`: whether it could).
void report_medium(Report *report, int fd, bool known, const partition::MediumInfo &info) {
  if (!known) {
    step(report, "medium", Status::kWarn, "",
         "cannot be examined (MEMGETINFO: %s; bdinfo check and sign cannot store a repair)",
         strerror(info.error));
    return;
  }
  const partition::MediumRule &rule = partition::rule_of(info.medium);
  const char *writes = !info.writeable
                           ? "not writeable (bdinfo check and sign cannot store a repair)"
                       : rule.write == partition::WriteRule::kRefused
                           ? "not written by the library (whole pages only)"
                       : info.static_volume ? "a static volume, not written by the library"
                                            : "writeable";
  const bool stores =
      info.writeable && rule.write != partition::WriteRule::kRefused && !info.static_volume;
  if (!info.mtd) {
    struct stat st {};
    if (info.medium == partition::Medium::kFile && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      step(report, "medium", Status::kInfo, "", "a plain file of %lld bytes, not an MTD device",
           static_cast<long long>(st.st_size));
    } else if (info.medium == partition::Medium::kUbiVolume) {
      step(report, "medium", stores ? Status::kOk : Status::kWarn, "",
           "UBI volume, size %llu bytes, logical erase block %lu bytes, %s",
           static_cast<unsigned long long>(info.size), static_cast<unsigned long>(info.erase_size),
           writes);
    } else if (info.medium == partition::Medium::kBlock) {
      step(report, "medium", stores ? Status::kOk : Status::kWarn, "",
           "block partition, size %llu bytes, logical sector %lu bytes, %s",
           static_cast<unsigned long long>(info.size), static_cast<unsigned long>(info.sector_size),
           writes);
    } else {
      step(report, "medium", Status::kInfo, "",
           "not an MTD device; the library takes it as a plain file");
    }
    return;
  }
  step(report, "medium", stores ? Status::kOk : Status::kWarn, "",
       "%s, size %llu bytes, erase size %lu bytes, %s", partition::mtd_type_name(info.type),
       static_cast<unsigned long long>(info.size), static_cast<unsigned long>(info.erase_size),
       writes);
}

// The image as a file or NOR is read: from offset 0.
bool read_from_offset_zero(Report *report, int fd) {
  const long got = platform::read_full(fd, g_image, sizeof g_image);
  if (got < 0) {
    step(report, "read", Status::kFail, "", "reading fails (%s)", strerror(errno));
    return false;
  }
  if (static_cast<size_t>(got) < sizeof g_image) {
    step(report, "read", Status::kFail, "", "short: %ld of %zu bytes", got, sizeof g_image);
    return false;
  }
  step(report, "read", Status::kOk, "", "%zu bytes", sizeof g_image);
  return true;
}

// The image as the library reads NAND: from the first good erase blocks;
// the bad ones skipped are reported.
bool read_from_nand(Report *report, int fd, const partition::MediumInfo &medium) {
  partition::SkippedBlocks skipped;
  const partition::ImageRead read =
      partition::read_image(fd, medium, g_image, sizeof g_image, &skipped);
  if (skipped.count == 0) {
    step(report, "bad-blocks", Status::kInfo, "", "none before the end of the image");
  } else {
    char list[96] = {};
    const uint32_t listed = skipped.count < 8 ? skipped.count : 8;
    for (uint32_t i = 0; i < listed; ++i) {
      const size_t at = strlen(list);
      snprintf(list + at, sizeof list - at, "%s%lu", i == 0 ? "" : ", ",
               static_cast<unsigned long>(skipped.first[i]));
    }
    step(report, "bad-blocks", Status::kWarn, "", "skipped %lu erase block%s (%s%s)",
         static_cast<unsigned long>(skipped.count), skipped.count == 1 ? "" : "s", list,
         skipped.count > listed ? ", ..." : "");
  }
  if (read == partition::ImageRead::kUncorrectable) {
    step(report, "read", Status::kFail, "", "uncorrectable ECC error in the image's blocks");
    return false;
  }
  if (read != partition::ImageRead::kOk) {
    step(report, "read", Status::kFail, "", "the good erase blocks do not hold the whole image");
    return false;
  }
  step(report, "read", Status::kOk, "", "%zu bytes from the good erase blocks", sizeof g_image);
  return true;
}

bool all_bytes(unsigned char value) {
  for (unsigned char byte : g_image) {
    if (byte != value) return false;
  }
  return true;
}

// The lookup's finding beyond the MTD table: a UBI volume or a block
// partition of the name, or two of either, which the library refuses.
// False when the step failed.
bool report_media_lookup(Report *report, const partition::Location &where, bool opened,
                         const char *why, const char *log) {
  const char *table_line =
      where.table ? "\"/proc/mtd\" lists no partition \"bdinfo\"" : "no \"/proc/mtd\" to search";
  step(report, "mtd-table", Status::kInfo, "", "%s", table_line);
  if (where.source == partition::Source::kRefused) {
    const bool ubi = where.ubi_volumes > 1;
    step(report, "lookup", Status::kFail, log,
         "%d %s named \"bdinfo\": the library takes none of them rather than guess",
         ubi ? where.ubi_volumes : where.block_partitions,
         ubi ? "UBI volumes" : "block partitions");
    return false;
  }
  const bool ubi = where.source == partition::Source::kUbiVolume;
  step(report, "lookup", Status::kOk, "", "%s named \"bdinfo\"%s: %s",
       ubi ? "UBI volume" : "block partition", ubi ? "" : " (no UBI volume of that name)",
       where.device);
  if (!opened) {
    step(report, "device", Status::kFail, "", "%s does not open (%s)", where.device, why);
    return false;
  }
  step(report, "device", Status::kOk, "", "%s opened", where.device);
  return true;
}

// Steps up to the raw bytes; false when one failed.
bool examine_medium(Report *report) {
  partition::Location where;
  const char *path = partition::kName;
  // Opened as the library opens it: a regular file or a character device,
  // the working-directory fallback never through a symlink.
  // The lookup's own log line (two partitions of the name) belongs to its step.
  LogCapture lookup_log;
  bdinfo::Fd fd(partition::open_descriptor(partition::kName, O_RDONLY | O_CLOEXEC, O_NOFOLLOW,
                                           &path, &where));
  const int open_error = errno;
  const char *lookup_lines = lookup_log.lines();
  // The library's refusals, in its terms.
  const char *why = open_error == EINVAL  ? "neither a regular file nor a character device"
                    : open_error == ELOOP ? "a symbolic link, which the library does not follow"
                                          : strerror(open_error);
  if (where.index >= 0) {
    step(report, "mtd-table", Status::kOk, "", "\"%s\" lists \"%s\" as mtd%d", platform::kProcMtd,
         partition::kName, where.index);
    if (!fd.valid()) {
      step(report, "device", Status::kFail, "", "neither %s nor %s opens (%s)", where.device, path,
           why);
      return false;
    }
    step(report, "device", Status::kOk, "", "%s opened", path);
  } else if (where.source == partition::Source::kUbiVolume ||
             where.source == partition::Source::kBlockPartition ||
             where.source == partition::Source::kRefused) {
    if (!report_media_lookup(report, where, fd.valid(), why, lookup_lines)) return false;
  } else {
    step(report, "mtd-table", Status::kInfo, "",
         where.table ? "\"%s\" lists no partition \"%s\"; the library falls back "
                       "to the file %s in the working directory"
                     : "no \"%s\" to find \"%s\" in; the library falls back to the "
                       "file %s in the working directory",
         platform::kProcMtd, partition::kName, partition::kName);
    if (where.searched_media) {
      step(report, "lookup", Status::kInfo, "",
           "no UBI volume and no block partition named \"%s\" either", partition::kName);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) snprintf(cwd, sizeof cwd, "(unknown)");
    if (!fd.valid()) {
      step(report, "device", Status::kFail, "",
           "working-directory fallback: no file %s in %s can be opened (%s)", path, cwd, why);
      return false;
    }
    step(report, "device", Status::kInfo, "", "working-directory fallback: the file %s in %s", path,
         cwd);
  }
  partition::MediumInfo medium;
  const bool known = partition::query_medium(fd.get(), &medium);
  report_medium(report, fd.get(), known, medium);
  memset(g_image, 0, sizeof g_image);
  if (known && partition::reads_good_blocks(medium)) {
    if (!read_from_nand(report, fd.get(), medium)) return false;
  } else if (!read_from_offset_zero(report, fd.get())) {
    return false;
  }
  if (all_bytes(0xFF)) {
    step(report, "content", Status::kFail, "", "erased (no board information was written)");
    return false;
  }
  if (all_bytes(0x00)) {
    step(report, "content", Status::kFail, "", "blank (all bytes are zero)");
    return false;
  }
  step(report, "content", Status::kOk, "", "written");
  return true;
}

// The version, and the library's own load of the image.
bool examine_image(Report *report) {
  const unsigned long version = bdinfo::layout::image_version(g_image);
  const bdinfo::versions::Version *format = bdinfo::versions::find(version);
  if (format == nullptr) {
    step(report, "version", Status::kFail, "", "%lu, which is neither 1 nor 2", version);
    return false;
  }
  step(report, "version", Status::kOk, "", "%lu (%s)", version, format->scheme);
  // bdinfo_ori receives what the library reads. Filled first with the
  // complement of the doctor's bytes, it equals them after the load only if
  // the library read the whole image and found what the doctor found; then
  // a refusal is the authentication's.
  for (size_t i = 0; i < sizeof g_image; ++i) {
    bdinfo_ori[i] = static_cast<unsigned char>(~g_image[i]);
  }
  LogCapture capture;
  const int loaded = bdinfo_version();
  const char *log = capture.lines();
  if (loaded < 0) {
    if (memcmp(bdinfo_ori, g_image, sizeof g_image) != 0) {
      step(report, "authentication", Status::kFail, log,
           "the library cannot read the image the doctor read (reading it failed, or it "
           "changed meanwhile)");
    } else {
      step(report, "authentication", Status::kFail, log, "%s",
           format->authentication == bdinfo::versions::Authentication::kSha256Signature
               ? "the signature check fails (the image was changed or signed with another key)"
               : "the digest check fails (the image was changed or made with another key)");
    }
    return false;
  }
  // The version the library loaded, as it loaded it.
  const bdinfo::versions::Version *loaded_format =
      bdinfo::versions::find(static_cast<uint32_t>(loaded));
  const bool signature =
      loaded_format != nullptr &&
      loaded_format->authentication == bdinfo::versions::Authentication::kSha256Signature;
  step(report, "authentication", Status::kOk, log, "%s",
       signature ? "the signature verifies" : "the md5 digest matches");
  return true;
}

// Steps over the records of the image the library just loaded.
bool examine_records(Report *report) {
  const char *text = reinterpret_cast<const char *>(bdinfo_dec) + 4;
  const int count = parse_info_list_count(text);
  step(report, "records", Status::kOk, "", "%d", count);
  char mac[BDINFO_FIELD_SIZE + 1] = {};
  if (parse_info_get(text, "mac", mac, BDINFO_FIELD_SIZE) != 0) {
    char factory[BDINFO_FIELD_SIZE + 1] = {};
    const bool factory_board = parse_info_get(text, "factory", factory, BDINFO_FIELD_SIZE) == 0 &&
                               strcmp(factory, "1") == 0;
    explicit_bzero(factory, sizeof factory);
    if (!factory_board) {
      step(report, "mac", Status::kFail, "",
           "no mac record, and the board is no factory board (bdinfo check fails on "
           "release firmware)");
      return false;
    }
    step(report, "mac", Status::kInfo, "", "no mac record; a factory board");
    return true;
  }
  // The record as it may be shown at a terminal.
  char shown[6 * BDINFO_FIELD_SIZE];
  bdtools::escape_controls(mac, shown, sizeof shown);
  unsigned char bytes[6];
  // Six pairs and nothing behind them: the library's check would take the
  // pairs and ignore the rest, which no factory writes.
  if (!bdinfo::codec::mac_text_exact(mac, strlen(mac), bytes)) {
    step(report, "mac", Status::kFail, "", "the mac record \"%s\" is no MAC address", shown);
    return false;
  }
  const unsigned char *field = bdinfo_ori + bdinfo::layout::kMacOffset;
  if (memcmp(bytes, field, sizeof bytes) != 0) {
    step(report, "mac", Status::kWarn, "",
         "%s; the plain mac field holds %02X:%02X:%02X:%02X:%02X:%02X (bdinfo check "
         "repairs it on release firmware)",
         shown, field[0], field[1], field[2], field[3], field[4], field[5]);
  } else {
    step(report, "mac", Status::kOk, "", "%s; the plain mac field agrees", shown);
  }
  return true;
}

bool examine_board(Report *report) {
  // The identifier as the library reads it; only its length is looked at.
  char identifier[BDINFO_FIELD_SIZE];
  const int identifier_length = platform::read_flash_uuid(identifier);
  explicit_bzero(identifier, sizeof identifier);
  if (identifier_length < 0) {
    step(report, "flash-chip", Status::kFail, "", "no flash identifier (\"%s\" cannot be read)",
         platform::kFlashUuidPath);
    return false;
  }
  if (static_cast<size_t>(identifier_length) < platform::kMinUuidLength) {
    step(report, "flash-chip", Status::kFail, "", "the flash identifier in \"%s\" is too short",
         platform::kFlashUuidPath);
    return false;
  }
  if (bdinfo_check_uuid() != 0) {
    char fuuid[BDINFO_FIELD_SIZE + 1] = {};
    const bool has_fuuid = bdinfo_get_value("fuuid", fuuid) == 0;
    explicit_bzero(fuuid, sizeof fuuid);
    step(report, "flash-chip", Status::kFail, "", "%s",
         has_fuuid ? "foreign chip: the fuuid record does not match this flash chip"
                   : "the image has no fuuid record");
    return false;
  }
  step(report, "flash-chip", Status::kOk, "", "the fuuid record matches this flash chip");
  const bool release = platform::marker_present(platform::kReleaseMarker);
  const bool develop = platform::marker_present(platform::kDevelopMarker);
  if (release) {
    step(report, "firmware", Status::kInfo, "", "release (\"%s\"%s)", platform::kReleaseMarker,
         develop ? ", and also the development marker" : "");
  } else if (develop) {
    step(report, "firmware", Status::kInfo, "", "development (\"%s\")", platform::kDevelopMarker);
  } else {
    step(report, "firmware", Status::kInfo, "", "neither release nor development marker");
  }
  step(report, "debug", Status::kInfo, "", "%s",
       bdinfo_check_dbg() == 0 ? "allowed" : "not allowed");
  return true;
}

}  // namespace

bool describe_unread_image(char *text, size_t size) {
  partition::Location where;
  const char *path = partition::kName;
  bdinfo::Fd fd(partition::open_descriptor(partition::kName, O_RDONLY | O_CLOEXEC, O_NOFOLLOW,
                                           &path, &where));
  const int open_error = errno;
  const char *why = open_error == EINVAL  ? "neither a regular file nor a character device"
                    : open_error == ELOOP ? "a symbolic link, which the library does not follow"
                                          : strerror(open_error);
  char looked[sizeof(where.device) * 2 + 4200];
  if (where.index >= 0) {
    if (!fd.valid() && strcmp(where.device, path) != 0) {
      snprintf(looked, sizeof looked, "\"%s\" lists \"%s\" as mtd%d, and neither %s nor %s",
               platform::kProcMtd, partition::kName, where.index, where.device, path);
    } else {
      snprintf(looked, sizeof looked, "\"%s\" lists \"%s\" as mtd%d, and %s", platform::kProcMtd,
               partition::kName, where.index, path);
    }
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) snprintf(cwd, sizeof cwd, "(unknown)");
    snprintf(looked, sizeof looked,
             where.table ? "\"%s\" lists no partition \"%s\", and the file %s in %s"
                         : "there is no \"%s\" to find \"%s\" in, and the file %s in %s",
             platform::kProcMtd, partition::kName, path, cwd);
  }
  if (!fd.valid()) {
    snprintf(text, size, "%s %s (%s)", looked,
             where.index >= 0 && strcmp(where.device, path) != 0 ? "open" : "does not open", why);
    return true;
  }
  partition::MediumInfo medium;
  const bool known = partition::query_medium(fd.get(), &medium);
  if (known && partition::reads_good_blocks(medium)) {
    const partition::ImageRead read =
        partition::read_image(fd.get(), medium, g_image, sizeof g_image);
    if (read == partition::ImageRead::kOk) return false;
    snprintf(text, size, "%s %s", looked,
             read == partition::ImageRead::kUncorrectable
                 ? "has an uncorrectable ECC error in the image's erase blocks"
                 : "does not hold the whole image in its good erase blocks");
    return true;
  }
  const long got = platform::read_full(fd.get(), g_image, sizeof g_image);
  if (got < 0) {
    snprintf(text, size, "%s cannot be read (%s)", looked, strerror(errno));
    return true;
  }
  if (static_cast<size_t>(got) < sizeof g_image) {
    snprintf(text, size, "%s holds %ld bytes, not the image's %zu", looked, got, sizeof g_image);
    return true;
  }
  return false;
}

const option kJsonOptions[] = {
    {"json", no_argument, nullptr, 'j'}, {"help", no_argument, nullptr, 'h'}, {}};

int run_doctor(int argc, char **argv) {
  bool json = false;
  const int parsed =
      parse_options("doctor", argc, argv, kJsonOptions, [&json](int, const char *, const char **) {
        json = true;
        return true;
      });
  if (parsed >= 0) return parsed;
  if (optind != argc) {
    return usage_error(command_help("doctor"), "doctor takes no operand");
  }
  Report report(json);
  char keys[512];
  if (key_fingerprints(keys, sizeof keys)) {
    step(&report, "keys", Status::kInfo, "", "%s", keys);
  } else {
    step(&report, "keys", Status::kWarn, "", "the library's public keys cannot be read");
  }
  // A failure up to the authentication is the image's: it does not load.
  const bool loads = examine_medium(&report) && examine_image(&report);
  (void)(loads && examine_records(&report) && examine_board(&report));
  const int status = report.finish();
  return status != kExitOk && !loads ? kExitNoImage : status;
}

}  // namespace bdcli
