// Sets up the SoftHSM2 token of pkcs11_test through libp11:
//
//   pkcs11_setup MODULE KEYS_DIR PUBLIC_SET_DIR
//
// initialises the first free token as "line" with the SO PIN of
// BDINFO_TEST_SO_PIN and the user PIN of BDINFO_PKCS11_PIN (the
// environment: no PIN on a command line), imports KEYS_DIR's
// new_rsa_priv.pem and rsa_priv.pem as "imported-v2" and "imported-v1",
// generates the RSA-2048 key "generated" inside the token, and makes
// PUBLIC_SET_DIR: KEYS_DIR's passphrases and rsa_pub.pem with the generated
// key's public half as new_rsa_pub.pem. Exit 0, or 1 with a message.
#include <libp11.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace {

int fail(const char *step) {
  fprintf(stderr, "pkcs11_setup: %s failed\n", step);
  return 1;
}

EVP_PKEY *read_private(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(""));
  fclose(f);
  return key;
}

bool copy(const std::string &from, const std::string &to) {
  FILE *in = fopen(from.c_str(), "rb");
  FILE *out = fopen(to.c_str(), "wb");
  bool ok = in != nullptr && out != nullptr;
  for (int c; ok && (c = fgetc(in)) != EOF;) ok = fputc(c, out) != EOF;
  if (in != nullptr) fclose(in);
  if (out != nullptr && fclose(out) != 0) ok = false;
  return ok;
}

PKCS11_SLOT *initialised(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count) {
  for (PKCS11_SLOT *slot = PKCS11_find_token(ctx, slots, count); slot != nullptr;
       slot = PKCS11_find_next_token(ctx, slots, count, slot)) {
    if (slot->token != nullptr && slot->token->initialized) return slot;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  const char *pin = getenv("BDINFO_PKCS11_PIN");
  const char *so_pin = getenv("BDINFO_TEST_SO_PIN");
  if (argc != 4 || pin == nullptr || so_pin == nullptr) return fail("the arguments");
  const std::string keys = argv[2];
  const std::string set = argv[3];
  PKCS11_CTX *ctx = PKCS11_CTX_new();
  if (ctx == nullptr || PKCS11_CTX_load(ctx, argv[1]) != 0) return fail("loading the module");
  PKCS11_SLOT *slots = nullptr;
  unsigned int count = 0;
  if (PKCS11_enumerate_slots(ctx, &slots, &count) != 0 || count == 0 || slots[0].token == nullptr) {
    return fail("listing the slots");
  }
  // The module reads a token label as 32 bytes, padded with blanks, and
  // libp11 hands it over as given.
  char label[33] = "line                            ";
  if (PKCS11_init_token(slots[0].token, so_pin, label) != 0) return fail("initialising");
  PKCS11_release_all_slots(ctx, slots, count);
  // The initialised token has a slot of its own now.
  if (PKCS11_enumerate_slots(ctx, &slots, &count) != 0) return fail("listing the slots again");
  PKCS11_SLOT *slot = initialised(ctx, slots, count);
  if (slot == nullptr || PKCS11_open_session(slot, 1) != 0 || PKCS11_login(slot, 1, so_pin) != 0 ||
      PKCS11_init_pin(slot->token, pin) != 0 || PKCS11_logout(slot) != 0 ||
      PKCS11_login(slot, 0, pin) != 0) {
    return fail("setting the user PIN");
  }
  for (const auto &key : {std::make_pair("new_rsa_priv.pem", "imported-v2"),
                          std::make_pair("rsa_priv.pem", "imported-v1")}) {
    EVP_PKEY *pkey = read_private(keys + "/" + key.first);
    unsigned char id[1] = {static_cast<unsigned char>(key.second[10])};
    if (pkey == nullptr ||
        PKCS11_store_private_key(slot->token, pkey, const_cast<char *>(key.second), id,
                                 sizeof id) != 0) {
      return fail("importing a key");
    }
    EVP_PKEY_free(pkey);
  }
  unsigned char id[1] = {'g'};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (PKCS11_generate_key(slot->token, EVP_PKEY_RSA, 2048, const_cast<char *>("generated"), id,
                          sizeof id) != 0) {
    return fail("generating a key");
  }
#pragma GCC diagnostic pop
  PKCS11_KEY *public_keys = nullptr;
  unsigned int public_count = 0;
  if (PKCS11_enumerate_public_keys(slot->token, &public_keys, &public_count) != 0) {
    return fail("listing the public keys");
  }
  EVP_PKEY *generated = nullptr;
  for (unsigned int i = 0; i < public_count; ++i) {
    if (std::string(public_keys[i].label) == "generated") {
      generated = PKCS11_get_public_key(&public_keys[i]);
    }
  }
  if (generated == nullptr) return fail("reading the generated public key");
  if (mkdir(set.c_str(), 0700) != 0) return fail("making the public set");
  for (const char *name :
       {"key_passphrase", "iv_passphrase", "des_passphrase", "dbg_suffix", "rsa_pub.pem"}) {
    if (!copy(keys + "/" + name, set + "/" + name)) return fail("copying the set");
  }
  FILE *out = fopen((set + "/new_rsa_pub.pem").c_str(), "w");
  if (out == nullptr || PEM_write_PUBKEY(out, generated) != 1 || fclose(out) != 0) {
    return fail("writing the public key");
  }
  EVP_PKEY_free(generated);
  PKCS11_logout(slot);
  PKCS11_release_all_slots(ctx, slots, count);
  PKCS11_CTX_unload(ctx);
  PKCS11_CTX_free(ctx);
  return 0;
}
