// The user's global excludes file as git finds it, for the project walk. Asking git costs a
// process or two (tens of milliseconds from a large program), so the answer is kept, per folder,
// while the configuration files that git read (and the environment it read them under) stay as
// they were, by their times and sizes.
#pragma once

#include <string>

namespace quarrin {

// core.excludesFile as git reads it in `root` from its configuration (system, global or
// GIT_CONFIG_GLOBAL, the repository's own, includes and all), else git's default place. Empty
// when there is none. A relative path is relative to the repository's top, as it is for git.
std::string global_excludes_path(const std::string& root);

}  // namespace quarrin
