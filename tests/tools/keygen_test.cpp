// bdinfo-image keygen: the provisioning set it makes, the modes of its files
// whatever the umask, and its refusal to overwrite anything.
#include "keygen.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform_files.h"
#include "run.h"

// The random source of the passphrases in this process (the suite links with
// --wrap=getrandom): with g_counting its bytes are g_next, g_next + 1, ...
// (mod 256), so that the characters drawn from them can be foreseen;
// g_interrupted calls fail with EINTR first; g_random_fails fails every call.
static bool g_counting = false;
static unsigned g_next = 0;
static int g_interrupted = 0;
static bool g_random_fails = false;
// Called at the first draw (after keygen has looked for existing files,
// before it writes any), then cleared.
static void (*g_at_first_draw)() = nullptr;
// NOLINTBEGIN(bugprone-reserved-identifier): the linker's names
extern "C" ssize_t __real_getrandom(void *buffer, size_t length, unsigned flags);
extern "C" ssize_t __wrap_getrandom(void *buffer, size_t length, unsigned flags) {
  if (g_random_fails) {
    errno = EIO;
    return -1;
  }
  if (g_interrupted > 0) {
    --g_interrupted;
    errno = EINTR;
    return -1;
  }
  if (g_at_first_draw != nullptr) {
    void (*const hook)() = g_at_first_draw;
    g_at_first_draw = nullptr;
    hook();
  }
  if (!g_counting) return __real_getrandom(buffer, length, flags);
  auto *out = static_cast<unsigned char *>(buffer);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(g_next++ & 0xff);
  return static_cast<ssize_t>(length);
}
// NOLINTEND(bugprone-reserved-identifier)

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

// keygen makes the set's directory, never its parents, and says so.
TEST_F(KeygenTest, MissingParentsAreNamedNotMade) {
  const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, {"keygen", "--out", root_ + "/a/b"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot make the directory " + root_ +
                         "/a/b: its parent directory does not exist; keygen makes the set's "
                         "directory only, never its parents"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(access((root_ + "/a").c_str(), F_OK), -1);
  // A directory that cannot be made for another reason (sysfs and devpts
  // make none): the system's reason, and nothing else tried.
  for (const char *parent : {"/sys", "/dev/pts"}) {
    const std::string refused = std::string(parent) + "/bdinfo-keygen-test";
    if (mkdir(refused.c_str(), 0700) == 0) {
      (void)rmdir(refused.c_str());
      continue;
    }
    const int reason = errno;
    if (reason == ENOENT || reason == EEXIST) continue;
    const Outcome run_there = keygen(refused);
    EXPECT_EQ(run_there.status, 1);
    EXPECT_EQ(run_there.err, "bdinfo-image: cannot make the directory " + refused + ": " +
                                 strerror(reason) + "\n");
    return;
  }
  GTEST_SKIP() << "no file system here refuses a directory";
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

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

// keygen trusts no directory it did not make: each planted one is refused
// before any key is written, and left as it was.
TEST_F(KeygenTest, RefusesDirectoriesItDidNotMakeUnlessTheCallersOwnAnd0700) {
  struct Case {
    const char *what;
    const char *setup;  // shell, in the root, making "set" or parts of it
    bool as_root_only;  // needs chown to another user
    const char *message;
  };
  const Case cases[] = {
      {"factory-private a link",
       "mkdir -m 700 set elsewhere && ln -s ../elsewhere set/factory-private", false,
       "set/factory-private: not a directory (a symbolic link is refused)"},
      {"the set a link", "mkdir -m 700 elsewhere && ln -s elsewhere set", false,
       "set: not a directory (a symbolic link is refused)"},
      {"factory-private of mode 0755", "mkdir -m 700 set && mkdir -m 755 set/factory-private",
       false, "set/factory-private exists and is not a directory of this user's with mode 0700"},
      {"the set of mode 1777", "mkdir -m 1777 set", false,
       "set exists and is not a directory of this user's with mode 0700"},
      {"another user's 0700 directory",
       "mkdir -m 700 set && mkdir -m 700 set/factory-private && chown nobody set/factory-private",
       true, "set/factory-private exists and is not a directory of this user's"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_root_only && geteuid() != 0) continue;
    ASSERT_EQ(system(("cd '" + root_ + "' && rm -rf set elsewhere && " + c.setup).c_str()), 0);
    const std::string before = "find '" + root_ + "' -printf '%p %m %u %y\\n' | sort";
    FILE *listing = popen(before.c_str(), "r");
    std::string tree_before;
    for (int ch; (ch = fgetc(listing)) != EOF;) tree_before.push_back(static_cast<char>(ch));
    pclose(listing);
    const Outcome run = keygen(root_ + "/set");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(root_ + "/" + c.message), std::string::npos) << run.err;
    listing = popen(before.c_str(), "r");
    std::string tree_after;
    for (int ch; (ch = fgetc(listing)) != EOF;) tree_after.push_back(static_cast<char>(ch));
    pclose(listing);
    EXPECT_EQ(tree_after, tree_before);
  }
  // The caller's own 0700 directories are taken.
  ASSERT_EQ(
      system(("cd '" + root_ + "' && rm -rf set elsewhere && mkdir -m 700 set set/factory-private")
                 .c_str()),
      0);
  EXPECT_EQ(keygen(root_ + "/set").status, 0);
}

TEST_F(KeygenTest, DirectoriesAre0700UnderAnyUmask) {
  const mode_t previous = umask(0277);
  const Outcome run = keygen(root_ + "/set");
  umask(previous);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(mode_of(root_ + "/set"), 0700u);
  EXPECT_EQ(mode_of(root_ + "/set/factory-private"), 0700u);
}

// A write that fails part way (the file size limit stands in for a full
// disk) removes every file and directory this run made.
TEST_F(KeygenTest, AFailedRunRemovesWhatItMade) {
  for (const bool dir_exists : {false, true}) {
    SCOPED_TRACE(dir_exists ? "into an existing directory" : "into a new directory");
    const std::string dir = root_ + (dir_exists ? "/existing" : "/new");
    if (dir_exists) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {300, 300};  // rsa_pub.pem fits, new_rsa_pub.pem does not
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
      execl(BDINFO_IMAGE_TOOL, BDINFO_IMAGE_TOOL, "keygen", "--out", dir.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    if (dir_exists) {
      EXPECT_EQ(bdtest::directory_entries(dir), std::vector<std::string>{});
    } else {
      EXPECT_EQ(access(dir.c_str(), F_OK), -1);
    }
  }
}

// Each character is the alphabet's at the byte modulo its size, and bytes at
// or above the largest multiple of that size are drawn again, so that no
// character is more likely than another (62 letters and digits: 248 to 255
// are drawn again; 95 printable characters, 94 without the blank: 190 and
// 188 on). The first and last character of a value never a blank. The
// passphrases are drawn in the table's order, after the RSA keys, whose
// randomness is libcrypto's own.
TEST_F(KeygenTest, CharactersAreDrawnWithoutModuloBias) {
  struct Row {
    const char *what;
    unsigned first_byte;
    int interrupted;
    const char *key, *iv, *des, *dbg;
  };
  const Row rows[] = {
      // key: 216..247; iv: 248..255 drawn again, then 0..31.
      {"letters and digits across their bound", 216, 0, "UVWXYZabcdefghijklmnopqrstuvwxyz",
       "0123456789ABCDEFGHIJKLMNOPQRSTUV", "AABCDEFGHIJKM", "NNOPR"},
      // des: 184 (an edge), 185..189, 190..255 drawn again, 0 (the blank,
      // inside), 1..5, then the edge 6; the first reads interrupted.
      {"printable across its bound, interrupted reads", 120, 3, "wxyz0123456789ABCDEFGHIJKLMNOPQR",
       "STUVWXYZabcdefghijklmnopqrstuvwx", "{z{|}~ !\"#$%'", "(()*,"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = root_ + "/" + std::to_string(row.first_byte);
    g_counting = true;
    g_next = row.first_byte;
    g_interrupted = row.interrupted;
    std::string error;
    const bool made = bdimage::keygen(dir, dir + "/factory-private", &error);
    g_counting = false;
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(g_interrupted, 0);
    EXPECT_EQ(text_of(dir + "/key_passphrase"), std::string(row.key) + "\n");
    EXPECT_EQ(text_of(dir + "/iv_passphrase"), std::string(row.iv) + "\n");
    EXPECT_EQ(text_of(dir + "/des_passphrase"), std::string(row.des) + "\n");
    EXPECT_EQ(text_of(dir + "/dbg_suffix"), std::string(row.dbg) + "\n");
  }
}

TEST_F(KeygenTest, AFailingRandomSourceWritesNothing) {
  const std::string dir = root_ + "/set";
  g_random_fails = true;
  std::string error;
  const bool made = bdimage::keygen(dir, dir + "/factory-private", &error);
  g_random_fails = false;
  EXPECT_FALSE(made);
  EXPECT_EQ(error, "the system's random source failed");
  EXPECT_EQ(access(dir.c_str(), F_OK), -1);
}

// A file of the set that appears while keygen runs (after its look for
// existing files) stops it there: what it wrote goes again, the file that
// appeared stays as it is.
std::string g_appearing_file;
TEST_F(KeygenTest, AFileThatAppearsMeanwhileIsNeverRemoved) {
  const std::string dir = root_ + "/set";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  g_appearing_file = dir + "/des_passphrase";
  g_at_first_draw = [] {
    FILE *f = fopen(g_appearing_file.c_str(), "w");
    if (f != nullptr) {
      fputs("the user's\n", f);
      fclose(f);
    }
  };
  std::string error;
  const bool made = bdimage::keygen(dir, dir + "/factory-private", &error);
  g_at_first_draw = nullptr;
  EXPECT_FALSE(made);
  EXPECT_NE(error.find("will not replace " + g_appearing_file), std::string::npos) << error;
  EXPECT_EQ(text_of(g_appearing_file), "the user's\n");
  EXPECT_EQ(bdtest::directory_entries(dir), std::vector<std::string>{"des_passphrase"});
}

}  // namespace
