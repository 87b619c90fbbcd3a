// The git runner: safe options, the repository's filter drivers switched off, captured and cut
// output.
#include "tools/git.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "tools/process.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

constexpr std::size_t kResultLimit = 65536;
// Raw bytes kept per stream: enough that the lossily decoded text still reaches past the limit,
// and that no character that the cut can see is split by the end of what was kept.
constexpr std::size_t kKeepBytes = kResultLimit + 16;

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;

// Settings that stop a repository's configuration from starting programs during a read-only run:
// no fsmonitor, no hooks (status may write the index, which calls post-index-change), no transport
// at all (a partial clone would fetch missing objects through core.sshCommand and the like), and
// submodules shown as a short commit line rather than through `git diff` inside them.
const ConfigEntries& fixed_settings() {
  static const ConfigEntries settings = {{"core.fsmonitor", "false"},
                                         {"core.hooksPath", "/dev/null"},
                                         {"protocol.allow", "never"},
                                         {"diff.submodule", "short"}};
  return settings;
}

// The settings as configuration from the environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n,
// GIT_CONFIG_VALUE_n), which holds names with "=" that `-c` cannot, and is given to every git
// that the run starts. Entries that the application's own environment holds are kept before them.
std::vector<std::pair<std::string, std::string>> config_environment(const ConfigEntries& settings) {
  std::size_t first = 0;
  if (const char* count = std::getenv("GIT_CONFIG_COUNT")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(count, &end, 10);
    if (end != count && *end == '\0' && n < 100000) first = static_cast<std::size_t>(n);
  }
  std::vector<std::pair<std::string, std::string>> env;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(first + i), settings[i].first);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(first + i), settings[i].second);
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + settings.size()));
  return env;
}

Result<CapturedOutput> run_captured(std::string_view project_root, std::vector<std::string> args,
                                    const ConfigEntries& settings) {
  std::vector<std::string> argv = {"--no-pager", "--no-optional-locks"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  ProcessOptions options{"git", std::move(argv), std::string(project_root)};
  options.env = config_environment(settings);
  auto child = spawn_process(options);
  if (!child) return fail(child.error());
  return capture_output(*child, kKeepBytes);
}

// Filter drivers run while git compares work-tree files. A driver variable that the repository's
// own configuration sets (its local or worktree file, and what these include) is overridden: with
// the value that the user's global or system configuration gives it, or switched off (and then
// not required) when neither does. Drivers of the user's own configuration alone are left as they
// are.
ConfigEntries filter_overrides(std::string_view project_root) {
  auto listed = run_captured(project_root, {"config", "-z", "--show-scope", "--get-regexp", "^filter\\."},
                             fixed_settings());
  ConfigEntries overrides;
  if (!listed || listed->exit_code != 0) return overrides;
  // "scope\0name\nvalue\0" for each entry, in the order git reads them (system, global, local...).
  std::map<std::string, std::string> users_values;
  std::map<std::string, std::set<std::string>> repository_variables;  // by driver name
  std::string_view rest = listed->stdout_bytes;
  auto next_field = [&rest] {
    auto end = rest.find('\0');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
  };
  while (!rest.empty()) {
    std::string_view scope = next_field();
    std::string_view entry = next_field();
    auto newline = entry.find('\n');
    std::string_view key = entry.substr(0, newline);
    std::string_view value = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
    // "filter.<name>.<variable>"; the name may itself hold dots and "=".
    auto last_dot = key.rfind('.');
    if (!key.starts_with("filter.") || last_dot == std::string_view::npos || last_dot <= 7) continue;
    if (scope == "local" || scope == "worktree") {
      repository_variables[std::string(key.substr(7, last_dot - 7))].emplace(key.substr(last_dot + 1));
    } else {
      users_values[std::string(key)] = std::string(value);
    }
  }
  for (const auto& [name, variables] : repository_variables) {
    bool switched_off = false;
    for (const char* variable : {"clean", "smudge", "process"}) {
      if (!variables.contains(variable)) continue;
      std::string key = "filter." + name + "." + variable;
      auto user = users_values.find(key);
      switched_off |= user == users_values.end();
      overrides.emplace_back(key, user != users_values.end() ? user->second : std::string());
    }
    // A driver whose command is switched off must not fail the run for being required.
    std::string required = "filter." + name + ".required";
    auto user = users_values.find(required);
    if (switched_off) {
      overrides.emplace_back(required, "false");
    } else if (variables.contains("required")) {
      overrides.emplace_back(required, user != users_values.end() ? user->second : "false");
    }
  }
  return overrides;
}

}  // namespace

Json command_result_json(const CommandOutput& output) {
  return Json{{"exitCode", output.exit_code}, {"stderr", output.stderr_text}, {"stdout", output.stdout_text}};
}

Result<CommandOutput> run_git(std::string_view project_root, const std::vector<std::string>& args) {
  if (!find_program("git")) return fail(std::string(kProgramNotFound));
  ConfigEntries settings = fixed_settings();
  for (auto& entry : filter_overrides(project_root)) settings.push_back(std::move(entry));
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    if (i != 0) continue;
    if (args[i] == "diff") {
      argv.emplace_back("--no-ext-diff");
      argv.emplace_back("--no-textconv");
    }
    // A submodule is compared by its commit only: looking into its work tree would run git there,
    // under the submodule's own configuration.
    if (args[i] == "diff" || args[i] == "status") argv.emplace_back("--ignore-submodules=dirty");
  }
  auto captured = run_captured(project_root, std::move(argv), settings);
  if (!captured) return fail(captured.error());
  return CommandOutput{captured->exit_code, truncate_output(to_utf8_lossy(captured->stdout_bytes), kResultLimit),
                       truncate_output(to_utf8_lossy(captured->stderr_bytes), kResultLimit)};
}

}  // namespace quarrin
