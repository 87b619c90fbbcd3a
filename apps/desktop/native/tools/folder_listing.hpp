// The listing of one project folder: read to its end through a handle from the path resolver's
// guard, then proved, by finding the same folder again through the guard, to be the listing of
// a folder that stood inside the project. The walk and list_directory both list through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.hpp"
#include "tools/file_io.hpp"

namespace quarrin {

// One entry of a folder (never "." or "..").
struct FolderEntry {
  std::string name;
  unsigned char type = 0;  // DT_REG, DT_DIR, DT_LNK, ...; read from the entry where the listing gives none
  ino_t ino = 0;
  std::uint64_t size = 0;  // the entry's own size (a link's for a link), read only when asked for
};

// How a folder is reached through the guard. `open(name, flags)` opens `name` below the folder
// ("" for the folder itself) afresh, from the root or from a folder that the caller keeps;
// `base_in_place`, when set, tells whether that kept folder still stands where the guard finds it
// from the root (asked after the reading, right before and right after the folder's own place).
// `stopped`, when set, is asked every so many entries: once it says so, the listing ends as
// failed with kListingStopped. `opened`, when set, is given each handle that a reading goes
// through, right after its open and before anything is read from it.
struct FolderAccess {
  std::function<Result<UniqueFd>(std::string_view name, int flags)> open;
  std::function<bool()> base_in_place;
  std::function<bool()> stopped;
  std::function<void(int fd)> opened;
};

inline constexpr std::string_view kListingStopped = "the listing was stopped";

struct FolderListing {
  enum class State {
    whole,   // every entry that lasted through the reading, of the folder found in place after it
    absent,  // the folder could not be opened (`errnum` says why) or was gone from its place after
    failed,  // it could not be read whole: `error` says why
  };
  State state = State::absent;
  std::vector<FolderEntry> entries;
  dev_t dev = 0;  // the folder's device and inode (whole)
  ino_t ino = 0;
  UniqueFd fd;    // whole: the handle it was read through (O_RDONLY | O_DIRECTORY)
  int errnum = 0;
  Error error;
};

// Lists the folder that `access` reaches, reading each entry's metadata when `with_metadata`
// (else only where the listing gives no type); `buffer` is reused between calls. A listing counts
// once it has been read to its end and the guard finds the same folder (device and inode) in its
// place afterwards, with its entries unchanged meanwhile (its change time). One that changed is
// read again; when it keeps changing, the last reading counts only where no folder among its
// entries came, went or was renamed between the last two readings, and then with only the other
// entries that the guard still finds: a file made or removed meanwhile may be in it or not, but
// no folder is missing from it for having been renamed away and back. Otherwise it fails with
// "it kept changing while it was read".
FolderListing list_folder(const FolderAccess& access, bool with_metadata, std::vector<char>& buffer);

}  // namespace quarrin
