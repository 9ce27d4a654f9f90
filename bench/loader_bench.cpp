// The cost of one authenticated load (bdinfo_version) against a floor: the
// same libcrypto primitives on in-memory data, with no file access and no
// copies. Prints the ratio of each load to its floor.
#include <benchmark/benchmark.h>
#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/des.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "image.h"

namespace {

bdimage::Keys g_keys;
bdimage::Image g_image[3];
std::vector<unsigned char> g_out(BDINFO_SIZE);

// Each version's image as the file bdinfo in its own working directory.
std::string g_dir[3];

void load_from(int version, benchmark::State &state) {
  if (chdir(g_dir[version].c_str()) != 0) state.SkipWithError("chdir");
  for (auto _ : state) {
    if (bdinfo_version() != version) state.SkipWithError("the image does not load");
  }
}

void BM_Version2(benchmark::State &state) { load_from(2, state); }
void BM_Version1(benchmark::State &state) { load_from(1, state); }

void BM_Floor2(benchmark::State &state) {
  const unsigned char *image = g_image[2].data();
  unsigned char key[32];
  unsigned char iv[16];
  SHA256(reinterpret_cast<const unsigned char *>(g_keys.key_passphrase.data()), 32, key);
  for (auto _ : state) {
    BIO *bio = BIO_new_mem_buf(NEW_RSA_PUB, sizeof NEW_RSA_PUB - 1);
    RSA *rsa = PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char digest[32];
    SHA256(image, 56564, digest);
    const int ok = RSA_verify(NID_sha256, digest, 32, image + 56576, 256, rsa);
    RSA_free(rsa);
    MD5(reinterpret_cast<const unsigned char *>(g_keys.iv_passphrase.data()), 32, iv);
    AES_KEY schedule;
    AES_set_decrypt_key(key, 256, &schedule);
    AES_cbc_encrypt(image + 4, g_out.data() + 4, BDINFO_PAYLOAD_SIZE, &schedule, iv, AES_DECRYPT);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
}

void BM_Floor1(benchmark::State &state) {
  const unsigned char *image = g_image[1].data();
  DES_cblock key;
  DES_string_to_key(g_keys.des_passphrase.c_str(), &key);
  for (auto _ : state) {
    BIO *bio = BIO_new_mem_buf(RSA_PUB, sizeof RSA_PUB - 1);
    RSA *rsa = PEM_read_bio_RSAPublicKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char block[128];
    const int n = RSA_public_decrypt(128, image + 56704, block, rsa, RSA_PKCS1_PADDING);
    RSA_free(rsa);
    unsigned char digest[16];
    MD5(image, 56704, digest);
    DES_key_schedule schedule;
    DES_set_key_checked(&key, &schedule);
    DES_cblock iv = {};
    DES_ncbc_encrypt(image + 4, g_out.data() + 4, BDINFO_PAYLOAD_SIZE, &schedule, &iv, DES_DECRYPT);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_Version2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Version1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor1)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.aggregate_name.empty() || run.aggregate_name == "median") {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv) {
  std::string error;
  if (!bdimage::load_keys(BDINFO_BENCH_KEYS_DIR, &g_keys, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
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
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int version : {2, 1}) {
    const std::string load = "BM_Version" + std::to_string(version);
    const std::string floor = "BM_Floor" + std::to_string(version);
    if (reporter.times.count(load) != 0 && reporter.times.count(floor) != 0) {
      printf("version %d: load / floor = %.3f (goal <= 1.15)\n", version,
             reporter.times[load] / reporter.times[floor]);
    }
  }
  for (int version : {1, 2}) {
    unlink((g_dir[version] + "/bdinfo").c_str());
    rmdir(g_dir[version].c_str());
  }
  benchmark::Shutdown();
  return 0;
}
