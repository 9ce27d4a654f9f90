// Platform files of the sandbox (see platform_files.h). Built with 64-bit file
// offsets whatever the suites use, so that directory listings work on
// 32-bit systems with large file systems (and under qemu-user on 64-bit
// hosts).
#include "platform_files.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "sandbox.h"

namespace bdtest {
namespace {

// Builds a fake set of system files for the tests: MTD, UBI and block device nodes are regular
// files or directories written under /dev, /proc and /sys. The install helpers compose a table or
// sysfs entries and pass the image to write_bytes, which replaces whatever stood at the path.
// Failures of system calls surface as PlatformError through fail, while use outside the sandbox
// aborts the process. State lives in the file system rather than in memory, so reset_platform must
// run between tests to clear what earlier installs left behind.
const char kWorkDir[] = "/tmp/bdinfo-work";

void require_sandbox() {
  if (!sandboxed()) {
    fprintf(stderr, "sandbox helper called outside the sandbox\n");
    abort();
  }
}

// Reads errno for the message, so call it directly after the failing call, or restore errno first
// as directory_entries and write_bytes do.
[[noreturn]] void fail(const std::string &what, const std::string &path) {
  throw PlatformError(what + " " + path + ": " + strerror(errno));
}

// Uses lstat so that a symbolic link is itself unlinked and its target left alone. A path that
// cannot be examined counts as already gone. Children go first because rmdir accepts only an empty
// directory.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string &name : directory_entries(path)) remove_tree(path + "/" + name);
    if (rmdir(path.c_str()) != 0) fail("rmdir", path);
  } else if (unlink(path.c_str()) != 0) {
    fail("unlink", path);
  }
}

}  // namespace

// A missing directory yields an empty list, which lets callers loop over optional directories.
// Names are collected before returning, so remove_tree can delete entries without disturbing an
// open listing.
std::vector<std::string> directory_entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    fail("opendir", dir);
  }
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent *e = readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // closedir may change errno, so the value from readdir is kept across it.
  const int error = errno;
  closedir(d);
  if (error != 0) {
    errno = error;
    fail("readdir", dir);
  }
  return names;
}

// Sends an MTD request to a device that is not MTD: a kernel refuses it with another error,
// whereas ENOSYS means the request itself was not implemented.
bool user_mode_emulator() {
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  if (zero < 0) return false;
  mtd_info_user info{};
  const bool emulated = ioctl(zero, MEMGETINFO, &info) != 0 && errno == ENOSYS;
  close(zero);
  return emulated;
}

// Does nothing outside the sandbox instead of aborting, so suites may call it unconditionally. It
// ends by discarding log lines captured so far.
void reset_platform() {
  if (!sandboxed()) return;
  remove_proc_mtd();
  for (const std::string &name : directory_entries("/dev")) {
    if (name.rfind("mtd", 0) == 0) remove_tree("/dev/" + name);
  }
  for (const char *path : {"/proc/sys/dev/flash_uuid", "/etc/rom_release", "/etc/rom_dbg",
                           "/tmp/rom_dbg", "/rom/etc/rom_develop"}) {
    remove_tree(path);
  }
  // Only the contents go; the directories stay because the install helpers create their entries
  // with a single-level mkdir.
  for (const char *dir : {"/sys/class/ubi", "/sys/class/block", "/sys/dev/char"}) {
    for (const std::string &name : directory_entries(dir))
      remove_tree(std::string(dir) + "/" + name);
  }
  for (const std::string &name : directory_entries("/dev")) {
    // Nodes are recognised by prefix, so a device name of a new kind needs its prefix added here.
    if (name.rfind("ubi", 0) == 0 || name.rfind("vd", 0) == 0 || name.rfind("mmcblk", 0) == 0) {
      remove_tree("/dev/" + name);
    }
  }
  // Steps out before the work directory is deleted and enters the new one afterwards, so relative
  // paths resolve in an empty, existing directory.
  if (chdir("/") != 0) fail("chdir", "/");
  remove_tree(kWorkDir);
  if (mkdir(kWorkDir, 0755) != 0) fail("mkdir", kWorkDir);
  if (chdir(kWorkDir) != 0) fail("chdir", kWorkDir);
  (void)take_log();
}

void set_proc_mtd(const std::string &table) { write_file("/proc/mtd", table); }

void remove_proc_mtd() {
  require_sandbox();
  remove_tree("/proc/mtd");
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
  write_bytes(path, std::vector<unsigned char>(content.begin(), content.end()), mode);
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes, mode_t mode) {
  // Relative paths are allowed outside the sandbox; absolute and empty ones are not.
  if (path.empty() || path[0] == '/') require_sandbox();
  // Removing first means an old link is not written through and a directory at this path gives way
  // to the file.
  remove_tree(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open", path);
  size_t done = 0;
  // write may accept only part of the data, so the loop resumes at done. An interrupted call is
  // retried, and a return of 0 is reported as EIO since it sets no errno.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      errno = error;
      fail("write", path);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) fail("close", path);
  // The mode as given, whatever the umask.
  if (chmod(path.c_str(), mode) != 0) fail("chmod", path);
}

void remove_file(const std::string &path) {
  if (path.empty() || path[0] == '/') require_sandbox();
  remove_tree(path);
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// An unreadable or missing file gives an empty string, the same as an empty file; use file_exists
// to tell them apart.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<unsigned char> read_bytes(const std::string &path) {
  const std::string text = read_file(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

const std::string &work_dir() {
  static const std::string dir = kWorkDir;
  return dir;
}

// With index 2 the table lists mtd0 "u-boot", mtd1 "bdinfo2" and mtd2 "bdinfo"; with index 0 there
// are no decoys. The size columns are fixed text and do not follow image.size().
std::string install_partition(const std::vector<unsigned char> &image, int index) {
  require_sandbox();
  std::ostringstream table;
  table << "dev:    size   erasesize  name\n";
  // Other partitions come first, among them a decoy whose name only begins
  // with "bdinfo"; their devices hold bytes that never load.
  const std::vector<unsigned char> decoy(image.size(), 0xFF);
  for (int i = 0; i < index; ++i) {
    const char *name = i == 0 ? "u-boot" : i == 1 ? "bdinfo2" : "rootfs";
    char line[80];
    snprintf(line, sizeof line, "mtd%d: 00010000 00001000 \"%s\"\n", i, name);
    table << line;
    write_bytes("/dev/mtd" + std::to_string(i), decoy);
  }
  char line[80];
  snprintf(line, sizeof line, "mtd%d: 00010000 00001000 \"bdinfo\"\n", index);
  table << line;
  set_proc_mtd(table.str());
  std::string device = "/dev/mtd" + std::to_string(index);
  write_bytes(device, image);
  return device;
}

std::string install_ubi_volume(const std::vector<unsigned char> &image, const std::string &node,
                               const std::string &name) {
  require_sandbox();
  const std::string dir = "/sys/class/ubi/" + node;
  // An existing directory is an error here, so installing the same node twice without a reset
  // throws.
  if (mkdir(dir.c_str(), 0755) != 0) fail("mkdir", dir);
  write_file(dir + "/name", name + "\n");
  const std::string device = "/dev/" + node;
  write_bytes(device, image);
  return device;
}

void install_block_disk(const std::string &node) {
  require_sandbox();
  const std::string dir = "/sys/class/block/" + node;
  // An existing directory is accepted because several partitions may share one disk.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", dir);
  write_file(dir + "/uevent", "MAJOR=254\nMINOR=0\nDEVNAME=" + node + "\nDEVTYPE=disk\n");
}

std::string install_block_partition(const std::vector<unsigned char> &image,
                                    const std::string &node, const std::string &name) {
  require_sandbox();
  // The kernel lists the partition's disk too: its name is the partition's
  // less the number, and less the "p" before it after a digit.
  size_t end = node.find_last_not_of("0123456789") + 1;
  // "vda1" gives end 3 and the disk "vda"; "mmcblk0p1" gives end 8, then 7 once the "p" is
  // dropped, hence "mmcblk0". The end >= 2 test keeps both index reads inside the string.
  if (end >= 2 && node[end - 1] == 'p' && isdigit(static_cast<unsigned char>(node[end - 2]))) --end;
  install_block_disk(node.substr(0, end));
  const std::string dir = "/sys/class/block/" + node;
  // A node without a trailing number equals its own disk name, so this mkdir then fails on the
  // directory just made.
  if (mkdir(dir.c_str(), 0755) != 0) fail("mkdir", dir);
  write_file(dir + "/partition", "1\n");
  // The minor and partition numbers are fixed whatever digits node ends in; only DEVNAME and
  // PARTNAME vary.
  write_file(dir + "/uevent", "MAJOR=254\nMINOR=1\nDEVNAME=" + node +
                                  "\nDEVTYPE=partition\nPARTN=1\nPARTNAME=" + name + "\n");
  const std::string device = "/dev/" + node;
  write_bytes(device, image);
  return device;
}

}  // namespace bdtest
