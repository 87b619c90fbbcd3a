// The check that a git folder lying in the project keeps git in the project: git follows every
// link it meets in its folder (the index, HEAD, refs, the object store, packs, packed-refs, the
// configuration, info/) and borrows the object stores that objects/info/alternates names, so a
// folder in the project can hand git another repository's files. The git runner calls it before
// git runs on such a folder.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "tools/project_path.hpp"

namespace quarrin {

// Proves through the path resolver that everything git reads from the git folder `git_dir` and
// its common folder `common_dir` (paths below `root`, resolved, without links) lies in the
// project: every link in either folder, at any depth, leads to a place in the project (a folder it
// leads to is looked through the same way), and every object store that objects/info/alternates
// names, as far as git follows them, is a folder in the project looked through the same way. The
// hooks and the git-lfs store are passed over: no read-only run reads them.
// Fails with "the repository's git folder is outside the project: <entry>" for the first entry
// met that leads out (a folder's entries are met in name order), <entry> being its canonical path
// in the project; with the system's error when a folder or link cannot be looked at.
Result<void> check_git_folder(const ProjectRoot& root, std::string_view git_dir, std::string_view common_dir);

}  // namespace quarrin
