// The per-user application data folder: $XDG_DATA_HOME when it is set and absolute, else
// <home>/.local/share, joined with the application identifier, where <home> is $HOME, or the
// user's entry in the password database when HOME is unset or empty. Not created here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarrin::shell {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// "unknown path" when no absolute folder results.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, const EnvLookup& env = process_env);

}  // namespace quarrin::shell
