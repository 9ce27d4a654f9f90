// The debug token over the three parts it is made of, hashed one after the
// other, so that no concatenated copy of them is needed.
#include "board/format/debug_token.h"

#include <openssl/sha.h>

#include "codec/codec.h"
#include "owned.h"

bool bdinfo::token::debug_token(const char *identifier, size_t identifier_length, const char *hmac,
                                size_t hmac_length, const unsigned char *suffix,
                                size_t suffix_length, char (&token)[kTokenLength + 1]) {
  // The context holds the bytes hashed, the digest leads to the token:
  // both are wiped on the way out.
  Wiped<SHA256_CTX> hash;
  Wiped<unsigned char[SHA256_DIGEST_LENGTH]> digest;
  if (SHA256_Init(&*hash) != 1 || SHA256_Update(&*hash, identifier, identifier_length) != 1 ||
      SHA256_Update(&*hash, hmac, hmac_length) != 1 ||
      SHA256_Update(&*hash, suffix, suffix_length) != 1 || SHA256_Final(*digest, &*hash) != 1) {
    return false;
  }
  codec::hex_encode(*digest, sizeof *digest, token, true);
  return true;
}
