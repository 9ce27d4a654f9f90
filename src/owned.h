// One owner per resource: std::unique_ptr aliases whose deleters name the
// release function of each libcrypto object, and Fd for a descriptor, so that
// every early return releases what the call acquired; and Wiped<T>, the one
// holder of a secret, which clears it whenever it goes.
#ifndef BDINFO_OWNED_H
#define BDINFO_OWNED_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace bdinfo {

template <typename T, void (*Release)(T *)>
struct Releaser {
  void operator()(T *p) const noexcept { Release(p); }
};

using BioPtr = std::unique_ptr<BIO, Releaser<BIO, BIO_free_all>>;
using RsaPtr = std::unique_ptr<RSA, Releaser<RSA, RSA_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Releaser<BIGNUM, BN_free>>;
// Bytes libcrypto allocated for its caller (an i2d_ encoding, say).
inline void release_openssl_bytes(unsigned char *p) { OPENSSL_free(p); }
using OpenSslBytesPtr =
    std::unique_ptr<unsigned char, Releaser<unsigned char, release_openssl_bytes>>;
// EVP_CIPHER_CTX_free also clears the key schedule the context holds.
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Releaser<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// A file descriptor closed by its destructor; negative means none.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) (void)close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Clears a secret's bytes in a way the compiler cannot drop.
inline void wipe(void *bytes, size_t size) { OPENSSL_cleanse(bytes, size); }

// Every byte a string may hold, its unused capacity included (a short string
// keeps its characters inside the object, where a move leaves them).
inline void wipe(std::string &text) { wipe(&text[0], text.capacity()); }

template <typename T>
inline void wipe(T &value) {
  static_assert(std::is_trivially_copyable<T>::value, "a secret of plain bytes");
  wipe(&value, sizeof value);
}

// A secret and its one owner: plain bytes (a key, a digest, a field of
// text) or a std::string, cleared on every path out of the scope that holds
// it. Moving leaves the source cleared, never copied.
template <typename T>
class Wiped {
 public:
  Wiped() : value_() {}
  explicit Wiped(T value) : value_(std::move(value)) {}
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;
  Wiped(Wiped &&other) noexcept : value_() { swap_with(other); }
  Wiped &operator=(Wiped &&other) noexcept {
    if (this != &other) {
      wipe(value_);
      swap_with(other);
    }
    return *this;
  }
  ~Wiped() { wipe(value_); }

  T &operator*() noexcept { return value_; }
  const T &operator*() const noexcept { return value_; }
  T *operator->() noexcept { return &value_; }
  const T *operator->() const noexcept { return &value_; }

 private:
  void swap_with(Wiped &other) noexcept {
    using std::swap;
    swap(value_, other.value_);
  }

  T value_;
};

}  // namespace bdinfo

#endif  // BDINFO_OWNED_H
