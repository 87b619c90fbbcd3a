// The /proc scan and the stop-then-kill round of process_tree.hpp.
#include "tools/supervisor/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace quarrin {
namespace {

// Reads /proc/<pid>/stat: "pid (comm) S ppid pgrp session ..."; the name may hold any byte, so
// the fields are taken after its last ')'.
bool read_stat(const char* pid_text, ProcessEntry& entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  // Reads at most 1023 bytes in one call, which leaves room for the NUL written below.
  ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // A failed or empty read, for instance from a process that ended after the open, gives no entry.
  if (length <= 0) return false;
  text[length] = '\0';
  char* paren = std::strrchr(text, ')');
  if (!paren) return false;
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  unsigned long long start = 0;
  // state ppid pgrp session, then 14 fields up to the start time (the 22nd field of the line).
  if (std::sscanf(paren + 1, " %c %ld %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &state, &ppid, &pgrp, &session, &start) != 5) {
    return false;
  }
  entry.ppid = static_cast<pid_t>(ppid);
  entry.sid = static_cast<pid_t>(session);
  // 'X' counts with 'Z', so tree_of leaves out both dead and unreaped processes.
  entry.zombie = state == 'Z' || state == 'X';
  entry.start = start;
  return true;
}

}  // namespace

bool read_process(pid_t pid, ProcessEntry& entry) {
  char text[24];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
  entry.pid = pid;
  return read_stat(text, entry);
}

std::vector<ProcessEntry> scan_processes() {
  std::vector<ProcessEntry> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* item = ::readdir(dir)) {
    const char* name = item->d_name;
    // Only names that start with a nonzero digit can be pids, which skips "self", "." and the
    // like; the end check below also rejects names such as "12a".
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0') continue;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(pid);
    // A process that ended between readdir and open fails here and is left out of the table.
    if (read_stat(name, entry)) table.push_back(entry);
  }
  ::closedir(dir);
  return table;
}

std::vector<pid_t> tree_of(const std::vector<ProcessEntry>& table,
                           const std::function<bool(const ProcessEntry&)>& is_root) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::unordered_map<pid_t, bool> in_tree;
  std::vector<pid_t> tree;
  for (const auto& entry : table) {
    if (entry.zombie) continue;
    // Children are keyed by parent pid from this one scan, so all links come from the same
    // snapshot.
    children[entry.ppid].push_back(entry.pid);
    if (is_root(entry) && !in_tree[entry.pid]) {
      in_tree[entry.pid] = true;
      tree.push_back(entry.pid);
    }
  }
  // A breadth-first walk by index, because push_back may reallocate while the size grows. For
  // example, roots {10}, children[10]={11,12} and children[11]={13} give 10, 11, 12, 13.
  for (std::size_t next = 0; next < tree.size(); ++next) {
    auto found = children.find(tree[next]);
    if (found == children.end()) continue;
    for (pid_t child : found->second) {
      if (in_tree[child]) continue;
      in_tree[child] = true;
      tree.push_back(child);
    }
  }
  return tree;
}

KillRound stop_then_kill(const std::vector<pid_t>& pids) {
  // Every member is stopped before any is killed. The stop results go unchecked, because the kill
  // loop counts each pid.
  for (pid_t pid : pids) ::kill(pid, SIGSTOP);
  KillRound round;
  for (pid_t pid : pids) {
    if (::kill(pid, SIGKILL) == 0) {
      ++round.killed;
    } else if (errno == EPERM) {
      ++round.refused;
    }
  }
  return round;
}

}  // namespace quarrin
