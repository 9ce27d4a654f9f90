// The cost of one authenticated load (bdinfo_version) of each version
// against its floor, the fastest libcrypto path for the same work measured
// in this binary. Prints the ratio of each load to its floor (medians of
// interleaved repetitions). Run once with
// OPENSSL_ia32cap="~0x200000200000000" to see the ratio without AES-NI.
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
#include "image.h"
#include "layout.h"

namespace {

namespace L = bdinfo::layout;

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

// The file read of a load, done the fastest way: one open(2), one read(2)
// of the whole image, close(2).
bool read_image(unsigned char *image) {
  const int fd = open("bdinfo", O_RDONLY);
  if (fd < 0) return false;
  const ssize_t n = read(fd, image, BDINFO_SIZE);
  close(fd);
  return n == static_cast<ssize_t>(BDINFO_SIZE);
}

void sha256(const void *data, size_t size, unsigned char *digest) {
  SHA256_CTX hash;
  SHA256_Init(&hash);
  SHA256_Update(&hash, data, size);
  SHA256_Final(digest, &hash);
}

// The floors: the same work as a load of each version, by the fastest
// libcrypto path, in this process: the file read, the key parse and the
// RSA operation, the digest, the key derivation and the decryption (AES
// through EVP, single DES through the low-level calls, which is all that
// OpenSSL 3 offers without its legacy provider). Not the partition lookup,
// not the copy into bdinfo_dec.
void BM_Floor2(benchmark::State &state) {
  if (chdir(g_dir[2].c_str()) != 0) state.SkipWithError("chdir");
  std::vector<unsigned char> image(BDINFO_SIZE);
  for (auto _ : state) {
    if (!read_image(image.data())) state.SkipWithError("read");
    BIO *bio = BIO_new_mem_buf(NEW_RSA_PUB, sizeof NEW_RSA_PUB - 1);
    RSA *rsa = PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char digest[32];
    sha256(image.data(), L::kSignedSize, digest);
    const int ok = RSA_verify(NID_sha256, digest, 32, image.data() + L::kSignatureOffset,
                              L::kSignatureSize, rsa);
    RSA_free(rsa);
    unsigned char key[32];
    unsigned char iv[16];
    sha256(g_keys.key_passphrase->data(), 32, key);
    MD5(reinterpret_cast<const unsigned char *>(g_keys.iv_passphrase->data()), 32, iv);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int length = 0;
    EVP_DecryptUpdate(ctx, g_out.data() + L::kPayloadOffset, &length,
                      image.data() + L::kPayloadOffset, BDINFO_PAYLOAD_SIZE);
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1 || length != BDINFO_PAYLOAD_SIZE) state.SkipWithError("the floor failed");
    benchmark::ClobberMemory();
  }
}

void BM_Floor1(benchmark::State &state) {
  if (chdir(g_dir[1].c_str()) != 0) state.SkipWithError("chdir");
  std::vector<unsigned char> image(BDINFO_SIZE);
  for (auto _ : state) {
    if (!read_image(image.data())) state.SkipWithError("read");
    BIO *bio = BIO_new_mem_buf(RSA_PUB, sizeof RSA_PUB - 1);
    RSA *rsa = PEM_read_bio_RSAPublicKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char block[128];
    const int n = RSA_public_decrypt(L::kMd5BlockSize, image.data() + L::kMd5BlockOffset, block,
                                     rsa, RSA_PKCS1_PADDING);
    RSA_free(rsa);
    unsigned char digest[16];
    MD5(image.data(), L::kDigestedSize, digest);
    DES_cblock key;
    DES_string_to_key(g_keys.des_passphrase->c_str(), &key);
    DES_key_schedule schedule;
    DES_set_key_checked(&key, &schedule);
    DES_cblock iv = {};
    DES_ncbc_encrypt(image.data() + L::kPayloadOffset, g_out.data() + L::kPayloadOffset,
                     BDINFO_PAYLOAD_SIZE, &schedule, &iv, DES_DECRYPT);
    if (n < 16 || memcmp(block, digest, 16) != 0) state.SkipWithError("the floor failed");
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
  // A load and its floor are compared: by default their repetitions are
  // interleaved, so that a change of the machine's load between the two
  // does not move the ratio, and the median of ten stands for each. Flags
  // given on the command line come later and win.
  std::vector<char *> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=10";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleaving, aggregates});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char *capabilities = getenv("OPENSSL_ia32cap");
  if (capabilities != nullptr) printf("OPENSSL_ia32cap=%s\n", capabilities);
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
