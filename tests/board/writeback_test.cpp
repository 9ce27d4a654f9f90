// The write-back of bdinfo_ori to the "bdinfo" partition, with write(2)
// faults injected at the link boundary of this test binary (--wrap=write
// applies to the library objects linked into it, not to the shipped
// library).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "sandbox.h"

extern "C" ssize_t __real_write(int fd, const void *buffer, size_t count);  // NOLINT

namespace {

// How the wrapped write behaves while armed (only around the call under
// test, so that the test's own writes pass through untouched).
struct Faults {
  bool armed = false;
  int eintr_first = 0;   // fail this many calls with EINTR first
  size_t cap = 0;        // write at most this many bytes per call (0: all)
  int fail_at_call = 0;  // from this call on (1-based) ...
  int fail_errno = 0;    // ... fail with this errno, or return 0 when 0
  int calls = 0;
} g_faults;

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buffer, size_t count) {  // NOLINT
  Faults &f = g_faults;
  if (!f.armed) return __real_write(fd, buffer, count);
  ++f.calls;
  if (f.eintr_first > 0) {
    --f.eintr_first;
    errno = EINTR;
    return -1;
  }
  if (f.fail_at_call > 0 && f.calls >= f.fail_at_call) {
    if (f.fail_errno == 0) return 0;
    errno = f.fail_errno;
    return -1;
  }
  if (f.cap > 0 && count > f.cap) count = f.cap;
  return __real_write(fd, buffer, count);
}

namespace {

using Lines = std::vector<std::string>;
const Lines kOpenFailed = {"bdinfo:bdinfo_write_to_dev(N)write to bdinfo error\n",
                           "bdinfo:__bdinfo_write(N)write to bdinfo failed\n"};
const Lines kWriteFailed = {"bdinfo:__bdinfo_write(N)write to bdinfo failed\n"};

class WriteBack : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    bdtest::reset_platform();
    g_faults = Faults{};
    for (size_t i = 0; i < BDINFO_SIZE; ++i) bdinfo_ori[i] = static_cast<unsigned char>(i * 7);
    image_.assign(bdinfo_ori, bdinfo_ori + BDINFO_SIZE);
  }
  std::vector<unsigned char> image_;
};

TEST_F(WriteBack, Table) {
  struct Case {
    const char *name;
    Faults faults;
    int result;
    bool whole_image;
    Lines log;
  } cases[] = {
      {"one write", {}, 0, true, {}},
      {"EINTR retried", {true, 3, 0, 0, 0, 0}, 0, true, {}},
      {"partial writes continued", {true, 0, 1000, 0, 0, 0}, 0, true, {}},
      {"EINTR between partial writes", {true, 1, 4096, 0, 0, 0}, 0, true, {}},
      {"EIO after a partial write", {true, 0, 1000, 3, EIO, 0}, -1, false, kWriteFailed},
      {"ENOSPC at once", {true, 0, 0, 1, ENOSPC, 0}, -1, false, kWriteFailed},
      {"zero-length write before the end", {true, 0, 1000, 2, 0, 0}, -1, false, kWriteFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = bdtest::install_partition(std::vector<unsigned char>(10, 0));
    g_faults = c.faults;
    g_faults.armed = true;
    const int result = __bdinfo_write();
    g_faults.armed = false;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(bdtest::take_log_messages(), c.log);
    if (c.whole_image) {
      EXPECT_EQ(bdtest::read_bytes(device), image_);
    }
  }
}

TEST_F(WriteBack, WritesTheFileInTheWorkingDirectoryWithoutAPartition) {
  bdtest::write_file("bdinfo", "old");
  EXPECT_EQ(__bdinfo_write(), 0);
  EXPECT_EQ(bdtest::read_bytes("bdinfo"), image_);
}

TEST_F(WriteBack, NothingToOpenLogsBothLines) {
  EXPECT_EQ(__bdinfo_write(), -1);
  EXPECT_EQ(bdtest::take_log_messages(), kOpenFailed);
  EXPECT_FALSE(bdtest::file_exists("bdinfo")) << "the write-back never creates the image";
}

TEST_F(WriteBack, ListedPartitionWithoutDeviceNodesFails) {
  bdtest::set_proc_mtd("mtd3: 00010000 00001000 \"bdinfo\"\n");
  bdtest::write_file("bdinfo", "old");
  EXPECT_EQ(__bdinfo_write(), -1);
  EXPECT_EQ(bdtest::take_log_messages(), kOpenFailed);
  EXPECT_EQ(bdtest::read_file("bdinfo"), "old");
}

}  // namespace
