// The engine's environment switch: set while the process runs one thread alone, never while
// another thread might read the environment, and never over the user's own setting.
#include "shell/engine_switch.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quarrin::shell {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Runs `body` in a child process, which has one thread whatever threads this one runs; the
// child's exit status is the number of the first step that went wrong (0: none).
int in_single_threaded_child(int (*body)()) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(EngineSwitch, is_set_only_while_no_other_thread_runs) {
  int failed_step = in_single_threaded_child(+[]() -> int {
    ::unsetenv("QUARRIN_TEST_SWITCH");
    if (!runs_single_threaded()) return 1;
    {
      // A second thread that is still running (it could be reading the environment).
      std::mutex mutex;
      std::condition_variable cv;
      bool stop = false;
      std::thread other([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stop; });
      });
      int step = 0;
      if (runs_single_threaded()) step = 2;
      if (!step && set_engine_switch("QUARRIN_TEST_SWITCH", "1")) step = 3;
      if (!step && env("QUARRIN_TEST_SWITCH")) step = 4;
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      cv.notify_all();
      other.join();
      if (step) return step;
    }
    if (!runs_single_threaded()) return 5;
    if (!set_engine_switch("QUARRIN_TEST_SWITCH", "1")) return 6;
    if (env("QUARRIN_TEST_SWITCH") != "1") return 7;  // and it stays: nothing takes it out later
    return 0;
  });
  EXPECT_EQ(failed_step, 0);
}

TEST(EngineSwitch, leaves_the_users_own_setting_alone) {
  for (const char* users : {"0", ""}) {
    ::setenv("QUARRIN_TEST_SWITCH", users, 1);
    EXPECT_FALSE(set_engine_switch("QUARRIN_TEST_SWITCH", "1"));
    EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), users);
  }
  ::unsetenv("QUARRIN_TEST_SWITCH");
}

}  // namespace
}  // namespace quarrin::shell
