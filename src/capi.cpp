// The C face of the library: every exported function, each a few lines over
// the hidden C++ core, which never calls an exported name (so a caller that
// defines a function of the same name cannot take over the library's own
// calls). The duties that hold for every export live here once:
//  - a NULL pointer argument gives the function's failure result, and
//    nothing is written;
//  - libcrypto's error queue of the calling thread is left as it was found:
//    entries the library pushed are removed, the caller's stay, even when
//    the caller's entries nearly fill the queue's ring;
//  - the board operations run one at a time in the process, under one
//    lock, so that each answer is that of one whole load of the shared
//    buffers bdinfo_ori and bdinfo_dec; fork() waits for an operation under
//    way, so that a child of a multi-threaded caller finds the lock free.
#include <openssl/err.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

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
// kept, its entries are.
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
    for (size_t i = 0; i < count_; ++i) put(saved_[i]);
  }

 private:
  static constexpr size_t kSlots = ERR_NUM_ERRORS;
  static constexpr size_t kDataSize = 256;
  static constexpr size_t kNameSize = 128;

  // Copies: the queue's own texts go with its slots.
  struct Entry {
    unsigned long code;
    int line;
    bool has_data;
    const char *static_file;
    char file[kNameSize];
    char function[kNameSize];
    char data[kDataSize];
  };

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
    entry->has_data = data != nullptr && (flags & ERR_TXT_STRING) != 0;
    (void)snprintf(entry->file, sizeof entry->file, "%s", file != nullptr ? file : "");
    (void)snprintf(entry->function, sizeof entry->function, "%s",
                   function != nullptr ? function : "");
    (void)snprintf(entry->data, sizeof entry->data, "%s", entry->has_data ? data : "");
    return true;
  }

  static void put(const Entry &entry) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    ERR_new();
    ERR_set_debug(entry.file, entry.line, entry.function[0] != '\0' ? entry.function : nullptr);
    if (entry.has_data) {
      ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), "%s", entry.data);
    } else {
      ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), nullptr);
    }
#else
    // The 1.1 queue keeps the file's pointer: its texts are static ones.
    ERR_put_error(ERR_GET_LIB(entry.code), ERR_GET_FUNC(entry.code), ERR_GET_REASON(entry.code),
                  entry.static_file, entry.line);
    if (entry.has_data) ERR_add_error_data(1, entry.data);
#endif
  }

  Entry saved_[kSlots];
  size_t count_ = 0;
};

// The one lock of the board operations: they share the image buffers.
pthread_mutex_t g_board_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_fork_handlers = PTHREAD_ONCE_INIT;

// fork() while another thread holds the lock would leave the child a lock
// that nobody will release: fork takes the lock first (waiting for a board
// operation under way to end) and both processes release it after.
void lock_for_fork() { (void)pthread_mutex_lock(&g_board_lock); }
void unlock_after_fork() { (void)pthread_mutex_unlock(&g_board_lock); }
void register_fork_handlers() {
  (void)pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}

class BoardLock {
 public:
  BoardLock() noexcept {
    (void)pthread_once(&g_fork_handlers, register_fork_handlers);
    (void)pthread_mutex_lock(&g_board_lock);
  }
  BoardLock(const BoardLock &) = delete;
  BoardLock &operator=(const BoardLock &) = delete;
  ~BoardLock() { (void)pthread_mutex_unlock(&g_board_lock); }
};

// A board operation: the lock, then a clean error queue on return.
template <typename Operation>
int board_operation(Operation operation) {
  const BoardLock lock;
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

extern "C" {

BDINFO_EXPORT FILE *mtd_fopen(const char *part_name, const char *open_mode) {
  if (part_name == nullptr || open_mode == nullptr) return nullptr;
  return bdinfo::partition::open_stream(part_name, open_mode);
}

BDINFO_EXPORT int bdinfo_version(void) {
  return board_operation([] { return bdinfo::version(); });
}

BDINFO_EXPORT int bdinfo_get_value(const char *record_name, char *value_buf) {
  if (record_name == nullptr || value_buf == nullptr) return -1;
  return board_operation([&] { return bdinfo::get_value(record_name, value_buf); });
}

BDINFO_EXPORT int bdinfo_list_entry(char *listing) {
  if (listing == nullptr) return -1;
  return board_operation([&] { return bdinfo::list_entry(listing); });
}

BDINFO_EXPORT int bdinfo_check(void) {
  return board_operation([] { return bdinfo::check(); });
}

BDINFO_EXPORT int bdinfo_check_uuid(void) {
  return board_operation([] { return bdinfo::check_uuid(); });
}

BDINFO_EXPORT int bdinfo_signature(const char *sig_b64) {
  if (sig_b64 == nullptr) return -1;
  return board_operation([&] { return bdinfo::signature(sig_b64); });
}

BDINFO_EXPORT int bdinfo_check_dbg(void) {
  return board_operation([] { return bdinfo::check_dbg(); });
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
