// The write-back of bdinfo_ori to the "bdinfo" partition, with write(2)
// faults injected into the library objects linked into this test binary
// (faults.h; never into the shipped library).
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "faults.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

// How the write-back's write(2) calls behave while armed (only around the
// call under test, so that the test's own writes pass through untouched).
struct WriteFaults : bdtest::FaultPlan {
  int eintr_first = 0;   // fail this many calls with EINTR first
  size_t cap = 0;        // write at most this many bytes per call (0: all)
  int fail_at_call = 0;  // from this call on (1-based) ...
  int fail_errno = 0;    // ... fail with this errno, or return 0 when 0
  int calls = 0;

  bool any() const { return eintr_first > 0 || cap > 0 || fail_at_call > 0; }

  bdtest::Answer on_write(int fd, const void *buffer, size_t count, ssize_t *result) override {
    ++calls;
    if (eintr_first > 0) {
      --eintr_first;
      errno = EINTR;
      *result = -1;
      return bdtest::Answer::kFault;
    }
    if (fail_at_call > 0 && calls >= fail_at_call) {
      errno = fail_errno;
      *result = fail_errno == 0 ? 0 : -1;
      return bdtest::Answer::kFault;
    }
    if (cap == 0 || count <= cap) return bdtest::Answer::kPass;
    *result = bdtest::real_write(fd, buffer, cap);
    return bdtest::Answer::kFault;
  }
};

using Lines = std::vector<std::string>;
const Lines kOpenFailed = {"bdinfo:bdinfo_write_to_dev(N)write to bdinfo error\n",
                           "bdinfo:__bdinfo_write(N)write to bdinfo failed\n"};
const Lines kWriteFailed = {"bdinfo:__bdinfo_write(N)write to bdinfo failed\n"};

class WriteBack : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    bdtest::reset_platform();
    for (size_t i = 0; i < BDINFO_SIZE; ++i) bdinfo_ori[i] = static_cast<unsigned char>(i * 7);
    image_.assign(bdinfo_ori, bdinfo_ori + BDINFO_SIZE);
  }
  std::vector<unsigned char> image_;
};

WriteFaults fault(int eintr_first, size_t cap, int fail_at_call, int fail_errno) {
  WriteFaults f;
  f.eintr_first = eintr_first;
  f.cap = cap;
  f.fail_at_call = fail_at_call;
  f.fail_errno = fail_errno;
  return f;
}

TEST_F(WriteBack, Table) {
  struct Case {
    const char *name;
    WriteFaults faults;
    int result;
    bool whole_image;
    Lines log;
  } cases[] = {
      {"one write", {}, 0, true, {}},
      {"EINTR retried", fault(3, 0, 0, 0), 0, true, {}},
      {"partial writes continued", fault(0, 1000, 0, 0), 0, true, {}},
      {"EINTR between partial writes", fault(1, 4096, 0, 0), 0, true, {}},
      {"EIO after a partial write", fault(0, 1000, 3, EIO), -1, false, kWriteFailed},
      {"ENOSPC at once", fault(0, 0, 1, ENOSPC), -1, false, kWriteFailed},
      {"zero-length write before the end", fault(0, 1000, 2, 0), -1, false, kWriteFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = bdtest::install_partition(std::vector<unsigned char>(10, 0));
    WriteFaults faults = c.faults;
    int result = 0;
    int injected = 0;
    {
      bdtest::ArmedFaults armed(faults);
      result = __bdinfo_write();
      injected = armed.injected();
    }
    EXPECT_EQ(injected > 0, c.faults.any()) << injected << " faults injected";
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
