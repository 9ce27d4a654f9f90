// bdinfo-image batch: images of a device table that the shipped library
// reads back, the manifest's hashes, each refusal naming its line and
// column with nothing written, and an interrupted batch that leaves no
// partial image.
#include "batch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bdinfo.h"
#include "image.h"
#include "images.h"
#include "platform_files.h"
#include "run.h"

// The listing of a directory, cut short on demand (the suite links with
// --wrap=readdir and --wrap=readdir64): with g_listing_fails the first call
// gives an entry, the next fails with EIO, as a listing that meets an entry
// it cannot give (EOVERFLOW on a 32-bit system) ends.
static bool g_listing_fails = false;
static int g_listing_calls = 0;
// NOLINTBEGIN(bugprone-reserved-identifier): the linker's names
extern "C" struct dirent *__real_readdir(DIR *stream);
extern "C" struct dirent *__wrap_readdir(DIR *stream) {
  if (g_listing_fails && g_listing_calls++ > 0) {
    errno = EIO;
    return nullptr;
  }
  return __real_readdir(stream);
}
extern "C" struct dirent64 *__real_readdir64(DIR *stream);
extern "C" struct dirent64 *__wrap_readdir64(DIR *stream) {
  if (g_listing_fails && g_listing_calls++ > 0) {
    errno = EIO;
    return nullptr;
  }
  return __real_readdir64(stream);
}
// The affinity mask of the process, unknown on demand (--wrap=sched_getaffinity).
static bool g_no_affinity = false;
extern "C" int __real_sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set);
extern "C" int __wrap_sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set) {
  if (g_no_affinity) {
    errno = EINVAL;
    return -1;
  }
  return __real_sched_getaffinity(pid, size, set);
}
// The count of processors the system reports, none on demand: the
// program's own get_nprocs is the one the C++ library's
// hardware_concurrency calls.
static bool g_no_processors = false;
extern "C" int get_nprocs() noexcept {
  return g_no_processors ? 0 : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using bdtest::Outcome;

using bdtest::sha256_hex;

class BatchTest : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_KEYS();
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/bdinfo-batch-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Kept because a test may change into out. On success getcwd() returns the buffer it was
    // given, hence the comparison of pointers.
    ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
  }
  // Goes back first: a test that an ASSERT ended early may still stand inside the directory about
  // to be removed.
  void TearDown() override {
    if (chdir(previous_) != 0) ADD_FAILURE() << "cannot leave " << dir_;
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // Replaces the table of any earlier call. Binary mode keeps CR LF and byte-order marks as the
  // test spelled them, and the temporary stream closes the file before the path is returned.
  std::string write_table(const std::string &csv) {
    std::string path = dir_ + "/devices.csv";
    std::ofstream(path, std::ios::binary) << csv;
    return path;
  }

  // Writes the table as a side effect, so the last call decides what devices.csv holds. Tests
  // patch the result by position: index 2 is the table's path, index 8 the output directory, and
  // `more` comes last, so back() is the final extra option.
  std::vector<std::string> batch_args(const std::string &csv, int version,
                                      const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {"batch",
                                     "--devices",
                                     write_table(csv),
                                     "--keys",
                                     BDINFO_TEST_KEYS_DIR,
                                     "--version",
                                     std::to_string(version),
                                     "-o",
                                     dir_ + "/out"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // bdinfo-image started with `args` (its command and what follows), its
  // standard error on `err`: the child's pid.
  static pid_t start_with_stderr(std::vector<std::string> args, int err) {
    args.insert(args.begin(), BDINFO_IMAGE_TOOL);
    std::vector<char *> argv;
    for (std::string &word : args) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(err, 2) < 0) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  std::string dir_;
  // Working directory from before the test, for tests that enter out and for TearDown().
  char previous_[4096] = {};
};

TEST_F(BatchTest, ThreeDevicesRoundTripThroughTheLibrary) {
  // The rows differ on purpose: MACs with colons, with dashes and bare, one CR LF ending among LF
  // ones, and a quoted field with a comma and doubled quotes that must come out as: Board, rev
  // "C".
  const std::string csv =
      "mac,serial,model\n"
      "00:11:22:33:44:55,SN-1,\"Board, rev \"\"C\"\"\"\n"
      "00-11-22-33-44-56,SN-2,Board rev D\r\n"
      "001122334457,SN-3,Board rev E\n";
  // mac_text is the spelling of the table, which the manifest and the listing keep; mac holds the
  // six bytes that all three spellings come down to in the image.
  struct Device {
    const char *file;
    const char *mac_text;
    unsigned char mac[6];
    const char *listing;
  };
  const Device devices[] = {
      {"SN-1.img",
       "00:11:22:33:44:55",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
       "enc_fac_info:\ncount = 3\nmac = 00:11:22:33:44:55\nserial = SN-1\n"
       "model = Board, rev \"C\"\n"},
      {"SN-2.img",
       "00-11-22-33-44-56",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x56},
       "enc_fac_info:\ncount = 3\nmac = 00-11-22-33-44-56\nserial = SN-2\nmodel = Board rev D\n"},
      {"SN-3.img",
       "001122334457",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x57},
       "enc_fac_info:\ncount = 3\nmac = 001122334457\nserial = SN-3\nmodel = Board rev E\n"},
  };
  for (int version : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    // The second pass makes the same names again, and a batch refuses names that exist.
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/out'").c_str()), 0);
    const Outcome run =
        bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(csv, version, {"--name-by", "serial"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // The expected manifest is built beside the checks, in table order, with hashes computed here
    // from the bytes on disk rather than taken from the tool.
    std::string manifest = "name,mac,sha256\n";
    // From here to the chdir() back, the reads, the renames and the directory listing use names
    // relative to out.
    ASSERT_EQ(chdir((dir_ + "/out").c_str()), 0);
    for (const Device &d : devices) {
      SCOPED_TRACE(d.file);
      const std::vector<unsigned char> image = bdtest::read_bytes(d.file);
      ASSERT_EQ(image.size(), size_t{BDINFO_SIZE});
      manifest += std::string(d.file) + "," + d.mac_text + "," + sha256_hex(image) + "\n";
      // The library reads it as the file bdinfo of its working directory.
      ASSERT_EQ(rename(d.file, "bdinfo"), 0);
      std::vector<char> listing(BDINFO_LIST_SIZE);
      EXPECT_EQ(bdinfo_list_entry(listing.data()), 0);
      EXPECT_STREQ(listing.data(), d.listing);
      EXPECT_EQ(bdinfo_version(), version);
      // The listing shows the MAC as text; this checks the binary form. For SN-2 the text has
      // dashes, while the bytes are still 00 11 22 33 44 56.
      EXPECT_TRUE(std::equal(d.mac, d.mac + 6, bdinfo_ori + bdtest::layout::kMacOffset));
      // Restores the name before the next device takes "bdinfo"; otherwise that rename would
      // replace this image and the file list below would come up short.
      ASSERT_EQ(rename("bdinfo", d.file), 0);
    }
    EXPECT_EQ(bdtest::read_bytes("manifest.csv"),
              std::vector<unsigned char>(manifest.begin(), manifest.end()));
    const std::vector<std::string> files = bdtest::directory_entries(".");
    // Compared as sets, so the order of the entries does not matter. directory_entries() also
    // gives dot files, so a lock or temporary file left behind would show up here.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{"SN-1.img", "SN-2.img", "SN-3.img", "manifest.csv",
                                     "SHA256SUMS", "manifest.txt"}));
    ASSERT_EQ(chdir(previous_), 0);
  }
}

// A table of one device whose records take `size` bytes of record text
// (at least 300): its mac record, values of 100 characters, and two last
// ones that share the rest.
std::string filling_table(size_t size) {
  std::string header = "mac";
  std::string row = "00:11:22:33:44:55";
  size_t rest = size - 24;  // "mac = 00:11:22:33:44:55\n"
  int column = 0;
  const auto add = [&](size_t length) {
    const std::string name = "n" + std::to_string(column++);
    header += "," + name;
    row += "," + std::string(length, 'v');
    rest -= name.size() + 4 + length;  // " = " and the line end besides
  };
  while (rest > 260) add(100);
  const size_t both = rest - 2 * (("n" + std::to_string(column)).size() + 4);
  add(both / 2);
  add(rest - ("n" + std::to_string(column)).size() - 4);
  return header + "\n" + row + "\n";
}

TEST_F(BatchTest, EachRefusalNamesItsLineAndWritesNothing) {
  std::string wide_header = "mac";
  std::string wide_row = "00:11:22:33:44:55";
  for (int i = 0; i < 440; ++i) {
    wide_header += ",n" + std::to_string(i);
    wide_row += "," + std::string(128, 'v');
  }
  struct Case {
    const char *what;
    std::string csv;
    std::vector<std::string> more;
    std::string message;
  };
  const std::string h = "mac,serial,model\n";
  const std::string ok = "00:11:22:33:44:55,SN-1,Board\n";
  const Case cases[] = {
      {"no mac column", "serial,model\nSN-1,Board\n", {}, "line 1: the header has no mac column"},
      {"a blank in a name",
       "mac,ser ial\n00:11:22:33:44:55,x\n",
       {},
       "line 1, column 2: the name holds white space"},
      {"a repeated column",
       "mac,mac\n00:11:22:33:44:55,x\n",
       {},
       "line 1, column mac: a second column of that name"},
      {"too few fields",
       h + ok + "00:11:22:33:44:56,SN-2\n",
       {},
       "line 3: 2 fields, the header has 3"},
      {"an open quote",
       h + "00:11:22:33:44:55,\"SN-1,Board\n",
       {},
       "line 2: a quote is not closed"},
      {"an open quote in the header", "mac,\"serial\n" + ok, {}, "line 1: a quote is not closed"},
      {"a duplicate MAC",
       h + ok + "00-11-22-33-44-55,SN-2,Board\n",
       {},
       "line 3, column mac: the MAC address of line 2 again"},
      {"a duplicate of the second MAC",
       h + ok + "00:11:22:33:44:56,SN-2,Board\n00-11-22-33-44-56,SN-3,Board\n",
       {},
       "line 4, column mac: the MAC address of line 3 again"},
      {"not a MAC", h + "00:11:22:33:44,SN-1,Board\n", {}, "line 2, column mac: not a MAC address"},
      {"an empty value",
       h + ok + "00:11:22:33:44:56,,Board\n",
       {},
       "line 3, column serial: the value is empty"},
      {"a leading blank",
       h + "00:11:22:33:44:55,SN-1, Board\n",
       {},
       "line 2, column model: the value starts with white space"},
      {"a value of 129",
       h + ok + "00:11:22:33:44:56," + std::string(129, 's') + ",B\n",
       {},
       "line 3, column serial: the value is longer than 128 characters"},
      {"records beyond the payload",
       wide_header + "\n" + wide_row + "\n",
       {},
       "line 2: the records do not fit the payload"},
      {"no naming column",
       h + ok,
       {"--name-by", "nope"},
       "line 1: the header has no column nope to name the images by"},
      {"a repeated image name",
       h + ok + "00:11:22:33:44:56,SN-2,Board\n",
       {"--name-by", "model"},
       "line 3, column model: the image name of line 2 again"},
      {"a repeat of the second image name",
       h + "00:11:22:33:44:55,SN-1,A\n00:11:22:33:44:56,SN-2,B\n00:11:22:33:44:57,SN-3,B\n",
       {"--name-by", "model"},
       "line 4, column model: the image name of line 3 again"},
      {"a name that is a path",
       h + "00:11:22:33:44:55,../x,Board\n",
       {"--name-by", "serial"},
       "line 2, column serial: the value cannot name a file"},
      {"no devices", h, {}, "no devices below the header"},
      {"a carriage return inside a quoted field",
       h + "00:11:22:33:44:55,\"SN\r1\",Board\n",
       {},
       "line 2, column serial: the value holds a carriage return"},
      {"a control character in a name",
       h + "00:11:22:33:44:55,SN\x1f"
           "1,Board\n",
       {"--name-by", "serial"},
       "line 2, column serial: the value holds a character that FAT and Windows refuse"},
      {"records that fill the payload", filling_table(56560), {}, "line 2: the records do not fit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(c.csv, 2, c.more));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("bdinfo-image: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("devices.csv: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(access((dir_ + "/out").c_str(), F_OK), -1) << "something was written";
  }
}

TEST_F(BatchTest, AnExistingImageIsNeverOverwritten) {
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0755), 0);
  // The name is the one the second row gets from its MAC when no naming column is given. With one
  // job, a tool that met the clash only on reaching that row would already have written the image
  // of the first.
  std::ofstream(dir_ + "/out/00-11-22-33-44-56.img") << "kept";
  const Outcome run = bdtest::run_program(
      BDINFO_IMAGE_TOOL,
      batch_args("mac\n00:11:22:33:44:55\n00:11:22:33:44:56\n", 2, {"--jobs", "1"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("00-11-22-33-44-56.img exists"), std::string::npos) << run.err;
  // The first row's image must be missing too, so the clash is found before any writing starts.
  EXPECT_EQ(bdtest::directory_entries(dir_ + "/out"),
            std::vector<std::string>{"00-11-22-33-44-56.img"});
}

// Interrupts a long batch once its first progress line is out, by each
// signal a station sends: the images finished by then are whole, nothing
// else is left behind, no manifest; --resume then finishes the batch.
TEST_F(BatchTest, AnInterruptedBatchLeavesNoPartialImage) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/out'").c_str()), 0);
    std::string csv = "mac,serial\n";
    for (int i = 0; i < 5000; ++i) {
      char row[64];
      snprintf(row, sizeof row, "02:00:00:00:%02X:%02X,SN-%d\n", i >> 8, i & 255, i);
      csv += row;
    }
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = start_with_stderr(batch_args(csv, 2, {"--jobs", "1"}), err[1]);
    close(err[1]);
    ASSERT_GT(pid, 0);
    std::string text;
    char c = 0;
    while (text.find('\n') == std::string::npos && read(err[0], &c, 1) == 1) text.push_back(c);
    EXPECT_NE(text.find("bdinfo-image: batch: 500 of 5000 images"), std::string::npos) << text;
    // The estimate is the images left over the rate, as shown (each rounded).
    double rate = 0;
    double left = 0;
    const size_t line = text.find("bdinfo-image: batch: ");
    ASSERT_NE(line, std::string::npos) << text;
    ASSERT_EQ(sscanf(text.c_str() + line,
                     "bdinfo-image: batch: 500 of 5000 images, %lf/s, %lf s left", &rate, &left),
              2)
        << text;
    EXPECT_NEAR(rate * left, 4500, (rate + left) / 2 + 1) << text;
    ASSERT_EQ(kill(pid, signal_number), 0);
    while (read(err[0], &c, 1) == 1) text.push_back(c);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    // As a shell counts a command a signal ended: 128 and its number.
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
    EXPECT_NE(text.find("interrupted after "), std::string::npos) << text;
    const std::vector<std::string> files = bdtest::directory_entries(dir_ + "/out");
    EXPECT_GE(files.size(), 500u);
    EXPECT_LT(files.size(), 5000u);
    for (const std::string &name : files) {
      SCOPED_TRACE(name);
      // No temporary file is left: only whole images under their own names.
      ASSERT_NE(name[0], '.');
      ASSERT_EQ(name.substr(name.size() - 4), ".img");
      bdimage::Inspection inspection;
      std::string error;
      const std::vector<unsigned char> bytes = bdtest::read_bytes(dir_ + "/out/" + name);
      ASSERT_TRUE(bdimage::inspect_image(*bdtest::test_keys(), bytes, &inspection, &error))
          << error;
      EXPECT_TRUE(inspection.authentic);
    }
    const Outcome resumed =
        bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(csv, 2, {"--resume"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(bdtest::directory_entries(dir_ + "/out").size(), 5000u + 3);
    EXPECT_EQ(system(("cd '" + dir_ + "/out' && sha256sum --quiet -c SHA256SUMS").c_str()), 0);
  }
}

}  // namespace

namespace {

using bdtest::Outcome;

// A table of `rows` devices with MACs 02:00:00:00:HH:LL.
std::string devices(int rows) {
  std::string csv = "mac,serial\n";
  for (int i = 0; i < rows; ++i) {
    char row[64];
    // Two hex bytes keep the MACs distinct up to 65,536 rows. Row 258, for instance, is
    // 02:00:00:00:01:02,SN-258.
    snprintf(row, sizeof row, "02:00:00:00:%02X:%02X,SN-%d\n", i >> 8, i & 255, i);
    csv += row;
  }
  return csv;
}

// Starts the tool with `args`, the descriptors in `closed` closed; returns
// its pid.
pid_t start(std::vector<std::string> args, std::initializer_list<int> closed = {}) {
  // `args` is a copy, so the caller's vector stays as it was. The insert must come before the
  // pointers are taken, since it moves the strings.
  args.insert(args.begin(), BDINFO_IMAGE_TOOL);
  std::vector<char *> argv;
  for (std::string &word : args) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    // Closed after the redirection, so a listed 1 or 2 really is closed at exec and not pointed at
    // /dev/null.
    for (const int fd : closed) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Folds the result into one number as a shell does: the exit status, or 128 plus the signal, so
// SIGKILL (9) gives 137. A failed wait gives -1, which no exit status equals. wait4() is used
// because it also reports the resources of this one child.
int wait_status(pid_t pid, struct rusage *usage = nullptr) {
  int status = 0;
  struct rusage ignored {};
  if (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Without --strict, sha256sum only warns about a malformed line. A listed file that is missing
// fails the check, but an extra file goes unnoticed, so callers count the files themselves.
bool checksums_hold(const std::string &dir) {
  return system(("cd '" + dir + "' && sha256sum --quiet --strict -c SHA256SUMS").c_str()) == 0;
}

TEST_F(BatchTest, ProgressNeverLandsInAnImage) {
  // With standard error closed, the first file the batch opens would be
  // descriptor 2 and take the progress lines.
  for (const auto &closed :
       {std::vector<int>{2}, std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(testing::PrintToString(closed));
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/out'").c_str()), 0);
    std::vector<std::string> args = batch_args(devices(300), 2, {"--jobs", "4"});
    // Forks here instead of using start(), so no /dev/null is opened in the child. open() takes
    // the lowest free number, which is how a closed 2 could pass to one of the tool's own files.
    const pid_t pid = fork();
    if (pid == 0) {
      for (const int fd : closed) close(fd);
      std::vector<char *> argv = {const_cast<char *>(BDINFO_IMAGE_TOOL)};
      for (std::string &word : args) argv.push_back(&word[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_EQ(wait_status(pid), 0);
    const std::vector<std::string> files = bdtest::directory_entries(dir_ + "/out");
    ASSERT_EQ(files.size(), 303u);
    for (const std::string &name : files) {
      // Skips the three manifest files. The length is tested first because size() - 4 would wrap
      // round for a shorter name.
      if (name.size() < 4 || name.substr(name.size() - 4) != ".img") continue;
      const std::vector<unsigned char> bytes = bdtest::read_bytes(dir_ + "/out/" + name);
      // Progress text added at the end of an image would change its size; text written over its
      // bytes would show in the inspection below.
      ASSERT_EQ(bytes.size(), size_t{BDINFO_SIZE}) << name;
      bdimage::Inspection inspection;
      std::string error;
      ASSERT_TRUE(bdimage::inspect_image(*bdtest::test_keys(), bytes, &inspection, &error));
      EXPECT_TRUE(inspection.authentic) << name;
    }
    EXPECT_TRUE(checksums_hold(dir_ + "/out"));
  }
}

// Checks a plain progress line: the estimate is the images left over the
// rate, as shown (each rounded to a whole number), whatever the speed.
void expect_estimate(const std::string &line) {
  int done = 0;
  int total = 0;
  double rate = 0;
  double left = 0;
  ASSERT_EQ(sscanf(line.c_str(), "bdinfo-image: batch: %d of %d images, %lf/s, %lf s left", &done,
                   &total, &rate, &left),
            4)
      << line;
  EXPECT_NEAR(rate * left, total - done, (rate + left) / 2 + 1) << line;
}

// Elsewhere a plain line at each tenth of the batch and at its end, the last
// one with nothing left to estimate (one job: the counts in their order).
TEST_F(BatchTest, PlainProgressLinesAtEachTenth) {
  const Outcome run =
      bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(25), 1, {"--jobs", "1"}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<int> counts;
  std::string last;
  for (size_t at = 0; at < run.err.size();) {
    const size_t end = run.err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << run.err;
    last = run.err.substr(at, end - at);
    int done = 0;
    int total = 0;
    ASSERT_EQ(sscanf(last.c_str(), "bdinfo-image: batch: %d of %d images, ", &done, &total), 2)
        << last;
    EXPECT_EQ(total, 25);
    expect_estimate(last);
    counts.push_back(done);
    at = end + 1;
  }
  EXPECT_EQ(counts, (std::vector<int>{3, 5, 8, 10, 13, 15, 18, 20, 23, 25}));
  EXPECT_EQ(last.substr(last.rfind(", ")), ", 0 s left") << last;
}

// A batch slower than an image a second (a signing token can be) still
// estimates what is left. Its standard error is a full pipe: once the first
// image is on disk, its line waits 2.5 s to be written, so that the second
// line counts 2 images in more than 2.5 s, whatever the machine's speed.
TEST_F(BatchTest, ASlowBatchStillShowsAnEstimate) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  (void)fcntl(err[1], F_SETPIPE_SZ, 4096);
  const int capacity = fcntl(err[1], F_GETPIPE_SZ);
  if (capacity <= 0) {
    close(err[0]);
    close(err[1]);
    GTEST_SKIP() << "the size of a pipe is not known here";
  }
  // Room for 10 bytes: the first line (longer) waits until it is read.
  const std::string filler(static_cast<size_t>(capacity) - 10, 'x');
  ASSERT_EQ(write(err[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  const pid_t pid = start_with_stderr(batch_args(devices(10), 1, {"--jobs", "1"}), err[1]);
  close(err[1]);
  ASSERT_GT(pid, 0);
  const std::string first = dir_ + "/out/02-00-00-00-00-00.img";
  for (int i = 0; i < 12000 && access(first.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
  usleep(2500 * 1000);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(err[0]);
  ASSERT_EQ(wait_status(pid), 0) << text;
  text.erase(0, filler.size());
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    expect_estimate(text.substr(at, end - at));
  }
  const size_t line = text.find("bdinfo-image: batch: 2 of 10 images, ");
  ASSERT_NE(line, std::string::npos) << text;
  double rate = 0;
  double left = 0;
  ASSERT_EQ(sscanf(text.c_str() + line, "bdinfo-image: batch: 2 of 10 images, %lf/s, %lf s left",
                   &rate, &left),
            2)
      << text;
  // Under one image a second: 8 images left take more than 8 s.
  EXPECT_LE(rate, 1) << text;
  EXPECT_NEAR(rate * left, 8, (rate + left) / 2 + 1) << text;
}

// On a terminal the progress is one line redrawn (a bar of 30 marks, the
// count, the rate, the estimate), ended by a line end with the batch: no
// plain progress lines.
TEST_F(BatchTest, OnATerminalTheProgressIsOneBarRedrawn) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << "no pseudo-terminal";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const pid_t pid = start_with_stderr(batch_args(devices(3), 2, {"--jobs", "1"}), terminal);
  close(terminal);
  ASSERT_GT(pid, 0);
  // Until the terminal's last writer is gone (EIO).
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // The first image is drawn at once (nothing was drawn before it), a third
  // of the bar.
  EXPECT_NE(text.find("\r[" + std::string(10, '#') + std::string(20, '.') + "] 1/3 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r[" + std::string(30, '#') + "] 3/3 "), std::string::npos) << text;
  EXPECT_EQ(text.find("images, "), std::string::npos) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(BatchTest, AReaderThatLeavesDoesNotKillTheBatch) {
  write_table(devices(200));
  // pipefail makes the pipeline report the tool's failure; otherwise the status would be that of
  // head, which succeeds.
  std::string command = "set -o pipefail; '" BDINFO_IMAGE_TOOL "'";
  for (const std::string &word : batch_args(devices(200), 2, {"--jobs", "2"})) {
    command += " '" + word + "'";
  }
  // head leaves after one line, so whatever the tool writes later meets a pipe with no reader,
  // where the default SIGPIPE would end it.
  command += " 2>&1 | head -1 >/dev/null";
  EXPECT_EQ(system(("bash -c \"" + command + "\"").c_str()), 0);
  EXPECT_EQ(bdtest::directory_entries(dir_ + "/out").size(), 203u);
  EXPECT_TRUE(checksums_hold(dir_ + "/out"));
}

// Links planted where the batch writes: the output directory, or its lock
// file. Neither is followed; nothing is written where they point.
TEST_F(BatchTest, PlantedLinksAreNotFollowed) {
  const std::string elsewhere = dir_ + "/elsewhere";
  const struct {
    const char *what;
    void (*plant)(const std::string &out, const std::string &target);
    const char *message;
  } cases[] = {
      {"the output directory",
       [](const std::string &out, const std::string &target) {
         ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
       },
       "cannot open the directory "},
      {"the lock file",
       [](const std::string &out, const std::string &target) {
         ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
         ASSERT_EQ(symlink((target + "/lock").c_str(), (out + "/.bdinfo-batch.lock").c_str()), 0);
       },
       "cannot open the lock "},
      {"a directory as the lock file",
       [](const std::string &out, const std::string &) {
         ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
         ASSERT_EQ(mkdir((out + "/.bdinfo-batch.lock").c_str(), 0755), 0);
       },
       "cannot open the lock "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/out' '" + elsewhere + "'").c_str()), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    c.plant(dir_ + "/out", elsewhere);
    const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(2), 2));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message + dir_ + "/out"), std::string::npos) << run.err;
    EXPECT_EQ(bdtest::directory_entries(elsewhere), std::vector<std::string>{});
  }
}

TEST_F(BatchTest, OneBatchAtATimeInADirectory) {
  // A batch at work holds the lock: another is refused before it writes.
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0755), 0);
  {
    // The test plays the running batch by holding the lock file itself. An flock() lock belongs to
    // the open file, so the tool's own open of the same path conflicts with it, and O_CLOEXEC
    // keeps this descriptor out of the tool.
    const bdinfo::Fd lock(
        open((dir_ + "/out/.bdinfo-batch.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
    const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(3), 2));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("another batch is writing to " + dir_ + "/out"), std::string::npos)
        << run.err;
    EXPECT_EQ(bdtest::directory_entries(dir_ + "/out"),
              std::vector<std::string>{".bdinfo-batch.lock"});
  }
  // Two started together over the same names: one makes the batch, the
  // other is refused (locked out, or finding the names taken), and the
  // manifest holds for the files there.
  ASSERT_EQ(system(("rm -rf '" + dir_ + "/out'").c_str()), 0);
  std::vector<std::string> second = batch_args(devices(1500), 2, {"--jobs", "2"});
  // Index 2 is the table's path: the second batch reads a copy of the table under another name,
  // while both write to the same out.
  second[2] = dir_ + "/second.csv";
  ASSERT_EQ(system(("cp '" + dir_ + "/devices.csv' '" + second[2] + "'").c_str()), 0);
  const pid_t a = start(batch_args(devices(1500), 2, {"--jobs", "2"}));
  const pid_t b = start(second);
  const int status_a = wait_status(a);
  const int status_b = wait_status(b);
  // Either process may win. A minimum of 0 and a maximum of 1 mean one success and one orderly
  // refusal; two successes, two refusals or a crash (128 and up) fail one of the two checks.
  EXPECT_EQ(std::min(status_a, status_b), 0);
  EXPECT_EQ(std::max(status_a, status_b), 1);
  EXPECT_EQ(bdtest::directory_entries(dir_ + "/out").size(), 1503u);
  EXPECT_TRUE(checksums_hold(dir_ + "/out"));
}

TEST_F(BatchTest, LeftoverTemporariesAreRefusedUpFrontOrClearedByResume) {
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0755), 0);
  const std::string leftover = dir_ + "/out/.02-00-00-00-00-01.img.0123456789ab";
  std::ofstream(leftover) << "half";
  const Outcome refused = bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(3), 2));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(leftover + " is a temporary file an interrupted batch left"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(bdtest::directory_entries(dir_ + "/out"),
            std::vector<std::string>{".02-00-00-00-00-01.img.0123456789ab"});
  // One that cannot be removed (a directory of such a name) stops it
  // before anything is written.
  const std::string stuck = dir_ + "/out/.02-00-00-00-00-02.img.0123456789ab";
  ASSERT_EQ(mkdir(stuck.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((stuck + "/inside").c_str(), 0755), 0);
  const Outcome stopped =
      bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(3), 2, {"--resume"}));
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find("cannot remove " + stuck + ": "), std::string::npos) << stopped.err;
  for (const std::string &name : bdtest::directory_entries(dir_ + "/out")) {
    EXPECT_EQ(name[0], '.') << name << " was written";
  }
  ASSERT_EQ(system(("rm -r '" + stuck + "'").c_str()), 0);
  // A user's files whose names come near a temporary's are no temporary
  // files: --resume removes none of them.
  const char *const kept[] = {".notes.0123456789a",  ".notes.0123456789abc", ".notes.0123456789ag",
                              "notes.0123456789ab",  "..0123456789ab",       ".notes_0123456789ab",
                              ".bdinfo-batch.lock.x"};
  for (const char *name : kept) std::ofstream(dir_ + "/out/" + name) << "the user's";
  const Outcome resumed =
      bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(3), 2, {"--resume"}));
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(access(leftover.c_str(), F_OK), -1);
  for (const char *name : kept) {
    EXPECT_EQ(bdtest::read_bytes(dir_ + "/out/" + name).size(), 10u) << name;
  }
  EXPECT_TRUE(checksums_hold(dir_ + "/out"));
}

// A file of a name the batch takes stops it before anything is written,
// the manifest's as an image's; the file stays as it was.
TEST_F(BatchTest, AFileOfABatchNameIsRefusedUpFront) {
  for (const char *name : {"manifest.csv", "SHA256SUMS", "manifest.txt", "02-00-00-00-00-02.img"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/out'").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0755), 0);
    std::ofstream(dir_ + "/out/" + name) << "the user's";
    const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(3), 2));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(dir_ + "/out/" + name + " exists; a batch never overwrites a file"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(bdtest::directory_entries(dir_ + "/out"), std::vector<std::string>{name});
    EXPECT_EQ(bdtest::read_bytes(dir_ + "/out/" + name),
              std::vector<unsigned char>({'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's'}));
  }
}

// A listing of the output directory that fails part way is no listing: the
// batch stops before it writes anything, with or without --resume.
TEST_F(BatchTest, AListingErrorStopsTheBatchBeforeItWrites) {
  std::vector<bdimage::Device> planned;
  std::string error;
  ASSERT_TRUE(bdimage::plan_batch("devices.csv", devices(2), "mac", &planned, &error)) << error;
  const std::string out = dir_ + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::ofstream(out + "/notes.txt") << "the user's";
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "--resume" : "");
    bdimage::BatchOptions options;
    options.jobs = 1;
    options.resume = resume;
    error.clear();
    g_listing_fails = true;
    g_listing_calls = 0;
    const bool written =
        bdimage::write_batch(*bdtest::test_keys(), 2, planned, out, options, {}, nullptr, &error);
    g_listing_fails = false;
    EXPECT_FALSE(written);
    EXPECT_GE(g_listing_calls, 2);
    EXPECT_EQ(error, "cannot read the directory " + out + ": " + strerror(EIO));
    EXPECT_EQ(bdtest::directory_entries(out), std::vector<std::string>{"notes.txt"});
  }
}

// A file that appears while the batch runs, of a name it has yet to write,
// stops it there: never replaced, no manifest; with --resume as well when
// it is not the batch's own bytes.
TEST_F(BatchTest, AFileThatAppearsDuringTheRunStopsIt) {
  std::vector<bdimage::Device> planned;
  std::string error;
  ASSERT_TRUE(bdimage::plan_batch("devices.csv", devices(4), "mac", &planned, &error)) << error;
  const struct {
    const char *name;
    bool resume;
    const char *message;
  } cases[] = {
      {"02-00-00-00-00-03.img", false, "will not replace "},
      {"02-00-00-00-00-03.img", true, " exists and is not what this batch makes"},
      {"manifest.csv", false, "will not replace "},
      {"SHA256SUMS", true, " exists and is not what this batch makes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.resume ? ", --resume" : ""));
    const std::string out = dir_ + "/out";
    ASSERT_EQ(system(("rm -rf '" + out + "'").c_str()), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const std::string planted = out + "/" + c.name;
    bdimage::BatchOptions options;
    options.jobs = 1;
    options.resume = c.resume;
    // After the first image.
    const bdimage::Progress plant = [&planted](size_t done, size_t) {
      if (done == 1) std::ofstream(planted) << "appeared";
    };
    error.clear();
    EXPECT_FALSE(bdimage::write_batch(*bdtest::test_keys(), 2, planned, out, options, plant,
                                      nullptr, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find(planted), std::string::npos) << error;
    EXPECT_EQ(bdtest::read_bytes(planted),
              std::vector<unsigned char>({'a', 'p', 'p', 'e', 'a', 'r', 'e', 'd'}));
    // manifest.txt comes last: it is never written.
    EXPECT_EQ(access((out + "/manifest.txt").c_str(), F_OK), -1);
    if (strstr(c.name, ".img") != nullptr) {
      EXPECT_EQ(access((out + "/manifest.csv").c_str(), F_OK), -1);
    }
  }
}

TEST_F(BatchTest, ResumeKeepsOnlyWhatIsByteIdentical) {
  ASSERT_EQ(bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(20), 1)).status, 0);
  const std::string out = dir_ + "/out";
  // Every file of the complete run, manifests included, as the reference for what resuming must
  // bring back.
  std::map<std::string, std::vector<unsigned char>> made;
  for (const std::string &name : bdtest::directory_entries(out)) {
    made[name] = bdtest::read_bytes(out + "/" + name);
  }
  // As an interrupted batch leaves it: some images, no manifest.
  for (const char *name : {"manifest.csv", "SHA256SUMS", "manifest.txt", "02-00-00-00-00-03.img",
                           "02-00-00-00-00-11.img"}) {
    // The digits are hex, so the two images taken away are those of rows 3 and 17, one near each
    // end of the table.
    ASSERT_EQ(unlink((out + "/" + name).c_str()), 0) << name;
  }
  // The 18 images left are exactly what this run would make, yet without --resume their existence
  // alone is enough for a refusal.
  const Outcome again = bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(20), 1));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists; a batch never overwrites a file (--resume"), std::string::npos)
      << again.err;
  const Outcome resumed =
      bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(20), 1, {"--resume"}));
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // Remade images must equal the first ones byte for byte, and the manifests must cover all 20
  // devices, not just the two made now.
  for (const auto &file : made) {
    EXPECT_EQ(bdtest::read_bytes(out + "/" + file.first), file.second) << file.first;
  }
  // An image that is not what the batch makes stops it, and stays.
  ASSERT_EQ(unlink((out + "/manifest.csv").c_str()), 0);
  std::vector<unsigned char> other = made["02-00-00-00-00-05.img"];
  // One flipped bit leaves the size and the name as they were, so only a comparison of the
  // contents can tell this image from the right one.
  other[20] ^= 1;
  ASSERT_EQ(unlink((out + "/02-00-00-00-00-05.img").c_str()), 0);
  std::ofstream(out + "/02-00-00-00-00-05.img", std::ios::binary)
      .write(reinterpret_cast<const char *>(other.data()), static_cast<long>(other.size()));
  const Outcome stopped =
      bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(devices(20), 1, {"--resume"}));
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find("02-00-00-00-00-05.img exists and is not what this batch makes"),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(bdtest::read_bytes(out + "/02-00-00-00-00-05.img"), other);
  EXPECT_EQ(access((out + "/manifest.csv").c_str(), F_OK), -1);
}

TEST_F(BatchTest, TheManifestRecordsTheRunAndNothingOfItsTime) {
  const std::string csv =
      "\xEF\xBB\xBFmac,serial\r\n02:00:00:00:00:01,=HYPERLINK(1)\r\n"
      "02:00:00:00:00:02,@sum\r\n02:00:00:00:00:03,plain\r\n02:00:00:00:00:04,-rf\r\n"
      "02:00:00:00:00:05,+1\r\n";
  std::vector<std::string> first = batch_args(csv, 2, {"--name-by", "serial"});
  first[8] = dir_ + "/one";
  std::vector<std::string> second = first;
  second[8] = dir_ + "/two";
  ASSERT_EQ(bdtest::run_program(BDINFO_IMAGE_TOOL, first).status, 0);
  ASSERT_EQ(bdtest::run_program(BDINFO_IMAGE_TOOL, second).status, 0);
  for (const char *name : {"manifest.csv", "SHA256SUMS", "manifest.txt"}) {
    EXPECT_EQ(bdtest::read_bytes(dir_ + "/one/" + name), bdtest::read_bytes(dir_ + "/two/" + name))
        << name;
  }
  EXPECT_TRUE(checksums_hold(dir_ + "/one"));
  const auto text_of = [](const std::string &path) {
    const std::vector<unsigned char> bytes = bdtest::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string table = text_of(dir_ + "/one/manifest.csv");
  EXPECT_NE(table.find("\n'=HYPERLINK(1).img,02:00:00:00:00:01,"), std::string::npos) << table;
  EXPECT_NE(table.find("\n'@sum.img,"), std::string::npos) << table;
  EXPECT_NE(table.find("\nplain.img,"), std::string::npos) << table;
  EXPECT_NE(table.find("\n'-rf.img,"), std::string::npos) << table;
  EXPECT_NE(table.find("\n'+1.img,"), std::string::npos) << table;
  EXPECT_NE(text_of(dir_ + "/one/SHA256SUMS").find("  =HYPERLINK(1).img\n"), std::string::npos);
  const std::vector<unsigned char> table_bytes = bdtest::read_bytes(dir_ + "/devices.csv");
  std::string text = text_of(dir_ + "/one/manifest.txt");
  EXPECT_EQ(text.rfind("tool bdinfo-image ", 0), 0u) << text;
  for (const std::string &line :
       {std::string("image-version 2\n"), std::string("images 5\n"),
        "table-sha256 " + sha256_hex(table_bytes) + "\n", std::string("public-key-sha256 "),
        std::string("option name-by serial\n")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
}

// manifest.txt names the key that signs the images: the fingerprint the
// caller gives, else that of the set's public key, else that of the key
// that signs.
TEST_F(BatchTest, TheManifestNamesTheSigningKey) {
  std::vector<bdimage::Device> planned;
  std::string error;
  ASSERT_TRUE(bdimage::plan_batch("devices.csv", devices(1), "mac", &planned, &error)) << error;
  const bdinfo::RsaPtr key = bdimage::verification_key(*bdtest::test_keys(), 2);
  ASSERT_TRUE(key);
  const std::string own = bdimage::key_fingerprint(key.get());
  ASSERT_EQ(own.size(), 64u);
  for (const std::string &given : {std::string(), std::string(64, 'a')}) {
    SCOPED_TRACE(given);
    const std::string out = dir_ + "/out" + std::to_string(given.size());
    bdimage::BatchOptions options;
    options.jobs = 1;
    options.signer_fingerprint = given;
    ASSERT_TRUE(
        bdimage::write_batch(*bdtest::test_keys(), 2, planned, out, options, {}, nullptr, &error))
        << error;
    const std::vector<unsigned char> bytes = bdtest::read_bytes(out + "/manifest.txt");
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("\npublic-key-sha256 " + (given.empty() ? own : given) + "\n"),
              std::string::npos)
        << text;
  }
  // A set without the version's keys, its images signed by keys held apart
  // (a token's): the manifest names the key that signs.
  bdimage::Keys without;
  ASSERT_TRUE(bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &without, &error)) << error;
  without.new_rsa_pub_pem.clear();
  without.new_rsa_priv_pem->clear();
  ASSERT_FALSE(bdimage::verification_key(without, 2));
  bdimage::SigningKeys signing;
  ASSERT_TRUE(bdimage::parse_signing_keys(*bdtest::test_keys(), 2, &signing));
  bdimage::BatchOptions options;
  options.jobs = 1;
  options.signing = &signing;
  const std::string out = dir_ + "/apart";
  ASSERT_TRUE(bdimage::write_batch(without, 2, planned, out, options, {}, nullptr, &error))
      << error;
  const std::vector<unsigned char> bytes = bdtest::read_bytes(out + "/manifest.txt");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("\npublic-key-sha256 " + own + "\n"), std::string::npos) << text;
}

TEST_F(BatchTest, TablesAreHeldToTheRulesOfCreate) {
  struct Case {
    const char *what;
    std::string csv;
    std::vector<std::string> more;
    const char *message;  // empty: accepted
  };
  const Case cases[] = {
      {"a factory column",
       "mac,factory\n02:00:00:00:00:01,0\n",
       {},
       "line 1, column factory: a factory record, of any value"},
      {"a factory column, meant", "mac,factory\n02:00:00:00:00:01,0\n", {"--factory-board"}, ""},
      {"all zero", "mac\n00:00:00:00:00:00\n", {}, "line 2, column mac: an all-zero, broadcast"},
      {"broadcast", "mac\nff-ff-ff-ff-ff-ff\n", {}, "line 2, column mac: an all-zero, broadcast"},
      {"multicast",
       "mac\n02:00:00:00:00:01\n33:33:00:00:00:01\n",
       {},
       "line 3, column mac: an all-zero, broadcast"},
      {"multicast, allowed", "mac\n33:33:00:00:00:01\n", {"--allow-special-mac"}, ""},
      {"a ':' in a name",
       "mac,serial\n02:00:00:00:00:01,a:b\n",
       {"--name-by", "serial"},
       "line 2, column serial: the value holds a character that FAT and Windows refuse"},
      {"a hidden name",
       "mac,serial\n02:00:00:00:00:01,.x\n",
       {"--name-by", "serial"},
       "line 2, column serial: the value would name a hidden file"},
      {"a byte-order mark", "\xEF\xBB\xBFmac\n02:00:00:00:00:01\n", {}, ""},
      {"records that leave room for the terminator", filling_table(56559), {}, ""},
      {"a blank inside a name", "mac,serial\n02:00:00:00:00:01,a b\n", {"--name-by", "serial"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "/out'").c_str()), 0);
    const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(c.csv, 2, c.more));
    if (*c.message == '\0') {
      EXPECT_EQ(run.status, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(access((dir_ + "/out").c_str(), F_OK), -1);
  }
}

TEST_F(BatchTest, ThePlanTakesASmallMultipleOfTheTable) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator adds to every allocation";
#endif
  // A table whose last row is bad: the whole plan is made, then refused
  // before anything is written. The peak memory of 200,000 rows, less that
  // of a table of one (the process itself, or an emulator running it),
  // beside the table's size.
  const auto peak_mb = [this](size_t rows, double *table_mb) {
    std::string csv = "mac,serial,model,fuuid\n";
    for (size_t i = 0; i < rows; ++i) {
      char row[160];
      // Fixed widths make every row 82 bytes, so 200,000 rows come to about 15.6 MB and the limit
      // below to about 94 MB. Row 199,999 is 0x030D3F and ends its MAC in 03:0D:3F.
      snprintf(row, sizeof row, "02:00:00:%02X:%02X:%02X,SN%08zu,Example Board rev C,%032zX\n",
               static_cast<unsigned>(i >> 16 & 255), static_cast<unsigned>(i >> 8 & 255),
               static_cast<unsigned>(i & 255), i, i);
      csv += row;
    }
    csv += "not a mac,x,y,z\n";
    *table_mb = static_cast<double>(csv.size()) / (1024 * 1024);
    const pid_t pid = start(batch_args(csv, 2));
    struct rusage usage {};
    EXPECT_EQ(wait_status(pid, &usage), 1);
    // Confirms that the run ended in the planning stage, so the peak measured is that of the plan
    // and not of making images.
    EXPECT_EQ(access((dir_ + "/out").c_str(), F_OK), -1);
    // Linux gives ru_maxrss in kilobytes.
    return static_cast<double>(usage.ru_maxrss) / 1024;
  };
  double small_mb = 0;
  double table_mb = 0;
  const double base = peak_mb(1, &small_mb);
  const double peak = peak_mb(200000, &table_mb);
  EXPECT_LT(peak - base, 6 * table_mb)
      << "table " << table_mb << " MB, peak " << peak << " MB, of a table of one " << base << " MB";
}

TEST(BatchJobs, TheDefaultCountsTheProcessorsOfTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(bdimage::default_jobs(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(bdimage::default_jobs(), static_cast<unsigned>(CPU_COUNT(&saved)));
  // Where the mask cannot be read, the processors the system has.
  g_no_affinity = true;
  const unsigned jobs = bdimage::default_jobs();
  g_no_affinity = false;
  const unsigned processors = std::thread::hardware_concurrency();
  EXPECT_EQ(jobs, processors == 0 ? 1 : processors);
  // And where neither is known, one.
  g_no_affinity = true;
  g_no_processors = true;
  const unsigned none = bdimage::default_jobs();
  const unsigned reported = std::thread::hardware_concurrency();
  g_no_affinity = false;
  g_no_processors = false;
  if (reported != 0) GTEST_SKIP() << "the C++ library does not count through get_nprocs";
  EXPECT_EQ(none, 1u);
}

// A batch given no count of threads runs one a processor: while the first
// image's progress call waits, another worker writes the next image.
TEST_F(BatchTest, ABatchWithoutACountOfThreadsRunsOneAProcessor) {
  if (bdimage::default_jobs() < 2) GTEST_SKIP() << "one processor to run on";
  std::vector<bdimage::Device> planned;
  std::string error;
  ASSERT_TRUE(bdimage::plan_batch("devices.csv", devices(4), "mac", &planned, &error)) << error;
  const std::string out = dir_ + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const auto images = [&out]() {
    const std::vector<std::string> names = bdtest::directory_entries(out);
    return std::count_if(names.begin(), names.end(), [](const std::string &name) {
      return name[0] != '.' && name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0;
    });
  };
  bool second = false;
  const bdimage::Progress wait = [&](size_t done, size_t) {
    // Bounded, so that a batch on one thread fails instead of hanging.
    for (int i = 0; done == 1 && !second && i < 6000; ++i) {
      second = images() >= 2;
      if (!second) usleep(10000);
    }
  };
  const bdimage::BatchOptions options;  // jobs left at its default
  ASSERT_TRUE(
      bdimage::write_batch(*bdtest::test_keys(), 2, planned, out, options, wait, nullptr, &error))
      << error;
  EXPECT_TRUE(second) << "no second worker wrote an image";
  EXPECT_EQ(images(), 4);
}

TEST_F(BatchTest, ASigningKeyFromAFileSignsAsTheSetsOwn) {
  const std::string csv = devices(30);
  ASSERT_EQ(bdtest::run_program(BDINFO_IMAGE_TOOL, batch_args(csv, 2, {"--jobs", "3"})).status, 0);
  std::vector<std::string> args = batch_args(
      csv, 2,
      {"--jobs", "3", "--sign-key", std::string(BDINFO_TEST_KEYS_DIR) + "/new_rsa_priv.pem"});
  args[8] = dir_ + "/pem";
  const Outcome run = bdtest::run_program(BDINFO_IMAGE_TOOL, args);
  ASSERT_EQ(run.status, 0) << run.err;
  // SHA256SUMS holds the hash of each image, so comparing the two lists compares all 30 images. It
  // also requires that signing the same data twice gives the same bytes.
  EXPECT_EQ(bdtest::read_bytes(dir_ + "/pem/SHA256SUMS"),
            bdtest::read_bytes(dir_ + "/out/SHA256SUMS"));
  // The version-1 key cannot sign version 2.
  args[8] = dir_ + "/wrong";
  // back() is the path after --sign-key, the last of the extra options.
  args.back() = std::string(BDINFO_TEST_KEYS_DIR) + "/rsa_priv.pem";
  const Outcome wrong = bdtest::run_program(BDINFO_IMAGE_TOOL, args);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("is not an RSA-2048 key"), std::string::npos) << wrong.err;
  // The key is refused before the output directory is created.
  EXPECT_EQ(access((dir_ + "/wrong").c_str(), F_OK), -1);
}

}  // namespace
