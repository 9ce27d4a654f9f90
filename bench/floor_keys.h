// The floors' settings (floors.h) from the development set the benchmarks
// load with the factory's key reader: the library's public keys and the
// set's passphrases, which `keys` must outlive.
#ifndef BDINFO_BENCH_FLOOR_KEYS_H
#define BDINFO_BENCH_FLOOR_KEYS_H

#include "bdinfo.h"
#include "floors.h"
#include "image.h"

inline floor_settings floor_settings_of(const bdimage::Keys &keys) {
  return floor_settings{NEW_RSA_PUB,
                        RSA_PUB,
                        reinterpret_cast<const unsigned char *>(keys.key_passphrase->data()),
                        keys.key_passphrase->size(),
                        reinterpret_cast<const unsigned char *>(keys.iv_passphrase->data()),
                        keys.iv_passphrase->size(),
                        keys.des_passphrase->c_str()};
}

#endif  // BDINFO_BENCH_FLOOR_KEYS_H
