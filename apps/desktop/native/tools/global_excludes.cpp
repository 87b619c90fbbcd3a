// The global excludes file, asked of git and kept. Git lists every entry of its configuration
// with the file that holds it; those files and the places where git looks for its system and
// global files are what an answer depends on, stat'ed before git is asked and again on each later
// call. Any change there (or in the environment that names them) asks git again.
#include "tools/global_excludes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tools/git.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

// Answers kept at most (each a path and a few file states); past it, the one used longest ago goes.
constexpr std::size_t kMaxKeptAnswers = 1024;
// How long an answer that git did not give in time (a configuration file that never ends, such
// as a named pipe) stands before git is asked again.
constexpr std::chrono::seconds kFailureKept{30};
// A file changed this recently (in nanoseconds) may change again within the same tick of its
// file system's clock, unseen: an answer read from it is not kept.
constexpr long long kSettledNanoseconds = 1000000000;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Git's default place of the file, where the configuration names none.
std::string default_place() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  std::string home = env_or_empty("HOME");
  if (!xdg.empty()) return xdg + "/git/ignore";
  if (!home.empty()) return home + "/.config/git/ignore";
  return {};
}

// What the answer depends on besides the files: the folder, and the variables that name git's
// configuration files, add to them or say where the repository is.
std::string environment_key(const std::string& root) {
  std::string key = root;
  auto add = [&key](const std::string& name) {
    key += '\0';
    key += name;
    if (const char* value = std::getenv(name.c_str())) {
      key += '=';
      key += value;
    }
  };
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "PATH", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
                           "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_DIR", "GIT_WORK_TREE",
                           "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
    add(name);
  }
  add("GIT_CONFIG_COUNT");
  if (const char* count = std::getenv("GIT_CONFIG_COUNT")) {
    unsigned long n = std::strtoul(count, nullptr, 10);
    for (unsigned long i = 0; i < n && i < 1000; ++i) {
      add("GIT_CONFIG_KEY_" + std::to_string(i));
      add("GIT_CONFIG_VALUE_" + std::to_string(i));
    }
  }
  return key;
}

// A file as it was when git read it (or did not exist).
struct FileState {
  std::string path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  static FileState of(std::string path) {
    FileState state;
    state.path = std::move(path);
    struct stat info {};
    if (::stat(state.path.c_str(), &info) == 0) {
      state.exists = true;
      state.device = info.st_dev;
      state.inode = info.st_ino;
      state.size = info.st_size;
      state.modified = info.st_mtim;
      state.changed = info.st_ctim;
    }
    return state;
  }

  bool same_as(const FileState& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }

  bool settled(const timespec& now) const {
    auto age = [&](const timespec& then) {
      return (now.tv_sec - then.tv_sec) * 1000000000LL + (now.tv_nsec - then.tv_nsec);
    };
    return !exists || (age(modified) > kSettledNanoseconds && age(changed) > kSettledNanoseconds);
  }
};

// The places where git looks for its system and global files, whether they exist or not.
std::vector<std::string> standard_places() {
  std::vector<std::string> places;
  if (std::getenv("GIT_CONFIG_NOSYSTEM") == nullptr) {
    std::string system = env_or_empty("GIT_CONFIG_SYSTEM");
    places.push_back(system.empty() ? std::string("/etc/gitconfig") : system);
  }
  std::string global = env_or_empty("GIT_CONFIG_GLOBAL");
  std::string home = env_or_empty("HOME");
  if (!global.empty()) {
    places.push_back(global);
  } else {
    std::string xdg = env_or_empty("XDG_CONFIG_HOME");
    if (!xdg.empty()) places.push_back(xdg + "/git/config");
    else if (!home.empty()) places.push_back(home + "/.config/git/config");
    if (!home.empty()) places.push_back(home + "/.gitconfig");
  }
  return places;
}

struct Answer {
  std::string path;
  std::vector<FileState> files;
  bool keep = true;
  bool failed = false;  // git did not answer in time: kept for kFailureKept only
  std::optional<Error> unasked;  // git could not be started (or read) here: nothing is kept
  std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
  std::uint64_t last_used = 0;
};

// The file that an include's `value` names, as git resolves it: "~/" from HOME, a relative path
// from the folder of the file that holds the include. Empty when it cannot be told.
std::string include_target(std::string_view value, const std::string& origin) {
  if (value.empty()) return {};
  if (value.starts_with("~/")) {
    std::string home = env_or_empty("HOME");
    return home.empty() ? std::string() : home + std::string(value.substr(1));
  }
  if (value.front() == '/') return std::string(value);
  auto slash = origin.rfind('/');
  if (origin.empty() || origin.front() != '/' || slash == std::string::npos) return {};
  return origin.substr(0, slash + 1) + std::string(value);
}

// Whether a configuration key (as git lists it: section and name in lower case) names an include:
// include.path, or includeIf.<condition>.path.
bool is_include_key(std::string_view key) {
  return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path") && key.size() > 15);
}

// Git's answer: the files that its configuration listing names, and the last value of
// core.excludesFile in it ("~" expanded as git does).
Answer ask_git(const std::string& root, std::chrono::steady_clock::time_point deadline) {
  Answer answer;
  std::vector<std::string> places = standard_places();
  // Each run is bounded by what is left of the walk's time: a configuration file that never ends
  // (a named pipe) must not hold the walk, nor a second one hold it again.
  auto bounded = [deadline] {
    WatchLimits limits;
    limits.deadline = deadline;
    return limits;
  };
  // Only git's own silence, or no git at all, stands for a while; a run that this process could
  // not make says nothing of the configuration.
  auto note_failure = [&answer](const Error& error) {
    if (error.message == kGitTimedOut || error.message == kProgramNotFound) answer.failed = true;
    else answer.unasked = error;
  };
  auto listed = run_git(root, {"config", "-z", "--show-origin", "--list"}, bounded());
  if (!listed) {
    note_failure(listed.error());
    if (answer.unasked) return answer;
  }
  std::optional<std::string> value;
  bool value_needs_git = false;
  // A listing cut short may lack the last value and some files: git's own reading decides, and
  // nothing is kept.
  if (listed && listed->stdout_text.ends_with(kTruncationNote)) {
    answer.keep = false;
    value_needs_git = true;
  } else if (listed && listed->exit_code == 0) {
    // "file:<path>\0<key>\n<value>\0", or "<key>\0" for a key without a value, per entry.
    std::string_view rest = listed->stdout_text;
    auto next_field = [&rest] {
      auto end = rest.find('\0');
      std::string_view field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      return field;
    };
    auto watch = [&places](std::string file) {
      if (!file.empty() && std::find(places.begin(), places.end(), file) == places.end()) places.push_back(std::move(file));
    };
    while (!rest.empty()) {
      std::string_view origin = next_field();
      std::string_view entry = next_field();
      std::string file;
      if (origin.starts_with("file:")) {
        file = std::string(origin.substr(5));
        if (!file.empty() && file.front() != '/') file = root + "/" + file;
        watch(file);
      }
      auto newline = entry.find('\n');
      // An include's target is watched whether it exists or not: a file that appears there later
      // can set the value.
      if (newline != std::string_view::npos && is_include_key(entry.substr(0, newline))) {
        watch(include_target(entry.substr(newline + 1), file));
      }
      if (entry.substr(0, newline) != "core.excludesfile") continue;
      value_needs_git = newline == std::string_view::npos;  // no value: git's own reading decides
      value = newline == std::string_view::npos ? std::string() : std::string(entry.substr(newline + 1));
    }
  }
  // Stat'ed after git read them: a change in between leaves a file that has not settled, and
  // such an answer is not kept (see kSettledNanoseconds).
  for (auto& place : places) answer.files.push_back(FileState::of(std::move(place)));
  if (value && (value->starts_with("~") || value->starts_with("%("))) value_needs_git = true;
  if (value_needs_git) {
    auto configured = run_git(root, {"config", "--path", "core.excludesFile"}, bounded());
    if (!configured) {
      note_failure(configured.error());
      if (answer.unasked) return answer;
    }
    if (configured && configured->exit_code == 0) {
      std::string text = configured->stdout_text;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      answer.path = text;
      return answer;
    }
    value.reset();
  } else if (value) {
    answer.path = *value;  // set, perhaps to nothing
    return answer;
  }
  answer.path = default_place();
  return answer;
}

std::mutex kept_mutex;
std::map<std::string, Answer>& kept_answers() {
  static std::map<std::string, Answer> answers;
  return answers;
}
std::uint64_t kept_uses = 0;  // under kept_mutex

}  // namespace

Result<std::string> global_excludes_path(const std::string& root, std::chrono::steady_clock::time_point deadline) {
  std::string key = environment_key(root);
  {
    std::lock_guard lock(kept_mutex);
    auto& answers = kept_answers();
    if (auto kept = answers.find(key); kept != answers.end()) {
      bool unchanged = std::chrono::steady_clock::now() < kept->second.expires;
      for (std::size_t i = 0; unchanged && i < kept->second.files.size(); ++i) {
        const FileState& file = kept->second.files[i];
        unchanged = FileState::of(file.path).same_as(file);
      }
      if (unchanged) {
        kept->second.last_used = ++kept_uses;
        return kept->second.path;
      }
      answers.erase(kept);
    }
  }
  // No time left in this walk: git's default place, not kept (another walk asks).
  if (std::chrono::steady_clock::now() >= deadline) return default_place();
  // Asked outside the lock: a search elsewhere need not wait for this one's git.
  Answer answer = ask_git(root, deadline);
  if (answer.unasked) {
    return fail(answer.unasked->wrap("could not ask git for the global excludes file in " + root));
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool settled = answer.keep;
  for (const auto& file : answer.files) settled = settled && file.settled(now);
  if (answer.failed) {
    // Git did not answer in time: the answer stands for a short while, unless one of the files
    // changes meanwhile.
    settled = true;
    answer.expires = std::chrono::steady_clock::now() + kFailureKept;
  }
  std::string path = answer.path;
  if (settled) {
    std::lock_guard lock(kept_mutex);
    auto& answers = kept_answers();
    if (answers.size() >= kMaxKeptAnswers) {
      auto oldest = std::min_element(answers.begin(), answers.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
      answers.erase(oldest);
    }
    answer.last_used = ++kept_uses;
    answers[key] = std::move(answer);
  }
  return path;
}

}  // namespace quarrin
