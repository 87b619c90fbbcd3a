// Argument reading, project path resolution, output truncation and the walk's entry filter.
#include "tools/tool_rules.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>

namespace quarrin {
namespace {

const Json* find_arg(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(std::string(key));
  return it == arguments.end() ? nullptr : &*it;
}

Result<std::filesystem::path> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(os_error(errno));
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

// Splits on both "/" and "\": a path that would climb or name another place on Windows is
// refused here too, although "\" is an ordinary file-name character on this system.
bool is_relative_without_climbing(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.front() == '\\') return false;
  // A drive prefix ("C:" or "C:x").
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The path's components split on "/", without empty and "." components.
std::vector<std::string_view> normal_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool lies_inside(const std::string& candidate, const std::string& root) {
  if (root == "/") return true;
  if (candidate.size() < root.size() || candidate.compare(0, root.size(), root) != 0) return false;
  return candidate.size() == root.size() || candidate[root.size()] == '/';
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

Result<std::filesystem::path> canonical_project_root(std::string_view project_root) {
  return canonicalize(std::string(project_root));
}

Result<std::filesystem::path> resolve_project_path(std::string_view project_root, std::string_view path,
                                                   bool allow_missing) {
  if (!is_relative_without_climbing(path)) return fail(std::string(kTraversalError));
  // The system's calls would stop at the NUL and name another file.
  if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");

  auto root = with_context(canonical_project_root(project_root), std::string(kRootUnavailableError));
  if (!root) return fail(root.error());
  const std::string root_text = root->native();

  auto parts = normal_components(path);
  std::string candidate = root_text;
  for (auto part : parts) {
    if (candidate.back() != '/') candidate += '/';
    candidate += part;
  }

  std::string result;
  struct stat info {};
  if (::stat(candidate.c_str(), &info) == 0) {
    auto canonical = canonicalize(candidate);
    if (!canonical) return fail(canonical.error());
    result = canonical->native();
  } else if (!allow_missing) {
    return fail("path does not exist: " + std::string(path));
  } else {
    if (parts.empty()) return fail("target path has no parent");
    std::string parent = root_text;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parent.back() != '/') parent += '/';
      parent += parts[i];
    }
    auto canonical_parent = with_context(canonicalize(parent), "parent directory does not exist: " + parent);
    if (!canonical_parent) return fail(canonical_parent.error());
    auto name = parts.back();
    if (name.empty()) return fail("target path has no filename");
    result = canonical_parent->native();
    if (result.back() != '/') result += '/';
    result += name;
  }

  if (!lies_inside(result, root_text)) return fail(std::string(kEscapeError));
  return std::filesystem::path(result);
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

}  // namespace quarrin
