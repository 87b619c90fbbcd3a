// Variables that the program sets in its own environment for a library it hosts (the web engine
// reads some switches from the environment alone), not for the programs it starts: the process
// layer leaves them out of every child's environment, so a shell command, git or an MCP server
// sees the environment the user started the program with.
#pragma once

#include <string>
#include <string_view>

namespace quarrin {

// Marks `name` as the program's own. Call it only where the program sets the variable, before the
// threads that start processes exist (at start-up); later calls are not synchronised.
void keep_from_children(std::string name);

// Whether `name` was marked by keep_from_children.
bool kept_from_children(std::string_view name);

}  // namespace quarrin
