// The record readers on the payloads that cost them most: the densest
// record text ("a = b\n" over the whole payload) and one of 40-byte
// records. Measures the listing, a value query for the last record (both
// with their authenticated load) and the lookup of the last record alone on
// the loaded text, and prints the goals' figures: listing / query time, and
// the lookup's scanning rate, also against a byte-by-byte baseline measured
// alongside (the goals were set where that baseline reached 0.6 and 2.7 GB/s).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "image.h"

namespace {

struct Payload {
  const char *label;
  std::string records;
  const char *last_name;
  const char *last_value;
  std::string dir;  // holds the image as the file bdinfo
};

Payload g_payloads[2];
std::vector<char> g_listing(BDINFO_LIST_SIZE);

// The densest text: 9,426 records of 6 bytes, the last one named apart.
std::string dense_records() {
  std::string records;
  while (records.size() + 12 <= BDINFO_PAYLOAD_SIZE) records += "a = b\n";
  return records + "z = y\n";
}

// 40-byte records: an 8-character name, a 28-character value; one zero
// byte stays behind them.
std::string wide_records() {
  constexpr size_t kLine = 40;
  std::string records;
  char line[48];
  int i = 0;
  while (records.size() + 2 * kLine < BDINFO_PAYLOAD_SIZE) {
    snprintf(line, sizeof line, "rec%05d = %028d\n", i, i);
    records += line;
    ++i;
  }
  return records + "lastname = 0123456789012345678901234567\n";
}

bool enter(benchmark::State &state, const Payload &payload) {
  if (chdir(payload.dir.c_str()) != 0 || bdinfo_version() != 2) {
    state.SkipWithError("the image does not load");
    return false;
  }
  state.SetLabel(payload.label);
  return true;
}

void count_text(benchmark::State &state, const Payload &payload) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.records.size()));
}

void BM_ListEntry(benchmark::State &state) {
  const Payload &payload = g_payloads[state.range(0)];
  if (!enter(state, payload)) return;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    if (bdinfo_list_entry(g_listing.data()) != 0) state.SkipWithError("listing failed");
    benchmark::ClobberMemory();
  }
  count_text(state, payload);
}

void BM_GetValue(benchmark::State &state) {
  const Payload &payload = g_payloads[state.range(0)];
  if (!enter(state, payload)) return;
  char value[BDINFO_FIELD_SIZE];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    if (bdinfo_get_value(payload.last_name, value) != 0) state.SkipWithError("not found");
    benchmark::ClobberMemory();
  }
  if (strcmp(value, payload.last_value) != 0) state.SkipWithError("wrong value");
  count_text(state, payload);
}

void BM_ParseInfoGet(benchmark::State &state) {
  const Payload &payload = g_payloads[state.range(0)];
  if (!enter(state, payload)) return;
  const char *text = reinterpret_cast<const char *>(bdinfo_dec) + 4;
  char value[BDINFO_FIELD_SIZE];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    benchmark::DoNotOptimize(parse_info_get(text, payload.last_name, value, sizeof value));
    benchmark::ClobberMemory();
  }
  if (strcmp(value, payload.last_value) != 0) state.SkipWithError("wrong value");
  count_text(state, payload);
}

// The same, on a copy of the text that the caller owns: the parser first
// measures it (strlen), then takes the same bounded walk.
void BM_ParseInfoGetCallerText(benchmark::State &state) {
  const Payload &payload = g_payloads[state.range(0)];
  if (!enter(state, payload)) return;
  const char *loaded = reinterpret_cast<const char *>(bdinfo_dec) + 4;
  const std::vector<char> copy(loaded, loaded + strlen(loaded) + 1);
  char value[BDINFO_FIELD_SIZE];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    benchmark::DoNotOptimize(parse_info_get(copy.data(), payload.last_name, value, sizeof value));
    benchmark::ClobberMemory();
  }
  if (strcmp(value, payload.last_value) != 0) state.SkipWithError("wrong value");
  count_text(state, payload);
}

// The baseline of the goals: the scanning step done the straightforward
// way, byte by byte (bounded, same results on these payloads).
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int byte_loop_get(const char *t, size_t limit, const char *name, char *out) {
  const size_t wanted = strlen(name);
  size_t pos = 0;
  for (;;) {
    size_t i = pos;
    while (i < limit && is_space(t[i])) ++i;
    const size_t n = i;
    while (i < limit && i - n < BDINFO_NAME_SIZE && t[i] != '\0' && !is_space(t[i])) ++i;
    const size_t name_length = i - n;
    if (name_length == 0 || name_length >= BDINFO_NAME_SIZE) return -1;
    while (i < limit && is_space(t[i])) ++i;
    if (i >= limit || t[i] != '=') return -1;
    ++i;
    while (i < limit && is_space(t[i])) ++i;
    const size_t v = i;
    while (i < limit && i - v < BDINFO_FIELD_SIZE && t[i] != '\0' && t[i] != '\n') ++i;
    const size_t value_length = i - v;
    if (value_length == 0 || value_length >= BDINFO_FIELD_SIZE) return -1;
    if (name_length == wanted && memcmp(t + n, name, wanted) == 0) {
      memcpy(out, t + v, value_length);
      out[value_length] = '\0';
      return 0;
    }
    const size_t next = pos + name_length + value_length + 4;
    for (size_t j = i; j < next; ++j) {
      if (j >= limit || t[j] == '\0') return -1;
    }
    pos = next;
  }
}

void BM_ByteLoopGet(benchmark::State &state) {
  const Payload &payload = g_payloads[state.range(0)];
  if (!enter(state, payload)) return;
  const char *text = reinterpret_cast<const char *>(bdinfo_dec) + 4;
  char value[BDINFO_FIELD_SIZE] = {};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    benchmark::DoNotOptimize(byte_loop_get(text, BDINFO_SIZE - 4, payload.last_name, value));
    benchmark::ClobberMemory();
  }
  if (strcmp(value, payload.last_value) != 0) state.SkipWithError("wrong value");
  count_text(state, payload);
}

BENCHMARK(BM_ListEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetValue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseInfoGet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseInfoGetCallerText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ByteLoopGet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration and rate for the figures.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (!run.aggregate_name.empty() && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      seconds[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) bytes_per_second[name] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds, bytes_per_second;
};

bool make_payload_dir(const bdimage::Keys &keys, Payload *payload) {
  std::string error;
  bdimage::Image image;
  if (!bdimage::make_image(keys, 2, payload->records, {0, 0x11, 0x22, 0x33, 0x44, 0x55}, &image,
                           &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  char dir[] = "/tmp/bdinfo-records-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  payload->dir = dir;
  FILE *f = fopen((payload->dir + "/bdinfo").c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = fwrite(image.data(), 1, image.size(), f) == image.size();
  return fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char **argv) {
  bdimage::Keys keys;
  std::string error;
  if (!bdimage::load_keys(BDINFO_BENCH_KEYS_DIR, &keys, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  g_payloads[0] = {"densest", dense_records(), "z", "y", ""};
  g_payloads[1] = {"40-byte records", wide_records(), "lastname", "0123456789012345678901234567",
                   ""};
  for (Payload &payload : g_payloads) {
    if (!make_payload_dir(keys, &payload)) return 1;
  }

  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int i = 0; i < 2; ++i) {
    const std::string arg = "/" + std::to_string(i);
    const Payload &payload = g_payloads[i];
    printf("%s (%zu bytes of record text):\n", payload.label, payload.records.size());
    const double list = reporter.seconds["BM_ListEntry" + arg];
    const double get = reporter.seconds["BM_GetValue" + arg];
    if (list > 0 && get > 0) {
      printf("  bdinfo_list_entry / bdinfo_get_value = %.3f (goal <= 1.5)\n", list / get);
    }
    const double rate = reporter.bytes_per_second["BM_ParseInfoGet" + arg];
    if (rate > 0) {
      printf("  parse_info_get of the last record: %.2f GB/s (goal >= %s)\n", rate / 1e9,
             i == 0 ? "1" : "4");
      const double baseline = reporter.bytes_per_second["BM_ByteLoopGet" + arg];
      if (baseline > 0) {
        printf("  byte loop baseline: %.2f GB/s; parse_info_get / baseline = %.2f (goal >= %s)\n",
               baseline / 1e9, rate / baseline, i == 0 ? "1.67" : "1.48");
      }
    }
  }
  for (const Payload &payload : g_payloads) {
    unlink((payload.dir + "/bdinfo").c_str());
    rmdir(payload.dir.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
