// A test helper, installed set-user-id root by the test that uses it: takes every user id (as
// sudo does), so that its unprivileged caller may no longer signal it, says "root" (or "not
// root") on its standard output, and waits until the file of its first argument exists (for two
// minutes at most).
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  bool root = ::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0;
  std::printf("%s\n", root ? "root" : "not root");
  std::fflush(stdout);
  for (int i = 0; i < 12000 && argc > 1 && ::access(argv[1], F_OK) != 0; ++i) ::usleep(10000);
  return 0;
}
