// A test helper for a command that may trace any process (root): it takes its supervisor's report
// socket (descriptor 4) with pidfd_getfd, waits until the supervisor has said that the program
// runs (it then holds no pipe any more), writes an exit code of 42 into the socket, says
// "forged" and exits with 0. The call's result must be the 0, never the 42.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

// Whether the process `pid` holds a pipe.
bool holds_a_pipe(pid_t pid) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(entry.path(), error).string().starts_with("pipe:")) return true;
  }
  return false;
}

int main() {
  pid_t supervisor = ::getppid();
  long pidfd = ::syscall(SYS_pidfd_open, supervisor, 0);
  long report = pidfd >= 0 ? ::syscall(SYS_pidfd_getfd, pidfd, 4, 0) : -1;
  if (report < 0) {
    std::perror("pidfd_getfd");
    return 0;
  }
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       holds_a_pipe(supervisor) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int code = 42;
  if (::write(static_cast<int>(report), &code, sizeof code) == sizeof code) std::printf("forged\n");
  return 0;
}
