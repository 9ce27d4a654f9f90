// Debug authorization against the shipped library, on the device's real
// paths inside the sandbox. The tokens are computed here from the build's
// provisioning suffix; neither they nor the hmac values are ever printed.
#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

using Lines = std::vector<std::string>;

const char kUuidPath[] = "/proc/sys/dev/flash_uuid";
const char kReleaseMarker[] = "/etc/rom_release";
const char kDevelopMarker[] = "/rom/etc/rom_develop";
const char kEtcToken[] = "/etc/rom_dbg";
const char kTmpToken[] = "/tmp/rom_dbg";

const std::string kHmac = "5f0e9c2a7b14d3e8";
const std::string kLongHmac(128, 'h');

// A character device that reads `content` and then its end: the slave of
// a pseudo-terminal in raw mode that returns at once (VMIN 0), its input
// queued from the master, bind-mounted over the file at `path` (so that it
// is no symlink there). The mount goes with the object.
class CharDevice {
 public:
  CharDevice(const char *path, const std::string &content) : path_(path) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      return;
    }
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave_ < 0 || tcgetattr(slave_, &mode) != 0) return;
    cfmakeraw(&mode);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(slave_, TCSANOW, &mode) != 0 ||
        write(master_, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      return;
    }
    // The terminal moves the bytes to the slave's queue asynchronously.
    int queued = 0;
    for (int i = 0; i < 2000 && queued < static_cast<int>(content.size()); ++i) {
      if (ioctl(slave_, TIOCINQ, &queued) != 0) return;
      if (queued < static_cast<int>(content.size())) usleep(1000);
    }
    bdtest::write_file(path, "");
    mounted_ = queued == static_cast<int>(content.size()) &&
               mount(name, path, nullptr, MS_BIND, nullptr) == 0;
  }
  ~CharDevice() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  CharDevice(const CharDevice &) = delete;
  CharDevice &operator=(const CharDevice &) = delete;
  bool ready() const { return mounted_; }

 private:
  std::string path_;
  int master_ = -1;
  int slave_ = -1;
  bool mounted_ = false;
};

class Debug : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
    ASSERT_EQ(bdtest::dbg_suffix().size(), 5u) << "the build's dbg_suffix setting";
  }
};

TEST_F(Debug, Table) {
  // What the identifier file holds.
  enum Uuid { kUsual, kNoFile, kSevenCharacters, kLong, kUsualOnDevice };
  // What a token file holds; kNone: no such file.
  enum Token {
    kNone,
    kCorrect,
    kCorrectNewline,
    kUppercase,
    kWrong,
    kShort,            // the first 63 digits of the correct token
    kLastDigitWrong,   // the correct token but for its 64th digit
    kUuidWithoutEol,   // made from the identifier without its line end
    kWholeLongUuid,    // made from all 200 bytes of a long identifier
    kFifo,             // a FIFO that nobody writes: opening it to read would wait
    kLinkToCorrect,    // a symlink to a file holding the correct token
    kCorrectOnDevice,  // a character device that reads the correct token
  };
  const std::string factory_board = "hmac = " + kHmac + "\nfactory = 0\n";
  const std::string board = "mac = 00:11:22:33:44:55\nhmac = " + kHmac + "\n";
  const std::string long_board = "hmac = " + kLongHmac + "\n";
  const std::string no_hmac = "factory = 1\nmac = 00:11:22:33:44:55\n";
  const std::string usual_uuid = "0123456789ABCDEFGHIJKLMNOPQRSTUV\n";
  std::string long_uuid;
  for (int i = 0; i < 200; ++i) long_uuid += static_cast<char>('A' + i % 26);

  struct Case {
    const char *name;
    std::string records;  // empty: no image on flash
    Uuid uuid;
    bool release;
    bool develop;
    Token etc;
    Token tmp;
    int result;
    // The image's version, and the 12 bytes behind its payload (nullptr:
    // as made).
    int version = 2;
    const char *gap = nullptr;
  } cases[] = {
      {"factory board on release firmware", factory_board, kUsual, true, false, kNone, kNone, 0},
      {"factory board, no identifier", factory_board, kNoFile, false, true, kNone, kNone, -1},
      {"factory board, identifier of 7", factory_board, kSevenCharacters, false, true, kNone, kNone,
       -1},
      {"no hmac, factory 1, development", no_hmac, kUsual, false, true, kCorrect, kNone, -1},
      {"no image, development", "", kUsual, false, true, kNone, kNone, -1},
      {"release, correct token", board, kUsual, true, false, kCorrect, kCorrect, -1},
      {"release and development", board, kUsual, true, true, kNone, kNone, -1},
      {"development, no token", board, kUsual, false, true, kNone, kNone, 0},
      {"no token", board, kUsual, false, false, kNone, kNone, -1},
      {"correct token in /etc", board, kUsual, false, false, kCorrect, kNone, 0},
      {"correct token in /tmp only", board, kUsual, false, false, kNone, kCorrect, 0},
      {"token and a newline", board, kUsual, false, false, kCorrectNewline, kNone, -1},
      {"uppercase token", board, kUsual, false, false, kUppercase, kNone, -1},
      {"63 digits of the token", board, kUsual, false, false, kShort, kNone, -1},
      {"the token's last digit wrong", board, kUsual, false, false, kLastDigitWrong, kNone, -1},
      {"wrong in /etc, correct in /tmp", board, kUsual, false, false, kWrong, kCorrect, -1},
      {"token of the identifier without its line end", board, kUsual, false, false, kUuidWithoutEol,
       kNone, -1},
      {"long identifier and hmac, token of 128 bytes", long_board, kLong, false, false, kCorrect,
       kNone, 0},
      {"long identifier, token of all of it", long_board, kLong, false, false, kWholeLongUuid,
       kNone, -1},
      // Planted files are no tokens, and never a wait.
      {"FIFO in /tmp", board, kUsual, false, false, kNone, kFifo, -1},
      {"FIFO in /etc, correct token in /tmp", board, kUsual, false, false, kFifo, kCorrect, -1},
      {"symlink in /tmp to the correct token", board, kUsual, false, false, kNone, kLinkToCorrect,
       -1},
      // Only a regular file is a token or the flash identifier: a device
      // that reads the right bytes is neither.
      {"character device in /tmp reading the correct token", board, kUsual, false, false, kNone,
       kCorrectOnDevice, -1},
      {"character device in /etc reading the correct token, correct in /tmp", board, kUsual, false,
       false, kCorrectOnDevice, kCorrect, -1},
      {"factory board, identifier on a character device", factory_board, kUsualOnDevice, true,
       false, kNone, kNone, -1},
      // A record line behind a payload filled to its last byte is no
      // record: the board is no factory board.
      {"version 2, \"factory = 1\" behind the payload, release firmware",
       bdtest::filling_the_payload(board), kUsual, true, false, kNone, kNone, -1, 2,
       "factory = 1\n"},
      {"version 1, \"factory = 1\" behind the payload, release firmware",
       bdtest::filling_the_payload(board), kUsual, true, false, kNone, kNone, -1, 1,
       "factory = 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    const bool long_inputs = c.uuid == kLong;
    const std::string uuid = long_inputs ? long_uuid : usual_uuid;
    const std::string hmac = long_inputs ? kLongHmac : kHmac;
    if (!c.records.empty()) {
      bdtest::install_partition(c.gap == nullptr
                                    ? bdtest::make_image(c.version, c.records)
                                    : bdtest::make_image_with_gap(c.version, c.records, c.gap));
    }
    if (c.uuid == kSevenCharacters) bdtest::write_file(kUuidPath, "0123456");
    if (c.uuid == kUsual || c.uuid == kLong) bdtest::write_file(kUuidPath, uuid);
    std::vector<std::unique_ptr<CharDevice>> devices;
    const auto device = [&](const char *path, const std::string &content) {
      devices.push_back(std::make_unique<CharDevice>(path, content));
      ASSERT_TRUE(devices.back()->ready()) << "a pseudo-terminal mounted at " << path;
    };
    if (c.uuid == kUsualOnDevice) device(kUuidPath, uuid);
    if (c.release) bdtest::write_file(kReleaseMarker, "");
    if (c.develop) bdtest::write_file(kDevelopMarker, "");

    std::string correct = bdtest::debug_token(uuid.substr(0, 128), hmac);
    auto token_text = [&](Token token) {
      switch (token) {
        case kCorrect:
          return correct;
        case kCorrectNewline:
          return correct + "\n";
        case kUppercase: {
          std::string upper = correct;
          for (char &ch : upper) ch = static_cast<char>(toupper(ch));
          return upper;
        }
        case kWrong:
          return bdtest::debug_token(uuid, "another hmac");
        case kShort:
          return correct.substr(0, 63);
        case kLastDigitWrong:
          return correct.substr(0, 63) + (correct[63] == '0' ? "1" : "0");
        case kUuidWithoutEol:
          return bdtest::debug_token(uuid.substr(0, uuid.size() - 1), hmac);
        case kWholeLongUuid:
          return bdtest::debug_token(uuid, hmac);
        case kNone:
        case kFifo:
        case kLinkToCorrect:
        case kCorrectOnDevice:
          break;
      }
      return std::string();
    };
    auto plant = [&](const char *path, Token token) {
      if (token == kFifo) {
        ASSERT_EQ(0, mkfifo(path, 0666));
      } else if (token == kLinkToCorrect) {
        bdtest::write_file("/token-target", correct);
        ASSERT_EQ(0, symlink("/token-target", path));
      } else if (token == kCorrectOnDevice) {
        device(path, correct);
      } else if (token != kNone) {
        bdtest::write_file(path, token_text(token));
      }
    };
    plant(kEtcToken, c.etc);
    plant(kTmpToken, c.tmp);
    if (HasFatalFailure()) return;

    alarm(10);  // a read that waits for ever ends the suite, failing it
    EXPECT_EQ(bdinfo_check_dbg(), c.result);
    alarm(0);
    // Nothing of the token's making is logged; only a failed load is.
    const Lines log = bdtest::take_log_messages();
    if (!c.records.empty()) {
      EXPECT_EQ(log, Lines{});
    }
  }
}

}  // namespace
