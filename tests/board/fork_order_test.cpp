// A program's own fork handlers may call the library. This suite is a
// process of its own: it registers its handlers before its first board
// operation, as a program does at start-up, then loads and forks, so that a library that set up
// its fork handling only at its first use would wrap the program's handlers
// instead of being wrapped by them (its prepare handler holding the lock
// when the program's runs, its child handler releasing it after).
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

// What the handlers saw, in the process that ran them.
int g_prepare_version = 0;
int g_parent_version = 0;
int g_child_version = 0;

void prepare() { g_prepare_version = bdinfo_version(); }
void parent() { g_parent_version = bdinfo_version(); }
void child() { g_child_version = bdinfo_version(); }

TEST(ForkOrder, HandlersRegisteredBeforeTheFirstCallMayCallTheLibrary) {
  BDTEST_REQUIRE_SANDBOX();
  BDTEST_REQUIRE_KEYS();
  bdtest::reset_platform();
  bdtest::install_partition(bdtest::make_image(2, "mac = 00:11:22:33:44:55\n"));

  // The handlers and the fork belong to a process of their own, so that a
  // hang in a handler ends with the alarm instead of holding up the suite
  // (a child that hangs ends with the sandbox's pid namespace).
  const pid_t tester = fork();
  if (tester == 0) {
    alarm(10);
    if (pthread_atfork(prepare, parent, child) != 0) _Exit(2);
    if (bdinfo_version() != 2) _Exit(3);  // the program's first board operation
    const pid_t pid = fork();
    if (pid == 0) _Exit(g_child_version == 2 && bdinfo_version() == 2 ? 0 : 1);
    int status = 0;
    const bool child_ok =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // _Exit: coverage builds turn _exit into exit(), whose handlers belong
    // to the suite's process.
    _Exit(child_ok && g_prepare_version == 2 && g_parent_version == 2 ? 0 : 1);
  }
  ASSERT_GT(tester, 0);
  int status = 0;
  ASSERT_EQ(tester, waitpid(tester, &status, 0));
  EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      << "a handler waited for the library's lock";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(bdtest::take_log_messages().empty());
}

}  // namespace
