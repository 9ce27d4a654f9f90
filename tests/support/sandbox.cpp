// Entry into the sandbox (see sandbox.h).
//
// Layout of the sandbox root (a tmpfs):
//   /usr, /work, ...   bind mounts of the host's top-level directories
//   /.host/{proc,dev,etc,sys}  the host's originals
//   /proc, /proc/sys, /proc/sys/dev, /dev, /etc, /sys, /sys/class, /sys/dev
//                      tmpfs directories of symbolic links to the originals,
//                      so that the tests may add and remove entries there
//                      ("/proc/mtd", "/proc/sys/dev/flash_uuid", "/dev/mtdN",
//                      "/dev/log", "/etc/rom_release", "/etc/rom_dbg",
//                      "/sys/class/ubi", "/sys/class/block", "/sys/dev/char")
//   /tmp               a fresh tmpfs (host directories below /tmp that hold
//                      the build are bound in at their own paths)
//   /rom/etc           for "/rom/etc/rom_develop"
//
// Built with 64-bit file offsets (see platform_files.cpp): the root is made from
// directory listings of the host.
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <vector>

#include "log_capture.h"
#include "platform_files.h"

namespace bdtest {
namespace {

bool g_sandboxed = false;
std::string g_skip_reason = "the sandbox was not entered";
// Pids of the sandbox's own pid namespace that "/proc" resolves.
constexpr int kMaxPid = 32768;

// ---- setting up ---------------------------------------------------------

bool skip_because(const std::string &detail) {
  g_skip_reason = "no private mount namespace here (" + detail +
                  "); the tests that need the device's real paths are skipped";
  return false;
}

bool fail_setup(const std::string &what) { return skip_because(what + ": " + strerror(errno)); }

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

// Fills the directory `at` with links to every entry of `original` (a path
// inside the sandbox) except those in `except`.
void link_entries(const std::string &host_dir, const std::string &original, const std::string &at,
                  const std::set<std::string> &except) {
  for (const std::string &name : directory_entries(host_dir)) {
    if (except.count(name) != 0) continue;
    (void)symlink((original + "/" + name).c_str(), (at + "/" + name).c_str());
  }
}

bool make_root(const std::string &root) {
  if (!tmpfs(root)) return fail_setup("tmpfs root");
  const std::set<std::string> own = {"proc", "dev", "etc", "sys", "tmp", "rom", "lost+found"};
  for (const std::string &name : directory_entries("/")) {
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
  for (const char *dir : {"proc", "dev", "etc", "sys"}) {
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
  for (const std::string &name : directory_entries("/dev")) {
    if (name.rfind("mtd", 0) == 0) unlink((root + "/dev/" + name).c_str());
  }
  link_entries("/etc", "/.host/etc", root + "/etc", {"rom_release", "rom_dbg"});
  // The UBI volumes and block partitions are the tests' own, and so are
  // the character devices' sysfs entries (a plan that makes a file a
  // device names it there).
  link_entries("/sys", "/.host/sys", root + "/sys", {"class", "dev"});
  mkdir((root + "/sys/dev").c_str(), 0755);
  link_entries("/sys/dev", "/.host/sys/dev", root + "/sys/dev", {"char"});
  mkdir((root + "/sys/dev/char").c_str(), 0755);
  mkdir((root + "/sys/class").c_str(), 0755);
  link_entries("/sys/class", "/.host/sys/class", root + "/sys/class", {"ubi", "block"});
  mkdir((root + "/sys/class/ubi").c_str(), 0755);
  mkdir((root + "/sys/class/block").c_str(), 0755);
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

// ---- running the tests ----------------------------------------------------

// What the sandbox reports to the process that made it, through a pipe:
// "skip:<reason>" when it could not be made, "done:<status>" when the tests
// returned. Anything else (nothing at all) means the tests did not run to
// their end.
void report(int fd, const std::string &message) {
  const char *p = message.data();
  size_t left = message.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The sandbox's first process (pid 1 of its pid namespace).
[[noreturn]] void run_init(const char *root, int (*tests)(), int channel) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string error;
  if (!make_root(root)) {
    report(channel, "skip:" + g_skip_reason);
    _exit(125);
  }
  if (!start_log_capture(&error)) {
    skip_because(error);
    report(channel, "skip:" + g_skip_reason);
    _exit(125);
  }
  g_sandboxed = true;
  reset_platform();
  const int status = tests();
  stop_log_capture();
  report(channel, "done:" + std::to_string(status));
  close(channel);
  _exit(status);
}

int wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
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
  // directory afterwards. Processes the tests start do not inherit the
  // report channel.
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    perror("sandbox: pipe");
    rmdir(root);
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("sandbox: fork");
    close(channel[0]);
    close(channel[1]);
    rmdir(root);
    return 1;
  }
  if (child == 0) {
    close(channel[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    if (!enter_namespace()) {
      report(channel[1], "skip:" + g_skip_reason);
      _exit(125);
    }
    // The first child in the new pid namespace runs the tests as its pid 1
    // (its parent lies outside that namespace).
    const pid_t init = fork();
    if (init < 0) {
      perror("sandbox: fork");
      _exit(1);
    }
    if (init == 0) run_init(root, tests, channel[1]);
    close(channel[1]);
    const int status = wait_for(init);
    if (status >= 0 && WIFSIGNALED(status)) {
      fprintf(stderr, "sandboxed tests ended by signal %d\n", WTERMSIG(status));
    }
    _exit(status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(channel[1]);
  std::string message;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  const int status = wait_for(child);
  rmdir(root);
  if (message.rfind("skip:", 0) == 0) {
    g_skip_reason = message.substr(5);
    return tests();
  }
  if (status < 0) {
    perror("sandbox: waitpid");
    return 1;
  }
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "sandboxed tests ended by signal %d\n", WTERMSIG(status));
    return 1;
  }
  const int code = WEXITSTATUS(status);
  if (message != "done:" + std::to_string(code)) {
    fprintf(stderr, "sandboxed tests ended (status %d) before they all ran\n", code);
    return code != 0 ? code : 1;
  }
  return code;
}

bool sandboxed() { return g_sandboxed; }
const std::string &sandbox_skip_reason() { return g_skip_reason; }

}  // namespace bdtest
