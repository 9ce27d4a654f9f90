/*
 * bdinfo.h - factory board information of an embedded Linux device.
 *
 * The factory writes one image of BDINFO_SIZE bytes to the flash partition
 * named "bdinfo" (or, where no such partition exists, to a file named bdinfo
 * in the working directory). Every board operation below reads that image
 * afresh, authenticates it with RSA, decrypts its record text and then
 * answers from it: the image is read and verified afresh on every call; the
 * public keys are parsed once (at the first load of each version, kept for
 * the life of the process and never freed).
 *
 * Conventions, stated once:
 *  - Results are int: 0 for success and -1 for failure, unless a function
 *    says it returns a count, a length or a version.
 *  - The caller owns every output buffer and sizes it as documented; the
 *    library allocates nothing for the caller. The only object handed out is
 *    the stream of mtd_fopen(), which the caller closes.
 *  - Texts are NUL-terminated; lengths are signed 32-bit ints. A MAC address
 *    is six raw bytes.
 *  - Failures of the image loader, of the write-back and of the MAC check are
 *    logged to the system log at LOG_ERR as "bdinfo:<function>(<line>)<text>";
 *    the library never opens the log itself (the caller's identity applies).
 *  - A NULL pointer argument gives the function's failure result (-1, NULL,
 *    a count of 0, or for the functions without a result nothing at all),
 *    and nothing is written.
 *  - Every function leaves libcrypto's error queue of the calling thread as
 *    it found it: what the library pushed is removed, the caller's entries
 *    stay, in order and with their texts whole, even when they nearly fill
 *    the queue (a mark the caller set under entries of its own is not kept).
 *  - Every file the library opens is opened at descriptor 3 or above, so it
 *    never becomes a standard descriptor the caller closed; the files read
 *    for a fact (the partition and its table, the chip identifier, the debug
 *    token files) are opened without blocking and must be regular files (or
 *    a character device for the partition): a FIFO, a socket or another
 *    device fails at once. The token files and the working-directory image
 *    are never followed through a symbolic link. The write-back logs its
 *    failure only once it has closed the partition.
 *  - On NAND the image is read from the first good erase blocks, skipping
 *    the bad ones as "nandwrite -p" skips them when writing; an
 *    uncorrectable ECC error is a failed load.
 *  - The library keeps no state between calls except bdinfo_ori and
 *    bdinfo_dec. Each answer of a board operation (bdinfo_version to
 *    bdinfo_check_dbg) is that of one whole load, whatever other threads
 *    call, and after it the two buffers hold one whole load: loads of
 *    several threads run side by side and publish their result under one
 *    lock; bdinfo_check and bdinfo_signature hold that lock throughout. The buffers stay
 *    shared: a caller that reads bdinfo_ori or bdinfo_dec directly while
 *    another thread calls a board operation must order that itself. fork()
 *    waits for a board operation under way, so a child of a multi-threaded
 *    caller can use the library; the fork handling is set up when the
 *    library is loaded, and the caller's own pthread_atfork() handlers,
 *    whenever registered, may call it.
 */
#ifndef BDINFO_H
#define BDINFO_H

#include <stdio.h>

#if defined(__GNUC__)
#define BDINFO_EXPORT __attribute__((visibility("default")))
#else
#define BDINFO_EXPORT
#endif

/* The version of this header and of the library it declares, as the
 * project's release names it (also the Version of bdinfo.pc and of the CMake
 * package). BDINFO_VERSION_NUMBER orders releases in #if:
 * BDINFO_VERSION_NUMBER >= 0x010200 means 1.2.0 or later. These are compile-
 * time facts of the header; bdinfo_version() is the image's format version. */
#define BDINFO_VERSION_MAJOR 1
#define BDINFO_VERSION_MINOR 0
#define BDINFO_VERSION_PATCH 0
#define BDINFO_VERSION_STRING "1.0.0"
#define BDINFO_VERSION_NUMBER \
  ((BDINFO_VERSION_MAJOR << 16) | (BDINFO_VERSION_MINOR << 8) | BDINFO_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the whole board-information image, in bytes. */
#define BDINFO_SIZE 56982
/* Size of the encrypted payload at offset 4 that holds the record text. */
#define BDINFO_PAYLOAD_SIZE 56560
/* Room for a record value of up to 128 characters and its terminator. */
#define BDINFO_FIELD_SIZE 129
/* Room for a record name of up to 64 characters and its terminator. */
#define BDINFO_NAME_SIZE 65

/* ---- Image buffers and public keys ---------------------------------- */

/* The raw image exactly as last read from flash. */
BDINFO_EXPORT extern unsigned char bdinfo_ori[BDINFO_SIZE];
/* After a successful load: version, decrypted payload (record text at
 * bdinfo_dec + 4), then a copy of the raw tail of the image. */
BDINFO_EXPORT extern unsigned char bdinfo_dec[BDINFO_SIZE];
/* RSA-1024 public key, PKCS#1 RSAPublicKey PEM (251 characters): checks
 * version-1 images. */
BDINFO_EXPORT extern const char RSA_PUB[252];
/* RSA-2048 public key, SubjectPublicKeyInfo PEM (451 characters): checks
 * version-2 images. */
BDINFO_EXPORT extern const char NEW_RSA_PUB[452];
/* RSA-1024 public key, SubjectPublicKeyInfo PEM (272 characters), for
 * callers; the library itself does not use it. */
BDINFO_EXPORT extern const char RSA_SIGN_PUB[273];

/* ---- Board operations ------------------------------------------------ */

/* mtd_fopen: opens the flash partition named part_name ("/dev/mtdN" as
 * listed in "/proc/mtd", or "/dev/mtd/mtdN") with the stream mode open_mode;
 * falls back to the file part_name when no partition has that name.
 * Returns the stream, which the caller closes, or NULL. */
BDINFO_EXPORT FILE *mtd_fopen(const char *part_name, const char *open_mode);

/* bdinfo_version: loads and authenticates the image and returns its
 * version (1 or 2), or -1 when it does not load. */
BDINFO_EXPORT int bdinfo_version(void);

/* bdinfo_get_value: loads the image and copies the value of the first
 * record named record_name into value_buf, which must hold
 * BDINFO_FIELD_SIZE bytes. Returns 0, or -1 (value_buf untouched) when the
 * image does not load or no record has that name. */
BDINFO_EXPORT int bdinfo_get_value(const char *record_name, char *value_buf);

/* Size of a listing buffer that suffices for any image. Each listing line
 * is exactly as long as the step the parser advances over the record text,
 * so all record lines together are as long as the text they walked, which
 * ends at the latest at the end of the payload (BDINFO_PAYLOAD_SIZE bytes;
 * the bound below allows the rest of bdinfo_dec too) plus at most 3 bytes
 * of a last record whose advance overshoots its line; then the heading and
 * the terminator. */
#define BDINFO_LIST_SIZE \
  (sizeof("enc_fac_info:\ncount = 2147483647\n") - 1 + (BDINFO_SIZE - 4) + 3 + 1)

/* bdinfo_list_entry: loads the image and writes into listing the text
 * "enc_fac_info:\ncount = N\n" and one "name = value\n" line per record, in
 * stored order, NUL-terminated. listing must hold BDINFO_LIST_SIZE bytes (no
 * bound is passed). Returns 0, or -1 (listing untouched) when the image does
 * not load. */
BDINFO_EXPORT int bdinfo_list_entry(char *listing);

/* bdinfo_check: on release firmware ("/etc/rom_release" present), makes the
 * plain MAC field of the image on flash agree with the authenticated "mac"
 * record, then returns the result of bdinfo_check_uuid(). Returns 0 when
 * the board is consistent or the check does not apply, -1 otherwise. */
BDINFO_EXPORT int bdinfo_check(void);

/* bdinfo_check_uuid: returns 0 when the image's "fuuid" record matches the
 * flash chip identifier in "/proc/sys/dev/flash_uuid", -1 otherwise or on
 * any failure. */
BDINFO_EXPORT int bdinfo_check_uuid(void);

/* bdinfo_signature: when the image does not belong to this flash chip,
 * stores the 128-byte signature given as Base64 text sig_b64 in the image's
 * signature slot on flash and returns the result of a second identifier
 * check; returns 0 without writing when the image already matches, -1 on
 * text that does not decode to 128 bytes or on any failure. */
BDINFO_EXPORT int bdinfo_signature(const char *sig_b64);

/* bdinfo_check_dbg: returns 0 when this device may run in debug mode (a
 * factory board, development firmware, or a valid debug token in
 * "/etc/rom_dbg" or else "/tmp/rom_dbg"), -1 otherwise. */
BDINFO_EXPORT int bdinfo_check_dbg(void);

/* ---- Record parser ----------------------------------------------------
 * Records are lines "name = value\n" (name: up to 64 characters without
 * white space; value: up to 128 characters). The text ends at its first line
 * that does not read as a record, and at the latest at its terminator. Text
 * that starts inside the decrypted payload of bdinfo_dec (bdinfo_dec + 4 after
 * a load) also ends with the payload: the unauthenticated bytes behind it
 * are never record text; other text inside bdinfo_dec ends with bdinfo_dec. */

/* parse_info_get: copies the value of the first record named record_name in
 * text into value_buf, zero-padded to value_size bytes (not terminated when
 * the value has value_size characters or more). Returns 0, or -1 with
 * value_buf untouched when there is no such record or value_size < 0. */
BDINFO_EXPORT int parse_info_get(const char *text, const char *record_name, char *value_buf,
                                 int value_size);

/* parse_info_list_count: returns the number of records in text. */
BDINFO_EXPORT int parse_info_list_count(const char *text);

/* parse_info_get_n: copies the name of record number index (from 0) of text
 * into name_out (BDINFO_NAME_SIZE bytes) and its value into value_out as
 * parse_info_get does with value_size. Returns 0, or -1 with both buffers
 * untouched when there is no such record or value_size < 0. */
BDINFO_EXPORT int parse_info_get_n(const char *text, int value_size, int index, char *name_out,
                                   char *value_out);

/* ---- Hex and MAC text -------------------------------------------------- */

/* bin2hex: writes the byte_count bytes of in_bytes as uppercase hex digits
 * and a terminator into hex_out (2 * byte_count + 1 bytes). */
BDINFO_EXPORT void bin2hex(const unsigned char *in_bytes, int byte_count, char *hex_out);

/* hex2bin: converts pairs of hex digits of hex_text into bytes_out (a final
 * odd digit is ignored, non-hex characters count as 0, no terminator).
 * Returns the number of bytes written. */
BDINFO_EXPORT int hex2bin(const char *hex_text, unsigned char *bytes_out);

/* macstr_to_hex: converts a MAC address text such as 00:11:22:33:44:55
 * (separators ":" or "-" optional, one at most before each pair) into six
 * bytes at mac_out. Returns 0, or -1 on a NULL argument or a bad digit. */
BDINFO_EXPORT int macstr_to_hex(unsigned char *mac_out, const char *text);

/* ---- Base64 and HMAC-SHA-256 ------------------------------------------- */

/* hmac_sha256: writes the 32-byte HMAC-SHA-256 of msg under hmac_key into
 * digest_out. Returns digest_out, or NULL on failure or negative lengths. */
BDINFO_EXPORT unsigned char *hmac_sha256(const unsigned char *hmac_key, int hmac_key_len,
                                         const unsigned char *msg, int msg_len,
                                         unsigned char *digest_out);

/* Size of the Base64 text of n bytes, with its terminator. */
#define BDINFO_BASE64_ENCODED_SIZE(n) (4 * (((n) + 2) / 3) + 1)
/* Size of the buffer base64_decode needs for n characters of text. */
#define BDINFO_BASE64_DECODED_SIZE(n) (3 * (((n) + 3) / 4) + 1)

/* base64_encode: writes the Base64 text of the byte_count bytes of in_bytes,
 * on one line and terminated, into text_out
 * (BDINFO_BASE64_ENCODED_SIZE(byte_count) bytes). */
BDINFO_EXPORT void base64_encode(char *text_out, const unsigned char *in_bytes, int byte_count);

/* base64_decode: decodes the first text_len characters of text into
 * bytes_out (BDINFO_BASE64_DECODED_SIZE(text_len) bytes) and terminates the
 * result. Returns the number of decoded bytes, 0 or less when nothing
 * decodes. */
BDINFO_EXPORT int base64_decode(unsigned char *bytes_out, const char *text, int text_len);

/* ---- RSA with PEM keys -------------------------------------------------- */

/* rsa_encrypt: encrypts in_len bytes (at most the modulus size - 11) with
 * the SubjectPublicKeyInfo PEM key pub_pem, PKCS#1 v1.5 padding, into
 * cipher_out (modulus size bytes). Returns the ciphertext length or -1. */
BDINFO_EXPORT int rsa_encrypt(const char *pub_pem, const unsigned char *in, int in_len,
                              unsigned char *cipher_out);

/* rsa_decrypt: decrypts in_len bytes with the PEM private key priv_pem,
 * PKCS#1 v1.5 padding, into plain_out (modulus size bytes). Returns the
 * plaintext length or -1. */
BDINFO_EXPORT int rsa_decrypt(const char *priv_pem, const unsigned char *in, int in_len,
                              unsigned char *plain_out);

/* Room for the PEM text that rsa_private_key or rsa_pub_key writes for a key
 * of `bits` bits, with its terminator. */
#define BDINFO_RSA_PEM_SIZE(bits) ((bits) + 256)

/* rsa_private_key: generates an RSA key of modulus_bits bits (exponent
 * 65537) and writes it into pem_out (BDINFO_RSA_PEM_SIZE(modulus_bits)
 * bytes) as an unencrypted PKCS#1 RSAPrivateKey PEM text. Returns 0 or -1
 * (pem_out untouched). */
BDINFO_EXPORT int rsa_private_key(int modulus_bits, char *pem_out);

/* rsa_pub_key: writes the public key of the PEM private key priv_pem into
 * pem_out (BDINFO_RSA_PEM_SIZE of the key's size in bits) as
 * SubjectPublicKeyInfo PEM text. Returns 0 or -1 (pem_out untouched). */
BDINFO_EXPORT int rsa_pub_key(const char *priv_pem, char *pem_out);

#ifdef __cplusplus
}
#endif

#endif /* BDINFO_H */
