// RSA encryption and decryption with PKCS#1 v1.5 padding, key generation
// and public-key derivation, with keys as PEM text in caller buffers.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>

#include "codec/codec.h"
#include "owned.h"

namespace {

constexpr unsigned long kPublicExponent = RSA_F4;  // 65537

// A read-only memory source over the PEM text up to its terminator.
bdinfo::BioPtr pem_source(const char *pem) { return bdinfo::BioPtr(BIO_new_mem_buf(pem, -1)); }

// Copies the PEM text collected in `sink` to pem_out with a terminator.
// Returns 0, or -1 without touching pem_out when the sink holds nothing.
int copy_pem(BIO *sink, char *pem_out) {
  char *data = nullptr;
  const long length = BIO_get_mem_data(sink, &data);
  if (length <= 0 || data == nullptr) return -1;
  memcpy(pem_out, data, static_cast<size_t>(length));
  pem_out[length] = '\0';
  return 0;
}

// The private-key reader with an empty password: an encrypted key then fails
// to load instead of libcrypto prompting for a password on the terminal,
// which would block the calling program.
bdinfo::RsaPtr read_private_key(BIO *source) {
  static char kNoPassword[] = "";
  return bdinfo::RsaPtr(PEM_read_bio_RSAPrivateKey(source, nullptr, nullptr, kNoPassword));
}

}  // namespace

// A negative in_len is refused in both directions before libcrypto sees it:
// it stands for no message, and the 1.1 series checks only that a length is
// not too large before copying that many bytes.
int bdinfo::codec::rsa_encrypt(const char *pub_pem, const unsigned char *in, int in_len,
                               unsigned char *cipher_out) {
  if (in_len < 0) return -1;
  bdinfo::BioPtr source = pem_source(pub_pem);
  if (!source) return -1;
  bdinfo::RsaPtr key(PEM_read_bio_RSA_PUBKEY(source.get(), nullptr, nullptr, nullptr));
  source.reset();
  if (!key) return -1;
  return RSA_public_encrypt(in_len, in, cipher_out, key.get(), RSA_PKCS1_PADDING);
}

int bdinfo::codec::rsa_decrypt(const char *priv_pem, const unsigned char *in, int in_len,
                               unsigned char *plain_out) {
  if (in_len < 0) return -1;
  bdinfo::BioPtr source = pem_source(priv_pem);
  if (!source) return -1;
  bdinfo::RsaPtr key = read_private_key(source.get());
  source.reset();
  if (!key) return -1;
  const int length = RSA_private_decrypt(in_len, in, plain_out, key.get(), RSA_PKCS1_PADDING);
  return length < 0 ? -1 : length;
}

int bdinfo::codec::rsa_private_key(int modulus_bits, char *pem_out) {
  bdinfo::RsaPtr key(RSA_new());
  bdinfo::BnPtr exponent(BN_new());
  if (!key || !exponent || BN_set_word(exponent.get(), kPublicExponent) != 1) return -1;
  if (RSA_generate_key_ex(key.get(), modulus_bits, exponent.get(), nullptr) != 1) return -1;
  bdinfo::BioPtr sink(BIO_new(BIO_s_mem()));
  if (!sink) return -1;
  // The traditional PKCS#1 RSAPrivateKey block, without a cipher.
  if (PEM_write_bio_RSAPrivateKey(sink.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1)
    return -1;
  return copy_pem(sink.get(), pem_out);
}

int bdinfo::codec::rsa_pub_key(const char *priv_pem, char *pem_out) {
  bdinfo::BioPtr source = pem_source(priv_pem);
  if (!source) return -1;
  bdinfo::RsaPtr key = read_private_key(source.get());
  source.reset();
  if (!key) return -1;
  bdinfo::RsaPtr public_key(RSAPublicKey_dup(key.get()));
  key.reset();
  if (!public_key) return -1;
  bdinfo::BioPtr sink(BIO_new(BIO_s_mem()));
  if (!sink || PEM_write_bio_RSA_PUBKEY(sink.get(), public_key.get()) != 1) return -1;
  return copy_pem(sink.get(), pem_out);
}
