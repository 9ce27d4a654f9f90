// Finding a flash partition by name through "/proc/mtd", opening it, and
// asking the kernel what its medium is.
#include "board/platform/partition.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/platform/fact_files.h"
#include "owned.h"

namespace partition = bdinfo::partition;

namespace {

constexpr size_t kPatternSize = 4096;
constexpr size_t kLineSize = 4096;

// The lines of "/proc/mtd", read from its descriptor. A line longer than
// the 4,096-byte line buffer holds (4,095 characters and the newline) is
// consumed whole and not offered, so that its remainder is never read as a
// line of its own.
class TableLines {
 public:
  explicit TableLines(int fd) : fd_(fd) {}

  // The next line into `line`, terminated; false at the end of the table or
  // on a read error.
  bool next(char (&line)[kLineSize]) {
    size_t length = 0;
    bool overlong = false;
    for (;;) {
      if (at_ == end_ && !refill()) {
        // A last line without its newline.
        if (length == 0 && !overlong) return false;
        if (!overlong) break;
        return false;
      }
      const char c = buffer_[at_++];
      if (c == '\n') {
        if (!overlong) break;
        length = 0;
        overlong = false;
        continue;
      }
      if (length + 1 < kLineSize) {
        line[length++] = c;
      } else {
        overlong = true;
      }
    }
    line[length] = '\0';
    return true;
  }

 private:
  bool refill() {
    const long got = bdinfo::platform::read_full(fd_, buffer_, sizeof buffer_);
    at_ = 0;
    end_ = got > 0 ? static_cast<size_t>(got) : 0;
    return end_ > 0;
  }

  int fd_;
  char buffer_[kLineSize];
  size_t at_ = 0;
  size_t end_ = 0;
};

// Opens `part_name` by the lookup with `open`, which opens one path and
// returns a handle; `opened` tells whether a handle is valid. `failed` is
// what comes back when the name cannot even be searched for.
// `open` takes the path and whether it is the fallback.
template <typename Handle, typename Open, typename Opened>
Handle open_by_lookup(const char *part_name, Open open, Opened opened, Handle failed,
                      partition::Location *where, const char **path) {
  partition::Location local;
  partition::Location &found = where != nullptr ? *where : local;
  if (!partition::locate(part_name, &found)) return failed;
  const bool listed = found.index >= 0;
  const char *tried = listed ? found.device : part_name;
  Handle handle = open(tried, !listed);
  if (!opened(handle) && listed) {
    tried = found.alternate;
    handle = open(tried, false);
  }
  if (path != nullptr) *path = tried;
  return handle;
}

}  // namespace

bool partition::locate(const char *part_name, Location *where) {
  *where = Location{};
  char pattern[kPatternSize];
  const int n = snprintf(pattern, sizeof pattern, "\"%s\"", part_name);
  // A name whose quoted form does not fit would match by a truncated prefix.
  if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return false;

  namespace platform = bdinfo::platform;
  bdinfo::Fd table(platform::open_checked(platform::kProcMtd, O_RDONLY | O_CLOEXEC,
                                          platform::FileKind::kRegular));
  if (!table.valid()) return true;
  where->table = true;
  TableLines lines(table.get());
  char line[kLineSize];
  while (lines.next(line)) {
    int index = 0;
    if (sscanf(line, "mtd%d:", &index) != 1) continue;
    if (strstr(line, pattern) == nullptr) continue;
    where->index = index;
    snprintf(where->device, sizeof where->device, "/dev/mtd%d", index);
    snprintf(where->alternate, sizeof where->alternate, "/dev/mtd/mtd%d", index);
    return true;
  }
  return true;
}

FILE *partition::open_stream(const char *part_name, const char *open_mode, int fallback_flags) {
  namespace platform = bdinfo::platform;
  return open_by_lookup<FILE *>(
      part_name,
      [open_mode, fallback_flags](const char *path, bool fallback) {
        return platform::open_checked_stream(path, open_mode, platform::FileKind::kRegularOrDevice,
                                             fallback ? fallback_flags : 0);
      },
      [](FILE *f) { return f != nullptr; }, nullptr, nullptr, nullptr);
}

int partition::open_descriptor(const char *part_name, int flags, int fallback_flags,
                               const char **path, Location *where) {
  namespace platform = bdinfo::platform;
  return open_by_lookup<int>(
      part_name,
      [flags, fallback_flags](const char *p, bool fallback) {
        return platform::open_checked(p, flags | (fallback ? fallback_flags : 0),
                                      platform::FileKind::kRegularOrDevice);
      },
      [](int fd) { return fd >= 0; }, -1, where, path);
}

bool partition::query_medium(int fd, MediumInfo *info) {
  *info = MediumInfo{};
  mtd_info_user mtd = {};
  if (ioctl(fd, MEMGETINFO, &mtd) != 0) {
    const int error = errno;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    info->error = error;
    // A system that does not know the request at all (ENOSYS: user-mode
    // emulators) can still be trusted with a regular file, which is never
    // an MTD device.
    if (error != ENOTTY && !(error == ENOSYS && regular)) return false;
    info->medium = Medium::kFile;
    return true;
  }
  info->mtd = true;
  info->type = mtd.type;
  info->flags = mtd.flags;
  info->size = mtd.size;
  info->erase_size = mtd.erasesize;
  info->write_size = mtd.writesize;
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

const char *partition::mtd_type_name(unsigned type) {
  switch (type) {
    case MTD_ABSENT:
      return "absent";
    case MTD_RAM:
      return "RAM";
    case MTD_ROM:
      return "ROM";
    case MTD_NORFLASH:
      return "NOR flash";
    case MTD_NANDFLASH:
      return "SLC NAND flash";
    case MTD_DATAFLASH:
      return "DataFlash";
    case MTD_UBIVOLUME:
      return "UBI volume";
    case MTD_MLCNANDFLASH:
      return "MLC NAND flash";
    default:
      return "an unknown type";
  }
}

namespace {

// The ECC failures counted so far on `fd`'s device; false when the kernel
// keeps no statistics for it.
bool ecc_failures(int fd, uint32_t *failed) {
  mtd_ecc_stats stats = {};
  if (ioctl(fd, ECCGETSTATS, &stats) != 0) return false;
  *failed = stats.failed;
  return true;
}

// Reads `size` bytes at `offset` of the image as NAND holds it: in its good
// erase blocks, in order, each block MEMGETBADBLOCK reports bad skipped (and
// noted in `skipped`, if given). A device without bad-block support
// (EOPNOTSUPP) has none. False when the good blocks end first or a read fails.
bool read_good_blocks(int fd, const partition::MediumInfo &info, size_t offset, unsigned char *to,
                      size_t size, partition::SkippedBlocks *skipped) {
  // The image's bytes before this block, counted over the good blocks only.
  size_t image_at = 0;
  for (uint32_t block = 0; size > 0; ++block) {
    const uint64_t start = uint64_t{block} * info.erase_size;
    if (start >= info.size) return false;
    loff_t at = static_cast<loff_t>(start);
    if (ioctl(fd, MEMGETBADBLOCK, &at) > 0) {
      if (skipped != nullptr) {
        const uint32_t n = skipped->count++;
        if (n < sizeof skipped->first / sizeof skipped->first[0]) skipped->first[n] = block;
      }
      continue;
    }
    if (offset < image_at + info.erase_size) {
      const size_t within = offset - image_at;
      const size_t n = size < info.erase_size - within ? size : info.erase_size - within;
      if (!partition::seek_to(fd, start + within) || !partition::read_exact(fd, to, n))
        return false;
      to += n;
      offset += n;
      size -= n;
    }
    image_at += info.erase_size;
  }
  return true;
}

}  // namespace

bool partition::reads_good_blocks(const MediumInfo &info) {
  return info.mtd && info.medium == Medium::kPageWrite && info.erase_size > 0;
}

partition::ImageRead partition::read_image(int fd, const MediumInfo &info, unsigned char *to,
                                           size_t size, SkippedBlocks *skipped) {
  if (!reads_good_blocks(info)) {
    return bdinfo::platform::read_full(fd, to, size) == static_cast<long>(size) ? ImageRead::kOk
                                                                                : ImageRead::kShort;
  }
  uint32_t failed_before = 0;
  const bool counted = ecc_failures(fd, &failed_before);
  if (!read_good_blocks(fd, info, 0, to, size, skipped)) return ImageRead::kShort;
  uint32_t failed_after = 0;
  if (counted && ecc_failures(fd, &failed_after) && failed_after != failed_before) {
    return ImageRead::kUncorrectable;
  }
  return ImageRead::kOk;
}

bool partition::read_image_at(int fd, const MediumInfo &info, size_t offset, unsigned char *to,
                              size_t size) {
  if (!reads_good_blocks(info)) return seek_to(fd, offset) && read_exact(fd, to, size);
  return read_good_blocks(fd, info, offset, to, size, nullptr);
}

bool partition::seek_to(int fd, size_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool partition::read_exact(int fd, unsigned char *to, size_t size) {
  return bdinfo::platform::read_full(fd, to, size) == static_cast<long>(size);
}

bool partition::write_at(int fd, size_t offset, const unsigned char *from, size_t size) {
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
