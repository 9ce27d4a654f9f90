// The flash partition: finding it by name in "/proc/mtd", opening it, and
// what the kernel says its medium is. Used by the library (the loader and
// the write-back) and by the bdinfo command's doctor alike, so that both
// see the same partition and judge it by the same rules.
#ifndef BDINFO_BOARD_PLATFORM_PARTITION_H
#define BDINFO_BOARD_PLATFORM_PARTITION_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

namespace bdinfo {
namespace partition {

// The partition of the board information.
constexpr const char *kName = "bdinfo";
// Room for "/dev/mtd/mtd%d" with any index, and for "/dev/" and a kernel
// device name (a UBI volume's "ubi0_1", a block partition's "mmcblk0p2").
constexpr size_t kDevicePathSize = 64;

// Where the lookup found the partition.
enum class Source {
  kMtdTable,        // a "/proc/mtd" line naming it
  kUbiVolume,       // a UBI volume of that name ("/sys/class/ubi/ubiN_M/name")
  kBlockPartition,  // a block partition whose GPT/MBR name it is ("PARTNAME=")
  kPath,            // none of these: the name itself as a path
  kRefused,         // two UBI volumes or two block partitions of that name
};

// Whether the lookup searches the UBI volumes and block partitions when the
// MTD table names no partition (the build's BDINFO_MEDIA).
bool media_lookup_enabled();

// Where the lookup finds a partition.
struct Location {
  bool table = false;  // "/proc/mtd" could be opened
  int index = -1;      // index of the first line naming the partition exactly, or -1
  Source source = Source::kPath;
  bool searched_media = false;  // UBI volumes and block partitions were searched
  int ubi_volumes = 0;          // UBI volumes of that name found
  int block_partitions = 0;     // block partitions of that name found
  // The paths to open: "/dev/mtd%d", then "/dev/mtd/mtd%d" when that
  // fails; "/dev/ubiN_M" or "/dev/<DEVNAME>" for the other media; with
  // none of them, the name itself as a path.
  char device[kDevicePathSize] = {};
  char alternate[kDevicePathSize] = {};
};

// Looks `part_name` up: the first "/proc/mtd" line that has an index
// ("mtd%d:") and holds the name in double quotes. A line longer than the
// 4,096-byte line buffer is skipped whole. When no line names it and
// `media` is set: the one UBI volume of that name, else the one block
// partition of that name; two of either are refused (Source::kRefused, with
// a log line), never guessed between. False when the name cannot be
// searched for (its quoted form does not fit the 4,096-byte pattern).
[[nodiscard]] bool locate(const char *part_name, Location *where, bool media);
[[nodiscard]] inline bool locate(const char *part_name, Location *where) {
  return locate(part_name, where, media_lookup_enabled());
}

// Opens `part_name` by the lookup: the stream of mtd_fopen, or a
// descriptor with `flags` (negative on failure), each a regular file or a
// device node (character devices; block devices too with the media lookup)
// opened as platform::open_checked opens (never blocking on a FIFO, at
// descriptor 3 or above). A refused lookup opens nothing (ENOTUNIQ). `fallback_flags` are added for
// the name itself as a path (O_NOFOLLOW for the library's own partition). `path` (if given)
// receives the path that was opened or tried last, `st` (if given) the
// fstat of the descriptor opened (for query_medium).
[[nodiscard]] FILE *open_stream(const char *part_name, const char *open_mode,
                                int fallback_flags = 0);
[[nodiscard]] int open_descriptor(const char *part_name, int flags, int fallback_flags = 0,
                                  const char **path = nullptr, Location *where = nullptr,
                                  struct stat *st = nullptr);

// What the kernel says an opened partition is. A descriptor that is no MTD
// device (MEMGETINFO answers ENOTTY, or ENOSYS for a regular file under a
// user-mode emulator) is a plain file, a UBI volume, a block device or
// another character device.
enum class Medium {
  kFile,        // a regular file
  kRam,         // MTD that needs no erase (RAM, block2mtd) or a ROM
  kNor,         // bit-writeable MTD with erase blocks
  kNand,        // MTD written in whole pages (NAND), with bad blocks and ECC
  kUbiVolume,   // a UBI volume's character device ("/dev/ubiN_M")
  kBlock,       // a block device (an eMMC, SD or virtio disk's partition)
  kCharDevice,  // another character device
};

// How the image is read from a medium.
enum class ReadRule {
  kFromStart,   // from offset 0 on
  kGoodBlocks,  // from the first good erase blocks, ECC failures counted
};

// How the write-back stores a plain field on a writeable medium. A medium
// the kernel marks read-only is read by its rule and never written.
enum class WriteRule {
  kInPlace,        // the field's bytes at their offset, O_SYNC
  kClearBitsOnly,  // in place, only when no bit must go from 0 to 1 (no erase)
  kRefused,        // never: NAND takes whole pages after an erase only
  kAtomicLeb,      // the logical erase block holding the field, replaced
                   // atomically (UBI_IOCEBCH): old or new after a power cut
  kSectors,        // the logical sectors holding the field, read, changed,
                   // written and made durable (fdatasync)
};

// The medium table: one row per medium, the library's one statement of how
// each is read and written.
struct MediumRule {
  const char *name;  // for people
  Medium medium;
  ReadRule read;
  WriteRule write;
  bool bad_blocks;  // erase blocks the kernel reports bad are skipped
};
extern const MediumRule kMediumRules[7];
const MediumRule &rule_of(Medium medium);

struct MediumInfo {
  Medium medium = Medium::kFile;
  bool writeable = true;  // false: the kernel refuses writes (MTD flags,
                          // BLKROGET, a read-only UBI device)
  bool mtd = false;       // the kernel's MTD facts below are known
  uint8_t type = 0;       // MTD_NORFLASH, MTD_NANDFLASH, ...
  uint32_t flags = 0;
  uint64_t size = 0;           // of the MTD partition, block device or UBI volume
  uint32_t erase_size = 0;     // MTD erase block; a UBI volume's logical erase block
  uint32_t write_size = 0;     // MTD's write page
  uint32_t sector_size = 0;    // a block device's logical sector (BLKSSZGET)
  bool static_volume = false;  // a UBI volume of the static type
  int error = 0;               // errno of a failed query
};

// False (with `error` set) when the kernel cannot tell. `st`, when given,
// is the descriptor's fstat already made (by open_descriptor), not asked
// for again.
[[nodiscard]] bool query_medium(int fd, MediumInfo *info, const struct stat *st = nullptr);

// The facts that reading the image needs, and no more, for the descriptor
// `fd` whose fstat is `st`: an MTD device's (its read rule may skip bad
// blocks). A block device is read from its start without a question, a
// file or another character device (a UBI volume) after the MTD request
// alone (no sizes, sectors or sysfs files). False (with `error` set) when
// that request fails as query_medium would not accept.
bool query_read_rule(int fd, MediumInfo *info, const struct stat &st);

// Reading an image of `size` bytes from the start of an opened partition.
// On NAND (Medium::kNand with its MTD facts known) the image lies in
// the first good erase blocks, in order: each block that MEMGETBADBLOCK
// reports bad is skipped, as `nandwrite -p` skipped it when writing. A
// correctable bit flip reads as corrected data; an uncorrectable one (the
// ECC statistics' failures grow during the read) fails the read. Any other
// medium is read from offset 0.
enum class ImageRead { kOk, kShort, kUncorrectable };
struct SkippedBlocks {
  uint32_t count = 0;
  uint32_t first[8] = {};  // the first of them, by erase block index
};
[[nodiscard]] ImageRead read_image(int fd, const MediumInfo &info, unsigned char *to, size_t size,
                                   SkippedBlocks *skipped = nullptr);
// Whether read_image reads `info`'s medium as NAND, from its good erase
// blocks (ReadRule::kGoodBlocks), whether the partition is writeable or not.
[[nodiscard]] bool reads_good_blocks(const MediumInfo &info);

// Reads `size` bytes at `offset` of the image as read_image lays it out (on
// NAND: in the good erase blocks; elsewhere: at that offset of the device).
// False when they cannot all be read.
[[nodiscard]] bool read_image_at(int fd, const MediumInfo &info, size_t offset, unsigned char *to,
                                 size_t size);

// The name of an MTD type for people ("NOR flash", "SLC NAND flash", ...).
const char *mtd_type_name(unsigned type);

// Descriptor steps with the loop rules: EINTR retries, a partial transfer
// continues, an error or the end of the device (a zero-length write) is a
// failure.
[[nodiscard]] bool seek_to(int fd, size_t offset);
[[nodiscard]] bool read_exact(int fd, unsigned char *to, size_t size);
[[nodiscard]] bool write_at(int fd, size_t offset, const unsigned char *from, size_t size);

}  // namespace partition
}  // namespace bdinfo

#endif  // BDINFO_BOARD_PLATFORM_PARTITION_H
