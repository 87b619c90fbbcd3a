// Routing of admitted calls between plugins and the program's command handler.
#include "shell/command_route.hpp"

#include <vector>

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
    // A plugin's channels are tagged with the calling page; a program command's arguments stay
    // exactly as sent (they are the user's texts): it gets the page with the call and tags the
    // channels it sends on itself.
    tag_channels(call.args, call.page);
    auto parsed = parse_plugin_command(call.command);
    if (parsed && parsed->plugin == "resources" && parsed->command == "close") {
      reply(app.resources().close(call.args));
      return;
    }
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

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

struct ChannelRef {
  std::uint64_t id;
  std::optional<std::uint64_t> page;
};

std::optional<ChannelRef> parse_channel(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  text.remove_prefix(kChannelPrefix.size());
  auto at = text.find('@');
  auto id = decimal(text.substr(0, at));
  if (!id) return std::nullopt;
  if (at == std::string_view::npos) return ChannelRef{*id, std::nullopt};
  auto page = decimal(text.substr(at + 1));
  if (!page) return std::nullopt;
  return ChannelRef{*id, *page};
}

}  // namespace

std::optional<std::uint64_t> parse_channel_argument(const nlohmann::json& value) {
  auto channel = parse_channel(value);
  if (!channel) return std::nullopt;
  return channel->id;
}

std::optional<std::uint64_t> channel_page(const nlohmann::json& value) {
  auto channel = parse_channel(value);
  if (!channel) return std::nullopt;
  return channel->page;
}

void for_each_channel(nlohmann::json& args, const std::function<void(nlohmann::json& channel)>& visit) {
  // An explicit stack: the page may nest its arguments as deep as it likes.
  std::vector<nlohmann::json*> stack{&args};
  while (!stack.empty()) {
    nlohmann::json* value = stack.back();
    stack.pop_back();
    if (value->is_object() || value->is_array()) {
      for (auto& item : *value) stack.push_back(&item);
    } else if (parse_channel(*value)) {
      visit(*value);
    }
  }
}

void tag_channels(nlohmann::json& args, std::uint64_t page) {
  for_each_channel(args, [page](nlohmann::json& channel) {
    auto id = parse_channel(channel)->id;
    channel = std::string(kChannelPrefix) + std::to_string(id) + "@" + std::to_string(page);
  });
}

}  // namespace quarrin::shell
