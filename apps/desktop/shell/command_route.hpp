// Where an admitted command call goes: "plugin:<name>|<command>" to that plugin after the
// plugin grant, every other name to the program's command handler; the shell's own resource
// module ("plugin:resources|close") closes from App::resources. Shared by both hosts.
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
// "plugin:resources|close", once admitted, closes from the App's resource table.
// `builtin` may take an admitted plugin command first (the shell's own modules); it returns
// true when it did (and then replies itself).
using BuiltinCommands = std::function<bool(App& app, const PluginCommand& command, nlohmann::json& args, Reply& reply)>;
void route_command(App& app, const Builder& builder,
                   const std::function<bool(std::string_view command)>& plugin_allowed, CommandCall call,
                   Reply reply, const BuiltinCommands& builtin = {});

// The plugin-channel id of an argument value "__CHANNEL__:<id>" (or "__CHANNEL__:<id>@<page>",
// as tag_channels makes it); none for any other value.
std::optional<std::uint64_t> parse_channel_argument(const nlohmann::json& value);
// The page load that a tagged channel belongs to; none for an untagged one.
std::optional<std::uint64_t> channel_page(const nlohmann::json& value);
// Calls `visit` with every channel value in `args`, at any depth (walked without recursion).
void for_each_channel(nlohmann::json& args, const std::function<void(nlohmann::json& channel)>& visit);
// Tags every channel value in `args` (at any depth) with the page load `page` that passed it,
// replacing any tag the page wrote itself, so that a message for a page that is gone can be
// told from one for the page loaded since, whose channels reuse the same ids. The window does so
// for the plugins' calls; a program command tags its own copy of a channel with the page of its
// call (CommandCall::page) before it sends on it.
void tag_channels(nlohmann::json& args, std::uint64_t page);

}  // namespace quarrin::shell
