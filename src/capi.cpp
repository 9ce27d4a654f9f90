// The C face of the library: every exported function, each a few lines over
// the hidden C++ core, which never calls an exported name (so a caller that
// defines a function of the same name cannot take over the library's own
// calls). The duties that hold for every export live here once:
//  - a NULL pointer argument gives the function's failure result, and
//    nothing is written;
//  - libcrypto's error queue of the calling thread is left as it was found:
//    entries the library pushed are removed, the caller's stay, even when
//    the caller's entries nearly fill the queue's ring;
//  - each board operation answers from one whole load, and leaves the
//    shared buffers bdinfo_ori and bdinfo_dec as one whole load left them:
//    loads run side by side and publish their result under one lock, the
//    write-backs hold it throughout; fork() waits for the lock, so that a
//    child of a multi-threaded caller finds it free.
#include <openssl/err.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "bdinfo.h"
#include "board/board.h"
#include "board/format/layout.h"
#include "board/format/records.h"
#include "board/platform/partition.h"
#include "codec/codec.h"

namespace {

// Leaves libcrypto's error queue of the calling thread as it was found.
// With the caller's queue empty (the common case) a mark does it. Entries
// the caller left are taken off the queue first and put back afterwards, in
// order, so that the library's own entries cannot push them out of the
// queue's ring (16 slots, shared); a mark the caller set under them is not
// kept, its entries are. Their texts are copied whole (libcrypto reuses a
// slot's texts for the next entry in it), each into memory of its own
// length; an entry whose copy cannot be made for want of memory comes back
// with its code and line but without the texts that did not fit.
class ErrorQueueMark {
 public:
  ErrorQueueMark() noexcept {
    while (count_ < kSlots && take(&saved_[count_])) ++count_;
    (void)ERR_set_mark();
  }
  ErrorQueueMark(const ErrorQueueMark &) = delete;
  ErrorQueueMark &operator=(const ErrorQueueMark &) = delete;
  ~ErrorQueueMark() {
    if (count_ == 0) {
      (void)ERR_pop_to_mark();
      return;
    }
    ERR_clear_error();
    for (size_t i = 0; i < count_; ++i) put(&saved_[i]);
  }

 private:
  static constexpr size_t kSlots = ERR_NUM_ERRORS;

  struct Entry {
    unsigned long code;
    int line;
    const char *static_file;  // the 1.1 queue's own pointer (a static text)
    char *file;               // copies, each ended by its NUL (or null)
    char *function;
    char *data;  // handed over to the queue when the entry is put back
  };

  // A copy of `text` in memory of its own (null for none, or when it
  // cannot be made).
  static char *copy(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t size = strlen(text) + 1;
    auto *out = static_cast<char *>(OPENSSL_malloc(size));
    if (out != nullptr) memcpy(out, text, size);
    return out;
  }

  // The oldest entry of the queue, taken off it; false when it is empty.
  static bool take(Entry *entry) {
    const char *file = nullptr;
    const char *function = nullptr;
    const char *data = nullptr;
    int flags = 0;
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    entry->code = ERR_get_error_all(&file, &entry->line, &function, &data, &flags);
#else
    entry->code = ERR_get_error_line_data(&file, &entry->line, &data, &flags);
#endif
    if (entry->code == 0) return false;
    entry->static_file = file;
    entry->file = copy(file);
    entry->function = copy(function);
    entry->data = (flags & ERR_TXT_STRING) != 0 ? copy(data) : nullptr;
    return true;
  }

  // Puts `entry` back as the newest entry and releases its copies.
  static void put(Entry *entry) {
    const int lib = ERR_GET_LIB(entry->code);
    const int reason = ERR_GET_REASON(entry->code);
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // The 3.x queue copies the file and function names.
    ERR_new();
    ERR_set_debug(entry->file, entry->line, entry->function);
    ERR_set_error(lib, reason, nullptr);
#else
    // The 1.1 queue keeps the file's pointer: its texts are static ones.
    ERR_put_error(lib, ERR_GET_FUNC(entry->code), reason, entry->static_file, entry->line);
#endif
    if (entry->data != nullptr) ERR_set_error_data(entry->data, ERR_TXT_MALLOCED | ERR_TXT_STRING);
    OPENSSL_free(entry->file);
    OPENSSL_free(entry->function);
  }

  Entry saved_[kSlots];
  size_t count_ = 0;
};

// The one lock of the board operations: it orders the writes of the shared
// image buffers (and of the flash) among threads. Loads that run side by
// side take it only to publish their result (buffers.cpp); the write-backs
// hold it for their whole operation. Where the C library offers it (glibc),
// the lock spins a little before it sleeps: a publish holds it for a few
// microseconds, less than a sleeping waiter takes to be woken, so that
// loads finishing together would otherwise queue up in the kernel.
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
pthread_mutex_t g_board_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t g_board_lock = PTHREAD_MUTEX_INITIALIZER;
#endif

// The thread that holds the lock, valid while g_owned is set. A board
// operation on that thread (a load inside a write-back, or one made by a
// caller's fork handler while fork() holds the lock) runs under the hold
// instead of waiting for it.
std::atomic<bool> g_owned{false};
std::atomic<pthread_t> g_owner{};

void took_lock() {
  g_owner.store(pthread_self(), std::memory_order_relaxed);
  g_owned.store(true, std::memory_order_release);
}

// Whether fork() took the lock (only the forking thread reads it).
bool g_taken_for_fork = false;

// fork() while another thread holds the lock would leave the child a lock
// that nobody will release: fork takes the lock first (waiting for a board
// operation under way to end) and both processes release it after. Handlers
// a caller registered with pthread_atfork before the library's (a library
// loaded with dlopen later) run inside that span, on the forking thread,
// which holds the lock: a board operation they make runs under the hold.
void lock_for_fork() {
  if (bdinfo::board_lock::held()) return;
  bdinfo::board_lock::lock();
  g_taken_for_fork = true;
}
void unlock_after_fork() {
  if (!g_taken_for_fork) return;
  g_taken_for_fork = false;
  bdinfo::board_lock::unlock();
}
void unlock_in_child() {
  bdinfo::forget_loads_in_child();
  unlock_after_fork();
}

// Registered when the library is loaded, before any handler a program
// linking it registers: fork() runs the caller's prepare handlers first and
// its parent and child handlers last, with the lock free, so that they may
// call the library.
__attribute__((constructor)) void register_fork_handlers() {
  (void)pthread_atfork(lock_for_fork, unlock_after_fork, unlock_in_child);
}

// The lock for a whole operation, unless this thread holds it already.
class BoardLock {
 public:
  BoardLock() noexcept : locked_(!bdinfo::board_lock::held()) {
    if (locked_) bdinfo::board_lock::lock();
  }
  BoardLock(const BoardLock &) = delete;
  BoardLock &operator=(const BoardLock &) = delete;
  ~BoardLock() {
    if (locked_) bdinfo::board_lock::unlock();
  }

 private:
  bool locked_;
};

// A board operation that writes the flash: the lock for all of it, then a
// clean error queue on return.
template <typename Operation>
int board_operation(Operation operation) {
  const BoardLock lock;
  const ErrorQueueMark mark;
  return operation();
}

// A board operation that only loads: each load takes the lock as it needs
// (buffers.cpp), so that loads of several threads run side by side.
template <typename Operation>
int loading_operation(Operation operation) {
  const ErrorQueueMark mark;
  return operation();
}

// How much of `text` the exported parsers may look at: text that starts
// inside the decrypted payload of bdinfo_dec ends with the payload (the
// bytes behind it are never record text, in either version); other text
// inside bdinfo_dec ends with bdinfo_dec; text elsewhere is read up to its
// terminator, which is found first (strlen, a chunk at a time in the C
// library), so that the scanner's bounded fast steps serve it too.
size_t record_text_limit(const char *text) {
  // Compared as addresses: text elsewhere is no part of bdinfo_dec.
  const auto at = reinterpret_cast<uintptr_t>(text);
  const auto begin = reinterpret_cast<uintptr_t>(bdinfo_dec);
  if (at < begin || at - begin >= sizeof bdinfo_dec) return strlen(text) + 1;
  const size_t offset = at - begin;
  const size_t payload_end = bdinfo::layout::kPayloadOffset + bdinfo::layout::kPayloadSize;
  if (offset >= bdinfo::layout::kPayloadOffset && offset < payload_end) return payload_end - offset;
  return sizeof bdinfo_dec - offset;
}

}  // namespace

void bdinfo::board_lock::lock() {
  (void)pthread_mutex_lock(&g_board_lock);
  took_lock();
}

bool bdinfo::board_lock::try_lock() {
  if (pthread_mutex_trylock(&g_board_lock) != 0) return false;
  took_lock();
  return true;
}

void bdinfo::board_lock::unlock() {
  g_owned.store(false, std::memory_order_relaxed);
  (void)pthread_mutex_unlock(&g_board_lock);
}

bool bdinfo::board_lock::held() {
  return g_owned.load(std::memory_order_acquire) &&
         pthread_equal(g_owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

extern "C" {

BDINFO_EXPORT FILE *mtd_fopen(const char *part_name, const char *open_mode) {
  if (part_name == nullptr || open_mode == nullptr) return nullptr;
  return bdinfo::partition::open_stream(part_name, open_mode);
}

BDINFO_EXPORT int bdinfo_version(void) {
  return loading_operation([] { return bdinfo::version(); });
}

BDINFO_EXPORT int bdinfo_get_value(const char *record_name, char *value_buf) {
  if (record_name == nullptr || value_buf == nullptr) return -1;
  return loading_operation([&] { return bdinfo::get_value(record_name, value_buf); });
}

BDINFO_EXPORT int bdinfo_list_entry(char *listing) {
  if (listing == nullptr) return -1;
  return loading_operation([&] { return bdinfo::list_entry(listing); });
}

BDINFO_EXPORT int bdinfo_check(void) {
  return board_operation([] { return bdinfo::check(); });
}

BDINFO_EXPORT int bdinfo_check_uuid(void) {
  return loading_operation([] { return bdinfo::check_uuid(); });
}

BDINFO_EXPORT int bdinfo_signature(const char *sig_b64) {
  if (sig_b64 == nullptr) return -1;
  return board_operation([&] { return bdinfo::signature(sig_b64); });
}

BDINFO_EXPORT int bdinfo_check_dbg(void) {
  return loading_operation([] { return bdinfo::check_dbg(); });
}

// The exported parsers read any text the caller passes, up to its
// terminator, and no further than the end of bdinfo_dec for text inside it.
BDINFO_EXPORT int parse_info_get(const char *text, const char *record_name, char *value_buf,
                                 int value_size) {
  if (text == nullptr || record_name == nullptr || value_buf == nullptr) return -1;
  return bdinfo::find_record(text, record_text_limit(text), record_name, value_buf, value_size);
}

BDINFO_EXPORT int parse_info_list_count(const char *text) {
  if (text == nullptr) return 0;
  return bdinfo::count_records(text, record_text_limit(text));
}

BDINFO_EXPORT int parse_info_get_n(const char *text, int value_size, int index, char *name_out,
                                   char *value_out) {
  if (text == nullptr || name_out == nullptr || value_out == nullptr) return -1;
  return bdinfo::record_at(text, record_text_limit(text), value_size, index, name_out, value_out);
}

BDINFO_EXPORT void bin2hex(const unsigned char *in_bytes, int byte_count, char *hex_out) {
  if (in_bytes == nullptr || hex_out == nullptr) return;
  bdinfo::codec::bin2hex(in_bytes, byte_count, hex_out);
}

BDINFO_EXPORT int hex2bin(const char *hex_text, unsigned char *bytes_out) {
  if (hex_text == nullptr || bytes_out == nullptr) return 0;
  return bdinfo::codec::hex2bin(hex_text, bytes_out);
}

BDINFO_EXPORT int macstr_to_hex(unsigned char *mac_out, const char *text) {
  if (mac_out == nullptr || text == nullptr) return -1;
  return bdinfo::codec::macstr_to_hex(mac_out, text);
}

BDINFO_EXPORT unsigned char *hmac_sha256(const unsigned char *hmac_key, int hmac_key_len,
                                         const unsigned char *msg, int msg_len,
                                         unsigned char *digest_out) {
  if (hmac_key == nullptr || msg == nullptr || digest_out == nullptr) return nullptr;
  const ErrorQueueMark mark;
  return bdinfo::codec::hmac_sha256(hmac_key, hmac_key_len, msg, msg_len, digest_out);
}

BDINFO_EXPORT void base64_encode(char *text_out, const unsigned char *in_bytes, int byte_count) {
  if (text_out == nullptr || in_bytes == nullptr) return;
  const ErrorQueueMark mark;
  bdinfo::codec::base64_encode(text_out, in_bytes, byte_count);
}

BDINFO_EXPORT int base64_decode(unsigned char *bytes_out, const char *text, int text_len) {
  if (bytes_out == nullptr || text == nullptr) return -1;
  const ErrorQueueMark mark;
  return bdinfo::codec::base64_decode(bytes_out, text, text_len);
}

BDINFO_EXPORT int rsa_encrypt(const char *pub_pem, const unsigned char *in, int in_len,
                              unsigned char *cipher_out) {
  if (pub_pem == nullptr || in == nullptr || cipher_out == nullptr) return -1;
  const ErrorQueueMark mark;
  return bdinfo::codec::rsa_encrypt(pub_pem, in, in_len, cipher_out);
}

BDINFO_EXPORT int rsa_decrypt(const char *priv_pem, const unsigned char *in, int in_len,
                              unsigned char *plain_out) {
  if (priv_pem == nullptr || in == nullptr || plain_out == nullptr) return -1;
  const ErrorQueueMark mark;
  return bdinfo::codec::rsa_decrypt(priv_pem, in, in_len, plain_out);
}

BDINFO_EXPORT int rsa_private_key(int modulus_bits, char *pem_out) {
  if (pem_out == nullptr) return -1;
  const ErrorQueueMark mark;
  return bdinfo::codec::rsa_private_key(modulus_bits, pem_out);
}

BDINFO_EXPORT int rsa_pub_key(const char *priv_pem, char *pem_out) {
  if (priv_pem == nullptr || pem_out == nullptr) return -1;
  const ErrorQueueMark mark;
  return bdinfo::codec::rsa_pub_key(priv_pem, pem_out);
}

}  // extern "C"
