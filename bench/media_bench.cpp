// A load from the medium the guest of tests/qemu offers (run.sh --bench)
// against its floor: `bdinfo-media-bench DEVICE [ROUNDS]` loads the board named
// "bdinfo" through the library (bdinfo_version, its whole lookup: the MTD
// table, the UBI volumes, the block partitions) and through a floor that
// reads the same device the same way: the MTD table searched as floors.h
// searches it, then (the table listing no bdinfo) DEVICE opened read-only
// and the whole image read from its start, to the end of the image as the
// library reads it, then the same digest, RSA verification and decryption
// with the public keys parsed once (floors.h, key once). The floor knows
// DEVICE: the lookup the library does beyond the MTD table, and its
// questions to the medium, are what the ratio shows. Prints the median
// ratio of ROUNDS rounds (300 when not given) that alternate ten calls of
// each (paired.h) and, for
// scale, the floor without the decryption's key setup nor the verification
// (the device's open and read alone). Its settings are the build's
// (generated/bench_floor_settings.h): it needs no key files on the guest.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bdinfo.h"
#include "bench_floor_settings.h"
#include "floors.h"
#include "paired.h"

namespace {

unsigned char g_image[kFloorImageSize];
unsigned char g_out[kFloorImageSize];

// The floor's open and read of DEVICE: the whole image, reading on after a
// short read as the library does.
bool read_device(const char *device) {
  const int fd = floor_open_listed_or(device, 0);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < sizeof g_image) {
    const ssize_t n = read(fd, g_image + got, sizeof g_image - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == sizeof g_image;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc == 3 ? atoi(argv[2]) : 300;
  if ((argc != 2 && argc != 3) || rounds <= 0) {
    fprintf(stderr, "usage: bdinfo-media-bench DEVICE [ROUNDS]\n");
    return 2;
  }
  const char *device = argv[1];
  const floor_settings settings = {kFloorNewRsaPub,     kFloorRsaPub,
                                   kFloorKeyPassphrase, sizeof kFloorKeyPassphrase,
                                   kFloorIvPassphrase,  sizeof kFloorIvPassphrase,
                                   kFloorDesPassphrase};
  RSA *signature_key = floor_signature_key(&settings);
  RSA *digest_key = floor_digest_key(&settings);
  if (signature_key == nullptr || digest_key == nullptr) return 1;
  const int version = bdinfo_version();
  if (version != 1 && version != 2) {
    fprintf(stderr, "bdinfo-media-bench: the library loads no board (%d)\n", version);
    return 1;
  }
  if (!read_device(device) || floor_version(g_image) != static_cast<unsigned>(version)) {
    fprintf(stderr, "bdinfo-media-bench: %s does not hold the board the library loads\n", device);
    return 1;
  }
  const auto load = [version] { return bdinfo_version() == version; };
  const auto floor = [&] {
    if (!read_device(device)) return false;
    return (version == 2 ? floor_v2(signature_key, &settings, g_image, g_out)
                         : floor_v1(digest_key, &settings, g_image, g_out)) != 0;
  };
  const auto read_only = [device] { return read_device(device); };
  char what[160];
  snprintf(what, sizeof what, "media %s v%d: load / key-once floor", device, version);
  bdbench::print_paired(what, bdbench::compare_paired(load, floor, rounds), "");
  snprintf(what, sizeof what, "media %s v%d: load / the floor's open and read alone", device,
           version);
  bdbench::print_paired(what, bdbench::compare_paired(load, read_only, rounds), "");
  RSA_free(signature_key);
  RSA_free(digest_key);
  return 0;
}
