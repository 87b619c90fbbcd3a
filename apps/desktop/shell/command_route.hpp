// Where an admitted command call goes: "plugin:<name>|<command>" to that plugin after the
// plugin grant, every other name to the program's command handler. Shared by both hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace quarrin::shell {

struct PluginCommand {
  std::string plugin;   // "dialog"
  std::string command;  // "open"
};

// The plugin and command of a "plugin:<name>|<command>" name; none for any other name
// (including a "plugin:" name without its "|" or with an empty part).
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Routes one admitted call. A plugin command that the grant refuses (or that names no registered
// plugin) is answered "Command {} not allowed by ACL" / "Command {} not found"; a call for the
// program is handed to the builder's handler, which answers unknown names itself.
// `builtin` may take an admitted plugin command first (the shell's own modules); it returns
// true when it did (and then replies itself).
using BuiltinCommands = std::function<bool(App& app, const PluginCommand& command, nlohmann::json& args, Reply& reply)>;
void route_command(App& app, const Builder& builder,
                   const std::function<bool(std::string_view command)>& plugin_allowed, CommandCall call,
                   Reply reply, const BuiltinCommands& builtin = {});

// The plugin-channel id of an argument value "__CHANNEL__:<id>"; none for any other value.
std::optional<std::uint64_t> parse_channel_argument(const nlohmann::json& value);

}  // namespace quarrin::shell
