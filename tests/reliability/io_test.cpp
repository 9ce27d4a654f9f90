// I/O faults at the library's calls into libc, for every board operation
// and every file it touches: the flash partition and its table, the chip
// identifier and the debug token. The library objects are linked into this
// binary with --wrap=fopen,open,write: a wrapped fopen of the file under
// test fails, or returns a stream whose reads (fopencookie) come short,
// fail with EINTR or EIO, or end early; a wrapped open(2) of the partition
// fails, and a wrapped write(2) fails with EIO or ENOSPC, writes nothing,
// is interrupted or writes a little at a time. Faults apply only around
// the call under test.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "fixture.h"
#include "sandbox.h"
#include "scenes.h"

extern "C" FILE *__real_fopen(const char *path, const char *mode);          // NOLINT
extern "C" int __real_open(const char *path, int flags, ...);               // NOLINT
extern "C" ssize_t __real_write(int fd, const void *buffer, size_t count);  // NOLINT

namespace {

using bdrel::Bytes;
using bdrel::Lines;

enum class Kind {
  kNone,
  kOpenFails,     // fopen fails with EACCES
  kRawOpenFails,  // open(2), the write-back's open of the partition, fails
  kShortReads,    // every read returns at most 7 bytes
  kReadEintr,     // the first read fails with EINTR
  kReadEio,       // a read after the first fails with EIO
  kReadEof,       // the file reads as empty
  kWriteEio,      // write(2) fails with EIO
  kWriteEnospc,   // write(2) fails with ENOSPC
  kWriteZero,     // write(2) writes nothing and returns 0
  kWriteEintr,    // write(2) is interrupted twice, then works
  kWriteShort,    // write(2) writes at most 1000 bytes a call
};

struct Fault {
  const char *name;
  const char *path;  // the file the fault applies to
  Kind kind;
};

struct Armed {
  bool on = false;
  Fault fault{"", "", Kind::kNone};
  int writes = 0;
} g_armed;

struct Cookie {
  FILE *real;
  Kind kind;
  int reads;
};

ssize_t cookie_read(void *c, char *buffer, size_t size) {
  auto *cookie = static_cast<Cookie *>(c);
  const int call = ++cookie->reads;
  switch (cookie->kind) {
    case Kind::kShortReads:
      return static_cast<ssize_t>(fread(buffer, 1, size < 7 ? size : 7, cookie->real));
    case Kind::kReadEintr:
      if (call == 1) {
        errno = EINTR;
        return -1;
      }
      break;
    case Kind::kReadEio:
      if (call > 1) {
        errno = EIO;
        return -1;
      }
      return static_cast<ssize_t>(fread(buffer, 1, size < 100 ? size : 100, cookie->real));
    case Kind::kReadEof:
      return 0;
    default:
      break;
  }
  return static_cast<ssize_t>(fread(buffer, 1, size, cookie->real));
}

int cookie_close(void *c) {
  auto *cookie = static_cast<Cookie *>(c);
  const int result = fclose(cookie->real);
  delete cookie;
  return result;
}

bool applies(const char *path) { return g_armed.on && strcmp(path, g_armed.fault.path) == 0; }

bool is_write(Kind kind) { return kind >= Kind::kWriteEio; }

}  // namespace

extern "C" FILE *__wrap_fopen(const char *path, const char *mode) {  // NOLINT
  if (!applies(path) || is_write(g_armed.fault.kind) || g_armed.fault.kind == Kind::kRawOpenFails) {
    return __real_fopen(path, mode);
  }
  if (g_armed.fault.kind == Kind::kOpenFails) {
    errno = EACCES;
    return nullptr;
  }
  FILE *real = __real_fopen(path, mode);
  if (real == nullptr) return nullptr;
  cookie_io_functions_t io = {cookie_read, nullptr, nullptr, cookie_close};
  return fopencookie(new Cookie{real, g_armed.fault.kind, 0}, mode, io);
}

extern "C" int __wrap_open(const char *path, int flags, ...) {  // NOLINT
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (applies(path) && g_armed.fault.kind == Kind::kRawOpenFails) {
    errno = EACCES;
    return -1;
  }
  return __real_open(path, flags, mode);
}

extern "C" ssize_t __wrap_write(int fd, const void *buffer, size_t count) {  // NOLINT
  if (!g_armed.on || !is_write(g_armed.fault.kind)) return __real_write(fd, buffer, count);
  const int call = ++g_armed.writes;
  switch (g_armed.fault.kind) {
    case Kind::kWriteEio:
      errno = EIO;
      return -1;
    case Kind::kWriteEnospc:
      errno = ENOSPC;
      return -1;
    case Kind::kWriteZero:
      return 0;
    case Kind::kWriteEintr:
      if (call <= 2) {
        errno = EINTR;
        return -1;
      }
      break;
    case Kind::kWriteShort:
      if (count > 1000) count = 1000;
      break;
    default:
      break;
  }
  return __real_write(fd, buffer, count);
}

namespace {

const char kTable[] = "/proc/mtd";
const char kDevice[] = "/dev/mtd3";
const char kUuidFile[] = "/proc/sys/dev/flash_uuid";
const char kToken[] = "/etc/rom_dbg";

// What a fault does to the files an operation needs.
enum class Effect { kNone, kLoadFails, kUuidFails, kTokenFails, kWriteOpenFails, kWriteFails };

Effect effect_of(const Fault &f) {
  switch (f.kind) {
    case Kind::kRawOpenFails:
      return Effect::kWriteOpenFails;
    case Kind::kNone:
    case Kind::kShortReads:
    case Kind::kWriteEintr:
    case Kind::kWriteShort:
      return Effect::kNone;  // stdio and the write loop carry on
    case Kind::kWriteEio:
    case Kind::kWriteEnospc:
    case Kind::kWriteZero:
      return Effect::kWriteFails;
    default:
      break;
  }
  if (strcmp(f.path, kUuidFile) == 0) return Effect::kUuidFails;
  if (strcmp(f.path, kToken) == 0) return Effect::kTokenFails;
  // The table or the device: without the table the plain file "bdinfo" of
  // the working directory is tried, and there is none.
  return Effect::kLoadFails;
}

const std::string kReadFailed = "bdinfo:__bdinfo_read(N)read from bdinfo failed\n";
const std::string kReadError = "bdinfo:bdinfo_read(N)error\n";
const std::string kMacError = "bdinfo:bdinfo_check(N)mac addr error\n";
const std::string kOpenError = "bdinfo:bdinfo_write_to_dev(N)write to bdinfo error\n";
const std::string kWriteFailed = "bdinfo:__bdinfo_write(N)write to bdinfo failed\n";

struct Outcome {
  int result;
  Lines log;
  bool written;  // the flash holds what the operation writes
};

struct Operation {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
  const char *name;
  int (*call)();
  bool release;           // "/etc/rom_release" present
  const char *uuid;       // the chip identifier
  std::string plain_mac;  // the plain mac field on flash
  bool token;             // the correct debug token in "/etc/rom_dbg"
  enum Writes { kNothing, kMac, kSignature } writes;
  // The outcome under each effect.
  Outcome (*outcome)(Effect);
};

char g_value[BDINFO_FIELD_SIZE];
char g_listing[BDINFO_LIST_SIZE];

Outcome reader(int ok, Effect e) {
  if (e == Effect::kLoadFails) return {-1, {kReadFailed, kReadError}, false};
  return {ok, {}, false};
}

const Operation kOperations[] = {
    {"bdinfo_version", [] { return bdinfo_version(); }, false, bdrel::kUuid, "00:11:22:33:44:55",
     false, Operation::kNothing, [](Effect e) { return reader(2, e); }},
    {"bdinfo_get_value", [] { return bdinfo_get_value("model", g_value); }, false, bdrel::kUuid,
     "00:11:22:33:44:55", false, Operation::kNothing, [](Effect e) { return reader(0, e); }},
    {"bdinfo_list_entry", [] { return bdinfo_list_entry(g_listing); }, false, bdrel::kUuid,
     "00:11:22:33:44:55", false, Operation::kNothing, [](Effect e) { return reader(0, e); }},
    {"bdinfo_check_uuid", [] { return bdinfo_check_uuid(); }, false, bdrel::kUuid,
     "00:11:22:33:44:55", false, Operation::kNothing,
     [](Effect e) {
       if (e == Effect::kUuidFails) return Outcome{-1, {}, false};
       return reader(0, e);
     }},
    {"bdinfo_check with a mac repair", [] { return bdinfo_check(); }, true, bdrel::kUuid,
     "00:11:22:33:44:66", false, Operation::kMac,
     [](Effect e) {
       switch (e) {
         case Effect::kLoadFails:
           return Outcome{-1, {kReadFailed, kReadError}, false};
         case Effect::kUuidFails:
           return Outcome{-1, {kMacError}, true};
         case Effect::kWriteOpenFails:
           return Outcome{-1, {kMacError, kOpenError, kWriteFailed}, false};
         case Effect::kWriteFails:
           return Outcome{-1, {kMacError, kWriteFailed}, false};
         default:
           return Outcome{0, {kMacError}, true};
       }
     }},
    {"bdinfo_signature", [] { return bdinfo_signature(bdrel::signature_text().c_str()); }, false,
     bdrel::kOtherUuid, "00:11:22:33:44:55", false, Operation::kSignature,
     [](Effect e) {
       switch (e) {
         case Effect::kLoadFails:
           // Both the identifier check and the load before the write fail.
           return Outcome{-1, {kReadFailed, kReadError, kReadFailed, kReadError}, false};
         case Effect::kWriteOpenFails:
           return Outcome{-1, {kOpenError, kWriteFailed}, false};
         case Effect::kWriteFails:
           return Outcome{-1, {kWriteFailed}, false};
         default:
           // Another chip: stored, and the second identifier check fails.
           return Outcome{-1, {}, true};
       }
     }},
    {"bdinfo_check_dbg", [] { return bdinfo_check_dbg(); }, false, bdrel::kUuid,
     "00:11:22:33:44:55", true, Operation::kNothing,
     [](Effect e) {
       switch (e) {
         case Effect::kLoadFails:
           return Outcome{-1, {kReadFailed, kReadError}, false};
         case Effect::kUuidFails:
         case Effect::kTokenFails:
           return Outcome{-1, {}, false};
         default:
           return Outcome{0, {}, false};
       }
     }},
};

const Fault kFaults[] = {
    {"no fault", "", Kind::kNone},
    {"table does not open", kTable, Kind::kOpenFails},
    {"table read fails with EIO", kTable, Kind::kReadEio},
    {"table read interrupted", kTable, Kind::kReadEintr},
    {"table reads empty", kTable, Kind::kReadEof},
    {"table read a little at a time", kTable, Kind::kShortReads},
    {"partition does not open", kDevice, Kind::kOpenFails},
    {"partition does not open for the write-back", kDevice, Kind::kRawOpenFails},
    {"partition read fails with EIO", kDevice, Kind::kReadEio},
    {"partition read interrupted", kDevice, Kind::kReadEintr},
    {"partition reads empty", kDevice, Kind::kReadEof},
    {"partition read a little at a time", kDevice, Kind::kShortReads},
    {"identifier does not open", kUuidFile, Kind::kOpenFails},
    {"identifier read fails with EIO", kUuidFile, Kind::kReadEio},
    {"identifier read interrupted", kUuidFile, Kind::kReadEintr},
    {"identifier reads empty", kUuidFile, Kind::kReadEof},
    {"identifier read a little at a time", kUuidFile, Kind::kShortReads},
    {"token does not open", kToken, Kind::kOpenFails},
    {"token read fails with EIO", kToken, Kind::kReadEio},
    {"token read interrupted", kToken, Kind::kReadEintr},
    {"token reads empty", kToken, Kind::kReadEof},
    {"token read a little at a time", kToken, Kind::kShortReads},
    {"write fails with EIO", kDevice, Kind::kWriteEio},
    {"write fails with ENOSPC", kDevice, Kind::kWriteEnospc},
    {"write writes nothing", kDevice, Kind::kWriteZero},
    {"write interrupted", kDevice, Kind::kWriteEintr},
    {"write a little at a time", kDevice, Kind::kWriteShort},
};

TEST(IoFaults, EveryOperationOnEveryFileItTouches) {
  BDTEST_REQUIRE_SANDBOX();
  BDTEST_REQUIRE_KEYS();
  for (const Operation &op : kOperations) {
    for (const Fault &fault : kFaults) {
      SCOPED_TRACE(std::string(op.name) + ", " + fault.name);
      bdtest::reset_platform();
      const Bytes image = bdrel::put_board(2, op.plain_mac);
      bdtest::write_file(kUuidFile, op.uuid);
      if (op.release) bdtest::write_file("/etc/rom_release", "");
      if (op.token) bdtest::write_file(kToken, bdrel::debug_token(op.uuid));
      // A fault on a file the operation never reads is no fault.
      const Outcome want = op.outcome(effect_of(fault));

      g_armed = Armed{};
      g_armed.fault = fault;
      g_armed.on = true;
      const int result = op.call();
      g_armed.on = false;

      EXPECT_EQ(result, want.result);
      EXPECT_EQ(bdtest::take_log_messages(), want.log);
      Bytes written = image;
      if (op.writes == Operation::kMac) {
        const unsigned char mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::copy(mac, mac + 6, written.begin() + bdrel::kMacOffset);
      } else if (op.writes == Operation::kSignature) {
        const Bytes &s = bdrel::signature_bytes();
        std::copy(s.begin(), s.end(), written.begin() + bdrel::kSigSlotOffset);
      }
      EXPECT_TRUE(bdrel::flash() == (want.written ? written : image)) << "flash content";
    }
  }
}

}  // namespace

namespace {

// A name whose quoted form does not fit the search pattern would match by
// a prefix: nothing is opened, not even a file of that name.
TEST(IoFaults, NameTooLongToSearchForOpensNothing) {
  BDTEST_REQUIRE_SANDBOX();
  bdtest::reset_platform();
  const std::string name(4094, 'b');
  bdtest::write_file(name.substr(0, 200), "x");
  bdtest::set_proc_mtd("mtd0: 00010000 00001000 \"" + name.substr(0, 100) + "\"\n");
  g_armed = Armed{};
  EXPECT_EQ(mtd_fopen(name.c_str(), "r"), nullptr);
  FILE *shorter = mtd_fopen(name.substr(0, 200).c_str(), "r");
  EXPECT_NE(shorter, nullptr);
  if (shorter != nullptr) fclose(shorter);
}

}  // namespace
