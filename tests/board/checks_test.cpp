// The board consistency checks against the shipped library, on the
// device's real paths inside the sandbox: the flash identifier binding, the
// repair of the plain MAC copy on release firmware, and the signature slot.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

using namespace bdtest::layout;
using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

const char kUuidPath[] = "/proc/sys/dev/flash_uuid";
const char kReleaseMarker[] = "/etc/rom_release";

// The identifier of the chip the boards below were made for, as the kernel
// publishes it (with a line end), its record, and a chip of another board.
const std::string kUuid = "0123456789ABCDEFGHIJKLMNOPQRSTUV\n";
const std::string kFuuidRecord = "fuuid = 0123456789ABCDEFGHIJKLMNOPQRSTUV\n";
const std::string kOtherUuid = "FEDCBA9876543210\n";

const Lines kMacError = {"bdinfo:bdinfo_check(N)mac addr error\n"};

// Where two images differ first, instead of 56,982 bytes of output.
testing::AssertionResult SameBytes(const Bytes &actual, const Bytes &expected) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << "size " << actual.size() << ", expected " << expected.size();
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      return testing::AssertionFailure() << "first difference at offset " << i << ": "
                                         << int{actual[i]} << ", expected " << int{expected[i]};
    }
  }
  return testing::AssertionSuccess();
}

Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  return bytes;
}

class Checks : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }

  // Puts a board with `records` and the plain mac field `mac` on flash and
  // returns its image.
  Bytes install(const std::string &records, const std::string &mac = "00:11:22:33:44:55",
                int version = 2) {
    Bytes image = bdtest::make_image(version, records, mac);
    device_ = bdtest::install_partition(image);
    return image;
  }
  // An image that no longer verifies: one payload byte flipped.
  Bytes install_corrupt(const std::string &records, const std::string &mac) {
    Bytes image = bdtest::make_image(2, records, mac);
    image[kPayloadOffset + 100] ^= 0x01;
    device_ = bdtest::install_partition(image);
    return image;
  }
  Bytes flash() const { return bdtest::read_bytes(device_); }

  std::string device_;
};

TEST_F(Checks, IdentifierCandidates) {
  // 69 distinct characters: positions are recognizable in the candidates.
  const std::string chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/-_.,~@";
  ASSERT_EQ(chars.size(), 70u);
  const std::string uuid70 = chars.substr(0, 69) + "\n";
  const std::string c70 = uuid70.substr(0, 5) + uuid70.substr(25, 14) + uuid70.substr(57, 12);
  ASSERT_EQ(c70, "abcdezABCDEFGHIJKLM56789+/-_.,~");
  // With 69 characters C ends in the line end; with 68 there is no C,
  // though its first 29 characters would still be there.
  const std::string uuid69 = chars.substr(0, 68) + "\n";
  const std::string uuid68 = chars.substr(0, 67) + "\n";
  const std::string c69_head = c70.substr(0, 30);
  const std::string c68_head = c70.substr(0, 29);
  // The identifier is read up to a field's 128 characters.
  const std::string uuid128 = chars + chars.substr(0, 58);

  struct Case {
    const char *name;
    bool has_file;
    int result;
    std::string uuid;
    std::string records;
  } cases[] = {
      {"U without its line end", true, 0, kUuid, kFuuidRecord},
      {"candidate B", true, 0, kUuid, "fuuid = 0123456789ADEFGHIJKLMNOPQFF\n"},
      {"first half of U", true, 0, kUuid, "fuuid = 0123456789ABCDEF\n"},
      {"longer than U", true, -1, kUuid, "fuuid = 0123456789ABCDEFGHIJKLMNOPQRSTUVW\n"},
      {"longer than B", true, -1, kUuid, "fuuid = 0123456789ADEFGHIJKLMNOPQFFF\n"},
      {"B keeping position 12", true, -1, kUuid, "fuuid = 0123456789ACDEF\n"},
      {"another chip", true, -1, kOtherUuid, kFuuidRecord},
      {"70 characters, C", true, 0, uuid70, "fuuid = " + c70 + "\n"},
      {"71 characters, C and position 69", true, -1, chars + "\n", "fuuid = " + c70 + "@\n"},
      {"69 characters, C", true, 0, uuid69, "fuuid = " + c69_head + "\n"},
      {"68 characters, no C", true, -1, uuid68, "fuuid = " + c68_head + "\n"},
      {"8 characters", true, 0, "01234567", "fuuid = 01234567\n"},
      {"7 characters", true, -1, "0123456", "fuuid = 0123456\n"},
      {"7 characters and a line end", true, 0, "0123456\n", "fuuid = 0123456\n"},
      {"the first 128 characters", true, 0, uuid128 + "tail\n", "fuuid = " + uuid128 + "\n"},
      {"no identifier file", false, -1, "", kFuuidRecord},
      {"no fuuid record", true, -1, kUuid, "mac = 00:11:22:33:44:55\nfactory = 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    install(c.records);
    if (c.has_file) bdtest::write_file(kUuidPath, c.uuid);
    EXPECT_EQ(bdinfo_check_uuid(), c.result);
    EXPECT_EQ(bdtest::take_log_messages(), Lines{});
  }

  bdtest::reset_platform();
  bdtest::write_file(kUuidPath, kUuid);
  EXPECT_EQ(bdinfo_check_uuid(), -1) << "no image on flash";
}

// Reports whether the watched path was opened since the last call.
bool opened(int inotify_fd) {
  alignas(inotify_event) char events[4096];
  bool any = false;
  while (read(inotify_fd, events, sizeof events) > 0) any = true;
  return any;
}

TEST_F(Checks, CheckOffReleaseFirmwareLeavesFlashAlone) {
  install(kFuuidRecord);
  // The partition's device node becomes a directory: opening it succeeds
  // and reading it fails, so a load would show up both as an open on the
  // watch and as the loader's log lines.
  ASSERT_EQ(unlink(device_.c_str()), 0);
  ASSERT_EQ(mkdir(device_.c_str(), 0755), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, device_.c_str(), IN_OPEN), 0) << strerror(errno);

  EXPECT_EQ(bdinfo_check(), 0);
  EXPECT_FALSE(opened(watch));
  EXPECT_EQ(bdtest::take_log_messages(), Lines{});

  // The same board on release firmware is loaded, and fails.
  bdtest::write_file(kReleaseMarker, "");
  EXPECT_EQ(bdinfo_check(), -1);
  EXPECT_TRUE(opened(watch));
  EXPECT_EQ(bdtest::take_log_messages(), (Lines{"bdinfo:__bdinfo_read(N)read from bdinfo failed\n",
                                                "bdinfo:bdinfo_read(N)error\n"}));
  close(watch);
}

TEST_F(Checks, CheckRepairsPlainMac) {
  struct Case {
    const char *name;
    int version;
    std::string uuid;
    int result;
  } cases[] = {
      {"version 2, this chip", 2, kUuid, 0},
      {"version 1, another chip", 1, kOtherUuid, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    Bytes image =
        install("mac = 00-11-22-33-44-55\n" + kFuuidRecord, "00:11:22:33:44:66", c.version);
    bdtest::write_file(kReleaseMarker, "");
    bdtest::write_file(kUuidPath, c.uuid);

    EXPECT_EQ(bdinfo_check(), c.result);
    EXPECT_EQ(bdtest::take_log_messages(), kMacError);
    // Only the mac field changed, so the image still verifies.
    image[kMacOffset + 5] = 0x55;
    EXPECT_TRUE(SameBytes(flash(), image));
    EXPECT_EQ(bdinfo_version(), c.version);

    // Repaired for good: the next check finds nothing to do.
    EXPECT_EQ(bdinfo_check(), c.result);
    EXPECT_EQ(bdtest::take_log_messages(), Lines{});
    EXPECT_TRUE(SameBytes(flash(), image));
  }
}

TEST_F(Checks, CheckWithoutRepair) {
  struct Case {
    const char *name;
    std::string records;
    std::string mac_field;
    bool corrupt;
    int result;
  } cases[] = {
      // Without a mac record only the factory rule applies, not the chip.
      {"factory 1, no mac", "factory = 1\n", "00:11:22:33:44:66", false, 0},
      {"factory 0, no mac", "factory = 0\n" + kFuuidRecord, "00:11:22:33:44:55", false, -1},
      {"factory yes, no mac", "factory = yes\n" + kFuuidRecord, "00:11:22:33:44:55", false, -1},
      {"factory 10, no mac", "factory = 10\n" + kFuuidRecord, "00:11:22:33:44:55", false, -1},
      {"neither mac nor factory", kFuuidRecord, "00:11:22:33:44:55", false, -1},
      {"mac agrees, this chip", "mac = 00:11:22:33:44:55\n" + kFuuidRecord, "00:11:22:33:44:55",
       false, 0},
      {"mac agrees, factory 1, another chip",
       "mac = 00:11:22:33:44:55\nfactory = 1\nfuuid = FEDCBA9876543211\n", "00:11:22:33:44:55",
       false, -1},
      {"mac record of five pairs", "mac = 00:11:22:33:44\nfactory = 1\n" + kFuuidRecord,
       "00:11:22:33:44:00", false, -1},
      {"image does not verify", "mac = 00:11:22:33:44:55\n" + kFuuidRecord, "00:11:22:33:44:66",
       true, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    const Bytes image =
        c.corrupt ? install_corrupt(c.records, c.mac_field) : install(c.records, c.mac_field);
    bdtest::write_file(kReleaseMarker, "");
    bdtest::write_file(kUuidPath, kUuid);

    EXPECT_EQ(bdinfo_check(), c.result);
    EXPECT_TRUE(SameBytes(flash(), image));
    const Lines log = bdtest::take_log_messages();
    if (!c.corrupt) {
      EXPECT_EQ(log, Lines{});
    }
  }
}

TEST_F(Checks, Signature) {
  const std::string valid = bdtest::base64(pattern(128));
  ASSERT_EQ(valid.size(), 172u);
  const std::string short_sig = bdtest::base64(pattern(96));
  const std::string longest = bdtest::base64(pattern(255));
  ASSERT_EQ(longest.size(), 340u);
  const std::string overlong = bdtest::base64(pattern(258));
  // The decoder skips leading blanks and a line end behind the text: both
  // decode to the 128 bytes, but the second is one character longer than
  // the scratch area allows.
  const std::string padded_340 = std::string(168, ' ') + valid;
  const std::string padded_341 = padded_340 + "\n";

  struct Case {
    const char *name;
    std::string uuid;
    const char *text;
    int result;
    bool corrupt;
    bool stored;
  } cases[] = {
      // A board of this chip keeps its image, whatever the argument.
      {"this chip, valid", kUuid, valid.c_str(), 0, false, false},
      {"this chip, not Base64", kUuid, "not Base64!", 0, false, false},
      {"this chip, overlong", kUuid, overlong.c_str(), 0, false, false},
      // A NULL text is refused like every NULL argument, before the board is looked at.
      {"this chip, NULL", kUuid, nullptr, -1, false, false},
      {"96 bytes", kOtherUuid, short_sig.c_str(), -1, false, false},
      {"255 bytes in 340 characters", kOtherUuid, longest.c_str(), -1, false, false},
      {"overlong", kOtherUuid, overlong.c_str(), -1, false, false},
      {"valid in 341 characters", kOtherUuid, padded_341.c_str(), -1, false, false},
      {"not Base64", kOtherUuid, "@@@@", -1, false, false},
      {"empty", kOtherUuid, "", -1, false, false},
      {"NULL", kOtherUuid, nullptr, -1, false, false},
      {"image does not verify", kOtherUuid, valid.c_str(), -1, true, false},
      // Stored; the chip still differs, so the second check fails again.
      {"valid, another chip", kOtherUuid, valid.c_str(), -1, false, true},
      {"valid in 340 characters", kOtherUuid, padded_340.c_str(), -1, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    Bytes image =
        c.corrupt ? install_corrupt(kFuuidRecord, "00:11:22:33:44:55") : install(kFuuidRecord);
    bdtest::write_file(kUuidPath, c.uuid);

    EXPECT_EQ(bdinfo_signature(c.text), c.result);
    if (c.stored) {
      const Bytes signature = pattern(kSigSlotSize);
      std::copy(signature.begin(), signature.end(), image.begin() + kSigSlotOffset);
    }
    EXPECT_TRUE(SameBytes(flash(), image));
    const Lines log = bdtest::take_log_messages();
    if (!c.corrupt) {
      EXPECT_EQ(log, Lines{});
    }
  }
}

// The partition device, bound read-only over itself: opening it for
// writing fails with EROFS, for root as for anyone, while reads work.
class ReadOnlyDevice {
 public:
  explicit ReadOnlyDevice(const std::string &path) : path_(path) {
    mounted_ = mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_) {
      ok_ = mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    error_ = errno;
  }
  ~ReadOnlyDevice() {
    if (mounted_) (void)umount2(path_.c_str(), MNT_DETACH);
  }
  ReadOnlyDevice(const ReadOnlyDevice &) = delete;
  ReadOnlyDevice &operator=(const ReadOnlyDevice &) = delete;
  bool ok() const { return ok_; }
  int error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  bool ok_ = false;
  int error_ = 0;
};

// While alive, no write of this process to a regular file succeeds: with
// a file size limit of 0 every write at offset 0 fails with EFBIG (root is
// bound by the limit too), but opening and reading work. SIGXFSZ, which
// the kernel sends with the failure, is ignored meanwhile.
class NoFileWrites {
 public:
  NoFileWrites() {
    (void)getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    (void)setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileWrites() {
    (void)setrlimit(RLIMIT_FSIZE, &saved_);
    (void)signal(SIGXFSZ, old_handler_);
  }
  NoFileWrites(const NoFileWrites &) = delete;
  NoFileWrites &operator=(const NoFileWrites &) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(Checks, FailedWriteBack) {
  const std::string valid = bdtest::base64(pattern(128));
  const Lines open_failed = {"bdinfo:bdinfo_write_to_dev(N)write to bdinfo error\n",
                             "bdinfo:__bdinfo_write(N)write to bdinfo failed\n"};
  const Lines write_failed = {"bdinfo:__bdinfo_write(N)write to bdinfo failed\n"};
  enum Fault { kReadOnlyDevice, kWritesFail };
  enum Operation { kCheck, kSignature };
  struct Case {
    const char *name;
    Fault fault;
    Operation operation;
    Lines log;
  } cases[] = {
      {"check, device not writable", kReadOnlyDevice, kCheck, kMacError},
      {"check, writes fail", kWritesFail, kCheck, kMacError},
      {"signature, device not writable", kReadOnlyDevice, kSignature, {}},
      {"signature, writes fail", kWritesFail, kSignature, {}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Lines &fault_log = c.fault == kReadOnlyDevice ? open_failed : write_failed;
    c.log.insert(c.log.end(), fault_log.begin(), fault_log.end());
    bdtest::reset_platform();
    // For the check the chip matches, so only the failed repair can make
    // the result -1.
    const Bytes image = install("mac = 00:11:22:33:44:55\n" + kFuuidRecord, "00:11:22:33:44:66");
    bdtest::write_file(kReleaseMarker, "");
    bdtest::write_file(kUuidPath, c.operation == kCheck ? kUuid : kOtherUuid);

    int result = 0;
    if (c.fault == kReadOnlyDevice) {
      ReadOnlyDevice read_only(device_);
      ASSERT_TRUE(read_only.ok()) << strerror(read_only.error());
      result = c.operation == kCheck ? bdinfo_check() : bdinfo_signature(valid.c_str());
    } else {
      NoFileWrites no_writes;
      result = c.operation == kCheck ? bdinfo_check() : bdinfo_signature(valid.c_str());
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(bdtest::take_log_messages(), c.log);
    EXPECT_TRUE(SameBytes(flash(), image));
  }
}

}  // namespace
