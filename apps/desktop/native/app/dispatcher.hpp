// The command dispatcher: the one command handler of the shell. It finds a command by its exact
// name in the table of 26, reads its arguments by key in table order, runs its body on the
// calling (main) thread or as a detached task on the blocking pool, and replies with the body's
// JSON result or the outermost message of its error.
#pragma once

#include <string_view>
#include <vector>

#include "app/command_args.hpp"
#include "shell/shell.hpp"

namespace quarrin {

enum class CommandMode { sync, async };

// One row of the command table as the dispatcher reads it (the application state and handle
// take no key and are not listed).
struct CommandInfo {
  std::string_view name;
  CommandMode mode;
  std::vector<ArgSpec> args;
};

// The 26 commands, in table order.
const std::vector<CommandInfo>& command_table();

// Handles one call. False (and no reply sent) when `call.command` is not one of the 26 names,
// compared byte for byte; true otherwise, the reply then sent at once or by the spawned task.
bool dispatch_command(shell::App& app, const shell::CommandCall& call, const shell::Reply& reply);

// The handler that `run` registers: dispatch_command, answering an unknown name with
// "Command {name} not found".
shell::CommandHandler command_handler();

}  // namespace quarrin
