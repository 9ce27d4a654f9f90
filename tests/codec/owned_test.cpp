// The one holder of a secret (owned.h): its bytes are cleared whenever it
// goes, a move leaves the source cleared, and a string is cleared over its
// whole capacity. Seen in the holder's own storage after each step.
#include "owned.h"

#include <gtest/gtest.h>

#include <array>
#include <new>
#include <string>
#include <utility>

namespace {

using Secret = std::array<unsigned char, 32>;

Secret filled(unsigned char byte) {
  Secret s;
  s.fill(byte);
  return s;
}

bool all_zero(const unsigned char *bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(Wiped, ClearsItsBytesWhenItGoes) {
  alignas(bdinfo::Wiped<Secret>) unsigned char storage[sizeof(bdinfo::Wiped<Secret>)];
  auto *held = new (storage) bdinfo::Wiped<Secret>(filled(0x5A));
  ASSERT_EQ(**held, filled(0x5A));
  held->~Wiped();
  EXPECT_TRUE(all_zero(storage, sizeof storage));
}

TEST(Wiped, MoveLeavesTheSourceCleared) {
  bdinfo::Wiped<Secret> source(filled(0x11));
  bdinfo::Wiped<Secret> moved(std::move(source));
  EXPECT_EQ(*moved, filled(0x11));
  EXPECT_EQ(*source, filled(0));  // NOLINT(bugprone-use-after-move): what a move leaves

  bdinfo::Wiped<Secret> target(filled(0x22));
  target = std::move(moved);
  EXPECT_EQ(*target, filled(0x11));
  EXPECT_EQ(*moved, filled(0)) << "the target's old secret is not handed to the source";
}

TEST(Wiped, StringIsClearedOverItsCapacity) {
  std::string text(40, 's');
  text.resize(10);  // 30 characters stay behind the terminator
  ASSERT_GE(text.capacity(), 40u);
  bdinfo::wipe(text);
  EXPECT_TRUE(all_zero(reinterpret_cast<const unsigned char *>(text.data()), text.capacity()));
}

}  // namespace
