// Base64 text on one line and HMAC-SHA-256, over libcrypto's Base64 filter
// with memory sources and sinks and its one-shot HMAC.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <string.h>

#include "codec/codec.h"
#include "owned.h"

namespace {

// A Base64 filter on top of `end`, writing or reading everything on one
// line; takes ownership of `end`. Null when either part is missing.
bdinfo::BioPtr base64_chain(bdinfo::BioPtr end) {
  bdinfo::BioPtr chain(BIO_new(BIO_f_base64()));
  if (!chain || !end) return nullptr;
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(chain.get(), end.release());
  return chain;
}

}  // namespace

// Negative lengths are refused: widened to size_t they would make the
// digest read far past the caller's buffers.
unsigned char *bdinfo::codec::hmac_sha256(const unsigned char *hmac_key, int hmac_key_len,
                                          const unsigned char *msg, int msg_len,
                                          unsigned char *digest_out) {
  if (hmac_key_len < 0 || msg_len < 0) return nullptr;
  unsigned int length = 0;
  return HMAC(EVP_sha256(), hmac_key, hmac_key_len, msg, static_cast<size_t>(msg_len), digest_out,
              &length);
}

void bdinfo::codec::base64_encode(char *text_out, const unsigned char *in_bytes, int byte_count) {
  text_out[0] = '\0';
  BIO *sink = BIO_new(BIO_s_mem());
  bdinfo::BioPtr chain = base64_chain(bdinfo::BioPtr(sink));
  if (!chain) return;
  if (byte_count > 0) (void)BIO_write(chain.get(), in_bytes, byte_count);
  // The flush emits the final group with its "=" padding.
  (void)BIO_flush(chain.get());
  char *data = nullptr;
  long length = BIO_get_mem_data(sink, &data);
  // Never more than the caller's room of 4 * ceil(byte_count / 3) characters.
  const int64_t room = byte_count > 0 ? 4 * ((int64_t{byte_count} + 2) / 3) : 0;
  if (length < 0 || data == nullptr) length = 0;
  if (length > room) length = static_cast<long>(room);
  if (length > 0) memcpy(text_out, data, static_cast<size_t>(length));
  text_out[length] = '\0';
}

// A negative text_len is refused before the text is looked at. The read is
// capped at 3 * ceil(text_len / 4) bytes, the caller's room before the
// terminator, which is also the most that text_len characters decode to.
int bdinfo::codec::base64_decode(unsigned char *bytes_out, const char *text, int text_len) {
  if (text_len < 0) return -1;
  bdinfo::BioPtr chain = base64_chain(bdinfo::BioPtr(BIO_new_mem_buf(text, text_len)));
  if (!chain) return -1;
  const int64_t room = 3 * ((int64_t{text_len} + 3) / 4);
  const int limit = room < text_len ? static_cast<int>(room) : text_len;
  const int count = BIO_read(chain.get(), bytes_out, limit);
  if (count >= 0) bytes_out[count] = '\0';
  return count;
}
