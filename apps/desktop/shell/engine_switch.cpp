// Compositing of the window's view and the engine's environment switch.
#include "shell/engine_switch.hpp"

#include <cstdlib>
#include <cstring>

#include "base/own_environment.hpp"

namespace quarrin::shell {

// Compositing stays on only under automation, and then only while the variable is not exactly
// "off"; any other value, an empty one included, keeps it on.
bool composites(bool automation) {
  const char* compositing = std::getenv("QUARRIN_AUTOMATION_COMPOSITING");
  return automation && !(compositing && std::strcmp(compositing, "off") == 0);
}

bool has_automation_flag(int argc, char** argv) {
  // Starts at 1 to skip the program name; a null argv or a null entry is passed over rather than
  // read.
  for (int i = 1; i < argc && argv; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--automation") == 0) return true;
  }
  return false;
}

bool set_engine_switch(const char* name, const char* value) {
  // Any present value, even an empty one, counts as the user's setting; overwrite 0 in setenv
  // keeps it as well.
  if (std::getenv(name) != nullptr) return false;
  if (::setenv(name, value, 0) != 0) return false;
  keep_from_children(name);
  return true;
}

}  // namespace quarrin::shell
