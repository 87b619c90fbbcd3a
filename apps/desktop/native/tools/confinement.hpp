// The kernel's confinement of what a child may open (Landlock): a ruleset made here from open
// handles, which the process layer has the child take on right before its program starts
// (ProcessOptions::confine_fd). A rule is bound to the file or folder a handle holds, never to a
// path, so a link or a folder swapped in later leads nowhere the rules did not name. Once confined,
// the child opens nothing else, for reading, writing or running; descriptors it already holds (its
// pipes) stay usable.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "tools/file_io.hpp"

namespace quarrin {

// The version of the confinement that the running kernel offers; 0 where it offers none (too old,
// or switched off at boot).
int confinement_version();

// What a place lets the confined child do beneath it (in a folder) or with it (a file).
enum PlaceRights : unsigned { kMayRead = 1, kMayRun = 2, kMayWrite = 4 };

struct AllowedPlace {
  int fd = -1;  // an open folder or file; it stays the caller's
  unsigned rights = kMayRead;
};

// A ruleset that lets the child that takes it on only read (list, run, write, as each place says)
// what lies beneath the given places. Fails with the system's error where the kernel has no
// confinement or refuses a rule.
Result<UniqueFd> make_confinement(const std::vector<AllowedPlace>& places);

}  // namespace quarrin
