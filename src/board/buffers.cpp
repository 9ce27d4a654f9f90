// The two process-wide image buffers, and the load that fills them afresh
// on every call: the raw read into bdinfo_ori, authentication by version and
// decryption of the payload into bdinfo_dec, with the loader's steps. The
// public-key objects and the passphrases come from the provisioning step
// (provision/).
#include <fcntl.h>
#include <openssl/aes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#if defined(__arm__) && defined(__linux__)
#include <sys/auxv.h>
#endif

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

int __bdinfo_read(unsigned char *raw) {  // NOLINT(bugprone-reserved-identifier)
  namespace partition = bdinfo::partition;
  // The working-directory fallback is a file of its own, never a symlink.
  // The descriptor stays non-blocking, as it was opened (so that a FIFO in
  // the partition's place never stalls the open), where the kernel's reads
  // ignore the flag: a regular file, an MTD device (its reads and
  // bad-block requests do not look at it). Any other device's driver may
  // honour it, so that one is read in blocking mode. The open's fstat
  // serves the medium query too, which asks only what the read needs: an
  // MTD device's facts (NAND's good blocks); a block device or UBI volume
  // is read from its start without further questions.
  struct stat st;
  bdinfo::Fd fd(partition::open_descriptor(partition::kName, O_RDONLY | O_CLOEXEC | O_NONBLOCK,
                                           O_NOFOLLOW, nullptr, nullptr, &st));
  partition::MediumInfo medium;
  // A medium the kernel cannot name is read from offset 0, as a file is.
  if (fd.valid()) {
    const bool known = partition::query_read_rule(fd.get(), &medium, st);
    const bool ignores_nonblocking =
        known && (medium.mtd || medium.medium == partition::Medium::kFile);
    if (!ignores_nonblocking && !bdinfo::platform::set_blocking(fd.get())) {
      fd.reset();
    }
  }
  const partition::ImageRead read = fd.valid()
                                        ? partition::read_image(fd.get(), medium, raw, BDINFO_SIZE)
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
// Parsed under the board lock, published with release order and then read
// by loads on any thread (RSA public-key operations on one key may run at
// once); never freed, so that no free can follow the host's own
// OPENSSL_cleanup at exit.
RSA *g_signature_key = nullptr;  // version 2: NEW_RSA_PUB
RSA *g_digest_key = nullptr;     // version 1: RSA_PUB

// The kept key in `slot`, parsed by `read` on first use under the board
// lock; logs a failure under `function`'s name.
template <typename Read>
RSA *kept_key(RSA **slot, Read read, const char *function) {
  RSA *kept = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (kept != nullptr) return kept;
  const bool lock = !bdinfo::board_lock::held();
  if (lock) bdinfo::board_lock::lock();
  kept = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (kept == nullptr) {
    loader::KeyRead outcome = loader::KeyRead::kNoKey;
    bdinfo::RsaPtr key = read(&outcome);
    if (outcome == loader::KeyRead::kNoSource) {
      BDINFO_LOG(function, "BIO new mem failed");
    } else if (!key) {
      BDINFO_LOG(function, "get public key error");
    } else {
      kept = key.release();
      __atomic_store_n(slot, kept, __ATOMIC_RELEASE);
    }
  }
  if (lock) bdinfo::board_lock::unlock();
  return kept;
}

int bdinfo_sign_check(const unsigned char *raw) {
  RSA *key = kept_key(
      &g_signature_key,
      [](loader::KeyRead *outcome) {
        return loader::read_spki_public_key(NEW_RSA_PUB, kNewRsaPubLength, outcome);
      },
      "bdinfo_sign_check");
  if (key == nullptr) return -1;
  if (loader::verify_signature(raw, key) != loader::Verdict::kAuthentic) {
    BDINFO_LOG("bdinfo_sign_check", "rsa verify error");
    return -1;
  }
  return 0;
}

int bdinfo_md5_check(const unsigned char *raw) {
  RSA *key = kept_key(
      &g_digest_key,
      [](loader::KeyRead *outcome) {
        return loader::read_pkcs1_public_key(RSA_PUB, kRsaPubLength, outcome);
      },
      "bdinfo_md5_check");
  if (key == nullptr) return -1;
  const loader::Verdict verdict = loader::verify_md5_block(raw, key);
  // A digest mismatch has no line of its own.
  if (verdict == loader::Verdict::kBlockUndecryptable) {
    BDINFO_LOG("bdinfo_md5_check", "decrypt error");
  }
  return verdict == loader::Verdict::kAuthentic ? 0 : -1;
}

// Whether the processor lacks AES instructions where EVP's first use costs
// more than a whole payload in the low-level table code: 32-bit Arm
// without the AES extension. There, fetching AES-256-CBC from the provider
// at the process's first payload costs more instructions than the
// low-level decryption of the payload; with the extension (and on the
// other processors, whose EVP code is faster per byte even counting the
// fetch) EVP is the cheaper way from the first payload on.
bool evp_first_use_costs_more() {
#if defined(__arm__) && defined(__linux__) && defined(AT_HWCAP2)
  constexpr unsigned long kHwcap2Aes = 1UL << 0;  // HWCAP2_AES of <asm/hwcap.h>
  return (getauxval(AT_HWCAP2) & kHwcap2Aes) == 0;
#else
  return false;
#endif
}

// Set once the process has decrypted a payload: the first one goes through
// the low-level calls where evp_first_use_costs_more(), every later one
// through EVP, whose code is the faster per byte once fetched.
std::atomic<bool> g_payload_decrypted{false};

void bdinfo_aes_decrypt(const unsigned char *raw, unsigned char *dec) {
  bdinfo::Wiped<loader::AesKey> key;
  loader::derive_aes_key(bdinfo::provision::key_passphrase,
                         sizeof bdinfo::provision::key_passphrase, bdinfo::provision::iv_passphrase,
                         sizeof bdinfo::provision::iv_passphrase, &*key);
  if (!g_payload_decrypted.exchange(true, std::memory_order_relaxed) &&
      evp_first_use_costs_more()) {
    bdinfo::Wiped<AES_KEY> schedule;
    AES_set_decrypt_key(key->key, 8 * sizeof key->key, &*schedule);
    bdinfo::Wiped<unsigned char[sizeof key->iv]> iv;
    memcpy(*iv, key->iv, sizeof key->iv);
    AES_cbc_encrypt(raw + layout::kPayloadOffset, dec + layout::kPayloadOffset,
                    layout::kPayloadSize, &*schedule, *iv, AES_DECRYPT);
    return;
  }
  loader::aes_payload(*key, raw + layout::kPayloadOffset, dec + layout::kPayloadOffset, false);
}

void bdinfo_des_decrypt(const unsigned char *raw, unsigned char *dec) {
  bdinfo::Wiped<loader::DesKey> key;
  // The check's verdict is not examined: the device decrypts with whatever
  // key the passphrase gives (the factory refuses weak ones).
  (void)loader::derive_des_key(reinterpret_cast<const char *>(bdinfo::provision::des_passphrase),
                               &*key);
  loader::des_payload(*key, raw + layout::kPayloadOffset, dec + layout::kPayloadOffset, false);
}

// What one load gave.
enum class Outcome {
  kNotRead,  // the image was not read: nothing to publish
  kRefused,  // read, not authenticated: the raw image in both buffers
  kLoaded,   // read, authenticated, decrypted
};

// The order of the loads' reads of the flash: each load that read the image
// takes the next ticket as its read ends, so that a later ticket's image is
// the flash as it was at that time or later. Never 0 (kNoTicket), and
// compared by their difference, so that the count may wrap.
constexpr uint32_t kNoTicket = 0;
std::atomic<uint32_t> g_tickets{0};

uint32_t take_ticket() {
  uint32_t ticket = g_tickets.fetch_add(1, std::memory_order_relaxed) + 1;
  while (ticket == kNoTicket) ticket = g_tickets.fetch_add(1, std::memory_order_relaxed) + 1;
  return ticket;
}

// Whether ticket `a` came after ticket `b` (or is it); none comes before
// kNoTicket.
bool not_before(uint32_t a, uint32_t b) {
  return b != kNoTicket && a != kNoTicket && static_cast<int32_t>(a - b) >= 0;
}

// One load of the image into `raw` (as read) and `dec` (its copy with the
// payload decrypted once authenticated; the raw image after a refusal);
// `ticket` its place among the reads.
Outcome load_into(unsigned char *raw, unsigned char *dec, uint32_t *version, uint32_t *ticket) {
  if (__bdinfo_read(raw) != 0) {
    BDINFO_LOG("bdinfo_read", "error");
    return Outcome::kNotRead;
  }
  *ticket = take_ticket();
  *version = layout::image_version(raw);
  // The bytes around the payload now; the payload itself is decrypted into
  // place once authenticated, or copied as read when the image is refused.
  constexpr size_t kPayloadEnd = layout::kPayloadOffset + layout::kPayloadSize;
  memcpy(dec, raw, layout::kPayloadOffset);
  memcpy(dec + kPayloadEnd, raw + kPayloadEnd, BDINFO_SIZE - kPayloadEnd);
  const auto refused = [raw, dec] {
    memcpy(dec + layout::kPayloadOffset, raw + layout::kPayloadOffset, layout::kPayloadSize);
    return Outcome::kRefused;
  };
  // A version the table does not know is refused with no line of its own.
  const bdinfo::versions::Version *format = bdinfo::versions::find(*version);
  if (format == nullptr) return refused();
  if (format->authentication == bdinfo::versions::Authentication::kSha256Signature) {
    if (bdinfo_sign_check(raw) != 0) {
      BDINFO_LOG("bdinfo_read", "sign check error");
      return refused();
    }
    bdinfo_aes_decrypt(raw, dec);
  } else {
    if (bdinfo_md5_check(raw) != 0) {
      BDINFO_LOG("bdinfo_read", "md5 check error");
      return refused();
    }
    bdinfo_des_decrypt(raw, dec);
  }
  return Outcome::kLoaded;
}

// Loads that run beside others: each in buffers of its own, outside the
// board lock, publishing its result into the exported buffers under it.
// The buffers are made on first need (as many as loads have run at once,
// at most kCallBuffers) and kept for the life of the process; a load that
// finds none free, or none can be made, runs under the lock in the
// exported buffers as a lone load does. They live on the heap, not on the
// caller's stack, which may be a small thread's.
struct CallBuffers {
  unsigned char raw[BDINFO_SIZE];
  unsigned char dec[BDINFO_SIZE];
};
constexpr int kCallBuffers = 16;
CallBuffers *g_call_buffers[kCallBuffers];
std::atomic<bool> g_call_buffers_taken[kCallBuffers];

// Publishing, once per group of loads that finish together. A load in call
// buffers that is done marks them ready with its ticket, and publishes
// under the lock the ready buffers of the latest ticket (its own or those
// of a load still waiting for the lock, which keeps them until it sees them
// published). A load whose ticket is not after the latest published one
// has its publish superseded: a load that read the flash after it has
// published while it ran, so that its own publish is ordered just before
// that one, and it copies nothing. g_published is that latest ticket, set
// under the lock by a publish and by a lone load; it only moves forward, so
// that no publisher takes the buffers of a load that has seen itself
// superseded. A load inside a write-back (which goes on to write the
// buffers) publishes nothing, so every load waiting for its lock publishes
// after it.
std::atomic<uint32_t> g_ready[kCallBuffers];
std::atomic<uint32_t> g_published{kNoTicket};

// Writes the image `from` over the exported buffer `to` where they differ,
// a kilobyte at a time: the bytes after are those of a copy, but where the
// buffer holds them already (loads that publish the image of the last
// publish) its cache lines are only read, so that they stay shared among
// the processors instead of moving to each publisher's in turn, which made
// a whole copy under the lock three times as long.
void publish_into(unsigned char *to, const unsigned char *from) {
  constexpr size_t kChunk = 1024;
  for (size_t at = 0; at < BDINFO_SIZE; at += kChunk) {
    const size_t size = BDINFO_SIZE - at < kChunk ? BDINFO_SIZE - at : kChunk;
    if (memcmp(to + at, from + at, size) != 0) memcpy(to + at, from + at, size);
  }
}

// Publishes the latest ready call buffers unless a load of `ticket` or
// later is published already; `own` (the caller's) are ready.
void publish(int own, uint32_t ticket) {
  g_ready[own].store(ticket, std::memory_order_release);
  if (!not_before(g_published.load(std::memory_order_acquire), ticket)) {
    bdinfo::board_lock::lock();
    const uint32_t published = g_published.load(std::memory_order_relaxed);
    if (!not_before(published, ticket)) {
      int latest = own;
      uint32_t latest_ticket = ticket;
      for (int i = 0; i < kCallBuffers; ++i) {
        const uint32_t ready = g_ready[i].load(std::memory_order_acquire);
        if (ready != kNoTicket && !not_before(latest_ticket, ready)) {
          latest = i;
          latest_ticket = ready;
        }
      }
      publish_into(bdinfo_ori, g_call_buffers[latest]->raw);
      publish_into(bdinfo_dec, g_call_buffers[latest]->dec);
      g_published.store(latest_ticket, std::memory_order_release);
    }
    bdinfo::board_lock::unlock();
  }
  // Published: no publisher takes these buffers from now on (their ticket
  // is not after the published one), so the call keeps them as they are.
  g_ready[own].store(kNoTicket, std::memory_order_relaxed);
}

// The loads under way (those that hold the lock or call buffers).
std::atomic<int> g_loads{0};

// The marks a LoadedImage holds: an index of g_call_buffers, or these.
constexpr int kHoldsNothing = -1;
constexpr int kHoldsLock = -2;

int take_call_buffers() {
  for (int i = 0; i < kCallBuffers; ++i) {
    // Looked at before it is taken, so that the loads under way do not all
    // write the flags' cache line for every slot they pass.
    if (g_call_buffers_taken[i].load(std::memory_order_relaxed) ||
        g_call_buffers_taken[i].exchange(true, std::memory_order_acquire)) {
      continue;
    }
    if (g_call_buffers[i] == nullptr) {
      // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): kept for the process
      g_call_buffers[i] = static_cast<CallBuffers *>(malloc(sizeof(CallBuffers)));
      if (g_call_buffers[i] == nullptr) {
        g_call_buffers_taken[i].store(false, std::memory_order_release);
        return kHoldsNothing;
      }
    }
    return i;
  }
  return kHoldsNothing;
}

void release_load(bdinfo::LoadedImage *loaded) {
  if (loaded->held == kHoldsLock) {
    bdinfo::board_lock::unlock();
  } else if (loaded->held >= 0) {
    g_call_buffers_taken[loaded->held].store(false, std::memory_order_release);
  }
  loaded->held = kHoldsNothing;
  loaded->release = nullptr;
  g_loads.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// Fills the exported buffers as documented: bdinfo_ori the image as read,
// bdinfo_dec its copy with the payload decrypted once authenticated (the raw
// image in both after a failure). The board operations take the image and
// its record text from `loaded`: the exported buffers when the load ran
// under the lock (a lone load, or one inside a write-back), which it then
// holds until `loaded` goes; else the load's own buffers, published whole
// under the lock before the call returns (or superseded by the publish of
// a later load, see publish()), and kept for `loaded`.
int bdinfo_read(bdinfo::LoadedImage *loaded) {
  unsigned char *raw = bdinfo_ori;
  unsigned char *dec = bdinfo_dec;
  int held = kHoldsNothing;
  if (!bdinfo::board_lock::held()) {
    const int others = g_loads.fetch_add(1, std::memory_order_relaxed);
    loaded->release = release_load;
    if (others == 0 && bdinfo::board_lock::try_lock()) {
      held = kHoldsLock;
    } else {
      held = take_call_buffers();
      if (held >= 0) {
        raw = g_call_buffers[held]->raw;
        dec = g_call_buffers[held]->dec;
      } else {
        bdinfo::board_lock::lock();
        held = kHoldsLock;
      }
    }
    loaded->held = held;
  }
  uint32_t version = 0;
  uint32_t ticket = kNoTicket;
  const Outcome outcome = load_into(raw, dec, &version, &ticket);
  if (held >= 0) {
    if (outcome != Outcome::kNotRead) publish(held, ticket);
  } else if (held == kHoldsLock && outcome != Outcome::kNotRead) {
    // A lone load's whole result in the exported buffers, under the lock.
    g_published.store(ticket, std::memory_order_release);
  }
  if (outcome != Outcome::kLoaded) return -1;
  loaded->version = version;
  loaded->raw = raw;
  loaded->text = reinterpret_cast<const char *>(dec + layout::kPayloadOffset);
  loaded->text_size = layout::kPayloadSize;
  return 0;
}

// A child of fork() has no load under way (its other threads are gone):
// the call buffers and the count of loads start afresh in it.
void bdinfo::forget_loads_in_child() {
  for (std::atomic<bool> &taken : g_call_buffers_taken) taken.store(false);
  for (std::atomic<uint32_t> &ready : g_ready) ready.store(kNoTicket);
  g_loads.store(0);
}

int bdinfo::version() {
  LoadedImage loaded;
  if (bdinfo_read(&loaded) != 0) return -1;
  return static_cast<int>(loaded.version);
}
