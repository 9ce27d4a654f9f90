// Mass production of images (see batch.h). Everything that can refuse the
// table is checked before the first image is made, so that a bad row never
// leaves half a batch behind.
#include "batch.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "board/records.h"
#include "codec/codec.h"
#include "csv.h"
#include "files.h"
#include "layout.h"
#include "owned.h"

namespace bdimage {
namespace {

using bdinfo::layout::kPayloadSize;

const char kManifest[] = "manifest.csv";

// SHA-256 fetched once for the whole batch: libcrypto 3 looks the algorithm
// up under a lock at every one-shot call, which the workers would contend
// for.
class Sha256 {
 public:
  Sha256() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    fetched_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
#endif
  }
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  ~Sha256() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    EVP_MD_free(fetched_);
#endif
  }

  bool digest(const unsigned char *bytes, size_t size,
              unsigned char out[SHA256_DIGEST_LENGTH]) const {
    const EVP_MD *md = fetched_ != nullptr ? fetched_ : EVP_sha256();
    return EVP_Digest(bytes, size, out, nullptr, md, nullptr) == 1;
  }

 private:
  EVP_MD *fetched_ = nullptr;
};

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

const char *file_name_fault(const std::string &value) {
  if (value == "." || value == ".." || value.find('/') != std::string::npos) {
    return "the value cannot name a file";
  }
  return nullptr;
}

// Publishes one file of the batch, never over an existing one.
bool write_output(const std::string &dir, const std::string &name, const unsigned char *bytes,
                  size_t size, std::string *error) {
  NewFile how;
  how.mode = 0644;
  how.publish = Publish::kNoReplace;
  return write_new_file(dir + "/" + name, bytes, size, how, error);
}

}  // namespace

bool plan_batch(const std::string &source, const std::string &csv, const std::string &name_by,
                std::vector<Device> *devices, std::string *error) {
  const char kMalformed[] = "a quote is not closed, or text follows a closing quote";
  CsvReader table(csv);
  std::vector<std::string> header;
  switch (table.next(&header)) {
    case CsvReader::Read::kEnd:
      *error = source + ": no header row";
      return false;
    case CsvReader::Read::kMalformed:
      *error = at_line(source, 1) + kMalformed;
      return false;
    case CsvReader::Read::kRow:
      break;
  }
  size_t mac_column = header.size();
  size_t name_column = header.size();
  for (size_t i = 0; i < header.size(); ++i) {
    if (const char *fault =
            bdinfo::record_fault(header[i].data(), header[i].size(), kAnyValue, 1)) {
      *error = at_field(source, 1, std::to_string(i + 1)) + fault;
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (header[j] == header[i]) {
        *error = at_field(source, 1, header[i]) + "a second column of that name";
        return false;
      }
    }
    if (header[i] == "mac") mac_column = i;
    if (header[i] == name_by) name_column = i;
  }
  if (mac_column == header.size()) {
    *error = at_line(source, 1) + "the header has no mac column";
    return false;
  }
  if (name_column == header.size()) {
    *error = at_line(source, 1) + "the header has no column " + name_by + " to name the images by";
    return false;
  }
  std::vector<Device> planned;
  std::map<Mac, size_t> mac_lines;
  std::map<std::string, size_t> name_lines;
  std::vector<std::string> fields;
  for (CsvReader::Read read; (read = table.next(&fields)) != CsvReader::Read::kEnd;) {
    const size_t line = table.line();
    if (read == CsvReader::Read::kMalformed) {
      *error = at_line(source, line) + kMalformed;
      return false;
    }
    if (fields.size() != header.size()) {
      *error = at_line(source, line) + std::to_string(fields.size()) + " fields, the header has " +
               std::to_string(header.size());
      return false;
    }
    Device device;
    device.line = line;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (const char *fault = value_fault(header[i], fields[i])) {
        *error = at_field(source, line, header[i]) + fault;
        return false;
      }
      device.records += header[i] + " = " + fields[i] + "\n";
    }
    if (device.records.size() >= kPayloadSize) {
      *error = at_line(source, line) + "the records do not fit the payload";
      return false;
    }
    device.mac_text = fields[mac_column];
    if (!parse_mac(device.mac_text, &device.mac)) {
      *error = at_field(source, line, "mac") + "not a MAC address of six hex pairs";
      return false;
    }
    const auto mac_seen = mac_lines.emplace(device.mac, line);
    if (!mac_seen.second) {
      *error = at_field(source, line, "mac") + "the MAC address of line " +
               std::to_string(mac_seen.first->second) + " again";
      return false;
    }
    if (const char *fault = file_name_fault(fields[name_column])) {
      *error = at_field(source, line, name_by) + fault;
      return false;
    }
    device.file_name = fields[name_column] + ".img";
    const auto name_seen = name_lines.emplace(device.file_name, line);
    if (!name_seen.second) {
      *error = at_field(source, line, name_by) + "the image name of line " +
               std::to_string(name_seen.first->second) + " again";
      return false;
    }
    planned.push_back(std::move(device));
  }
  if (planned.empty()) {
    *error = source + ": no devices below the header";
    return false;
  }
  *devices = std::move(planned);
  return true;
}

bool write_batch(const Keys &keys, int version, const std::vector<Device> &devices,
                 const std::string &out_dir, unsigned jobs, const Progress &progress,
                 const std::atomic<bool> *stop, std::string *error) {
  if (mkdir(out_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot make the directory " + out_dir + ": " + strerror(errno);
    return false;
  }
  for (const std::string &name : {std::string(kManifest)}) {
    if (access((out_dir + "/" + name).c_str(), F_OK) == 0) {
      *error = out_dir + "/" + name + " exists; a batch never overwrites a file";
      return false;
    }
  }
  for (const Device &device : devices) {
    if (access((out_dir + "/" + device.file_name).c_str(), F_OK) == 0) {
      *error = out_dir + "/" + device.file_name + " exists; a batch never overwrites a file";
      return false;
    }
  }
  if (jobs == 0) jobs = std::thread::hardware_concurrency();
  if (jobs == 0) jobs = 1;
  if (jobs > devices.size()) jobs = static_cast<unsigned>(devices.size());

  const Sha256 sha256;
  std::vector<std::string> digests(devices.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards `first_error` and the progress calls
  std::string first_error;
  auto work = [&]() {
    Image image;
    std::string message = "the private keys do not parse";
    SigningKeys signing;
    const bool parsed = parse_signing_keys(keys, &signing);
    for (;;) {
      if (failed || (stop != nullptr && *stop)) return;
      const size_t index = next++;
      if (index >= devices.size()) return;
      const Device &device = devices[index];
      unsigned char digest[SHA256_DIGEST_LENGTH];
      bool made = parsed &&
                  make_image(keys, &signing, version, device.records, device.mac, &image, &message);
      if (made && !sha256.digest(image.data(), image.size(), digest)) {
        made = false;
        message = "hashing an image failed";
      }
      if (!made || !write_output(out_dir, device.file_name, image.data(), image.size(), &message)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed.exchange(true)) first_error = message;
        return;
      }
      char text[2 * SHA256_DIGEST_LENGTH + 1];
      bdinfo::codec::hex_encode(digest, sizeof digest, text, true);
      digests[index] = text;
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
             " images; no manifest written";
    return false;
  }
  std::string manifest = "name,mac,sha256\n";
  for (size_t i = 0; i < devices.size(); ++i) {
    manifest += csv_field(devices[i].file_name) + "," + csv_field(devices[i].mac_text) + "," +
                digests[i] + "\n";
  }
  return write_output(out_dir, kManifest, reinterpret_cast<const unsigned char *>(manifest.data()),
                      manifest.size(), error);
}

}  // namespace bdimage
