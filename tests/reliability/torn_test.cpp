// Power cuts during the write-back. The library's objects are linked into
// this binary with their write(2) calls wrapped (faults.h); a cut after k
// bytes lets the first k bytes of the write-back reach the partition and
// fails every write after them with EIO, as a device that lost power
// would. For the mac repair of bdinfo_check and for bdinfo_signature, on
// images of both versions, and for every k from 0 to the bytes the whole
// write-back writes, the partition must afterwards still load and verify
// with the same records, and differ from the image before only in bytes of
// the mac field and the sig_slot, each old or new.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "faults.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"
#include "scenes.h"

namespace {

// Lets `budget` bytes through, then fails every write with EIO.
struct Cut : bdtest::FaultPlan {
  explicit Cut(size_t bytes) : budget(bytes) {}

  bdtest::Answer on_write(int fd, const void *buffer, size_t count, ssize_t *result) override {
    if (budget == 0) {
      errno = EIO;
      *result = -1;
      return bdtest::Answer::kFault;
    }
    const bool cut = count > budget;
    *result = bdtest::real_write(fd, buffer, cut ? budget : count);
    if (*result > 0) budget -= static_cast<size_t>(*result);
    written += *result > 0 ? static_cast<size_t>(*result) : 0;
    return cut ? bdtest::Answer::kFault : bdtest::Answer::kDone;
  }

  size_t budget;
  size_t written = 0;  // bytes that reached the device
};

using bdtest::Bytes;

bool in(size_t i, size_t offset, size_t size) { return i >= offset && i < offset + size; }

std::string listing() {
  static char text[BDINFO_LIST_SIZE];
  if (bdinfo_list_entry(text) != 0) return "(does not load)";
  return text;
}

struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
  const char *name;
  int version;
  std::string plain_mac;
  const char *uuid;
  bool release;
  int (*call)();
};

TEST(TornWriteBack, EveryCutLeavesALoadableImage) {
  BDTEST_REQUIRE_SANDBOX();
  BDTEST_REQUIRE_KEYS();
  const Case cases[] = {
      {"mac repair, version 1", 1, "66:55:44:33:22:11", bdtest::kUuid, true,
       [] { return bdinfo_check(); }},
      {"mac repair, version 2", 2, "66:55:44:33:22:11", bdtest::kUuid, true,
       [] { return bdinfo_check(); }},
      {"signature, version 1", 1, "00:11:22:33:44:55", bdtest::kOtherUuid, false,
       [] { return bdinfo_signature(bdtest::signature_text().c_str()); }},
      {"signature, version 2", 2, "00:11:22:33:44:55", bdtest::kOtherUuid, false,
       [] { return bdinfo_signature(bdtest::signature_text().c_str()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    const Bytes before = bdtest::put_board(c.version, c.plain_mac);
    bdtest::write_file("/proc/sys/dev/flash_uuid", c.uuid);
    if (c.release) bdtest::write_file("/etc/rom_release", "");
    const std::string records = listing();
    ASSERT_NE(records, "(does not load)");

    // The whole write-back, uncut: what it writes, and how many bytes.
    Cut uncut(SIZE_MAX);
    {
      bdtest::ArmedFaults armed(uncut);
      ASSERT_NE(c.call(), 99);
      ASSERT_EQ(armed.injected(), 0);
    }
    ASSERT_GT(uncut.written, 0u);
    const Bytes after = bdtest::flash();
    ASSERT_NE(after, before) << "the operation writes";
    (void)bdtest::take_log_messages();

    std::map<Bytes, bool> verified;  // flash content -> loads with the records
    for (size_t k = 0; k <= uncut.written; ++k) {
      SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
      bdtest::write_bytes("/dev/mtd3", before);
      Cut cut(k);
      {
        bdtest::ArmedFaults armed(cut);
        (void)c.call();
        // Every cut short of the whole write-back is reached.
        ASSERT_EQ(armed.injected() > 0, k < uncut.written);
      }
      (void)bdtest::take_log_messages();

      const Bytes torn = bdtest::flash();
      ASSERT_EQ(torn.size(), before.size());
      for (size_t i = 0; i < torn.size(); ++i) {
        const bool field = in(i, bdtest::layout::kMacOffset, 6) ||
                           in(i, bdtest::layout::kSigSlotOffset, bdtest::layout::kSigSlotSize);
        if (torn[i] == before[i]) continue;
        ASSERT_TRUE(field && torn[i] == after[i]) << "byte " << i << " changed";
      }
      auto known = verified.find(torn);
      if (known == verified.end()) {
        const bool ok = bdinfo_version() == c.version && listing() == records;
        known = verified.emplace(torn, ok).first;
        (void)bdtest::take_log_messages();
      }
      ASSERT_TRUE(known->second) << "the partition no longer loads with its records";
    }
    std::cout << c.name << ": " << uncut.written + 1 << " cuts, " << verified.size()
              << " distinct partition contents verified\n";
  }
}

}  // namespace
