// Argument reading, output truncation, the walk's entry filter and the walk over a project's
// files (the path resolver is in project_path.cpp).
#include "tools/tool_rules.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

const Json* find_arg(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(std::string(key));
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> require_str_arg(const Json& arguments, std::string_view key) {
  const Json* value = find_arg(arguments, key);
  if (value == nullptr || !value->is_string()) {
    return fail("missing string argument '" + std::string(key) + "'");
  }
  return value->get<std::string>();
}

std::string optional_str_arg(const Json& arguments, std::string_view key, std::string_view fallback) {
  const Json* value = find_arg(arguments, key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->get<std::string>();
}

std::uint64_t unsigned_arg(const Json& arguments, std::string_view key, std::uint64_t fallback,
                           std::uint64_t maximum) {
  const Json* value = find_arg(arguments, key);
  if (value == nullptr) return fallback;
  std::uint64_t number = 0;
  if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    auto signed_number = value->get<std::int64_t>();
    if (signed_number < 0) return fallback;
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return fallback;
  }
  return number > maximum ? maximum : number;
}

Result<UniqueFd> open_walked_file(const WalkEntry& entry) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  constexpr int kAttempts = 64;
  const auto relative = entry.relative();
  const auto slash = relative.rfind('/');
  const auto folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  auto open = [&](std::string_view path, int flags) {
    return entry.opener ? entry.opener->open(path, flags) : open_beneath(entry.root, path, flags);
  };
  // A handle of the walked folder, where it is in its place now.
  auto folder_in_place = [&]() -> std::optional<UniqueFd> {
    auto fd = open(folder, O_PATH | O_DIRECTORY);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_dev != entry.folder_dev || info.st_ino != entry.folder_ino) {
      return std::nullopt;
    }
    return std::move(*fd);
  };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto fd = open(relative, kFlags);
    if (fd || (fd.error().message != os_error(ENOENT).message && fd.error().message != os_error(ENOTDIR).message)) {
      return fd;
    }
    // No file there: gone, or its folder away from its place at the moment of the open. Whether
    // it is gone is asked of the folder itself, through its handle, wherever it has gone since:
    // a folder moved away and back between two looks at its place still holds the file.
    if (entry.folder_ino == 0) return fd;
    if (auto in_place = folder_in_place()) {
      struct stat info {};
      if (::fstatat(in_place->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return fd;
    }
    ::sched_yield();
  }
  return fail(std::string(kWalkedFolderMovedError));
}

std::string truncate_output(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  out.reserve(cut + kTruncationNote.size());
  out.append(text.substr(0, cut));
  out.append(kTruncationNote);
  return out;
}

bool project_walk_filter(const WalkEntry& entry) {
  // Compared on the raw bytes: a name with invalid UTF-8 can never equal one of these anyway.
  auto name = entry.file_name();
  return !(name == ".git" || name == "dist" || name == "build" || name == ".venv" || name == "target" ||
           name == "node_modules");
}

Result<void> for_each_project_file(std::string_view project_root,
                                   const std::function<bool(const WalkEntry&)>& visit, const CancellationToken* stop) {
  auto root = open_project_root(project_root);
  if (!root) return fail(root.error());
  WalkOptions options;
  options.stop = stop;
  return walk_project(*root, options, [&](const WalkEntry& entry) {
    if (entry.kind != WalkEntryKind::file) return true;
    return visit(entry);
  });
}

std::string reported_path(std::string_view relative) {
  return is_valid_utf8(relative) ? std::string(relative) : to_utf8_lossy(relative);
}

}  // namespace quarrin
