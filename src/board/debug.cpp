// Whether this device may run in debug mode: factory boards always, release
// firmware never, development firmware always, and other firmware only with
// the debug token of this very device.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <string.h>

#include "board/board.h"
#include "board/format/debug_token.h"
#include "board/platform/fact_files.h"
#include "owned.h"

namespace {

namespace platform = bdinfo::platform;

constexpr size_t kTokenLength = bdinfo::token::kTokenLength;

// Everything the token is made of or compared with. Each of these is
// secret or leads to the secret, so all of it is held wiped (Wiped<>).
struct TokenWork {
  char uuid[BDINFO_FIELD_SIZE];
  char hmac[BDINFO_FIELD_SIZE];
  char token[BDINFO_FIELD_SIZE];
  char expected[kTokenLength + 1];
};

// Reads the first token file that opens into `token`; false when neither
// opens or the one that opened cannot be read. A token file is a regular
// file, never followed through a symlink (the second one lies in /tmp); a
// FIFO, a device or a symlink there is no token and does not open.
bool read_token(char (&token)[BDINFO_FIELD_SIZE]) {
  // The first token file is read whenever it opens; the second only otherwise.
  for (const char *path : platform::kTokenPaths) {
    bdinfo::Fd file(platform::open_checked(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW,
                                           platform::FileKind::kRegular));
    if (!file.valid() && errno == EINVAL) return false;  // there, but no token file
    if (!file.valid()) continue;
    return platform::read_full(file.get(), token, sizeof token - 1) >= 0;
  }
  return false;
}

// The token of this device, from its identifier text, its hmac value and
// the provisioned suffix.
bool compute_token(TokenWork &work) {
  return bdinfo::token::debug_token(
      work.uuid, strlen(work.uuid), work.hmac, strnlen(work.hmac, sizeof work.hmac - 1),
      bdinfo::provision::dbg_suffix, sizeof bdinfo::provision::dbg_suffix, work.expected);
}

}  // namespace

int bdinfo::check_dbg() {
  Wiped<TokenWork> held;
  TokenWork &work = *held;
  const int uuid_length = platform::read_flash_uuid(work.uuid);
  if (uuid_length < static_cast<int>(platform::kMinUuidLength)) return -1;
  if (get_value("hmac", work.hmac) != 0) return -1;

  // A factory board may always debug, whatever its record says.
  char factory[BDINFO_FIELD_SIZE];
  if (get_value("factory", factory) == 0) return 0;
  if (platform::marker_present(platform::kReleaseMarker)) return -1;
  if (platform::marker_present(platform::kDevelopMarker)) return 0;

  if (!read_token(work.token)) return -1;
  if (!compute_token(work)) return -1;
  // Equal as strings, compared in constant time once the lengths agree.
  if (strlen(work.token) != kTokenLength) return -1;
  return CRYPTO_memcmp(work.expected, work.token, kTokenLength) == 0 ? 0 : -1;
}
