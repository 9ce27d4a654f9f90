// Mass production: one image per device of a CSV table, on every core.
#ifndef BDINFO_BATCH_H
#define BDINFO_BATCH_H

#include <stddef.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "image.h"

namespace bdimage {

// One device of the table: its record text (whose mac record is the MAC
// text of its manifest line), its plain mac field and its image's name.
struct Device {
  size_t line = 0;  // line of the table, counting from 1 for the header
  std::string records;
  Mac mac{};
  std::string file_name;  // "<value of the naming column>.img"
  std::string mac_text;   // the row's MAC text, as its manifest line shows it
};

// How a table is read.
struct PlanOptions {
  // The column whose values name the image files; "mac" names each by its
  // MAC address as six lowercase hex pairs joined by "-" (no ":", which FAT
  // and Windows refuse).
  std::string name_by = "mac";
  bool allow_special_mac = false;  // all-zero, broadcast and multicast MACs
  bool factory_board = false;      // a "factory" column is meant
};

// Reads the CSV table `csv` (from the file `source`, for messages): a header
// row of record names, which must include "mac", then one row per device
// whose every column becomes a record in the header's order; the "mac"
// column also gives the plain mac field, and `name_by` names the column whose
// values name the image files. Fields may be quoted ("a, b" and "" for a
// quote). False with a message naming the line and the column when a row is
// malformed, a MAC address repeats, a value breaks the record syntax or the
// records do not fit the payload, or two files would share a name; when a
// MAC is one no device may have, or the table has a "factory" column (which
// makes every such board allow debug mode on release firmware), unless
// `options` says so.
bool plan_batch(const std::string &source, const std::string &csv, const PlanOptions &options,
                std::vector<Device> *devices, std::string *error);
bool plan_batch(const std::string &source, const std::string &csv, const std::string &name_by,
                std::vector<Device> *devices, std::string *error);

// Called as images are done: the count so far and the total.
using Progress = std::function<void(size_t done, size_t total)>;

// How a batch is written, and what its manifest records.
struct BatchOptions {
  unsigned jobs = 0;  // threads; 0: one per processor this process may run on
  // Keep each existing image that is byte-identical to the one this batch
  // makes (any other stops the batch), and remove the temporary files an
  // interrupted batch left.
  bool resume = false;
  // Signing keys shared by every worker (a key in a token); null: each
  // worker parses the private key of `keys`.
  const SigningKeys *signing = nullptr;
  // Recorded in manifest.txt: the tool's version, the SHA-256 of the table
  // and the options of the run ("name value" lines, in order).
  std::string tool_version;
  std::string table_sha256;
  // The fingerprint of the key that signs the images (key_fingerprint);
  // empty: that of the set's public key.
  std::string signer_fingerprint;
  std::vector<std::string> settings;
};

// The files a batch writes beside its images.
extern const char kManifestTable[];  // manifest.csv: name,mac,sha256
extern const char kChecksums[];      // SHA256SUMS, as sha256sum -c reads it
extern const char kManifestText[];   // manifest.txt: what made the batch
extern const char kBatchLock[];      // the lock a batch holds while it writes

// Makes the image of every device on `options.jobs` threads and writes
// each to `out_dir` through write_new_file (a temporary file, flushed,
// published without replacing anything), then manifest.csv (name,mac,sha256
// of each image file; a name a spreadsheet would take for a formula is
// quoted behind a "'"), SHA256SUMS and manifest.txt (the tool version, the
// fingerprints of the public keys, the table's SHA-256 and the options; no
// time, so that two runs of one input give the same files). The batch holds
// an exclusive lock file in `out_dir` while it writes, and refuses another
// batch at work there; before writing anything it refuses a directory that
// holds a file of one of the names or a temporary file left behind (both
// unless resuming). When `stop` becomes true the workers end after their
// current image and every temporary file is removed; the images finished
// until then stay, no manifest is written and the result is false. False
// with a message on any failure.
bool write_batch(const Keys &keys, int version, const std::vector<Device> &devices,
                 const std::string &out_dir, const BatchOptions &options, const Progress &progress,
                 const std::atomic<bool> *stop, std::string *error);
bool write_batch(const Keys &keys, int version, const std::vector<Device> &devices,
                 const std::string &out_dir, unsigned jobs, const Progress &progress,
                 const std::atomic<bool> *stop, std::string *error);

// The threads a batch uses when none are asked for: the processors of this
// process's affinity mask.
unsigned default_jobs();

}  // namespace bdimage

#endif  // BDINFO_BATCH_H
