// Reading the image from NAND, whose erase blocks may be bad: the library
// takes the image from the first good blocks in order, as `nandwrite -p`
// wrote it, and fails a read that met an uncorrectable ECC error, on a
// writeable partition and a read-only one (factory partitions usually are)
// alike. The
// partition is a file of the sandbox that the fault plan makes look like a
// NAND chip to the library's ioctl calls (MEMGETINFO, MEMGETBADBLOCK,
// ECCGETSTATS); the reads themselves are the file's.
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "faults.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

struct Nand : bdtest::FaultPlan {
  uint32_t erase_size = 0;
  uint32_t blocks = 0;
  bool writeable = true;             // MTD_WRITEABLE in the partition's flags
  std::set<uint32_t> bad;            // blocks MEMGETBADBLOCK reports bad
  std::set<uint32_t> uncorrectable;  // reading these counts an ECC failure
  uint32_t failed = 0;
  int stats_answered = -1;         // ECCGETSTATS requests answered before they fail; -1: all
  std::set<uint32_t> read_blocks;  // blocks the library read
  ino_t device = 0;                // the partition's file

  bool is_device(int fd) const {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_ino == device;
  }

  bdtest::Answer on_ioctl(int fd, unsigned long request, void *arg, int *result) override {
    if (request == MEMGETINFO) {
      mtd_info_user info = {};
      info.type = MTD_NANDFLASH;
      info.flags = writeable ? MTD_WRITEABLE : 0;
      info.size = erase_size * blocks;
      info.erasesize = erase_size;
      info.writesize = 512;
      memcpy(arg, &info, sizeof info);
    } else if (request == MEMGETBADBLOCK) {
      loff_t at = 0;
      memcpy(&at, arg, sizeof at);
      *result = bad.count(static_cast<uint32_t>(at / erase_size)) != 0 ? 1 : 0;
      return bdtest::Answer::kFault;
    } else if (request == ECCGETSTATS) {
      if (stats_answered == 0) {
        errno = EIO;
        *result = -1;
        return bdtest::Answer::kFault;
      }
      if (stats_answered > 0) --stats_answered;
      mtd_ecc_stats stats = {};
      stats.failed = failed;
      stats.badblocks = static_cast<uint32_t>(bad.size());
      memcpy(arg, &stats, sizeof stats);
    } else {
      (void)fd;
      return bdtest::Answer::kPass;
    }
    *result = 0;
    return bdtest::Answer::kFault;
  }

  bdtest::Answer on_read(int fd, void *, size_t count, ssize_t *) override {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || !is_device(fd)) return bdtest::Answer::kPass;
    for (off_t byte = at; byte < at + static_cast<off_t>(count); byte += erase_size) {
      const auto block = static_cast<uint32_t>(byte / erase_size);
      read_blocks.insert(block);
      if (uncorrectable.count(block) != 0) ++failed;
    }
    return bdtest::Answer::kPass;
  }
};

// The partition as `nandwrite -p` writes `image` to it: the image's pieces
// of one erase block each go to the good blocks in order; bad blocks hold
// whatever (here a block of "a = b" records that would load as another
// image's text, were they read).
Bytes lay_out(const Bytes &image, const Nand &nand) {
  Bytes flash(size_t{nand.erase_size} * nand.blocks, 0xFF);
  size_t done = 0;
  for (uint32_t block = 0; block < nand.blocks && done < image.size(); ++block) {
    unsigned char *at = flash.data() + size_t{block} * nand.erase_size;
    if (nand.bad.count(block) != 0) {
      memset(at, 'x', nand.erase_size);
      continue;
    }
    const size_t n = std::min<size_t>(nand.erase_size, image.size() - done);
    memcpy(at, image.data() + done, n);
    done += n;
  }
  return flash;
}

// Installs `flash` as the "bdinfo" partition and tells `device` which file
// it is (the plans answer for that file alone); `path` its name.
void install_device(const Bytes &flash, ino_t *device, std::string *path = nullptr) {
  const std::string installed = bdtest::install_partition(flash);
  struct stat st;
  ASSERT_EQ(0, stat(installed.c_str(), &st));
  *device = st.st_ino;
  if (path != nullptr) *path = installed;
}

// bdinfo_version() with `plan` armed.
int version_with(bdtest::FaultPlan &plan) {
  bdtest::ArmedFaults armed(plan);
  return bdinfo_version();
}

const Lines kReadFailed = {"bdinfo:__bdinfo_read(N)read from bdinfo failed\n",
                           "bdinfo:bdinfo_read(N)error\n"};
const Lines kUncorrectable = {"bdinfo:__bdinfo_read(N)uncorrectable ECC error in bdinfo\n",
                              "bdinfo:bdinfo_read(N)error\n"};

TEST(NandRead, TheImageComesFromTheGoodBlocks) {
  BDTEST_REQUIRE_SANDBOX();
  BDTEST_REQUIRE_KEYS();
  const Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\nserial = N-1\n");
  struct Case {
    const char *name;
    uint32_t erase_size;
    uint32_t blocks;
    std::set<uint32_t> bad;
    std::set<uint32_t> uncorrectable;
    int version;  // what bdinfo_version answers
    Lines log;
    std::set<uint32_t> read;  // the blocks read
  } cases[] = {
      {"large-page blocks, none bad", 128 * 1024, 4, {}, {}, 2, {}, {0}},
      {"first block bad", 128 * 1024, 4, {0}, {}, 2, {}, {1}},
      {"first two blocks bad", 128 * 1024, 4, {0, 1}, {}, 2, {}, {2}},
      {"small-page blocks, the image over four", 16 * 1024, 8, {}, {}, 2, {}, {0, 1, 2, 3}},
      {"small-page blocks, one bad inside the image", 16 * 1024, 8, {1}, {}, 2, {}, {0, 2, 3, 4}},
      {"small-page blocks, bad ones first and inside",
       16 * 1024,
       8,
       {0, 2, 3},
       {},
       2,
       {},
       {1, 4, 5, 6}},
      {"not enough good blocks for the image",
       16 * 1024,
       5,
       {1, 2},
       {},
       -1,
       kReadFailed,
       {0, 3, 4}},
      {"uncorrectable error in a block of the image",
       16 * 1024,
       8,
       {1},
       {3},
       -1,
       kUncorrectable,
       {0, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    for (const bool writeable : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (writeable ? ", writeable" : ", read-only"));
      bdtest::reset_platform();
      Nand nand;
      nand.writeable = writeable;
      nand.erase_size = c.erase_size;
      nand.blocks = c.blocks;
      nand.bad = c.bad;
      nand.uncorrectable = c.uncorrectable;
      ASSERT_NO_FATAL_FAILURE(install_device(lay_out(image, nand), &nand.device));
      // Every byte of bdinfo_ori afterwards is then one the load read.
      memset(bdinfo_ori, 0xA5, BDINFO_SIZE);
      const int version = version_with(nand);
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(bdtest::take_log_messages(), c.log);
      EXPECT_EQ(nand.read_blocks, c.read) << "bad blocks are never read";
      if (c.version > 0) {
        EXPECT_TRUE(Bytes(bdinfo_ori, bdinfo_ori + BDINFO_SIZE) == image);
      }
    }
  }
}

// ECC statistics that stop answering after the read tell of no failure:
// the counts before (here 5 from earlier reads) and after are not compared.
TEST(NandRead, EccStatisticsLostAfterTheReadAreNoFailure) {
  BDTEST_REQUIRE_SANDBOX();
  BDTEST_REQUIRE_KEYS();
  const Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\n");
  bdtest::reset_platform();
  Nand nand;
  nand.erase_size = 128 * 1024;
  nand.blocks = 4;
  nand.failed = 5;
  nand.stats_answered = 1;
  ASSERT_NO_FATAL_FAILURE(install_device(lay_out(image, nand), &nand.device));
  EXPECT_EQ(version_with(nand), 2);
  EXPECT_EQ(bdtest::take_log_messages(), Lines{});
}

// The write-back re-reads the image where the loader read it: on NAND with
// a bad first block it finds the verified image in block 1, and refuses the
// write for the medium (or, read-only, for the partition's flags), not for
// an image that changed.
TEST(NandRead, TheWriteBackRereadsTheGoodBlocks) {
  BDTEST_REQUIRE_SANDBOX();
  BDTEST_REQUIRE_KEYS();
  const Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\nfuuid = 0123456789ABCDEF\n",
                                         "00:11:22:33:44:66");
  for (const bool writeable : {true, false}) {
    SCOPED_TRACE(writeable ? "writeable" : "read-only");
    bdtest::reset_platform();
    Nand nand;
    nand.writeable = writeable;
    nand.erase_size = 128 * 1024;
    nand.blocks = 4;
    nand.bad = {0};
    std::string path;
    ASSERT_NO_FATAL_FAILURE(install_device(lay_out(image, nand), &nand.device, &path));
    bdtest::write_file("/etc/rom_release", "");
    bdtest::write_file("/proc/sys/dev/flash_uuid", "0123456789ABCDEF\n");
    const Bytes before = bdtest::read_bytes(path);
    int result = 0;
    {
      bdtest::ArmedFaults armed(nand);
      result = bdinfo_check();
    }
    EXPECT_EQ(result, -1);
    const std::string refusal =
        writeable
            ? "bdinfo:bdinfo_write_to_dev(N)bdinfo is NAND flash, written in whole pages only\n"
            : "bdinfo:bdinfo_write_to_dev(N)bdinfo is read-only\n";
    EXPECT_EQ(bdtest::take_log_messages(),
              (Lines{"bdinfo:bdinfo_check(N)mac addr error\n", refusal,
                     "bdinfo:__bdinfo_write(N)write to bdinfo failed\n"}));
    EXPECT_TRUE(bdtest::read_bytes(path) == before) << "nothing written";
    EXPECT_EQ(nand.read_blocks.count(0), 0u) << "the bad block is never read";
  }
}

// The loader opens the partition without blocking (a FIFO planted in its
// place never holds it up) and reads a file or an MTD device so, since
// neither looks at O_NONBLOCK; any other device's driver may honour it, so
// that one is read blocking (a block device without a question), as is a
// file whose medium the kernel cannot tell (MEMGETINFO fails otherwise than
// a file's does). The plan makes the partition's file a character or block
// device where asked, and answers MEMGETINFO for it.
TEST(NandRead, OnlyADeviceThatMayHonourNonblockingIsReadBlocking) {
  BDTEST_REQUIRE_SANDBOX();
  BDTEST_REQUIRE_KEYS();
  struct Plan : Nand {
    mode_t type = 0;        // the file type fstat shows, 0: the file's own
    int meminfo_error = 0;  // 0: MEMGETINFO answers as the NAND chip
    int reads = 0;
    int nonblocking_reads = 0;

    bdtest::Answer on_fstat(int fd, struct stat *st, int *result) override {
      *result = bdtest::real_fstat(fd, st);
      if (*result != 0 || st->st_ino != device || type == 0) return bdtest::Answer::kDone;
      st->st_mode = (st->st_mode & ~S_IFMT) | type;
      return bdtest::Answer::kFault;
    }
    bdtest::Answer on_ioctl(int fd, unsigned long request, void *arg, int *result) override {
      if (request != MEMGETINFO || meminfo_error == 0)
        return Nand::on_ioctl(fd, request, arg, result);
      errno = meminfo_error;
      *result = -1;
      return bdtest::Answer::kFault;
    }
    bdtest::Answer on_read(int fd, void *, size_t, ssize_t *) override {
      struct stat st;
      if (bdtest::real_fstat(fd, &st) != 0 || st.st_ino != device) return bdtest::Answer::kPass;
      ++reads;
      if ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) ++nonblocking_reads;
      return bdtest::Answer::kPass;
    }
  };
  struct Case {
    const char *name;
    mode_t type;
    int meminfo_error;
    bool nonblocking;  // the image read without blocking
  } cases[] = {
      {"a file (MEMGETINFO: ENOTTY)", 0, ENOTTY, true},
      {"a file under a user-mode emulator (ENOSYS)", 0, ENOSYS, true},
      {"a file whose medium is unknown (EIO)", 0, EIO, false},
      {"an MTD device", 0, 0, true},
      {"a character device that is not MTD (ENOTTY)", S_IFCHR, ENOTTY, false},
      // Never asked MEMGETINFO (it would answer ENOTTY, as for a file).
      {"a block device (with the media lookup)", S_IFBLK, ENOTTY, false},
  };
  const Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type == S_IFBLK && !BDINFO_MEDIA) continue;
    bdtest::reset_platform();
    Plan plan;
    plan.type = c.type;
    plan.meminfo_error = c.meminfo_error;
    plan.erase_size = 128 * 1024;
    plan.blocks = 1;
    ASSERT_NO_FATAL_FAILURE(install_device(image, &plan.device));
    EXPECT_EQ(version_with(plan), 2);
    EXPECT_GT(plan.reads, 0);
    EXPECT_EQ(plan.nonblocking_reads, c.nonblocking ? plan.reads : 0);
  }
}

}  // namespace
