// Finding a flash partition by name through "/proc/mtd", opening it, and
// asking the kernel what its medium is.
#include "board/platform/partition.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "board/log.h"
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
  if (found.source == partition::Source::kRefused) {
    errno = ENOTUNIQ;
    return failed;
  }
  const bool listed = found.source != partition::Source::kPath;
  const char *tried = listed ? found.device : part_name;
  Handle handle = open(tried, !listed);
  if (!opened(handle) && found.source == partition::Source::kMtdTable) {
    tried = found.alternate;
    handle = open(tried, false);
  }
  if (path != nullptr) *path = tried;
  return handle;
}

}  // namespace

bool partition::media_lookup_enabled() {
#if BDINFO_MEDIA
  return true;
#else
  return false;
#endif
}

namespace {

// The entries of a directory, read straight from the kernel: an open with
// O_DIRECTORY and getdents64 into a buffer of its own, where opendir would
// add an fstat (for its buffer's size) and a 32 KiB allocation on every
// load. The records' fields are copied out, never read in place, as their
// alignment is the kernel's.
class DirectoryEntries {
 public:
  explicit DirectoryEntries(const char *directory)
      : fd_(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  bool opened() const { return fd_.valid(); }

  // The next entry's name, "." and ".." among them; null at the end or on
  // a read error. Valid until the next call.
  const char *next() {
    if (at_ == end_) {
      if (last_) return nullptr;
      long got = -1;
      do {
        got = syscall(SYS_getdents64, fd_.get(), buffer_, sizeof buffer_);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return nullptr;
      at_ = 0;
      end_ = static_cast<size_t>(got);
      // The kernel fills the buffer with every record that fits (sysfs
      // lists a directory whole into it): a listing that left room for the
      // largest record (a 255-byte name) has ended, and needs no further
      // call to say so.
      last_ = sizeof buffer_ - end_ >= kLargestRecord;
    }
    // struct linux_dirent64: ino (8 bytes), offset (8), record length (2),
    // type (1), the name and its terminator.
    constexpr size_t kLengthAt = 16;
    constexpr size_t kNameAt = 19;
    // A record the buffer does not hold whole ends the listing.
    unsigned short length = 0;
    if (end_ - at_ > kNameAt) memcpy(&length, buffer_ + at_ + kLengthAt, sizeof length);
    if (length <= kNameAt || length > end_ - at_) {
      at_ = end_;
      return nullptr;
    }
    const char *name = buffer_ + at_ + kNameAt;
    at_ += length;
    return name;
  }

 private:
  static constexpr size_t kLargestRecord = 280;  // 19 + 255 + 1, rounded up to 8

  bdinfo::Fd fd_;
  alignas(8) char buffer_[2048];
  size_t at_ = 0;
  size_t end_ = 0;
  bool last_ = false;
};

// The first `size` - 1 bytes of the small kernel file `path` (sysfs),
// terminated; false when it cannot be read.
bool read_small_file(const char *path, char *to, size_t size) {
  namespace platform = bdinfo::platform;
  bdinfo::Fd file(platform::open_checked(path, O_RDONLY | O_CLOEXEC, platform::FileKind::kRegular));
  if (!file.valid()) return false;
  const long got = platform::read_full(file.get(), to, size - 1);
  if (got < 0) return false;
  to[got] = '\0';
  return true;
}

constexpr const char *kUbiClass = "/sys/class/ubi";
constexpr const char *kBlockClass = "/sys/class/block";

// Whether the UBI volume `entry` of kUbiClass ("ubiN_M") is named
// `part_name` (its "name" file holds the name and a newline).
bool ubi_volume_named(const char *entry, const char *part_name) {
  unsigned device = 0;
  unsigned volume = 0;
  char rest = 0;
  if (sscanf(entry, "ubi%u_%u%c", &device, &volume, &rest) != 2) return false;
  char path[partition::kDevicePathSize * 2];
  if (snprintf(path, sizeof path, "%s/%s/name", kUbiClass, entry) >=
      static_cast<int>(sizeof path)) {
    return false;
  }
  char name[256];
  if (!read_small_file(path, name, sizeof name)) return false;
  const size_t length = strlen(name);
  if (length > 0 && name[length - 1] == '\n') name[length - 1] = '\0';
  return strcmp(name, part_name) == 0;
}

// The names of a directory's entries (less "." and ".."), read once, each
// terminated by a '\0', in a buffer of bounded size; `complete` is false
// when they did not all fit (the lookup then asks the kernel about every
// entry, as if none were known).
struct EntryNames {
  char text[2048];
  size_t size = 0;
  bool complete = true;
  bool opened = false;

  explicit EntryNames(const char *directory) {
    DirectoryEntries dir(directory);
    if (!dir.opened()) return;
    opened = true;
    while (const char *name = dir.next()) {
      if (name[0] == '.') continue;
      const size_t length = strlen(name) + 1;
      if (length > sizeof text - size) {
        complete = false;
        continue;
      }
      memcpy(text + size, name, length);
      size += length;
    }
  }
  bool contains(const char *name, size_t length) const {
    for (size_t at = 0; at < size; at += strlen(text + at) + 1) {
      if (strncmp(text + at, name, length) == 0 && text[at + length] == '\0') return true;
    }
    return false;
  }
  // Calls `each` with every name in order.
  template <typename Each>
  void for_each(Each each) const {
    for (size_t at = 0; at < size; at += strlen(text + at) + 1) each(text + at);
  }
};

// Whether the kernel may have named the block device `entry` as a
// partition of a disk among `names`: a partition's name is its disk's name
// and its number, with a "p" between when the disk's name ends in a digit
// ("sda1", "mmcblk0p2", "loop0p1"). A whole disk with no partitions
// ("loop0", "zram0", "vda") is no candidate, so that the lookup costs no
// system call for it; with the listing incomplete every entry is one.
bool may_be_partition(const char *entry, const EntryNames &names) {
  if (!names.complete) return true;
  size_t end = strlen(entry);
  const size_t with_number = end;
  while (end > 0 && entry[end - 1] >= '0' && entry[end - 1] <= '9') --end;
  if (end == with_number || end == 0) return false;
  if (end >= 2 && entry[end - 1] == 'p' && entry[end - 2] >= '0' && entry[end - 2] <= '9') {
    return names.contains(entry, end - 1);
  }
  return (entry[end - 1] < '0' || entry[end - 1] > '9') && names.contains(entry, end);
}

// The device name of the block partition `entry` of kBlockClass when its
// "uevent" names it `part_name` ("PARTNAME=<name>" on a line of its own),
// into `devname`; false when it does not.
bool block_partition_named(const char *entry, const EntryNames &names, const char *part_name,
                           char *devname, size_t devname_size) {
  if (!may_be_partition(entry, names)) return false;
  char path[partition::kDevicePathSize * 2];
  // Only partitions have a name; a whole disk's uevent, costly for the
  // kernel to make, is not read.
  if (snprintf(path, sizeof path, "%s/%s/partition", kBlockClass, entry) >=
          static_cast<int>(sizeof path) ||
      access(path, F_OK) != 0) {
    return false;
  }
  if (snprintf(path, sizeof path, "%s/%s/uevent", kBlockClass, entry) >=
      static_cast<int>(sizeof path)) {
    return false;
  }
  char uevent[4096];
  if (!read_small_file(path, uevent, sizeof uevent)) return false;
  bool named = false;
  if (snprintf(devname, devname_size, "%s", entry) >= static_cast<int>(devname_size)) return false;
  for (char *line = uevent; *line != '\0';) {
    char *end = strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    if (strncmp(line, "PARTNAME=", 9) == 0 && strcmp(line + 9, part_name) == 0) named = true;
    if (strncmp(line, "DEVNAME=", 8) == 0 &&
        snprintf(devname, devname_size, "%s", line + 8) >= static_cast<int>(devname_size)) {
      return false;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return named;
}

// Counts the entries of `directory` that `named` accepts (it takes the
// entry and the directory's names); the device path of the first into
// `device` ("/dev/" and the name `named` gives). The directory is listed
// once; when its names do not fit, it is read again entry by entry.
template <typename Named>
int find_named(const char *directory, Named named, char (&device)[partition::kDevicePathSize]) {
  const EntryNames names(directory);
  if (!names.opened) return 0;
  int found = 0;
  const auto consider = [&](const char *entry) {
    char node[partition::kDevicePathSize] = {};
    if (!named(entry, names, node, sizeof node)) return;
    char path[partition::kDevicePathSize];
    if (snprintf(path, sizeof path, "/dev/%s", node) >= static_cast<int>(sizeof path)) return;
    if (found++ == 0) memcpy(device, path, sizeof path);
  };
  if (names.complete) {
    names.for_each(consider);
    return found;
  }
  DirectoryEntries dir(directory);
  while (const char *name = dir.next()) {
    if (name[0] != '.') consider(name);
  }
  return found;
}

// The UBI volumes, then the block partitions named `part_name`.
void locate_media(const char *part_name, partition::Location *where) {
  where->searched_media = true;
  where->ubi_volumes = find_named(
      kUbiClass,
      [part_name](const char *entry, const EntryNames &, char *node, size_t size) {
        return ubi_volume_named(entry, part_name) &&
               snprintf(node, size, "%s", entry) < static_cast<int>(size);
      },
      where->device);
  if (where->ubi_volumes == 1) {
    where->source = partition::Source::kUbiVolume;
    return;
  }
  if (where->ubi_volumes > 1) {
    BDINFO_LOG("bdinfo_lookup", "%d UBI volumes named %s, none taken", where->ubi_volumes,
               part_name);
    where->source = partition::Source::kRefused;
    where->device[0] = '\0';
    return;
  }
  where->block_partitions = find_named(
      kBlockClass,
      [part_name](const char *entry, const EntryNames &names, char *node, size_t size) {
        return block_partition_named(entry, names, part_name, node, size);
      },
      where->device);
  if (where->block_partitions == 1) {
    where->source = partition::Source::kBlockPartition;
  } else if (where->block_partitions > 1) {
    BDINFO_LOG("bdinfo_lookup", "%d block partitions named %s, none taken", where->block_partitions,
               part_name);
    where->source = partition::Source::kRefused;
    where->device[0] = '\0';
  }
}

}  // namespace

bool partition::locate(const char *part_name, Location *where, bool media) {
  *where = Location{};
  char pattern[kPatternSize];
  const int n = snprintf(pattern, sizeof pattern, "\"%s\"", part_name);
  // A name whose quoted form does not fit would match by a truncated prefix.
  if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return false;

  namespace platform = bdinfo::platform;
  bdinfo::Fd table(platform::open_checked(platform::kProcMtd, O_RDONLY | O_CLOEXEC,
                                          platform::FileKind::kRegular));
  if (table.valid()) {
    where->table = true;
    TableLines lines(table.get());
    char line[kLineSize];
    while (lines.next(line)) {
      int index = 0;
      if (sscanf(line, "mtd%d:", &index) != 1) continue;
      if (strstr(line, pattern) == nullptr) continue;
      where->index = index;
      where->source = Source::kMtdTable;
      snprintf(where->device, sizeof where->device, "/dev/mtd%d", index);
      snprintf(where->alternate, sizeof where->alternate, "/dev/mtd/mtd%d", index);
      return true;
    }
  }
  table.reset();
  // A name with a slash is a path, never a partition name of these media.
  if (media && strchr(part_name, '/') == nullptr) locate_media(part_name, where);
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
                               const char **path, Location *where, struct stat *st) {
  namespace platform = bdinfo::platform;
  return open_by_lookup<int>(
      part_name,
      [flags, fallback_flags, st](const char *p, bool fallback) {
        return platform::open_checked(p, flags | (fallback ? fallback_flags : 0),
                                      platform::FileKind::kRegularOrDevice, st);
      },
      [](int fd) { return fd >= 0; }, -1, where, path);
}

const partition::MediumRule partition::kMediumRules[7] = {
    {"plain file", Medium::kFile, ReadRule::kFromStart, WriteRule::kInPlace, false},
    {"MTD without erase (RAM, block2mtd, ROM)", Medium::kRam, ReadRule::kFromStart,
     WriteRule::kInPlace, false},
    {"NOR flash", Medium::kNor, ReadRule::kFromStart, WriteRule::kClearBitsOnly, false},
    {"NAND flash", Medium::kNand, ReadRule::kGoodBlocks, WriteRule::kRefused, true},
    {"UBI volume", Medium::kUbiVolume, ReadRule::kFromStart, WriteRule::kAtomicLeb, false},
    {"block partition", Medium::kBlock, ReadRule::kFromStart, WriteRule::kSectors, false},
    {"character device", Medium::kCharDevice, ReadRule::kFromStart, WriteRule::kInPlace, false},
};

const partition::MediumRule &partition::rule_of(Medium medium) {
  for (const MediumRule &rule : kMediumRules) {
    if (rule.medium == medium) return rule;
  }
  return kMediumRules[0];
}

namespace {

// Reads the unsigned number in the sysfs file `dir`/`name`.
bool sysfs_number(const char *dir, const char *name, unsigned long long *value) {
  char path[160];
  if (snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) {
    return false;
  }
  char text[32];
  if (!read_small_file(path, text, sizeof text)) return false;
  char *end = nullptr;
  errno = 0;
  *value = strtoull(text, &end, 10);
  return errno == 0 && end != text;
}

// The facts of a UBI volume's character device `st` from its sysfs
// directory ("/sys/dev/char/MAJ:MIN", a UBI volume's when it holds
// "usable_eb_size"); false when it is none.
bool query_ubi_volume(const struct stat &st, partition::MediumInfo *info) {
  char dir[64];
  snprintf(dir, sizeof dir, "/sys/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  unsigned long long leb = 0;
  unsigned long long lebs = 0;
  if (!sysfs_number(dir, "usable_eb_size", &leb) || !sysfs_number(dir, "reserved_ebs", &lebs) ||
      leb == 0 || leb > UINT32_MAX) {
    return false;
  }
  info->medium = partition::Medium::kUbiVolume;
  info->erase_size = static_cast<uint32_t>(leb);
  info->size = leb * lebs;
  char path[96];
  char text[16] = {};
  snprintf(path, sizeof path, "%s/type", dir);
  info->static_volume = read_small_file(path, text, sizeof text) && strncmp(text, "static", 6) == 0;
  // The UBI device (the volume's parent) attached read-only.
  unsigned long long read_only = 0;
  char parent[80];
  snprintf(parent, sizeof parent, "%s/..", dir);
  info->writeable = !(sysfs_number(parent, "ro_mode", &read_only) && read_only != 0);
  return true;
}

// The facts of a block device, from its requests.
bool query_block(int fd, partition::MediumInfo *info) {
  int sector = 0;
  uint64_t bytes = 0;
  int read_only = 0;
  if (ioctl(fd, BLKSSZGET, &sector) != 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0 ||
      ioctl(fd, BLKROGET, &read_only) != 0 || sector <= 0) {
    info->error = errno;
    return false;
  }
  info->medium = partition::Medium::kBlock;
  info->sector_size = static_cast<uint32_t>(sector);
  info->size = bytes;
  info->writeable = read_only == 0;
  return true;
}

// The medium of an MTD partition from its type and flags. NAND keeps its
// read rule when the partition is read-only: the image lies in the good
// erase blocks all the same.
partition::Medium mtd_medium(const mtd_info_user &mtd) {
  if (mtd.type == MTD_NANDFLASH || mtd.type == MTD_MLCNANDFLASH) return partition::Medium::kNand;
  if ((mtd.flags & MTD_NO_ERASE) != 0) return partition::Medium::kRam;
  if ((mtd.flags & MTD_BIT_WRITEABLE) != 0) return partition::Medium::kNor;
  // A ROM (no flags at all) is read as memory is; anything else writeable
  // that takes neither single bits nor bytes in place takes whole pages.
  if ((mtd.flags & MTD_WRITEABLE) == 0) return partition::Medium::kRam;
  return partition::Medium::kNand;
}

// What the kernel said of an MTD partition, and the medium that follows.
void take_mtd_info(const mtd_info_user &mtd, partition::MediumInfo *info) {
  info->mtd = true;
  info->type = mtd.type;
  info->flags = mtd.flags;
  info->size = mtd.size;
  info->erase_size = mtd.erasesize;
  info->write_size = mtd.writesize;
  info->writeable = (mtd.flags & MTD_WRITEABLE) != 0;
  info->medium = mtd_medium(mtd);
}

}  // namespace

bool partition::query_read_rule(int fd, MediumInfo *info, const struct stat &st) {
  *info = MediumInfo{};
  if (S_ISBLK(st.st_mode)) {
    info->medium = Medium::kBlock;
    return true;
  }
  mtd_info_user mtd = {};
  if (ioctl(fd, MEMGETINFO, &mtd) != 0) {
    const int error = errno;
    info->error = error;
    info->medium = S_ISCHR(st.st_mode) ? Medium::kCharDevice : Medium::kFile;
    // As query_medium: ENOSYS (user-mode emulators) still trusts a regular
    // file, which is never an MTD device.
    return error == ENOTTY || (error == ENOSYS && S_ISREG(st.st_mode));
  }
  take_mtd_info(mtd, info);
  return true;
}

bool partition::query_medium(int fd, MediumInfo *info, const struct stat *known) {
  *info = MediumInfo{};
  struct stat local;
  const bool stated = known != nullptr || fstat(fd, &local) == 0;
  const struct stat &st = known != nullptr ? *known : local;
  if (stated && S_ISBLK(st.st_mode)) return query_block(fd, info);
  mtd_info_user mtd = {};
  if (ioctl(fd, MEMGETINFO, &mtd) != 0) {
    const int error = errno;
    const bool regular = stated && S_ISREG(st.st_mode);
    info->error = error;
    // A system that does not know the request at all (ENOSYS: user-mode
    // emulators) can still be trusted with a regular file, which is never
    // an MTD device.
    if (error != ENOTTY && !(error == ENOSYS && regular)) return false;
    info->medium = Medium::kFile;
    if (stated && S_ISCHR(st.st_mode) && !query_ubi_volume(st, info)) {
      info->medium = Medium::kCharDevice;
    }
    return true;
  }
  take_mtd_info(mtd, info);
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
  return info.mtd && rule_of(info.medium).read == ReadRule::kGoodBlocks && info.erase_size > 0;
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
