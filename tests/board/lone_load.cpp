// A process that loads the image once, never having forked since the
// library was loaded (the suites run in a child of their sandbox, where
// the count of loads under way starts afresh after fork): the load, with
// no other beside it, reads the image straight into bdinfo_ori under the
// board lock. Started by writeback_test inside its sandbox, which has put
// a version-2 image on the partition; exit status 0 when all held.
#include <stdio.h>

#include "bdinfo.h"
#include "board/board.h"
#include "faults.h"

namespace {

struct Reads : bdtest::FaultPlan {
  int into_ori = 0;
  int unlocked = 0;
  bdtest::Answer on_read(int /*fd*/, void *buffer, size_t /*count*/,
                         ssize_t * /*result*/) override {
    const auto *at = static_cast<const unsigned char *>(buffer);
    if (at >= bdinfo_ori && at < bdinfo_ori + BDINFO_SIZE) {
      ++into_ori;
      if (!bdinfo::board_lock::held()) ++unlocked;
    }
    return bdtest::Answer::kPass;
  }
};

}  // namespace

int main() {
  Reads plan;
  int version = 0;
  {
    bdtest::ArmedFaults armed(plan);
    version = bdinfo_version();
  }
  if (version != 2 || plan.into_ori == 0 || plan.unlocked != 0) {
    fprintf(stderr, "lone load: version %d, %d reads into bdinfo_ori, %d outside the lock\n",
            version, plan.into_ori, plan.unlocked);
    return 1;
  }
  return 0;
}
