// I/O faults at the library's calls into libc, for every board operation
// and every file it touches: the flash partition and its table, the chip
// identifier and the debug token. The library objects are linked into this
// binary with their libc calls wrapped (faults.h): an open(2) of the file
// under test for reading fails, or the reads of its descriptor come short,
// fail with EINTR or EIO, or end early; the write-back's open(2) of the
// partition fails, and a write(2) fails with EIO or ENOSPC, writes nothing,
// is interrupted or writes a little at a time. Faults apply only around the
// call under test, and each one must be reached exactly by the operations
// that touch its file.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bdinfo.h"
#include "faults.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"
#include "scenes.h"

namespace {

using bdtest::Bytes;
using bdtest::Lines;

enum class Kind {
  kNone,
  kOpenFails,     // an open for reading fails with EACCES
  kRawOpenFails,  // the write-back's open of the partition (read-write) fails
  kShortReads,    // every read returns at most 7 bytes
  kReadEintr,     // the first read fails with EINTR
  kReadEio,       // a read after the first fails with EIO
  kReadEof,       // the file reads as empty
  kWriteEio,      // write(2) fails with EIO
  kWriteEnospc,   // write(2) fails with ENOSPC
  kWriteZero,     // write(2) writes nothing and returns 0
  kWriteEintr,    // write(2) is interrupted twice, then works
  kWriteShort,    // write(2) writes at most kShortWrite bytes a call
};

// Fewer bytes than the smallest field the write-back writes (the 6-byte
// mac field), so that every write-back is cut into pieces.
constexpr size_t kShortWrite = 4;

struct Fault {
  const char *name;
  const char *path;  // the file the fault applies to
  Kind kind;
};

bool is_write(Kind kind) { return kind >= Kind::kWriteEio; }
bool is_read(Kind kind) { return kind >= Kind::kShortReads && kind <= Kind::kReadEof; }

// The fault of one table row, on the file it names.
struct IoFaults : bdtest::FaultPlan {
  explicit IoFaults(const Fault &f) : fault(f) {}

  // Every open is made here, so that each descriptor is known by its path
  // (a descriptor number comes back for the next file once closed).
  bdtest::Answer on_open(const char *path, int flags, int *result) override {
    const bool ours = strcmp(path, fault.path) == 0;
    const bool for_writing = (flags & O_ACCMODE) != O_RDONLY;
    if (ours && ((fault.kind == Kind::kOpenFails && !for_writing) ||
                 (fault.kind == Kind::kRawOpenFails && for_writing))) {
      errno = EACCES;
      *result = -1;
      return bdtest::Answer::kFault;
    }
    *result = bdtest::real_open(path, flags, 0666);
    if (*result >= 0) {
      if (static_cast<size_t>(*result) >= faulted.size()) faulted.resize(*result + 1);
      faulted[*result] = ours && !for_writing && is_read(fault.kind);
      reads_of[*result] = 0;
    }
    return bdtest::Answer::kDone;
  }

  bdtest::Answer on_read(int fd, void *buffer, size_t count, ssize_t *result) override {
    if (fd < 0 || static_cast<size_t>(fd) >= faulted.size() || !faulted[fd]) {
      return bdtest::Answer::kPass;
    }
    const int call = ++reads_of[fd];
    switch (fault.kind) {
      case Kind::kShortReads:
        *result = bdtest::real_read(fd, buffer, count < 7 ? count : 7);
        return bdtest::Answer::kFault;
      case Kind::kReadEintr:
        if (call > 1) return bdtest::Answer::kPass;
        errno = EINTR;
        *result = -1;
        return bdtest::Answer::kFault;
      case Kind::kReadEio:
        if (call > 1) {
          errno = EIO;
          *result = -1;
        } else {
          *result = bdtest::real_read(fd, buffer, count < 100 ? count : 100);
        }
        return bdtest::Answer::kFault;
      case Kind::kReadEof:
        *result = 0;
        return bdtest::Answer::kFault;
      default:
        return bdtest::Answer::kPass;
    }
  }

  bdtest::Answer on_write(int fd, const void *buffer, size_t count, ssize_t *result) override {
    if (!is_write(fault.kind)) return bdtest::Answer::kPass;
    const int call = ++writes;
    switch (fault.kind) {
      case Kind::kWriteEio:
      case Kind::kWriteEnospc:
        errno = fault.kind == Kind::kWriteEio ? EIO : ENOSPC;
        *result = -1;
        return bdtest::Answer::kFault;
      case Kind::kWriteZero:
        *result = 0;
        return bdtest::Answer::kFault;
      case Kind::kWriteEintr:
        if (call > 2) return bdtest::Answer::kPass;
        errno = EINTR;
        *result = -1;
        return bdtest::Answer::kFault;
      case Kind::kWriteShort:
        if (count <= kShortWrite) return bdtest::Answer::kPass;
        *result = bdtest::real_write(fd, buffer, kShortWrite);
        return bdtest::Answer::kFault;
      default:
        return bdtest::Answer::kPass;
    }
  }

  Fault fault;
  int writes = 0;
  std::vector<bool> faulted;  // by descriptor: its reads take the fault
  std::map<int, int> reads_of;
};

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
    case Kind::kReadEintr:
    case Kind::kWriteEintr:
    case Kind::kWriteShort:
      return Effect::kNone;  // the read and write loops carry on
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
  std::vector<const char *> reads;  // the files it reads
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
    {"bdinfo_version",
     [] { return bdinfo_version(); },
     false,
     bdtest::kUuid,
     "00:11:22:33:44:55",
     false,
     Operation::kNothing,
     {kTable, kDevice},
     [](Effect e) { return reader(2, e); }},
    {"bdinfo_get_value",
     [] { return bdinfo_get_value("model", g_value); },
     false,
     bdtest::kUuid,
     "00:11:22:33:44:55",
     false,
     Operation::kNothing,
     {kTable, kDevice},
     [](Effect e) { return reader(0, e); }},
    {"bdinfo_list_entry",
     [] { return bdinfo_list_entry(g_listing); },
     false,
     bdtest::kUuid,
     "00:11:22:33:44:55",
     false,
     Operation::kNothing,
     {kTable, kDevice},
     [](Effect e) { return reader(0, e); }},
    {"bdinfo_check_uuid",
     [] { return bdinfo_check_uuid(); },
     false,
     bdtest::kUuid,
     "00:11:22:33:44:55",
     false,
     Operation::kNothing,
     {kTable, kDevice, kUuidFile},
     [](Effect e) {
       if (e == Effect::kUuidFails) return Outcome{-1, {}, false};
       return reader(0, e);
     }},
    {"bdinfo_check with a mac repair",
     [] { return bdinfo_check(); },
     true,
     bdtest::kUuid,
     "00:11:22:33:44:66",
     false,
     Operation::kMac,
     {kTable, kDevice, kUuidFile},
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
    {"bdinfo_signature",
     [] { return bdinfo_signature(bdtest::signature_text().c_str()); },
     false,
     bdtest::kOtherUuid,
     "00:11:22:33:44:55",
     false,
     Operation::kSignature,
     {kTable, kDevice, kUuidFile},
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
    {"bdinfo_check_dbg",
     [] { return bdinfo_check_dbg(); },
     false,
     bdtest::kUuid,
     "00:11:22:33:44:55",
     true,
     Operation::kNothing,
     {kTable, kDevice, kUuidFile, kToken},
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

// Whether `op` reaches the fault at all: file faults where it reads the
// file, write-back faults where it writes.
bool reaches(const Operation &op, const Fault &fault) {
  if (fault.kind == Kind::kNone) return false;
  if (is_write(fault.kind) || fault.kind == Kind::kRawOpenFails) {
    return op.writes != Operation::kNothing;
  }
  return std::any_of(op.reads.begin(), op.reads.end(),
                     [&](const char *path) { return strcmp(path, fault.path) == 0; });
}

TEST(IoFaults, EveryOperationOnEveryFileItTouches) {
  BDTEST_REQUIRE_SANDBOX();
  BDTEST_REQUIRE_KEYS();
  for (const Operation &op : kOperations) {
    for (const Fault &fault : kFaults) {
      SCOPED_TRACE(std::string(op.name) + ", " + fault.name);
      bdtest::reset_platform();
      const Bytes image = bdtest::put_board(2, op.plain_mac);
      bdtest::write_file(kUuidFile, op.uuid);
      if (op.release) bdtest::write_file("/etc/rom_release", "");
      if (op.token) bdtest::write_file(kToken, bdtest::debug_token(op.uuid));
      // A fault on a file the operation never reads is no fault.
      const Outcome want = op.outcome(effect_of(fault));

      IoFaults plan(fault);
      int result = 0;
      int injected = 0;
      {
        bdtest::ArmedFaults armed(plan);
        result = op.call();
        injected = armed.injected();
      }

      EXPECT_EQ(injected > 0, reaches(op, fault)) << injected << " faults injected";
      EXPECT_EQ(result, want.result);
      EXPECT_EQ(bdtest::take_log_messages(), want.log);
      Bytes written = image;
      if (op.writes == Operation::kMac) {
        const unsigned char mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::copy(mac, mac + 6, written.begin() + bdtest::layout::kMacOffset);
      } else if (op.writes == Operation::kSignature) {
        const Bytes &s = bdtest::signature_bytes();
        std::copy(s.begin(), s.end(), written.begin() + bdtest::layout::kSigSlotOffset);
      }
      EXPECT_TRUE(bdtest::flash() == (want.written ? written : image)) << "flash content";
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
  EXPECT_EQ(mtd_fopen(name.c_str(), "r"), nullptr);
  FILE *shorter = mtd_fopen(name.substr(0, 200).c_str(), "r");
  EXPECT_NE(shorter, nullptr);
  if (shorter != nullptr) fclose(shorter);
}

}  // namespace
