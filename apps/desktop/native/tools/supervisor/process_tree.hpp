// Process trees as /proc shows them, and their ending: one scan gives every process with its
// parent and session, a tree is taken whole from such a scan, and ending it stops every member
// before any is killed, so that no member can start another between the two steps. Used by the
// supervisor for the tree beneath it and by the application for a tree whose supervisor is gone.
// Plain libc and the standard library only: the supervisor is a small static program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace quarrin {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  bool zombie = false;  // ended, waiting for its parent to reap it
  unsigned long long start = 0;  // its start, in clock ticks after the system's boot
};

// Every process that /proc lists (threads excluded); a process that ends during the scan may be
// missing.
std::vector<ProcessEntry> scan_processes();

// The entry of one process; none when it is gone (a zombie that is not yet reaped is there).
bool read_process(pid_t pid, ProcessEntry& entry);

// The processes of `table` that `is_root` picks and every process beneath them (by the parent
// links of the scan), zombies left out: each pid once.
std::vector<pid_t> tree_of(const std::vector<ProcessEntry>& table,
                           const std::function<bool(const ProcessEntry&)>& is_root);

struct KillRound {
  std::size_t killed = 0;   // SIGKILL was delivered
  std::size_t refused = 0;  // not ours to signal (EPERM): a set-user-id program, for instance
};

// SIGSTOP to every process of `pids`, then SIGKILL to every one. A process that has gone
// meanwhile counts as neither.
KillRound stop_then_kill(const std::vector<pid_t>& pids);

}  // namespace quarrin
