// SHA-256 as hex text over the codec's hex encoding, and the fingerprint of
// a public key over it.
#include "fingerprint.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include "codec/codec.h"
#include "owned.h"

bool bdtools::sha256_hex(const unsigned char *bytes, size_t size,
                         char (&hex)[kSha256HexLength + 1]) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256(bytes, size, digest) == nullptr) return false;
  bdinfo::codec::hex_encode(digest, sizeof digest, hex, true);
  return true;
}

bool bdtools::key_fingerprint(RSA *key, char (&hex)[kSha256HexLength + 1]) {
  unsigned char *der = nullptr;
  const int length = i2d_RSA_PUBKEY(key, &der);
  const bdinfo::OpenSslBytesPtr owned(der);
  return length > 0 && sha256_hex(der, static_cast<size_t>(length), hex);
}
