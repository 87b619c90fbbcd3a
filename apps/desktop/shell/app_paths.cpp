// Resolution of the per-user application data folder.
#include "shell/app_paths.hpp"

#include <cstdlib>

namespace quarrin::shell {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, const EnvLookup& env) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..") {
    return fail("unknown path");
  }
  std::filesystem::path base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail("unknown path");
  }
  return base / std::string(identifier);
}

}  // namespace quarrin::shell
