// The git runner: safe options, filter drivers switched off, captured and cut output.
#include "tools/git.hpp"

#include <set>

#include "base/utf8.hpp"
#include "tools/process.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

constexpr std::size_t kResultLimit = 65536;
// Raw bytes kept per stream: enough that the lossily decoded text still reaches past the limit,
// and that no character that the cut can see is split by the end of what was kept.
constexpr std::size_t kKeepBytes = kResultLimit + 16;

// Options that stop the repository's configuration from running programs during the command.
std::vector<std::string> safe_prefix() { return {"-c", "core.fsmonitor=false"}; }

Result<CapturedOutput> run_captured(std::string_view project_root, std::vector<std::string> args) {
  auto child = spawn_process(ProcessOptions{"git", std::move(args), std::string(project_root)});
  if (!child) return fail(child.error());
  return capture_output(*child, kKeepBytes);
}

// The names of the filter drivers that the repository's configuration (any level) defines.
std::set<std::string> configured_filter_drivers(std::string_view project_root) {
  std::vector<std::string> args = safe_prefix();
  for (const char* arg : {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}) args.emplace_back(arg);
  std::set<std::string> names;
  auto listed = run_captured(project_root, args);
  if (!listed || listed->exit_code != 0) return names;
  std::string_view rest = listed->stdout_bytes;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "filter.<name>.<variable>"; the name may itself hold dots.
    auto last_dot = key.rfind('.');
    if (key.size() > 7 && last_dot != std::string_view::npos && last_dot > 7) {
      names.emplace(key.substr(7, last_dot - 7));
    }
  }
  return names;
}

}  // namespace

Json command_result_json(const CommandOutput& output) {
  return Json{{"exitCode", output.exit_code}, {"stderr", output.stderr_text}, {"stdout", output.stdout_text}};
}

Result<CommandOutput> run_git(std::string_view project_root, const std::vector<std::string>& args) {
  if (!find_program("git")) return fail(std::string(kProgramNotFound));
  std::vector<std::string> argv = safe_prefix();
  // A clean, smudge or process filter of the repository would run while git compares work-tree
  // files; an empty command switches each one off (and "required" would turn that into a failure).
  for (const auto& name : configured_filter_drivers(project_root)) {
    if (name.find('=') != std::string::npos) continue;  // cannot be named through -c
    for (const char* variable : {"clean=", "smudge=", "process=", "required=false"}) {
      argv.emplace_back("-c");
      argv.push_back("filter." + name + "." + variable);
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    if (i == 0 && args[i] == "diff") {
      argv.emplace_back("--no-ext-diff");
      argv.emplace_back("--no-textconv");
    }
  }
  auto captured = run_captured(project_root, std::move(argv));
  if (!captured) return fail(captured.error());
  return CommandOutput{captured->exit_code, truncate_output(to_utf8_lossy(captured->stdout_bytes), kResultLimit),
                       truncate_output(to_utf8_lossy(captured->stderr_bytes), kResultLimit)};
}

}  // namespace quarrin
