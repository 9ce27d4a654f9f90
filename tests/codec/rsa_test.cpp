// RSA with PEM keys: one 2048-bit key generated per suite, its public key,
// both directions of PKCS#1 v1.5, the refused key forms and lengths, and the
// generated texts read back by the openssl command. Key texts are never
// printed: they are checked through booleans and lengths only.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/wait.h>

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

// A password-protected private key is refused, never asked for: the key is
// read with an empty password, so libcrypto does not prompt on a terminal.
TEST_F(Rsa, EncryptedPrivateKeyIsRefused) {
  BIO *in = BIO_new_mem_buf(private_pem_.data(), static_cast<int>(private_pem_.size()));
  RSA *key = PEM_read_bio_RSAPrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  unsigned char password[16];
  ASSERT_EQ(RAND_bytes(password, sizeof password), 1);
  for (unsigned char &c : password) c = static_cast<unsigned char>('a' + c % 26);
  BIO *out = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_RSAPrivateKey(out, key, EVP_aes_128_cbc(), password, sizeof password,
                                        nullptr, nullptr),
            1);
  char *data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  const std::string encrypted(data, static_cast<size_t>(length));
  BIO_free(out);
  RSA_free(key);

  Buffer pem(kPemRoom);
  EXPECT_EQ(rsa_pub_key(encrypted.c_str(), pem.chars()), -1);
  EXPECT_TRUE(pem.untouched_from(0));
  Bytes cipher(kModulusSize);
  ASSERT_EQ(rsa_encrypt(pub(), password, sizeof password, cipher.data()), kModulusSize);
  Buffer plain(kModulusSize);
  EXPECT_EQ(rsa_decrypt(encrypted.c_str(), cipher.data(), kModulusSize, plain.data()), -1);
  EXPECT_TRUE(plain.untouched_from(0));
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
