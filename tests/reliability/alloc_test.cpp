// Allocation failure in every exported operation of the shipped library:
// libcrypto's allocator is replaced (CRYPTO_set_mem_functions, in main()
// before libcrypto allocates anything) by one that counts, and for N = 1,
// 2, ... the Nth allocation of a call fails, until a call makes no
// allocation fail. Each call must then give its success result with the
// right output or its failure result, log only lines the library may log,
// leave behind no allocation of its own, and leave the flash either as it
// was or as the successful call leaves it.
//
// OpenSSL keeps some state for the life of the process (the thread's error
// queue, fetched algorithms, the error strings): every operation runs
// twice before its walk, so that such state exists before counting starts,
// and the error queue (the caller's) is cleared after each call before
// allocations are counted. A failed allocation can still make OpenSSL
// redo an entry of its algorithm cache or of the error queue later in the
// same call; allocations made by those two modules (crypto/property/ and
// crypto/err/) are OpenSSL's own and are not counted. Everything the
// library itself acquires (keys, memory sources and sinks, big numbers,
// digests' contexts) is allocated elsewhere and is counted.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"
#include "scenes.h"

namespace {

using bdtest::Bytes;
using bdtest::Lines;

// The allocator. Only calls made while armed are counted and may fail.
struct Allocations {
  bool armed = false;
  long calls = 0;    // allocations and reallocations while armed
  long fail_at = 0;  // the call that fails (1-based), 0: none
  long failed = 0;
  std::string failed_site;  // where the failed allocation was asked for
  std::unordered_map<void *, std::string> *live = nullptr;  // made while armed, not yet freed
} g_alloc;

// OpenSSL 3.0 loses the big numbers it has read when the allocation of a
// stack (crypto/stack/, the list of the key's factors) fails while it turns
// a decoded key into an RSA object (EVP_PKEY_get1_RSA, which
// PEM_read_bio_RSAPrivateKey calls). That happens inside libcrypto, after
// the library's last chance to release anything. Such a run is told apart
// by the objects themselves, which OpenSSL names with each allocation: a
// stack's allocation failed and every allocation left behind is part of a
// big number (crypto/bn/). The library makes no stacks, and anything else
// it left behind (keys, memory sources and sinks, contexts) is allocated
// elsewhere, so its own losses still fail. No call stack is needed: not
// every libcrypto build has unwind tables.
bool lost_inside_openssl(const std::unordered_map<void *, std::string> &live) {
  if (live.empty() || g_alloc.failed_site.find("crypto/stack/") == std::string::npos) return false;
  return std::all_of(live.begin(), live.end(), [](const auto &entry) {
    return entry.second.find("crypto/bn/") != std::string::npos;
  });
}

std::string site(const char *file, int line) {
  return std::string(file != nullptr ? file : "?") + ":" + std::to_string(line);
}

// Allocations of OpenSSL's process-wide caches and error queue.
bool process_state(const char *file) {
  return file != nullptr &&
         (strstr(file, "crypto/property/") != nullptr || strstr(file, "crypto/err/") != nullptr);
}

void *test_malloc(size_t size, const char *file, int line) {
  if (g_alloc.armed && ++g_alloc.calls == g_alloc.fail_at) {
    ++g_alloc.failed;
    g_alloc.failed_site = site(file, line);
    return nullptr;
  }
  void *p = malloc(size);
  if (p != nullptr && g_alloc.armed && !process_state(file)) (*g_alloc.live)[p] = site(file, line);
  return p;
}

void *test_realloc(void *old, size_t size, const char *file, int line) {
  if (old == nullptr) return test_malloc(size, file, line);
  const auto at = g_alloc.live->find(old);
  const bool tracked = at != g_alloc.live->end();
  const std::string where = tracked ? at->second : std::string();
  if (tracked) g_alloc.live->erase(at);
  if (size == 0) {
    free(old);
    return nullptr;
  }
  if (g_alloc.armed && ++g_alloc.calls == g_alloc.fail_at) {
    ++g_alloc.failed;
    g_alloc.failed_site = site(file, line);
    if (tracked) (*g_alloc.live)[old] = where;
    return nullptr;
  }
  void *p = realloc(old, size);
  if (p == nullptr) {
    if (tracked) (*g_alloc.live)[old] = where;
    return nullptr;
  }
  if (tracked) (*g_alloc.live)[p] = where;
  return p;
}

void test_free(void *p, const char *, int) {
  if (p != nullptr) g_alloc.live->erase(p);
  free(p);
}

bool g_allocator_installed = false;

// One operation under test.
struct Operation {
  std::string name;
  std::function<void()> setup;  // the platform before each call (not counted)
  // The call; `output` receives what it produced beside its result.
  std::function<int(std::string *output)> call;
  int failure = -1;         // its failure result
  bool may_repair = false;  // may log the mac line and the write-back's lines
  // The image it may write over `before` (nothing by default).
  std::function<Bytes(Bytes before)> written = [](Bytes before) { return before; };
};

// The images the repairing operations write.
Bytes with_record_mac(Bytes image) {
  const unsigned char mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(mac, mac + 6, image.begin() + bdtest::layout::kMacOffset);
  return image;
}
Bytes with_signature(Bytes image) {
  const Bytes &signature = bdtest::signature_bytes();
  std::copy(signature.begin(), signature.end(), image.begin() + bdtest::layout::kSigSlotOffset);
  return image;
}

struct Walk {
  long runs = 0;
  std::set<std::string> lines;  // every log line seen
  long lost_inside_openssl = 0;
  // Where the failed allocation was made, for each call that succeeded
  // with the same output all the same.
  std::set<std::string> survived;
};

// Runs `op` unarmed twice (warm-up and reference), then walks N.
Walk walk(const Operation &op) {
  Walk result;
  std::string want_output;
  int want = 0;
  Lines want_log;
  for (int i = 0; i < 2; ++i) {
    op.setup();
    (void)bdtest::take_log_messages();
    want_output.clear();
    want = op.call(&want_output);
    want_log = bdtest::take_log_messages();
    ERR_clear_error();
  }
  for (long n = 1;; ++n) {
    SCOPED_TRACE(op.name + ", allocation " + std::to_string(n) + " fails");
    op.setup();
    const Bytes before = bdtest::file_exists("/dev/mtd3") ? bdtest::flash() : Bytes();
    (void)bdtest::take_log_messages();
    std::unordered_map<void *, std::string> live;
    g_alloc.live = &live;
    g_alloc.calls = 0;
    g_alloc.failed = 0;
    g_alloc.failed_site.clear();
    g_alloc.fail_at = n;
    std::string output;
    g_alloc.armed = true;
    const int got = op.call(&output);
    g_alloc.armed = false;
    ERR_clear_error();
    const Lines log = bdtest::take_log_messages();
    const Bytes after = bdtest::file_exists("/dev/mtd3") ? bdtest::flash() : Bytes();
    ++result.runs;
    result.lines.insert(log.begin(), log.end());

    if (lost_inside_openssl(live)) {
      result.lost_inside_openssl += static_cast<long>(live.size());
      live.clear();
    }
    EXPECT_TRUE(live.empty()) << live.size() << " allocations left behind, the first made at "
                              << (live.empty() ? "" : live.begin()->second)
                              << " (the failed one at " << g_alloc.failed_site << ")";
    if (got == want) {
      EXPECT_EQ(output, want_output) << "success with a different output";
      if (g_alloc.failed > 0 && output == want_output) result.survived.insert(g_alloc.failed_site);
    } else {
      EXPECT_EQ(got, op.failure) << "neither the success nor the failure result";
    }
    EXPECT_EQ(bdtest::check_log(log, op.may_repair), "");
    EXPECT_TRUE(after == before || after == op.written(before)) << "flash neither old nor new";
    static std::unordered_map<void *, std::string> none;
    g_alloc.live = &none;
    if (g_alloc.failed == 0) {
      // Nothing failed: the call must have done exactly what it did before.
      EXPECT_EQ(got, want);
      EXPECT_EQ(log, want_log);
      break;
    }
    if (testing::Test::HasFailure()) break;
  }
  std::cout << op.name << ": " << result.runs << " calls\n";
  if (result.lost_inside_openssl > 0) {
    std::cout << op.name << ": " << result.lost_inside_openssl
              << " allocations lost inside OpenSSL's key conversion\n";
  }
  return result;
}

class Allocation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_allocator_installed) << "libcrypto allocated before main()";
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }
};

// A board on flash, the chip identifier, and the firmware's markers.
std::function<void()> board(int version, const char *uuid, bool release,
                            const std::string &mac = "00:11:22:33:44:55") {
  return [=] {
    bdtest::reset_platform();
    bdtest::put_board(version, mac);
    if (uuid != nullptr) bdtest::write_file("/proc/sys/dev/flash_uuid", uuid);
    if (release) bdtest::write_file("/etc/rom_release", "");
  };
}

TEST_F(Allocation, LoaderOfBothVersions) {
  for (int version = 1; version <= 2; ++version) {
    // The output is the whole of bdinfo_dec: every run that loads must give
    // the same plaintext.
    Operation op{"bdinfo_version v" + std::to_string(version), board(version, bdtest::kUuid, false),
                 [](std::string *out) {
                   const int r = bdinfo_version();
                   if (r > 0) out->assign(reinterpret_cast<const char *>(bdinfo_dec), BDINFO_SIZE);
                   return r;
                 }};
    const Walk w = walk(op);
    // These two lines can only be reached through allocation failure with
    // the shipped keys.
    const std::string check = version == 2 ? "bdinfo_sign_check" : "bdinfo_md5_check";
    EXPECT_EQ(w.lines.count("bdinfo:" + check + "(N)BIO new mem failed\n"), 1u);
    EXPECT_EQ(w.lines.count("bdinfo:" + check + "(N)get public key error\n"), 1u);
    EXPECT_GT(w.runs, 10);
    // Version 2 decrypts through EVP; when its context cannot be set up
    // (a failed allocation in crypto/evp/) the low-level AES call decrypts
    // instead, to the same plaintext. Version 1 has no such step.
    const bool fallback = std::any_of(
        w.survived.begin(), w.survived.end(),
        [](const std::string &at) { return at.find("crypto/evp/") != std::string::npos; });
    EXPECT_EQ(fallback, version == 2) << "a load survived a failed allocation of EVP";

    // A tampered image: the failure path.
    Operation tampered{"bdinfo_version tampered v" + std::to_string(version),
                       [version] {
                         board(version, bdtest::kUuid, false)();
                         Bytes image = bdtest::flash();
                         image[100] ^= 1;
                         bdtest::write_bytes("/dev/mtd3", image);
                       },
                       [](std::string *) { return bdinfo_version(); }};
    walk(tampered);
  }
}

TEST_F(Allocation, Queries) {
  static char listing[BDINFO_LIST_SIZE];
  const Operation ops[] = {
      {"bdinfo_get_value", board(2, bdtest::kUuid, false),
       [](std::string *out) {
         char value[BDINFO_FIELD_SIZE] = {};
         const int r = bdinfo_get_value("model", value);
         *out = value;
         return r;
       }},
      {"bdinfo_get_value absent", board(1, bdtest::kUuid, false),
       [](std::string *) {
         char value[BDINFO_FIELD_SIZE] = {};
         return bdinfo_get_value("absent", value);
       }},
      {"bdinfo_list_entry", board(1, bdtest::kUuid, false),
       [](std::string *out) {
         memset(listing, 0, sizeof listing);
         const int r = bdinfo_list_entry(listing);
         *out = listing;
         return r;
       }},
  };
  for (const Operation &op : ops) walk(op);
}

TEST_F(Allocation, Checks) {
  const Operation ops[] = {
      {"bdinfo_check_uuid", board(2, bdtest::kUuid, false),
       [](std::string *) { return bdinfo_check_uuid(); }},
      {"bdinfo_check_uuid other chip", board(1, bdtest::kOtherUuid, false),
       [](std::string *) { return bdinfo_check_uuid(); }},
      {"bdinfo_check consistent", board(1, bdtest::kUuid, true),
       [](std::string *) { return bdinfo_check(); }},
      {"bdinfo_check mac repair", board(2, bdtest::kUuid, true, "00:11:22:33:44:66"),
       [](std::string *) { return bdinfo_check(); }, -1, true, with_record_mac},
      // A failed first identifier check (a failed allocation) cannot be told
      // from another chip: the signature is then stored.
      {"bdinfo_signature matching chip", board(2, bdtest::kUuid, false),
       [](std::string *) { return bdinfo_signature(bdtest::signature_text().c_str()); }, -1, true,
       with_signature},
      {"bdinfo_signature stored", board(1, bdtest::kOtherUuid, false),
       [](std::string *) { return bdinfo_signature(bdtest::signature_text().c_str()); }, -1, true,
       with_signature},
      {"bdinfo_signature bad text", board(2, bdtest::kOtherUuid, false),
       [](std::string *) { return bdinfo_signature("YWJj"); }},
  };
  for (const Operation &op : ops) walk(op);
}

TEST_F(Allocation, DebugAuthorization) {
  const std::string token = bdtest::debug_token(bdtest::kUuid);
  const Operation ops[] = {
      {"bdinfo_check_dbg token",
       [token] {
         board(2, bdtest::kUuid, false)();
         bdtest::write_file("/etc/rom_dbg", token);
       },
       [](std::string *) { return bdinfo_check_dbg(); }},
      {"bdinfo_check_dbg wrong token",
       [] {
         board(1, bdtest::kUuid, false)();
         bdtest::write_file("/tmp/rom_dbg", std::string(64, '0'));
       },
       [](std::string *) { return bdinfo_check_dbg(); }},
  };
  for (const Operation &op : ops) walk(op);
}

TEST_F(Allocation, PartitionAndRecordsAllocateNothing) {
  // No libcrypto allocation at all: each walk ends at its first run.
  const Operation ops[] = {
      {"mtd_fopen", board(2, bdtest::kUuid, false),
       [](std::string *) {
         FILE *f = mtd_fopen("bdinfo", "r");
         if (f == nullptr) return -1;
         fclose(f);
         return 0;
       }},
      {"parse_info", [] {},
       [](std::string *out) {
         char name[BDINFO_NAME_SIZE], value[BDINFO_FIELD_SIZE];
         const int r = parse_info_get_n(bdtest::kRecords, BDINFO_FIELD_SIZE, 1, name, value);
         *out = std::string(name) + value + std::to_string(parse_info_list_count(bdtest::kRecords));
         return r + parse_info_get(bdtest::kRecords, "hmac", value, BDINFO_FIELD_SIZE);
       }},
      {"hex and mac", [] {},
       [](std::string *out) {
         unsigned char bytes[8];
         char hex[17];
         bin2hex(reinterpret_cast<const unsigned char *>("abcdefgh"), 8, hex);
         *out = hex;
         return hex2bin(hex, bytes) - 8 + macstr_to_hex(bytes, "00:11:22:33:44:55");
       }},
  };
  for (const Operation &op : ops) EXPECT_EQ(walk(op).runs, 1);
}

// Whether `pem` holds an RSA private key whose parts agree (RSA_check_key),
// read and checked with allocations that never fail and are not counted.
bool sound_private_key(const char *pem) {
  const bool armed = g_alloc.armed;
  g_alloc.armed = false;
  BIO *in = BIO_new_mem_buf(pem, -1);
  RSA *key = in != nullptr ? PEM_read_bio_RSAPrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  const bool sound = key != nullptr && RSA_check_key(key) == 1;
  RSA_free(key);
  BIO_free(in);
  ERR_clear_error();
  g_alloc.armed = armed;
  return sound;
}

TEST_F(Allocation, Codec) {
  static char pem[4096];
  static char pub[4096];
  ASSERT_EQ(rsa_private_key(1024, pem), 0);
  ASSERT_EQ(rsa_pub_key(pem, pub), 0);
  const Operation ops[] = {
      {"hmac_sha256", [] {},
       [](std::string *out) {
         unsigned char digest[32];
         const unsigned char *r =
             hmac_sha256(reinterpret_cast<const unsigned char *>("key"), 3,
                         reinterpret_cast<const unsigned char *>("message"), 7, digest);
         if (r != nullptr) out->assign(reinterpret_cast<char *>(digest), sizeof digest);
         return r == nullptr ? -1 : 0;
       }},
      {"base64 round trip", [] {},
       [](std::string *out) {
         // No result of its own: a failure shows as shorter text, which
         // then does not decode to the bytes.
         char text[BDINFO_BASE64_ENCODED_SIZE(100)];
         unsigned char bytes[100];
         for (int i = 0; i < 100; ++i) bytes[i] = static_cast<unsigned char>(i);
         base64_encode(text, bytes, sizeof bytes);
         *out = text;
         unsigned char back[BDINFO_BASE64_DECODED_SIZE(136)];
         const int n = base64_decode(back, text, static_cast<int>(strlen(text)));
         return n == 100 && memcmp(back, bytes, 100) == 0 ? 0 : -1;
       }},
      {"base64_decode of bad text", [] {},
       [](std::string *) {
         unsigned char back[BDINFO_BASE64_DECODED_SIZE(8)];
         return base64_decode(back, "!!!!****", 8) > 0 ? 0 : -1;
       }},
      {"rsa_pub_key", [] {},
       [](std::string *out) {
         char text[4096] = {};
         const int r = rsa_pub_key(pem, text);
         *out = text;
         return r;
       }},
      {"rsa_pub_key of a public key", [] {},
       [](std::string *) {
         char text[4096] = {};
         return rsa_pub_key(pub, text);
       }},
      {"rsa_encrypt and rsa_decrypt", [] {},
       [](std::string *out) {
         unsigned char cipher[128], plain[128];
         const unsigned char message[32] = {1, 2, 3};
         const int n = rsa_encrypt(pub, message, sizeof message, cipher);
         if (n != 128) return -1;
         const int m = rsa_decrypt(pem, cipher, n, plain);
         if (m != 32) return -1;
         out->assign(reinterpret_cast<char *>(plain), 32);
         return 0;
       }},
      {"rsa_encrypt with a PKCS#1 key", [] {},
       [](std::string *) {
         unsigned char cipher[256];
         return rsa_encrypt(RSA_PUB, reinterpret_cast<const unsigned char *>("x"), 1, cipher);
       }},
      {"rsa_private_key", [] {},
       [](std::string *out) {
         // A fresh key each time: the output differs, only its form and
         // its soundness count.
         char text[4096] = {};
         const int r = rsa_private_key(512, text);
         *out = r == 0 && strncmp(text, "-----BEGIN RSA PRIVATE KEY-----\n", 32) == 0 &&
                        sound_private_key(text)
                    ? "pem"
                    : text;
         return r;
       }},
  };
  for (const Operation &op : ops) walk(op);
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything can make libcrypto allocate.
  static std::unordered_map<void *, std::string> none;
  g_alloc.live = &none;
  g_allocator_installed = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;
  testing::InitGoogleTest(&argc, argv);
  (void)bdtest::test_keys();  // the build tree may not be visible inside
  return bdtest::run_sandboxed([] { return RUN_ALL_TESTS(); });
}
