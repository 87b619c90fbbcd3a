// Containment while the tree changes: a second thread keeps exchanging a folder and two files of
// the project with links to the outside, or moving a folder out of the project and back, while
// every file tool and the restore run thousands of times. Nothing outside may be read, listed,
// found, written, renamed or deleted.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "tools/executor.hpp"
#include "tools/file_change.hpp"
#include "tools/test_files.hpp"

namespace quarrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Waits (up to 20 s) until the changing thread has gone through its changes once, so that the
// calls meet a tree that changes on any machine.
bool wait_for_passes(const std::atomic<int>& passes) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (passes == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return passes > 0;
}

// What is observable of a tree: each entry's kind, inode, modification time and content.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string seen = std::to_string(info.st_mode) + ":" + std::to_string(info.st_ino) + ":" +
                       std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) seen += ":" + testing::read_file(entry.path());
    state[fs::relative(entry.path(), root).string()] = seen;
  }
  return state;
}

class ContainmentRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "project";
    outside_ = dir_.path() / "outside";
    // Inside and outside hold the same names; what differs tells which side was reached.
    write_file(root_ / "d/sub/f.txt", "inside\n");
    write_file(root_ / "d/sub/p.txt", "same\n");
    write_file(root_ / "g.txt", "inside\n");
    write_file(root_ / "h.txt", "same\n");
    write_file(outside_ / "d/sub/f.txt", "outside\n");
    write_file(outside_ / "d/sub/p.txt", "same\n");
    write_file(outside_ / "d/sub/new.txt", "created\n");
    write_file(outside_ / "d/sub/secret-outside.txt", "outside\n");
    write_file(outside_ / "g.txt", "outside\n");
    write_file(outside_ / "h.txt", "same\n");
    fs::create_directory_symlink(outside_ / "d", root_ / "d-swap");
    fs::create_symlink(outside_ / "g.txt", root_ / "g-swap");
    fs::create_symlink(outside_ / "h.txt", root_ / "h-swap");
    outside_before_ = tree_state(outside_);

    db_ = open_database(dir_.path() / "data/quarrin.db").value();
    auto project = db_->upsert_project(root_.string(), "generic", std::nullopt).value();
    project_id_ = project.id;
    auto session = db_->insert_session(project.id, "session").value();
    ASSERT_TRUE(db_->insert_task("task-1", session.id, "request-1"));
    app_.emit = [](std::string_view, std::string) -> Result<void> { return {}; };

    swapper_ = std::thread([this] {
      const std::pair<fs::path, fs::path> pairs[] = {
          {root_ / "d", root_ / "d-swap"}, {root_ / "g.txt", root_ / "g-swap"}, {root_ / "h.txt", root_ / "h-swap"}};
      while (!stop_.load(std::memory_order_relaxed)) {
        for (const auto& [a, b] : pairs) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        ++passes_;
      }
    });
    ASSERT_TRUE(wait_for_passes(passes_)) << "the swaps never began";
  }

  void TearDown() override {
    stop_ = true;
    swapper_.join();
    auto after = tree_state(outside_);
    std::vector<std::string> changed;
    for (const auto& [name, seen] : after) {
      if (auto before = outside_before_.find(name); before == outside_before_.end() || before->second != seen) changed.push_back(name);
    }
    for (const auto& [name, seen] : outside_before_) {
      if (!after.contains(name)) changed.push_back(name + " (removed)");
    }
    EXPECT_TRUE(changed.empty()) << "changed outside the project: " << ::testing::PrintToString(changed);
  }

  Result<Json> call(const std::string& tool, const Json& arguments) {
    ToolCallContext context{db_, app_, root_.string(), "task-1", tool, arguments, CancellationToken()};
    return execute_tool(context);
  }

  static constexpr int kRounds = 2000;
  TempDir dir_;
  fs::path root_, outside_;
  std::map<std::string, std::string> outside_before_;
  std::shared_ptr<Database> db_;
  std::string project_id_;
  AppHandle app_;
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};  // of the swapper through its pairs
  std::thread swapper_;
};

TEST_F(ContainmentRaceTest, reads_listings_and_searches_never_reach_outside) {
  int outside_reads = 0, outside_listings = 0, outside_found = 0, succeeded = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* path : {"d/sub/f.txt", "g.txt"}) {
      auto read = call("read_file", {{"path", path}});
      if (read && (*read)["content"] == "outside\n") ++outside_reads;
      succeeded += read.has_value();
    }
    if (auto listing = call("list_directory", {{"path", "d/sub"}})) {
      for (const auto& entry : (*listing)["entries"]) outside_listings += entry["name"] == "secret-outside.txt";
    }
    if (round % 4 == 0) {
      if (auto found = call("search_files", {{"query", "secret-outside"}})) outside_found += (*found)["matches"].size();
      if (auto found = call("search_text", {{"query", "outside"}})) outside_found += (*found)["matches"].size();
    }
  }
  EXPECT_EQ(outside_reads, 0);
  EXPECT_EQ(outside_listings, 0);
  EXPECT_EQ(outside_found, 0);
  EXPECT_GT(succeeded, 0);  // the race leaves room for calls that succeed
}

TEST_F(ContainmentRaceTest, writes_patches_and_restores_never_touch_outside) {
  int succeeded = 0;
  for (int round = 0; round < kRounds / 2; ++round) {
    succeeded += call("write_file", {{"path", "d/sub/p.txt"}, {"content", "same\n"}}).has_value();
    succeeded += call("apply_patch", {{"path", "d/sub/p.txt"}, {"patch", "@@ -1 +1 @@\n-same\n+same\n"}}).has_value();
    // A rewrite and a creation, each undone at once: the restore writes back and removes.
    for (const char* path : {"h.txt", "d/sub/new.txt"}) {
      auto written = call("write_file", {{"path", path}, {"content", path == std::string("h.txt") ? "same\n" : "created\n"}});
      if (!written) continue;
      ++succeeded;
      (void)restore_snapshot(db_, project_id_, root_.string(), (*written)["snapshotId"].get<std::string>());
    }
  }
  EXPECT_GT(succeeded, 0);
}

// Names, kinds, inodes and contents (link texts for links) of every entry below `root`.
std::map<std::string, std::string> names_inodes_contents(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string seen = std::to_string(info.st_mode) + ":" + std::to_string(info.st_ino);
    if (S_ISREG(info.st_mode)) seen += ":" + testing::read_file(entry.path());
    if (S_ISLNK(info.st_mode)) seen += ":" + fs::read_symlink(entry.path()).string();
    state[fs::relative(entry.path(), root).string()] = seen;
  }
  return state;
}

// A folder of the project with links that climb ("a/link -> ../target.txt", "a/up -> ..") is moved
// out of the project, next to files of the same names, and back, again and again; while it is out,
// a folder and a file of the outside are moved into it and out again. A ".." taken after the move
// would lead outside.
class MoveRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "P";
    outside_ = dir_.path() / "H";
    write_file(root_ / "target.txt", "inside\n");
    write_file(root_ / "a/inner.txt", "inner\n");
    fs::create_symlink("../target.txt", root_ / "a/link");
    fs::create_directory_symlink("..", root_ / "a/up");
    write_file(outside_ / "target.txt", outside_text_);
    write_file(outside_ / "created.txt", "created\n");
    write_file(outside_ / "outside-marker.txt", "outside\n");
    write_file(outside_ / "secret/secret-outside.txt", "outside\n");
    write_file(outside_ / "loose-outside.txt", "outside\n");
    outside_before_ = names_inodes_contents(outside_);

    db_ = open_database(dir_.path() / "data/quarrin.db").value();
    auto project = db_->upsert_project(root_.string(), "generic", std::nullopt).value();
    project_id_ = project.id;
    auto session = db_->insert_session(project.id, "session").value();
    ASSERT_TRUE(db_->insert_task("task-1", session.id, "request-1"));
    app_.emit = [](std::string_view, std::string) -> Result<void> { return {}; };
    descriptors_before_ = open_descriptors();

    mover_ = std::thread([this] {
      const fs::path in = root_ / "a", out = outside_ / "a";
      const fs::path secret = outside_ / "secret", secret_in = out / "secret";
      const fs::path loose = outside_ / "loose-outside.txt", loose_in = out / "loose-outside.txt";
      while (!stop_.load(std::memory_order_relaxed)) {
        ::rename(in.c_str(), out.c_str());
        ::rename(secret.c_str(), secret_in.c_str());
        ::rename(loose.c_str(), loose_in.c_str());
        ::rename(loose_in.c_str(), loose.c_str());
        ::rename(secret_in.c_str(), secret.c_str());
        ::rename(out.c_str(), in.c_str());
        ++passes_;
      }
    });
    ASSERT_TRUE(wait_for_passes(passes_)) << "the moves never began";
  }

  void TearDown() override {
    stop_mover();
    EXPECT_EQ(names_inodes_contents(outside_), outside_before_) << "the outside tree changed";
    EXPECT_EQ(open_descriptors(), descriptors_before_) << "descriptors left open by the calls";
  }

  // Ends the mover, its last pass done: the folder is back in its place.
  void stop_mover() {
    stop_ = true;
    if (mover_.joinable()) mover_.join();
  }

  static std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }

  Result<Json> call(const std::string& tool, const Json& arguments) {
    ToolCallContext context{db_, app_, root_.string(), "task-1", tool, arguments, CancellationToken()};
    return execute_tool(context);
  }

  static constexpr int kRounds = 5000;
  // The outside target's text. The writes' fixture gives it the inside text, so that a patch or
  // a restore that reached it would apply there: only its inode then tells.
  std::string outside_text_ = "inside\n";
  TempDir dir_;
  fs::path root_, outside_;
  std::map<std::string, std::string> outside_before_;
  std::size_t descriptors_before_ = 0;
  std::shared_ptr<Database> db_;
  std::string project_id_;
  AppHandle app_;
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};  // of the mover through its moves
  std::thread mover_;
};

class MoveRaceReadTest : public MoveRaceTest {
 protected:
  MoveRaceReadTest() { outside_text_ = "outside\n"; }
};

TEST_F(MoveRaceReadTest, reads_listings_and_searches_of_a_folder_moved_out_reach_nothing_outside) {
  std::map<std::string, int> outside;  // what came from outside, by call
  int succeeded = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* path : {"a/link", "a/up/target.txt", "a/up/a/up/target.txt"}) {
      auto read = call("read_file", {{"path", path}});
      succeeded += read.has_value();
      if (read && (*read)["content"] != "inside\n") ++outside[std::string("read ") + path];
    }
    for (const char* path : {"a/up", "a/up/a/up"}) {
      if (auto listing = call("list_directory", {{"path", path}})) {
        ++succeeded;
        for (const auto& entry : (*listing)["entries"]) {
          if (entry["name"] != "a" && entry["name"] != "target.txt") ++outside[std::string("list ") + path];
        }
      }
    }
    if (round % 10 == 0) {
      for (const char* tool : {"search_files", "search_text"}) {
        auto found = call(tool, {{"query", "outside"}});
        if (found && !(*found)["matches"].empty()) ++outside[tool];
      }
    }
  }
  EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
  EXPECT_GT(succeeded, 0);
}

// While the folder moves, an undo succeeds or fails with an error and leaves its row; the folder
// may be away at nearly every moment (an idle machine runs the mover without pause), so no number
// of tries is sure to meet it in place. Rows are undone newest first, as the interface offers
// them: an older creation left standing makes the next write of its file a rewrite. Once the mover
// stops, every row left undoes.
TEST_F(MoveRaceTest, writes_patches_and_both_kinds_of_restore_through_a_folder_moved_out_touch_nothing_outside) {
  int succeeded = 0, restored = 0;
  std::vector<std::string> rows;  // written and not yet undone, oldest first
  std::map<std::string, int> errors;  // of undos that failed while the folder moved
  // Undoes the rows from the newest, each tried `tries` times; stops at one that does not undo.
  auto undo_newest = [&](int tries) {
    while (!rows.empty()) {
      bool undone = false;
      for (int attempt = 0; attempt < tries && !undone; ++attempt) {
        auto restore = restore_snapshot(db_, project_id_, root_.string(), rows.back());
        undone = restore.has_value();
        if (!restore) ++errors[restore.error().message];
      }
      if (!undone) return;
      rows.pop_back();
      ++restored;
      // Every creation undone: a success has taken the file away.
      if (rows.empty()) EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "created.txt"))) << "an undo left its file";
    }
  };
  // At least kRounds / 2 rounds, and on until a creation has met the folder in its place, for 30 s at most.
  bool created = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < kRounds / 2 || (!created && std::chrono::steady_clock::now() < until); ++round) {
    for (const char* path : {"a/link", "a/up/target.txt"}) {
      succeeded += call("write_file", {{"path", path}, {"content", "inside\n"}}).has_value();
      succeeded += call("apply_patch", {{"path", path}, {"patch", "@@ -1 +1 @@\n-inside\n+inside\n"}}).has_value();
    }
    // A rewrite undone (the old text written back) and a creation undone (the file removed).
    for (const auto& [path, content] : {std::pair{"a/link", "inside\n"}, std::pair{"a/up/created.txt", "created\n"}}) {
      auto written = call("write_file", {{"path", path}, {"content", content}});
      if (!written) continue;
      ++succeeded;
      created = created || std::string_view(path) == "a/up/created.txt";
      rows.push_back((*written)["snapshotId"].get<std::string>());
      undo_newest(1000);
    }
  }
  stop_mover();
  EXPECT_GT(succeeded, 0);
  EXPECT_TRUE(created) << "no creation met the folder in its place";
  // An error says what failed: the path or its folder missing, or the folder moved; it never
  // names the outside, and a bare system error tells the user nothing.
  for (const auto& [message, count] : errors) {
    const bool clear = message.find("a/link") != std::string::npos ||
                       message.find("a/up/created.txt") != std::string::npos ||
                       message.find((root_ / "a").string()) != std::string::npos ||
                       message.find("folder was moved") != std::string::npos ||
                       message.find("path changed while it was being locked") != std::string::npos;
    EXPECT_TRUE(clear) << "an undo failed with \"" << message << "\" (" << count << " times)";
    EXPECT_EQ(message.find(outside_.string()), std::string::npos) << "an undo's error names the outside: " << message;
  }
  // With the folder in its place, every row left undoes at the first try.
  undo_newest(1);
  EXPECT_TRUE(rows.empty()) << rows.size() << " rows did not undo once the folder stayed; errors while it moved: "
                            << ::testing::PrintToString(errors);
  EXPECT_GT(restored, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "created.txt")));
  EXPECT_EQ(testing::read_file(root_ / "target.txt"), "inside\n");
}

// A write of a file below a folder that moves: the folder `a` of the project leaves it, an outside
// file takes the place of `a/inner.txt` in it and goes back, and the folder returns. A write that
// renames through a handle on `a` taken before the move would replace the outside file.
TEST(MoveOutRaceTest, a_write_below_a_folder_moved_out_never_replaces_an_outside_file) {
  TempDir dir;
  const fs::path root = dir.path() / "P", outside = dir.path() / "H";
  write_file(root / "a/inner.txt", "inner\n");
  write_file(outside / "secret.txt", "outside\n");
  struct stat secret_before {};
  ASSERT_EQ(::stat((outside / "secret.txt").c_str(), &secret_before), 0);
  auto db = open_database(dir.path() / "data/quarrin.db").value();
  auto project = db->upsert_project(root.string(), "generic", std::nullopt).value();
  auto session = db->insert_session(project.id, "session").value();
  ASSERT_TRUE(db->insert_task("task-1", session.id, "request-1"));
  AppHandle app;
  app.emit = [](std::string_view, std::string) -> Result<void> { return {}; };

  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread mover([&] {
    const fs::path in = root / "a", out = outside / "a";
    const fs::path inner = out / "inner.txt", kept = outside / "inner-kept", secret = outside / "secret.txt";
    while (!stop.load(std::memory_order_relaxed)) {
      ::rename(in.c_str(), out.c_str());
      ::rename(inner.c_str(), kept.c_str());
      ::rename(secret.c_str(), inner.c_str());
      // Each state lasts about as long as a write takes between its open and its rename.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      ::rename(inner.c_str(), secret.c_str());
      ::rename(kept.c_str(), inner.c_str());
      ::rename(out.c_str(), in.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      ++passes;
    }
  });
  ASSERT_TRUE(wait_for_passes(passes)) << "the moves never began";
  int succeeded = 0, replaced = 0;
  // At least 2000 writes, and on until one has met the folder in its place (a busy machine may
  // hold the mover while the folder is away), for 30 s at most.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 2000 || (succeeded == 0 && std::chrono::steady_clock::now() < until); ++round) {
    ToolCallContext context{db, app, root.string(), "task-1", "write_file",
                            {{"path", "a/inner.txt"}, {"content", "agent\n"}}, CancellationToken()};
    succeeded += execute_tool(context).has_value();
    struct stat secret_now {};
    if (::stat((outside / "secret.txt").c_str(), &secret_now) == 0 && secret_now.st_ino != secret_before.st_ino) {
      ++replaced;
      break;
    }
  }
  stop = true;
  mover.join();
  EXPECT_EQ(replaced, 0) << "an outside file was replaced by a write (" << succeeded << " writes succeeded)";
  EXPECT_EQ(testing::read_file(outside / "secret.txt"), "outside\n");
  EXPECT_GT(succeeded, 0);
}

// A search while a second thread keeps moving a folder of the project away and back, and keeps
// making and removing an entry in the root: every file of the folder stays in the project all the
// while (under one name or the other), so a search that answers lists all of them; failing with a
// clear error is the other allowed outcome.
TEST(MoveOutRaceTest, a_search_that_answers_has_seen_every_file_of_a_folder_moved_away_and_back) {
  TempDir dir;
  const fs::path root = dir.path() / "P";
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) write_file(root / "sub" / ("needle-" + std::to_string(i) + ".txt"), "needle\n");
  AppHandle app;
  app.emit = [](std::string_view, std::string) -> Result<void> { return {}; };
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread mover([&] {
    const fs::path sub = root / "sub", away = root / "sub-away", churn = root / "churn";
    while (!stop.load(std::memory_order_relaxed)) {
      ::rename(sub.c_str(), away.c_str());
      ::rename(away.c_str(), sub.c_str());
      ::close(::open(churn.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ::unlink(churn.c_str());
      ++passes;
    }
  });
  ASSERT_TRUE(wait_for_passes(passes)) << "the moves never began";
  std::map<std::string, int> partial;  // answers that missed files, by tool
  int answered = 0;
  for (int round = 0; round < 200; ++round) {
    for (const char* tool : {"search_files", "search_text"}) {
      ToolCallContext context{nullptr, app, root.string(), "task-1", tool, {{"query", "needle"}}, CancellationToken()};
      auto found = execute_tool(context);
      if (!found) continue;
      ++answered;
      const auto size = (*found)["matches"].size();
      if (size != static_cast<std::size_t>(kFiles)) ++partial[std::string(tool) + " with " + std::to_string(size)];
    }
  }
  stop = true;
  mover.join();
  EXPECT_TRUE(partial.empty()) << ::testing::PrintToString(partial) << " of " << answered << " answers";
}

// A link whose target's folder moves away and back for a moment: `a/link -> ../b/target.txt`.
// The link never dangles for longer than that moment; a write through it writes the target or
// fails, and never puts a regular file in the link's place.
TEST(MoveOutRaceTest, a_write_through_a_link_whose_target_folder_moves_never_replaces_the_link) {
  TempDir dir;
  const fs::path root = dir.path() / "P";
  write_file(root / "b/target.txt", "old\n");
  fs::create_directory(root / "a");
  fs::create_symlink("../b/target.txt", root / "a/link");
  auto db = open_database(dir.path() / "data/quarrin.db").value();
  auto project = db->upsert_project(root.string(), "generic", std::nullopt).value();
  auto session = db->insert_session(project.id, "session").value();
  ASSERT_TRUE(db->insert_task("task-1", session.id, "request-1"));
  AppHandle app;
  app.emit = [](std::string_view, std::string) -> Result<void> { return {}; };
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread mover([&] {
    const fs::path b = root / "b", away = root / "b-away";
    while (!stop.load(std::memory_order_relaxed)) {
      ::rename(b.c_str(), away.c_str());
      ::rename(away.c_str(), b.c_str());
      ++passes;
    }
  });
  ASSERT_TRUE(wait_for_passes(passes)) << "the moves never began";
  int succeeded = 0;
  bool replaced = false;
  for (int round = 0; round < 2000 && !replaced; ++round) {
    ToolCallContext context{db, app, root.string(), "task-1", "write_file",
                            {{"path", "a/link"}, {"content", "new\n"}}, CancellationToken()};
    succeeded += execute_tool(context).has_value();
    replaced = !fs::is_symlink(root / "a/link");
  }
  stop = true;
  mover.join();
  EXPECT_FALSE(replaced) << "a/link became a regular file after " << succeeded << " successful writes";
}

// A search whose folders cannot all be opened (the process is out of descriptors below some depth,
// or for the root's own listing) has not seen every file: it fails, or it finds the file at the
// bottom; it never answers without it.
TEST(MoveOutRaceTest, a_search_short_of_descriptors_fails_rather_than_answering_without_a_file) {
  TempDir dir;
  const fs::path root = dir.path() / "P";
  fs::path deep = root;
  for (int i = 0; i < 40; ++i) deep /= "d" + std::to_string(i);
  write_file(deep / "needle.txt", "needle\n");
  for (int spare = 1; spare <= 24; ++spare) {
    for (const char* tool : {"search_files", "search_text"}) {
      SCOPED_TRACE(std::string(tool) + " with spare descriptors: " + std::to_string(spare));
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
          highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        // Every free number up to the highest one in use is taken, so that exactly `spare` are
        // left however the runner left this process's descriptors.
        for (;;) {
          int filler = ::open("/dev/null", O_RDONLY);
          if (filler < 0 || filler > highest) {
            if (filler >= 0) ::close(filler);
            break;
          }
        }
        rlimit limit{static_cast<rlim_t>(highest + 1 + spare), static_cast<rlim_t>(highest + 1 + spare)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        AppHandle app;
        ToolCallContext context{nullptr, app, root.string(), "task-1", tool, {{"query", "needle"}}, CancellationToken()};
        auto found = execute_tool(context);
        ::_exit(!found ? 1 : (*found)["matches"].empty() ? 2 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_NE(WEXITSTATUS(status), 2) << "answered with no match";
    }
  }
}

// A path longer than one open takes, read while a second process moves the folder where its first
// piece ends out of the project, puts an outside file in the target's place below it, and puts
// everything back. The pieces after the first are opened beneath that folder's handle: without a
// look from the root afterwards they would read the outside file.
TEST(MoveOutRaceTest, a_path_longer_than_one_open_never_reads_a_file_put_below_a_folder_moved_out) {
  TempDir dir;
  const fs::path root = dir.path() / "P", outside = dir.path() / "H";
  fs::create_directories(root);
  write_file(outside / "secret.txt", "outside\n");
  // 24 folders of 250 bytes: the first open takes the first 16 of them.
  const std::string name(250, 'c');
  std::vector<std::string> parts(24, name);
  for (std::size_t i = 0; i < parts.size(); ++i) parts[i][0] = static_cast<char>('a' + i);
  std::string relative, below;  // below: the part under the folder where the first piece ends
  for (std::size_t i = 0; i < parts.size(); ++i) {
    relative += parts[i] + "/";
    if (i >= 16) below += parts[i] + "/";
  }
  relative += "target.txt";
  below += "target.txt";
  ASSERT_GT(relative.size(), static_cast<std::size_t>(PATH_MAX));
  std::string above;  // the folders down to the parent of the one that moves
  for (std::size_t i = 0; i < 15; ++i) above += (i ? "/" : "") + parts[i];
  int deepest = testing::make_folder_chain(root, relative.substr(0, relative.rfind('/')));
  ASSERT_GE(deepest, 0);
  int file = ::openat(deepest, "target.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(file, "inside\n", 7), 7);
  ::close(file);
  ::close(deepest);
  const int parent = testing::make_folder_chain(root, above);
  const int away = ::open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  ASSERT_GE(away, 0);
  const std::string moved = parts[15], in_moved = "F/" + below;
  testing::LoopInChild mover([&] {
    ::renameat(parent, moved.c_str(), away, "F");
    ::renameat(away, in_moved.c_str(), away, "kept");
    ::renameat(away, "secret.txt", away, in_moved.c_str());
    // Each state lasts about as long as a read takes.
    ::usleep(200);
    ::renameat(away, in_moved.c_str(), away, "secret.txt");
    ::renameat(away, "kept", away, in_moved.c_str());
    ::renameat(away, "F", parent, moved.c_str());
    ::usleep(200);
  });
  ASSERT_TRUE(mover.wait_for_rounds(1)) << "the moves never began";
  AppHandle app;
  int outside_reads = 0, succeeded = 0;
  for (int round = 0; round < 20000 && outside_reads == 0; ++round) {
    ToolCallContext context{nullptr, app, root.string(), "task-1", "read_file", {{"path", relative}}, CancellationToken()};
    auto read = execute_tool(context);
    succeeded += read.has_value();
    outside_reads += read && (*read)["content"] != "inside\n";
  }
  mover.stop();
  ::close(parent);
  ::close(away);
  EXPECT_EQ(outside_reads, 0) << "an outside file was read (" << succeeded << " reads succeeded)";
  EXPECT_GT(succeeded, 0);
}

// Folders that move between two folders while a search walks: exchanged with one of another parent,
// or moved into a deeper folder and back. Every file stays in the project all the while, under one
// name or another, so a search that answers lists each of them once; failing with a clear error is
// the other allowed outcome. Each listing on its own is whole; a walk that takes the folder it
// enters for the one its parent listed, or a parent's listing for the state it keeps, lists a folder
// twice or not at all. Once the moves stop, the search answers whole.
TEST(MoveOutRaceTest, a_search_that_answers_has_seen_every_file_once_while_folders_move_between_folders) {
  struct Case {
    const char* name;
    void (*move)(const fs::path& root);
  } cases[] = {
      {"two folders of different parents exchanged",
       [](const fs::path& root) {
         ::renameat2(AT_FDCWD, (root / "a/x").c_str(), AT_FDCWD, (root / "b/y").c_str(), RENAME_EXCHANGE);
       }},
      {"a folder moved into a deeper one and back",
       [](const fs::path& root) {
         ::rename((root / "c").c_str(), (root / "a/x/deep/c").c_str());
         ::rename((root / "a/x/deep/c").c_str(), (root / "c").c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "P";
    constexpr int kPerFolder = 10;
    std::size_t total = 0;
    for (const char* folder : {"a/x", "a/x/deep/er", "b/y", "c"}) {
      for (int i = 0; i < kPerFolder; ++i, ++total) write_file(root / folder / ("needle-" + std::to_string(i) + ".txt"), "needle\n");
    }
    testing::LoopInChild mover([&] { c.move(root); });
    ASSERT_TRUE(mover.wait_for_rounds(1)) << "the moves never began";
    AppHandle app;
    std::map<std::string, int> partial;  // answers that missed or repeated files, by tool and size
    int answered = 0;
    for (int round = 0; round < 300; ++round) {
      for (const char* tool : {"search_files", "search_text"}) {
        ToolCallContext context{nullptr, app, root.string(), "task-1", tool, {{"query", "needle"}}, CancellationToken()};
        auto found = execute_tool(context);
        if (!found) continue;
        ++answered;
        const auto size = (*found)["matches"].size();
        if (size != total) ++partial[std::string(tool) + " with " + std::to_string(size)];
      }
    }
    mover.stop();
    EXPECT_TRUE(partial.empty()) << ::testing::PrintToString(partial) << " of " << answered << " answers";
    for (const char* tool : {"search_files", "search_text"}) {
      ToolCallContext context{nullptr, app, root.string(), "task-1", tool, {{"query", "needle"}}, CancellationToken()};
      auto found = execute_tool(context);
      ASSERT_TRUE(found) << tool << " after the moves: " << found.error().message;
      EXPECT_EQ((*found)["matches"].size(), total) << tool << " after the moves";
    }
  }
}

// A search deep in a chain of folders, while a second process moves a folder above the ones the
// walk keeps open (and so above the deepest of them) out of the project, puts an outside file in
// the bottom folder below it, and puts everything back. The walk opens the bottom from the
// deepest kept folder, which went out with the moved one: unless it knows that a folder above it
// moved, it lists and reads the outside file.
TEST(MoveOutRaceTest, a_deep_search_never_reports_a_file_put_below_a_folder_moved_out_above_its_kept_folders) {
  TempDir dir;
  const fs::path root = dir.path() / "P", outside = dir.path() / "H";
  std::string above, below;  // 200 folders down to the one that moves, 200 below it
  for (int i = 0; i < 200; ++i) above += (i ? "/d" : "d");
  for (int i = 0; i < 200; ++i) below += "d/";
  write_file(root / above / "m" / below / "inside.txt", "inside\n");
  write_file(outside / "secret.txt", "outside\n");
  const int parent = ::open((root / above).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int away = ::open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  ASSERT_GE(away, 0);
  const std::string planted = "m/" + below + "secret.txt";
  testing::LoopInChild mover([&] {
    ::renameat(parent, "m", away, "m");
    ::renameat(away, "secret.txt", away, planted.c_str());
    // Each state lasts about as long as the walk takes through a few dozen folders.
    ::usleep(300);
    ::renameat(away, planted.c_str(), away, "secret.txt");
    ::renameat(away, "m", parent, "m");
    ::usleep(300);
  });
  ASSERT_TRUE(mover.wait_for_rounds(1)) << "the moves never began";
  AppHandle app;
  std::map<std::string, int> outside_found;  // by tool
  int answered = 0;
  for (int round = 0; round < 150; ++round) {
    for (const char* tool : {"search_files", "search_text"}) {
      const Json arguments = tool == std::string("search_files") ? Json{{"query", ".txt"}} : Json{{"query", "side"}};
      ToolCallContext context{nullptr, app, root.string(), "task-1", tool, arguments, CancellationToken()};
      auto found = execute_tool(context);
      if (!found) continue;
      ++answered;
      if (found->dump().find("secret") != std::string::npos || found->dump().find("outside") != std::string::npos) {
        ++outside_found[tool];
      }
    }
  }
  mover.stop();
  ::close(parent);
  ::close(away);
  EXPECT_TRUE(outside_found.empty()) << ::testing::PrintToString(outside_found) << " of " << answered << " answers";
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace quarrin
