// The two process-wide image buffers, and the load that fills them afresh
// on every call: the raw read into bdinfo_ori, authentication by version and
// decryption of the payload into bdinfo_dec, with the loader's steps. The
// public-key objects and the passphrases come from the provisioning step
// (provision/).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "bdinfo.h"
#include "board/board.h"
#include "board/format/loader.h"
#include "board/format/versions.h"
#include "board/log.h"
#include "board/platform/fact_files.h"
#include "board/platform/partition.h"
#include "owned.h"

extern "C" {
unsigned char bdinfo_ori[BDINFO_SIZE];
unsigned char bdinfo_dec[BDINFO_SIZE];
}

// The steps of the load, named as in their log lines; used here only.
namespace {

namespace layout = bdinfo::layout;

namespace loader = bdinfo::loader;

// Lengths of the PEM texts without their terminators.
constexpr size_t kRsaPubLength = sizeof RSA_PUB - 1;
constexpr size_t kNewRsaPubLength = sizeof NEW_RSA_PUB - 1;

int __bdinfo_read() {  // NOLINT(bugprone-reserved-identifier)
  namespace partition = bdinfo::partition;
  // The working-directory fallback is a file of its own, never a symlink.
  bdinfo::Fd fd(partition::open_descriptor(partition::kName, O_RDONLY | O_CLOEXEC, O_NOFOLLOW));
  partition::MediumInfo medium;
  // A medium the kernel cannot name is read from offset 0, as a file is.
  if (fd.valid()) (void)partition::query_medium(fd.get(), &medium);
  const partition::ImageRead read =
      fd.valid() ? partition::read_image(fd.get(), medium, bdinfo_ori, BDINFO_SIZE)
                 : partition::ImageRead::kShort;
  fd.reset();
  if (read == partition::ImageRead::kUncorrectable) {
    BDINFO_LOG("__bdinfo_read", "uncorrectable ECC error in bdinfo");
    return -1;
  }
  if (read != partition::ImageRead::kOk) {
    BDINFO_LOG("__bdinfo_read", "read from bdinfo failed");
    return -1;
  }
  return 0;
}

// The two public keys of the loader, parsed once for the life of the
// process: they are constant data, and parsing one (with its Montgomery
// context, made at its first use) costs a good part of a load. Every load
// still reads the image afresh and verifies its signature or digest. A
// parse that failed (an allocation, say) is tried again at the next load.
// Set up and used under the board lock only; never freed, so that no free
// can follow the host's own OPENSSL_cleanup at exit.
RSA *g_signature_key = nullptr;  // version 2: NEW_RSA_PUB
RSA *g_digest_key = nullptr;     // version 1: RSA_PUB

// The kept key in `slot`, parsed by `read` on first use; logs a failure
// under `function`'s name.
template <typename Read>
RSA *kept_key(RSA **slot, Read read, const char *function) {
  if (*slot != nullptr) return *slot;
  loader::KeyRead outcome = loader::KeyRead::kNoKey;
  bdinfo::RsaPtr key = read(&outcome);
  if (outcome == loader::KeyRead::kNoSource) {
    BDINFO_LOG(function, "BIO new mem failed");
    return nullptr;
  }
  if (!key) {
    BDINFO_LOG(function, "get public key error");
    return nullptr;
  }
  *slot = key.release();
  return *slot;
}

int bdinfo_sign_check() {
  RSA *key = kept_key(
      &g_signature_key,
      [](loader::KeyRead *outcome) {
        return loader::read_spki_public_key(NEW_RSA_PUB, kNewRsaPubLength, outcome);
      },
      "bdinfo_sign_check");
  if (key == nullptr) return -1;
  if (loader::verify_signature(bdinfo_ori, key) != loader::Verdict::kAuthentic) {
    BDINFO_LOG("bdinfo_sign_check", "rsa verify error");
    return -1;
  }
  return 0;
}

int bdinfo_md5_check() {
  RSA *key = kept_key(
      &g_digest_key,
      [](loader::KeyRead *outcome) {
        return loader::read_pkcs1_public_key(RSA_PUB, kRsaPubLength, outcome);
      },
      "bdinfo_md5_check");
  if (key == nullptr) return -1;
  const loader::Verdict verdict = loader::verify_md5_block(bdinfo_ori, key);
  // A digest mismatch has no line of its own.
  if (verdict == loader::Verdict::kBlockUndecryptable) {
    BDINFO_LOG("bdinfo_md5_check", "decrypt error");
  }
  return verdict == loader::Verdict::kAuthentic ? 0 : -1;
}

void bdinfo_aes_decrypt() {
  bdinfo::Wiped<loader::AesKey> key;
  loader::derive_aes_key(bdinfo::provision::key_passphrase,
                         sizeof bdinfo::provision::key_passphrase, bdinfo::provision::iv_passphrase,
                         sizeof bdinfo::provision::iv_passphrase, &*key);
  loader::aes_payload(*key, bdinfo_ori + layout::kPayloadOffset,
                      bdinfo_dec + layout::kPayloadOffset, false);
}

void bdinfo_des_decrypt() {
  bdinfo::Wiped<loader::DesKey> key;
  // The check's verdict is not examined: the device decrypts with whatever
  // key the passphrase gives (the factory refuses weak ones).
  (void)loader::derive_des_key(reinterpret_cast<const char *>(bdinfo::provision::des_passphrase),
                               &*key);
  loader::des_payload(*key, bdinfo_ori + layout::kPayloadOffset,
                      bdinfo_dec + layout::kPayloadOffset, false);
}

}  // namespace

// Fills the exported buffers as documented: bdinfo_ori the image as read,
// bdinfo_dec its copy with the payload decrypted once authenticated (the raw
// image in both after a failure). The board operations take the image and
// its record text from `loaded`.
int bdinfo_read(bdinfo::LoadedImage *loaded) {
  if (__bdinfo_read() != 0) {
    BDINFO_LOG("bdinfo_read", "error");
    return -1;
  }
  const uint32_t version = layout::image_version(bdinfo_ori);
  // The bytes around the payload now; the payload itself is decrypted into
  // place once authenticated, or copied as read when the image is refused.
  constexpr size_t kPayloadEnd = layout::kPayloadOffset + layout::kPayloadSize;
  memcpy(bdinfo_dec, bdinfo_ori, layout::kPayloadOffset);
  memcpy(bdinfo_dec + kPayloadEnd, bdinfo_ori + kPayloadEnd, BDINFO_SIZE - kPayloadEnd);
  const auto refused = [] {
    memcpy(bdinfo_dec + layout::kPayloadOffset, bdinfo_ori + layout::kPayloadOffset,
           layout::kPayloadSize);
    return -1;
  };
  // A version the table does not know is refused with no line of its own.
  const bdinfo::versions::Version *format = bdinfo::versions::find(version);
  if (format == nullptr) return refused();
  if (format->authentication == bdinfo::versions::Authentication::kSha256Signature) {
    if (bdinfo_sign_check() != 0) {
      BDINFO_LOG("bdinfo_read", "sign check error");
      return refused();
    }
    bdinfo_aes_decrypt();
  } else {
    if (bdinfo_md5_check() != 0) {
      BDINFO_LOG("bdinfo_read", "md5 check error");
      return refused();
    }
    bdinfo_des_decrypt();
  }
  loaded->version = version;
  loaded->raw = bdinfo_ori;
  loaded->text = reinterpret_cast<const char *>(bdinfo_dec + layout::kPayloadOffset);
  loaded->text_size = layout::kPayloadSize;
  return 0;
}

int bdinfo::version() {
  LoadedImage loaded;
  if (bdinfo_read(&loaded) != 0) return -1;
  return static_cast<int>(loaded.version);
}
