// Project skills: the "SKILL.md" files of a project, offered to the agent service in "task.start"
// by name and a one-line description that points to the file for `read_skill`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin {

struct ProjectSkill {
  std::string name;
  std::string description;

  friend bool operator==(const ProjectSkill&, const ProjectSkill&) = default;
};

// {"description", "name"}.
Json project_skill_to_value(const ProjectSkill& skill);

struct SkillFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// The name and description that a leading "---" block sets. The block ends at the first later
// line that is exactly "---" (or at the end of the text); values are trimmed of white space and
// then of double quotes; a later line overrides an earlier one.
SkillFrontMatter parse_skill_front_matter(std::string_view text);

inline constexpr std::size_t kMaxProjectSkills = 100;
// The most of one skill file that is read: only its front matter is used, and a file is input
// from outside. A longer one is skipped, with a line on standard error that names it.
inline constexpr std::size_t kMaxSkillFileBytes = 1024 * 1024;

// Walks the canonical project root (project walk filter, ignore rules, depth at most 5, links not
// followed) and returns one skill per regular file named exactly "SKILL.md", in walk order, at
// most 100; one that is no regular file any more when it is read (a link, a folder, a pipe) is
// passed over as well, and so is one longer than kMaxSkillFileBytes (noted on standard error). Blocking: run it on the blocking pool. Fails with the operating system's
// message when the root cannot be opened or a skill file cannot be read, and with
// "stream did not contain valid UTF-8" for a file that is not UTF-8.
Result<std::vector<ProjectSkill>> collect_project_skills(std::string_view project_root);

}  // namespace quarrin
