// RSA with PEM keys: one 2048-bit key generated per suite, its public key,
// both directions of PKCS#1 v1.5, the refused key forms and lengths, and the
// generated texts read back by the openssl command. Key texts are never
// printed: they are checked through booleans and lengths only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "buffer.h"

namespace {

using bdtest::Buffer;
using Bytes = std::vector<unsigned char>;

constexpr int kModulusBits = 2048;
constexpr int kModulusSize = kModulusBits / 8;
constexpr size_t kPemRoom = 4096;

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The same public key as a PKCS#1 RSAPublicKey block, made with libcrypto.
std::string to_pkcs1_public(const std::string &spki) {
  BIO *in = BIO_new_mem_buf(spki.data(), static_cast<int>(spki.size()));
  RSA *key = PEM_read_bio_RSA_PUBKEY(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (key == nullptr) return "";
  BIO *out = BIO_new(BIO_s_mem());
  std::string pem;
  if (PEM_write_bio_RSAPublicKey(out, key) == 1) {
    char *data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<size_t>(length));
  }
  BIO_free(out);
  RSA_free(key);
  return pem;
}

class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<char> pem(kPemRoom, '\0');
    if (rsa_private_key(kModulusBits, pem.data()) != 0) return;
    private_pem_ = pem.data();
    if (rsa_pub_key(private_pem_.c_str(), pem.data()) == 0) public_pem_ = pem.data();
  }
  static void TearDownTestSuite() {
    private_pem_.clear();
    public_pem_.clear();
  }
  void SetUp() override {
    ASSERT_FALSE(private_pem_.empty()) << "rsa_private_key failed";
    ASSERT_FALSE(public_pem_.empty()) << "rsa_pub_key failed";
  }

  static const char *priv() { return private_pem_.c_str(); }
  static const char *pub() { return public_pem_.c_str(); }

  static inline std::string private_pem_;
  static inline std::string public_pem_;
};

TEST_F(Rsa, GeneratedTextsHaveTheirForms) {
  const std::string &p = private_pem_;
  EXPECT_TRUE(starts_with(p, "-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(ends_with(p, "-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(p.find("ENCRYPTED"), std::string::npos);
  const std::string &q = public_pem_;
  EXPECT_TRUE(starts_with(q, "-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(ends_with(q, "-----END PUBLIC KEY-----\n"));
  EXPECT_EQ(q.size(), 451u);  // the SubjectPublicKeyInfo text of a 2048-bit key
  // A sound key with the public exponent 65537.
  BIO *in = BIO_new_mem_buf(p.data(), static_cast<int>(p.size()));
  RSA *key = PEM_read_bio_RSAPrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  const BIGNUM *e = nullptr;
  RSA_get0_key(key, nullptr, &e, nullptr);
  EXPECT_EQ(BN_get_word(e), 65537u);
  EXPECT_EQ(RSA_check_key(key), 1);
  RSA_free(key);
}

TEST_F(Rsa, RoundTrip) {
  Bytes message(kModulusSize);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<unsigned char>(i + 1);
  for (int n : {32, 1, 0, kModulusSize - 11}) {
    SCOPED_TRACE(n);
    Buffer cipher(kModulusSize);
    ASSERT_EQ(rsa_encrypt(pub(), message.data(), n, cipher.data()), kModulusSize);
    EXPECT_TRUE(cipher.guard_intact());
    Buffer plain(kModulusSize);
    ASSERT_EQ(rsa_decrypt(priv(), cipher.data(), kModulusSize, plain.data()), n);
    EXPECT_EQ(plain.head(static_cast<size_t>(n)), Bytes(message.begin(), message.begin() + n));
    EXPECT_TRUE(plain.guard_intact());
  }
}

TEST_F(Rsa, EncryptRefusals) {
  const std::string pkcs1 = to_pkcs1_public(public_pem_);
  ASSERT_TRUE(starts_with(pkcs1, "-----BEGIN RSA PUBLIC KEY-----\n"));
  const Bytes message(kModulusSize, 0x42);
  struct Case {
    const char *what;
    const char *pem;
    int in_len;
  } const cases[] = {
      {"PKCS#1 public key", pkcs1.c_str(), 32},
      {"private key", priv(), 32},
      {"not PEM", "hello", 32},
      {"empty text", "", 32},
      {"more than modulus - 11 bytes", pub(), kModulusSize - 10},
      {"a whole modulus", pub(), kModulusSize},
      {"negative length", pub(), -1},
      {"null key", nullptr, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Buffer cipher(kModulusSize);
    EXPECT_EQ(rsa_encrypt(c.pem, message.data(), c.in_len, cipher.data()), -1);
    EXPECT_TRUE(cipher.guard_intact());
  }
  EXPECT_EQ(rsa_encrypt(pub(), nullptr, 32, Buffer(kModulusSize).data()), -1);
  EXPECT_EQ(rsa_encrypt(pub(), message.data(), 32, nullptr), -1);
}

TEST_F(Rsa, DecryptRefusals) {
  Buffer good(kModulusSize);
  const unsigned char message[32] = {1, 2, 3};
  ASSERT_EQ(rsa_encrypt(pub(), message, sizeof message, good.data()), kModulusSize);
  const Bytes cipher = good.head(kModulusSize);
  Bytes longer(cipher);
  longer.push_back(0);
  struct Case {
    const char *what;
    const char *pem;
    const Bytes &in;
    int in_len;
  } const cases[] = {
      {"public key", pub(), cipher, kModulusSize},
      {"not PEM", "hello", cipher, kModulusSize},
      {"longer than the modulus", priv(), longer, kModulusSize + 1},
      {"negative length", priv(), cipher, -1},
      {"null key", nullptr, cipher, kModulusSize},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Buffer plain(kModulusSize);
    EXPECT_EQ(rsa_decrypt(c.pem, c.in.data(), c.in_len, plain.data()), -1);
    EXPECT_TRUE(plain.guard_intact());
  }
  EXPECT_EQ(rsa_decrypt(priv(), nullptr, kModulusSize, Buffer(kModulusSize).data()), -1);
  EXPECT_EQ(rsa_decrypt(priv(), cipher.data(), kModulusSize, nullptr), -1);
}

// Failures leave pem_out as it was.
TEST_F(Rsa, KeyTextRefusals) {
  const std::string pkcs1 = to_pkcs1_public(public_pem_);
  struct Case {
    const char *what;
    const char *pem;
  } const cases[] = {
      {"public key", pub()},
      {"PKCS#1 public key", pkcs1.c_str()},
      {"not PEM", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
      {"empty text", ""},
      {"null key", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Buffer out(kPemRoom);
    EXPECT_EQ(rsa_pub_key(c.pem, out.chars()), -1);
    EXPECT_TRUE(out.untouched_from(0));
  }
  EXPECT_EQ(rsa_pub_key(priv(), nullptr), -1);
  for (int bits : {0, -1}) {
    SCOPED_TRACE(bits);
    Buffer out(kPemRoom);
    EXPECT_EQ(rsa_private_key(bits, out.chars()), -1);
    EXPECT_TRUE(out.untouched_from(0));
  }
  EXPECT_EQ(rsa_private_key(kModulusBits, nullptr), -1);
}

// The key of the suite encrypted with a fresh password of 16 letters.
std::string encrypted_private_pem(const std::string &private_pem, std::string *password) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  password->clear();
  for (unsigned char c : bytes) *password += static_cast<char>('a' + c % 26);
  BIO *in = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  RSA *key = PEM_read_bio_RSAPrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (key == nullptr) return "";
  BIO *out = BIO_new(BIO_s_mem());
  std::string encrypted;
  if (PEM_write_bio_RSAPrivateKey(out, key, EVP_aes_128_cbc(),
                                  reinterpret_cast<unsigned char *>(&(*password)[0]),
                                  static_cast<int>(password->size()), nullptr, nullptr) == 1) {
    char *data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    encrypted.assign(data, static_cast<size_t>(length));
  }
  BIO_free(out);
  RSA_free(key);
  return encrypted;
}

// A password-protected private key is refused, never asked for: the key is
// read with an empty password, so libcrypto does not prompt on a terminal.
TEST_F(Rsa, EncryptedPrivateKeyIsRefused) {
  std::string password;
  const std::string encrypted = encrypted_private_pem(private_pem_, &password);
  ASSERT_FALSE(encrypted.empty());

  Buffer pem(kPemRoom);
  EXPECT_EQ(rsa_pub_key(encrypted.c_str(), pem.chars()), -1);
  EXPECT_TRUE(pem.untouched_from(0));
  Bytes cipher(kModulusSize);
  ASSERT_EQ(rsa_encrypt(pub(), reinterpret_cast<const unsigned char *>(password.data()),
                        static_cast<int>(password.size()), cipher.data()),
            kModulusSize);
  Buffer plain(kModulusSize);
  EXPECT_EQ(rsa_decrypt(encrypted.c_str(), cipher.data(), kModulusSize, plain.data()), -1);
  EXPECT_TRUE(plain.untouched_from(0));
}

// The same with a controlling terminal, as a program started from a shell
// has: a child in a session of its own on a pseudo-terminal whose input
// already holds the password, once for each call. A reader that asked the
// terminal would get it and decrypt the key.
TEST_F(Rsa, EncryptedPrivateKeyIsRefusedUnderATerminal) {
  std::string password;
  const std::string encrypted = encrypted_private_pem(private_pem_, &password);
  ASSERT_FALSE(encrypted.empty());
  Bytes cipher(kModulusSize);
  ASSERT_EQ(rsa_encrypt(pub(), reinterpret_cast<const unsigned char *>(password.data()),
                        static_cast<int>(password.size()), cipher.data()),
            kModulusSize);

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << "no pseudo-terminal";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const std::string input = password + "\n" + password + "\n";
  ASSERT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The terminal becomes the child's controlling terminal, /dev/tty.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(3);
    alarm(20);  // a reader that waits for more input ends the child
    std::vector<char> pem(kPemRoom);
    std::vector<unsigned char> plain(kModulusSize);
    const bool refused =
        rsa_pub_key(encrypted.c_str(), pem.data()) == -1 &&
        rsa_decrypt(encrypted.c_str(), cipher.data(), kModulusSize, plain.data()) == -1;
    _exit(refused ? 0 : 1);
  }
  close(slave);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a call read the password from the terminal";
}

// The openssl command reads both generated texts back and checks the
// private key's consistency.
TEST_F(Rsa, OpensslCommandReadsGeneratedKeys) {
  const std::string tool = BDINFO_OPENSSL_TOOL;
  if (tool.empty()) GTEST_SKIP() << "no openssl command found at configure time";
  std::string dir_template = ::testing::TempDir() + "codec_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir(dir_template);
  struct Case {
    const char *file;
    const std::string &pem;
    const char *command;
  } const cases[] = {
      {"private.pem", private_pem_, "rsa -check -noout -in"},
      {"public.pem", public_pem_, "pkey -pubin -noout -in"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::filesystem::path file = dir / c.file;
    std::ofstream(file) << c.pem;
    const std::string command =
        "'" + tool + "' " + c.command + " '" + file.string() + "' >/dev/null 2>&1";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
