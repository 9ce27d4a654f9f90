// The wrapped libc calls of the fault-injecting suites (see faults.h). The
// link options of bdinfo_test_faults name every wrapped symbol; each one is
// defined here, and passes straight on while no plan is armed.
#include "faults.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

// NOLINTBEGIN(bugprone-reserved-identifier): the linker's names
extern "C" {
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fopen64(const char *path, const char *mode);
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
int __real___open_2(const char *path, int flags);
int __real___open64_2(const char *path, int flags);
ssize_t __real_read(int fd, void *buffer, size_t count);
ssize_t __real___read_chk(int fd, void *buffer, size_t count, size_t size);
ssize_t __real_write(int fd, const void *buffer, size_t count);
int __real_ioctl(int fd, unsigned long request, ...);
#ifdef BDINFO_TEST_WRAP_IOCTL_TIME64
int __real___ioctl_time64(int fd, unsigned long request, ...);
#endif
int __real_fstat(int fd, struct stat *st);
int __real_fdatasync(int fd);
int __real_fcntl(int fd, int command, ...);
int __real_flock(int fd, int operation);
int __real_nanosleep(const struct timespec *requested, struct timespec *remaining);
#ifdef BDINFO_TEST_WRAP_NANOSLEEP64
int __real___nanosleep64(const struct timespec *requested, struct timespec *remaining);
#endif
int __real_fcntl64(int fd, int command, ...);
#ifdef BDINFO_TEST_WRAP_FCNTL_TIME64
int __real___fcntl_time64(int fd, int command, ...);
#endif
int __real_fstat64(int fd, struct stat64 *st);
#ifdef BDINFO_TEST_WRAP_FSTAT_TIME64
int __real___fstat64_time64(int fd, struct stat *st);
#endif
}

namespace bdtest {
namespace {

FaultPlan *g_plan = nullptr;
int g_injected[10] = {};
// A plan's own calls into libc pass straight on.
thread_local bool g_in_plan = false;

// True when the armed plan answered the call (with a fault or not).
template <typename Ask>
bool ask(Call call, Ask question) {
  // The flag stops recursion: a libc call made inside a plan's handler would otherwise come back
  // here and ask the plan again. It is per thread, so calls of other threads still reach the plan
  // meanwhile.
  if (g_plan == nullptr || g_in_plan) return false;
  g_in_plan = true;
  const Answer answer = question(*g_plan);
  g_in_plan = false;
  // Only kFault counts. A plan that makes the call itself and answers kDone leaves the count
  // alone, so a run in which nothing went wrong reports 0 injected faults.
  if (answer == Answer::kFault) ++g_injected[static_cast<int>(call)];
  // For kFault and kDone the wrapper returns the result the plan stored, with errno as the plan
  // left it; for kPass it makes the real call.
  return answer != Answer::kPass;
}

bool ask_fopen(const char *path, const char *mode, FILE **result) {
  return ask(Call::kFopen, [&](FaultPlan &plan) { return plan.on_fopen(path, mode, result); });
}

bool ask_open(const char *path, int flags, int *result) {
  return ask(Call::kOpen, [&](FaultPlan &plan) { return plan.on_open(path, flags, result); });
}

bool ask_read(int fd, void *buffer, size_t count, ssize_t *result) {
  return ask(Call::kRead, [&](FaultPlan &plan) { return plan.on_read(fd, buffer, count, result); });
}

bool ask_write(int fd, const void *buffer, size_t count, ssize_t *result) {
  return ask(Call::kWrite,
             [&](FaultPlan &plan) { return plan.on_write(fd, buffer, count, result); });
}

bool ask_ioctl(int fd, unsigned long request, void *arg, int *result) {
  return ask(Call::kIoctl,
             [&](FaultPlan &plan) { return plan.on_ioctl(fd, request, arg, result); });
}

bool ask_fstat(int fd, struct stat *st, int *result) {
  return ask(Call::kFstat, [&](FaultPlan &plan) { return plan.on_fstat(fd, st, result); });
}

bool ask_fdatasync(int fd, int *result) {
  return ask(Call::kFdatasync, [&](FaultPlan &plan) { return plan.on_fdatasync(fd, result); });
}

bool ask_fcntl(int fd, int command, void *arg, int *result) {
  return ask(Call::kFcntl,
             [&](FaultPlan &plan) { return plan.on_fcntl(fd, command, arg, result); });
}

bool ask_flock(int fd, int operation, int *result) {
  return ask(Call::kFlock, [&](FaultPlan &plan) { return plan.on_flock(fd, operation, result); });
}

bool ask_nanosleep(const struct timespec *requested, int *result) {
  return ask(Call::kNanosleep,
             [&](FaultPlan &plan) { return plan.on_nanosleep(requested, result); });
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

// The plan is kept by address and must outlive this object. The counts start from zero for each
// armed plan.
ArmedFaults::ArmedFaults(FaultPlan &plan) {
  // Nesting cannot work, because the destructor clears the plan and does not restore an outer one.
  if (g_plan != nullptr) abort();  // one plan at a time
  for (int &count : g_injected) count = 0;
  g_plan = &plan;
}

ArmedFaults::~ArmedFaults() { g_plan = nullptr; }

int ArmedFaults::injected(Call call) const { return g_injected[static_cast<int>(call)]; }

// The sum over all kinds of call, for suites that ask only whether a fault was reached.
int ArmedFaults::injected() const {
  int all = 0;
  for (int count : g_injected) all += count;
  return all;
}

FILE *real_fopen(const char *path, const char *mode) { return __real_fopen(path, mode); }
int real_open(const char *path, int flags, int mode) { return __real_open(path, flags, mode); }
ssize_t real_read(int fd, void *buffer, size_t count) { return __real_read(fd, buffer, count); }
ssize_t real_write(int fd, const void *buffer, size_t count) {
  return __real_write(fd, buffer, count);
}
int real_ioctl(int fd, unsigned long request, void *arg) { return __real_ioctl(fd, request, arg); }
// The C library's own function of the name this build's headers give fstat:
// a 32-bit C library has __fstat64_time64 whatever the build asked for, but
// only a 64-bit time build's struct stat is the one it fills (calling it with
// the smaller struct of a plain 32-bit build writes past it); a large-file
// build's fstat is fstat64.
int real_fstat(int fd, struct stat *st) {
#if defined(BDINFO_TEST_WRAP_FSTAT_TIME64) && defined(__USE_TIME_BITS64)
  return __real___fstat64_time64(fd, st);
#elif defined(__USE_FILE_OFFSET64)
  return __real_fstat64(fd, reinterpret_cast<struct stat64 *>(st));
#else
  return __real_fstat(fd, st);
#endif
}

}  // namespace bdtest

extern "C" {

// The result starts as a failure, so a plan that answers without storing one makes the open fail.
FILE *__wrap_fopen(const char *path, const char *mode) {
  FILE *result = nullptr;
  return bdtest::ask_fopen(path, mode, &result) ? result : __real_fopen(path, mode);
}

// Counted and asked as a plain fopen; only the real call behind it differs, so a plan need not
// know which name the library was built with.
FILE *__wrap_fopen64(const char *path, const char *mode) {
  FILE *result = nullptr;
  return bdtest::ask_fopen(path, mode, &result) ? result : __real_fopen64(path, mode);
}

int __wrap_open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  // The mode is fetched before the plan is asked because the argument list ends here. Plans see
  // only path and flags; the mode goes to the real call.
  const mode_t mode = bdtest::mode_of(flags, args);
  va_end(args);
  int result = -1;
  return bdtest::ask_open(path, flags, &result) ? result : __real_open(path, flags, mode);
}

int __wrap_open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = bdtest::mode_of(flags, args);
  va_end(args);
  int result = -1;
  return bdtest::ask_open(path, flags, &result) ? result : __real_open64(path, flags, mode);
}

// This form has no mode argument, so there is no argument list to read.
int __wrap___open_2(const char *path, int flags) {
  int result = -1;
  return bdtest::ask_open(path, flags, &result) ? result : __real___open_2(path, flags);
}

int __wrap___open64_2(const char *path, int flags) {
  int result = -1;
  return bdtest::ask_open(path, flags, &result) ? result : __real___open64_2(path, flags);
}

ssize_t __wrap_read(int fd, void *buffer, size_t count) {
  ssize_t result = -1;
  return bdtest::ask_read(fd, buffer, count, &result) ? result : __real_read(fd, buffer, count);
}

// A count above the buffer's size goes to the real call, and no plan sees it. A count of 100 for a
// buffer of 64 is therefore never answered by a plan, which could otherwise fill past the end.
ssize_t __wrap___read_chk(int fd, void *buffer, size_t count, size_t size) {
  // The fortified read's own check comes first.
  if (count > size) return __real___read_chk(fd, buffer, count, size);
  ssize_t result = -1;
  return bdtest::ask_read(fd, buffer, count, &result) ? result
                                                      : __real___read_chk(fd, buffer, count, size);
}

// The plan's result may be smaller than count: a plan that lets 4 of 6 bytes through stores 4, and
// the caller sees a short write.
ssize_t __wrap_write(int fd, const void *buffer, size_t count) {
  ssize_t result = -1;
  return bdtest::ask_write(fd, buffer, count, &result) ? result : __real_write(fd, buffer, count);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  // Taken as a pointer whatever the request is, and handed on in the same form to the plan or the
  // real call.
  void *arg = va_arg(args, void *);
  va_end(args);
  int result = -1;
  return bdtest::ask_ioctl(fd, request, arg, &result) ? result : __real_ioctl(fd, request, arg);
}

#ifdef BDINFO_TEST_WRAP_IOCTL_TIME64
// 32-bit builds with 64-bit time_t: the headers name ioctl so.
int __wrap___ioctl_time64(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  int result = -1;
  // Shares the plan handler and the count with ioctl, so a suite's expectations hold under either
  // name.
  return bdtest::ask_ioctl(fd, request, arg, &result) ? result
                                                      : __real___ioctl_time64(fd, request, arg);
}
#endif

int __wrap_fstat(int fd, struct stat *st) {
  int result = -1;
  return bdtest::ask_fstat(fd, st, &result) ? result : __real_fstat(fd, st);
}

// Large-file builds of 32-bit C libraries name it so; their struct stat is
// then struct stat64, as the plan sees it.
int __wrap_fstat64(int fd, struct stat64 *st) {
  int result = -1;
  if (sizeof(struct stat) == sizeof(struct stat64) &&
      bdtest::ask_fstat(fd, reinterpret_cast<struct stat *>(st), &result)) {
    return result;
  }
  return __real_fstat64(fd, st);
}

#ifdef BDINFO_TEST_WRAP_FSTAT_TIME64
// 32-bit builds with 64-bit time_t: the headers name fstat so.
int __wrap___fstat64_time64(int fd, struct stat *st) {
  int result = -1;
  return bdtest::ask_fstat(fd, st, &result) ? result : __real___fstat64_time64(fd, st);
}
#endif

int __wrap_fdatasync(int fd) {
  int result = -1;
  return bdtest::ask_fdatasync(fd, &result) ? result : __real_fdatasync(fd);
}

// The command's one argument, if any, is passed on as a pointer, as the C
// library itself reads it.
int __wrap_fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *arg = va_arg(args, void *);
  va_end(args);
  int result = -1;
  return bdtest::ask_fcntl(fd, command, arg, &result) ? result : __real_fcntl(fd, command, arg);
}

// Large-file builds name it so.
int __wrap_fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *arg = va_arg(args, void *);
  va_end(args);
  int result = -1;
  return bdtest::ask_fcntl(fd, command, arg, &result) ? result : __real_fcntl64(fd, command, arg);
}

#ifdef BDINFO_TEST_WRAP_FCNTL_TIME64
// 32-bit builds with 64-bit time_t: the headers name fcntl so.
int __wrap___fcntl_time64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *arg = va_arg(args, void *);
  va_end(args);
  int result = -1;
  return bdtest::ask_fcntl(fd, command, arg, &result) ? result
                                                      : __real___fcntl_time64(fd, command, arg);
}
#endif

int __wrap_flock(int fd, int operation) {
  int result = -1;
  return bdtest::ask_flock(fd, operation, &result) ? result : __real_flock(fd, operation);
}

int __wrap_nanosleep(const struct timespec *requested, struct timespec *remaining) {
  int result = -1;
  return bdtest::ask_nanosleep(requested, &result) ? result
                                                   : __real_nanosleep(requested, remaining);
}

#ifdef BDINFO_TEST_WRAP_NANOSLEEP64
// 32-bit builds with 64-bit time_t: the headers name nanosleep so (and
// struct timespec is then the one it takes).
int __wrap___nanosleep64(const struct timespec *requested, struct timespec *remaining) {
  int result = -1;
  return bdtest::ask_nanosleep(requested, &result) ? result
                                                   : __real___nanosleep64(requested, remaining);
}
#endif

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
