// Finding the "bdinfo" partition through "/proc/mtd" with the shipped
// library's mtd_fopen, and (where the build searches them) among the UBI
// volumes and block partitions the MTD table does not list.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

class Partition : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    bdtest::reset_platform();
  }
};

// What mtd_fopen(name, "r") opened, told by the file's content; "" for NULL.
std::string opened(const char *name) {
  FILE *f = mtd_fopen(name, "r");
  if (f == nullptr) return "";
  char text[64] = {};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  return std::string(text, n);
}

std::string line(int index, const char *quoted) {
  return "mtd" + std::to_string(index) + ": 00010000 00001000 " + quoted + "\n";
}

const char kHeading[] = "dev:    size   erasesize  name\n";

TEST_F(Partition, LookupTable) {
  struct Case {
    const char *name;
    bool table;
    std::string mtd;
    bool dev5, sub5, dev4, work;
    const char *expected;
  } cases[] = {
      {"index from the table", true, line(0, "\"u-boot\"") + line(5, "\"bdinfo\""), true, true,
       true, true, "dev5"},
      {"/dev/mtd/mtd5 when /dev/mtd5 is missing", true, line(5, "\"bdinfo\""), false, true, true,
       true, "sub5"},
      {"no further fallback once a line matched", true, line(5, "\"bdinfo\""), false, false, true,
       true, ""},
      {"first of two listings", true, line(4, "\"bdinfo\"") + line(5, "\"bdinfo\""), true, true,
       true, true, "dev4"},
      {"bdinfo2 does not match", true, line(5, "\"bdinfo2\""), true, true, true, true, "work"},
      {"unquoted bdinfo does not match", true, line(5, "bdinfo"), true, true, true, true, "work"},
      {"a heading naming bdinfo is skipped", true, "dev: \"bdinfo\"\n", true, true, true, true,
       "work"},
      {"no table: the working-directory file", false, "", true, true, true, true, "work"},
      {"no table and no file", false, "", true, true, true, false, ""},
      {"no matching line and no file", true, line(5, "\"other\""), true, true, true, false, ""},
      // A line longer than the 4,096-byte line buffer is skipped whole: its
      // remainder is no line of its own, and the line after it still is.
      {"remainder of an over-long line", true,
       "mtd0: " + std::string(4089, 'x') + line(5, "\"bdinfo\""), true, true, true, true, "work"},
      {"over-long line naming bdinfo", true,
       line(5, ("\"bdinfo\" " + std::string(4096, 'x')).c_str()) + line(4, "\"bdinfo\""), true,
       true, true, true, "dev4"},
      {"a line of 4,095 characters fits", true,
       "mtd5: \"bdinfo\" " + std::string(4095 - 15, 'x') + "\n", true, true, true, true, "dev5"},
      {"a last line without line end", true, "mtd5: \"bdinfo\"", true, true, true, true, "dev5"},
      {"a line of 4,096 characters does not fit", true,
       "mtd5: \"bdinfo\" " + std::string(4096 - 15, 'x') + "\n", true, true, true, true, "work"},
      {"a line of 5,000 characters", true,
       "mtd5: \"bdinfo\" " + std::string(5000 - 15, 'x') + "\n" + line(4, "\"bdinfo\""), true, true,
       true, true, "dev4"},
      {"a last line of 4,095 characters without line end", true,
       "mtd5: \"bdinfo\" " + std::string(4095 - 15, 'x'), true, true, true, true, "dev5"},
      {"a last line of 4,096 characters without line end", true,
       "mtd5: \"bdinfo\" " + std::string(4096 - 15, 'x'), true, true, true, true, "work"},
      // 4,097 bytes with the heading: the table is read 4,096 bytes at a
      // time, so the last line's closing quote comes alone in the second read.
      {"a last byte read alone", true,
       "mtd0: " + std::string(4096 - (sizeof kHeading - 1) - 6 - 14, 'x') + "\nmtd5: \"bdinfo\"",
       true, true, true, true, "dev5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    if (c.table) bdtest::set_proc_mtd(kHeading + c.mtd);
    if (c.dev5) bdtest::write_file("/dev/mtd5", "dev5");
    if (c.sub5) {
      mkdir("/dev/mtd", 0755);
      bdtest::write_file("/dev/mtd/mtd5", "sub5");
    }
    if (c.dev4) bdtest::write_file("/dev/mtd4", "dev4");
    if (c.work) bdtest::write_file("bdinfo", "work");
    EXPECT_EQ(opened("bdinfo"), c.expected);
  }
  EXPECT_EQ(bdtest::take_log_messages(), std::vector<std::string>{}) << "lookups never log";
}

// The order of the lookup: the MTD table, then a UBI volume, then a block
// partition of that name, then the file of that name. Two volumes or two
// partitions of the name are refused with a log line, never guessed
// between, and the file is not taken in their place. A build without the
// media lookup (BDINFO_MEDIA off) opens what the MTD table and the file give.
TEST_F(Partition, MediaLookupOrder) {
  struct Case {
    const char *name;
    bool mtd;                        // "/proc/mtd" lists bdinfo as mtd5
    std::vector<std::string> ubi;    // "node=name" volumes
    std::vector<std::string> block;  // "node=name" partitions
    bool work;                       // ./bdinfo exists
    const char *expected;            // with the media lookup
    const char *mtd_and_file;        // without it (the MTD table, then the file)
    const char *log;                 // the refusal's line, if any
  } cases[] = {
      {"the table first", true, {"ubi0_0=bdinfo"}, {"vda1=bdinfo"}, true, "mtd5", "mtd5", ""},
      {"a UBI volume next",
       false,
       {"ubi0_0=rootfs", "ubi0_1=bdinfo"},
       {"vda1=bdinfo"},
       true,
       "ubi0_1",
       "work",
       ""},
      {"a block partition next",
       false,
       {"ubi0_0=bdinfo2"},
       {"vda1=boot", "vda2=bdinfo"},
       true,
       "vda2",
       "work",
       ""},
      {"the file last",
       false,
       {"ubi0_0=bdinfo2"},
       {"vda1=bdinfo2", "vda2=Bdinfo"},
       true,
       "work",
       "work",
       ""},
      {"nothing at all", false, {}, {}, false, "", "", ""},
      {"two UBI volumes refused",
       false,
       {"ubi0_0=bdinfo", "ubi1_0=bdinfo"},
       {"vda1=bdinfo"},
       true,
       "",
       "work",
       "bdinfo:bdinfo_lookup(N)2 UBI volumes named bdinfo, none taken\n"},
      {"two block partitions refused",
       false,
       {},
       {"vda1=bdinfo", "mmcblk0p2=bdinfo"},
       true,
       "",
       "work",
       "bdinfo:bdinfo_lookup(N)2 block partitions named bdinfo, none taken\n"},
      // "/sys/class/block/<entry>/partition" of 67 characters.
      {"a block partition of a 40-character name",
       false,
       {},
       {"vdaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1=bdinfo"},
       true,
       "vdaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1",
       "work",
       ""},
      // "/sys/class/ubi/<entry>/name" of 66 characters: the kernel writes no
      // leading zeros, but the entry is a volume's all the same.
      {"a UBI volume of a 46-character entry",
       false,
       {"ubi0_00000000000000000000000000000000000000001=bdinfo"},
       {},
       true,
       "ubi0_00000000000000000000000000000000000000001",
       "work",
       ""},
      {"a UBI device's own entry is no volume",
       false,
       {"ubi0=bdinfo"},
       {},
       true,
       "work",
       "work",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    if (c.mtd) {
      bdtest::set_proc_mtd(kHeading + line(5, "\"bdinfo\""));
      bdtest::write_file("/dev/mtd5", "mtd5");
    }
    for (const auto *media : {&c.ubi, &c.block}) {
      for (const std::string &entry : *media) {
        const std::string node = entry.substr(0, entry.find('='));
        const std::string name = entry.substr(entry.find('=') + 1);
        const std::vector<unsigned char> content(node.begin(), node.end());
        if (media == &c.ubi) {
          bdtest::install_ubi_volume(content, node, name);
        } else {
          bdtest::install_block_partition(content, node, name);
        }
      }
    }
    if (c.work) bdtest::write_file("bdinfo", "work");
    EXPECT_EQ(opened("bdinfo"), BDINFO_MEDIA ? c.expected : c.mtd_and_file);
    const std::vector<std::string> log = BDINFO_MEDIA && *c.log != '\0'
                                             ? std::vector<std::string>{c.log}
                                             : std::vector<std::string>{};
    EXPECT_EQ(bdtest::take_log_messages(), log);
  }
}

// A block partition is found whatever its disk is called, the kernel's way
// of naming partitions ("sda1", "mmcblk0p2", and "sdp3" of the 16th disk)
// beside whole disks that have none, when the directory takes more than
// one read of the kernel's listing (100 disks), and when the disks are too
// many for the lookup's list of names (it then reads the directory entry
// by entry); a disk whose name ends in a 9 ("mmcblk9") takes a "p" as
// one ending in 0 does. A disk whose name ends in a sign ("vd-"), or in a "p" after
// one ("vd-p"), has its number right behind it.
TEST_F(Partition, BlockPartitionsByTheKernelsNames) {
  if (!BDINFO_MEDIA) GTEST_SKIP() << "built without the media lookup (BDINFO_MEDIA=OFF)";
  struct Case {
    const char *node;
    int disks;  // whole disks "loop0", "loop1", ... beside it
  } cases[] = {
      {"sda1", 8},    {"sdp3", 8},  {"mmcblk0p2", 8},   {"nvme0n1p1", 8},
      {"loop0p1", 8}, {"vda12", 0}, {"mmcblk1p1", 100}, {"mmcblk0p2", 400},
      {"vd-1", 8},    {"vd-p2", 8}, {"sdb9", 8},        {"mmcblk9p1", 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.node) + " beside " + std::to_string(c.disks) + " disks");
    bdtest::reset_platform();
    // The partition between two halves of the disks: tmpfs lists a
    // directory newest first or (since Linux 6.6) oldest first, so that
    // either way its entry comes after the disks that fill the lookup's
    // list and the first read of the listing.
    const std::string content = std::string("part ") + c.node;
    for (int i = 0; i < c.disks / 2; ++i) bdtest::install_block_disk("loop" + std::to_string(i));
    bdtest::install_block_partition(std::vector<unsigned char>(content.begin(), content.end()),
                                    c.node);
    for (int i = c.disks / 2; i < c.disks; ++i) {
      bdtest::install_block_disk("loop" + std::to_string(i));
    }
    bdtest::install_block_disk("zram0");
    bdtest::write_file("bdinfo", "work");
    EXPECT_EQ(opened("bdinfo"), content);
  }
  EXPECT_EQ(bdtest::take_log_messages(), std::vector<std::string>{});
}

// A caller whose standard input is closed: the lookup's listing of the
// block class may take descriptor 0, and still finds the partition (and
// gives the descriptor back).
TEST_F(Partition, BlockPartitionFoundWithStandardInputClosed) {
  if (!BDINFO_MEDIA) GTEST_SKIP() << "built without the media lookup (BDINFO_MEDIA=OFF)";
  const std::string content = "part vda1";
  bdtest::install_block_partition(std::vector<unsigned char>(content.begin(), content.end()),
                                  "vda1");
  bdtest::write_file("bdinfo", "work");
  const int kept = dup(0);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(0, close(0));
  const std::string got = opened("bdinfo");
  const bool zero_free = fcntl(0, F_GETFD) < 0;
  ASSERT_EQ(0, dup2(kept, 0));
  ASSERT_EQ(0, close(kept));
  EXPECT_EQ(got, content);
  EXPECT_TRUE(zero_free) << "descriptor 0 is given back";
}

// A partition whose uevent cannot be read (here a directory) names no
// partition, whichever entry of the listing comes first: the one named
// bdinfo beside them is found alone.
TEST_F(Partition, AnUnreadableUeventNamesNoPartition) {
  if (!BDINFO_MEDIA) GTEST_SKIP() << "built without the media lookup (BDINFO_MEDIA=OFF)";
  const std::string content = "part vdb2";
  bdtest::install_block_partition(std::vector<unsigned char>{'x'}, "vdb1", "other");
  bdtest::install_block_partition(std::vector<unsigned char>(content.begin(), content.end()),
                                  "vdb2");
  bdtest::install_block_partition(std::vector<unsigned char>{'y'}, "vdb3", "other");
  for (const char *entry : {"vdb1", "vdb3"}) {
    const std::string uevent = std::string("/sys/class/block/") + entry + "/uevent";
    ASSERT_EQ(0, unlink(uevent.c_str())) << uevent;
    ASSERT_EQ(0, mkdir(uevent.c_str(), 0755)) << uevent;
  }
  bdtest::write_file("bdinfo", "work");
  EXPECT_EQ(opened("bdinfo"), content);
  EXPECT_EQ(bdtest::take_log_messages(), std::vector<std::string>{});
}

// The node of a block partition is the one its uevent names (DEVNAME):
// the kernel's sysfs entry writes a '/' of the name as '!' ("cciss!c0d0p1"
// for "/dev/cciss/c0d0p1"). A DEVNAME too long for a device path is no
// partition the lookup can open, and the file is taken in its place.
TEST_F(Partition, BlockPartitionNodeFromItsUevent) {
  if (!BDINFO_MEDIA) GTEST_SKIP() << "built without the media lookup (BDINFO_MEDIA=OFF)";
  struct Case {
    const char *entry;
    std::string devname;
    const char *expected;
  } cases[] = {
      {"cciss!c0d0p1", "cciss/c0d0p1", "cciss"},
      {"vda1", "vdb1", "vdb1"},
      {"vda1", std::string(58, 'v') + "1", "work"},
      {"vda1", std::string(63, 'v') + "1", "work"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.devname);
    bdtest::reset_platform();
    bdtest::install_block_partition(std::vector<unsigned char>{'e', 'n', 't', 'r', 'y'}, c.entry);
    bdtest::write_file(std::string("/sys/class/block/") + c.entry + "/uevent",
                       "MAJOR=104\nMINOR=1\nDEVNAME=" + c.devname +
                           "\nDEVTYPE=partition\nPARTN=1\nPARTNAME=bdinfo\n");
    mkdir("/dev/cciss", 0755);
    if (strcmp(c.expected, "work") != 0) bdtest::write_file("/dev/" + c.devname, c.expected);
    bdtest::write_file("bdinfo", "work");
    EXPECT_EQ(opened("bdinfo"), c.expected);
  }
  EXPECT_EQ(bdtest::take_log_messages(), std::vector<std::string>{});
}

// A UBI volume's name is read up to 255 characters: a name of 255 is found
// whole, and of a longer name file the first 255 are the name.
TEST_F(Partition, UbiVolumeNamesOf255Characters) {
  if (!BDINFO_MEDIA) GTEST_SKIP() << "built without the media lookup (BDINFO_MEDIA=OFF)";
  const std::string name(255, 'n');
  for (const std::string &file : {name + "\n", name + "tail\n"}) {
    SCOPED_TRACE(file.size());
    bdtest::reset_platform();
    bdtest::install_ubi_volume(std::vector<unsigned char>{'u', 'b', 'i'}, "ubi0_2");
    bdtest::write_file("/sys/class/ubi/ubi0_2/name", file);
    EXPECT_EQ(opened(name.c_str()), "ubi");
    EXPECT_EQ(opened(name.substr(1).c_str()), "");
  }
}

// A UBI entry whose name file cannot be read (a volume going away) is no
// volume of any name, whether it is listed before or after the volume that
// has the name.
TEST_F(Partition, UbiEntryWithoutANameIsNoVolume) {
  if (!BDINFO_MEDIA) GTEST_SKIP() << "built without the media lookup (BDINFO_MEDIA=OFF)";
  for (const char *nameless : {"ubi0_0", "ubi0_2"}) {
    ASSERT_EQ(0, mkdir((std::string("/sys/class/ubi/") + nameless).c_str(), 0755));
    bdtest::write_file(std::string("/dev/") + nameless, "nameless");
    if (strcmp(nameless, "ubi0_0") == 0) {
      bdtest::install_ubi_volume(std::vector<unsigned char>{'u', 'b', 'i'}, "ubi0_1");
    }
  }
  EXPECT_EQ(opened("bdinfo"), "ubi");
  EXPECT_EQ(bdtest::take_log_messages(), std::vector<std::string>{});
}

// A kernel file read empty is an empty text: a UBI volume whose name file
// is empty is the one the empty name finds.
TEST_F(Partition, EmptyUbiVolumeName) {
  if (!BDINFO_MEDIA) GTEST_SKIP() << "built without the media lookup (BDINFO_MEDIA=OFF)";
  bdtest::install_ubi_volume(std::vector<unsigned char>{'u', 'b', 'i'}, "ubi0_2", "");
  bdtest::write_file("/sys/class/ubi/ubi0_2/name", "");
  EXPECT_EQ(opened(""), "ubi");
  EXPECT_EQ(opened("bdinfo"), "");
}

// The board loads from a UBI volume and from a block partition, and the
// write-back stores its field there (in place: the sandbox's devices are
// regular files), never in the working directory's file.
TEST_F(Partition, BoardOnTheOtherMedia) {
  BDTEST_REQUIRE_KEYS();
  if (!BDINFO_MEDIA) GTEST_SKIP() << "built without the media lookup (BDINFO_MEDIA=OFF)";
  const std::vector<unsigned char> image = bdtest::make_image(
      2, "mac = 00:11:22:33:44:55\nfuuid = 0123456789ABCDEF\n", "00:11:22:33:44:66");
  for (const bool ubi : {true, false}) {
    SCOPED_TRACE(ubi ? "UBI volume" : "block partition");
    bdtest::reset_platform();
    const std::string device = ubi ? bdtest::install_ubi_volume(image, "ubi0_3")
                                   : bdtest::install_block_partition(image, "mmcblk0p2");
    const std::vector<unsigned char> decoy(image.size(), 0xFF);
    bdtest::write_bytes("bdinfo", decoy);
    bdtest::write_file("/etc/rom_release", "");
    bdtest::write_file("/proc/sys/dev/flash_uuid", "0123456789ABCDEF\n");
    EXPECT_EQ(bdinfo_version(), 2);
    EXPECT_EQ(bdinfo_check(), 0);
    const std::vector<unsigned char> after = bdtest::read_bytes(device);
    ASSERT_EQ(after.size(), image.size());
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(std::equal(mac, mac + 6, after.begin() + 0xDE00)) << "the mac field repaired";
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0xDE00, image.begin()))
        << "nothing else changed";
    EXPECT_TRUE(bdtest::read_bytes("bdinfo") == decoy);
    // The repair's own line; no failure of the write-back.
    EXPECT_EQ(bdtest::take_log_messages(),
              std::vector<std::string>{"bdinfo:bdinfo_check(N)mac addr error\n"});
  }
}

TEST_F(Partition, OtherNamesAndModes) {
  bdtest::set_proc_mtd(std::string(kHeading) + line(2, "\"u-boot env\""));
  bdtest::write_file("/dev/mtd2", "env");
  EXPECT_EQ(opened("u-boot env"), "env");

  FILE *f = mtd_fopen("u-boot env", "r+");
  ASSERT_NE(f, nullptr);
  fputs("ENV", f);
  fclose(f);
  EXPECT_EQ(bdtest::read_file("/dev/mtd2"), "ENV");
}

// The stream's descriptor is the one fopen would give for the mode:
// close-on-exec only with "e", writable only with "+", and blocking (the
// lookup opens without waiting, then clears O_NONBLOCK).
TEST_F(Partition, StreamDescriptorFollowsTheMode) {
  bdtest::set_proc_mtd(std::string(kHeading) + line(2, "\"bdinfo\""));
  bdtest::write_file("/dev/mtd2", "dev2");
  struct Case {
    const char *mode;
    bool cloexec;
    int access;
  } cases[] = {
      {"r", false, O_RDONLY},
      {"re", true, O_RDONLY},
      {"r+", false, O_RDWR},
      {"r+e", true, O_RDWR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    FILE *f = mtd_fopen("bdinfo", c.mode);
    ASSERT_NE(f, nullptr);
    const int status = fcntl(fileno(f), F_GETFL);
    EXPECT_EQ((fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) != 0, c.cloexec);
    EXPECT_EQ(status & O_ACCMODE, c.access);
    EXPECT_EQ(status & O_NONBLOCK, 0) << "a blocking descriptor";
    fclose(f);
  }
}

// The working-directory file under each mode fopen knows: "w" and "a"
// create it, "x" refuses one that exists, and a mode fopen refuses opens
// nothing. What was written is read back from the file itself.
TEST_F(Partition, ModesOfTheWorkingDirectoryFile) {
  struct Case {
    const char *mode;
    bool exists;
    bool opens;
    const char *after;  // the file's content after writing "X", or "" with none
  } cases[] = {
      {"r", true, true, "old"},   {"r", false, false, ""},    {"r+", true, true, "Xld"},
      {"w", true, true, "X"},     {"w", false, true, "X"},    {"a", true, true, "oldX"},
      {"a+", false, true, "X"},   {"wx", true, false, "old"}, {"wx", false, true, "X"},
      {"w+xe", false, true, "X"}, {"q", true, false, "old"},  {"", true, false, "old"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.exists ? " over a file" : " without a file"));
    bdtest::reset_platform();
    if (c.exists) bdtest::write_file("bdinfo", "old");
    const mode_t mask = umask(022);
    FILE *f = mtd_fopen("bdinfo", c.mode);
    umask(mask);
    EXPECT_EQ(f != nullptr, c.opens);
    if (f != nullptr) {
      (void)fputs("X", f);
      fclose(f);
    }
    EXPECT_EQ(bdtest::read_file("bdinfo"), c.after);
    // A file the mode creates gets fopen's 0666 under the umask.
    struct stat st {};
    if (!c.exists && c.opens && stat("bdinfo", &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }
}

// A name as long as a line of the table can hold is found by its whole
// name; in a line one character longer it is not listed at all.
TEST_F(Partition, NamesThatFillTheLineBuffer) {
  for (size_t length : {4087u, 4088u}) {
    SCOPED_TRACE(length);
    bdtest::reset_platform();
    const std::string name(length, 'n');
    bdtest::set_proc_mtd(std::string(kHeading) + "mtd5: \"" + name + "\"\n");
    bdtest::write_file("/dev/mtd5", "dev5");
    EXPECT_EQ(opened(name.c_str()), length == 4087 ? "dev5" : "");
  }
}

TEST_F(Partition, NameTooLongForThePatternOpensNothing) {
  // The quoted pattern must fit 4,096 bytes; a longer name never matches by
  // a truncated prefix, and is not opened as a path either.
  const std::string name(4094, 'b');
  bdtest::set_proc_mtd(std::string(kHeading) + line(1, ("\"" + name.substr(0, 4000)).c_str()));
  bdtest::write_file("/dev/mtd1", "dev1");
  EXPECT_EQ(mtd_fopen(name.c_str(), "r"), nullptr);
  EXPECT_EQ(opened(std::string(4093, 'b').c_str()), "") << "fits, but nothing has that name";
  // As long, but a path that would open the file bdinfo here.
  std::string path;
  for (int i = 0; i < 2044; ++i) path += "./";
  path += "bdinfo";
  ASSERT_EQ(path.size(), 4094u);
  bdtest::write_file("bdinfo", "work");
  EXPECT_EQ(opened(path.c_str()), "") << "not opened as a path";
  EXPECT_EQ(opened(path.substr(2).c_str()), "work") << "4,092 characters fit";
}

// A stream that cannot be opened leaves errno telling why, as fopen's
// does: no such file, or a file of a kind never read (a FIFO).
TEST_F(Partition, AStreamNotOpenedTellsWhyInErrno) {
  ASSERT_EQ(opened("bdinfo"), "") << "no partition and no file of the name";
  errno = 0;
  EXPECT_EQ(mtd_fopen("bdinfo", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(0, mkfifo("bdinfo", 0600));
  errno = 0;
  EXPECT_EQ(mtd_fopen("bdinfo", "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Partition, NullArgumentsOpenNothing) {
  bdtest::write_file("bdinfo", "work");
  EXPECT_EQ(mtd_fopen(nullptr, "r"), nullptr);
  EXPECT_EQ(mtd_fopen("bdinfo", nullptr), nullptr);
}

}  // namespace
