// Mass production: images per second of a batch of 10,000 version-2 devices
// on the processors this process may use, against two floors on as many
// threads: the work floor, which does for each image exactly the work no
// batch can avoid in the fastest way libcrypto offers (encrypt the payload
// with AES fetched once and a context per thread, hash the image once with
// the signature's digest taken from a copy of the state after the signed
// region, sign, and write the file: create, write, fsync, rename), and the
// RSA-2048 signing rate alone. The batch and the work floor run interleaved
// (random interleaving of their repetitions) so that the machine's load
// moves both. Prints the ratios.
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

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "board/format/layout.h"
#include "board/format/loader.h"
#include "image.h"

namespace {

constexpr size_t kDevices = 10000;

bdimage::Keys g_keys;
std::vector<bdimage::Device> g_devices;
std::string g_scratch;  // where the batches are written: tmpfs when there is one

int cores() { return static_cast<int>(bdimage::default_jobs()); }

namespace layout = bdinfo::layout;

// The work floor for the images of `devices` from `first`, every `step`-th,
// into `dir`; false on any failure.
bool floor_images(const std::vector<bdimage::Device> &devices, size_t first, size_t step,
                  const std::string &dir, RSA *key, const bdinfo::loader::AesKey &aes) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> plain(layout::kPayloadSize);
  std::vector<unsigned char> image(layout::kImageSize);
  bool ok = cipher != nullptr && context != nullptr;
  for (size_t i = first; ok && i < devices.size(); i += step) {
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

// The work floor of the whole batch on cores() threads, each with its own
// parsed key as each batch worker has.
void BM_WorkFloor(benchmark::State &state) {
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
    std::vector<bdimage::SigningKeys> signing(static_cast<size_t>(cores()));
    for (bdimage::SigningKeys &keys : signing) {
      if (!bdimage::parse_signing_keys(g_keys, &keys)) state.SkipWithError("keys");
    }
    if (mkdir(dir.c_str(), 0755) != 0) state.SkipWithError("mkdir");
    state.ResumeTiming();
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    workers.reserve(signing.size());
    for (size_t t = 0; t < signing.size(); ++t) {
      workers.emplace_back([&, t] {
        if (!floor_images(g_devices, t, signing.size(), dir, signing[t].v2.get(), aes)) ok = false;
      });
    }
    for (std::thread &worker : workers) worker.join();
    const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      (void)fsync(directory);
      close(directory);
    }
    state.PauseTiming();
    if (!ok) state.SkipWithError("the floor failed");
    const std::string remove = "rm -rf '" + dir + "'";
    if (system(remove.c_str()) != 0) state.SkipWithError("cannot remove the floor's images");
    state.ResumeTiming();
  }
  OPENSSL_cleanse(&aes, sizeof aes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_devices.size()));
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
BENCHMARK(BM_WorkFloor)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  // The batch and its work floor interleaved, unless the caller says otherwise.
  std::vector<char *> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rmdir(g_scratch.c_str());
  const auto sign = reporter.rates.find("BM_SignFloor");
  const auto work = reporter.rates.find("BM_WorkFloor");
  const auto batch = reporter.rates.find("BM_Batch");
  if (sign != reporter.rates.end() && work != reporter.rates.end() &&
      batch != reporter.rates.end()) {
    printf(
        "%zu version-2 images on %d threads: %.0f images/s; work floor %.0f/s, ratio %.3f "
        "(goal >= 0.9); signing alone %.0f/s, ratio %.3f\n",
        kDevices, cores(), batch->second, work->second, batch->second / work->second, sign->second,
        batch->second / sign->second);
  }
  return 0;
}
