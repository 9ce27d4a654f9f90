// Finding a flash partition by name through "/proc/mtd", opening it, and
// writing the in-memory image back to the "bdinfo" partition.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "log.h"
#include "owned.h"
#include "platform.h"

// The raw opener of the write-back, defined below with mtd_fopen's.
int bdinfo_open_dev();

namespace {

constexpr size_t kPatternSize = 4096;
constexpr size_t kLineSize = 4096;
constexpr size_t kDevicePathSize = 32;

// The partition lookup shared by both openers. `open` opens one path and
// returns a handle; `opened` tells whether a handle is valid. Returns the
// handle of the first "/proc/mtd" line naming the partition exactly, or of
// the partition name itself as a path when no line does. `failed` is what
// comes back when the name cannot even be searched for.
template <typename Handle, typename Open, typename Opened>
Handle open_partition(const char *part_name, Open open, Opened opened, Handle failed) {
  char pattern[kPatternSize];
  int n = snprintf(pattern, sizeof pattern, "\"%s\"", part_name);
  // A name whose quoted form does not fit would match by a truncated prefix.
  if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return failed;

  bdinfo::FilePtr table(fopen(bdinfo::platform::kProcMtd, "r"));
  if (table) {
    char line[kLineSize];
    while (fgets(line, sizeof line, table.get()) != nullptr) {
      int index = 0;
      if (sscanf(line, "mtd%d:", &index) != 1) continue;
      if (strstr(line, pattern) == nullptr) continue;
      char device[kDevicePathSize];
      snprintf(device, sizeof device, "/dev/mtd%d", index);
      Handle handle = open(device);
      if (opened(handle)) return handle;
      snprintf(device, sizeof device, "/dev/mtd/mtd%d", index);
      return open(device);
    }
  }
  return open(part_name);
}

// The device step of the write-back: the whole of bdinfo_ori, from offset 0
// of the partition. EINTR retries and a partial write continues; any other
// error or a zero-length write before the end is a failure.
int bdinfo_write_to_dev() {
  bdinfo::Fd fd(bdinfo_open_dev());
  if (!fd.valid()) {
    BDINFO_LOG("bdinfo_write_to_dev", "write to %s error", "bdinfo");
    return -1;
  }
  const unsigned char *from = bdinfo_ori;
  size_t left = BDINFO_SIZE;
  while (left > 0) {
    ssize_t written = write(fd.get(), from, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    from += written;
    left -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

FILE *bdinfo::open_partition_stream(const char *part_name, const char *open_mode) {
  return open_partition<FILE *>(
      part_name, [open_mode](const char *path) { return fopen(path, open_mode); },
      [](FILE *f) { return f != nullptr; }, nullptr);
}

int bdinfo_open_dev() {
  return open_partition<int>(
      "bdinfo", [](const char *path) { return open(path, O_RDWR | O_SYNC); },
      [](int fd) { return fd >= 0; }, -1);
}

int __bdinfo_write() {  // NOLINT(bugprone-reserved-identifier)
  if (bdinfo_write_to_dev() != 0) {
    BDINFO_LOG("__bdinfo_write", "write to bdinfo failed");
    return -1;
  }
  return 0;
}
