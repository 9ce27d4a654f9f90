// Loads for counting instructions (bench/arm_counts.sh counts them under
// qemu-user): `load_count WAY N` makes N loads of the image named bdinfo in
// the working directory, by the library (WAY "load": bdinfo_version) or by
// a floor of floors.h ("key-once", "same-steps"), after one load that warms
// up whatever a process sets up once. The count of one warm load is the
// difference between the counts of two numbers of loads. Exits 0 when every
// load gave the image's version.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bdinfo.h"
#include "floor_keys.h"
#include "floors.h"
#include "image.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: load_count load|key-once|same-steps N\n");
    return 2;
  }
  const std::string way = argv[1];
  const long n = strtol(argv[2], nullptr, 10);
  bdimage::Keys keys;
  std::string error;
  if (!bdimage::load_keys(BDINFO_BENCH_KEYS_DIR, &keys, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const floor_settings settings = floor_settings_of(keys);
  RSA *signature_key = floor_signature_key(&settings);
  RSA *digest_key = floor_digest_key(&settings);
  std::vector<unsigned char> image(BDINFO_SIZE), out(BDINFO_SIZE);
  int expected = 0;
  int failures = 0;
  for (long i = 0; i <= n; ++i) {
    int got = -1;
    if (way == "load") {
      got = bdinfo_version();
    } else if (way == "key-once") {
      got = floor_load_key_once(signature_key, digest_key, &settings, image.data(), out.data());
    } else if (way == "same-steps") {
      got = floor_load_same_steps(&settings, image.data(), out.data());
    } else {
      fprintf(stderr, "load_count: unknown way %s\n", way.c_str());
      return 2;
    }
    if (i == 0) expected = got;
    if (got != expected || got < 0) ++failures;
  }
  RSA_free(signature_key);
  RSA_free(digest_key);
  return failures == 0 ? 0 : 1;
}
