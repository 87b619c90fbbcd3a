// Resolution of the per-user application data folder.
#include "shell/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quarrin::shell {

// Returns nullopt only when the variable is unset; an empty value comes back as an empty string.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

// $HOME when it is set and not empty, else the user's entry in the password database.
std::optional<std::string> home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  // sysconf gives -1 when there is no fixed limit, and the buffer then starts at 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so the loop doubles it and retries; other errors or a
  // missing entry leave found null.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, const EnvLookup& env) {
  // Empty identifiers, ones containing a slash, and "." or ".." are refused, so the result is
  // always a single child of the base folder.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..") {
    return fail("unknown path");
  }
  std::filesystem::path base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = home_folder(env); home && std::filesystem::path(*home).is_absolute()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail("unknown path");
  }
  // Example: "app" with HOME=/home/u and no XDG_DATA_HOME gives /home/u/.local/share/app.
  return base / std::string(identifier);
}

}  // namespace quarrin::shell
