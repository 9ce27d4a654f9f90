// The factory's file writing and reading: what a published file holds and
// its mode, what it never replaces, what it never writes through, and that
// a failed write leaves the directory as it was.
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "owned.h"
#include "platform_files.h"

// The random source of the temporary names, made to fail on demand (the
// suite links with --wrap=getrandom): the names then follow the process and
// a count, which a test can foresee and occupy.
static bool g_no_random = false;
static int g_random_calls = 0;  // each a temporary name drawn
// NOLINTBEGIN(bugprone-reserved-identifier): the linker's names
extern "C" ssize_t __real_getrandom(void *buffer, size_t length, unsigned flags);
extern "C" ssize_t __wrap_getrandom(void *buffer, size_t length, unsigned flags) {
  ++g_random_calls;
  if (g_no_random) {
    errno = ENOSYS;
    return -1;
  }
  return __real_getrandom(buffer, length, flags);
}
// The flushes and writes of the writer, made to fail on demand (--wrap=fsync,
// --wrap=write): g_failed_fsync 1 fails the flush of a file, 2 that of a
// directory; g_write_limit caps each write (0: a write that takes nothing).
static int g_failed_fsync = 0;
static long g_write_limit = -1;
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
  struct stat st {};
  if (g_failed_fsync != 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) == (g_failed_fsync == 2)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}
extern "C" ssize_t __real_write(int fd, const void *buffer, size_t length);
extern "C" ssize_t __wrap_write(int fd, const void *buffer, size_t length) {
  if (g_write_limit >= 0 && length > static_cast<size_t>(g_write_limit)) {
    length = static_cast<size_t>(g_write_limit);
  }
  if (length == 0) return 0;
  return __real_write(fd, buffer, length);
}
// A file system without RENAME_NOREPLACE (--wrap=renameat2): with
// g_renameat2_error set, renameat2 fails with it.
static int g_renameat2_error = 0;
extern "C" int __real_renameat2(int from_dir, const char *from, int to_dir, const char *to,
                                unsigned flags);
extern "C" int __wrap_renameat2(int from_dir, const char *from, int to_dir, const char *to,
                                unsigned flags) {
  if (g_renameat2_error != 0) {
    errno = g_renameat2_error;
    return -1;
  }
  return __real_renameat2(from_dir, from, to_dir, to, flags);
}
// NOLINTEND(bugprone-reserved-identifier)

// The program's own allocation, so that each block freed can be looked at
// first: while g_look_at_freed is set, g_freed_with_secret counts the blocks
// freed that still hold a run of 32 bytes g_secret_byte.
static bool g_look_at_freed = false;
static char g_secret_byte = 0;
static int g_freed_with_secret = 0;
void *operator new(size_t size) {
  void *block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
static void release(void *block) {
  if (block != nullptr && g_look_at_freed) {
    const char *bytes = static_cast<const char *>(block);
    const size_t size = malloc_usable_size(block);
    size_t run = 0;
    for (size_t i = 0; i < size && run < 32; ++i) run = bytes[i] == g_secret_byte ? run + 1 : 0;
    if (run >= 32) ++g_freed_with_secret;
  }
  free(block);
}
void operator delete(void *block) noexcept { release(block); }
void operator delete(void *block, size_t) noexcept { release(block); }

namespace {

using bdimage::NewFile;
using bdimage::Publish;

std::string text_of(const std::string &path) {
  const std::vector<unsigned char> bytes = bdtest::read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void put(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(fclose(f), 0);
}

struct stat lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

NewFile new_file(Publish publish, mode_t mode = 0644, bool exact = false) {
  NewFile how;
  how.mode = mode;
  how.exact_mode = exact;
  how.publish = publish;
  return how;
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/bdinfo-files-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    g_no_random = false;
    g_failed_fsync = 0;
    g_write_limit = -1;
    g_renameat2_error = 0;
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  bool write(const std::string &name, const std::string &text, const NewFile &how,
             std::string *error) {
    return bdimage::write_new_file(dir_ + "/" + name, text.data(), text.size(), how, error);
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names = bdtest::directory_entries(dir_);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, PublishesTheBytesWithTheirMode) {
  const struct Case {
    const char *what;
    mode_t umask_value;
    mode_t mode;
    bool exact;
    mode_t expected;
  } cases[] = {
      {"the umask applies", 022, 0666, false, 0644},
      {"a strict umask applies", 077, 0644, false, 0600},
      {"an exact mode under a strict umask", 077, 0644, true, 0644},
      {"an exact secret mode under no umask", 0, 0600, true, 0600},
  };
  // Zero bytes, and more than one read or write of a chunk.
  std::string bytes(100000, '\0');
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "file" + std::to_string(n++);
    const mode_t previous = umask(c.umask_value);
    std::string error;
    const bool written = write(name, bytes, new_file(Publish::kNoReplace, c.mode, c.exact), &error);
    umask(previous);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(text_of(dir_ + "/" + name), bytes);
    EXPECT_EQ(lstat_of(dir_ + "/" + name).st_mode & 07777, c.expected);
    std::string read;
    ASSERT_TRUE(bdimage::read_file(dir_ + "/" + name, &read, &error)) << error;
    EXPECT_EQ(read, bytes);
  }
  // No temporary file stays behind.
  EXPECT_EQ(entries().size(), sizeof cases / sizeof cases[0]);
}

TEST_F(FilesTest, NoReplaceLeavesEveryExistingEntry) {
  put(dir_ + "/victim", "kept");
  put(dir_ + "/file", "kept");
  ASSERT_EQ(symlink("victim", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("absent", (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0700), 0);
  const std::vector<std::string> before = entries();
  for (const char *name : {"file", "link", "dangling", "dir"}) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(write(name, "new", new_file(Publish::kNoReplace), &error));
    EXPECT_NE(error.find(dir_ + "/" + name + ": "), std::string::npos) << error;
  }
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(text_of(dir_ + "/victim"), "kept");
  EXPECT_EQ(text_of(dir_ + "/file"), "kept");
  EXPECT_TRUE(S_ISLNK(lstat_of(dir_ + "/link").st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_of(dir_ + "/dangling").st_mode));
}

// Where renameat2 cannot refuse to replace (EINVAL: the file system has no
// RENAME_NOREPLACE; ENOSYS: the kernel has no renameat2), a hard link
// publishes the file, never over an existing entry, and the temporary goes.
TEST_F(FilesTest, NoReplaceWithoutRenameat2PublishesThroughALink) {
  put(dir_ + "/victim", "kept");
  put(dir_ + "/file", "kept");
  ASSERT_EQ(symlink("victim", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("absent", (dir_ + "/dangling").c_str()), 0);
  for (const int error_number : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(strerror(error_number));
    g_renameat2_error = error_number;
    const std::string name = "new" + std::to_string(error_number);
    std::string error;
    EXPECT_TRUE(write(name, "made", new_file(Publish::kNoReplace), &error)) << error;
    EXPECT_EQ(text_of(dir_ + "/" + name), "made");
    EXPECT_EQ(lstat_of(dir_ + "/" + name).st_nlink, 1u) << "the temporary's name stays";
    for (const char *taken : {"file", "link", "dangling"}) {
      SCOPED_TRACE(taken);
      EXPECT_FALSE(write(taken, "new", new_file(Publish::kNoReplace), &error));
      EXPECT_EQ(error, "will not replace " + dir_ + "/" + taken + ": " + strerror(EEXIST));
    }
    EXPECT_EQ(text_of(dir_ + "/file"), "kept");
    EXPECT_EQ(text_of(dir_ + "/victim"), "kept");
    EXPECT_TRUE(S_ISLNK(lstat_of(dir_ + "/dangling").st_mode));
  }
  g_renameat2_error = 0;
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"dangling", "file", "link", "new" + std::to_string(EINVAL),
                                      "new" + std::to_string(ENOSYS), "victim"}));
}

TEST_F(FilesTest, ReplaceTakesTheNameOfARegularFileOnly) {
  // A second name of the old file: the new one is a file of its own, not
  // the old one written over.
  put(dir_ + "/out", "old");
  ASSERT_EQ(link((dir_ + "/out").c_str(), (dir_ + "/old").c_str()), 0);
  std::string error;
  ASSERT_TRUE(write("out", "new", new_file(Publish::kReplaceRegularFile), &error)) << error;
  EXPECT_EQ(text_of(dir_ + "/out"), "new");
  EXPECT_EQ(text_of(dir_ + "/old"), "old");

  put(dir_ + "/victim", "kept");
  ASSERT_EQ(symlink("victim", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("absent", (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0700), 0);
  const std::vector<std::string> before = entries();
  for (const char *name : {"link", "dangling", "dir"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(write(name, "new", new_file(Publish::kReplaceRegularFile), &error));
    EXPECT_NE(error.find(dir_ + "/" + name + ": "), std::string::npos) << error;
  }
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(text_of(dir_ + "/victim"), "kept");
  EXPECT_TRUE(S_ISLNK(lstat_of(dir_ + "/link").st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_of(dir_ + "/dangling").st_mode));
}

// Links at the temporary names the next writes would take: each is passed
// over, never written through, and stays.
TEST_F(FilesTest, ALinkAtATemporaryNameIsNotFollowed) {
  put(dir_ + "/victim", "kept");
  g_no_random = true;
  std::vector<std::string> links;
  for (unsigned count = 1; count <= 20; ++count) {
    char name[64];
    snprintf(name, sizeof name, ".out.%06x%06x", static_cast<unsigned>(getpid()) & 0xFFFFFFu,
             count);
    links.push_back(dir_ + "/" + name);
    ASSERT_EQ(symlink("victim", links.back().c_str()), 0);
  }
  std::string error;
  g_random_calls = 0;
  ASSERT_TRUE(write("out", "new", new_file(Publish::kNoReplace), &error)) << error;
  // Each planted name was met (this suite's first names without the random
  // source), and the one after them taken.
  EXPECT_EQ(g_random_calls, 21);
  EXPECT_EQ(text_of(dir_ + "/out"), "new");
  EXPECT_EQ(text_of(dir_ + "/victim"), "kept");
  for (const std::string &path : links) EXPECT_TRUE(S_ISLNK(lstat_of(path).st_mode)) << path;
  EXPECT_EQ(entries().size(), links.size() + 2);
}

// A temporary file that cannot be made for another reason than a taken
// name (here a name too long once the temporary's prefix and suffix are
// added) is reported with that reason at once, not tried under other names.
TEST_F(FilesTest, ACreationFailureOtherThanATakenNameIsNotTriedAgain) {
  const std::string name(250, 'n');
  g_random_calls = 0;
  std::string error;
  EXPECT_FALSE(write(name, "x", new_file(Publish::kNoReplace), &error));
  EXPECT_EQ(error,
            "cannot create a file beside " + dir_ + "/" + name + ": " + strerror(ENAMETOOLONG));
  EXPECT_EQ(g_random_calls, 1) << "temporary names drawn";
  EXPECT_TRUE(entries().empty());
}

// A write that fails part way (the file-size limit) removes its temporary
// file and leaves the file it was to replace as it was.
TEST_F(FilesTest, AFailedWriteLeavesTheDirectoryAsItWas) {
  put(dir_ + "/out", "old");
  const std::vector<std::string> before = entries();
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit small = previous;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool written =
      write("out", std::string(10000, 'x'), new_file(Publish::kReplaceRegularFile), &error);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &saved, nullptr), 0);
  EXPECT_FALSE(written);
  EXPECT_NE(error.find("cannot write " + dir_ + "/out: "), std::string::npos) << error;
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(text_of(dir_ + "/out"), "old");
}

// Each failure of the disk under a replacing write: the flush of the new
// file (nothing published, the old file kept), the flush of the directory
// (published, but reported), a write that takes nothing; and writes that
// take one byte at a time, which still give the whole file.
TEST_F(FilesTest, FailuresOfTheDiskAreReported) {
  const struct {
    const char *name;
    int failed_fsync;
    long write_limit;
    const char *message;  // the error's start, behind the directory; "" for none
    const char *after;    // the file's content then
  } cases[] = {
      {"the file's flush fails", 1, -1, "cannot write DIR/out: ", "old"},
      {"the directory's flush fails", 2, -1, "cannot flush the directory of DIR/out: ", "new"},
      {"a write that takes nothing", 0, 0, "cannot write DIR/out: ", "old"},
      {"writes of one byte", 0, 1, "", "new"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    put(dir_ + "/out", "old");
    g_failed_fsync = c.failed_fsync;
    g_write_limit = c.write_limit;
    std::string error;
    const bool written = write("out", "new", new_file(Publish::kReplaceRegularFile), &error);
    g_failed_fsync = 0;
    g_write_limit = -1;
    std::string message = c.message;
    if (!message.empty()) message.replace(message.find("DIR"), 3, dir_);
    EXPECT_EQ(written, message.empty());
    EXPECT_EQ(error.rfind(message, 0), 0u) << error;
    if (!message.empty()) {
      EXPECT_NE(error.find(strerror(EIO)), std::string::npos) << error;
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"out"}) << "no temporary stays";
    EXPECT_EQ(text_of(dir_ + "/out"), c.after);
  }
}

// A path directly in the root directory is split there: its name is judged
// as a name of "/" (and ".." is none), not taken for a path of "".
TEST_F(FilesTest, APathInTheRootDirectory) {
  std::string error;
  EXPECT_FALSE(bdimage::write_new_file("/..", "x", 1, new_file(Publish::kNoReplace), &error));
  EXPECT_EQ(error, "cannot write /..: not a file name");
}

TEST_F(FilesTest, ReadRefusesWhatIsNoFile) {
  ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0700), 0);
  for (const std::string name : {"absent", "dir"}) {
    SCOPED_TRACE(name);
    std::string text = "before";
    std::string error;
    EXPECT_FALSE(bdimage::read_file(dir_ + "/" + name, &text, &error));
    EXPECT_EQ(error.rfind("cannot read " + dir_ + "/" + name + ": ", 0), 0u) << error;
  }
}

// A text read from what is not a regular file grows as it is read, and no
// buffer it leaves behind keeps its bytes; nor the text the caller's string
// held before.
TEST_F(FilesTest, ReadingLeavesNoCopyOfTheTextInFreedMemory) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string secret(32768, 'S');  // within a pipe's buffer, several reads
  ASSERT_EQ(::write(ends[1], secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  ASSERT_EQ(close(ends[1]), 0);
  const int saved_input = dup(STDIN_FILENO);
  ASSERT_GE(saved_input, 0);
  ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(close(ends[0]), 0);
  for (const char secret_byte : {'S', 'P'}) {
    SCOPED_TRACE(secret_byte);
    std::string text(1000, 'P');
    std::string error;
    g_secret_byte = secret_byte;
    g_freed_with_secret = 0;
    g_look_at_freed = true;
    const bool read = bdimage::read_file("-", &text, &error);
    g_look_at_freed = false;
    EXPECT_EQ(g_freed_with_secret, 0) << "blocks freed holding the text";
    if (secret_byte == 'S') {
      EXPECT_TRUE(read) << error;
      EXPECT_EQ(text, secret);
    }
  }
  ASSERT_EQ(dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(close(saved_input), 0);
}

// The temporaries a writer leaves when killed are known by their names,
// and only those: a batch refuses them up front.
TEST_F(FilesTest, TemporaryNamesAreKnown) {
  const std::string out = dir_ + "/out.img";
  const bdinfo::Fd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  // A writer whose publish step cannot happen (a directory holds the name)
  // says so and takes its temporary away again.
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  std::string error;
  bdimage::NewFile how;
  EXPECT_FALSE(bdimage::write_new_file_at(dir.get(), "out.img", out, "x", 1, how, &error));
  EXPECT_EQ(error.rfind("will not replace " + out, 0), 0u) << error;
  EXPECT_EQ(bdtest::directory_entries(dir_), std::vector<std::string>{"out.img"});
  const struct {
    const char *name;
    bool temporary;
  } cases[] = {
      {".out.img.0123456789ab", true},
      {".a.ABCDEF012345", true},
      {"out.img", false},
      {".out.img.0123456789a", false},
      {".out.img.0123456789ag", false},
      {".out.img_0123456789ab", false},
      {".out.img.0123456789abc", false},
      {"out.img.0123456789ab", false},
      {"..0123456789ab", false},
      {".bdinfo-batch.lock", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bdimage::is_temporary_name(c.name), c.temporary) << c.name;
  }
  // A name with a slash is no name of the directory.
  EXPECT_FALSE(bdimage::write_new_file_at(dir.get(), "a/b", dir_ + "/a/b", "x", 1, how, &error));
  EXPECT_NE(error.find("not a file name"), std::string::npos) << error;
}

}  // namespace
