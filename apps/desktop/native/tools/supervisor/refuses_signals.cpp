// A test helper, installed set-user-id root by the test that uses it: takes every user id (as
// sudo does), so that its unprivileged caller may no longer signal it, says "root" (or "not
// root") on its standard output, and sleeps for the seconds of its first argument.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  bool root = ::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0;
  std::printf("%s\n", root ? "root" : "not root");
  std::fflush(stdout);
  ::sleep(argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3);
  return 0;
}
