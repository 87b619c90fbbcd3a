// The web engine's environment switch, set only while no other thread runs.
#include "shell/engine_switch.hpp"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

namespace quarrin::shell {

bool runs_single_threaded() {
  // One entry per thread of the process; none can be added behind our back while it is the only one.
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count == 1;
}

bool set_engine_switch(const char* name, const char* value) {
  if (!runs_single_threaded()) return false;
  if (std::getenv(name) != nullptr) return false;
  return ::setenv(name, value, 0) == 0;
}

}  // namespace quarrin::shell
