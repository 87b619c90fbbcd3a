// Start-up: the data folder and database made on a first start, and a data folder or database
// file that cannot be used, which stops the program before any command is served.
#include "app/setup_app.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_test_support.hpp"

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
#endif

}  // namespace
}  // namespace quarrin
