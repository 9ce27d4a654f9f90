// Key generation for the factory (see keygen.h). The passphrases are drawn
// from the system's random source by rejection sampling, so that every
// character of the alphabet is equally likely; the RSA keys come from
// libcrypto's generator, which seeds itself from the same source.
#include "keygen.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/loader.h"
#include "files.h"
#include "owned.h"

namespace bdimage {

const char kFactoryPrivateDir[] = "factory-private";

namespace {

constexpr mode_t kSecretMode = 0600;
constexpr mode_t kPublicMode = 0644;
constexpr mode_t kDirectoryMode = 0700;

const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct File {
  std::string path;
  mode_t mode = 0;
  bdinfo::Wiped<std::string> content;
};

bool random_bytes(unsigned char *out, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// One character of `alphabet`, uniformly: random bytes at or above the
// largest multiple of the alphabet's size are drawn again.
bool random_char(const std::string &alphabet, char *out) {
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - 256 % size;
  for (;;) {
    bdinfo::Wiped<unsigned char> byte;
    if (!random_bytes(&*byte, 1)) return false;
    if (*byte < limit) {
      *out = alphabet[*byte % size];
      return true;
    }
  }
}

// `length` random characters of `alphabet`; the first and the last from
// `edge` (an alphabet without the blank, so that no value starts or ends
// with white space that an editor could drop).
bool random_text(const std::string &alphabet, const std::string &edge, size_t length,
                 std::string *out) {
  out->assign(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    if (!random_char(i == 0 || i + 1 == length ? edge : alphabet, &(*out)[i])) return false;
  }
  return true;
}

std::string printable_ascii(bool with_blank) {
  std::string all;
  for (char c = with_blank ? ' ' : '!'; c <= '~'; ++c) all.push_back(c);
  return all;
}

// A DES passphrase whose string-to-key gives a DES key that is not weak, as
// the image maker requires.
bool des_passphrase(std::string *out) {
  for (;;) {
    if (!random_text(printable_ascii(true), printable_ascii(false), 13, out)) return false;
    bdinfo::Wiped<bdinfo::loader::DesKey> key;
    if (bdinfo::loader::derive_des_key(out->c_str(), &*key)) return true;
  }
}

bool sink_text(BIO *sink, std::string *out) {
  char *data = nullptr;
  const long size = BIO_get_mem_data(sink, &data);
  if (size <= 0) return false;
  out->assign(data, static_cast<size_t>(size));
  return true;
}

// An RSA key of `bits` bits with the exponent 65537: the private key as
// PKCS#1 PEM, the public one as PKCS#1 or SubjectPublicKeyInfo PEM.
bool rsa_key(int bits, bool pkcs1_public, std::string *private_pem, std::string *public_pem) {
  bdinfo::RsaPtr rsa(RSA_new());
  bdinfo::BnPtr exponent(BN_new());
  if (!rsa || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      RSA_generate_key_ex(rsa.get(), bits, exponent.get(), nullptr) != 1) {
    return false;
  }
  bdinfo::BioPtr private_sink(BIO_new(BIO_s_mem()));
  bdinfo::BioPtr public_sink(BIO_new(BIO_s_mem()));
  if (!private_sink || !public_sink ||
      PEM_write_bio_RSAPrivateKey(private_sink.get(), rsa.get(), nullptr, nullptr, 0, nullptr,
                                  nullptr) != 1) {
    return false;
  }
  const int written = pkcs1_public ? PEM_write_bio_RSAPublicKey(public_sink.get(), rsa.get())
                                   : PEM_write_bio_RSA_PUBKEY(public_sink.get(), rsa.get());
  return written == 1 && sink_text(private_sink.get(), private_pem) &&
         sink_text(public_sink.get(), public_pem);
}

bool make_directory(const std::string &path, std::string *error) {
  if (mkdir(path.c_str(), kDirectoryMode) == 0) return true;
  struct stat st {};
  if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *error = "cannot make the directory " + path + ": " + strerror(errno);
  return false;
}

// Creates `file` with its mode exactly, whatever the umask, never over an
// existing one.
bool write_new(const File &file, std::string *error) {
  NewFile how;
  how.mode = file.mode;
  how.exact_mode = true;
  how.publish = Publish::kNoReplace;
  return write_new_file(file.path, file.content->data(), file.content->size(), how, error);
}

}  // namespace

bool keygen(const std::string &dir, const std::string &private_dir, std::string *error) {
  File files[10];
  size_t count = 0;
  auto add = [&files, &count](const std::string &directory, const char *name, mode_t mode) {
    File &file = files[count++];
    file.path = directory + "/" + name;
    file.mode = mode;
    return &*file.content;
  };
  std::string *rsa_pub = add(dir, "rsa_pub.pem", kPublicMode);
  std::string *new_rsa_pub = add(dir, "new_rsa_pub.pem", kPublicMode);
  std::string *rsa_sign_pub = add(dir, "rsa_sign_pub.pem", kPublicMode);
  std::string *key = add(dir, "key_passphrase", kSecretMode);
  std::string *iv = add(dir, "iv_passphrase", kSecretMode);
  std::string *des = add(dir, "des_passphrase", kSecretMode);
  std::string *suffix = add(dir, "dbg_suffix", kSecretMode);
  std::string *rsa_priv = add(private_dir, "rsa_priv.pem", kSecretMode);
  std::string *new_rsa_priv = add(private_dir, "new_rsa_priv.pem", kSecretMode);
  std::string *rsa_sign_priv = add(private_dir, "rsa_sign_priv.pem", kSecretMode);

  for (const File &file : files) {
    struct stat st {};
    if (lstat(file.path.c_str(), &st) == 0 || errno != ENOENT) {
      *error = file.path + " exists; keygen never overwrites a file";
      return false;
    }
  }
  if (!rsa_key(1024, true, rsa_priv, rsa_pub) || !rsa_key(2048, false, new_rsa_priv, new_rsa_pub) ||
      !rsa_key(1024, false, rsa_sign_priv, rsa_sign_pub)) {
    *error = "generating the RSA keys failed";
    return false;
  }
  // The forms the library is built with (checked again at configure time).
  if (rsa_pub->size() != 251 || new_rsa_pub->size() != 451 || rsa_sign_pub->size() != 272) {
    *error = "a generated public key does not have the length the library takes";
    return false;
  }
  if (!random_text(kAlnum, kAlnum, 32, key) || !random_text(kAlnum, kAlnum, 32, iv) ||
      !des_passphrase(des) ||
      !random_text(printable_ascii(true), printable_ascii(false), 5, suffix)) {
    *error = "the system's random source failed";
    return false;
  }
  for (std::string *value : {key, iv, des, suffix}) value->push_back('\n');

  if (!make_directory(dir, error) || !make_directory(private_dir, error)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!write_new(files[i], error)) {
      // No partial set: what this call created goes again.
      for (size_t j = 0; j < i; ++j) unlink(files[j].path.c_str());
      return false;
    }
  }
  return true;
}

std::string private_key_path(const std::string &dir, const char *name) {
  std::string beside = dir + "/" + name;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return dir + "/" + kFactoryPrivateDir + "/" + name;
}

}  // namespace bdimage
