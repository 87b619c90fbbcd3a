// Routing of admitted calls between plugins and the program's command handler.
#include "shell/command_route.hpp"

namespace quarrin::shell {

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

void route_command(App& app, const Builder& builder,
                   const std::function<bool(std::string_view command)>& plugin_allowed, CommandCall call,
                   Reply reply, const BuiltinCommands& builtin) {
  if (call.command.starts_with("plugin:")) {
    // Every plugin name passes the grant first, so a refused call never learns whether the
    // plugin exists.
    if (!plugin_allowed || !plugin_allowed(call.command)) {
      reply(fail("Command " + call.command + " not allowed by ACL"));
      return;
    }
    auto parsed = parse_plugin_command(call.command);
    if (parsed && builtin && builtin(app, *parsed, call.args, reply)) return;
    const Plugin* plugin = nullptr;
    if (parsed) {
      for (const auto& candidate : builder.plugins) {
        if (candidate.name == parsed->plugin) plugin = &candidate;
      }
    }
    if (!plugin || !plugin->invoke) {
      reply(fail("Command " + call.command + " not found"));
      return;
    }
    plugin->invoke(app, parsed->command, std::move(call.args), std::move(reply));
    return;
  }
  if (!builder.command_handler) {
    reply(fail("Command " + call.command + " not found"));
    return;
  }
  builder.command_handler(app, std::move(call), std::move(reply));
}

std::optional<std::uint64_t> parse_channel_argument(const nlohmann::json& value) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

}  // namespace quarrin::shell
