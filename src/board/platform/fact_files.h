// What the library reads of the device besides the image: the marker
// files, the debug token files and the flash identifier the kernel
// publishes. Each path is named here once.
#ifndef BDINFO_BOARD_PLATFORM_FACT_FILES_H
#define BDINFO_BOARD_PLATFORM_FACT_FILES_H

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include "bdinfo.h"

namespace bdinfo {
namespace platform {

// The kernel's table of flash partitions.
constexpr const char *kProcMtd = "/proc/mtd";
// The flash chip's unique identifier, as text.
constexpr const char *kFlashUuidPath = "/proc/sys/dev/flash_uuid";
// Present on release firmware.
constexpr const char *kReleaseMarker = "/etc/rom_release";
// Present on development firmware.
constexpr const char *kDevelopMarker = "/rom/etc/rom_develop";
// Debug token files: the second is read only when the first does not open.
constexpr const char *kTokenPaths[] = {"/etc/rom_dbg", "/tmp/rom_dbg"};

// Identifiers shorter than this identify no chip.
constexpr size_t kMinUuidLength = 8;

// What a file opened for a fact must be: a regular file, or also a device
// node (a character device: MTD, UBI; with the media lookup a block device).
enum class FileKind { kRegular, kRegularOrDevice };

// Opens `path` with `flags` (open(2)'s, O_CREAT creating with mode 0666
// less the umask) the way a fact is read: without blocking on a FIFO,
// without a controlling terminal, at descriptor 3 or above (so that it never
// becomes a standard descriptor the caller closed, where its own output
// would land in the file), and only if fstat shows `kind`; a final symlink
// is followed unless `flags` has O_NOFOLLOW. Blocking mode is restored for
// the caller unless `flags` asks for O_NONBLOCK itself. `st` (if given)
// receives the fstat of the opened file, so that a caller need not ask
// again. -1 with errno set (EINVAL for a file of another kind).
[[nodiscard]] int open_checked(const char *path, int flags, FileKind kind,
                               struct stat *st = nullptr);

// Clears O_NONBLOCK of `fd` (F_GETFL, F_SETFL); false with errno set.
[[nodiscard]] bool set_blocking(int fd);

// The same as a standard stream with fopen's `mode` ("r", "w+", "re", ...;
// "e" is close-on-exec, "x" exclusive creation). Null with errno set.
[[nodiscard]] FILE *open_checked_stream(const char *path, const char *mode, FileKind kind,
                                        int extra_flags = 0);

// Reads up to `size` bytes of `fd`, stopping early only at its end: EINTR
// retries, a short read continues. The count read, or -1 on an error.
[[nodiscard]] long read_full(int fd, void *to, size_t size);

// Moves `fd` to 3 or above (close-on-exec when `cloexec`), closing the
// original; a descriptor already above 2, or a negative one, comes back as
// it is.
[[nodiscard]] int above_standard(int fd, bool cloexec = true);

// Whether a marker file exists.
[[nodiscard]] bool marker_present(const char *path);

// The flash identifier text: the content of kFlashUuidPath, at most
// BDINFO_FIELD_SIZE - 1 bytes taken as is (a line end included), in a zeroed
// field, so always terminated. Returns its length as a string, or -1 when
// the file cannot be opened or read.
[[nodiscard]] int read_flash_uuid(char (&uuid)[BDINFO_FIELD_SIZE]);

}  // namespace platform
}  // namespace bdinfo

#endif  // BDINFO_BOARD_PLATFORM_FACT_FILES_H
