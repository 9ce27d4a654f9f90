// Whether this device may run in debug mode: factory boards always, release
// firmware never, development firmware always, and other firmware only with
// the debug token of this very device.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <string.h>

#include "board/board.h"
#include "board/platform/fact_files.h"
#include "codec/codec.h"
#include "owned.h"

namespace {

namespace P = bdinfo::platform;

constexpr size_t kSuffixSize = sizeof bdinfo::provision::dbg_suffix;
constexpr size_t kInputSize = 264;
constexpr size_t kTokenLength = size_t{2} * SHA256_DIGEST_LENGTH;
static_assert(size_t{2} * (BDINFO_FIELD_SIZE - 1) + kSuffixSize < kInputSize,
              "identifier, hmac value and suffix always fit the token input");

// Everything the token is made of or compared with. Each of these is
// secret or leads to the secret, so all of it is held wiped (Wiped<>).
struct TokenWork {
  char uuid[BDINFO_FIELD_SIZE];
  char hmac[BDINFO_FIELD_SIZE];
  char token[BDINFO_FIELD_SIZE];
  unsigned char input[kInputSize];
  unsigned char digest[SHA256_DIGEST_LENGTH];
  char expected[kTokenLength + 1];
};

// Reads the first token file that opens into `token`; false when neither
// opens or the one that opened cannot be read. A token file is a regular
// file, never followed through a symlink (the second one lies in /tmp); a
// FIFO, a device or a symlink there is no token and does not open.
bool read_token(char (&token)[BDINFO_FIELD_SIZE]) {
  // The first token file is read whenever it opens; the second only otherwise.
  for (const char *path : P::kTokenPaths) {
    bdinfo::Fd file(
        P::open_checked(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, P::FileKind::kRegular));
    if (!file.valid() && errno == EINVAL) return false;  // there, but no token file
    if (!file.valid()) continue;
    return P::read_full(file.get(), token, sizeof token - 1) >= 0;
  }
  return false;
}

// The token of this device: the lowercase hex SHA-256 of the identifier
// text, the hmac value and the provisioned suffix, one after the other.
bool compute_token(TokenWork &work) {
  const size_t uuid_length = strlen(work.uuid);
  const size_t hmac_length = strnlen(work.hmac, sizeof work.hmac - 1);
  memcpy(work.input, work.uuid, uuid_length);
  memcpy(work.input + uuid_length, work.hmac, hmac_length);
  memcpy(work.input + uuid_length + hmac_length, bdinfo::provision::dbg_suffix, kSuffixSize);
  if (SHA256(work.input, uuid_length + hmac_length + kSuffixSize, work.digest) == nullptr) {
    return false;
  }
  bdinfo::codec::hex_encode(work.digest, sizeof work.digest, work.expected, true);
  return true;
}

}  // namespace

int bdinfo::check_dbg() {
  Wiped<TokenWork> held;
  TokenWork &work = *held;
  const int uuid_length = P::read_flash_uuid(work.uuid);
  if (uuid_length < static_cast<int>(P::kMinUuidLength)) return -1;
  if (get_value("hmac", work.hmac) != 0) return -1;

  // A factory board may always debug, whatever its record says.
  char factory[BDINFO_FIELD_SIZE];
  if (get_value("factory", factory) == 0) return 0;
  if (P::marker_present(P::kReleaseMarker)) return -1;
  if (P::marker_present(P::kDevelopMarker)) return 0;

  if (!read_token(work.token)) return -1;
  if (!compute_token(work)) return -1;
  // Equal as strings, compared in constant time once the lengths agree.
  if (strlen(work.token) != kTokenLength) return -1;
  return CRYPTO_memcmp(work.expected, work.token, kTokenLength) == 0 ? 0 : -1;
}
