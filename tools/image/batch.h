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

// One device of the table: its record text, its plain mac field, and the
// name and MAC text of its manifest line.
struct Device {
  size_t line = 0;  // line of the table, counting from 1 for the header
  std::string records;
  Mac mac{};
  std::string mac_text;
  std::string file_name;  // "<value of the naming column>.img"
};

// Reads the CSV table `csv` (from the file `source`, for messages): a header
// row of record names, which must include "mac", then one row per device
// whose every column becomes a record in the header's order; the "mac"
// column also gives the plain mac field, and `name_by` names the column whose
// values name the image files. Fields may be quoted ("a, b" and "" for a
// quote). False with a message naming the line and the column when a row is
// malformed, a MAC address repeats, a value breaks the record syntax or the
// records do not fit the payload, or two files would share a name.
bool plan_batch(const std::string &source, const std::string &csv, const std::string &name_by,
                std::vector<Device> *devices, std::string *error);

// Called as images are done: the count so far and the total.
using Progress = std::function<void(size_t done, size_t total)>;

// Makes the image of every device with `jobs` threads (0: one per core) and
// writes each to `out_dir` atomically (a temporary file, renamed when whole),
// then the manifest `out_dir`/manifest.csv (name,mac,sha256 of each image
// file). Refuses, before writing anything, a directory that already holds a
// file of one of the names. When `stop` becomes true the workers end after
// their current image and every temporary file is removed; the images
// finished until then stay, the manifest is not written and the result is
// false. False with a message on any failure.
bool write_batch(const Keys &keys, int version, const std::vector<Device> &devices,
                 const std::string &out_dir, unsigned jobs, const Progress &progress,
                 const std::atomic<bool> *stop, std::string *error);

}  // namespace bdimage

#endif  // BDINFO_BATCH_H
