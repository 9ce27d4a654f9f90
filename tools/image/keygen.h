// The factory's key generation: a complete provisioning set, the public half
// that the library is built with and the private keys that only the factory
// keeps.
#ifndef BDINFO_KEYGEN_H
#define BDINFO_KEYGEN_H

#include <string>

namespace bdimage {

// The directory below a provisioning directory that holds the private keys.
extern const char kFactoryPrivateDir[];

// Makes a provisioning set: in `dir` the seven settings the library is built
// with (rsa_pub.pem, new_rsa_pub.pem, rsa_sign_pub.pem; key_passphrase,
// iv_passphrase, des_passphrase and dbg_suffix from the system's random
// source), and in `private_dir` the private keys rsa_priv.pem,
// new_rsa_priv.pem and rsa_sign_priv.pem. Missing directories are created
// with mode 0700; secret files get mode 0600, public keys 0644. Nothing is
// written when any of the ten files exists already, and a failure part way
// removes what this call created. False with a message in `error` on failure.
bool keygen(const std::string &dir, const std::string &private_dir, std::string *error);

// The path of the private key `name` of the provisioning directory `dir`:
// `dir`/`name` when that exists (a development set keeps its keys there),
// else `dir`/factory-private/`name`.
std::string private_key_path(const std::string &dir, const char *name);

}  // namespace bdimage

#endif  // BDINFO_KEYGEN_H
