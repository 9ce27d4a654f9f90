// Writing and reading the factory's files (see files.h).
#include "files.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "codec/codec.h"
#include "owned.h"

namespace bdimage {
namespace {

// The error number is an argument rather than read from errno here, so that a caller can save it
// before clean-up calls overwrite errno.
std::string failure(const char *what, const std::string &path, int error_number) {
  return std::string(what) + " " + path + ": " + strerror(error_number);
}

// `path` as its directory and its name in it.
void split_path(const std::string &path, std::string *dir, std::string *name) {
  // "out/a.img" gives "out" and "a.img", and a bare "a.img" gives the directory ".". For "/a.img"
  // the part before the slash is empty, hence the separate case for "/". A path ending in a slash
  // gives an empty name, which write_new_file_at refuses.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// A fresh temporary name beside `name`: hidden, with twelve random hex
// digits (or, should the random source fail, the process and a count: O_EXCL
// keeps any name to one caller either way).
std::string temporary_name(const std::string &name) {
  static std::atomic<unsigned> count{0};
  unsigned char random[6] = {};
  char suffix[2 * sizeof random + 1];
  // Six bytes make the twelve hex digits that is_temporary_name looks for. GRND_NONBLOCK makes the
  // call fail rather than wait while the kernel's random source is not ready.
  if (getrandom(random, sizeof random, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof random)) {
    bdinfo::codec::hex_encode(random, sizeof random, suffix, true);
  } else {
    // The masks hold each half to six digits, so that the suffix keeps its length: process 4660
    // with count 1 gives "001234000001".
    snprintf(suffix, sizeof suffix, "%06x%06x", static_cast<unsigned>(getpid()) & 0xFFFFFFu,
             ++count & 0xFFFFFFu);
  }
  return "." + name + "." + suffix;
}

bool write_all(int fd, const unsigned char *bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    // An interrupted write has taken no bytes, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno; EIO gives the callers' messages something to report.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Gives the temporary file its name: without replacing anything, through
// renameat2 where the file system has it and a hard link otherwise; or over
// a regular file only.
bool publish(int dir, const std::string &temporary, const std::string &name, Publish how) {
  if (how == Publish::kNoReplace) {
    if (renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only these two errors say that the call or its flag is not supported here. Any other, EEXIST
    // among them, is the answer itself, and errno is left for the caller.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // linkat also fails when the name exists, so nothing is replaced on this path either. From
    // here the file has both names until the temporary one is removed; the file is published
    // whether or not that removal works.
    if (linkat(dir, temporary.c_str(), dir, name.c_str(), 0) != 0) return false;
    (void)unlinkat(dir, temporary.c_str(), 0);
    return true;
  }
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    // fstatat succeeded and left no error, so errno is set by hand: write_new_file_at turns EEXIST
    // into "will not replace" and ELOOP into "cannot write".
    errno = S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
    return false;
  }
  return renameat(dir, temporary.c_str(), dir, name.c_str()) == 0;
}

}  // namespace

bool write_new_file(const std::string &path, const void *bytes, size_t size, const NewFile &how,
                    std::string *error) {
  std::string dir_path;
  std::string name;
  split_path(path, &dir_path, &name);
  // Opened once and kept to the end: creating, publishing and flushing all act on this same
  // directory, even if its path is renamed meanwhile.
  const bdinfo::Fd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    *error = failure("cannot write", path, errno);
    return false;
  }
  return write_new_file_at(dir.get(), name, path, bytes, size, how, error);
}

bool write_new_file_at(int dir, const std::string &name, const std::string &path, const void *bytes,
                       size_t size, const NewFile &how, std::string *error) {
  // A slash would let openat and the rename leave `dir`, so only a plain entry name passes.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    *error = "cannot write " + path + ": not a file name";
    return false;
  }
  std::string temporary;
  bdinfo::Fd file;
  // Only a name already taken is worth another try with a new suffix; any other error ends the
  // loop at once.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temporary = temporary_name(name);
    file.reset(openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      how.mode));
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) {
    *error = failure("cannot create a file beside", path, errno);
    return false;
  }
  // The order matters: the bytes and the mode are set before fsync, and a failing step skips the
  // later ones. fchmod is needed for an exact mode because the umask has already reduced the one
  // given to openat.
  bool done = write_all(file.get(), static_cast<const unsigned char *>(bytes), size) &&
              (!how.exact_mode || fchmod(file.get(), how.mode) == 0) && fsync(file.get()) == 0;
  if (done) {
    // Released and closed by hand, so that an error reported by close keeps the file from being
    // published.
    const int fd = file.release();
    done = close(fd) == 0 && publish(dir, temporary, name, how.publish);
  }
  if (!done) {
    // Saved first, because unlinkat may change errno.
    const int saved = errno;
    (void)unlinkat(dir, temporary.c_str(), 0);
    *error = failure(saved == EEXIST ? "will not replace" : "cannot write", path, saved);
    return false;
  }
  // The name itself on the disk; the file is published either way.
  if (fsync(dir) != 0) {
    *error = failure("cannot flush the directory of", path, errno);
    return false;
  }
  return true;
}

bool is_temporary_name(const std::string &name) {
  constexpr size_t kSuffix = 12;
  // The shortest match has 15 characters: a dot, one of the name, a dot and the twelve digits. In
  // ".a.img.0123456789ab", 19 long, the second dot is looked for at index 6.
  if (name.size() < 1 + 1 + 1 + kSuffix || name[0] != '.') return false;
  const size_t dot = name.size() - kSuffix - 1;
  if (name[dot] != '.') return false;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool write_to(int fd, const void *bytes, size_t size, const std::string &what, std::string *error) {
  // Nothing is flushed or undone here: after a failure the descriptor may already have taken a
  // part of the bytes.
  if (!write_all(fd, static_cast<const unsigned char *>(bytes), size)) {
    *error = failure("cannot write", what, errno);
    return false;
  }
  return true;
}

bool read_file(const std::string &path, std::string *text, std::string *error) {
  const bool standard_input = path == "-";
  // Standard input is used by number and not owned by `opened`, so it stays open after the read.
  bdinfo::Fd opened(standard_input ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd_number = standard_input ? STDIN_FILENO : opened.get();
  struct stat st {};
  if (fd_number < 0 || fstat(fd_number, &st) != 0) {
    *error = failure("cannot read", path, errno);
    return false;
  }
  std::string all;
  // A regular file gets room for its whole size, so it is normally read without growing the
  // buffer; a pipe, whose length is not known, starts small.
  all.reserve(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256);
  bdinfo::Wiped<char[4096]> chunk;
  for (;;) {
    const ssize_t n = read(fd_number, *chunk, sizeof *chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      // What was read so far may be secret, so it is wiped on this way out as well.
      bdinfo::wipe(all);
      *error = failure("cannot read", path, saved);
      return false;
    }
    if (n == 0) break;
    const size_t count = static_cast<size_t>(n);
    if (all.size() + count > all.capacity()) {
      // Grown by hand, so that no released buffer keeps the bytes.
      std::string larger;
      // Doubling keeps the number of copies low: a first read of 4096 bytes into 256 reserved ones
      // makes room for 8192. The old buffer is wiped before the swap hands it to `larger`, which
      // frees it.
      larger.reserve(2 * (all.size() + count));
      larger.append(all);
      bdinfo::wipe(all);
      all.swap(larger);
    }
    all.append(*chunk, count);
  }
  // The caller's previous text goes wiped.
  text->swap(all);
  bdinfo::wipe(all);
  return true;
}

}  // namespace bdimage
