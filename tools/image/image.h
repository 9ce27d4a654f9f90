// The factory side of the image: builds signed and encrypted board
// information images and inspects them. The exact inverse of the library's
// loader, kept out of the library itself (the device never needs private
// keys).
#ifndef BDINFO_IMAGE_H
#define BDINFO_IMAGE_H

#include <array>
#include <string>
#include <vector>

#include "owned.h"

namespace bdimage {

using Image = std::vector<unsigned char>;
using Mac = std::array<unsigned char, 6>;

// Private keys and passphrases of a provisioning directory: rsa_priv.pem
// (1024 bits, version 1) and new_rsa_priv.pem (2048 bits, version 2), in the
// directory or in its factory-private/ (see keygen.h), and key_passphrase,
// iv_passphrase and des_passphrase. Each is wiped when it goes; a Keys moves
// but never copies.
struct Keys {
  bdinfo::Wiped<std::string> rsa_priv_pem;
  bdinfo::Wiped<std::string> new_rsa_priv_pem;
  bdinfo::Wiped<std::string> key_passphrase;
  bdinfo::Wiped<std::string> iv_passphrase;
  bdinfo::Wiped<std::string> des_passphrase;
};

// Reads the keys of `dir`; false with a message in `error` when a file is
// missing or malformed.
bool load_keys(const std::string &dir, Keys *keys, std::string *error);

// Checks that `records` is record text the library reads back record for
// record: lines "name = value\n" ending in a line end, each record by the
// library's record rules (bdinfo::record_fault), the whole fitting the
// payload with at least one zero byte behind.
bool check_records(const std::string &records, std::string *error);

// Builds a whole image of `version` (1 or 2) with the plaintext payload
// `records` (zero-filled behind; not checked, so that tests can make images
// of any text up to the payload size) and the plain mac field `mac`.
bool make_image(const Keys &keys, int version, const std::string &records, const Mac &mac,
                Image *image, std::string *error);

// The private keys of a Keys parsed once, for making many images: a freshly
// parsed key costs more than the signature it makes. Each thread needs its
// own (libcrypto's key objects serialise their users).
struct SigningKeys {
  bdinfo::RsaPtr v1;
  bdinfo::RsaPtr v2;
};
bool parse_signing_keys(const Keys &keys, SigningKeys *parsed);

// make_image with the keys of `signing` (none: parsed from `keys`).
bool make_image(const Keys &keys, const SigningKeys *signing, int version,
                const std::string &records, const Mac &mac, Image *image, std::string *error);

// Reads a whole MAC text by the library's rule (six hex pairs, each but
// the first optionally behind one ":" or "-", nothing behind the last).
bool parse_mac(const std::string &text, Mac *mac);

// The result of inspecting an image.
struct Inspection {
  int version = 0;
  bool authentic = false;              // signature (2) or md5 block (1) verifies
  bdinfo::Wiped<std::string> payload;  // decrypted payload (all of it)
  Mac mac{};
};

// Verifies and decrypts `image` with the public halves of `keys`; false
// with a message when the image has the wrong size or version.
bool inspect_image(const Keys &keys, const Image &image, Inspection *result, std::string *error);

}  // namespace bdimage

#endif  // BDINFO_IMAGE_H
