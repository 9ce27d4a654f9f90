// The encoding and cryptography helpers behind the exported functions of
// the same names, with the same contracts (see bdinfo.h) except that
// pointer arguments are never NULL here: the C face (src/capi.cpp) refuses
// NULL before calling. Nothing here is exported.
#ifndef BDINFO_CODEC_H
#define BDINFO_CODEC_H

#include <stddef.h>

namespace bdinfo {
namespace codec {

// The value of one hex digit: 0 to 9 for the digits, 10 to 15 for A to F
// and a to f, and 0 for every other character.
int hex_char_value(char c);

// Hex text of `count` bytes into 2 * count + 1 bytes of `out`, terminated:
// uppercase digits (bin2hex's) or lowercase (digests and tokens).
void hex_encode(const unsigned char *bytes, size_t count, char *out, bool lowercase);

// The MAC rule: six pairs of hex digits, each pair optionally behind one ":"
// or "-". macstr_to_hex reads it and ignores what follows the sixth pair;
// mac_text_exact holds a whole text of `length` characters to it, with no
// separator before the first pair and nothing behind the last.
bool mac_text_exact(const char *text, size_t length, unsigned char *mac_out);

void bin2hex(const unsigned char *in_bytes, int byte_count, char *hex_out);
int hex2bin(const char *hex_text, unsigned char *bytes_out);
int macstr_to_hex(unsigned char *mac_out, const char *text);

unsigned char *hmac_sha256(const unsigned char *hmac_key, int hmac_key_len,
                           const unsigned char *msg, int msg_len, unsigned char *digest_out);
void base64_encode(char *text_out, const unsigned char *in_bytes, int byte_count);
int base64_decode(unsigned char *bytes_out, const char *text, int text_len);

int rsa_encrypt(const char *pub_pem, const unsigned char *in, int in_len,
                unsigned char *cipher_out);
int rsa_decrypt(const char *priv_pem, const unsigned char *in, int in_len,
                unsigned char *plain_out);
int rsa_private_key(int modulus_bits, char *pem_out);
int rsa_pub_key(const char *priv_pem, char *pem_out);

}  // namespace codec
}  // namespace bdinfo

#endif  // BDINFO_CODEC_H
