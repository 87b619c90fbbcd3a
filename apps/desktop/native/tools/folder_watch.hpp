// Watches on the folders a walk stands in, so that a deep walk can tell in one system call that
// none of them has been moved or removed, where finding each again from the root would cost a
// lookup per level of its path. The walk keeps the watches; where none can be set it finds its
// folders again from the root instead.
#pragma once

#include <unordered_set>

#include "tools/file_io.hpp"

namespace quarrin {

class FolderWatch {
 public:
  // Watches the folder open at `fd` for being moved or removed: the watch's id, or -1 when it
  // cannot be set (no watch left, no /proc). A watch is proof only from its setting on: the
  // caller finds the folder in its place after it, and only then counts on `quiet`.
  int add(int fd);
  // Ends a watch that `add` set.
  void remove(int id);
  // True while no watched folder has been moved or removed since its watch was set, nor any such
  // notice lost. A rename is noticed before its call returns; once false, false for good.
  bool quiet();

 private:
  UniqueFd notices_;
  std::unordered_set<int> active_;
  bool moved_ = false;
};

// Watches on every folder that a walk has listed, for a folder moved into or out of any of them:
// what can carry files past a walk, from a folder not yet listed into one already left, or put
// another folder at a name that a listing gave. Files moved, made or removed do not count.
class FolderMoves {
 public:
  // Watches the folder open at `fd` from now on; false when the watch cannot be set.
  bool add(int fd);
  // True while no folder has been moved into or out of a watched one since its watch was set,
  // nor any notice lost; once false, false for good.
  bool quiet();

 private:
  UniqueFd notices_;
  bool moved_ = false;
};

}  // namespace quarrin
