// The flash partition: finding it by name in "/proc/mtd", opening it, and
// what the kernel says its medium is. Used by the library (the loader and
// the write-back) and by the bdinfo command's doctor alike, so that both
// see the same partition and judge it by the same rules.
#ifndef BDINFO_BOARD_PLATFORM_PARTITION_H
#define BDINFO_BOARD_PLATFORM_PARTITION_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace bdinfo {
namespace partition {

// The partition of the board information.
constexpr const char *kName = "bdinfo";
// Room for "/dev/mtd/mtd%d" with any index.
constexpr size_t kDevicePathSize = 32;

// Where the lookup finds a partition.
struct Location {
  bool table = false;  // "/proc/mtd" could be opened
  int index = -1;      // index of the first line naming the partition exactly, or -1
  // The paths to open: "/dev/mtd%d", then "/dev/mtd/mtd%d" when that
  // fails; with no line naming the partition, the name itself as a path.
  char device[kDevicePathSize] = {};
  char alternate[kDevicePathSize] = {};
};

// Looks `part_name` up: the first "/proc/mtd" line that has an index
// ("mtd%d:") and holds the name in double quotes. A line longer than the
// 4,096-byte line buffer is skipped whole. False when the name cannot be
// searched for (its quoted form does not fit the 4,096-byte pattern).
[[nodiscard]] bool locate(const char *part_name, Location *where);

// Opens `part_name` by the lookup: the stream of mtd_fopen, or a
// descriptor with `flags` (negative on failure), each a regular file or a
// character device opened as platform::open_checked opens (never blocking on
// a FIFO, at descriptor 3 or above). `fallback_flags` are added for the name
// itself as a path (O_NOFOLLOW for the library's own partition). `path` (if
// given) receives the path that was opened or tried last.
[[nodiscard]] FILE *open_stream(const char *part_name, const char *open_mode,
                                int fallback_flags = 0);
[[nodiscard]] int open_descriptor(const char *part_name, int flags, int fallback_flags = 0,
                                  const char **path = nullptr, Location *where = nullptr);

// What the kernel says an opened partition is. A descriptor that is no MTD
// device (MEMGETINFO answers ENOTTY, or ENOSYS for a regular file under a
// user-mode emulator) is a plain file.
enum class Medium {
  kFile,       // a plain file: rewritten in place
  kRam,        // MTD that needs no erase (RAM, block2mtd): rewritten in place
  kNor,        // bit-writeable MTD with erase blocks: a write can only clear bits
  kPageWrite,  // MTD written in whole pages only (NAND)
  kReadOnly,   // MTD without write access
};

struct MediumInfo {
  Medium medium = Medium::kFile;
  bool mtd = false;  // the kernel's MTD facts below are known
  uint8_t type = 0;  // MTD_NORFLASH, MTD_NANDFLASH, ...
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t erase_size = 0;
  uint32_t write_size = 0;
  int error = 0;  // errno of a failed query
};

// False (with `error` set) when the kernel cannot tell.
[[nodiscard]] bool query_medium(int fd, MediumInfo *info);

// Reading an image of `size` bytes from the start of an opened partition.
// On NAND (Medium::kPageWrite with its MTD facts known) the image lies in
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
// blocks.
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
