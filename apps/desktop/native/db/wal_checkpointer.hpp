// Copies a store's write-ahead log back into its database file on a thread and a connection of
// its own, so that no commit waits for that copy.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quarrin::db_detail {

class WalCheckpointer {
 public:
  // Once a commit on `writer` leaves at least `pages` pages in the log, a passive checkpoint runs
  // on the checkpointer's own connection to the same file (it waits for no reader or writer, and
  // the writer starts the log over once all of it has been copied). At `inline_pages` (the
  // thread could not keep up) the committing connection copies the log itself, as SQLite's own
  // automatic checkpoint does. Replaces `writer`'s automatic checkpoint; a store without a log
  // file (in memory) keeps it. `writer` must outlive the checkpointer.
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
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false, stopping_ = false;
  std::uint64_t checkpoints_ = 0;
  std::thread thread_;
};

}  // namespace quarrin::db_detail
