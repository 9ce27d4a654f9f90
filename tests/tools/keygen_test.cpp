// bdinfo-image keygen: the provisioning set it makes, the modes of its files
// whatever the umask, and its refusal to overwrite anything.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform_files.h"
#include "run.h"

namespace {

using bdtest::Outcome;

const char *const kSettings[] = {"rsa_pub.pem",    "new_rsa_pub.pem", "rsa_sign_pub.pem",
                                 "key_passphrase", "iv_passphrase",   "des_passphrase",
                                 "dbg_suffix"};
const char *const kPrivate[] = {"rsa_priv.pem", "new_rsa_priv.pem", "rsa_sign_priv.pem"};

Outcome keygen(const std::string &dir) {
  return bdtest::run_program(BDINFO_IMAGE_TOOL, {"keygen", "--out", dir});
}

std::string text_of(const std::string &path) {
  const std::vector<unsigned char> bytes = bdtest::read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every regular file below `dir` with its content.
std::map<std::string, std::string> tree(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const std::string &sub : {std::string(), std::string("/factory-private")}) {
    for (const std::string &name : bdtest::directory_entries(dir + sub)) {
      const std::string path = dir + sub + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[path] = text_of(path);
    }
  }
  return files;
}

class KeygenTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/bdinfo-keygen-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string root_;
};

TEST_F(KeygenTest, MakesTheSetWithItsModesWhateverTheUmask) {
  for (const mode_t umask_value : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << umask_value);
    const std::string dir = root_ + "/set-" + std::to_string(umask_value);
    const mode_t previous = umask(umask_value);
    const Outcome run = keygen(dir);
    umask(previous);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // nothing secret, nothing at all
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir + "/factory-private"), 0700u);
    struct File {
      std::string name;
      mode_t mode;
      size_t size;  // with the final newline of a setting
      const char *begins;
    };
    const File files[] = {
        {"rsa_pub.pem", 0644, 251, "-----BEGIN RSA PUBLIC KEY-----\n"},
        {"new_rsa_pub.pem", 0644, 451, "-----BEGIN PUBLIC KEY-----\n"},
        {"rsa_sign_pub.pem", 0644, 272, "-----BEGIN PUBLIC KEY-----\n"},
        {"key_passphrase", 0600, 33, ""},
        {"iv_passphrase", 0600, 33, ""},
        {"des_passphrase", 0600, 14, ""},
        {"dbg_suffix", 0600, 6, ""},
        {"factory-private/rsa_priv.pem", 0600, 0, "-----BEGIN RSA PRIVATE KEY-----\n"},
        {"factory-private/new_rsa_priv.pem", 0600, 0, "-----BEGIN RSA PRIVATE KEY-----\n"},
        {"factory-private/rsa_sign_priv.pem", 0600, 0, "-----BEGIN RSA PRIVATE KEY-----\n"},
    };
    EXPECT_EQ(tree(dir).size(), sizeof files / sizeof files[0]);
    for (const File &f : files) {
      SCOPED_TRACE(f.name);
      const std::string path = dir + "/" + f.name;
      const std::string text = text_of(path);
      EXPECT_EQ(mode_of(path), f.mode);
      if (f.size != 0) {
        EXPECT_EQ(text.size(), f.size);
      }
      EXPECT_EQ(text.rfind(f.begins, 0), 0u);
    }
    // The forms of the settings: letters and digits, or printable ASCII,
    // each ended by one newline.
    for (const char *name : {"key_passphrase", "iv_passphrase", "des_passphrase", "dbg_suffix"}) {
      SCOPED_TRACE(name);
      const std::string text = text_of(dir + "/" + name);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      const bool alnum = name[0] == 'k' || name[0] == 'i';
      for (size_t i = 0; i + 1 < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        EXPECT_TRUE(alnum ? isalnum(c) != 0 : c >= 0x20 && c <= 0x7E) << "position " << i;
      }
    }
  }
}

TEST_F(KeygenTest, TwoSetsShareNoSecret) {
  ASSERT_EQ(keygen(root_ + "/a").status, 0);
  ASSERT_EQ(keygen(root_ + "/b").status, 0);
  for (const char *name : kSettings) {
    EXPECT_NE(text_of(root_ + "/a/" + name), text_of(root_ + "/b/" + name)) << name;
  }
  for (const char *name : kPrivate) {
    EXPECT_NE(text_of(root_ + "/a/factory-private/" + name),
              text_of(root_ + "/b/factory-private/" + name))
        << name;
  }
}

TEST_F(KeygenTest, NeverOverwritesAFile) {
  struct Case {
    const char *what;
    std::string existing;  // relative to the set's directory; empty: a whole set
  };
  const Case cases[] = {
      {"a whole set", ""},
      {"one setting", "dbg_suffix"},
      {"one private key", "factory-private/new_rsa_priv.pem"},
      {"a directory in a file's place", "key_passphrase/"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = root_ + "/set" + std::to_string(n++);
    if (c.existing.empty()) {
      ASSERT_EQ(keygen(dir).status, 0);
    } else {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(mkdir((dir + "/factory-private").c_str(), 0700), 0);
      const std::string path = dir + "/" + c.existing;
      if (path.back() == '/') {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      } else {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("kept\n", f);
        fclose(f);
      }
    }
    const std::map<std::string, std::string> before = tree(dir);
    const Outcome run = keygen(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(" exists; keygen never overwrites a file\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(tree(dir), before);
  }
}

TEST_F(KeygenTest, UsageErrors) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"keygen"},
                                             {"keygen", "--out"},
                                             {"keygen", "--out", root_ + "/x", "--keys", root_},
                                             {"keygen", root_ + "/x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(access((root_ + "/x").c_str(), F_OK), -1);
  }
}

}  // namespace
