// What the library reads of the device besides the image: the marker
// files, the debug token files and the flash identifier the kernel
// publishes. Each path is named here once.
#ifndef BDINFO_BOARD_PLATFORM_H
#define BDINFO_BOARD_PLATFORM_H

#include <stddef.h>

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

// Whether a marker file exists.
bool marker_present(const char *path);

// The flash identifier text: the content of kFlashUuidPath, at most
// BDINFO_FIELD_SIZE - 1 bytes taken as is (a line end included), in a zeroed
// field, so always terminated. Returns its length as a string, or -1 when
// the file cannot be opened or read.
int read_flash_uuid(char (&uuid)[BDINFO_FIELD_SIZE]);

}  // namespace platform
}  // namespace bdinfo

#endif  // BDINFO_BOARD_PLATFORM_H
