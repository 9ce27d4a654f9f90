// Finding a flash partition by name through "/proc/mtd", opening it, and
// writing the changed fields of the in-memory image back to the "bdinfo"
// partition.
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "board/log.h"
#include "owned.h"
#include "board/platform.h"

// The raw opener of the write-back, defined below with mtd_fopen's.
int bdinfo_open_dev();

namespace L = bdinfo::layout;

namespace {

constexpr size_t kPatternSize = 4096;
constexpr size_t kLineSize = 4096;
constexpr size_t kDevicePathSize = 32;

// Reads the next line of `table` into `line`. A line longer than the
// buffer is consumed whole and not offered, so that its remainder is never
// read as a line of its own. Returns false at the end of the table.
bool next_table_line(FILE *table, char (&line)[kLineSize]) {
  while (fgets(line, sizeof line, table) != nullptr) {
    if (strchr(line, '\n') != nullptr) return true;
    const int next = getc(table);
    if (next == EOF || next == '\n') return true;  // the line just fits
    int c = next;
    while (c != EOF && c != '\n') c = getc(table);
  }
  return false;
}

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

  bdinfo::FilePtr table(fopen(bdinfo::platform::kProcMtd, "re"));
  if (table) {
    char line[kLineSize];
    while (next_table_line(table.get(), line)) {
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

// ---- The write-back -----------------------------------------------------
// The fields the write-back may write: the plain MAC copy and the
// signature slot, both behind every authenticated region.
struct Field {
  size_t offset;
  size_t size;
};
constexpr Field kFields[] = {{L::kMacOffset, L::kMacSize}, {L::kSigSlotOffset, L::kSigSlotSize}};

// Bytes of the image that no authentication covers: from the end of the
// version-2 signed region to the end of the image at most.
constexpr size_t kMaxTailSize = L::kImageSize - L::kSignedSize;
constexpr size_t kChunkSize = 4096;

// What the kernel says the partition is. A descriptor that is no MTD device
// (MEMGETINFO answers ENOTTY) is a plain file.
enum class Medium {
  kFile,       // a plain file: rewritten in place
  kRam,        // MTD that needs no erase (RAM, block2mtd): rewritten in place
  kNor,        // bit-writeable MTD with erase blocks: a write can only clear bits
  kPageWrite,  // MTD written in whole pages only (NAND)
  kReadOnly,   // MTD without write access
};

struct MediumInfo {
  Medium medium = Medium::kFile;
};

// Asks the kernel what `fd` is. False when it cannot tell. A system that
// does not know the request at all (ENOSYS: user-mode emulators) can still
// be trusted with a regular file, which is never an MTD device.
bool query_medium(int fd, MediumInfo *info) {
  mtd_info_user mtd = {};
  if (ioctl(fd, MEMGETINFO, &mtd) != 0) {
    const int error = errno;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (error != ENOTTY && !(error == ENOSYS && regular)) return false;
    info->medium = Medium::kFile;
    return true;
  }
  if ((mtd.flags & MTD_WRITEABLE) == 0) {
    info->medium = Medium::kReadOnly;
  } else if ((mtd.flags & MTD_NO_ERASE) != 0) {
    info->medium = Medium::kRam;
  } else if ((mtd.flags & MTD_BIT_WRITEABLE) != 0) {
    info->medium = Medium::kNor;
  } else {
    info->medium = Medium::kPageWrite;
  }
  return true;
}

bool seek_to(int fd, size_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// Reads exactly `size` bytes at the position of `fd`: EINTR retries, a
// short read continues, an error or the end of the device is a failure.
bool read_exact(int fd, unsigned char *to, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, to, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Writes `size` bytes at `offset`: EINTR retries the same remainder, a
// partial write continues, any other error or a zero-length write is a
// failure.
bool write_at(int fd, size_t offset, const unsigned char *from, size_t size) {
  if (!seek_to(fd, offset)) return false;
  while (size > 0) {
    const ssize_t written = write(fd, from, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    from += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Whether the first `size` bytes on `fd` equal those of `image`, read in
// chunks from offset 0. Leaves the position behind them. Sets `readable`
// to false when the device could not be read that far.
bool same_on_flash(int fd, const unsigned char *image, size_t size, bool *readable) {
  *readable = seek_to(fd, 0);
  unsigned char chunk[kChunkSize];
  for (size_t done = 0; *readable && done < size;) {
    const size_t n = size - done < sizeof chunk ? size - done : sizeof chunk;
    *readable = read_exact(fd, chunk, n);
    if (*readable && memcmp(chunk, image + done, n) != 0) return false;
    done += n;
  }
  return *readable;
}

// Takes the exclusive advisory lock of the partition, waiting for another
// holder; released when the descriptor is closed.
bool lock_partition(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// The unauthenticated tail of the image as flash holds it, and which fields
// the write-back writes.
struct Tail {
  size_t from = 0;  // the first byte outside the authenticated region
  size_t size = 0;
  unsigned char bytes[kMaxTailSize] = {};
  bool write[kFieldCount] = {};

  unsigned char *at(size_t offset) { return bytes + (offset - from); }
};

// Marks the fields the caller changed in bdinfo_ori (against the copy of
// the loaded tail in bdinfo_dec) that flash does not hold already. Returns
// whether any is to be written.
bool plan_fields(Tail *tail) {
  bool any = false;
  for (size_t i = 0; i < kFieldCount; ++i) {
    const Field &f = kFields[i];
    const unsigned char *wanted = bdinfo_ori + f.offset;
    tail->write[i] = memcmp(wanted, bdinfo_dec + f.offset, f.size) != 0 &&
                     memcmp(wanted, tail->at(f.offset), f.size) != 0;
    any = any || tail->write[i];
  }
  return any;
}

// Whether the planned fields can be written to `medium` as they are: in
// place, without an erase. Logs the reason when not.
bool writable_in_place(Medium medium, Tail *tail) {
  switch (medium) {
    case Medium::kFile:
    case Medium::kRam:
      return true;
    case Medium::kReadOnly:
      BDINFO_LOG("bdinfo_write_to_dev", "%s is read-only", "bdinfo");
      return false;
    case Medium::kPageWrite:
      BDINFO_LOG("bdinfo_write_to_dev", "%s is NAND flash, written in whole pages only", "bdinfo");
      return false;
    case Medium::kNor:
      break;
  }
  // Programming clears bits only. A bit that has to become 1 needs an erase
  // of its block, which also holds the signed image: never done here, as a
  // power cut during it would lose the board's identity.
  for (size_t i = 0; i < kFieldCount; ++i) {
    const Field &f = kFields[i];
    for (size_t j = 0; tail->write[i] && j < f.size; ++j) {
      const unsigned char wanted = bdinfo_ori[f.offset + j];
      if ((tail->at(f.offset)[j] & wanted) != wanted) {
        BDINFO_LOG("bdinfo_write_to_dev", "%s needs an erase to take the change", "bdinfo");
        return false;
      }
    }
  }
  return true;
}

// Re-reads the image on `fd` under the lock: the authenticated region must
// be the one verified into bdinfo_ori; the tail is kept. Logs the reason
// when the write-back cannot go on.
bool reread_image(int fd, Tail *tail) {
  tail->from = L::authenticated_size(L::image_version(bdinfo_ori));
  if (tail->from == 0) return false;  // no verified image to write from
  tail->size = L::kImageSize - tail->from;
  bool readable = false;
  const bool same = same_on_flash(fd, bdinfo_ori, tail->from, &readable);
  if (!readable || !read_exact(fd, tail->bytes, tail->size)) {
    BDINFO_LOG("bdinfo_write_to_dev", "read from %s failed", "bdinfo");
    return false;
  }
  if (!same) {
    BDINFO_LOG("bdinfo_write_to_dev", "image on %s changed since it was verified", "bdinfo");
    return false;
  }
  return true;
}

// Writes the planned fields, each whole at its offset, then reads them
// back into the tail. Logs a read-back that differs.
bool write_fields(int fd, Tail *tail) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    const Field &f = kFields[i];
    if (tail->write[i] && !write_at(fd, f.offset, bdinfo_ori + f.offset, f.size)) return false;
  }
  for (size_t i = 0; i < kFieldCount; ++i) {
    const Field &f = kFields[i];
    if (!tail->write[i]) continue;
    if (!seek_to(fd, f.offset) || !read_exact(fd, tail->at(f.offset), f.size) ||
        memcmp(tail->at(f.offset), bdinfo_ori + f.offset, f.size) != 0) {
      BDINFO_LOG("bdinfo_write_to_dev", "read back from %s differs", "bdinfo");
      return false;
    }
  }
  return true;
}

// The device step of the write-back. A board operation changes the mac
// field or the sig_slot of bdinfo_ori after a load; bdinfo_dec still holds
// both as loaded. Under the partition's lock the image is read again from
// the descriptor that will be written, and only when its authenticated
// region is the verified one are the fields the caller changed written,
// and read back. Fields the caller left alone keep what flash holds, so a
// change made meanwhile by another writer stays. On success bdinfo_ori
// equals the image on flash.
int bdinfo_write_to_dev() {
  bdinfo::Fd fd(bdinfo_open_dev());
  if (!fd.valid()) {
    BDINFO_LOG("bdinfo_write_to_dev", "write to %s error", "bdinfo");
    return -1;
  }
  if (!lock_partition(fd.get())) {
    BDINFO_LOG("bdinfo_write_to_dev", "lock of %s failed", "bdinfo");
    return -1;
  }
  MediumInfo info;
  if (!query_medium(fd.get(), &info)) {
    BDINFO_LOG("bdinfo_write_to_dev", "medium of %s unknown", "bdinfo");
    return -1;
  }
  Tail tail;
  if (!reread_image(fd.get(), &tail)) return -1;
  if (plan_fields(&tail)) {
    if (!writable_in_place(info.medium, &tail) || !write_fields(fd.get(), &tail)) return -1;
  }
  memcpy(bdinfo_ori + tail.from, tail.bytes, tail.size);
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
      "bdinfo", [](const char *path) { return open(path, O_RDWR | O_SYNC | O_CLOEXEC); },
      [](int fd) { return fd >= 0; }, -1);
}

int __bdinfo_write() {  // NOLINT(bugprone-reserved-identifier)
  if (bdinfo_write_to_dev() != 0) {
    BDINFO_LOG("__bdinfo_write", "write to bdinfo failed");
    return -1;
  }
  return 0;
}
