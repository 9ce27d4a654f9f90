// `bdinfo get mac` as a process against its floor, get_floor (a C program
// that links libcrypto alone, initialises it as the command does and does
// the same load): each run is one process started with posix_spawn and
// waited for, in a working directory whose file bdinfo is a version-2 (or
// version-1) image. Prints the ratio of each command to its floor: the
// median of 300 rounds that alternate five processes of each, with the
// spread of the rounds (paired.h; goal <= 1.1); Google Benchmark's flags add
// its absolute times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "image.h"
#include "paired.h"
#include "ratio_reporter.h"

extern char **environ;

namespace {

std::string g_dir[3];

// Each run's cost is the child's: iterations are timed by the wall clock.
// Runs `program` with `args`, its output to /dev/null; its exit status.
int run(const char *program, std::vector<const char *> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), program);
  args.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program, &actions, nullptr,
                                const_cast<char *const *>(args.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (error != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void processes(benchmark::State &state, int version, const char *program,
               std::vector<const char *> args) {
  if (chdir(g_dir[version].c_str()) != 0) state.SkipWithError("chdir");
  for (auto _ : state) {
    if (run(program, args) != 0) state.SkipWithError("the process failed");
  }
}

void BM_Command2(benchmark::State &state) { processes(state, 2, BDINFO_CLI, {"get", "mac"}); }
void BM_Floor2(benchmark::State &state) { processes(state, 2, BDINFO_GET_FLOOR, {}); }
void BM_Command1(benchmark::State &state) { processes(state, 1, BDINFO_CLI, {"get", "mac"}); }
void BM_Floor1(benchmark::State &state) { processes(state, 1, BDINFO_GET_FLOOR, {}); }

BENCHMARK(BM_Command2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Floor2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Command1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Floor1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  bdimage::Keys keys;
  std::string error;
  if (!bdimage::load_keys(BDINFO_BENCH_KEYS_DIR, &keys, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (int version : {1, 2}) {
    char dir[] = "/tmp/bdinfo-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    g_dir[version] = dir;
    bdimage::Image image;
    if (!bdimage::make_image(keys, version, "mac = 00:11:22:33:44:55\nfactory = 1\n",
                             {0, 0x11, 0x22, 0x33, 0x44, 0x55}, &image, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    FILE *f = fopen((g_dir[version] + "/bdinfo").c_str(), "wb");
    if (f == nullptr) return 1;
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
  }
  // The ratios: each command paired with the floor process in alternating
  // rounds of five processes, 300 rounds (paired.h).
  for (int version : {2, 1}) {
    if (chdir(g_dir[version].c_str()) != 0) return 1;
    const auto command = [] { return run(BDINFO_CLI, {"get", "mac"}) == 0; };
    const auto floor = [] { return run(BDINFO_GET_FLOOR, {}) == 0; };
    const std::string what =
        "version " + std::to_string(version) + ": bdinfo get mac / floor process";
    bdbench::print_paired(what.c_str(), bdbench::compare_paired(command, floor, 300, 5, 4),
                          " (goal <= 1.1)");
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
