/* The floor of `bdinfo get mac` as a process: a C program that links
   libcrypto alone, initialises it as the command does, and does the same
   load (floors.h: partition lookup, one read, the key of the image's version
   parsed once, verification, decryption) and prints the value of the first
   record "mac" and a newline. Exits 1 when the image does not load or has
   no such record. Its settings come from the build's provisioning set
   (generated/bench_floor_settings.h), so that it needs no libbdinfo. */
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include "bench_floor_settings.h"
#include "floors.h"

static unsigned char image[kFloorImageSize];
static unsigned char out[kFloorImageSize];

int main(void) {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                              OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                              OPENSSL_INIT_NO_ATEXIT,
                          NULL) != 1) {
    return 1;
  }
  const struct floor_settings settings = {kFloorNewRsaPub,     kFloorRsaPub,
                                          kFloorKeyPassphrase, sizeof kFloorKeyPassphrase,
                                          kFloorIvPassphrase,  sizeof kFloorIvPassphrase,
                                          kFloorDesPassphrase};
  if (!floor_read_image(image)) return 1;
  const unsigned version = floor_version(image);
  RSA *key = version == 2   ? floor_signature_key(&settings)
             : version == 1 ? floor_digest_key(&settings)
                            : NULL;
  if (key == NULL) return 1;
  const int ok =
      version == 2 ? floor_v2(key, &settings, image, out) : floor_v1(key, &settings, image, out);
  if (!ok) return 1;
  /* The first line "mac = VALUE" of the record text. */
  const char *text = (const char *)out + kFloorPayloadOffset;
  const char *end = text + strnlen(text, kFloorPayloadSize);
  for (const char *line = text; line < end;) {
    const char *line_end = memchr(line, '\n', (size_t)(end - line));
    if (line_end == NULL) line_end = end;
    if (line_end - line > 6 && memcmp(line, "mac = ", 6) == 0) {
      fwrite(line + 6, 1, (size_t)(line_end - line - 6), stdout);
      fputc('\n', stdout);
      return 0;
    }
    line = line_end + 1;
  }
  return 1;
}
