// Loads side by side: loads per second of N threads that each call
// bdinfo_version on a version-2 image, against the key-once floor
// (floors.h) on as many threads, each with buffers of its own and no lock
// at all. Paired at fine grain (paired.h): every round, the same N threads
// make 20 loads each by one path, then by the other (alternating which goes
// first), 200 rounds; the ratio is of the rounds' rates. N = 1, 2, 4 and the
// processors this process may use. Goal: >= 0.8 at every N, and at N = 1
// the single-thread ratio of loader_bench.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bdinfo.h"
#include "floor_keys.h"
#include "floors.h"
#include "image.h"
#include "paired.h"

namespace {

// N threads (the caller among them) that run one job together, each with
// its index, and return when all are done.
class Crew {
 public:
  explicit Crew(int size) : size_(size) {
    for (int i = 1; i < size; ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  Crew(const Crew &) = delete;
  Crew &operator=(const Crew &) = delete;
  ~Crew() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      ++generation_;
    }
    start_.notify_all();
    for (std::thread &thread : threads_) thread.join();
  }

  void run(const std::function<void(int)> &job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      busy_ = size_ - 1;
      ++generation_;
    }
    start_.notify_all();
    job(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void serve(int index) {
    unsigned long seen = 0;
    for (;;) {
      const std::function<void(int)> *job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (quit_) return;
        job = job_;
      }
      (*job)(index);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  const int size_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(int)> *job_ = nullptr;
  unsigned long generation_ = 0;
  int busy_ = 0;
  bool quit_ = false;
};

int allowed_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

int main() {
  bdimage::Keys keys;
  std::string error;
  if (!bdimage::load_keys(BDINFO_BENCH_KEYS_DIR, &keys, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  char dir[] = "/tmp/bdinfo-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  bdimage::Image image;
  if (!bdimage::make_image(keys, 2, "mac = 00:11:22:33:44:55\nfactory = 1\n",
                           {0, 0x11, 0x22, 0x33, 0x44, 0x55}, &image, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string path = std::string(dir) + "/bdinfo";
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 1;
  fwrite(image.data(), 1, image.size(), f);
  fclose(f);
  if (chdir(dir) != 0) return 1;

  const floor_settings settings = floor_settings_of(keys);
  RSA *signature_key = floor_signature_key(&settings);
  RSA *digest_key = floor_digest_key(&settings);
  if (signature_key == nullptr || digest_key == nullptr) return 1;

  constexpr int kLoadsPerThread = 20;
  const int cpus = allowed_cpus();
  std::vector<int> counts = {1, 2, 4};
  if (cpus > 4) counts.push_back(cpus);
  printf(
      "loads side by side, version 2: N threads x %d loads per round, 200 rounds, against "
      "the lock-free key-once floor (goal >= 0.8; %d processors allowed)\n",
      kLoadsPerThread, cpus);
  for (int threads : counts) {
    if (threads > cpus) continue;
    Crew crew(threads);
    // Each floor thread's own buffers.
    std::vector<std::vector<unsigned char>> read(static_cast<size_t>(threads),
                                                 std::vector<unsigned char>(BDINFO_SIZE));
    std::vector<std::vector<unsigned char>> out(static_cast<size_t>(threads),
                                                std::vector<unsigned char>(BDINFO_SIZE));
    std::vector<char> failed(static_cast<size_t>(threads), 0);
    const std::function<void(int)> load_job = [&](int t) {
      for (int i = 0; i < kLoadsPerThread; ++i) {
        if (bdinfo_version() != 2) failed[static_cast<size_t>(t)] = 1;
      }
    };
    const std::function<void(int)> floor_job = [&](int t) {
      for (int i = 0; i < kLoadsPerThread; ++i) {
        if (floor_load_key_once(signature_key, digest_key, &settings,
                                read[static_cast<size_t>(t)].data(),
                                out[static_cast<size_t>(t)].data()) != 2) {
          failed[static_cast<size_t>(t)] = 1;
        }
      }
    };
    const auto ok = [&] {
      for (char f : failed) {
        if (f != 0) return false;
      }
      return true;
    };
    // Times per round; the floor's time over the load's is the ratio of rates.
    const bdbench::Paired paired = bdbench::compare_paired(
        [&] {
          crew.run(floor_job);
          return ok();
        },
        [&] {
          crew.run(load_job);
          return ok();
        },
        200, 1, 5);
    if (paired.failed) {
      printf("%2d threads: a load failed\n", threads);
      continue;
    }
    const double loads = static_cast<double>(threads) * kLoadsPerThread;
    printf(
        "%2d threads: %.0f loads/s, floor %.0f loads/s, median ratio %.3f (10th-90th "
        "percentile of rounds %.3f..%.3f)\n",
        threads, loads / paired.floor_us * 1e6, loads / paired.path_us * 1e6, paired.median,
        paired.low, paired.high);
  }
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
