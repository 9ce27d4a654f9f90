// The platform files of the suites inside the sandbox (sandbox.h): the
// partition table "/proc/mtd", the partitions "/dev/mtdN", the flash
// identifier, the firmware's marker and token files, and the working
// directory. Every helper either does its job or throws PlatformError,
// which GoogleTest reports as a failure of the running test and ends it
// there: a test never goes on with a platform it did not ask for.
#ifndef BDINFO_TEST_PLATFORM_FILES_H
#define BDINFO_TEST_PLATFORM_FILES_H

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bdtest {

class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Back to a bare platform: no "/proc/mtd", no "/dev/mtd*" nor "/dev/mtd/",
// no UBI volume or block partition (nor their "/dev" nodes), no entry of "/sys/dev/char", no
// flash identifier, no marker or token files, an empty working directory, and the captured log
// drained. Whether the suite runs
// under a user-mode emulator (qemu-user, for the suites of cross builds): the kernel's MTD requests
// are unknown there (MEMGETINFO answers ENOSYS), and threads and fork behave as the emulator's.
bool user_mode_emulator();

void reset_platform();

// "/proc/mtd" with the given content, or none.
void set_proc_mtd(const std::string &table);
void remove_proc_mtd();

// Puts `image` on a partition "bdinfo" listed as mtd<index> in "/proc/mtd"
// (behind a decoy "bdinfo2" partition and another one), at
// "/dev/mtd<index>". Returns the device path.
std::string install_partition(const std::vector<unsigned char> &image, int index = 3);

// Puts `image` on a UBI volume `node` ("ubi0_0") named `name` in
// "/sys/class/ubi", at "/dev/<node>"; or on a block partition `node`
// ("vda1") whose "/sys/class/block/<node>/uevent" gives it the PARTNAME
// `name`, at "/dev/<node>", beside the entry of its disk ("vda"). The devices are regular files:
// the lookup is what these test. Returns the device path.
std::string install_ubi_volume(const std::vector<unsigned char> &image, const std::string &node,
                               const std::string &name = "bdinfo");
std::string install_block_partition(const std::vector<unsigned char> &image,
                                    const std::string &node, const std::string &name = "bdinfo");
// A whole disk `node` ("loop0") in "/sys/class/block", with no partition;
// install_block_partition adds the disk of its partition itself.
void install_block_disk(const std::string &node);

// Plain file helpers. Absolute paths are those of the sandbox; outside it
// only relative paths (the test's own working files) may be written.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes,
                 mode_t mode = 0644);
void remove_file(const std::string &path);
bool file_exists(const std::string &path);
// The content of a file, empty when it cannot be read.
std::string read_file(const std::string &path);
std::vector<unsigned char> read_bytes(const std::string &path);

// The names in a directory ("." and ".." left out), none when there is no
// such directory.
std::vector<std::string> directory_entries(const std::string &dir);

// The working directory of the tests (a fresh empty directory per reset),
// where the library falls back to a file named bdinfo.
const std::string &work_dir();

}  // namespace bdtest

#endif  // BDINFO_TEST_PLATFORM_FILES_H
