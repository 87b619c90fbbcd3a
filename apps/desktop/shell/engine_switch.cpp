#include "shell/engine_switch.hpp"

#include <cstdlib>

namespace quarrin::shell {

EngineSwitch::EngineSwitch(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  if (::setenv(name, value, 0) == 0) name_ = name;
}

void EngineSwitch::release() {
  if (name_.empty()) return;
  ::unsetenv(name_.c_str());
  name_.clear();
}

}  // namespace quarrin::shell
