// main() of the sandboxed suites: reads what it needs from the build tree,
// then runs every test inside the mount-namespace sandbox.
#include <gtest/gtest.h>

#include "images.h"
#include "sandbox.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  (void)bdtest::test_keys();  // the build tree may not be visible inside
  return bdtest::run_sandboxed([] { return RUN_ALL_TESTS(); });
}
