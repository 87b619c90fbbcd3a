// Test support for the tests of the git runner and its callers. Used only by *_test.cpp files.
#pragma once

#include "tools/git.hpp"

namespace quarrin::testing {

// For its lifetime, git runs without the kernel's confinement: for tests whose stand-in for git
// (a script in front of the real one on PATH) keeps its log, or reads what it is to do, outside
// the project, which a confined run may not.
struct UnconfinedGit {
  UnconfinedGit() { set_git_confinement(false); }
  ~UnconfinedGit() { set_git_confinement(true); }
  UnconfinedGit(const UnconfinedGit&) = delete;
  UnconfinedGit& operator=(const UnconfinedGit&) = delete;
};

}  // namespace quarrin::testing
