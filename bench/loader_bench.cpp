// The cost of one authenticated load (bdinfo_version) of each version
// against its floors (floors.h), measured in this binary: key once, the
// fastest libcrypto path to the same result with the public keys parsed
// once (the goal), and the same steps with the key parsed on every load.
// Both include the partition lookup. Prints the ratio of each load to each
// floor: the median of 300 rounds that alternate ten calls of the load and
// ten of the floor, with the spread of the rounds (paired.h); Google
// Benchmark's flags (any, e.g. --benchmark_filter=.) add its absolute
// times of each, as interleaved repetitions. Run once with
// OPENSSL_ia32cap="~0x200000200000000" to see the ratios without AES-NI.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "board/format/layout.h"
#include "floor_keys.h"
#include "floors.h"
#include "image.h"
#include "paired.h"
#include "ratio_reporter.h"

namespace {

namespace layout = bdinfo::layout;

static_assert(kFloorImageSize == layout::kImageSize &&
                  kFloorPayloadOffset == layout::kPayloadOffset &&
                  kFloorPayloadSize == layout::kPayloadSize &&
                  kFloorSignedSize == layout::kSignedSize &&
                  kFloorSignatureOffset == layout::kSignatureOffset &&
                  kFloorSignatureSize == layout::kSignatureSize &&
                  kFloorMd5BlockOffset == layout::kMd5BlockOffset &&
                  kFloorMd5BlockSize == layout::kMd5BlockSize &&
                  kFloorDigestedSize == layout::kDigestedSize,
              "floors.h has the layout of src/board/format/layout.h");

// g_settings points into the passphrase strings held here, so they must stay unchanged from the
// time main fills it until the last benchmark has run.
bdimage::Keys g_keys;
// Indexed by the version itself, 1 or 2, hence three elements; g_dir follows the same rule.
bdimage::Image g_image[3];
std::vector<unsigned char> g_out(BDINFO_SIZE);

// Each version's image as the file bdinfo in its own working directory.
std::string g_dir[3];

// The chdir stands before the timed loop, so its cost is not counted. It chooses the version,
// because the image is opened by the relative name bdinfo.
void load_from(int version, benchmark::State &state) {
  if (chdir(g_dir[version].c_str()) != 0) state.SkipWithError("chdir");
  for (auto _ : state) {
    if (bdinfo_version() != version) state.SkipWithError("the image does not load");
  }
}

void BM_Version2(benchmark::State &state) { load_from(2, state); }
void BM_Version1(benchmark::State &state) { load_from(1, state); }

floor_settings g_settings;
// Parsed in main before any benchmark runs, so the key-once floor never pays for the parsing; the
// same-steps floor ignores both and parses its own key in each load.
RSA *g_signature_key = nullptr;
RSA *g_digest_key = nullptr;
// The image as read, kept apart from g_out because the floors copy the bytes around the payload
// from one to the other with memcpy, which allows no overlap.
std::vector<unsigned char> g_read(BDINFO_SIZE);

// The floors (floors.h), each in the working directory of its version.
void floor_from(int version, benchmark::State &state, bool key_once) {
  if (chdir(g_dir[version].c_str()) != 0) state.SkipWithError("chdir");
  for (auto _ : state) {
    // Either call returns the image's version, or -1 when reading, verification or decryption
    // fails, so the check below catches a wrong image as well as a failed load.
    const int got = key_once ? floor_load_key_once(g_signature_key, g_digest_key, &g_settings,
                                                   g_read.data(), g_out.data())
                             : floor_load_same_steps(&g_settings, g_read.data(), g_out.data());
    if (got != version) state.SkipWithError("the floor failed");
    // Makes the compiler treat the decrypted bytes in g_out as used, since nothing here reads
    // them.
    benchmark::ClobberMemory();
  }
}

void BM_SameSteps2(benchmark::State &state) { floor_from(2, state, false); }
void BM_SameSteps1(benchmark::State &state) { floor_from(1, state, false); }
void BM_KeyOnce2(benchmark::State &state) { floor_from(2, state, true); }
void BM_KeyOnce1(benchmark::State &state) { floor_from(1, state, true); }

// main rebuilds these function names from a prefix and the version to find the times, so a renamed
// benchmark would silently lose its ratio.
BENCHMARK(BM_Version2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyOnce2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameSteps2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Version1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyOnce1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameSteps1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  std::string error;
  if (!bdimage::load_keys(BDINFO_BENCH_KEYS_DIR, &g_keys, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  g_settings = floor_settings_of(g_keys);
  g_signature_key = floor_signature_key(&g_settings);
  g_digest_key = floor_digest_key(&g_settings);
  if (g_signature_key == nullptr || g_digest_key == nullptr) return 1;
  const std::string records = "mac = 00:11:22:33:44:55\nfactory = 1\n";
  for (int version : {1, 2}) {
    char dir[] = "/tmp/bdinfo-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    g_dir[version] = dir;
    if (!bdimage::make_image(g_keys, version, records, {0, 0x11, 0x22, 0x33, 0x44, 0x55},
                             &g_image[version], &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    FILE *f = fopen((g_dir[version] + "/bdinfo").c_str(), "wb");
    if (f == nullptr) return 1;
    fwrite(g_image[version].data(), 1, g_image[version].size(), f);
    fclose(f);
  }
  const char *capabilities = getenv("OPENSSL_ia32cap");
  if (capabilities != nullptr) printf("OPENSSL_ia32cap=%s\n", capabilities);
  // The ratios: each load paired with each floor in alternating rounds of
  // ten calls, 300 rounds (paired.h).
  for (int version : {2, 1}) {
    if (chdir(g_dir[version].c_str()) != 0) return 1;
    const auto load = [version] { return bdinfo_version() == version; };
    const auto key_once = [version] {
      return floor_load_key_once(g_signature_key, g_digest_key, &g_settings, g_read.data(),
                                 g_out.data()) == version;
    };
    const auto same_steps = [version] {
      return floor_load_same_steps(&g_settings, g_read.data(), g_out.data()) == version;
    };
    const std::string what = "version " + std::to_string(version) + ": load / ";
    bdbench::print_paired((what + "key-once floor").c_str(),
                          bdbench::compare_paired(load, key_once), " (goal <= 1.05)");
    bdbench::print_paired((what + "same-steps floor").c_str(),
                          bdbench::compare_paired(load, same_steps), "");
  }
  // Google Benchmark's absolute times when asked for with its flags.
  if (argc > 1) {
    bdbench::RatioReporter reporter;
    bdbench::run_compared(argc, argv, &reporter);
  }
  for (int version : {1, 2}) {
    unlink((g_dir[version] + "/bdinfo").c_str());
    rmdir(g_dir[version].c_str());
  }
  benchmark::Shutdown();
  return 0;
}
