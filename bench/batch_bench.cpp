// Mass production: images per second of a batch of 10,000 version-2 devices
// on all cores, against its floor, the RSA-2048 signing rate of the same
// machine on all cores (one signature per image is the work no batch can
// avoid). Prints the ratio of the two rates.
#include <benchmark/benchmark.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "image.h"

namespace {

constexpr size_t kDevices = 10000;

bdimage::Keys g_keys;
std::vector<bdimage::Device> g_devices;
std::string g_scratch;  // where the batches are written: tmpfs when there is one

int cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// One RSA-2048 PKCS#1 v1.5 signature of a SHA-256 digest per iteration, each
// thread with its own parsed key, as each batch worker has.
void BM_SignFloor(benchmark::State &state) {
  bdimage::SigningKeys signing;
  if (!bdimage::parse_signing_keys(g_keys, &signing)) state.SkipWithError("keys");
  unsigned char digest[SHA256_DIGEST_LENGTH] = {static_cast<unsigned char>(state.thread_index())};
  unsigned char signature[256];
  for (auto _ : state) {
    unsigned int length = 0;
    if (RSA_sign(NID_sha256, digest, sizeof digest, signature, &length, signing.v2.get()) != 1) {
      state.SkipWithError("RSA_sign");
    }
    benchmark::DoNotOptimize(signature);
    ++digest[1];
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Batch(benchmark::State &state) {
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = g_scratch + "/run" + std::to_string(run++);
    state.ResumeTiming();
    std::string error;
    if (!bdimage::write_batch(g_keys, 2, g_devices, dir, 0, nullptr, nullptr, &error)) {
      state.SkipWithError(error.c_str());
    }
    state.PauseTiming();
    const std::string remove = "rm -rf '" + dir + "'";
    if (system(remove.c_str()) != 0) state.SkipWithError("cannot remove the batch");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_devices.size()));
}

BENCHMARK(BM_SignFloor)->Threads(cores())->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Batch)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's rate (the median of repetitions) for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.aggregate_name.empty() || run.aggregate_name == "median") {
        const auto rate = run.counters.find("items_per_second");
        if (rate != run.counters.end()) rates[run.run_name.function_name] = rate->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char **argv) {
  std::string error;
  if (!bdimage::load_keys(BDINFO_BENCH_KEYS_DIR, &g_keys, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::string csv = "mac,serial,model,fuuid\n";
  for (size_t i = 0; i < kDevices; ++i) {
    char row[160];
    snprintf(row, sizeof row, "02:00:00:%02X:%02X:%02X,SN%08zu,Example Board rev C,%032zX\n",
             static_cast<unsigned>(i >> 16 & 255), static_cast<unsigned>(i >> 8 & 255),
             static_cast<unsigned>(i & 255), i, i);
    csv += row;
  }
  if (!bdimage::plan_batch("devices.csv", csv, "mac", &g_devices, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  char scratch[] = "/dev/shm/bdinfo-batch-bench-XXXXXX";
  char fallback[] = "/tmp/bdinfo-batch-bench-XXXXXX";
  const char *dir = mkdtemp(scratch);
  if (dir == nullptr) dir = mkdtemp(fallback);
  if (dir == nullptr) return 1;
  g_scratch = dir;
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rmdir(g_scratch.c_str());
  const auto floor = reporter.rates.find("BM_SignFloor");
  const auto batch = reporter.rates.find("BM_Batch");
  if (floor != reporter.rates.end() && batch != reporter.rates.end()) {
    printf(
        "%zu version-2 images on %d cores: %.0f images/s, signing floor %.0f/s, "
        "ratio %.3f (goal >= 0.8)\n",
        kDevices, cores(), batch->second, floor->second, batch->second / floor->second);
  }
  return 0;
}
