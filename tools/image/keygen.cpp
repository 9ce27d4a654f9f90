// Key generation for the factory (see keygen.h). The passphrases are drawn
// from the system's random source by rejection sampling, so that every
// character of the alphabet is equally likely; the RSA keys come from
// libcrypto's generator, which seeds itself from the same source.
#include "keygen.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/format/loader.h"
#include "files.h"
#include "owned.h"
#include "provision_set.h"

namespace bdimage {

const char kFactoryPrivateDir[] = "factory-private";

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr size_t kFileCount = sizeof kSetFiles / sizeof kSetFiles[0];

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

// The characters of a value of `form`, with or without the blank.
std::string alphabet(SetForm form, bool with_blank) {
  std::string all;
  for (int c = 1; c < 256; ++c) {
    if (set_char_allowed(form, static_cast<unsigned char>(c)) && (with_blank || c != ' ')) {
      all.push_back(static_cast<char>(c));
    }
  }
  return all;
}

// A value of `file`'s form and length; the first and the last character
// never a blank, which an editor could drop.
bool random_value(const SetFile &file, std::string *out) {
  return random_text(alphabet(file.form, true), alphabet(file.form, false), file.length, out);
}

// A DES passphrase whose string-to-key gives a DES key that is not weak, as
// the image maker requires.
bool des_passphrase(const SetFile &file, std::string *out) {
  for (;;) {
    if (!random_value(file, out)) return false;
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

// A directory of the set, opened without following a link. One this call
// makes is created with mode 0700 and given it with fchmod, whatever the
// umask; one that exists must be the caller's own and of mode 0700, so that
// no directory another user can reach or replace receives the keys.
class SetDirectory {
 public:
  bool open(int parent, const std::string &name, const std::string &shown, std::string *error) {
    shown_ = shown;
    parent_ = parent;
    name_ = name;
    if (mkdirat(parent, name.c_str(), kDirectoryMode) == 0) {
      created_ = true;
    } else if (errno == ENOENT) {
      *error = "cannot make the directory " + shown +
               ": its parent directory does not exist; keygen makes the set's directory only, "
               "never its parents (make them first, e.g. mkdir -p -m 700)";
      return false;
    } else if (errno != EEXIST) {
      *error = "cannot make the directory " + shown + ": " + strerror(errno);
      return false;
    }
    fd_.reset(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd_.valid() || fstat(fd_.get(), &st) != 0) {
      *error = "cannot open the directory " + shown + ": " +
               (errno == ENOTDIR || errno == ELOOP ? "not a directory (a symbolic link is refused)"
                                                   : strerror(errno));
      return false;
    }
    if (created_) {
      if (fchmod(fd_.get(), kDirectoryMode) != 0) {
        *error = "cannot set the mode of " + shown + ": " + strerror(errno);
        return false;
      }
    } else if (st.st_uid != geteuid() || (st.st_mode & 07777) != kDirectoryMode) {
      *error = shown +
               " exists and is not a directory of this user's with mode 0700; keygen writes "
               "keys only into such a directory or one it makes";
      return false;
    }
    return true;
  }
  // Removes the directory again if this call made it (and it is empty).
  void remove_if_created() {
    if (created_) (void)unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    created_ = false;
  }
  int get() const { return fd_.get(); }
  const std::string &shown() const { return shown_; }

 private:
  bdinfo::Fd fd_;
  int parent_ = AT_FDCWD;
  std::string name_;
  std::string shown_;
  bool created_ = false;
};

// Creates `file` with its mode exactly, whatever the umask, never over an
// existing one.
bool write_new(int dir, const std::string &name, const File &file, std::string *error) {
  NewFile how;
  how.mode = file.mode;
  how.exact_mode = true;
  how.publish = Publish::kNoReplace;
  return write_new_file_at(dir, name, file.path, file.content->data(), file.content->size(), how,
                           error);
}

}  // namespace

bool keygen(const std::string &dir, const std::string &private_dir, std::string *error) {
  File files[kFileCount];
  for (size_t i = 0; i < kFileCount; ++i) {
    const SetFile &row = kSetFiles[i];
    files[i].path = (row.role == SetRole::SETTING ? dir : private_dir) + "/" + row.name;
    files[i].mode = row.mode;
  }
  for (const File &file : files) {
    struct stat st {};
    if (lstat(file.path.c_str(), &st) == 0 || errno != ENOENT) {
      *error = file.path + " exists; keygen never overwrites a file";
      return false;
    }
  }
  const auto content_of = [&files](const char *name) -> std::string * {
    return &*files[&set_file(name) - kSetFiles].content;
  };
  for (size_t i = 0; i < kFileCount; ++i) {
    const SetFile &row = kSetFiles[i];
    std::string *content = &*files[i].content;
    switch (row.form) {
      case SetForm::PKCS1_PUBLIC:
      case SetForm::SPKI_PUBLIC:
        if (!rsa_key(row.bits, row.form == SetForm::PKCS1_PUBLIC, content_of(row.private_half),
                     content)) {
          *error = "generating the RSA keys failed";
          return false;
        }
        // The form the library is built with (checked again at configure
        // time).
        if (content->size() != row.length) {
          *error = std::string("a generated ") + row.name +
                   " does not have the length the library takes";
          return false;
        }
        break;
      case SetForm::PRIVATE_KEY:
        break;  // made with its public half
      case SetForm::ALNUM:
      case SetForm::PRINTABLE:
        // The DES passphrase must not give a weak DES key.
        if (!(strcmp(row.name, "des_passphrase") == 0 ? des_passphrase(row, content)
                                                      : random_value(row, content))) {
          *error = "the system's random source failed";
          return false;
        }
        content->push_back('\n');
        break;
    }
  }

  // The private directory inside the set's directory is opened from it;
  // any other from the working directory.
  SetDirectory top;
  SetDirectory below;
  const std::string prefix = dir + "/";
  const bool nested = private_dir.compare(0, prefix.size(), prefix) == 0 &&
                      private_dir.find('/', prefix.size()) == std::string::npos;
  bool ok =
      top.open(AT_FDCWD, dir, dir, error) &&
      below.open(nested ? top.get() : AT_FDCWD,
                 nested ? private_dir.substr(prefix.size()) : private_dir, private_dir, error);
  size_t written = 0;
  for (; ok && written < kFileCount; ++written) {
    const SetFile &row = kSetFiles[written];
    ok = write_new(row.role == SetRole::SETTING ? top.get() : below.get(), row.name, files[written],
                   error);
    if (!ok) break;
  }
  if (!ok) {
    // No partial set: what this call created goes again, files first.
    for (size_t j = 0; j < written; ++j) {
      const SetFile &row = kSetFiles[j];
      (void)unlinkat(row.role == SetRole::SETTING ? top.get() : below.get(), row.name, 0);
    }
    below.remove_if_created();
    top.remove_if_created();
    return false;
  }
  return true;
}

std::string private_key_path(const std::string &dir, const char *name) {
  std::string beside = dir + "/" + name;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return dir + "/" + kFactoryPrivateDir + "/" + name;
}

}  // namespace bdimage
