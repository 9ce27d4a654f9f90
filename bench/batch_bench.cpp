// Mass production: images per second of a batch of version-2 devices at
// every thread count up to the processors this process may use, against
// the work floor on as many threads, which does for each image exactly the
// work no batch can avoid in the fastest way libcrypto offers (encrypt the
// payload with AES fetched once and a context per thread, hash the image
// once with the signature's digest taken from a copy of the state after the
// signed region, sign, and write the file: create, write, fsync, rename) and
// takes its devices from a shared counter as the batch does; and the
// RSA-2048 signing rate alone on all processors. The batch and its floor are
// paired at fine grain (paired.h): rounds of one batch of 192 devices per
// thread and one floor run of the same devices, alternating which goes
// first, 20 rounds per thread count (fewer devices per run would weigh the
// batch's fixed costs, its lock file and manifest, more than a real batch
// of thousands does: at 48 the ratio is some 5% lower); the ratio is of the rounds' rates, so
// that background load that drifts over seconds moves both halves of a
// round alike. Google Benchmark's flags (any, e.g. --benchmark_filter=.)
// add its absolute figures: the signing rate, and whole batches of a
// thousand devices per thread (10,000 at most) as interleaved repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "board/format/layout.h"
#include "board/format/loader.h"
#include "image.h"
#include "paired.h"

namespace {

constexpr size_t kDevices = 10000;

bdimage::Keys g_keys;
std::vector<bdimage::Device> g_devices;
std::string g_scratch;  // where the batches are written: tmpfs when there is one

int cores() { return static_cast<int>(bdimage::default_jobs()); }

namespace layout = bdinfo::layout;

// The work floor for the images of `devices` into `dir`, each thread taking
// the next device from the shared counter `next` as the batch's workers do
// (a fixed split would wait for its slowest thread when the processors are
// unevenly available); false on any failure.
bool floor_images(const std::vector<bdimage::Device> &devices, std::atomic<size_t> *next,
                  const std::string &dir, RSA *key, const bdinfo::loader::AesKey &aes) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> plain(layout::kPayloadSize);
  std::vector<unsigned char> image(layout::kImageSize);
  bool ok = cipher != nullptr && context != nullptr;
  for (size_t i = (*next)++; ok && i < devices.size(); i = (*next)++) {
    const bdimage::Device &device = devices[i];
    std::fill(plain.begin(), plain.end(), 0);
    std::copy(device.records.begin(), device.records.end(), plain.begin());
    std::fill(image.begin(), image.end(), 0);
    layout::put_image_version(image.data(), 2);
    int length = 0;
    ok = EVP_CipherInit_ex(context, cipher, nullptr, aes.key, aes.iv, 1) == 1 &&
         EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
         EVP_CipherUpdate(context, image.data() + layout::kPayloadOffset, &length, plain.data(),
                          static_cast<int>(layout::kPayloadSize)) == 1;
    std::copy(device.mac.begin(), device.mac.end(), image.begin() + layout::kMacOffset);
    std::fill(image.begin() + layout::kGapOffset, image.end(), 0xFF);
    // One pass of SHA-256: the signature's digest from a copy of the state
    // at the end of the signed region, the file's from the whole image.
    SHA256_CTX hash;
    SHA256_Init(&hash);
    SHA256_Update(&hash, image.data(), layout::kSignedSize);
    SHA256_CTX signed_part = hash;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &signed_part);
    unsigned int signature_length = 0;
    ok = ok && RSA_sign(NID_sha256, digest, sizeof digest, image.data() + layout::kSignatureOffset,
                        &signature_length, key) == 1;
    SHA256_Update(&hash, image.data() + layout::kSignedSize,
                  layout::kImageSize - layout::kSignedSize);
    SHA256_Final(digest, &hash);
    benchmark::DoNotOptimize(digest);
    const std::string path = dir + "/" + device.file_name;
    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ok = ok && fd >= 0 &&
         write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size()) &&
         fsync(fd) == 0;
    if (fd >= 0) close(fd);
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  }
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  return ok;
}

// The work floor of `devices` into the directory `dir` (made), one thread
// per key of `signing`, and the directory made durable as the batch's is.
bool floor_run(const std::vector<bdimage::Device> &devices, const std::string &dir,
               std::vector<bdimage::SigningKeys> &signing, const bdinfo::loader::AesKey &aes) {
  std::atomic<bool> ok{true};
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  workers.reserve(signing.size());
  for (size_t t = 0; t < signing.size(); ++t) {
    workers.emplace_back([&, t] {
      if (!floor_images(devices, &next, dir, signing[t].v2.get(), aes)) ok = false;
    });
  }
  for (std::thread &worker : workers) worker.join();
  const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    (void)fsync(directory);
    close(directory);
  }
  return ok;
}

bool remove_tree(const std::string &dir) {
  const std::string remove = "rm -rf '" + dir + "'";
  return system(remove.c_str()) == 0;
}

// The devices of a batch on `threads` threads: a thousand per thread (at
// most all of them), so that every thread count takes about as long.
const std::vector<bdimage::Device> &devices_for(int64_t threads) {
  static std::map<int64_t, std::vector<bdimage::Device>> sets;
  std::vector<bdimage::Device> &set = sets[threads];
  if (set.empty()) {
    const size_t count = std::min(g_devices.size(), static_cast<size_t>(threads) * 1000);
    set.assign(g_devices.begin(), g_devices.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return set;
}

// The work floor of the batch on state.range(0) threads, each with its own
// parsed key as each batch worker has.
void BM_WorkFloor(benchmark::State &state) {
  const std::vector<bdimage::Device> &devices = devices_for(state.range(0));
  int run = 0;
  bdinfo::loader::AesKey aes;
  bdinfo::loader::derive_aes_key(
      reinterpret_cast<const unsigned char *>(g_keys.key_passphrase->data()),
      g_keys.key_passphrase->size(),
      reinterpret_cast<const unsigned char *>(g_keys.iv_passphrase->data()),
      g_keys.iv_passphrase->size(), &aes);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = g_scratch + "/floor" + std::to_string(run++);
    std::vector<bdimage::SigningKeys> signing(static_cast<size_t>(state.range(0)));
    for (bdimage::SigningKeys &keys : signing) {
      if (!bdimage::parse_signing_keys(g_keys, &keys)) state.SkipWithError("keys");
    }
    if (mkdir(dir.c_str(), 0755) != 0) state.SkipWithError("mkdir");
    state.ResumeTiming();
    const bool ok = floor_run(devices, dir, signing, aes);
    state.PauseTiming();
    if (!ok) state.SkipWithError("the floor failed");
    const std::string remove = "rm -rf '" + dir + "'";
    if (system(remove.c_str()) != 0) state.SkipWithError("cannot remove the floor's images");
    state.ResumeTiming();
  }
  OPENSSL_cleanse(&aes, sizeof aes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(devices.size()));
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
  const std::vector<bdimage::Device> &devices = devices_for(state.range(0));
  const auto jobs = static_cast<unsigned>(state.range(0));
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = g_scratch + "/run" + std::to_string(run++);
    state.ResumeTiming();
    std::string error;
    if (!bdimage::write_batch(g_keys, 2, devices, dir, jobs, nullptr, nullptr, &error)) {
      state.SkipWithError(error.c_str());
    }
    state.PauseTiming();
    const std::string remove = "rm -rf '" + dir + "'";
    if (system(remove.c_str()) != 0) state.SkipWithError("cannot remove the batch");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(devices.size()));
}

// Keeps each benchmark's rate (the median of repetitions) for the ratio, by
// function name and argument (the thread count), and the rate of every
// repetition for the spread.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      const std::string key = run.run_name.function_name + "/" + run.run_name.args;
      if (run.aggregate_name == "median") rates[key] = rate->second;
      if (run.aggregate_name.empty()) {
        rates[key] = rate->second;
        samples[key].push_back(rate->second);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, std::vector<double>> samples;
};

// The batch against its floor on `threads` threads, paired: each round one
// batch and one floor run of kPairedPerThread devices per thread, each into
// a fresh directory removed after the round (outside the times), the
// floor's keys parsed before its time as the batch parses its own inside.
constexpr size_t kPairedPerThread = 192;
constexpr int kPairedRounds = 20;

bdbench::Paired pair_batch(int threads) {
  const size_t count = std::min(g_devices.size(), static_cast<size_t>(threads) * kPairedPerThread);
  const std::vector<bdimage::Device> devices(
      g_devices.begin(), g_devices.begin() + static_cast<std::ptrdiff_t>(count));
  bdinfo::loader::AesKey aes;
  bdinfo::loader::derive_aes_key(
      reinterpret_cast<const unsigned char *>(g_keys.key_passphrase->data()),
      g_keys.key_passphrase->size(),
      reinterpret_cast<const unsigned char *>(g_keys.iv_passphrase->data()),
      g_keys.iv_passphrase->size(), &aes);
  std::vector<bdimage::SigningKeys> signing(static_cast<size_t>(threads));
  bool keys = true;
  for (bdimage::SigningKeys &k : signing) keys = keys && bdimage::parse_signing_keys(g_keys, &k);
  int run = 0;
  std::vector<std::string> made;
  const auto batch = [&] {
    const std::string dir = g_scratch + "/paired-batch" + std::to_string(run++);
    made.push_back(dir);
    std::string error;
    return bdimage::write_batch(g_keys, 2, devices, dir, static_cast<unsigned>(threads), nullptr,
                                nullptr, &error);
  };
  const auto floor = [&] {
    const std::string dir = g_scratch + "/paired-floor" + std::to_string(run++);
    made.push_back(dir);
    return mkdir(dir.c_str(), 0755) == 0 && floor_run(devices, dir, signing, aes);
  };
  // What a run wrote goes after its time.
  const auto tidy = [&] {
    bool ok = true;
    for (const std::string &dir : made) ok = remove_tree(dir) && ok;
    made.clear();
    return ok;
  };
  bdbench::Paired result =
      keys ? bdbench::compare_paired(batch, floor, kPairedRounds, 1, 2, tidy) : bdbench::Paired{};
  if (!keys) result.failed = true;
  for (const std::string &dir : made) (void)remove_tree(dir);
  OPENSSL_cleanse(&aes, sizeof aes);
  return result;
}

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
  printf(
      "the batch against its work floor (a shared counter of devices in both), paired: %zu "
      "devices per thread and run, %d rounds; goal >= 0.95 at every thread count\n",
      kPairedPerThread, kPairedRounds);
  for (int threads = 1; threads <= cores(); ++threads) {
    const bdbench::Paired p = pair_batch(threads);
    if (p.failed) {
      printf("%2d threads: a run failed\n", threads);
      continue;
    }
    // The pairing's ratios are of times (batch / floor); the rate ratio is
    // their inverse, its percentiles swapped.
    const double images = static_cast<double>(threads) * kPairedPerThread;
    printf(
        "%2d threads: batch %.0f/s, work floor %.0f/s, median ratio %.3f (10th-90th "
        "percentile of rounds %.3f..%.3f)\n",
        threads, images / p.path_us * 1e6, images / p.floor_us * 1e6, 1 / p.median, 1 / p.high,
        1 / p.low);
    fflush(stdout);
  }
  // Google Benchmark's figures when asked for with its flags: whole batches
  // and their floor as interleaved repetitions, and the signing rate.
  if (argc > 1) {
    BENCHMARK(BM_SignFloor)->Threads(cores())->UseRealTime()->MinTime(2.0);
    BENCHMARK(BM_WorkFloor)
        ->DenseRange(1, cores())
        ->Iterations(1)
        ->Repetitions(7)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_Batch)
        ->DenseRange(1, cores())
        ->Iterations(1)
        ->Repetitions(7)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    std::vector<char *> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto sign = reporter.rates.find("BM_SignFloor/");
    for (int threads = 1; threads <= cores(); ++threads) {
      const std::string arg = "/" + std::to_string(threads);
      const auto work = reporter.rates.find("BM_WorkFloor" + arg);
      const auto batch = reporter.rates.find("BM_Batch" + arg);
      if (work == reporter.rates.end() || batch == reporter.rates.end()) continue;
      printf(
          "%2d threads, %5zu images, whole batches: batch %.0f/s, work floor %.0f/s, ratio %.3f\n",
          threads, devices_for(threads).size(), batch->second, work->second,
          batch->second / work->second);
    }
    if (sign != reporter.rates.end()) {
      printf("signing alone on %d threads: %.0f/s\n", cores(), sign->second);
    }
  }
  rmdir(g_scratch.c_str());
  return 0;
}
