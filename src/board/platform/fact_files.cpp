// The device facts the library reads besides the image.
#include "board/platform/fact_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "owned.h"

namespace platform = bdinfo::platform;

namespace {

// open(2)'s flags for fopen's mode; false for a mode fopen refuses.
bool mode_flags(const char *mode, int *flags, bool *cloexec) {
  int access = 0;
  int extra = 0;
  switch (mode[0]) {
    case 'r':
      access = O_RDONLY;
      break;
    case 'w':
      access = O_WRONLY;
      extra = O_CREAT | O_TRUNC;
      break;
    case 'a':
      access = O_WRONLY;
      extra = O_CREAT | O_APPEND;
      break;
    default:
      return false;
  }
  *cloexec = false;
  for (const char *c = mode + 1; *c != '\0'; ++c) {
    if (*c == '+') access = O_RDWR;
    if (*c == 'x') extra |= O_EXCL;
    if (*c == 'e') *cloexec = true;
  }
  *flags = access | extra | (*cloexec ? O_CLOEXEC : 0);
  return true;
}

}  // namespace

int platform::above_standard(int fd, bool cloexec) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
  const int error = errno;
  (void)close(fd);
  errno = error;
  return moved;
}

long platform::read_full(int fd, void *to, size_t size) {
  auto *bytes = static_cast<unsigned char *>(to);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

int platform::open_checked(const char *path, int flags, FileKind kind, struct stat *stat_out) {
  const bool cloexec = (flags & O_CLOEXEC) != 0;
  bdinfo::Fd fd(above_standard(open(path, flags | O_NONBLOCK | O_NOCTTY, 0666), cloexec));
  if (!fd.valid()) return -1;
  struct stat local;
  struct stat &st = stat_out != nullptr ? *stat_out : local;
  if (fstat(fd.get(), &st) != 0) return -1;
  // Block devices (eMMC, SD and virtio partitions) are partitions too where
  // the lookup searches them.
  const bool device = S_ISCHR(st.st_mode) || (BDINFO_MEDIA && S_ISBLK(st.st_mode));
  const bool expected = S_ISREG(st.st_mode) || (kind == FileKind::kRegularOrDevice && device);
  if (!expected) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0 && !set_blocking(fd.get())) return -1;
  return fd.release();
}

bool platform::set_blocking(int fd) {
  const int status = fcntl(fd, F_GETFL);
  return status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

FILE *platform::open_checked_stream(const char *path, const char *mode, FileKind kind,
                                    int extra_flags) {
  int flags = 0;
  bool cloexec = false;
  if (!mode_flags(mode, &flags, &cloexec)) {
    errno = EINVAL;
    return nullptr;
  }
  bdinfo::Fd fd(open_checked(path, flags | extra_flags, kind));
  if (!fd.valid()) return nullptr;
  FILE *stream = fdopen(fd.get(), mode);
  if (stream != nullptr) (void)fd.release();
  return stream;
}

bool bdinfo::platform::marker_present(const char *path) { return access(path, F_OK) == 0; }

int bdinfo::platform::read_flash_uuid(char (&uuid)[BDINFO_FIELD_SIZE]) {
  memset(uuid, 0, sizeof uuid);
  bdinfo::Fd file(open_checked(kFlashUuidPath, O_RDONLY | O_CLOEXEC, FileKind::kRegular));
  if (!file.valid() || read_full(file.get(), uuid, sizeof uuid - 1) < 0) return -1;
  return static_cast<int>(strlen(uuid));
}
