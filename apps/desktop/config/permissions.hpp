// The command permissions of the interface: the resolved grant that the shell consults before a
// page may run a plugin command ("plugin:<module>|<command>"). Resolved when the program is
// built; nothing at run time reads a permission file or changes the grant.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::shell {

struct AclGrantEntry {
  bool local = true;                           // a page that the application serves itself
  std::string remote_url_pattern;              // only when !local
  std::vector<std::string> window_patterns;    // wildcard patterns over window labels
  std::vector<std::string> webview_patterns;   // wildcard patterns over web view labels
  std::optional<std::uint64_t> scope;          // index into the command scopes
};

struct AclGrantTable {
  std::map<std::string, std::vector<AclGrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AclGrantEntry>, std::less<>> denied;
  // Whether the program's own commands are subject to the table too (off here).
  bool app_commands_checked = false;
};

// Who is calling: the window and web view labels and whether the page is our own.
struct CallOrigin {
  std::string window = "main";
  std::string webview = "main";
  bool local = true;
  std::string url;
};

// The grant of the window "main": 97 plugin commands, local pages of window "main" only.
AclGrantTable main_window_grant();

// True when the grant admits the plugin command `command` (full name) from `origin`.
bool plugin_command_admitted(const AclGrantTable& grant, std::string_view command, const CallOrigin& origin);

// Wildcard match: '*' any run of characters, '?' one character, everything else literal.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace quarrin::shell
