// Mass production of images (see batch.h). Everything that can refuse the
// table is checked before the first image is made, so that a bad row never
// leaves half a batch behind.
#include "batch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "board/format/layout.h"
#include "board/format/records.h"
#include "board/format/versions.h"
#include "codec/codec.h"
#include "csv.h"
#include "files.h"
#include "owned.h"

namespace bdimage {
namespace {

using bdinfo::layout::kPayloadSize;

std::string at_line(const std::string &source, size_t line) {
  return source + ": line " + std::to_string(line) + ": ";
}

std::string at_field(const std::string &source, size_t line, const std::string &column) {
  return source + ": line " + std::to_string(line) + ", column " + column + ": ";
}

// A value of a table that passes every rule, beside a column name that is
// judged alone.
const char kAnyValue[] = "v";

// Why `value` cannot be the value of the record `name` (the library's rule),
// or nullptr. A carriage return inside a field is refused too: it is a line
// end the table lost, not part of a value.
const char *value_fault(const std::string &name, const std::string &value) {
  if (const char *fault =
          bdinfo::record_fault(name.data(), name.size(), value.data(), value.size())) {
    return fault;
  }
  if (value.find('\r') != std::string::npos) return "the value holds a carriage return";
  return nullptr;
}

// A file name every station's medium takes: not "." or "..", no "/", none
// of the characters FAT and Windows refuse, no control character, and not
// starting with "." (the batch's own hidden files).
const char *file_name_fault(const std::string &value) {
  if (value == "." || value == ".." || value.find('/') != std::string::npos) {
    return "the value cannot name a file";
  }
  for (const char c : value) {
    if (strchr("\\:*?\"<>|", c) != nullptr || static_cast<unsigned char>(c) < 0x20) {
      return "the value holds a character that FAT and Windows refuse in a file name";
    }
  }
  if (value[0] == '.') return "the value would name a hidden file";
  return nullptr;
}

// The MAC as a file name: six lowercase hex pairs joined by "-".
std::string mac_file_name(const Mac &mac) {
  char text[18];
  snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return text;
}

// A name as a field of manifest.csv: one that a spreadsheet would read as a
// formula gets a leading "'".
std::string manifest_name(const std::string &name) {
  if (!name.empty() && strchr("=+-@\t\r", name[0]) != nullptr) return csv_field("'" + name);
  return csv_field(name);
}

std::string hex(const unsigned char *bytes, size_t size) {
  std::string text(2 * size + 1, '\0');
  bdinfo::codec::hex_encode(bytes, size, &text[0], true);
  text.pop_back();
  return text;
}

// The output directory, opened without following a link, and its lock.
class OutputDir {
 public:
  bool open(const std::string &path, std::string *error) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot make the directory " + path + ": " + strerror(errno);
      return false;
    }
    dir_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_.valid()) {
      *error = "cannot open the directory " + path + ": " + strerror(errno);
      return false;
    }
    lock_.reset(openat(dir_.get(), kBatchLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!lock_.valid() || fstat(lock_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "cannot open the lock " + path + "/" + kBatchLock + ": " + strerror(errno);
      lock_.reset();
      return false;
    }
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      *error = errno == EWOULDBLOCK
                   ? "another batch is writing to " + path + "; one batch a directory"
                   : "cannot lock " + path + "/" + kBatchLock + ": " + strerror(errno);
      lock_.reset();
      return false;
    }
    return true;
  }
  // The lock goes while it is still held: a batch that opened it meanwhile
  // finds it taken and stops; this one has written all it will.
  ~OutputDir() {
    if (lock_.valid()) (void)unlinkat(dir_.get(), kBatchLock, 0);
  }
  int get() const { return dir_.get(); }

 private:
  bdinfo::Fd dir_;
  bdinfo::Fd lock_;
};

// The names of the entries of the directory open as `dir`.
bool list_directory(int dir, std::unordered_set<std::string> *names) {
  const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR *stream = fdopendir(copy);
  if (stream == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(stream);
  // The end of the listing and an error (EOVERFLOW for an entry whose inode
  // number a 32-bit dirent cannot hold, say) both end the loop: only errno
  // tells them apart, and a listing cut short must not pass for a whole one.
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(stream);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->insert(name);
  }
  closedir(stream);
  return whole;
}

// Publishes one file of the batch, never over an existing one; on resume an
// existing file byte-identical to `bytes` is kept.
bool write_output(int dir, const std::string &out_dir, const std::string &name,
                  const unsigned char *bytes, size_t size, bool resume, std::string *error) {
  NewFile how;
  how.mode = 0644;
  how.publish = Publish::kNoReplace;
  const std::string path = out_dir + "/" + name;
  if (write_new_file_at(dir, name, path, bytes, size, how, error)) return true;
  if (!resume || error->find("will not replace") == std::string::npos) return false;
  std::string existing;
  std::string read_error;
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !read_file(path, &existing, &read_error) || existing.size() != size ||
      memcmp(existing.data(), bytes, size) != 0) {
    *error = path + " exists and is not what this batch makes; the batch stops";
    return false;
  }
  return true;
}

}  // namespace

bool plan_batch(const std::string &source, const std::string &csv, const std::string &name_by,
                std::vector<Device> *devices, std::string *error) {
  PlanOptions options;
  options.name_by = name_by;
  return plan_batch(source, csv, options, devices, error);
}

namespace {

const char kMalformed[] = "a quote is not closed, or text follows a closing quote";

// The header row of a table: its record names and the columns that give
// the MAC address and the image names.
struct Header {
  std::vector<std::string> names;
  size_t mac_column = 0;
  size_t name_column = 0;
};

bool read_header(CsvReader *table, const std::string &source, const PlanOptions &options,
                 Header *header, std::string *error) {
  std::vector<std::string> &names = header->names;
  switch (table->next(&names)) {
    case CsvReader::Read::kEnd:
      *error = source + ": no header row";
      return false;
    case CsvReader::Read::kMalformed:
      *error = at_line(source, 1) + kMalformed;
      return false;
    case CsvReader::Read::kRow:
      break;
  }
  header->mac_column = names.size();
  header->name_column = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (const char *fault = bdinfo::record_fault(names[i].data(), names[i].size(), kAnyValue, 1)) {
      *error = at_field(source, 1, std::to_string(i + 1)) + fault;
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (names[j] == names[i]) {
        *error = at_field(source, 1, names[i]) + "a second column of that name";
        return false;
      }
    }
    if (names[i] == "factory" && !options.factory_board) {
      *error = at_field(source, 1, "factory") +
               "a factory record, of any value, makes every board of the batch allow debug "
               "mode even on release firmware; give --factory-board if that is meant";
      return false;
    }
    if (names[i] == "mac") header->mac_column = i;
    if (names[i] == options.name_by) header->name_column = i;
  }
  if (header->mac_column == names.size()) {
    *error = at_line(source, 1) + "the header has no mac column";
    return false;
  }
  if (header->name_column == names.size()) {
    *error = at_line(source, 1) + "the header has no column " + options.name_by +
             " to name the images by";
    return false;
  }
  return true;
}

// The device of the row `fields` at `line`: its records in the header's
// order, its MAC address (and the MAC text, for the manifest) and its
// image's name.
bool read_row(const std::string &source, const Header &header, const PlanOptions &options,
              const std::vector<std::string> &fields, size_t line, Device *device,
              std::string *error) {
  const std::vector<std::string> &names = header.names;
  if (fields.size() != names.size()) {
    *error = at_line(source, line) + std::to_string(fields.size()) + " fields, the header has " +
             std::to_string(names.size());
    return false;
  }
  device->line = line;
  size_t size = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (const char *fault = value_fault(names[i], fields[i])) {
      *error = at_field(source, line, names[i]) + fault;
      return false;
    }
    size += names[i].size() + 3 + fields[i].size() + 1;
  }
  if (size >= kPayloadSize) {
    *error = at_line(source, line) + "the records do not fit the payload";
    return false;
  }
  device->records.reserve(size);
  for (size_t i = 0; i < fields.size(); ++i) {
    device->records.append(names[i]).append(" = ").append(fields[i]).push_back('\n');
  }
  const std::string &mac_text = fields[header.mac_column];
  if (!parse_mac(mac_text, &device->mac)) {
    *error = at_field(source, line, "mac") + "not a MAC address of six hex pairs";
    return false;
  }
  device->mac_text = mac_text;
  if (!options.allow_special_mac && special_mac(device->mac)) {
    *error = at_field(source, line, "mac") +
             "an all-zero, broadcast or multicast address, which no device may have "
             "(--allow-special-mac)";
    return false;
  }
  if (header.name_column == header.mac_column) {
    device->file_name = mac_file_name(device->mac) + ".img";
  } else if (const char *fault = file_name_fault(fields[header.name_column])) {
    *error = at_field(source, line, options.name_by) + fault;
    return false;
  } else {
    device->file_name = fields[header.name_column] + ".img";
  }
  return true;
}

// The index of the first device (in table order) whose key repeats an
// earlier one's, and in `earlier` the device it repeats; planned.size()
// when none does.
template <typename Less, typename Same>
size_t first_repeat(const std::vector<Device> &planned, const Less &less, const Same &same,
                    size_t *earlier) {
  std::vector<uint32_t> order(planned.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return less(planned[a], planned[b]); });
  size_t found = planned.size();
  for (size_t i = 1; i < order.size(); ++i) {
    if (same(planned[order[i - 1]], planned[order[i]]) && order[i] < found) {
      found = order[i];
      *earlier = order[i - 1];
    }
  }
  // Of equal keys the stable order keeps table order: the earlier of the
  // pair is the first of them.
  return found;
}

// A repeat names its line and the line it repeats; of several, the first
// in the table.
bool refuse_repeats(const std::string &source, const std::string &name_by,
                    const std::vector<Device> &planned, std::string *error) {
  size_t earlier = 0;
  const size_t mac_repeat = first_repeat(
      planned, [](const Device &a, const Device &b) { return a.mac < b.mac; },
      [](const Device &a, const Device &b) { return a.mac == b.mac; }, &earlier);
  if (mac_repeat != planned.size()) {
    *error = at_field(source, planned[mac_repeat].line, "mac") + "the MAC address of line " +
             std::to_string(planned[earlier].line) + " again";
    return false;
  }
  const size_t name_repeat = first_repeat(
      planned, [](const Device &a, const Device &b) { return a.file_name < b.file_name; },
      [](const Device &a, const Device &b) { return a.file_name == b.file_name; }, &earlier);
  if (name_repeat != planned.size()) {
    *error = at_field(source, planned[name_repeat].line, name_by) + "the image name of line " +
             std::to_string(planned[earlier].line) + " again";
    return false;
  }
  return true;
}

}  // namespace

bool plan_batch(const std::string &source, const std::string &csv, const PlanOptions &options,
                std::vector<Device> *devices, std::string *error) {
  CsvReader table(csv);
  Header header;
  if (!read_header(&table, source, options, &header, error)) return false;
  // Memory: the plan holds one record text and one name a device, made to
  // their size; the repeats are found by sorting afterwards, not in maps.
  std::vector<Device> planned;
  planned.reserve(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')));
  std::vector<std::string> fields;
  for (CsvReader::Read read; (read = table.next(&fields)) != CsvReader::Read::kEnd;) {
    const size_t line = table.line();
    if (read == CsvReader::Read::kMalformed) {
      *error = at_line(source, line) + kMalformed;
      return false;
    }
    Device device;
    if (!read_row(source, header, options, fields, line, &device, error)) return false;
    planned.push_back(std::move(device));
  }
  if (planned.empty()) {
    *error = source + ": no devices below the header";
    return false;
  }
  if (!refuse_repeats(source, options.name_by, planned, error)) return false;
  *devices = std::move(planned);
  return true;
}

const char kManifestTable[] = "manifest.csv";
const char kChecksums[] = "SHA256SUMS";
const char kManifestText[] = "manifest.txt";
const char kBatchLock[] = ".bdinfo-batch.lock";

unsigned default_jobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

bool write_batch(const Keys &keys, int version, const std::vector<Device> &devices,
                 const std::string &out_dir, unsigned jobs, const Progress &progress,
                 const std::atomic<bool> *stop, std::string *error) {
  BatchOptions options;
  options.jobs = jobs;
  return write_batch(keys, version, devices, out_dir, options, progress, stop, error);
}

namespace {

// Readies the output directory open as `dir` for the images of `devices`:
// what it holds is read once; the temporary files an interrupted batch left
// are removed when resuming and refused otherwise, as is any file of a name
// this batch would take.
bool ready_directory(int dir, const std::string &out_dir, const std::vector<Device> &devices,
                     bool resume, std::string *error) {
  std::unordered_set<std::string> present;
  if (!list_directory(dir, &present)) {
    *error = "cannot read the directory " + out_dir + ": " + strerror(errno);
    return false;
  }
  for (const std::string &name : present) {
    if (!is_temporary_name(name)) continue;
    if (!resume) {
      *error = out_dir + "/" + name +
               " is a temporary file an interrupted batch left; --resume removes it";
      return false;
    }
    if (unlinkat(dir, name.c_str(), 0) != 0) {
      *error = "cannot remove " + out_dir + "/" + name + ": " + strerror(errno);
      return false;
    }
  }
  if (resume) return true;
  for (const char *name : {kManifestTable, kChecksums, kManifestText}) {
    if (present.count(name) != 0) {
      *error = out_dir + "/" + name + " exists; a batch never overwrites a file";
      return false;
    }
  }
  for (const Device &device : devices) {
    if (present.count(device.file_name) != 0) {
      *error = out_dir + "/" + device.file_name +
               " exists; a batch never overwrites a file (--resume keeps what is identical)";
      return false;
    }
  }
  return true;
}

struct FileDigest {
  unsigned char bytes[SHA256_DIGEST_LENGTH];
};

// Makes, signs and writes the image of every device on `jobs` threads,
// with the SHA-256 of each image file in `digests` (hashed once, while it
// is signed).
bool make_images(const Keys &keys, const bdinfo::versions::Version &version,
                 const std::vector<Device> &devices, int dir, const std::string &out_dir,
                 const BatchOptions &options, unsigned jobs, const Progress &progress,
                 const std::atomic<bool> *stop, std::vector<FileDigest> *digests,
                 std::string *error) {
  const int number = static_cast<int>(version.number);
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards `first_error` and the progress calls
  std::string first_error;
  auto work = [&]() {
    Image image;
    std::string message = "the private key does not parse";
    SigningKeys own;
    const SigningKeys *signing = options.signing;
    if (signing == nullptr && parse_signing_keys(keys, number, &own)) signing = &own;
    RSA *const key = signing == nullptr ? nullptr : signing_key(*signing, version);
    for (;;) {
      if (failed || (stop != nullptr && *stop)) return;
      const size_t index = next++;
      if (index >= devices.size()) return;
      const Device &device = devices[index];
      const bool made =
          key != nullptr &&
          make_unsigned_image(keys, number, device.records, device.mac, &image, &message) &&
          sign_image(key, signing->lock, &image, (*digests)[index].bytes, &message);
      if (!made || !write_output(dir, out_dir, device.file_name, image.data(), image.size(),
                                 options.resume, &message)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed.exchange(true)) first_error = message;
        return;
      }
      const size_t count = ++done;
      if (progress) {
        std::lock_guard<std::mutex> lock(mutex);
        progress(count, devices.size());
      }
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < jobs; ++i) workers.emplace_back(work);
  work();
  for (std::thread &worker : workers) worker.join();
  if (failed) {
    *error = first_error;
    return false;
  }
  if (done != devices.size()) {
    *error = "interrupted after " + std::to_string(done) + " of " + std::to_string(devices.size()) +
             " images; no manifest written (--resume goes on)";
    return false;
  }
  return true;
}

// Writes manifest.csv, SHA256SUMS and manifest.txt of the finished batch.
bool write_manifest(const Keys &keys, const bdinfo::versions::Version &version,
                    const std::vector<Device> &devices, const std::vector<FileDigest> &digests,
                    int dir, const std::string &out_dir, const BatchOptions &options,
                    std::string *error) {
  std::string table = "name,mac,sha256\n";
  std::string sums;
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string digest = hex(digests[i].bytes, sizeof digests[i].bytes);
    table += manifest_name(devices[i].file_name) + "," + csv_field(devices[i].mac_text) + "," +
             digest + "\n";
    sums += digest + "  " + devices[i].file_name + "\n";
  }
  std::string text = "tool bdinfo-image " + options.tool_version + "\n";
  text += "image-version " + std::to_string(version.number) + "\n";
  text += "images " + std::to_string(devices.size()) + "\n";
  if (!options.table_sha256.empty()) text += "table-sha256 " + options.table_sha256 + "\n";
  if (!options.signer_fingerprint.empty()) {
    text += "public-key-sha256 " + options.signer_fingerprint + "\n";
  } else if (const bdinfo::RsaPtr key = verification_key(keys, static_cast<int>(version.number))) {
    text += "public-key-sha256 " + key_fingerprint(key.get()) + "\n";
  } else if (options.signing != nullptr) {
    RSA *signer = signing_key(*options.signing, version);
    if (signer != nullptr) text += "public-key-sha256 " + key_fingerprint(signer) + "\n";
  }
  for (const std::string &setting : options.settings) text += "option " + setting + "\n";
  const auto bytes = [](const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
  };
  return write_output(dir, out_dir, kManifestTable, bytes(table), table.size(), options.resume,
                      error) &&
         write_output(dir, out_dir, kChecksums, bytes(sums), sums.size(), options.resume, error) &&
         write_output(dir, out_dir, kManifestText, bytes(text), text.size(), options.resume, error);
}

}  // namespace

bool write_batch(const Keys &keys, int version, const std::vector<Device> &devices,
                 const std::string &out_dir, const BatchOptions &options, const Progress &progress,
                 const std::atomic<bool> *stop, std::string *error) {
  const bdinfo::versions::Version *row = bdinfo::versions::find(static_cast<uint32_t>(version));
  if (row == nullptr) {
    *error = "the version must be 1 or 2";
    return false;
  }
  OutputDir dir;
  if (!dir.open(out_dir, error) ||
      !ready_directory(dir.get(), out_dir, devices, options.resume, error)) {
    return false;
  }
  unsigned jobs = options.jobs != 0 ? options.jobs : default_jobs();
  if (jobs > devices.size()) jobs = static_cast<unsigned>(devices.size());
  if (jobs == 0) jobs = 1;
  std::vector<FileDigest> digests(devices.size());
  return make_images(keys, *row, devices, dir.get(), out_dir, options, jobs, progress, stop,
                     &digests, error) &&
         write_manifest(keys, *row, devices, digests, dir.get(), out_dir, options, error);
}

}  // namespace bdimage
