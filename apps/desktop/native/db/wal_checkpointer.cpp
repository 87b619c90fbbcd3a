// The store's checkpointer: a thread with a connection of its own that copies the write-ahead log
// back into the database file when a commit finds the log long, so that the commit returns first.
#include "db/wal_checkpointer.hpp"

#include <string>

namespace quarrin::db_detail {

WalCheckpointer::WalCheckpointer(sqlite3* writer, int pages, int inline_pages)
    : pages_(pages), inline_pages_(inline_pages), next_wake_(pages) {
  const char* file = sqlite3_db_filename(writer, "main");
  if (file == nullptr || *file == '\0' || sqlite3_db_readonly(writer, "main") != 0) return;
  // Only a store in WAL mode has a log to copy.
  sqlite3_stmt* statement = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(writer, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    wal = text != nullptr && std::string(text) == "wal";
  }
  sqlite3_finalize(statement);
  if (!wal) return;
  // A new connection learns that the file is in WAL mode (and finds its log) only once it reads.
  if (sqlite3_open_v2(file, &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(own_, "SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(own_);
    own_ = nullptr;
    return;
  }
  thread_ = std::thread([this] { run(); });
  sqlite3_wal_hook(writer, &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_close_v2(own_);
}

std::uint64_t WalCheckpointer::checkpoints() const {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

int WalCheckpointer::on_commit(void* self, sqlite3* connection, const char* schema, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  // The last pass left the whole log in the file: this commit has started it over.
  if (checkpointer->whole_.exchange(false)) checkpointer->next_wake_ = checkpointer->pages_;
  checkpointer->log_pages_ = pages;
  if (pages >= checkpointer->inline_pages_) {
    sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= checkpointer->next_wake_) {
    checkpointer->next_wake_ = pages + checkpointer->pages_;
    {
      std::lock_guard lock(checkpointer->mutex_);
      checkpointer->wanted_ = true;
    }
    checkpointer->wake_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    int log = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(own_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    // Nothing was added while it copied: the next commit starts the log over.
    whole_ = rc == SQLITE_OK && copied >= log_pages_;
    lock.lock();
    ++checkpoints_;
  }
}

}  // namespace quarrin::db_detail
