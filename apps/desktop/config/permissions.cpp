// The resolved grant of the main window and the admission check over it.
#include "config/permissions.hpp"

namespace quarrin::shell {
namespace {

// A module name paired with its command names. The views point at string literals, so they never
// dangle.
struct ModuleCommands {
  std::string_view module;
  std::vector<std::string_view> commands;
};

// Resolved from the main window's capability: the default sets of the nine built-in modules,
// the updater's default set and the process plugin's restart.
const std::vector<ModuleCommands>& granted_commands() {
  // A function-local static, built once on the first call; C++ makes that initialization safe
  // across threads.
  static const std::vector<ModuleCommands> granted = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
               "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}},
  };
  return granted;
}

// The local flag must agree, and remote entries must also match the URL. After that, a match on
// any window pattern or any web view pattern is enough; with both lists empty, nothing matches.
bool entry_matches(const AclGrantEntry& entry, const CallOrigin& origin) {
  if (entry.local != origin.local) return false;
  if (!entry.local && !wildcard_match(entry.remote_url_pattern, origin.url)) return false;
  for (const auto& pattern : entry.window_patterns) {
    if (wildcard_match(pattern, origin.window)) return true;
  }
  for (const auto& pattern : entry.webview_patterns) {
    if (wildcard_match(pattern, origin.webview)) return true;
  }
  return false;
}

}  // namespace

AclGrantTable main_window_grant() {
  AclGrantTable table;
  // The entry allows local pages only, with window pattern "main", no web view patterns and no
  // scope. Every command receives its own copy.
  const AclGrantEntry entry{true, "", {"main"}, {}, std::nullopt};
  for (const auto& module : granted_commands()) {
    for (auto command : module.commands) {
      std::string name = "plugin:";
      // For example, "event" and "listen" give "plugin:event|listen". A name listed twice would
      // gain a second entry.
      name.append(module.module).append("|").append(command);
      table.allowed[name].push_back(entry);
    }
  }
  return table;
}

bool plugin_command_admitted(const AclGrantTable& grant, std::string_view command, const CallOrigin& origin) {
  // Denial is checked first, so a matching denied entry wins whatever the allowed list holds.
  if (auto denied = grant.denied.find(command); denied != grant.denied.end()) {
    for (const auto& entry : denied->second) {
      if (entry_matches(entry, origin)) return false;
    }
  }
  auto allowed = grant.allowed.find(command);
  // A command that is not in the allowed map is refused.
  if (allowed == grant.allowed.end()) return false;
  for (const auto& entry : allowed->second) {
    if (entry_matches(entry, origin)) return true;
  }
  return false;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtracking point per '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and first lets it match nothing, then tries the rest of the pattern.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star absorbs one more character. For "*n" against "main",
      // resume steps through m, a and i until 'n' matches at t=3.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "*" matches "" and "" matches only "".
  return p == pattern.size();
}

}  // namespace quarrin::shell
