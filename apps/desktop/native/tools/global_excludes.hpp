// The user's global excludes file as git finds it, for the project walk. Asking git costs a
// process or two (tens of milliseconds from a large program), so the answer is kept, per folder,
// while the configuration files that git read or would read (included ones, and the targets of
// includes that do not exist yet) and the environment it read them under stay as they were, by
// their times and sizes. A question that git did not answer in time is not asked again for a
// short while. Of many kept answers, the one used longest ago goes first.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace quarrin {

// How long all the questions of one walk may take together (each is cut off at what is left);
// past it, a repository's answer is git's default place.
inline constexpr std::chrono::seconds kConfigQuestionsLimit{3};

// core.excludesFile as git reads it in `root` from its configuration (system, global or
// GIT_CONFIG_GLOBAL, the repository's own, includes and all), else git's default place. Empty
// when there is none. A relative path is relative to the repository's top, as it is for git.
// Git is asked only until `deadline`. A git that could not be started here (no descriptor or
// memory left) fails the question, and nothing is kept of it: its answer would be a guess, and a
// search by the wrong file would leave out files, or show ignored ones, as complete.
Result<std::string> global_excludes_path(const std::string& root, std::chrono::steady_clock::time_point deadline =
                                                                      std::chrono::steady_clock::now() + kConfigQuestionsLimit);

}  // namespace quarrin
