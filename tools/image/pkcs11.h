// Signing keys held in a PKCS#11 token (a hardware security module, or
// SoftHSM), named by an RFC 7512 URI and used through libp11: the private
// key never leaves the token, and the factory's signatures are those of the
// same key in a file, byte for byte (PKCS#1 v1.5 is deterministic).
#ifndef BDINFO_PKCS11_H
#define BDINFO_PKCS11_H

#include <memory>
#include <mutex>
#include <string>

#include "owned.h"

namespace bdimage {

// Whether `text` names a key in a token ("pkcs11:...").
bool is_pkcs11_uri(const std::string &text);

// The environment variable that may hold the token's user PIN.
extern const char kPinVariable[];

// The parts of a URI a key is found by.
struct Pkcs11Uri {
  std::string token;         // the token's label
  std::string manufacturer;  // of the token
  std::string serial;        // of the token
  std::string model;         // of the token
  std::string object;        // the key's label
  std::string id;            // the key's CKA_ID, bytes
  std::string module_path;   // the PKCS#11 module; empty: p11-kit's proxy
  std::string pin_source;    // a file holding the PIN; empty: the environment
};

// Reads `uri`: the path attributes token, manufacturer, serial, model,
// object, id and type (which must be "private" when given), the query
// attributes module-path and pin-source (a path, or a "file:" URI);
// percent-escapes decoded. A PIN in the URI itself (pin-value) is refused:
// a command line is no place for it. False with a message otherwise.
bool parse_pkcs11_uri(const std::string &uri, Pkcs11Uri *parsed, std::string *error);

// One private key of a token, logged in for the life of the object.
class TokenKey {
 public:
  TokenKey();
  ~TokenKey();
  TokenKey(const TokenKey &) = delete;
  TokenKey &operator=(const TokenKey &) = delete;

  // Loads the module, finds the one token and the one private key that
  // `uri` names and logs in with the PIN (from the URI's pin-source or the
  // environment variable kPinVariable). False with a message saying which
  // step failed: the module, a token that is not present, the PIN, a key
  // that is not there.
  bool open(const std::string &uri, std::string *error);

  // The key as libcrypto's RSA object, its operations done by the token.
  bdinfo::RsaPtr rsa() const;

  // What signers of several threads hold while they use the key: none
  // with a libp11 that keeps a pool of sessions (0.4.12 on), which gives
  // each concurrent operation a session of its own; else one lock, a
  // session taking one operation at a time.
  std::mutex *lock();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::mutex lock_;
};

}  // namespace bdimage

#endif  // BDINFO_PKCS11_H
