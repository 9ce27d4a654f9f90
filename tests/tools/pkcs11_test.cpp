// bdinfo-image with its signing keys in a PKCS#11 token: a SoftHSM2 token
// of the test's own (set up through libp11, so that no PIN is ever on a
// command line), holding a key imported from the build's set and one
// generated inside it. Images signed in the token are those of the same key
// in a file, byte for byte; a key generated there signs images that verify
// with its exported public key alone; a batch works with the token; a wrong
// PIN, a missing key and a removed token are clear errors with nothing
// written.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "images.h"
#include "platform_files.h"
#include "run.h"

namespace {

using bdtest::Outcome;

std::string random_pin() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string pin;
  for (unsigned char b : bytes) pin += "0123456789abcdef"[b & 15];
  return pin;
}

std::string text_of(const std::string &path) {
  const std::vector<unsigned char> bytes = bdtest::read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// One token, initialised with random PINs and filled through libp11
// (pkcs11_setup.cpp).
class Pkcs11Test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/bdinfo-pkcs11-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = new std::string(dir);
    ASSERT_EQ(mkdir((*root_ + "/tokens").c_str(), 0700), 0);
    std::ofstream(*root_ + "/softhsm2.conf")
        << "directories.tokendir = " << *root_ << "/tokens\nobjectstore.backend = file\n"
        << "log.level = ERROR\n";
    ASSERT_EQ(setenv("SOFTHSM2_CONF", (*root_ + "/softhsm2.conf").c_str(), 1), 0);
    pin_ = new std::string(random_pin());
    const std::string so_pin = random_pin();
    ASSERT_FALSE(pin_->empty());
    {
      std::ofstream pin_file(*root_ + "/pin");
      pin_file << *pin_ << "\n";
    }
    ASSERT_EQ(chmod((*root_ + "/pin").c_str(), 0600), 0);

    // The token is filled by a program of its own: libp11 keeps some of
    // its allocations to the end of a process, which is then not this one.
    ASSERT_EQ(setenv("BDINFO_PKCS11_PIN", pin_->c_str(), 1), 0);
    ASSERT_EQ(setenv("BDINFO_TEST_SO_PIN", so_pin.c_str(), 1), 0);
    // Nor is what it keeps a leak of the sanitized build's.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string previous = asan != nullptr ? asan : "";
    ASSERT_EQ(setenv("ASAN_OPTIONS", (previous + ":detect_leaks=0").c_str(), 1), 0);
    const Outcome setup = bdtest::run_program(
        BDINFO_PKCS11_SETUP, {BDINFO_SOFTHSM_MODULE, BDINFO_TEST_KEYS_DIR, *root_ + "/public-set"});
    unsetenv("BDINFO_TEST_SO_PIN");
    if (asan != nullptr) {
      ASSERT_EQ(setenv("ASAN_OPTIONS", previous.c_str(), 1), 0);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
    ASSERT_EQ(setup.status, 0) << setup.err;
  }
  static void TearDownTestSuite() {
    if (root_ != nullptr) {
      EXPECT_EQ(system(("rm -rf '" + *root_ + "'").c_str()), 0);
    }
    delete root_;
    delete pin_;
    root_ = nullptr;
    pin_ = nullptr;
  }
  void SetUp() override {
    BDTEST_REQUIRE_KEYS();
    ASSERT_EQ(setenv("BDINFO_PKCS11_PIN", pin_->c_str(), 1), 0);
    work_ = *root_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    std::ofstream(work_ + "/records.txt") << "mac = 02:00:00:00:00:01\nserial = SN-1\n";
  }
  void TearDown() override { unsetenv("BDINFO_PKCS11_PIN"); }

  static std::string uri(const std::string &object, const std::string &more = "") {
    return "pkcs11:token=line;object=" + object + "?module-path=" BDINFO_SOFTHSM_MODULE + more;
  }
  Outcome create(int version, const std::string &out, const std::vector<std::string> &more,
                 const std::string &keys = BDINFO_TEST_KEYS_DIR) {
    std::vector<std::string> args = {"create",
                                     "--version",
                                     std::to_string(version),
                                     "--records",
                                     work_ + "/records.txt",
                                     "--keys",
                                     keys,
                                     "-o",
                                     out};
    args.insert(args.end(), more.begin(), more.end());
    return bdtest::run_program(BDINFO_IMAGE_TOOL, args);
  }

  static std::string *root_;
  static std::string *pin_;
  std::string work_;
};

std::string *Pkcs11Test::root_ = nullptr;
std::string *Pkcs11Test::pin_ = nullptr;

TEST_F(Pkcs11Test, AnImportedKeySignsAsTheSameKeyInAFile) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    const std::string v = std::to_string(version);
    const Outcome file = create(version, work_ + "/file-" + v + ".img", {});
    ASSERT_EQ(file.status, 0) << file.err;
    const Outcome token =
        create(version, work_ + "/token-" + v + ".img", {"--sign-key", uri("imported-v" + v)});
    ASSERT_EQ(token.status, 0) << token.err;
    EXPECT_EQ(token.err, "");
    EXPECT_EQ(bdtest::read_bytes(work_ + "/token-" + v + ".img"),
              bdtest::read_bytes(work_ + "/file-" + v + ".img"));
  }
  // The PIN from a file named in the URI, the module p11-kit's proxy, which
  // finds SoftHSM2 by its registration.
  unsetenv("BDINFO_PKCS11_PIN");
  const Outcome proxied = create(
      2, work_ + "/proxied.img",
      {"--sign-key",
       "pkcs11:token=line;object=imported-v2;type=private?pin-source=file:" + *root_ + "/pin"});
  ASSERT_EQ(proxied.status, 0) << proxied.err;
  EXPECT_EQ(bdtest::read_bytes(work_ + "/proxied.img"), bdtest::read_bytes(work_ + "/file-2.img"));
}

TEST_F(Pkcs11Test, AKeyMadeInTheTokenVerifiesWithItsPublicKeyAlone) {
  const std::string image = work_ + "/generated.img";
  const std::string set = *root_ + "/public-set";
  const Outcome made = create(2, image, {"--sign-key", uri("generated")}, set);
  ASSERT_EQ(made.status, 0) << made.err;
  const Outcome verified = bdtest::run_program(BDINFO_IMAGE_TOOL, {"verify", image, "--keys", set});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, image + ": OK (version 2)\n");
  // The build's own key does not verify it.
  const Outcome other =
      bdtest::run_program(BDINFO_IMAGE_TOOL, {"verify", image, "--keys", BDINFO_TEST_KEYS_DIR});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("the signature does not verify"), std::string::npos) << other.out;
}

// A token object that is not the set's key is refused before anything is
// written, for both versions and by create and batch alike, with the
// fingerprints of both keys: the token's key made inside it, and the set's
// keys held against another set (keygen's) of the same sizes.
TEST_F(Pkcs11Test, ATokenObjectThatIsNotTheSetsKeyIsRefusedBeforeAnythingIsWritten) {
  const std::string other = work_ + "/other";
  const Outcome made = bdtest::run_program(BDINFO_IMAGE_TOOL, {"keygen", "--out", other});
  ASSERT_EQ(made.status, 0) << made.err;
  std::ofstream(work_ + "/devices.csv") << "mac,serial\n02:00:00:00:00:01,SN-1\n";
  struct Case {
    const char *what;
    int version;
    std::string set;
    std::string object;
  };
  const Case cases[] = {
      {"a key made in the token, version 2", 2, BDINFO_TEST_KEYS_DIR, "generated"},
      {"the build's version-2 key against another set", 2, other, "imported-v2"},
      {"the build's version-1 key against another set", 1, other, "imported-v1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string v = std::to_string(c.version);
    const std::string refusal =
        std::string("the signing key is not the set's: its public key is ") + "sha256:";
    const std::string set_key = std::string(", the version-") + v + " key of " + c.set + " (" +
                                (c.version == 2 ? "new_rsa_pub.pem" : "rsa_pub.pem") +
                                ") is sha256:";
    const Outcome created =
        create(c.version, work_ + "/out.img", {"--sign-key", uri(c.object)}, c.set);
    EXPECT_EQ(created.status, 1);
    EXPECT_NE(created.err.find(refusal), std::string::npos) << created.err;
    EXPECT_NE(created.err.find(set_key), std::string::npos) << created.err;
    EXPECT_EQ(access((work_ + "/out.img").c_str(), F_OK), -1);
    const Outcome batched = bdtest::run_program(
        BDINFO_IMAGE_TOOL, {"batch", "--devices", work_ + "/devices.csv", "--keys", c.set,
                            "--version", v, "-o", work_ + "/batch", "--sign-key", uri(c.object)});
    EXPECT_EQ(batched.status, 1);
    EXPECT_NE(batched.err.find(set_key), std::string::npos) << batched.err;
    EXPECT_EQ(access((work_ + "/batch").c_str(), F_OK), -1);
  }
}

TEST_F(Pkcs11Test, ABatchSignsInTheTokenAsWithTheFile) {
  std::string csv = "mac,serial\n";
  for (int i = 1; i <= 40; ++i) {
    char row[64];
    snprintf(row, sizeof row, "02:00:00:00:01:%02X,SN-%d\n", i, i);
    csv += row;
  }
  std::ofstream(work_ + "/devices.csv") << csv;
  const auto batch = [&](const std::string &out, const std::vector<std::string> &more) {
    std::vector<std::string> args = {"batch",
                                     "--devices",
                                     work_ + "/devices.csv",
                                     "--keys",
                                     BDINFO_TEST_KEYS_DIR,
                                     "--version",
                                     "2",
                                     "-o",
                                     out,
                                     "--jobs",
                                     "4"};
    args.insert(args.end(), more.begin(), more.end());
    return bdtest::run_program(BDINFO_IMAGE_TOOL, args);
  };
  const Outcome file = batch(work_ + "/file", {});
  ASSERT_EQ(file.status, 0) << file.err;
  const Outcome token = batch(work_ + "/token", {"--sign-key", uri("imported-v2")});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(text_of(work_ + "/token/SHA256SUMS"), text_of(work_ + "/file/SHA256SUMS"));
  EXPECT_EQ(text_of(work_ + "/token/manifest.csv"), text_of(work_ + "/file/manifest.csv"));
  EXPECT_NE(text_of(work_ + "/token/manifest.txt").find("option sign-key pkcs11\n"),
            std::string::npos);
}

TEST_F(Pkcs11Test, FailuresAreClearAndWriteNothing) {
  struct Case {
    const char *what;
    std::string key;
    const char *pin;  // null: none in the environment
    const char *message;
  };
  const std::string wrong = *pin_ + "0";
  const Case cases[] = {
      {"a wrong PIN", uri("imported-v2"), wrong.c_str(), "refused the login: a wrong PIN"},
      {"no PIN", uri("imported-v2"), nullptr, "no PIN for the token"},
      {"a PIN file that cannot be read", uri("imported-v2", "&pin-source=/nonexistent/pin"),
       pin_->c_str(), "cannot read /nonexistent/pin: No such file or directory"},
      {"a missing object", uri("nope"), pin_->c_str(), "holds no private key object=nope"},
      {"another token",
       "pkcs11:token=elsewhere;object=imported-v2?module-path=" BDINFO_SOFTHSM_MODULE,
       pin_->c_str(), "no token elsewhere is present"},
      {"a PIN in the URI", uri("imported-v2", "&pin-value=1234"), pin_->c_str(),
       "never on the command line"},
      {"a missing module", "pkcs11:token=line;object=imported-v2?module-path=/nonexistent.so",
       pin_->c_str(), "cannot load the PKCS#11 module /nonexistent.so"},
      {"the version-1 key for version 2", uri("imported-v1"), pin_->c_str(),
       "is not an RSA-2048 key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pin != nullptr) {
      ASSERT_EQ(setenv("BDINFO_PKCS11_PIN", c.pin, 1), 0);
    } else {
      unsetenv("BDINFO_PKCS11_PIN");
    }
    const Outcome run = create(2, work_ + "/out.img", {"--sign-key", c.key});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(*pin_), std::string::npos) << "the PIN is printed";
    EXPECT_EQ(bdtest::directory_entries(work_), std::vector<std::string>{"records.txt"});
  }
}

// Runs last (its name sorts after the others'; GoogleTest keeps the order of
// definition): the token's files go, as when the token is pulled out.
TEST_F(Pkcs11Test, ZARemovedTokenIsAClearErrorAndWritesNothing) {
  ASSERT_EQ(
      system(("mv '" + *root_ + "/tokens' '" + *root_ + "/pulled' && mkdir '" + *root_ + "/tokens'")
                 .c_str()),
      0);
  const Outcome run = create(2, work_ + "/out.img", {"--sign-key", uri("imported-v2")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no token line is present"), std::string::npos) << run.err;
  EXPECT_EQ(bdtest::directory_entries(work_), std::vector<std::string>{"records.txt"});
  ASSERT_EQ(system(("rm -rf '" + *root_ + "/tokens' && mv '" + *root_ + "/pulled' '" + *root_ +
                    "/tokens'")
                       .c_str()),
            0);
}

}  // namespace
