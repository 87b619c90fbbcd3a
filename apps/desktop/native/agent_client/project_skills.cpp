// Collecting the project's skills: the walk, the file reads and the front-matter reader.
#include "agent_client/project_skills.hpp"

#include <cerrno>
#include <cstdio>

#include "base/utf8.hpp"
#include "tools/file_io.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

constexpr std::string_view kDefaultDescription = "Project-local workflow instructions";

// Length of the Unicode white-space character at the start (or end) of `text`, or 0.
std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view seq) { return text.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                               "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (auto n = starts(seq)) return n;
  }
  // U+2000..U+200A
  if (text.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(text[1]) == 0x80 &&
      static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    auto tail = text.substr(text.size() - n);
    if (white_space_prefix(tail) == n) return n;
  }
  return 0;
}

std::string clean_value(std::string_view value) {
  while (auto n = white_space_prefix(value)) value.remove_prefix(n);
  while (auto n = white_space_suffix(value)) value.remove_suffix(n);
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return std::string(value);
}

// Whether a failed read found something other than a regular file in the place the walk listed
// one: a link, a directory, a pipe, a socket or a device. Such an entry counts no more than any
// other that is not a regular file.
bool no_longer_a_regular_file(const Error& error) {
  for (int errnum : {ELOOP, EISDIR, ENXIO}) {
    if (error.message == os_error(errnum).message) return true;
  }
  return error.message == kNotRegularFileError;
}

}  // namespace

Json project_skill_to_value(const ProjectSkill& skill) {
  return Json{{"name", skill.name}, {"description", skill.description}};
}

SkillFrontMatter parse_skill_front_matter(std::string_view text) {
  SkillFrontMatter result;
  if (!text.starts_with("---")) return result;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line == "---") break;
    if (line.starts_with("name:")) {
      result.name = clean_value(line.substr(5));
    } else if (line.starts_with("description:")) {
      result.description = clean_value(line.substr(12));
    }
  }
  return result;
}

Result<std::vector<ProjectSkill>> collect_project_skills(std::string_view project_root) {
  auto root = open_project_root(project_root);
  if (!root) return fail(root.error().message);

  std::vector<ProjectSkill> skills;
  std::optional<Error> failure;
  WalkOptions options;
  options.max_depth = 5;
  // A directory that cannot be listed whole ends the walk; like every walk error it is skipped
  // here, and the skills found before it are offered.
  (void)walk_project(*root, options, [&](const WalkEntry& entry) {
    if (entry.kind != WalkEntryKind::file || entry.file_name() != "SKILL.md") return true;
    // On this platform '/' is the only separator, and a backslash is part of a file name, so the
    // relative path is passed on as it stands: it is what read_skill is given back.
    std::string relative = to_utf8_lossy(entry.relative());
    auto fd = open_walked_file(entry);
    auto text = fd ? read_regular_file(fd->get(), kMaxSkillFileBytes) : Result<std::string>(fail(fd.error()));
    if (!text) {
      if (no_longer_a_regular_file(text.error())) return true;
      if (text.error().message == os_error(EFBIG).message) {
        std::fprintf(stderr, "project skills: skipped %s: longer than %zu bytes\n", relative.c_str(), kMaxSkillFileBytes);
        return true;
      }
      failure = text.error();
      return false;
    }
    if (!is_valid_utf8(*text)) {
      failure = Error{"stream did not contain valid UTF-8", nullptr};
      return false;
    }
    std::string name = "project-skill";
    std::string_view parent = entry.path.substr(0, entry.path.rfind('/'));
    if (auto slash = parent.rfind('/'); slash != std::string_view::npos) {
      std::string_view dir_name = parent.substr(slash + 1);
      if (!dir_name.empty() && is_valid_utf8(dir_name)) name = std::string(dir_name);
    }
    std::string description(kDefaultDescription);
    auto front = parse_skill_front_matter(*text);
    if (front.name) name = *front.name;
    if (front.description) description = *front.description;
    skills.push_back(ProjectSkill{
        std::move(name), description + " Read on demand with read_skill path '" + relative + "'."});
    return skills.size() < kMaxProjectSkills;
  });
  if (failure) return fail(failure->message);
  return skills;
}

}  // namespace quarrin
