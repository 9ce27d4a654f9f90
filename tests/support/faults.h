// Faults injected into the library's calls into libc. A suite that links
// the library's objects (not the shipped library) and the target
// bdinfo_test_faults has those calls wrapped at its link (--wrap): fopen,
// open, read, write, ioctl, fstat, fdatasync, fcntl, flock and nanosleep
// under every name the C library's headers may map them to (fopen64,
// open64, __open_2, __open64_2, __read_chk, __ioctl_time64, fstat64,
// __fstat64_time64, fcntl64, __nanosleep64, ...), so that a build with
// large-file, 64-bit time or fortify flags is intercepted as well. While a
// FaultPlan is armed, each wrapped call asks it first.
#ifndef BDINFO_TEST_FAULTS_H
#define BDINFO_TEST_FAULTS_H

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace bdtest {

// What a plan does with one call.
enum class Answer {
  kPass,   // the call goes on to libc unchanged
  kDone,   // the plan made the call itself, unchanged in effect
  kFault,  // the plan answered in libc's place, with a fault or as the device it
           // emulates would: *result (and errno) as given
};

class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  virtual Answer on_fopen(const char * /*path*/, const char * /*mode*/, FILE ** /*result*/) {
    return Answer::kPass;
  }
  virtual Answer on_open(const char * /*path*/, int /*flags*/, int * /*result*/) {
    return Answer::kPass;
  }
  virtual Answer on_read(int /*fd*/, void * /*buffer*/, size_t /*count*/, ssize_t * /*result*/) {
    return Answer::kPass;
  }
  virtual Answer on_write(int /*fd*/, const void * /*buffer*/, size_t /*count*/,
                          ssize_t * /*result*/) {
    return Answer::kPass;
  }
  // `arg` is the request's one argument (a pointer for every request the
  // library makes).
  virtual Answer on_ioctl(int /*fd*/, unsigned long /*request*/, void * /*arg*/, int * /*result*/) {
    return Answer::kPass;
  }
  // The file's status as the library sees it (a plan may call real_fstat
  // and change what it reports, to make a file a device).
  virtual Answer on_fstat(int /*fd*/, struct stat * /*st*/, int * /*result*/) {
    return Answer::kPass;
  }
  virtual Answer on_fdatasync(int /*fd*/, int * /*result*/) { return Answer::kPass; }
  // `arg` is the command's one argument, if any (read as a pointer, as the
  // C library reads it).
  virtual Answer on_fcntl(int /*fd*/, int /*command*/, void * /*arg*/, int * /*result*/) {
    return Answer::kPass;
  }
  virtual Answer on_flock(int /*fd*/, int /*operation*/, int * /*result*/) { return Answer::kPass; }
  // A plan may answer a pause at once (kFault, *result 0) to count the
  // pauses asked for without waiting them out.
  virtual Answer on_nanosleep(const struct timespec * /*requested*/, int * /*result*/) {
    return Answer::kPass;
  }
};

enum class Call {
  kFopen,
  kOpen,
  kRead,
  kWrite,
  kIoctl,
  kFstat,
  kFdatasync,
  kFcntl,
  kFlock,
  kNanosleep
};

// Arms `plan` for its lifetime (one at a time) and counts the faults it
// injected, so that a fault table can check that each of its faults was
// reached.
class ArmedFaults {
 public:
  explicit ArmedFaults(FaultPlan &plan);
  ~ArmedFaults();
  ArmedFaults(const ArmedFaults &) = delete;
  ArmedFaults &operator=(const ArmedFaults &) = delete;

  int injected(Call call) const;
  int injected() const;  // of every call
};

// libc's own calls, for plans that make a call themselves.
FILE *real_fopen(const char *path, const char *mode);
int real_open(const char *path, int flags, int mode);
ssize_t real_read(int fd, void *buffer, size_t count);
ssize_t real_write(int fd, const void *buffer, size_t count);
int real_ioctl(int fd, unsigned long request, void *arg);
int real_fstat(int fd, struct stat *st);

}  // namespace bdtest

#endif  // BDINFO_TEST_FAULTS_H
