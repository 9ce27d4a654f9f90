// The duties of the C face that hold for every export: NULL arguments give
// the failure result and write nothing, libcrypto's error queue is left as
// found, and concurrent board operations each answer from one whole load.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

using namespace bdtest::layout;
using Bytes = std::vector<unsigned char>;

class CFace : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }
};

constexpr char kFill = 0x5A;

TEST_F(CFace, NullArgumentsGiveTheFailureResult) {
  bdtest::install_partition(bdtest::make_image(2, "mac = 00:11:22:33:44:55\nfactory = 1\n"));
  char out[512];
  unsigned char bytes[512];
  const unsigned char in[4] = {1, 2, 3, 4};
  memset(out, kFill, sizeof out);
  memset(bytes, kFill, sizeof bytes);
  struct Case {
    const char *name;
    std::function<long()> call;
    long failure;
  };
  const Case cases[] = {
      {"mtd_fopen name", [] { return mtd_fopen(nullptr, "r") == nullptr ? 0L : 1L; }, 0},
      {"mtd_fopen mode", [] { return mtd_fopen("bdinfo", nullptr) == nullptr ? 0L : 1L; }, 0},
      {"bdinfo_get_value name", [&] { return long{bdinfo_get_value(nullptr, out)}; }, -1},
      {"bdinfo_get_value buffer", [] { return long{bdinfo_get_value("mac", nullptr)}; }, -1},
      {"bdinfo_list_entry", [] { return long{bdinfo_list_entry(nullptr)}; }, -1},
      {"bdinfo_signature", [] { return long{bdinfo_signature(nullptr)}; }, -1},
      {"parse_info_get text", [&] { return long{parse_info_get(nullptr, "a", out, 8)}; }, -1},
      {"parse_info_get name", [&] { return long{parse_info_get("a = b\n", nullptr, out, 8)}; }, -1},
      {"parse_info_get buffer", [] { return long{parse_info_get("a = b\n", "a", nullptr, 8)}; },
       -1},
      {"parse_info_list_count", [] { return long{parse_info_list_count(nullptr)}; }, 0},
      {"parse_info_get_n text", [&] { return long{parse_info_get_n(nullptr, 8, 0, out, out)}; },
       -1},
      {"parse_info_get_n name",
       [&] { return long{parse_info_get_n("a = b\n", 8, 0, nullptr, out)}; }, -1},
      {"parse_info_get_n value",
       [&] { return long{parse_info_get_n("a = b\n", 8, 0, out, nullptr)}; }, -1},
      {"bin2hex bytes", [&] { return bin2hex(nullptr, 4, out), 0L; }, 0},
      {"bin2hex text", [&] { return bin2hex(in, 4, nullptr), 0L; }, 0},
      {"hex2bin text", [&] { return long{hex2bin(nullptr, bytes)}; }, 0},
      {"hex2bin bytes", [] { return long{hex2bin("abcd", nullptr)}; }, 0},
      {"macstr_to_hex out", [] { return long{macstr_to_hex(nullptr, "001122334455")}; }, -1},
      {"macstr_to_hex text", [&] { return long{macstr_to_hex(bytes, nullptr)}; }, -1},
      {"hmac_sha256 key",
       [&] { return hmac_sha256(nullptr, 4, in, 4, bytes) == nullptr ? 0L : 1L; }, 0},
      {"hmac_sha256 msg",
       [&] { return hmac_sha256(in, 4, nullptr, 4, bytes) == nullptr ? 0L : 1L; }, 0},
      {"hmac_sha256 out", [&] { return hmac_sha256(in, 4, in, 4, nullptr) == nullptr ? 0L : 1L; },
       0},
      {"base64_encode text", [&] { return base64_encode(nullptr, in, 4), 0L; }, 0},
      {"base64_encode bytes", [&] { return base64_encode(out, nullptr, 4), 0L; }, 0},
      {"base64_decode out", [] { return long{base64_decode(nullptr, "YWJj", 4)}; }, -1},
      {"base64_decode text", [&] { return long{base64_decode(bytes, nullptr, 4)}; }, -1},
      {"rsa_encrypt key", [&] { return long{rsa_encrypt(nullptr, in, 4, bytes)}; }, -1},
      {"rsa_encrypt in", [&] { return long{rsa_encrypt(NEW_RSA_PUB, nullptr, 4, bytes)}; }, -1},
      {"rsa_encrypt out", [&] { return long{rsa_encrypt(NEW_RSA_PUB, in, 4, nullptr)}; }, -1},
      {"rsa_decrypt key", [&] { return long{rsa_decrypt(nullptr, in, 4, bytes)}; }, -1},
      {"rsa_decrypt in", [&] { return long{rsa_decrypt("x", nullptr, 4, bytes)}; }, -1},
      {"rsa_decrypt out", [&] { return long{rsa_decrypt("x", in, 4, nullptr)}; }, -1},
      {"rsa_private_key", [] { return long{rsa_private_key(1024, nullptr)}; }, -1},
      {"rsa_pub_key key", [&] { return long{rsa_pub_key(nullptr, out)}; }, -1},
      {"rsa_pub_key out", [] { return long{rsa_pub_key("x", nullptr)}; }, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failure, c.call());
    EXPECT_EQ(std::string(sizeof out, kFill), std::string(out, sizeof out));
    EXPECT_EQ(Bytes(sizeof bytes, kFill), Bytes(bytes, bytes + sizeof bytes));
  }
  // None of them loaded the image.
  EXPECT_TRUE(bdtest::take_log_messages().empty());
}

// The descriptors open in this process.
size_t open_descriptors() { return bdtest::directory_entries("/proc/self/fd").size(); }

// Every export that opens files closes them again: the process holds the
// same descriptors before and after each call (each runs once first, so
// that the system log's connection, which stays, is open already).
TEST_F(CFace, EveryCallClosesWhatItOpens) {
  const Bytes image = bdtest::make_image(
      2, "mac = 00:11:22:33:44:55\nfuuid = 0123456789ABCDEF\nhmac = 5f0e9c2a7b14d3e8\n");
  Bytes stale_mac = image;
  stale_mac[kMacOffset + 5] ^= 1;
  const std::string signature = bdtest::base64(Bytes(kSigSlotSize, 0x00));
  static char listing[BDINFO_LIST_SIZE];
  char value[BDINFO_FIELD_SIZE];
  struct Case {
    const char *name;
    std::function<void()> setup;
    std::function<int()> call;
    int result;  // shows that the call went the way it was set up for
  };
  const auto board = [&](const Bytes &flash, const char *uuid) {
    return [at = &flash, uuid] {
      bdtest::reset_platform();
      bdtest::install_partition(*at);
      bdtest::write_file("/proc/sys/dev/flash_uuid", uuid);
    };
  };
  const Case cases[] = {
      {"mtd_fopen and fclose", board(image, "0123456789ABCDEF\n"),
       [] {
         FILE *f = mtd_fopen("bdinfo", "r");
         return f != nullptr ? fclose(f) : -1;
       },
       0},
      {"bdinfo_version", board(image, "0123456789ABCDEF\n"), [] { return bdinfo_version(); }, 2},
      {"bdinfo_version, no image", [] { bdtest::reset_platform(); },
       [] { return bdinfo_version(); }, -1},
      {"bdinfo_get_value", board(image, "0123456789ABCDEF\n"),
       [&] { return bdinfo_get_value("mac", value); }, 0},
      {"bdinfo_list_entry", board(image, "0123456789ABCDEF\n"),
       [] { return bdinfo_list_entry(listing); }, 0},
      {"bdinfo_check_uuid", board(image, "0123456789ABCDEF\n"), [] { return bdinfo_check_uuid(); },
       0},
      {"bdinfo_check repairing the mac",
       [&] {
         board(stale_mac, "0123456789ABCDEF\n")();
         bdtest::write_file("/etc/rom_release", "");
       },
       [] { return bdinfo_check(); }, 0},
      {"bdinfo_signature on another chip", board(image, "FEDCBA9876543210\n"),
       [&] { return bdinfo_signature(signature.c_str()); }, -1},
      {"bdinfo_check_dbg reading a token",
       [&] {
         board(image, "0123456789ABCDEF\n")();
         bdtest::write_file("/etc/rom_dbg", std::string(64, '0'));
       },
       [] { return bdinfo_check_dbg(); }, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    (void)c.call();
    c.setup();
    const size_t before = open_descriptors();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(open_descriptors(), before);
  }
  (void)bdtest::take_log_messages();
}

// Failing operations, each pushing errors inside libcrypto.
struct Failure {
  const char *name;
  std::function<int()> call;
};

std::vector<Failure> failures() {
  return {
      {"tampered image", [] { return bdinfo_version(); }},
      {"tampered image, get",
       [] {
         char value[BDINFO_FIELD_SIZE];
         return bdinfo_get_value("mac", value);
       }},
      {"rsa_encrypt with no key",
       [] {
         unsigned char out[512];
         return rsa_encrypt("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                            reinterpret_cast<const unsigned char *>("abc"), 3, out);
       }},
      {"rsa_decrypt with a public key",
       [] {
         unsigned char out[512];
         return rsa_decrypt(NEW_RSA_PUB, reinterpret_cast<const unsigned char *>("abc"), 3, out);
       }},
      {"rsa_pub_key of a public key",
       [] {
         char out[1024];
         return rsa_pub_key(NEW_RSA_PUB, out);
       }},
      {"rsa_private_key of 1 bit",
       [] {
         static char out[4096];
         return rsa_private_key(1, out);
       }},
  };
}

TEST_F(CFace, ErrorQueueIsLeftAsFound) {
  Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\n");
  image[kPayloadOffset + 10] ^= 1;  // no longer verifies
  bdtest::install_partition(image);
  for (const Failure &f : failures()) {
    SCOPED_TRACE(f.name);
    ERR_clear_error();
    EXPECT_EQ(-1, f.call());
    EXPECT_EQ(0UL, ERR_peek_error());

    // An entry of the caller's own stays, and is the newest one.
    ERR_put_error(ERR_LIB_USER, 0, 42, __FILE__, __LINE__);
    const unsigned long mine = ERR_peek_last_error();
    EXPECT_EQ(-1, f.call());
    EXPECT_EQ(mine, ERR_peek_last_error());
    const char *data = nullptr;
    int flags = 0;
    EXPECT_EQ(mine, ERR_get_error_line_data(nullptr, nullptr, &data, &flags));
    EXPECT_EQ(flags & ERR_TXT_STRING, 0) << "an entry without data comes back without";
    EXPECT_EQ(0UL, ERR_peek_error());
  }
  (void)bdtest::take_log_messages();
}

// The caller's queue nearly fills the ring of 16 entries: 15 of its own
// (with data), then a call whose libcrypto steps push entries of their own.
// The caller's 15 come back whole, oldest first, and nothing else.
TEST_F(CFace, ErrorQueueIsLeftAsFoundWhenNearlyFull) {
  Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\n");
  image[kPayloadOffset + 10] ^= 1;
  bdtest::install_partition(image);
  for (const Failure &f : failures()) {
    SCOPED_TRACE(f.name);
    ERR_clear_error();
    for (int i = 1; i <= 15; ++i) {
      ERR_put_error(ERR_LIB_USER, 0, 100 + i, "caller.c", i);
      ERR_add_error_data(2, "entry ", std::to_string(i).c_str());
    }
    EXPECT_EQ(-1, f.call());
    for (int i = 1; i <= 15; ++i) {
      const char *file = nullptr;
      const char *data = nullptr;
      int line = 0;
      int flags = 0;
      const unsigned long code = ERR_get_error_line_data(&file, &line, &data, &flags);
      EXPECT_EQ(ERR_GET_LIB(code), ERR_LIB_USER) << i;
      EXPECT_EQ(ERR_GET_REASON(code), 100 + i);
      EXPECT_STREQ(file, "caller.c");
      EXPECT_EQ(line, i);
      EXPECT_EQ(std::string(data != nullptr ? data : ""), "entry " + std::to_string(i));
    }
    EXPECT_EQ(0UL, ERR_peek_error()) << "the library's own entries are gone";
  }
  (void)bdtest::take_log_messages();
}

// The caller's entries come back with their texts whole, however long:
// data of several kilobytes, file and function names of hundreds of
// characters (libcrypto itself keeps them whole), one entry alone and as the
// newest of a nearly full ring. (The function name and ERR_new belong to
// the 3.x queue.)
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
TEST_F(CFace, ErrorQueueKeepsTheCallersLongTextsWhole) {
  Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\n");
  image[kPayloadOffset + 10] ^= 1;
  bdtest::install_partition(image);
  const std::string file = "/src/" + std::string(300, 'f') + ".c";
  const std::string function = "handler_" + std::string(200, 'g');
  std::string data;
  for (int i = 0; data.size() < 3000; ++i) data += "detail " + std::to_string(i) + "; ";
  for (const Failure &f : failures()) {
    for (int before : {0, 14}) {
      SCOPED_TRACE(std::string(f.name) + ", after " + std::to_string(before) + " entries");
      ERR_clear_error();
      for (int i = 0; i < before; ++i) ERR_put_error(ERR_LIB_USER, 0, 100 + i, "caller.c", i);
      ERR_new();
      ERR_set_debug(file.c_str(), 77, function.c_str());
      ERR_set_error(ERR_LIB_USER, 42, nullptr);
      ERR_add_error_data(1, data.c_str());
      EXPECT_EQ(-1, f.call());
      for (int i = 0; i < before; ++i) EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 100 + i);
      const char *got_file = nullptr;
      const char *got_function = nullptr;
      const char *got_data = nullptr;
      int line = 0;
      int flags = 0;
      const unsigned long code =
          ERR_get_error_all(&got_file, &line, &got_function, &got_data, &flags);
      EXPECT_EQ(ERR_GET_REASON(code), 42);
      EXPECT_EQ(line, 77);
      EXPECT_EQ(std::string(got_file != nullptr ? got_file : ""), file);
      EXPECT_EQ(std::string(got_function != nullptr ? got_function : ""), function);
      ASSERT_NE(flags & ERR_TXT_STRING, 0);
      EXPECT_EQ(std::string(got_data != nullptr ? got_data : ""), data);
      EXPECT_EQ(0UL, ERR_peek_error());
    }
  }
  (void)bdtest::take_log_messages();
}
#endif

// The exported parsers read a caller's text (outside bdinfo_dec) up to its
// terminator and no byte further, whole words at a time included: each text
// ends at the last byte of a page followed by an inaccessible one.
TEST(ExportedParsers, ReadNoByteBehindTheTerminator) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(0, mprotect(static_cast<char *>(pages) + page, page, PROT_NONE));
  char *end = static_cast<char *>(pages) + page;
  for (size_t n = 1; n <= 40; ++n) {
    const std::string name(n, 'k');
    const std::string value(n, 'v');
    for (const std::string &text :
         {name, name + " = " + value, "a = " + value + "\nb = " + value}) {
      SCOPED_TRACE(text);
      char *at = end - (text.size() + 1);
      memcpy(at, text.c_str(), text.size() + 1);
      const bool records = text != name;
      char out[BDINFO_FIELD_SIZE];
      char got_name[BDINFO_NAME_SIZE];
      EXPECT_EQ(parse_info_get(at, text == name ? "k" : "a", out, sizeof out) == 0,
                records && text[0] == 'a');
      EXPECT_EQ(parse_info_list_count(at), records ? (text[0] == 'a' ? 2 : 1) : 0);
      EXPECT_EQ(parse_info_get_n(at, sizeof out, 0, got_name, out) == 0, records);
    }
  }
  munmap(pages, 2 * page);
}

// Text that starts at bdinfo_dec itself is read no further than the end of
// bdinfo_dec, which needs no terminator: both exported buffers hold whole
// record lines and no zero byte.
TEST(ExportedParsers, TextAtTheStartOfTheDecryptedBufferEndsWithIt) {
  const std::string line = "a = b\n";
  ASSERT_EQ(BDINFO_SIZE % line.size(), 0U);
  for (size_t at = 0; at < BDINFO_SIZE; at += line.size()) {
    memcpy(bdinfo_dec + at, line.data(), line.size());
    memcpy(bdinfo_ori + at, line.data(), line.size());
  }
  EXPECT_EQ(parse_info_list_count(reinterpret_cast<const char *>(bdinfo_dec)),
            static_cast<int>(BDINFO_SIZE / line.size()));
  memset(bdinfo_dec, 0, BDINFO_SIZE);
  memset(bdinfo_ori, 0, BDINFO_SIZE);
}

// The copy of a caller's entry reads its text up to the terminator and no
// byte further: data the caller set (not allocated, so the queue keeps its
// pointer) whose terminator is the last byte of a page followed by an
// inaccessible one comes back whole, with no fault.
TEST_F(CFace, ErrorQueueCopiesTheCallersTextNoFurtherThanItsEnd) {
  Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\n");
  image[kPayloadOffset + 10] ^= 1;
  bdtest::install_partition(image);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(0, mprotect(static_cast<char *>(pages) + page, page, PROT_NONE));
  const std::string text = "the caller's detail";
  char *data = static_cast<char *>(pages) + page - (text.size() + 1);
  for (const Failure &f : failures()) {
    SCOPED_TRACE(f.name);
    memcpy(data, text.c_str(), text.size() + 1);
    ERR_clear_error();
    ERR_put_error(ERR_LIB_USER, 0, 42, "caller.c", 7);
    ERR_set_error_data(data, ERR_TXT_STRING);
    EXPECT_EQ(-1, f.call());
    const char *file = nullptr;
    const char *got = nullptr;
    int line = 0;
    int flags = 0;
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error_line_data(&file, &line, &got, &flags)), 42);
    EXPECT_EQ(std::string(got != nullptr ? got : ""), text);
    EXPECT_EQ(0UL, ERR_peek_error());
  }
  ERR_clear_error();
  munmap(pages, 2 * page);
  (void)bdtest::take_log_messages();
}

// A thread holds the board lock (its write-back waits for the partition's
// lock, which the test holds) while another thread forks: the child can
// still use the library. Without fork handling the child would wait for ever
// for a lock that no thread of it will release (alarm() ends it then).
// Whether a waiter for a file lock shows in /proc/locks within 2 s: the
// check waits for the partition's lock another holder has.
bool lock_waiter_appears() {
  for (int i = 0; i < 2000; ++i) {
    if (bdtest::read_file("/proc/locks").find("->") != std::string::npos) return true;
    usleep(1000);
  }
  return bdtest::read_file("/proc/locks").find("->") != std::string::npos;
}

TEST_F(CFace, ChildOfAMultiThreadedCallerCanUseTheLibrary) {
  // qemu-user's own fork of a process whose other thread sits in a system
  // call is not the kernel's: the native and the emulated-kernel runs show it.
  if (bdtest::user_mode_emulator()) GTEST_SKIP() << "fork beside a blocked thread under qemu-user";
  const Bytes image = bdtest::make_image(2, "mac = 00:11:22:33:44:55\n");
  Bytes flash = image;
  flash[kMacOffset + 5] ^= 1;  // the check repairs the plain copy
  const std::string device = bdtest::install_partition(flash);
  bdtest::write_file("/etc/rom_release", "");
  bdtest::write_file("/proc/sys/dev/flash_uuid", "0123456789ABCDEF\n");
  const int held = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));

  std::thread checker([] { (void)bdinfo_check(); });
  // Until the check waits for the partition's lock (a waiter in /proc/locks).
  ASSERT_TRUE(lock_waiter_appears());

  std::atomic<pid_t> child{-1};
  std::thread forker([&child] {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      // _Exit: coverage builds turn _exit into exit(), whose destructors
      // would meet the parent's threads, which this child does not have.
      _Exit(bdinfo_version() == 2 ? 0 : 1);
    }
    child = pid;
  });
  usleep(100 * 1000);  // let the fork wait for the board operation
  ASSERT_EQ(0, flock(held, LOCK_UN));
  checker.join();
  forker.join();
  close(held);
  ASSERT_GT(child.load(), 0);
  int status = 0;
  ASSERT_EQ(child.load(), waitpid(child.load(), &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child could not load the image (status " << status << ")";
  (void)bdtest::take_log_messages();
}

TEST_F(CFace, ConcurrentCallsEachAnswerFromOneLoad) {
  // Two images that differ in every answer; a thread swaps them on flash
  // while sixteen threads ask. Each answer must be that of one image.
  const std::string a = "mac = 00:11:22:33:44:55\nserial = A-0001\nmodel = alpha\n";
  const std::string b = "serial = B-000002\nmac = 66:77:88:99:aa:bb\n";
  const Bytes image_a = bdtest::make_image(2, a);
  const Bytes image_b = bdtest::make_image(1, b);
  const std::string device = bdtest::install_partition(image_a);
  const std::string listing_a = "enc_fac_info:\ncount = 3\n" + a;
  const std::string listing_b = "enc_fac_info:\ncount = 2\n" + b;

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> answers{0};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      // Replaced by rename, so that a reader sees one whole image or the other.
      bdtest::write_bytes(device + ".new", i % 2 == 0 ? image_b : image_a);
      rename((device + ".new").c_str(), device.c_str());
    }
  });
  std::vector<std::thread> askers;
  askers.reserve(16);
  for (int t = 0; t < 16; ++t) {
    askers.emplace_back([&, t] {
      // On the heap: a thread_local array would take static TLS, which glibc
      // carves out of every thread's stack, the small ones below included.
      std::vector<char> listing_buffer(BDINFO_LIST_SIZE);
      char *const listing = listing_buffer.data();
      for (int i = 0; i < 40; ++i) {
        if ((t + i) % 2 == 0) {
          char serial[BDINFO_FIELD_SIZE] = {};
          if (bdinfo_get_value("serial", serial) != 0 ||
              (strcmp(serial, "A-0001") != 0 && strcmp(serial, "B-000002") != 0)) {
            ++wrong;
          }
        } else if (bdinfo_list_entry(listing) != 0 ||
                   (listing != listing_a && listing != listing_b)) {
          ++wrong;
        }
        ++answers;
      }
    });
  }
  for (std::thread &asker : askers) asker.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(16 * 40, answers.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_TRUE(bdtest::take_log_messages().empty());
}

// Loads of many threads at once, on small stacks (64 KiB, as a daemon's
// worker threads may have), while the image on flash changes among a
// version-2 image, a version-1 image and a refused one: every answer is
// that of one image, and after each burst the exported buffers hold one
// whole load: an image as read in bdinfo_ori and its decrypted form in
// bdinfo_dec, or the refused image in both.
TEST_F(CFace, LoadsSideBySideLeaveTheBuffersOfOneWholeLoad) {
  const Bytes image_a = bdtest::make_image(2, "serial = A-0001\nmac = 00:11:22:33:44:55\n");
  const Bytes image_b = bdtest::make_image(1, "serial = B-000002\n");
  Bytes refused = bdtest::make_image(2, "serial = C-3\n");
  refused[kPayloadOffset + 7] ^= 1;
  const std::string device = bdtest::install_partition(image_a);
  char serial[BDINFO_FIELD_SIZE] = {};
  ASSERT_EQ(0, bdinfo_get_value("serial", serial));
  const Bytes decrypted_a(bdinfo_dec, bdinfo_dec + BDINFO_SIZE);
  bdtest::install_partition(image_b);
  ASSERT_EQ(0, bdinfo_get_value("serial", serial));
  const Bytes decrypted_b(bdinfo_dec, bdinfo_dec + BDINFO_SIZE);
  const Bytes *const images[] = {&image_a, &image_b, &refused};

  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> answers{0};
  } shared;
  static constexpr int kLoads = 12;  // per thread and burst
  const auto asker = [](void *argument) -> void * {
    auto *state = static_cast<Shared *>(argument);
    for (int i = 0; i < kLoads; ++i) {
      char value[BDINFO_FIELD_SIZE] = {};
      const int got = bdinfo_get_value("serial", value);
      if (got == 0 ? strcmp(value, "A-0001") != 0 && strcmp(value, "B-000002") != 0 : got != -1) {
        ++state->wrong;
      }
      ++state->answers;
    }
    return nullptr;
  };
  constexpr int kThreads = 8;
  constexpr int kBursts = 4;
  // 64 KiB stacks, or the smallest the C library allows where that is more
  // (128 KiB on 64-bit Arm and on MIPS).
  const long smallest = sysconf(_SC_THREAD_STACK_MIN);
  const size_t stack_size = std::max<size_t>(64 * 1024, smallest > 0 ? smallest : 0);
  for (int burst = 0; burst < kBursts; ++burst) {
    SCOPED_TRACE(burst);
    pthread_attr_t attributes;
    ASSERT_EQ(0, pthread_attr_init(&attributes));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attributes, stack_size));
    std::thread swapper([&] {
      for (int i = 0; !shared.stop; ++i) {
        bdtest::write_bytes(device + ".new", *images[i % 3]);
        rename((device + ".new").c_str(), device.c_str());
      }
    });
    std::vector<pthread_t> askers(kThreads);
    for (pthread_t &thread : askers)
      ASSERT_EQ(0, pthread_create(&thread, &attributes, asker, &shared));
    for (pthread_t thread : askers) ASSERT_EQ(0, pthread_join(thread, nullptr));
    pthread_attr_destroy(&attributes);
    shared.stop = true;
    swapper.join();
    shared.stop = false;
    const Bytes ori(bdinfo_ori, bdinfo_ori + BDINFO_SIZE);
    const Bytes dec(bdinfo_dec, bdinfo_dec + BDINFO_SIZE);
    const bool whole = (ori == image_a && dec == decrypted_a) ||
                       (ori == image_b && dec == decrypted_b) || (ori == refused && dec == refused);
    EXPECT_TRUE(whole) << "bdinfo_ori and bdinfo_dec are not those of one load";
  }
  EXPECT_EQ(kBursts * kThreads * kLoads, shared.answers.load());
  EXPECT_EQ(0, shared.wrong.load());
  (void)bdtest::take_log_messages();
}

// Loads that run while a write-back holds the board lock (it waits for the
// partition's lock, which the test holds) load into buffers of their own
// and publish once the lock is free: the exported buffers then hold the
// image they loaded, whole, not the write-back's.
TEST_F(CFace, LoadsBesideAWriteBackPublishTheirWholeLoad) {
  const Bytes image_a = bdtest::make_image(2, "mac = 00:11:22:33:44:55\nserial = A-0001\n");
  const Bytes image_b = bdtest::make_image(1, "serial = B-000002\n");
  const std::string device = bdtest::install_partition(image_b);
  char value[BDINFO_FIELD_SIZE] = {};
  ASSERT_EQ(0, bdinfo_get_value("serial", value));
  const Bytes decrypted_b(bdinfo_dec, bdinfo_dec + BDINFO_SIZE);
  const Bytes image_c = bdtest::make_image(2, "serial = C-3\n");
  bdtest::install_partition(image_c);
  ASSERT_EQ(0, bdinfo_get_value("serial", value));
  const Bytes decrypted_c(bdinfo_dec, bdinfo_dec + BDINFO_SIZE);
  Bytes flash = image_a;
  flash[kMacOffset + 5] ^= 1;  // the check repairs the plain copy
  // One load (in the first call buffers), and four side by side.
  for (const int loads : {1, 4}) {
    SCOPED_TRACE(std::to_string(loads) + " loads");
    bdtest::install_partition(flash);
    bdtest::write_file("/etc/rom_release", "");
    bdtest::write_file("/proc/sys/dev/flash_uuid", "0123456789ABCDEF\n");
    const int held = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    std::thread checker([] { (void)bdinfo_check(); });
    ASSERT_TRUE(lock_waiter_appears());
    // The check has loaded image A into the exported buffers; flash now
    // holds image B (a new file: the check's descriptor keeps A's).
    bdtest::write_bytes(device + ".new", image_b);
    ASSERT_EQ(0, rename((device + ".new").c_str(), device.c_str()));
    std::atomic<int> answered{0};
    std::atomic<int> answered_b{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < loads; ++t) {
      askers.emplace_back([&answered, &answered_b] {
        char serial[BDINFO_FIELD_SIZE] = {};
        // B, or C for a load that a slow machine (valgrind) started late.
        if (bdinfo_get_value("serial", serial) == 0 &&
            (strcmp(serial, "B-000002") == 0 || strcmp(serial, "C-3") == 0)) {
          ++answered;
          if (serial[0] == 'B') ++answered_b;
        }
      });
    }
    usleep(200 * 1000);  // the loads run; their publishing waits for the lock
    // Whatever the check loads from now on (its closing flash-chip check) is
    // a third image, which the askers' publishing must replace.
    bdtest::write_bytes(device + ".new", image_c);
    ASSERT_EQ(0, rename((device + ".new").c_str(), device.c_str()));
    ASSERT_EQ(0, flock(held, LOCK_UN));
    checker.join();
    for (std::thread &asker : askers) asker.join();
    close(held);
    EXPECT_EQ(loads, answered.load());
    const Bytes ori(bdinfo_ori, bdinfo_ori + BDINFO_SIZE);
    const Bytes dec(bdinfo_dec, bdinfo_dec + BDINFO_SIZE);
    EXPECT_TRUE(ori == image_b || ori == image_c) << "bdinfo_ori";
    // Every load answered B: one of them published last, after the check's
    // own loads of C.
    if (answered_b == loads) {
      EXPECT_TRUE(ori == image_b) << "bdinfo_ori holds the loads' image";
    }
    EXPECT_TRUE(ori == image_b ? dec == decrypted_b : dec == decrypted_c) << "bdinfo_dec";
    (void)bdtest::take_log_messages();
  }
}

}  // namespace

namespace {

TEST(PemWriters, FitTheirStatedSize) {
  for (int bits : {512, 1024, 2048, 3072}) {
    SCOPED_TRACE(bits);
    std::string private_pem(static_cast<size_t>(BDINFO_RSA_PEM_SIZE(bits)) + 64, kFill);
    ASSERT_EQ(0, rsa_private_key(bits, &private_pem[0]));
    EXPECT_LE(strlen(private_pem.c_str()) + 1, static_cast<size_t>(BDINFO_RSA_PEM_SIZE(bits)));
    std::string public_pem(static_cast<size_t>(BDINFO_RSA_PEM_SIZE(bits)) + 64, kFill);
    ASSERT_EQ(0, rsa_pub_key(private_pem.c_str(), &public_pem[0]));
    EXPECT_LE(strlen(public_pem.c_str()) + 1, static_cast<size_t>(BDINFO_RSA_PEM_SIZE(bits)));
  }
}

}  // namespace
