// The write-back of the changed mac field or sig_slot to the "bdinfo"
// partition. The library objects are linked into this binary with their
// calls into libc wrapped (faults.h; never the shipped library itself): the
// plan answers MEMGETINFO as a RAM-like, NOR, NAND or read-only MTD device
// would, programs the partition's file as NOR does (new = old AND written),
// injects the faults of the write loop, the re-read and the read-back, and
// records whether the library's descriptors and streams are close-on-exec.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "faults.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;
using bdtest::Call;
using namespace bdtest::layout;
constexpr size_t kMacSize = 6;
constexpr size_t kImageSize = 56982;

// What MEMGETINFO answers: the kernel's own answer, the plan's device, EIO,
// ENOSYS or ENOTTY;
// or the partition is a block device (fstat says so) that answers the
// block requests, or a UBI volume's character device (fstat says so, its
// sysfs entry is the test's) that answers the LEB change.
enum class MemInfo { kReal, kMtd, kError, kNoSys, kNotTty, kBlock, kUbi };
// The UBI volume's device number.
const dev_t kUbiVolume = makedev(249, 3);
// How a write reaches the file.
enum class Program {
  kPlain,         // overwrites
  kNor,           // clears bits only: new = old AND written
  kNorDropsBits,  // as kNor, but bit 0 of each byte never clears, and the write reports success
};

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Whether the file open on `fd` is locked: an exclusive lock through an
// open file description of its own is refused at once.
bool held_by_another(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int other = bdtest::real_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (other < 0) return false;
  const bool refused = flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(other);
  return refused;
}

// The partition's device as the library's calls meet it while armed (only
// around the call under test, so that the test's own calls pass through).
struct Device : bdtest::FaultPlan {
  MemInfo info = MemInfo::kReal;
  uint32_t flags = 0;
  uint8_t type = 0;
  Program program = Program::kPlain;
  int eintr_first = 0;                 // fail this many write calls with EINTR first
  size_t cap = 0;                      // write at most this many bytes per call (0: all)
  int fail_at_call = 0;                // from this write call on (1-based) ...
  int fail_errno = 0;                  // ... fail with this errno, or return 0 when 0
  bool returns_zero = false;           // ... or return 0 with errno set to fail_errno
  int proc_mtd_fail_at = 0;            // the Nth open of "/proc/mtd" fails with ENOMEM
  const char *partition_as = nullptr;  // "/dev/mtd3" opens this host device in its place
  bool fstat_fails = false;            // fstat of the partition fails with EIO
  // kBlock: the logical sector size BLKSSZGET gives (-1: the request fails
  // with EIO), and what BLKROGET says.
  int sector = 512;
  bool block_read_only = false;
  int sync_eintr_first = 0;  // fdatasync fails this many times with EINTR first
  int sync_errno = 0;        // then fails with this errno (0: succeeds)
  // kUbi: the volume's logical erase block; UBI_IOCEBCH fails this many
  // times with this errno first.
  uint32_t leb = 0;
  int change_failures = 0;
  int change_errno = 0;
  int read_eintr_first = 0;      // fail this many read calls with EINTR first
  size_t read_cap = 0;           // read at most this many bytes per call (0: all)
  int read_fail_at = 0;          // from this read call on (1-based) fail with EIO; -N: call N only
  bool read_back_fails = false;  // reads after a write fail with EIO
  bool read_back_differs = false;  // reads of the mac field after a write come back flipped
  // Observed.
  int writes = 0;
  int reads = 0;
  int proc_mtd_opens = 0;
  int changes = 0;                 // LEB changes made
  bool descriptor_cloexec = true;  // every written descriptor was close-on-exec
  bool descriptor_sync = true;     // every written descriptor was opened O_SYNC
  bool locked_at_write = true;     // at every write, another lock of the partition was refused
  Lines opened_without_cloexec;    // paths opened without close-on-exec

  bdtest::Answer on_write(int fd, const void *buffer, size_t count, ssize_t *result) override {
    ++writes;
    descriptor_cloexec = descriptor_cloexec && cloexec(fd);
    descriptor_sync = descriptor_sync && (fcntl(fd, F_GETFL) & O_SYNC) == O_SYNC;
    locked_at_write = locked_at_write && held_by_another(fd);
    if (eintr_first > 0) {
      --eintr_first;
      return fail(EINTR, -1, result);
    }
    if (fail_at_call > 0 && writes >= fail_at_call)
      return fail(fail_errno, fail_errno != 0 && !returns_zero ? -1 : 0, result);
    const bool capped = cap > 0 && count > cap;
    if (capped) count = cap;
    if (program == Program::kPlain) {
      if (!capped) return bdtest::Answer::kPass;
      *result = bdtest::real_write(fd, buffer, count);
      return bdtest::Answer::kFault;
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    Bytes cell(count, 0xFF);
    if (pread(fd, cell.data(), count, at) < 0) return fail(errno, -1, result);
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    const unsigned char keep = program == Program::kNorDropsBits ? 0x01 : 0x00;
    for (size_t i = 0; i < count; ++i) cell[i] &= static_cast<unsigned char>(bytes[i] | keep);
    *result = bdtest::real_write(fd, cell.data(), count);
    return bdtest::Answer::kFault;
  }

  bdtest::Answer on_read(int fd, void *buffer, size_t count, ssize_t *result) override {
    ++reads;
    if (read_eintr_first > 0) {
      --read_eintr_first;
      return fail(EINTR, -1, result);
    }
    if ((read_fail_at > 0 && reads >= read_fail_at) ||
        (read_fail_at < 0 && reads == -read_fail_at) || (read_back_fails && writes > 0)) {
      return fail(EIO, -1, result);
    }
    const bool capped = read_cap > 0 && count > read_cap;
    if (capped) count = read_cap;
    const bool flip =
        read_back_differs && writes > 0 && lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(kMacOffset);
    if (!capped && !flip) return bdtest::Answer::kPass;
    *result = bdtest::real_read(fd, buffer, count);
    if (flip && *result > 0) static_cast<unsigned char *>(buffer)[0] ^= 0x80;
    return bdtest::Answer::kFault;
  }

  // kBlock: the partition's file (its inode as that of "/dev/mtd3") is a
  // block device.
  bdtest::Answer on_fstat(int fd, struct stat *st, int *result) override {
    struct stat partition;
    *result = bdtest::real_fstat(fd, st);
    if (*result != 0 || stat("/dev/mtd3", &partition) != 0 || st->st_ino != partition.st_ino ||
        st->st_dev != partition.st_dev) {
      return bdtest::Answer::kDone;
    }
    if (fstat_fails) {
      errno = EIO;
      *result = -1;
      return bdtest::Answer::kFault;
    }
    if (info != MemInfo::kBlock && info != MemInfo::kUbi) return bdtest::Answer::kDone;
    st->st_mode = (st->st_mode & ~S_IFMT) | (info == MemInfo::kBlock ? S_IFBLK : S_IFCHR);
    st->st_rdev = info == MemInfo::kBlock ? makedev(254, 1) : kUbiVolume;
    return bdtest::Answer::kFault;
  }

  bdtest::Answer on_fdatasync(int /*fd*/, int *result) override {
    if (sync_eintr_first == 0 && sync_errno == 0) return bdtest::Answer::kPass;
    if (sync_eintr_first > 0) {
      --sync_eintr_first;
      errno = EINTR;
    } else {
      errno = sync_errno;
    }
    *result = -1;
    return bdtest::Answer::kFault;
  }

  bdtest::Answer on_ioctl(int fd, unsigned long request, void *arg, int *result) override {
    if (info == MemInfo::kUbi && request == UBI_IOCEBCH) {
      // The next write fills the whole logical erase block.
      if (change_failures > 0) {
        --change_failures;
        errno = change_errno;
        *result = -1;
      } else {
        // Refused as the kernel refuses it: a block outside the volume, a
        // size other than the block's, or (older kernels) a data type hint
        // other than long-term, short-term or unknown (1 to 3).
        const auto *change = static_cast<const ubi_leb_change_req *>(arg);
        struct stat st;
        const off_t at = static_cast<off_t>(change->lnum) * change->bytes;
        const bool valid = bdtest::real_fstat(fd, &st) == 0 && change->lnum >= 0 &&
                           change->bytes > 0 && static_cast<uint32_t>(change->bytes) == leb &&
                           at + change->bytes <= st.st_size && change->dtype >= 1 &&
                           change->dtype <= 3;
        errno = EINVAL;
        *result = valid && lseek(fd, at, SEEK_SET) == at ? 0 : -1;
        if (*result == 0) ++changes;
      }
      return bdtest::Answer::kFault;
    }
    if (info == MemInfo::kBlock) {
      struct stat st;
      if (request == BLKSSZGET && sector < 0) {
        errno = EIO;
        *result = -1;
      } else if (request == BLKSSZGET) {
        *static_cast<int *>(arg) = sector;
        *result = 0;
      } else if (request == BLKGETSIZE64 && bdtest::real_fstat(fd, &st) == 0) {
        *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(st.st_size);
        *result = 0;
      } else if (request == BLKROGET) {
        *static_cast<int *>(arg) = block_read_only ? 1 : 0;
        *result = 0;
      } else {
        return bdtest::Answer::kPass;
      }
      return bdtest::Answer::kFault;
    }
    if (info == MemInfo::kReal || request != MEMGETINFO) return bdtest::Answer::kPass;
    // A UBI volume is no MTD device: ENOTTY, as the kernel answers (and a
    // user-mode emulator would not).
    if (info == MemInfo::kError || info == MemInfo::kNoSys || info == MemInfo::kNotTty ||
        info == MemInfo::kUbi) {
      errno = info == MemInfo::kError ? EIO : info == MemInfo::kNoSys ? ENOSYS : ENOTTY;
      *result = -1;
      return bdtest::Answer::kFault;
    }
    mtd_info_user mtd = {};
    mtd.type = type;
    mtd.flags = flags;
    mtd.size = 0x10000;
    mtd.erasesize = 0x1000;
    mtd.writesize = type == MTD_NANDFLASH ? 2048 : 1;
    memcpy(arg, &mtd, sizeof mtd);
    *result = 0;
    return bdtest::Answer::kFault;
  }

  bdtest::Answer on_open(const char *path, int flags, int *result) override {
    if (strcmp(path, "/proc/mtd") == 0 && ++proc_mtd_opens == proc_mtd_fail_at) {
      errno = ENOMEM;
      *result = -1;
      return bdtest::Answer::kFault;
    }
    if ((flags & O_CLOEXEC) == 0) opened_without_cloexec.push_back(path);
    if (partition_as != nullptr && strcmp(path, "/dev/mtd3") == 0) {
      *result = bdtest::real_open(partition_as, flags, 0);
      return bdtest::Answer::kFault;
    }
    return bdtest::Answer::kPass;
  }

 private:
  static bdtest::Answer fail(int error, ssize_t value, ssize_t *result) {
    errno = error;
    *result = value;
    return bdtest::Answer::kFault;
  }
};

}  // namespace

namespace {

const std::string kSummary = "bdinfo:__bdinfo_write(N)write to bdinfo failed\n";
const std::string kMacLine = "bdinfo:bdinfo_check(N)mac addr error\n";
std::string detail(const std::string &text) {
  return "bdinfo:bdinfo_write_to_dev(N)" + text + "\n";
}

Bytes with(Bytes image, size_t offset, const Bytes &bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(offset));
  return image;
}

// The faults a plan injected while armed, by call.
struct Injected {
  int open = 0;
  int read = 0;
  int write = 0;
  int ioctl = 0;
  int fstat = 0;
  int all() const { return open + read + write + ioctl + fstat; }
};

// Runs `operation` with `device` armed.
int run_armed(Device &device, const std::function<int()> &operation, Injected *injected) {
  bdtest::ArmedFaults armed(device);
  const int result = operation();
  injected->open = armed.injected(Call::kOpen);
  injected->read = armed.injected(Call::kRead);
  injected->write = armed.injected(Call::kWrite);
  injected->ioctl = armed.injected(Call::kIoctl);
  injected->fstat = armed.injected(Call::kFstat);
  return result;
}

// ---- The write-back step on images of any content ------------------------
// bdinfo_ori and bdinfo_dec as a load leaves them (no keys needed: the step
// itself does not authenticate).
class WriteBack : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    bdtest::reset_platform();
    image_.resize(kImageSize);
    for (size_t i = 0; i < kImageSize; ++i) image_[i] = static_cast<unsigned char>(i * 7 + 1);
    image_[0] = image_[1] = image_[2] = 0;
    image_[3] = 2;
  }
  // Loads `image` into the buffers as the loader would, then changes the
  // mac field of bdinfo_ori to kNewMac.
  static void load_and_change_mac(const Bytes &image) {
    memcpy(bdinfo_ori, image.data(), kImageSize);
    memcpy(bdinfo_dec, image.data(), kImageSize);
    memcpy(bdinfo_ori + kMacOffset, kNewMac, kMacSize);
  }
  static int write_back_armed(Device &device, Injected *injected) {
    return run_armed(
        device,
        [] {
          return __bdinfo_write(bdinfo_ori, bdinfo::PlainField::kMac, bdinfo_ori + kMacOffset);
        },
        injected);
  }
  static constexpr unsigned char kNewMac[kMacSize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  Bytes image_;
};

TEST_F(WriteBack, WriteLoopTable) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
    const char *name;
    int eintr_first;
    size_t cap;
    int fail_at_call;
    int fail_errno;
    int result;
  } cases[] = {
      {"one write", 0, 0, 0, 0, 0},
      {"EINTR retried", 3, 0, 0, 0, 0},
      {"partial writes continued", 0, 1, 0, 0, 0},
      {"EINTR between partial writes", 1, 2, 0, 0, 0},
      {"EIO after a partial write", 0, 2, 2, EIO, -1},
      {"ENOSPC at once", 0, 0, 1, ENOSPC, -1},
      {"zero-length write before the end", 0, 2, 2, 0, -1},
  };
  const Bytes repaired = with(image_, kMacOffset, Bytes(kNewMac, kNewMac + kMacSize));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string partition = bdtest::install_partition(image_);
    load_and_change_mac(image_);
    Device device;
    device.eintr_first = c.eintr_first;
    device.cap = c.cap;
    device.fail_at_call = c.fail_at_call;
    device.fail_errno = c.fail_errno;
    Injected injected;
    EXPECT_EQ(write_back_armed(device, &injected), c.result);
    EXPECT_EQ(injected.write > 0, c.eintr_first > 0 || c.cap > 0 || c.fail_at_call > 0)
        << injected.write << " faults injected";
    EXPECT_EQ(injected.all(), injected.write);
    EXPECT_EQ(bdtest::take_log_messages(), c.result == 0 ? Lines{} : Lines{kSummary});
    const Bytes after = bdtest::read_bytes(partition);
    if (c.result == 0) {
      EXPECT_EQ(after, repaired);
      EXPECT_EQ(Bytes(bdinfo_ori, bdinfo_ori + kImageSize), repaired);
    } else {
      EXPECT_EQ(with(after, kMacOffset, Bytes(kMacSize, 0)), with(image_, kMacOffset, Bytes(6, 0)))
          << "only mac field bytes may have been written";
    }
  }
}

TEST_F(WriteBack, ReadLoopTable) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
    const char *name;
    int eintr_first;
    size_t cap;
    int fail_at;
    bool back_fails;
    bool differs;
    int result;
    Lines log;
    bool written;
  } cases[] = {
      // name, EINTRs, cap, EIO from read call, EIO after a write, read-back flipped
      {"EINTR retried", 2, 0, 0, false, false, 0, {}, true},
      {"short reads continued", 0, 999, 0, false, false, 0, {}, true},
      {"EIO in the re-read",
       0,
       0,
       3,
       false,
       false,
       -1,
       {detail("read from bdinfo failed"), kSummary},
       false},
      {"EIO once, in the re-read's comparison (later reads succeed)",
       0,
       0,
       -4,
       false,
       false,
       -1,
       {detail("read from bdinfo failed"), kSummary},
       false},
      {"EIO in the read-back",
       0,
       0,
       0,
       true,
       false,
       -1,
       {detail("read back from bdinfo differs"), kSummary},
       true},
      {"read-back differs",
       0,
       0,
       0,
       false,
       true,
       -1,
       {detail("read back from bdinfo differs"), kSummary},
       true},
  };
  const Bytes repaired = with(image_, kMacOffset, Bytes(kNewMac, kNewMac + kMacSize));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = bdtest::install_partition(image_);
    load_and_change_mac(image_);
    Device plan;
    plan.read_eintr_first = c.eintr_first;
    plan.read_cap = c.cap;
    plan.read_fail_at = c.fail_at;
    plan.read_back_fails = c.back_fails;
    plan.read_back_differs = c.differs;
    Injected injected;
    EXPECT_EQ(write_back_armed(plan, &injected), c.result);
    EXPECT_GT(injected.read, 0) << "the fault was reached";
    EXPECT_EQ(injected.all(), injected.read);
    EXPECT_EQ(bdtest::take_log_messages(), c.log);
    EXPECT_EQ(bdtest::read_bytes(device), c.written ? repaired : image_);
  }
}

TEST_F(WriteBack, WhatIsOnFlashDecides) {
  const Bytes new_mac(kNewMac, kNewMac + kMacSize);
  const Bytes other_slot(kSigSlotSize, 0x3C);
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
    const char *name;
    int version;
    std::function<Bytes(const Bytes &)> flash;  // the partition, from the loaded image
    bool change_mac;
    int result;
    Lines log;
    std::function<Bytes(const Bytes &)> after;  // the partition afterwards, from the loaded image
    int writes;
  } cases[] = {
      {"nothing changed: nothing written",
       2,
       [](const Bytes &i) { return i; },
       false,
       0,
       {},
       [](const Bytes &i) { return i; },
       0},
      {"flash holds the change already",
       2,
       [&](const Bytes &i) { return with(i, kMacOffset, new_mac); },
       true,
       0,
       {},
       [&](const Bytes &i) { return with(i, kMacOffset, new_mac); },
       0},
      {"another writer's signature stays",
       2,
       [&](const Bytes &i) { return with(i, kSigSlotOffset, other_slot); },
       true,
       0,
       {},
       [&](const Bytes &i) {
         return with(with(i, kSigSlotOffset, other_slot), kMacOffset, new_mac);
       },
       1},
      {"a new image on flash",
       2,
       [](const Bytes &i) { return with(i, 1000, {0xA5}); },
       true,
       -1,
       {detail("image on bdinfo changed since it was verified"), kSummary},
       [](const Bytes &i) { return with(i, 1000, {0xA5}); },
       0},
      {"version 2: the gap behind the payload is not authenticated",
       2,
       [](const Bytes &i) { return with(i, kGapOffset, {0xA5}); },
       true,
       0,
       {},
       [&](const Bytes &i) { return with(with(i, kGapOffset, {0xA5}), kMacOffset, new_mac); },
       1},
      {"version 1: the gap behind the payload is digested",
       1,
       [](const Bytes &i) { return with(i, kGapOffset, {0xA5}); },
       true,
       -1,
       {detail("image on bdinfo changed since it was verified"), kSummary},
       [](const Bytes &i) { return with(i, kGapOffset, {0xA5}); },
       0},
      {"version 1: the md5 block's neighbour is not authenticated",
       1,
       [](const Bytes &i) { return with(i, kMd5BlockOffset + 128, {0xA5}); },
       true,
       0,
       {},
       [&](const Bytes &i) {
         return with(with(i, kMd5BlockOffset + 128, {0xA5}), kMacOffset, new_mac);
       },
       1},
      {"a loaded image of no known version: no verified image to write from",
       3,
       [](const Bytes &i) { return i; },
       true,
       -1,
       {kSummary},
       [](const Bytes &i) { return i; },
       0},
      {"a partition shorter than the image",
       2,
       [](const Bytes &i) { return Bytes(i.begin(), i.begin() + 56900); },
       true,
       -1,
       {detail("read from bdinfo failed"), kSummary},
       [](const Bytes &i) { return Bytes(i.begin(), i.begin() + 56900); },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes loaded = image_;
    loaded[3] = static_cast<unsigned char>(c.version);
    const std::string device = bdtest::install_partition(c.flash(loaded));
    memcpy(bdinfo_ori, loaded.data(), kImageSize);
    memcpy(bdinfo_dec, loaded.data(), kImageSize);
    if (c.change_mac) memcpy(bdinfo_ori + kMacOffset, kNewMac, kMacSize);
    Device plan;
    Injected injected;
    EXPECT_EQ(write_back_armed(plan, &injected), c.result);
    EXPECT_EQ(injected.all(), 0);
    EXPECT_EQ(bdtest::take_log_messages(), c.log);
    EXPECT_EQ(bdtest::read_bytes(device), c.after(loaded));
    EXPECT_EQ(plan.writes, c.writes);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(bdinfo_ori, bdinfo_ori + kImageSize), c.after(loaded))
          << "bdinfo_ori equals the flash";
    }
  }
}

// NOR flash clears bits only: a bit the field's first or its last byte
// would have to set refuses the write, as one inside it does; nothing is
// written.
TEST_F(WriteBack, NorRefusesABitToSetAtEitherEndOfTheField) {
  const Bytes mac = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Bytes flash_macs[] = {
      {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x54},
  };
  for (const Bytes &flash_mac : flash_macs) {
    SCOPED_TRACE(flash_mac.front() == 0 ? "first byte" : "last byte");
    const Bytes before = with(image_, kMacOffset, flash_mac);
    const std::string device = bdtest::install_partition(before);
    memcpy(bdinfo_ori, before.data(), kImageSize);
    Device plan;
    plan.info = MemInfo::kMtd;
    plan.flags = MTD_CAP_NORFLASH;
    plan.type = MTD_NORFLASH;
    plan.program = Program::kNor;
    Injected injected;
    EXPECT_EQ(
        run_armed(
            plan, [&] { return __bdinfo_write(bdinfo_ori, bdinfo::PlainField::kMac, mac.data()); },
            &injected),
        -1);
    EXPECT_EQ(bdtest::take_log_messages(),
              (Lines{detail("bdinfo needs an erase to take the change"), kSummary}));
    EXPECT_EQ(plan.writes, 0);
    EXPECT_EQ(bdtest::read_bytes(device), before);
  }
}

// A caller that closed standard descriptors (a daemon, or "2>&-") and logs
// with LOG_PERROR: the write-back's descriptor of the partition must never
// be one of them, or its failure line would be written into the flash. In
// a child for each combination of closed descriptors, a write-back that
// fails and logs (the image on flash is not the verified one): the flash
// bytes stay exactly as they were.
TEST_F(WriteBack, ClosedStandardDescriptorsNeverReceiveLogLines) {
  bdtest::write_bytes("bdinfo", image_);
  for (int closed = 1; closed < 8; ++closed) {
    SCOPED_TRACE("closed descriptors (bits of 0, 1, 2): " + std::to_string(closed));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd = 0; fd <= 2; ++fd) {
        if ((closed & (1 << fd)) != 0) close(fd);
      }
      openlog("writeback_test", LOG_PERROR, LOG_USER);
      memcpy(bdinfo_ori, image_.data(), kImageSize);
      bdinfo_ori[100] ^= 1;  // not what flash holds
      const unsigned char mac[kMacSize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
      // _Exit: coverage builds turn _exit into exit(), whose destructors
      // would meet the parent's log capture thread, which this child lacks.
      _Exit(__bdinfo_write(bdinfo_ori, bdinfo::PlainField::kMac, mac) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(bdtest::read_bytes("bdinfo"), image_) << "the flash holds what it held";
  }
  (void)bdtest::take_log_messages();
}

TEST_F(WriteBack, WritesTheFileInTheWorkingDirectoryWithoutAPartition) {
  bdtest::write_bytes("bdinfo", image_);
  load_and_change_mac(image_);
  Device plan;
  Injected injected;
  EXPECT_EQ(write_back_armed(plan, &injected), 0);
  EXPECT_EQ(bdtest::read_bytes("bdinfo"),
            with(image_, kMacOffset, Bytes(kNewMac, kNewMac + kMacSize)));
}

// The working-directory file is a file of its own: a symlink there is not
// followed, and what it points to stays as it was.
TEST_F(WriteBack, NeverWritesThroughASymlinkInTheWorkingDirectory) {
  bdtest::write_bytes("image", image_);
  ASSERT_EQ(symlink("image", "bdinfo"), 0);
  load_and_change_mac(image_);
  Device plan;
  Injected injected;
  EXPECT_EQ(write_back_armed(plan, &injected), -1);
  EXPECT_EQ(bdtest::take_log_messages(), (Lines{detail("write to bdinfo error"), kSummary}));
  EXPECT_EQ(bdtest::read_bytes("image"), image_);
  EXPECT_EQ(plan.writes, 0);
}

// Another holder of the partition's lock: the write-back waits for it, and
// a signal that interrupts the wait (a handler without SA_RESTART) is no
// failure: it waits again and writes once the lock is free.
std::atomic<int> g_interruptions{0};
void count_interruption(int /*signal*/) { ++g_interruptions; }

bool lock_waiter_listed() {
  return bdtest::read_file("/proc/locks").find("->") != std::string::npos;
}

TEST_F(WriteBack, WaitForTheLockOutlastsASignal) {
  const std::string device = bdtest::install_partition(image_);
  load_and_change_mac(image_);
  struct sigaction handler = {};
  struct sigaction before = {};
  handler.sa_handler = count_interruption;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &handler, &before));
  g_interruptions = 0;
  const int held = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  std::atomic<int> result{1};
  std::thread writer([&] {
    result = __bdinfo_write(bdinfo_ori, bdinfo::PlainField::kMac, bdinfo_ori + kMacOffset);
  });
  const auto wait_for = [](const std::function<bool()> &done) {
    for (int i = 0; i < 10000 && !done(); ++i) usleep(1000);
    return done();
  };
  EXPECT_TRUE(wait_for(lock_waiter_listed)) << "the write-back waits for the lock";
  pthread_kill(writer.native_handle(), SIGUSR1);
  EXPECT_TRUE(wait_for([] { return g_interruptions.load() == 1; }));
  EXPECT_TRUE(wait_for(lock_waiter_listed)) << "the write-back waits again after the signal";
  EXPECT_EQ(1, result.load()) << "still waiting";
  close(held);
  writer.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(bdtest::take_log_messages(), Lines{});
  EXPECT_EQ(bdtest::read_bytes(device),
            with(image_, kMacOffset, Bytes(kNewMac, kNewMac + kMacSize)));
}

// The partition's lock cannot be taken (the kernel has no room for another
// lock: ENOLCK): the write-back fails and writes nothing.
TEST_F(WriteBack, LockThatCannotBeTakenEndsTheWriteBack) {
  struct NoLocks : Device {
    bdtest::Answer on_flock(int /*fd*/, int /*operation*/, int *result) override {
      errno = ENOLCK;
      *result = -1;
      return bdtest::Answer::kFault;
    }
  } plan;
  const std::string device = bdtest::install_partition(image_);
  load_and_change_mac(image_);
  int refused = 0;
  int result = 0;
  {
    bdtest::ArmedFaults armed(plan);
    result = __bdinfo_write(bdinfo_ori, bdinfo::PlainField::kMac, bdinfo_ori + kMacOffset);
    refused = armed.injected(Call::kFlock);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(bdtest::take_log_messages(), (Lines{detail("lock of bdinfo failed"), kSummary}));
  EXPECT_EQ(bdtest::read_bytes(device), image_);
  EXPECT_EQ(plan.writes, 0);
}

// A character device that is no MTD device (the host's /dev/zero in the
// partition's place): ENOTTY, the kernel's answer, makes it a device of its own kind,
// which is then re-read (and fails there: /dev/zero seeks to no offset but
// 0); ENOSYS, a system that does not know the request, leaves its medium
// unknown and nothing is read. Nothing is written.
TEST_F(WriteBack, CharacterDeviceThatIsNoMtdDevice) {
  const struct {
    MemInfo info;
    const char *line;
  } cases[] = {
      {MemInfo::kNotTty, "read from bdinfo failed"},
      {MemInfo::kNoSys, "medium of bdinfo unknown"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    bdtest::reset_platform();
    bdtest::install_partition(image_);
    load_and_change_mac(image_);
    Device plan;
    plan.info = c.info;
    plan.partition_as = "/.host/dev/zero";
    Injected injected;
    EXPECT_EQ(write_back_armed(plan, &injected), -1);
    EXPECT_EQ(bdtest::take_log_messages(), (Lines{detail(c.line), kSummary}));
    EXPECT_EQ(plan.writes, 0);
  }
}

// A partition whose status cannot be read (fstat fails) is not taken:
// nothing is written, and the open's failure is what the write-back logs.
TEST_F(WriteBack, PartitionWhoseStatusCannotBeReadIsNotWritten) {
  const std::string device = bdtest::install_partition(image_);
  load_and_change_mac(image_);
  Device plan;
  plan.fstat_fails = true;
  Injected injected;
  EXPECT_EQ(write_back_armed(plan, &injected), -1);
  EXPECT_GT(injected.fstat, 0);
  EXPECT_EQ(bdtest::take_log_messages(), (Lines{detail("write to bdinfo error"), kSummary}));
  EXPECT_EQ(bdtest::read_bytes(device), image_);
  EXPECT_EQ(plan.writes, 0);
}

// The pauses of 10 ms a write-back asks for between its tries, answered at
// once (so that 300 of them take no time) and counted.
struct Pauses : Device {
  int pauses = 0;
  int other_pauses = 0;  // of any length but 10 ms
  bdtest::Answer on_nanosleep(const struct timespec *requested, int *result) override {
    if (requested->tv_sec == 0 && requested->tv_nsec == 10 * 1000 * 1000) {
      ++pauses;
    } else {
      ++other_pauses;
    }
    *result = 0;
    return bdtest::Answer::kFault;
  }
};

// An open for writing that fails. A partition that another writer keeps
// busy (a UBI volume takes one at a time) is tried again every 10 ms, 300
// times after the first, then given up with the open's failure; one the
// kernel refuses (a read-only MTD partition: EACCES) is not tried again, and
// is named read-only when an open for reading finds it so. Nothing is
// written.
TEST_F(WriteBack, OpenForWritingThatFails) {
  struct Refused : Pauses {
    int error = 0;
    int tries = 0;  // opens of the partition for writing (both of its paths)
    bdtest::Answer on_open(const char *path, int flags, int *result) override {
      if ((flags & O_ACCMODE) == O_RDWR &&
          (strcmp(path, "/dev/mtd3") == 0 || strcmp(path, "/dev/mtd/mtd3") == 0)) {
        if (strcmp(path, "/dev/mtd3") == 0) ++tries;
        errno = error;
        *result = -1;
        return bdtest::Answer::kFault;
      }
      return Device::on_open(path, flags, result);
    }
  };
  const struct {
    const char *name;
    int error;
    MemInfo info;
    int tries;
    const char *line;
  } cases[] = {
      {"busy", EBUSY, MemInfo::kReal, 301, "write to bdinfo error"},
      {"read-only MTD partition", EACCES, MemInfo::kMtd, 1, "bdinfo is read-only"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = bdtest::install_partition(image_);
    load_and_change_mac(image_);
    Refused plan;
    plan.error = c.error;
    plan.info = c.info;
    plan.flags = MTD_BIT_WRITEABLE | MTD_NO_ERASE;
    plan.type = MTD_ROM;
    Injected injected;
    EXPECT_EQ(write_back_armed(plan, &injected), -1);
    EXPECT_EQ(plan.tries, c.tries);
    EXPECT_EQ(plan.pauses, c.tries - 1) << "a pause of 10 ms between two tries";
    EXPECT_EQ(plan.other_pauses, 0);
    EXPECT_EQ(bdtest::take_log_messages(), (Lines{detail(c.line), kSummary}));
    EXPECT_EQ(bdtest::read_bytes(device), image_);
    EXPECT_EQ(plan.writes, 0);
  }
}

// The unit that holds the field (a block device's sectors, a UBI volume's
// logical erase block) cannot be read, the sectors cannot be written, or a
// reader holds the volume for good (its change is tried again every 10 ms,
// 300 times after the first): the write-back ends there, and flash keeps
// what it held.
TEST_F(WriteBack, UnitOfTheFieldThatCannotBeChanged) {
  struct UnitFaults : Pauses {
    size_t unit_start = 0;
    size_t unit_size = 0;
    bdtest::Answer on_read(int fd, void *buffer, size_t count, ssize_t *result) override {
      if (count == unit_size && lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(unit_start)) {
        errno = EIO;
        *result = -1;
        return bdtest::Answer::kFault;
      }
      return Device::on_read(fd, buffer, count, result);
    }
  };
  enum Fault { kRead, kWrite, kBusy };
  const struct {
    const char *name;
    MemInfo info;
    Fault fault;
    Lines log;
  } cases[] = {
      {"block device, the sectors unreadable", MemInfo::kBlock, kRead, {kSummary}},
      {"block device, the sectors unwritable", MemInfo::kBlock, kWrite, {kSummary}},
      {"UBI volume, the block unreadable",
       MemInfo::kUbi,
       kRead,
       {detail("read from bdinfo failed"), kSummary}},
      {"UBI volume that a reader holds for good", MemInfo::kUbi, kBusy, {kSummary}},
  };
  for (const auto &c : cases) {
    if (!BDINFO_MEDIA && c.info == MemInfo::kBlock) continue;
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    constexpr size_t kUnit = 4096;
    Bytes flash = image_;
    flash.resize((kImageSize + kUnit - 1) / kUnit * kUnit, 0xFF);
    const std::string device = bdtest::install_partition(flash);
    if (c.info == MemInfo::kUbi) {
      ASSERT_EQ(0, mkdir("/sys/dev/char/ubi0", 0755));
      ASSERT_EQ(0, mkdir("/sys/dev/char/ubi0/ubi0_3", 0755));
      ASSERT_EQ(0, symlink("ubi0/ubi0_3", "/sys/dev/char/249:3"));
      bdtest::write_file("/sys/dev/char/ubi0/ubi0_3/usable_eb_size", "4096\n");
      bdtest::write_file("/sys/dev/char/ubi0/ubi0_3/reserved_ebs",
                         std::to_string(flash.size() / kUnit) + "\n");
      bdtest::write_file("/sys/dev/char/ubi0/ubi0_3/type", "dynamic\n");
      bdtest::write_file("/sys/dev/char/ubi0/ro_mode", "0\n");
    }
    load_and_change_mac(image_);
    UnitFaults plan;
    plan.info = c.info;
    plan.sector = static_cast<int>(kUnit);
    plan.leb = kUnit;
    plan.unit_start = kMacOffset / kUnit * kUnit;
    plan.unit_size = c.fault == kRead ? kUnit : 0;
    if (c.fault == kWrite) {
      plan.fail_at_call = 1;
      plan.fail_errno = EIO;
    }
    constexpr int kRefusals = 1000;
    if (c.fault == kBusy) {
      plan.change_failures = kRefusals;
      plan.change_errno = EBUSY;
    }
    Injected injected;
    EXPECT_EQ(write_back_armed(plan, &injected), -1);
    if (c.fault == kBusy) {
      EXPECT_EQ(kRefusals - plan.change_failures, 301) << "changes tried";
      EXPECT_EQ(plan.pauses, 300) << "a pause of 10 ms between two tries";
      EXPECT_EQ(plan.other_pauses, 0);
    } else {
      EXPECT_EQ(c.fault == kRead ? injected.read : injected.write, 1) << "the fault was reached";
    }
    EXPECT_EQ(bdtest::take_log_messages(), c.log);
    EXPECT_EQ(bdtest::read_bytes(device), flash);
    EXPECT_EQ(plan.changes, 0);
  }
}

// The load opens the partition non-blocking (a FIFO in its place never
// stalls the open) and reads a regular file or an MTD device so, as the
// kernel's reads of those ignore the flag; any other device, and a medium
// the kernel cannot name, is read in blocking mode.
TEST_F(WriteBack, LoadReadsOnlyFilesAndMtdDevicesNonBlocking) {
  struct Reads : Device {
    int into_ori = 0;
    int non_blocking = 0;
    bdtest::Answer on_read(int fd, void *buffer, size_t count, ssize_t *result) override {
      const auto *at = static_cast<const unsigned char *>(buffer);
      if (at >= bdinfo_ori && at < bdinfo_ori + kImageSize) {
        ++into_ori;
        if ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) ++non_blocking;
      }
      return Device::on_read(fd, buffer, count, result);
    }
  };
  const struct {
    const char *name;
    MemInfo info;
    const char *partition_as;
    bool non_blocking;
  } cases[] = {
      {"regular file", MemInfo::kReal, nullptr, true},
      {"MTD device", MemInfo::kMtd, nullptr, true},
      {"block device", MemInfo::kBlock, nullptr, false},
      {"character device of no known kind", MemInfo::kNotTty, "/.host/dev/zero", false},
      {"medium unknown", MemInfo::kError, nullptr, false},
  };
  for (const auto &c : cases) {
    if (!BDINFO_MEDIA && c.info == MemInfo::kBlock) continue;
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    bdtest::install_partition(image_);
    Reads plan;
    plan.info = c.info;
    plan.flags = MTD_CAP_NORFLASH;
    plan.type = MTD_NORFLASH;
    plan.partition_as = c.partition_as;
    Injected injected;
    EXPECT_EQ(run_armed(
                  plan, [] { return bdinfo_version(); }, &injected),
              -1);
    EXPECT_GT(plan.into_ori, 0) << "the image was read";
    EXPECT_EQ(plan.non_blocking, c.non_blocking ? plan.into_ori : 0);
    (void)bdtest::take_log_messages();
  }
}

// A device whose descriptor cannot be put in blocking mode is not read
// non-blocking instead: the load fails as a read does, before any byte of
// it is read.
TEST_F(WriteBack, DeviceThatCannotBeReadBlockingIsNotRead) {
  if (!BDINFO_MEDIA) GTEST_SKIP() << "a build without block media";
  struct NoBlockingMode : Device {
    bdtest::Answer on_fcntl(int fd, int command, void * /*arg*/, int *result) override {
      struct stat st;
      struct stat partition;
      if (command != F_SETFL || bdtest::real_fstat(fd, &st) != 0 ||
          stat("/dev/mtd3", &partition) != 0 || st.st_ino != partition.st_ino) {
        return bdtest::Answer::kPass;
      }
      errno = EIO;
      *result = -1;
      return bdtest::Answer::kFault;
    }
    int image_reads = 0;
    bdtest::Answer on_read(int fd, void *buffer, size_t count, ssize_t *result) override {
      const auto *at = static_cast<const unsigned char *>(buffer);
      if (at >= bdinfo_ori && at < bdinfo_ori + kImageSize) ++image_reads;
      return Device::on_read(fd, buffer, count, result);
    }
  } plan;
  plan.info = MemInfo::kBlock;
  bdtest::install_partition(image_);
  int refused = 0;
  {
    bdtest::ArmedFaults armed(plan);
    EXPECT_EQ(bdinfo_version(), -1);
    refused = armed.injected(Call::kFcntl);
  }
  EXPECT_GT(refused, 0) << "the partition's descriptor was asked";
  EXPECT_EQ(bdtest::take_log_messages(), (Lines{"bdinfo:__bdinfo_read(N)read from bdinfo failed\n",
                                                "bdinfo:bdinfo_read(N)error\n"}));
  EXPECT_EQ(plan.image_reads, 0);
}

TEST_F(WriteBack, NothingToOpenLogsBothLines) {
  load_and_change_mac(image_);
  Device plan;
  Injected injected;
  EXPECT_EQ(write_back_armed(plan, &injected), -1);
  EXPECT_EQ(bdtest::take_log_messages(), (Lines{detail("write to bdinfo error"), kSummary}));
  EXPECT_FALSE(bdtest::file_exists("bdinfo")) << "the write-back never creates the image";
}

TEST_F(WriteBack, ListedPartitionWithoutDeviceNodesFails) {
  bdtest::set_proc_mtd("mtd3: 00010000 00001000 \"bdinfo\"\n");
  bdtest::write_file("bdinfo", "old");
  load_and_change_mac(image_);
  Device plan;
  Injected injected;
  EXPECT_EQ(write_back_armed(plan, &injected), -1);
  EXPECT_EQ(bdtest::take_log_messages(), (Lines{detail("write to bdinfo error"), kSummary}));
  EXPECT_EQ(bdtest::read_file("bdinfo"), "old");
}

// ---- The board operations on each medium ----------------------------------
const char kUuid[] = "0123456789ABCDEF\n";
const char kRecords[] = "mac = 00:11:22:33:44:55\nfuuid = 0123456789ABCDEF\nfactory = 0\n";

Bytes signature_bytes() {
  Bytes s(kSigSlotSize);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i * 37 + 11);
  return s;
}

class Media : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }
};

TEST_F(Media, Table) {
  struct Medium {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
    const char *name;
    MemInfo info;
    uint32_t flags;
    uint8_t type;
    Program program;
    bool erased;          // the field on flash is erased (0xFF), else it holds other bits
    const char *refusal;  // the write-back's line, or nullptr when the change is stored
    int sector = 512;     // kBlock: the logical sector (-1: BLKSSZGET fails)
    bool block_read_only = false;
    // kUbi: the volume's sysfs facts, and the LEB change's failures first.
    uint32_t leb = 4096;  // usable_eb_size
    const char *volume_type = "dynamic";
    bool ubi_read_only = false;  // the UBI device's ro_mode
    int change_failures = 0;
    int change_errno = 0;
    int sync_eintr_first = 0;         // kBlock: fdatasync's EINTR answers, then
    int sync_errno = 0;               // its failure (0: it succeeds)
    int write_eintr_first = 0;        // the writes' EINTR answers first
    bool write_returns_zero = false;  // every write returns 0
    int zero_errno = 0;               // with errno left at this
  } media[] = {
      {"plain file", MemInfo::kReal, 0, 0, Program::kPlain, false, nullptr},
      {"RAM-like MTD", MemInfo::kMtd, MTD_CAP_RAM, MTD_RAM, Program::kPlain, false, nullptr},
      {"NOR, field erased", MemInfo::kMtd, MTD_CAP_NORFLASH, MTD_NORFLASH, Program::kNor, true,
       nullptr},
      {"NOR, other bits in the field", MemInfo::kMtd, MTD_CAP_NORFLASH, MTD_NORFLASH, Program::kNor,
       false, "bdinfo needs an erase to take the change"},
      {"NOR whose driver drops bits", MemInfo::kMtd, MTD_CAP_NORFLASH, MTD_NORFLASH,
       Program::kNorDropsBits, true, "read back from bdinfo differs"},
      {"NAND", MemInfo::kMtd, MTD_CAP_NANDFLASH, MTD_NANDFLASH, Program::kPlain, true,
       "bdinfo is NAND flash, written in whole pages only"},
      {"read-only", MemInfo::kMtd, MTD_BIT_WRITEABLE | MTD_NO_ERASE, MTD_ROM, Program::kPlain, true,
       "bdinfo is read-only"},
      {"medium unknown", MemInfo::kError, 0, 0, Program::kPlain, true, "medium of bdinfo unknown"},
      // A user-mode emulator that does not know the request; the file is a
      // regular one, so no MTD device.
      {"request unknown, regular file", MemInfo::kNoSys, 0, 0, Program::kPlain, false, nullptr},
      // A block partition: the sectors that hold the field are read,
      // changed and written whole.
      {"block device, 512-byte sectors", MemInfo::kBlock, 0, 0, Program::kPlain, false, nullptr},
      {"block device, 4096-byte sectors", MemInfo::kBlock, 0, 0, Program::kPlain, false, nullptr,
       4096},
      {"block device, 1024-byte sectors, field erased", MemInfo::kBlock, 0, 0, Program::kPlain,
       true, nullptr, 1024},
      // Sectors up to the write-back's room of 256 KiB.
      {"block device, 256 KiB sectors", MemInfo::kBlock, 0, 0, Program::kPlain, false, nullptr,
       256 * 1024},
      {"block device, 512 KiB sectors", MemInfo::kBlock, 0, 0, Program::kPlain, false, "",
       512 * 1024},
      // The write made durable before the read-back: an interrupted flush
      // is made again, a failed one fails the write-back.
      {"block device whose flush is interrupted", MemInfo::kBlock, 0, 0, Program::kPlain, false,
       nullptr, 512, false, 4096, "dynamic", false, 0, 0, 2},
      {"block device whose flush fails", MemInfo::kBlock, 0, 0, Program::kPlain, false, "", 512,
       false, 4096, "dynamic", false, 0, 0, 0, EIO},
      {"read-only block device", MemInfo::kBlock, 0, 0, Program::kPlain, false,
       "bdinfo is read-only", 512, true},
      {"block device whose sector size is unknown", MemInfo::kBlock, 0, 0, Program::kPlain, false,
       "medium of bdinfo unknown", -1},
      {"block device of 0-byte sectors", MemInfo::kBlock, 0, 0, Program::kPlain, false,
       "medium of bdinfo unknown", 0},
      // A UBI volume: the logical erase block that holds the field is
      // replaced whole. (A refusal "" logs the summary line only.)
      {"UBI volume", MemInfo::kUbi, 0, 0, Program::kPlain, false, nullptr},
      {"UBI volume of 16 KiB blocks, field erased", MemInfo::kUbi, 0, 0, Program::kPlain, true,
       nullptr, 512, false, 16384},
      {"static UBI volume", MemInfo::kUbi, 0, 0, Program::kPlain, false,
       "bdinfo is a static UBI volume, replaced only whole", 512, false, 4096, "static"},
      {"UBI volume of a read-only UBI device", MemInfo::kUbi, 0, 0, Program::kPlain, false,
       "bdinfo is read-only", 512, false, 4096, "dynamic", true},
      {"UBI volume that a reader holds a moment", MemInfo::kUbi, 0, 0, Program::kPlain, false,
       nullptr, 512, false, 4096, "dynamic", false, 3, EBUSY},
      {"UBI volume that refuses the change", MemInfo::kUbi, 0, 0, Program::kPlain, false, "", 512,
       false, 4096, "dynamic", false, 1, EIO},
      // Blocks that end just behind the mac field (9,473 bytes: the sixth
      // ends at 56,838) and behind the signature slot (one block of the image's size).
      {"UBI volume whose block ends with the mac field", MemInfo::kUbi, 0, 0, Program::kPlain,
       false, nullptr, 512, false, 9473},
      {"UBI volume of one block of the image's size", MemInfo::kUbi, 0, 0, Program::kPlain, false,
       nullptr, 512, false, 56982},
      {"UBI volume of 256 KiB blocks, the write-back's room exactly", MemInfo::kUbi, 0, 0,
       Program::kPlain, false, nullptr, 512, false, 256 * 1024},
      {"UBI volume whose block write is interrupted", MemInfo::kUbi, 0, 0, Program::kPlain, false,
       nullptr, 512, false, 4096, "dynamic", false, 0, 0, 0, 0, 2},
      {"UBI volume whose block write returns 0", MemInfo::kUbi, 0, 0, Program::kPlain, false, "",
       512, false, 4096, "dynamic", false, 0, 0, 0, 0, 0, true},
      {"UBI volume whose block write returns 0, errno EINTR", MemInfo::kUbi, 0, 0, Program::kPlain,
       false, "", 512, false, 4096, "dynamic", false, 0, 0, 0, 0, 0, true, EINTR},
      {"UBI volume of blocks larger than the write-back's room", MemInfo::kUbi, 0, 0,
       Program::kPlain, false, "bdinfo's field does not lie in one logical erase block", 512, false,
       512 * 1024},
      {"UBI volume of blocks one byte larger than the write-back's room", MemInfo::kUbi, 0, 0,
       Program::kPlain, false, "bdinfo's field does not lie in one logical erase block", 512, false,
       256 * 1024 + 1},
      {"character device with no UBI block size: written in place", MemInfo::kUbi, 0, 0,
       Program::kPlain, false, nullptr, 512, false, 0},
  };
  const Bytes signature = signature_bytes();
  const std::string signature_text = bdtest::base64(signature);
  struct Operation {
    const char *name;
    bool repair;  // the mac repair of bdinfo_check, else the signature store
  } operations[] = {{"mac repair", true}, {"signature store", false}};

  for (int version : {1, 2}) {
    const Bytes erased_mac = bdtest::make_image(version, kRecords, "ff:ff:ff:ff:ff:ff");
    const Bytes other_mac = bdtest::make_image(version, kRecords, "00:11:22:33:44:66");
    ASSERT_EQ(erased_mac.size(), kImageSize);
    for (const Operation &op : operations) {
      for (const Medium &m : media) {
        // A build without block media refuses block devices.
        if (!BDINFO_MEDIA && m.info == MemInfo::kBlock) continue;
        SCOPED_TRACE(std::string("version ") + std::to_string(version) + ", " + op.name + ", " +
                     m.name);
        bdtest::reset_platform();
        const size_t offset = op.repair ? kMacOffset : kSigSlotOffset;
        const Bytes wanted = op.repair ? Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55} : signature;
        Bytes before = m.erased ? erased_mac : other_mac;
        if (!op.repair && !m.erased)
          before = with(before, kSigSlotOffset, Bytes(kSigSlotSize, 0x0F));
        const std::string device = bdtest::install_partition(before);
        // A block partition is whole sectors, a UBI volume whole blocks:
        // erased bytes fill the last.
        size_t unit = 0;
        if (m.info == MemInfo::kBlock) unit = std::max(4096, std::min(m.sector, 256 * 1024));
        if (m.info == MemInfo::kUbi && m.leb <= 256 * 1024) unit = m.leb;
        const Bytes fill(unit != 0 ? unit - before.size() % unit : 0, 0xFF);
        if (m.info == MemInfo::kUbi) {
          // "/sys/dev/char/MAJ:MIN" leads to the volume's directory, whose
          // parent is the UBI device's.
          const std::string volume = "/sys/dev/char/ubi0/ubi0_3";
          ASSERT_EQ(0, mkdir("/sys/dev/char/ubi0", 0755));
          ASSERT_EQ(0, mkdir(volume.c_str(), 0755));
          ASSERT_EQ(0, symlink("ubi0/ubi0_3", "/sys/dev/char/249:3"));
          const size_t leb = m.leb != 0 ? m.leb : 1;
          bdtest::write_file(volume + "/usable_eb_size", std::to_string(m.leb) + "\n");
          bdtest::write_file(volume + "/reserved_ebs",
                             std::to_string((before.size() + fill.size() + leb - 1) / leb) + "\n");
          bdtest::write_file(volume + "/type", std::string(m.volume_type) + "\n");
          bdtest::write_file("/sys/dev/char/ubi0/ro_mode", m.ubi_read_only ? "1\n" : "0\n");
        }
        if (!fill.empty()) {
          Bytes sectors = before;
          sectors.insert(sectors.end(), fill.begin(), fill.end());
          bdtest::write_bytes(device, sectors);
        }
        if (op.repair) {
          bdtest::write_file("/etc/rom_release", "");
          bdtest::write_file("/proc/sys/dev/flash_uuid", kUuid);
        } else {
          bdtest::write_file("/proc/sys/dev/flash_uuid", "FEDCBA9876543210\n");
        }
        Device plan;
        plan.info = m.info;
        plan.flags = m.flags;
        plan.type = m.type;
        plan.program = m.program;
        plan.sector = m.sector;
        plan.block_read_only = m.block_read_only;
        plan.leb = m.leb;
        plan.sync_eintr_first = m.sync_eintr_first;
        plan.eintr_first = m.write_eintr_first;
        if (m.write_returns_zero) plan.fail_at_call = 1;
        plan.fail_errno = m.zero_errno;
        plan.returns_zero = m.write_returns_zero;
        plan.sync_errno = m.sync_errno;
        plan.change_failures = m.change_failures;
        plan.change_errno = m.change_errno;
        Injected injected;
        const int result = run_armed(
            plan,
            [&] { return op.repair ? bdinfo_check() : bdinfo_signature(signature_text.c_str()); },
            &injected);
        // The kernel's answer and the programming were those of the medium.
        if (m.info == MemInfo::kUbi) {
          EXPECT_EQ(plan.changes,
                    (m.refusal == nullptr || m.write_returns_zero) && m.leb != 0 ? 1 : 0)
              << "LEB changes";
        } else {
          EXPECT_EQ(injected.ioctl > 0, m.info != MemInfo::kReal);
        }
        EXPECT_EQ(injected.write > 0, (m.program != Program::kPlain && plan.writes > 0) ||
                                          m.write_eintr_first > 0 || m.write_returns_zero);
        EXPECT_EQ(injected.all(), injected.ioctl + injected.write + injected.fstat);
        EXPECT_EQ(injected.fstat > 0, m.info == MemInfo::kBlock || m.info == MemInfo::kUbi);

        Lines log;
        if (op.repair) log.push_back(kMacLine);
        if (m.refusal != nullptr) {
          if (*m.refusal != '\0') log.push_back(detail(m.refusal));
          log.push_back(kSummary);
        }
        EXPECT_EQ(bdtest::take_log_messages(), log);
        // The signature store reports the second identifier check, which
        // fails on this foreign chip whether the slot was written or not.
        EXPECT_EQ(result, op.repair && m.refusal == nullptr ? 0 : -1);

        // A flush that fails comes after the write: the sectors hold the
        // change, and the write-back reports the failure.
        const bool written = m.refusal == nullptr || m.sync_errno != 0;
        Bytes expected = before;
        if (written) expected = with(before, offset, wanted);
        if (m.program == Program::kNorDropsBits) {
          for (size_t i = 0; i < wanted.size(); ++i) {
            expected[offset + i] = before[offset + i] & static_cast<unsigned char>(wanted[i] | 1);
          }
        }
        Bytes on_flash = bdtest::read_bytes(device);
        EXPECT_EQ(
            Bytes(on_flash.begin() + static_cast<long>(std::min(on_flash.size(), before.size())),
                  on_flash.end()),
            fill)
            << "the sectors behind the image are kept";
        on_flash.resize(std::min(on_flash.size(), before.size()));
        EXPECT_EQ(on_flash, expected);
        if (m.refusal == nullptr) {
          EXPECT_EQ(Bytes(bdinfo_ori, bdinfo_ori + kImageSize), expected);
          EXPECT_EQ(bdinfo_version(), version) << "still loads";
        }
        EXPECT_EQ(plan.writes > 0,
                  written || m.program == Program::kNorDropsBits || m.write_returns_zero);
        EXPECT_TRUE(plan.descriptor_cloexec);
        EXPECT_TRUE(plan.descriptor_sync) << "written with O_SYNC";
        EXPECT_TRUE(plan.locked_at_write) << "written under the partition's lock";
        EXPECT_EQ(plan.opened_without_cloexec, Lines{});
      }
    }
  }
}

// "/proc/mtd" cannot be opened for the write-back (but could for the load):
// the write-back would land on the file bdinfo in the working directory,
// which holds another image. Nothing is written anywhere.
// A signature store whose write-back fails (its read-back meets EIO, as
// does every later read of the partition) ends there: no identifier check
// follows, whose load would fail and log as well.
TEST_F(Media, FailedSignatureStoreEndsWithTheWriteBack) {
  struct ReadBackFails : Device {
    bdtest::Answer on_read(int fd, void *buffer, size_t count, ssize_t *result) override {
      struct stat st;
      struct stat partition;
      if (writes > 0 && bdtest::real_fstat(fd, &st) == 0 && stat("/dev/mtd3", &partition) == 0 &&
          st.st_ino == partition.st_ino) {
        errno = EIO;
        *result = -1;
        return bdtest::Answer::kFault;
      }
      return Device::on_read(fd, buffer, count, result);
    }
  } plan;
  bdtest::install_partition(bdtest::make_image(2, kRecords, "00:11:22:33:44:55"));
  bdtest::write_file("/proc/sys/dev/flash_uuid", "FEDCBA9876543210\n");
  Injected injected;
  const std::string text = bdtest::base64(signature_bytes());
  EXPECT_EQ(run_armed(
                plan, [&] { return bdinfo_signature(text.c_str()); }, &injected),
            -1);
  EXPECT_GT(injected.read, 0);
  EXPECT_EQ(bdtest::take_log_messages(),
            (Lines{detail("read back from bdinfo differs"), kSummary}));
}

// The signature store answers with the identifier check made after the
// store: here the board's identifier comes to match the image while the
// slot is written, so the store reports success.
TEST_F(Media, SignatureStoreAnswersWithTheCheckAfterIt) {
  struct IdentifierMatchesMeanwhile : Device {
    bdtest::Answer on_write(int fd, const void *buffer, size_t count, ssize_t *result) override {
      bdtest::write_file("/proc/sys/dev/flash_uuid", kUuid);
      return Device::on_write(fd, buffer, count, result);
    }
  } plan;
  const std::string device =
      bdtest::install_partition(bdtest::make_image(2, kRecords, "00:11:22:33:44:55"));
  bdtest::write_file("/proc/sys/dev/flash_uuid", "FEDCBA9876543210\n");
  const Bytes signature = signature_bytes();
  const std::string text = bdtest::base64(signature);
  Injected injected;
  EXPECT_EQ(run_armed(
                plan, [&] { return bdinfo_signature(text.c_str()); }, &injected),
            0);
  EXPECT_EQ(plan.writes, 1);
  const Bytes on_flash = bdtest::read_bytes(device);
  EXPECT_EQ(Bytes(on_flash.begin() + static_cast<long>(kSigSlotOffset),
                  on_flash.begin() + static_cast<long>(kSigSlotOffset + kSigSlotSize)),
            signature);
  EXPECT_EQ(bdtest::take_log_messages(), Lines{});
}

TEST_F(Media, WriteBackTowardsAnotherFileWritesNothing) {
  const Bytes board = bdtest::make_image(2, kRecords, "00:11:22:33:44:66");
  const Bytes other = bdtest::make_image(1, kRecords, "00:11:22:33:44:66");
  const std::string device = bdtest::install_partition(board);
  bdtest::write_bytes("bdinfo", other);
  bdtest::write_file("/etc/rom_release", "");
  bdtest::write_file("/proc/sys/dev/flash_uuid", kUuid);
  Device plan;
  plan.proc_mtd_fail_at = 2;
  Injected injected;
  EXPECT_EQ(run_armed(
                plan, [] { return bdinfo_check(); }, &injected),
            -1);
  EXPECT_EQ(plan.proc_mtd_opens, 2);
  EXPECT_EQ(injected.open, 1) << "the fault was reached";
  EXPECT_EQ(injected.all(), 1);
  EXPECT_EQ(bdtest::take_log_messages(),
            (Lines{kMacLine, detail("image on bdinfo changed since it was verified"), kSummary}));
  EXPECT_EQ(bdtest::read_bytes("bdinfo"), other);
  EXPECT_EQ(bdtest::read_bytes(device), board);
  EXPECT_EQ(plan.writes, 0);
}

// A load that no other load runs beside reads the image straight into the
// exported buffer under the board lock: it takes no buffers of its own (two
// images' worth of memory a small board would keep for good). Here, and in
// a process that never forked: the suite runs in a child of its sandbox,
// where the count of loads under way starts afresh after fork.
TEST_F(Media, LoneLoadReadsIntoTheExportedBufferUnderTheLock) {
  struct Reads : bdtest::FaultPlan {
    int into_ori = 0;
    int unlocked = 0;
    bdtest::Answer on_read(int /*fd*/, void *buffer, size_t /*count*/,
                           ssize_t * /*result*/) override {
      const auto *at = static_cast<const unsigned char *>(buffer);
      if (at >= bdinfo_ori && at < bdinfo_ori + kImageSize) {
        ++into_ori;
        if (!bdinfo::board_lock::held()) ++unlocked;
      }
      return bdtest::Answer::kPass;
    }
  } plan;
  bdtest::install_partition(bdtest::make_image(2, kRecords));
  int version = 0;
  {
    bdtest::ArmedFaults armed(plan);
    version = bdinfo_version();
  }
  EXPECT_EQ(version, 2);
  EXPECT_GT(plan.into_ori, 0) << "the image is read into bdinfo_ori";
  EXPECT_EQ(plan.unlocked, 0) << "under the board lock";
  // The same in a process that never forked (lone_load.cpp).
  if (bdtest::user_mode_emulator()) GTEST_SKIP() << "no program started under qemu-user";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(BDINFO_LONE_LOAD, BDINFO_LONE_LOAD, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(Media, CallersStreamKeepsItsMode) {
  bdtest::install_partition(Bytes(16, 0));
  Device plan;
  FILE *f = nullptr;
  {
    bdtest::ArmedFaults armed(plan);
    f = mtd_fopen("bdinfo", "r");
  }
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(cloexec(fileno(f))) << "mtd_fopen opens with the caller's mode";
  fclose(f);
  EXPECT_EQ(plan.opened_without_cloexec, Lines{"/dev/mtd3"});
}

}  // namespace
