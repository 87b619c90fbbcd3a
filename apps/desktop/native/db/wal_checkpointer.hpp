// Copies a store's write-ahead log back into its database file on a thread and a connection of
// its own, so that no commit waits for that copy.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quarrin::db_detail {

class WalCheckpointer {
 public:
  // Once a commit on `writer` leaves at least `pages` pages in the log, a passive checkpoint runs
  // on the checkpointer's own connection to the same file (it waits for no reader or writer, and
  // the writer starts the log over once all of it has been copied); while the log is not started
  // over, the next pass comes only once it has grown by `pages` more, so a stream of small
  // commits costs one pass (and one sync of the file) per `pages` pages, not one per commit. At
  // `inline_pages` (the thread could not keep up, or commits never let a pass reach the end of
  // the log) the committing connection copies the rest of the log itself, as SQLite's own
  // automatic checkpoint does, and the log starts over. Replaces `writer`'s automatic checkpoint;
  // a store without a log file (in memory) keeps it. `writer` must outlive the checkpointer.
  WalCheckpointer(sqlite3* writer, int pages, int inline_pages);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // How many checkpoints the thread has run (for tests).
  std::uint64_t checkpoints() const;

 private:
  static int on_commit(void* self, sqlite3* connection, const char* schema, int pages);
  void run();

  sqlite3* own_ = nullptr;
  int pages_, inline_pages_;
  // The log's length at which a commit wakes the thread; read and written only by the commits
  // on the writer (which its owner serialises).
  int next_wake_;
  // The log's length after the last commit, and whether the thread's last pass found nothing
  // added after it (then the next commit starts the log over).
  std::atomic<int> log_pages_{0};
  std::atomic<bool> whole_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false, stopping_ = false;
  std::uint64_t checkpoints_ = 0;
  std::thread thread_;
};

}  // namespace quarrin::db_detail
