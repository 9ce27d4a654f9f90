// The mount-namespace sandbox of the suites (see sandbox.h).
//
// Layout of the sandbox root (a tmpfs):
//   /usr, /work, ...   bind mounts of the host's top-level directories
//   /.host/{proc,dev,etc}  the host's originals
//   /proc, /proc/sys, /proc/sys/dev, /dev, /etc
//                      tmpfs directories of symbolic links to the originals,
//                      so that the tests may add and remove entries there
//                      ("/proc/mtd", "/proc/sys/dev/flash_uuid", "/dev/mtdN",
//                      "/dev/log", "/etc/rom_release", "/etc/rom_dbg")
//   /tmp               a fresh tmpfs (host directories below /tmp that hold
//                      the build are bound in at their own paths)
//   /rom/etc           for "/rom/etc/rom_develop"
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace bdtest {
namespace {

bool g_sandboxed = false;
std::string g_skip_reason = "the sandbox was not entered";
const char kWorkDir[] = "/tmp/bdinfo-work";
// Pids of the sandbox's own pid namespace that "/proc" resolves.
constexpr int kMaxPid = 32768;

// ---- setting up ---------------------------------------------------------

bool fail_setup(const std::string &what) {
  g_skip_reason = "no private mount namespace here (" + what + ": " + strerror(errno) +
                  "); the tests that need the device's real paths are skipped";
  return false;
}

bool write_proc(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A private mount namespace and a pid namespace of the sandbox's own, whose
// first child becomes its pid 1: the sandbox's "/proc" then shows the
// processes of the tests (which sanitizers and spawned commands look up).
bool enter_namespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    // Without root, a user namespace may still allow private mounts.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) return fail_setup("unshare");
    write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return fail_setup("uid_map");
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail_setup("mount --make-rprivate /");
  }
  return true;
}

bool bind_mount(const std::string &from, const std::string &to) {
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

bool tmpfs(const std::string &at) {
  return mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Fills the directory `at` with links to every entry of `original` (a path
// inside the sandbox) except those in `except`.
void link_entries(const std::string &host_dir, const std::string &original, const std::string &at,
                  const std::set<std::string> &except) {
  for (const std::string &name : entries(host_dir)) {
    if (except.count(name) != 0) continue;
    (void)symlink((original + "/" + name).c_str(), (at + "/" + name).c_str());
  }
}

bool make_root(const std::string &root) {
  if (!tmpfs(root)) return fail_setup("tmpfs root");
  const std::set<std::string> own = {"proc", "dev", "etc", "tmp", "rom", "lost+found"};
  for (const std::string &name : entries("/")) {
    if (own.count(name) != 0) continue;
    const std::string host = "/" + name;
    const std::string target = root + host;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char link[4096];
      const ssize_t n = readlink(host.c_str(), link, sizeof link - 1);
      if (n > 0) {
        link[n] = '\0';
        (void)symlink(link, target.c_str());
      }
    } else if (S_ISDIR(st.st_mode)) {
      mkdir(target.c_str(), 0755);
      if (!bind_mount(host, target)) return fail_setup("bind " + host);
    }
  }
  mkdir((root + "/.host").c_str(), 0755);
  for (const char *dir : {"proc", "dev", "etc"}) {
    const std::string original = root + "/.host/" + dir;
    mkdir(original.c_str(), 0755);
    // The proc of the sandbox's pid namespace; the host's dev and etc.
    const bool mounted = strcmp(dir, "proc") == 0
                             ? mount("proc", original.c_str(), "proc", 0, nullptr) == 0
                             : bind_mount(std::string("/") + dir, original);
    if (!mounted) return fail_setup(std::string("mount /") + dir);
    const std::string shadow = root + "/" + dir;
    mkdir(shadow.c_str(), 0755);
    if (!tmpfs(shadow)) return fail_setup(std::string("tmpfs /") + dir);
  }
  const std::string proc = root + "/.host/proc";
  link_entries(proc, "/.host/proc", root + "/proc", {"mtd", "sys"});
  // Links for the pids that the tests' processes will get.
  for (int pid = 2; pid <= kMaxPid; ++pid) {
    const std::string name = std::to_string(pid);
    (void)symlink(("/.host/proc/" + name).c_str(), (root + "/proc/" + name).c_str());
  }
  mkdir((root + "/proc/sys").c_str(), 0755);
  link_entries(proc + "/sys", "/.host/proc/sys", root + "/proc/sys", {"dev"});
  mkdir((root + "/proc/sys/dev").c_str(), 0755);
  link_entries(proc + "/sys/dev", "/.host/proc/sys/dev", root + "/proc/sys/dev", {"flash_uuid"});
  link_entries("/dev", "/.host/dev", root + "/dev", {"log", "mtd"});
  for (const std::string &name : entries("/dev")) {
    if (name.rfind("mtd", 0) == 0) unlink((root + "/dev/" + name).c_str());
  }
  link_entries("/etc", "/.host/etc", root + "/etc", {"rom_release", "rom_dbg"});
  mkdir((root + "/tmp").c_str(), 01777);
  if (mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", 0, "mode=1777") != 0) {
    return fail_setup("tmpfs /tmp");
  }
  mkdir((root + "/rom").c_str(), 0755);
  mkdir((root + "/rom/etc").c_str(), 0755);
  // The build and source trees stay reachable where they are.
  for (const char *dir : {BDINFO_TEST_BUILD_DIR, BDINFO_TEST_SOURCE_DIR}) {
    if (strncmp(dir, "/tmp/", 5) != 0) continue;
    const std::string target = root + dir;
    std::string partial;
    std::stringstream parts(dir);
    for (std::string part; std::getline(parts, part, '/');) {
      if (part.empty()) continue;
      partial += "/" + part;
      mkdir((root + partial).c_str(), 0755);
    }
    if (!bind_mount(dir, target)) return fail_setup(std::string("bind ") + dir);
  }
  if (chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
    return fail_setup("chroot");
  }
  return true;
}

// ---- the system log -----------------------------------------------------

class LogCapture {
 public:
  bool start() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return fail_setup("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      return fail_setup("bind /dev/log");
    }
    // The kernel queues only a few datagrams per socket; a reader keeps the
    // library's syslog() from blocking on a full queue.
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) drain();
      }
    });
    return true;
  }

  void drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    char datagram[8192];
    for (;;) {
      const ssize_t n = recv(fd_, datagram, sizeof datagram, 0);
      if (n < 0) break;
      lines_.push_back(parse(std::string(datagram, static_cast<size_t>(n))));
    }
  }

  std::vector<LogLine> take() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> taken;
    taken.swap(lines_);
    return taken;
  }

  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  // "<PRI>Mmm dd hh:mm:ss tag: message" (the tag may carry "[pid]").
  static LogLine parse(const std::string &datagram) {
    LogLine line{-1, datagram};
    const size_t close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) return line;
    line.priority = atoi(datagram.c_str() + 1);
    const size_t stamp_end = close + 1 + 16;
    const size_t colon = datagram.find(": ", stamp_end);
    if (colon != std::string::npos) line.message = datagram.substr(colon + 2);
    return line;
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

LogCapture *g_log = nullptr;

void require_sandbox() {
  if (!g_sandboxed) {
    fprintf(stderr, "sandbox helper called outside the sandbox\n");
    abort();
  }
}

void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string &name : entries(path)) remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

int run_sandboxed(int (*tests)()) {
  char root_template[] = "/tmp/bdinfo-sandbox-XXXXXX";
  const char *root = mkdtemp(root_template);
  if (root == nullptr) {
    fail_setup("mkdtemp");
    return tests();
  }
  const pid_t parent = getpid();
  // The sandbox is made in a child so that the parent can remove the root
  // directory afterwards; a failure to make it is reported back through a
  // pipe, and the tests then run (and skip) in the parent.
  int report[2];
  if (pipe(report) != 0) return tests();
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    if (!enter_namespace()) {
      (void)!write(report[1], g_skip_reason.data(), g_skip_reason.size());
      _exit(125);
    }
    // The first child in the new pid namespace runs the tests as its pid 1
    // (its parent lies outside that namespace).
    const pid_t init = fork();
    if (init == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      static LogCapture log;
      if (!make_root(root) || !log.start()) {
        (void)!write(report[1], g_skip_reason.data(), g_skip_reason.size());
        _exit(125);
      }
      close(report[1]);
      g_log = &log;
      g_sandboxed = true;
      reset_platform();
      const int status = tests();
      log.stop();
      _exit(status);
    }
    close(report[1]);
    int status = 0;
    while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(report[1]);
  std::string reason;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, n);
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  rmdir(root);
  if (!reason.empty()) {
    g_skip_reason = reason;
    return tests();
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  fprintf(stderr, "sandboxed tests ended by signal %d\n", WTERMSIG(status));
  return 1;
}

bool sandboxed() { return g_sandboxed; }
const std::string &sandbox_skip_reason() { return g_skip_reason; }

void reset_platform() {
  if (!g_sandboxed) return;
  remove_proc_mtd();
  for (const std::string &name : entries("/dev")) {
    if (name.rfind("mtd", 0) == 0) remove_tree("/dev/" + name);
  }
  for (const char *path : {"/proc/sys/dev/flash_uuid", "/etc/rom_release", "/etc/rom_dbg",
                           "/tmp/rom_dbg", "/rom/etc/rom_develop"}) {
    remove_tree(path);
  }
  if (chdir("/") != 0) abort();
  remove_tree(kWorkDir);
  mkdir(kWorkDir, 0755);
  if (chdir(kWorkDir) != 0) abort();
  (void)take_log();
}

void set_proc_mtd(const std::string &table) { write_file("/proc/mtd", table); }

void remove_proc_mtd() {
  require_sandbox();
  unlink("/proc/mtd");
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
  write_bytes(path, std::vector<unsigned char>(content.begin(), content.end()), mode);
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes, mode_t mode) {
  // Outside the sandbox only the test's own working files may be written.
  if (!g_sandboxed && path[0] == '/') require_sandbox();
  remove_tree(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  const ssize_t n = write(fd, bytes.data(), bytes.size());
  close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void remove_file(const std::string &path) {
  if (path[0] == '/') require_sandbox();
  remove_tree(path);
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<unsigned char> read_bytes(const std::string &path) {
  const std::string text = read_file(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

const std::string &work_dir() {
  static const std::string dir = kWorkDir;
  return dir;
}

std::string install_partition(const std::vector<unsigned char> &image, int index) {
  require_sandbox();
  std::ostringstream table;
  table << "dev:    size   erasesize  name\n";
  // Other partitions come first, among them a decoy whose name only begins
  // with "bdinfo"; their devices hold bytes that never load.
  const std::vector<unsigned char> decoy(image.size(), 0xFF);
  for (int i = 0; i < index; ++i) {
    const char *name = i == 0 ? "u-boot" : i == 1 ? "bdinfo2" : "rootfs";
    char line[80];
    snprintf(line, sizeof line, "mtd%d: 00010000 00001000 \"%s\"\n", i, name);
    table << line;
    write_bytes("/dev/mtd" + std::to_string(i), decoy);
  }
  char line[80];
  snprintf(line, sizeof line, "mtd%d: 00010000 00001000 \"bdinfo\"\n", index);
  table << line;
  set_proc_mtd(table.str());
  std::string device = "/dev/mtd" + std::to_string(index);
  write_bytes(device, image);
  return device;
}

std::vector<LogLine> take_log() {
  if (g_log == nullptr) return {};
  return g_log->take();
}

std::vector<std::string> take_log_messages() {
  std::vector<std::string> messages;
  for (const LogLine &line : take_log()) {
    std::string message = line.message;
    // The first "(digits)" is the source line of the report.
    const size_t open = message.find('(');
    const size_t close = message.find(')', open);
    if (open != std::string::npos && close != std::string::npos && close > open + 1 &&
        message.find_first_not_of("0123456789", open + 1) == close) {
      message.replace(open, close - open + 1, "(N)");
    }
    messages.push_back(message);
  }
  return messages;
}

}  // namespace bdtest
