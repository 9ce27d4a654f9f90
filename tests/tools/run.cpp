/*
 * Runs a program in a child process over three pipes and returns its output and exit status. The
 * argument array is built before fork; the child puts the pipes on descriptors 0 to 2 and execs,
 * while the parent polls its own ends and reaps the child last. When pipe2 or fork fails, the
 * caller gets the default Outcome: status -1 and empty texts.
 */
#include "run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bdtest {
namespace {

void close_both(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

Outcome run_program(const std::string &program, const std::vector<std::string> &args,
                    const std::string &input, unsigned long long address_limit) {
  Outcome outcome;
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  // The pointers lead into words, which must stay unchanged until execv. An empty argument yields
  // a pointer to its terminator, so it is still passed.
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return outcome;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close_both(in);
    return outcome;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close_both(in);
    close_both(out);
    return outcome;
  }
  // A limit beyond what rlim_t holds (32-bit targets without large-file
  // support) is no limit.
  const rlim_t bound = address_limit >= static_cast<unsigned long long>(RLIM_INFINITY)
                           ? RLIM_INFINITY
                           : static_cast<rlim_t>(address_limit);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
    if (address_limit != 0) {
      const rlimit limit = {bound, bound};
      // Status 126 marks a refused limit, 127 a failed dup2 or execv; a program exiting with these
      // itself looks the same.
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end of out or err, read would never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return outcome;
  }

  // Feed stdin and drain both outputs together, so that no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  size_t fed = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open || in[1] >= 0) {
    // poll ignores a negative descriptor and sets its revents to 0, so a closed stream keeps its
    // slot.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in[1], POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char chunk[4096];
    for (int i = 0; i < 2; ++i) {
      // A hangup without POLLIN counts too: the read then returns 0 and closes the stream.
      if (fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? outcome.out : outcome.err).append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (fds[2].revents != 0) {
      const ssize_t put = write(in[1], input.data() + fed, input.size() - fed);
      if (put > 0) fed += static_cast<size_t>(put);
      // A child that closed its stdin ends the feeding with EPIPE, and the rest is dropped. After
      // 4 of 10 bytes, the next write offers 6 from offset 4.
      if ((put < 0 && errno != EINTR) || fed == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  // Descriptors are still open here only if poll failed.
  for (int fd : {out_open ? out[0] : -1, err_open ? err[0] : -1, in[1]}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

Outcome run_cli(const std::vector<std::string> &args, const std::string &input,
                unsigned long long address_limit) {
  return run_program(BDINFO_CLI_PATH, args, input, address_limit);
}

}  // namespace bdtest
