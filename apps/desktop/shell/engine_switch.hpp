// A setting that the web engine reads from the environment once, when the first web view is made.
// The shell sets it for the engine alone and takes it out again once the view exists, so that no
// process that the program starts later (a shell command, git, an MCP server) inherits it.
#pragma once

#include <string>

namespace quarrin::shell {

class EngineSwitch {
 public:
  // Sets `name` to `value`, unless the environment already holds `name`: the user's own choice
  // stands, and then this switch sets and takes out nothing.
  EngineSwitch(const char* name, const char* value);
  ~EngineSwitch() { release(); }
  EngineSwitch(const EngineSwitch&) = delete;
  EngineSwitch& operator=(const EngineSwitch&) = delete;

  // Takes out what this switch set (once).
  void release();

 private:
  std::string name_;  // empty: nothing set, or already taken out
};

}  // namespace quarrin::shell
