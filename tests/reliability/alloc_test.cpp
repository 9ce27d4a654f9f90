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
// allocations are counted. So does the library: the two public keys of the
// loader are parsed at the first load that needs them and kept for the life
// of the process. The loader's walk therefore runs each call in a child of
// a process that never loaded (OpenSSL's own state made beforehand with
// direct libcrypto calls), so that the key's parse is walked too; there the
// kept key is the only allocation allowed to survive, and a second load in
// the same child must give the first load's answer (a parse that failed is
// tried again). A failed allocation can still make OpenSSL
// redo an entry of its algorithm cache or of the error queue later in the
// same call; allocations made by those two modules (crypto/property/ and
// crypto/err/) are OpenSSL's own and are not counted. Everything the
// library itself acquires (keys, memory sources and sinks, big numbers,
// digests' contexts) is allocated elsewhere and is counted.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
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
  long calls = 0;             // allocations and reallocations while armed
  long fail_at = 0;           // the call that fails (1-based), 0: none
  bool from_then_on = false;  // every call after fail_at fails too (memory used up)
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

// Counts an allocation while armed; whether it fails. The site kept is
// the first failed one's.
bool fails_now(const char *file, int line) {
  if (!g_alloc.armed) return false;
  ++g_alloc.calls;
  if (g_alloc.calls != g_alloc.fail_at &&
      !(g_alloc.from_then_on && g_alloc.fail_at > 0 && g_alloc.calls > g_alloc.fail_at)) {
    return false;
  }
  if (g_alloc.failed++ == 0) g_alloc.failed_site = site(file, line);
  return true;
}

void *test_malloc(size_t size, const char *file, int line) {
  if (fails_now(file, line)) return nullptr;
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
  if (fails_now(file, line)) {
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

// Runs `op` unarmed twice (warm-up and reference), then walks N: the Nth
// allocation fails, or with `from_then_on` every allocation from the Nth.
Walk walk(const Operation &op, bool from_then_on = false) {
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
    g_alloc.from_then_on = from_then_on;
    std::string output;
    g_alloc.armed = true;
    const int got = op.call(&output);
    g_alloc.armed = false;
    g_alloc.from_then_on = false;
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

// ---- The walk in fresh processes ------------------------------------------

// OpenSSL's process-wide state that a load makes, made by direct libcrypto
// calls: the decoders of both key forms, the AES cipher's fetch, the
// thread's error queue. The library's kept keys are not among it.
void warm_openssl_without_loading() {
  for (int form = 0; form < 2; ++form) {
    const char *pem = form == 0 ? NEW_RSA_PUB : RSA_PUB;
    BIO *source = BIO_new_mem_buf(pem, static_cast<int>(strlen(pem)));
    RSA *key = form == 0 ? PEM_read_bio_RSA_PUBKEY(source, nullptr, nullptr, nullptr)
                         : PEM_read_bio_RSAPublicKey(source, nullptr, nullptr, nullptr);
    RSA_free(key);
    BIO_free(source);
  }
  const unsigned char key[32] = {}, iv[16] = {};
  unsigned char block[16] = {};
  int length = 0;
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_DecryptUpdate(context, block, &length, block, sizeof block);
  EVP_CIPHER_CTX_free(context);
  ERR_clear_error();
}

// The allocation sites of what is live, as a multiset.
std::map<std::string, int> sites(const std::unordered_map<void *, std::string> &live) {
  std::map<std::string, int> counted;
  for (const auto &entry : live) ++counted[entry.second];
  return counted;
}

// What a child reports of its two calls: the first with allocation
// `fail_at` failing (0: none), the second with none.
struct ChildRun {
  int got = 0;
  std::string output;
  long failed = 0;
  std::string failed_site;
  int again = 0;  // the second call
  std::string again_output;
  std::map<std::string, int> live;  // left by both calls together
  Lines log, again_log;
};

// The follow-up marker between the two calls' log lines.
const char kSecondCall[] = "alloc_test: second call";

void put(std::string *out, const std::string &text) {
  *out += std::to_string(text.size()) + ":" + text;
}
std::string get(const std::string &in, size_t *at) {
  const size_t colon = in.find(':', *at);
  const size_t size = std::stoul(in.substr(*at, colon - *at));
  std::string text = in.substr(colon + 1, size);
  *at = colon + 1 + size;
  return text;
}

// Runs `op` in a child of this process: its setup here, then the two calls
// there, each counted.
ChildRun run_in_child(const Operation &op, long fail_at) {
  op.setup();
  (void)bdtest::take_log_messages();
  int pipe_fds[2];
  ChildRun run;
  if (pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::unordered_map<void *, std::string> live;
    g_alloc.live = &live;
    g_alloc.calls = 0;
    g_alloc.failed = 0;
    g_alloc.failed_site.clear();
    g_alloc.fail_at = fail_at;
    g_alloc.armed = true;
    std::string output;
    const int got = op.call(&output);
    g_alloc.armed = false;
    ERR_clear_error();
    const long failed = g_alloc.failed;
    const std::string failed_site = g_alloc.failed_site;
    syslog(LOG_INFO, "%s", kSecondCall);
    g_alloc.fail_at = 0;
    g_alloc.armed = true;
    std::string again_output;
    const int again = op.call(&again_output);
    g_alloc.armed = false;
    ERR_clear_error();
    std::string report;
    put(&report, std::to_string(got));
    put(&report, output);
    put(&report, std::to_string(failed));
    put(&report, failed_site);
    put(&report, std::to_string(again));
    put(&report, again_output);
    for (const auto &entry : sites(live)) {
      put(&report, entry.first);
      put(&report, std::to_string(entry.second));
    }
    const char *at = report.data();
    for (size_t left = report.size(); left > 0;) {
      const ssize_t n = write(pipe_fds[1], at, left);
      if (n <= 0) _Exit(1);
      at += n;
      left -= static_cast<size_t>(n);
    }
    // _Exit: coverage builds turn _exit into exit(), whose destructors would
    // meet the parent's threads, which this child does not have.
    _Exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child of the walk did not finish";
    return run;
  }
  size_t at = 0;
  run.got = std::stoi(get(report, &at));
  run.output = get(report, &at);
  run.failed = std::stol(get(report, &at));
  run.failed_site = get(report, &at);
  run.again = std::stoi(get(report, &at));
  run.again_output = get(report, &at);
  while (at < report.size()) {
    const std::string where = get(report, &at);
    run.live[where] = std::stoi(get(report, &at));
  }
  bool second = false;
  for (const std::string &line : bdtest::take_log_messages()) {
    if (line.find(kSecondCall) != std::string::npos) {
      second = true;
    } else {
      (second ? run.again_log : run.log).push_back(line);
    }
  }
  return run;
}

// The allocations in `after` beyond those in `before`.
std::map<std::string, int> beyond(const std::map<std::string, int> &after,
                                  const std::map<std::string, int> &before) {
  std::map<std::string, int> extra;
  for (const auto &entry : after) {
    const auto at = before.find(entry.first);
    const int more = entry.second - (at == before.end() ? 0 : at->second);
    if (more > 0) extra[entry.first] = more;
  }
  return extra;
}

// The walk of `op` with each run in a fresh child (see the top). The
// reference is the child in which nothing fails; what it leaves behind is
// what the library keeps (`kept`).
Walk walk_in_children(const Operation &op, std::map<std::string, int> *kept) {
  Walk result;
  const ChildRun want = run_in_child(op, 0);
  *kept = want.live;
  EXPECT_EQ(want.again, want.got) << op.name << ": a second load answered otherwise";
  EXPECT_EQ(want.again_output, want.output);
  EXPECT_EQ(want.again_log, want.log);
  for (long n = 1;; ++n) {
    SCOPED_TRACE(op.name + ", allocation " + std::to_string(n) + " fails");
    const Bytes before = bdtest::file_exists("/dev/mtd3") ? bdtest::flash() : Bytes();
    const ChildRun run = run_in_child(op, n);
    ++result.runs;
    result.lines.insert(run.log.begin(), run.log.end());
    if (run.got == want.got) {
      EXPECT_EQ(run.output, want.output) << "success with a different output";
      if (run.failed > 0 && run.output == want.output) result.survived.insert(run.failed_site);
    } else {
      EXPECT_EQ(run.got, op.failure) << "neither the success nor the failure result";
    }
    EXPECT_EQ(bdtest::check_log(run.log, op.may_repair), "");
    // Whatever failed, the next load of the process gives the answer of a
    // load where nothing failed, and leaves what that one keeps.
    EXPECT_EQ(run.again, want.got) << "the second load after the failure";
    EXPECT_EQ(run.again_output, want.output);
    EXPECT_EQ(run.again_log, want.log);
    std::map<std::string, int> extra = beyond(run.live, want.live);
    // OpenSSL's own loss in its key conversion (see lost_inside_openssl).
    const bool openssl_lost = !extra.empty() &&
                              run.failed_site.find("crypto/stack/") != std::string::npos &&
                              std::all_of(extra.begin(), extra.end(), [](const auto &entry) {
                                return entry.first.find("crypto/bn/") != std::string::npos;
                              });
    if (openssl_lost) {
      for (const auto &entry : extra) result.lost_inside_openssl += entry.second;
      extra.clear();
    }
    EXPECT_TRUE(extra.empty()) << extra.size() << " allocation sites left behind beyond the kept"
                               << " key, the first " << (extra.empty() ? "" : extra.begin()->first)
                               << " (the failed one at " << run.failed_site << ")";
    EXPECT_TRUE(beyond(want.live, run.live).empty()) << "the second load kept less";
    const Bytes after = bdtest::file_exists("/dev/mtd3") ? bdtest::flash() : Bytes();
    EXPECT_TRUE(after == before || after == op.written(before)) << "flash neither old nor new";
    if (run.failed == 0) {
      EXPECT_EQ(run.got, want.got);
      EXPECT_EQ(run.log, want.log);
      break;
    }
    if (testing::Test::HasFailure()) break;
  }
  std::cout << op.name << ": " << result.runs << " calls, each in a fresh process\n";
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
  // This process never loads: its children parse the keys afresh.
  warm_openssl_without_loading();
  for (int version = 1; version <= 2; ++version) {
    // The output is the whole of bdinfo_dec: every run that loads must give
    // the same plaintext.
    Operation op{"bdinfo_version v" + std::to_string(version), board(version, bdtest::kUuid, false),
                 [](std::string *out) {
                   const int r = bdinfo_version();
                   if (r > 0) out->assign(reinterpret_cast<const char *>(bdinfo_dec), BDINFO_SIZE);
                   return r;
                 }};
    std::map<std::string, int> kept;
    const Walk w = walk_in_children(op, &kept);
    // What survives a load is the kept key alone: the RSA object, its big
    // numbers and Montgomery context, its lock.
    EXPECT_FALSE(kept.empty()) << "no key kept";
    for (const auto &entry : kept) {
      const std::string &where = entry.first;
      EXPECT_TRUE(where.find("crypto/rsa/") != std::string::npos ||
                  where.find("crypto/bn/") != std::string::npos ||
                  where.find("crypto/threads_") != std::string::npos)
          << "a load keeps an allocation made at " << where;
    }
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

    // A tampered image: the failure path, the key kept all the same.
    Operation tampered{"bdinfo_version tampered v" + std::to_string(version),
                       [version] {
                         board(version, bdtest::kUuid, false)();
                         Bytes image = bdtest::flash();
                         image[100] ^= 1;
                         bdtest::write_bytes("/dev/mtd3", image);
                       },
                       [](std::string *) { return bdinfo_version(); }};
    std::map<std::string, int> kept_tampered;
    walk_in_children(tampered, &kept_tampered);
    EXPECT_EQ(kept_tampered, kept) << "a refused image keeps another key";
  }
}

// A parse of a kept key that failed is tried again at the next load: in a
// fresh process, the first load fails at each allocation of the parse in
// turn, and the second load gives the version with no log line.
TEST_F(Allocation, KeptKeyParseRetriedAfterAFailure) {
  warm_openssl_without_loading();
  for (int version = 1; version <= 2; ++version) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    const Operation op{"bdinfo_version", board(version, bdtest::kUuid, false),
                       [](std::string *) { return bdinfo_version(); }};
    const std::string check = version == 2 ? "bdinfo_sign_check" : "bdinfo_md5_check";
    const Lines parse_failures[] = {
        {"bdinfo:" + check + "(N)BIO new mem failed\n",
         "bdinfo:bdinfo_read(N)" + std::string(version == 2 ? "sign" : "md5") + " check error\n"},
        {"bdinfo:" + check + "(N)get public key error\n",
         "bdinfo:bdinfo_read(N)" + std::string(version == 2 ? "sign" : "md5") + " check error\n"},
    };
    int retried[2] = {0, 0};
    for (long n = 1;; ++n) {
      const ChildRun run = run_in_child(op, n);
      if (run.failed == 0) break;
      for (int kind = 0; kind < 2; ++kind) {
        if (run.log != parse_failures[kind]) continue;
        ++retried[kind];
        EXPECT_EQ(run.got, -1);
        EXPECT_EQ(run.again, version) << "allocation " << n << " failed the first parse";
        EXPECT_EQ(run.again_log, Lines());
      }
    }
    EXPECT_GT(retried[0], 0) << "no failure of the key's memory source";
    EXPECT_GT(retried[1], 0) << "no failure of the key's parse";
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
         // Each call's own failure result, which must be -1.
         const int n = rsa_encrypt(pub, message, sizeof message, cipher);
         if (n != 128) return n;
         const int m = rsa_decrypt(pem, cipher, n, plain);
         if (m != 32) return m;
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

// Memory used up for good, as it is on a device: from the Nth allocation of
// a call on, every one fails. A Base64 text is then whole, or a shorter part
// of it (the call has no failure result), never other bytes.
TEST_F(Allocation, CodecWhenMemoryIsUsedUp) {
  static const unsigned char bytes[] = "the bytes of a Base64 text, more than one group of them";
  static char whole[BDINFO_BASE64_ENCODED_SIZE(sizeof bytes)];
  base64_encode(whole, bytes, sizeof bytes);
  ASSERT_EQ(strlen(whole), 4 * ((sizeof bytes + 2) / 3));
  const Operation ops[] = {
      {"base64_encode", [] {},
       [](std::string *out) {
         char text[sizeof whole];
         memset(text, '#', sizeof text);
         base64_encode(text, bytes, sizeof bytes);
         if (memchr(text, '\0', sizeof text) == nullptr) return -2;
         *out = text;
         if (*out == whole) return 0;
         return strncmp(whole, text, out->size()) == 0 ? -1 : -2;
       }},
      {"hmac_sha256", [] {},
       [](std::string *out) {
         unsigned char digest[32];
         const unsigned char *r = hmac_sha256(bytes, 5, bytes, sizeof bytes, digest);
         if (r != nullptr) out->assign(reinterpret_cast<char *>(digest), sizeof digest);
         return r == nullptr ? -1 : 0;
       }},
  };
  for (const Operation &op : ops) walk(op, true);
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
