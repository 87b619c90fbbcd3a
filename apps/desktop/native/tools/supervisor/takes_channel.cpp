// A test helper for a command that may trace any process (root): it takes a copy of every socket
// of the application (the parent of its supervisor) with pidfd_getfd, which a non-dumpable
// process still allows to such a caller, and leaves a process of its own session behind that
// holds them. Then it says "started" and exits.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main() {
  // The supervisor's parent, from the fourth field of its stat line (after the name's ')').
  std::ifstream stat("/proc/" + std::to_string(::getppid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  long app = 0;
  fields >> state >> app;
  long pidfd = app > 0 ? ::syscall(SYS_pidfd_open, app, 0) : -1;
  int taken = 0;
  for (int fd = 0; pidfd >= 0 && fd < 1024; ++fd) {
    long copy = ::syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    if (copy < 0) continue;
    struct stat info {};
    if (::fstat(static_cast<int>(copy), &info) == 0 && S_ISSOCK(info.st_mode)) {
      ++taken;
    } else {
      ::close(static_cast<int>(copy));
    }
  }
  if (::fork() == 0) {
    ::setsid();
    ::sleep(600);
    ::_exit(0);
  }
  std::printf("took %d\nstarted\n", taken);
  std::fflush(stdout);
  return 0;
}
