// Start-up: the data folder and database made on a first start, a data folder or database file
// that cannot be used, which stops the program before any command is served, and closed standard
// descriptors, which the program fills with /dev/null before it opens anything.
#include "app/setup_app.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "app/app_test_support.hpp"
#include "db/test_support.hpp"

namespace quarrin {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

TEST(SetupApp, a_first_start_creates_a_private_data_folder_with_the_database) {
  TempDir temp;
  auto data = temp.path() / "share" / "com.quarrin.desktop";
  shell::HeadlessHost host(testing::app_builder(), data);
  ASSERT_TRUE(host.start());
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "quarrin.db"));
  struct stat info;
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto state = host.state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->service->database, state->database);  // one connection, two handles
  EXPECT_FALSE(current_access_token(*state->service).has_value());
  EXPECT_EQ(registry_running_count(*state->registry), 0u);
  EXPECT_EQ(registry_pending_approval_count(*state->registry), 0u);
  EXPECT_EQ(registry_approved_task_count(*state->registry), 0u);
  auto listed = host.invoke("list_projects", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, "[]");
}

TEST(SetupApp, an_unusable_data_folder_or_database_file_fails_the_hook) {
  TempDir temp;
  write_file(temp.path() / "a-file", "x");
  std::filesystem::create_directories(temp.path() / "db-is-dir" / "quarrin.db");
  struct Case {
    const char* name;
    std::filesystem::path data_dir;
    std::string error;
  };
  const Case cases[] = {
      // The operating system's error of making the folder, whichever it reports.
      {"data folder under a file", temp.path() / "a-file" / "com.quarrin.desktop", "(os error "},
      {"database file is a folder", temp.path() / "db-is-dir",
       "failed to open local database at " + (temp.path() / "db-is-dir" / "quarrin.db").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell::HeadlessHost host(testing::app_builder(), c.data_dir);
    auto started = host.start();
    ASSERT_FALSE(started);
    if (c.error.starts_with("(os error ")) {
      EXPECT_NE(started.error().message.find(c.error), std::string::npos) << started.error().message;
    } else {
      EXPECT_EQ(started.error().message, c.error);
    }
    EXPECT_EQ(host.state<AppState>(), nullptr);
  }
}

#ifdef QUARRIN_BINARY
struct Exit {
  int status = -1;
  std::string stderr_text;
};

// Runs the program with the given XDG_DATA_HOME and waits for it to end (at most 60 s).
Exit run_program(const TempDir& temp, const std::filesystem::path& data_home) {
  auto err = temp.path() / "stderr.txt";
  std::string command = "env XDG_DATA_HOME='" + data_home.string() + "' timeout 60 '" QUARRIN_BINARY "' 2>'" +
                        err.string() + "' >/dev/null </dev/null";
  int raw = std::system(command.c_str());
  Exit exit;
  exit.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  exit.stderr_text = read_file(err);
  return exit;
}

TEST(Program, stops_with_status_101_when_its_data_cannot_be_opened) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/with-test-session)";
  TempDir temp;
  write_file(temp.path() / "not-a-folder", "x");
  std::filesystem::create_directories(temp.path() / "share" / "com.quarrin.desktop" / "quarrin.db");
  struct Case {
    const char* name;
    std::filesystem::path data_home;
    std::string line;
  };
  const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
  const Case cases[] = {
      {"data folder", temp.path() / "not-a-folder", prefix},  // then the OS error of making it
      {"database file", temp.path() / "share",
       prefix + "failed to open local database at " +
           (temp.path() / "share" / "com.quarrin.desktop" / "quarrin.db").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exit exit = run_program(temp, c.data_home);
    EXPECT_EQ(exit.status, 101);
    EXPECT_NE(exit.stderr_text.find(c.line), std::string::npos) << exit.stderr_text;
  }
}

// Started with standard input and standard error closed, the program holds /dev/null there, and
// the store is opened on a descriptor of its own.
TEST(Program, fills_closed_standard_descriptors_with_dev_null) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/with-test-session)";
  TempDir temp;
  std::string data_home = "XDG_DATA_HOME=" + temp.path().string();
  std::vector<std::string> env_texts = {data_home};
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("XDG_DATA_HOME=")) env_texts.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, 2);
  char binary[] = QUARRIN_BINARY;
  char* argv[] = {binary, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, binary, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The descriptors' targets once the store is open (at most 60 s).
  auto target_of = [&](int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
  };
  int store_fd = -1;
  for (int round = 0; round < 600 && store_fd < 0; ++round) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      int fd = std::stoi(entry.path().filename().string());
      if (target_of(fd).ends_with("/quarrin.db")) store_fd = fd;
    }
    if (store_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string stdin_target = target_of(0), stderr_target = target_of(2);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_GT(store_fd, 2);
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(stderr_target, "/dev/null");
}
// Starts the program with the test's environment changed by `changes` (a value of none removes the
// variable), standard output to /dev/null and standard error to `err`.
pid_t start_program(const std::map<std::string, std::optional<std::string>>& changes, const std::filesystem::path& err) {
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) env_texts.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env_texts.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char binary[] = QUARRIN_BINARY;
  char* argv[] = {binary, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, binary, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status of `pid` once it has ended (at most 60 s, then it is killed; -1 when it did not
// end by itself, or ended by a signal).
int wait_for_exit(pid_t pid) {
  for (int round = 0; round < 600; ++round) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A second start of the program on the data folder of a running one opens nothing of its own: it
// shows the first one's window and ends, without a display of its own (it would need one for any
// window) and without touching the store, so a task that the first is running keeps its status.
// A second start that cannot reach the first (another session bus) is refused by the store.
TEST(Program, a_second_start_on_one_store_opens_nothing_and_leaves_the_first_ones_tasks_alone) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-test-session)";
  }
  TempDir temp;
  const auto data_home = temp.path() / "share";
  const auto store = data_home / "com.quarrin.desktop" / "quarrin.db";
  {
    // A task that an earlier run left running: the first start pauses it, which says that its
    // start-up repair is over.
    ASSERT_TRUE(open_database(store));
    testing_db::RawDb raw(store);
    raw.exec("INSERT INTO projects VALUES ('p', 'a', '/a', 'Go', NULL, 0, 'x');"
             "INSERT INTO sessions VALUES ('s', 'p', 't', 'x', 'x');"
             "INSERT INTO tasks VALUES ('earlier', 's', 'r1', 'running_tool', NULL, 1, 'x', 'x')");
  }
  pid_t first = start_program({{"XDG_DATA_HOME", data_home.string()}}, temp.path() / "first.err");
  ASSERT_GT(first, 0);
  testing_db::RawDb raw(store);
  bool repaired = false;
  for (int round = 0; round < 600 && !repaired; ++round) {
    repaired = raw.query("SELECT status FROM tasks WHERE id = 'earlier'") == testing_db::Rows{"paused"};
    if (!repaired) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(repaired) << read_file(temp.path() / "first.err");
  // The first program's own running task.
  raw.exec("INSERT INTO tasks VALUES ('running', 's', 'r2', 'running_tool', NULL, 1, 'x', 'x')");

  const std::string in_use = "Failed to setup app: error encountered during setup hook: local database at " +
                             store.string() + " is in use by another program\n";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err;
  } cases[] = {
      {"on the first one's session bus, without a display", {{"XDG_DATA_HOME", data_home.string()}, {"DISPLAY", std::nullopt}},
       0, ""},
      {"on a bus of its own",
       {{"XDG_DATA_HOME", data_home.string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string()}},
       101, in_use},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t second = start_program(c.env, temp.path() / "second.err");
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_for_exit(second), c.status);
    EXPECT_EQ(read_file(temp.path() / "second.err"), c.err);
    EXPECT_EQ(raw.query("SELECT id, status FROM tasks ORDER BY id"),
              (testing_db::Rows{"earlier|paused", "running|running_tool"}));
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first program ended";
  }
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
}
#endif

}  // namespace
}  // namespace quarrin
