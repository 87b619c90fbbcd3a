// The shell tool through its context: streamed "command-output" events, the result object, the
// argument and shell-name failures, the time limit and cancellation ending the whole tree.
#include "tools/shell_tool.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/process.hpp"
#include "tools/test_processes.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ShellTool : public ::testing::Test {
 protected:
  void SetUp() override {
    become_child_subreaper();  // as the application is
    std::string pattern = (fs::temp_directory_path() / "quarrin-shell-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    fs::create_directory(root_ / "sub");
    std::ofstream(root_ / "file.txt") << "x";
    // bash -l reads the login profile of HOME, which may be slow or hang: an empty one here.
    fs::create_directory(root_ / "home");
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    fs::remove_all(root_);
  }

  Result<Json> run(Json arguments) {
    ToolCallContext context;
    context.app.emit = [this](std::string_view event, std::string payload) -> Result<void> {
      std::lock_guard lock(mutex_);
      if (emit_failure_) return fail(*emit_failure_);
      events_.push_back({std::string(event), Json::parse(payload)});
      payload_texts_.push_back(payload);
      if (acknowledge_lines_) std::ofstream(root_ / ("seen-" + std::to_string(events_.size())));
      printed_.notify_all();
      return {};
    };
    context.project_root = root_.string();
    context.task_id = "task-1";
    context.tool_name = "shell";
    context.arguments = std::move(arguments);
    context.cancel = token_;
    return run_shell_tool(context);
  }

  struct Event {
    std::string name;
    Json payload;
  };
  fs::path root_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> payload_texts_;
  std::optional<std::string> emit_failure_;
  // Each line shown leaves the file seen-<its number> in the project, for a command that waits
  // until a line has been taken before it writes the next.
  bool acknowledge_lines_ = false;
  std::condition_variable printed_;

  // A fresh token for the next call; unless `lines` is 0, a thread that stops the call once its
  // command has printed that many lines (one that prints fewer is stopped after half a minute),
  // noting the time of the stop in `stopped_at_`. The caller joins the thread.
  std::optional<std::thread> stop_after_lines(std::size_t lines) {
    token_ = CancellationToken();
    stopped_at_.reset();
    std::optional<std::thread> stopper;
    if (lines > 0) {
      stopper.emplace([this, lines, token = token_]() mutable {
        std::unique_lock lock(mutex_);
        printed_.wait_for(lock, 30s, [&] { return events_.size() >= lines; });
        stopped_at_ = std::chrono::steady_clock::now();
        token.cancel();
      });
    }
    return stopper;
  }
  std::optional<std::chrono::steady_clock::time_point> stopped_at_;

  CancellationToken token_;
  std::optional<std::string> old_home_;
};

using quarrin::testing::ends_within;
using quarrin::testing::ends_within_in;
using quarrin::testing::SharedNamespaces;
using quarrin::testing::kHeldCall;
using quarrin::testing::process_is_gone;
using quarrin::testing::processes_in;
using quarrin::testing::processes_left_in;

// Waits (at most half a minute) until line $1 has been shown: lines of the two streams keep the
// order of their writing only where each was read before the next was written.
constexpr std::string_view kSeen = "seen() { for _ in {1..3000}; do [ -e ../seen-$1 ] && return; sleep 0.01; done; }; ";

TEST_F(ShellTool, streams_each_line_with_its_stream_and_returns_the_collected_output) {
  acknowledge_lines_ = true;
  auto result = run({{"command", std::string(kSeen) + "echo out-1; seen 1; echo err-1 >&2; seen 2; printf 'out-2\\r\\n';"
                                 " seen 3; printf x >&2; exit 3"},
                     {"cwd", "sub"},
                     {"shell", "bash"}});
  acknowledge_lines_ = false;
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (Json{{"exitCode", 3}, {"stderr", "err-1\nx\n"}, {"stdout", "out-1\nout-2\n"}}));
  EXPECT_EQ(result->dump(), R"({"exitCode":3,"stderr":"err-1\nx\n","stdout":"out-1\nout-2\n"})");
  ASSERT_EQ(events_.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"stdout", "out-1"}, {"stderr", "err-1"}, {"stdout", "out-2"}, {"stderr", "x"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events_[i].name, "command-output");
    EXPECT_EQ(events_[i].payload, (Json{{"line", expected[i].second}, {"stream", expected[i].first}, {"taskId", "task-1"}}));
  }
  EXPECT_EQ(payload_texts_[0], R"({"line":"out-1","stream":"stdout","taskId":"task-1"})");

  // The working directory is the resolved folder, and bash is the default shell.
  auto pwd = run({{"command", "pwd; echo $0"}, {"cwd", "sub"}});
  ASSERT_TRUE(pwd);
  EXPECT_EQ((*pwd)["stdout"], fs::canonical(root_ / "sub").string() + "\nbash\n");
}

TEST_F(ShellTool, refuses_bad_arguments_and_shells_before_starting_anything) {
  struct Case {
    Json arguments;
    const char* message;
  } cases[] = {
      {Json::object(), "missing string argument 'command'"},
      {{{"command", 5}}, "missing string argument 'command'"},
      {{{"command", "touch started"}, {"cwd", "file.txt"}}, "shell working directory is not a directory"},
      {{{"command", "touch started"}, {"cwd", "missing"}}, "path does not exist: missing"},
      {{{"command", "touch started"}, {"cwd", ".."}}, "path must be relative and cannot contain parent traversal"},
      {{{"command", "touch started"}, {"shell", "cmd"}}, "shell 'cmd' is not supported on this platform"},
      {{{"command", "touch started"}, {"shell", "PowerShell"}}, "shell 'PowerShell' is not supported on this platform"},
      {{{"command", "touch started"}, {"shell", "sh"}}, "shell 'sh' is not supported on this platform"},
  };
  for (const auto& c : cases) {
    auto result = run(c.arguments);
    ASSERT_FALSE(result) << c.arguments.dump();
    EXPECT_EQ(result.error().message, c.message) << c.arguments.dump();
  }
  EXPECT_FALSE(fs::exists(root_ / "started"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(ShellTool, powershell_without_pwsh_fails_to_start) {
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (root_ / "no-programs-here").c_str(), 1);
  auto result = run({{"command", "Get-ChildItem"}, {"shell", "powershell"}});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "failed to start shell");
  ASSERT_TRUE(result.error().cause);
  EXPECT_EQ(result.error().cause->message, "program not found");
}

TEST_F(ShellTool, an_empty_command_is_handed_to_bash_unchanged) {
  auto result = run({{"command", ""}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (Json{{"exitCode", 0}, {"stderr", ""}, {"stdout", ""}}));
}

TEST_F(ShellTool, the_time_limit_kills_the_whole_tree) {
  // The shortest limit (0 is taken as 1 second) may end a command that a busy machine has not
  // brought as far as its grandchild: such a run is tried again.
  pid_t grandchild = 0;
  for (int attempt = 0; attempt < 10 && grandchild <= 0; ++attempt) {
    auto began = std::chrono::steady_clock::now();
    auto result = run({{"command", "sleep 300 & echo $! > grandchild; sleep 300"}, {"timeoutSeconds", 0}});
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "command timed out after 1 seconds");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, kHeldCall);
    std::ifstream(root_ / "grandchild") >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_within_in(root_, grandchild));
}

TEST_F(ShellTool, cancelling_the_task_ends_a_sleeping_command) {
  std::optional<std::thread> stopper = stop_after_lines(1);
  auto result = run({{"command", "sleep 300 & echo $! > grandchild; echo waiting; wait"}});
  auto returned = std::chrono::steady_clock::now();
  stopper->join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "command cancelled by user");
  ASSERT_TRUE(stopped_at_);
  EXPECT_LT(returned - *stopped_at_, kHeldCall);
  EXPECT_EQ(events_.size(), 1u);
  pid_t grandchild = 0;
  std::ifstream(root_ / "grandchild") >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_within_in(root_, grandchild));
}

// A stop that came before the call starts nothing: not even a command's first step runs.
TEST_F(ShellTool, a_task_stopped_before_the_call_starts_no_command) {
  token_.cancel();
  auto result = run({{"command", "touch started"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "command cancelled by user");
  EXPECT_FALSE(fs::exists(root_ / "started"));
  EXPECT_TRUE(events_.empty());
}

// Every process the command started, whatever it did to get away, ends with the call, and the
// call returns at its bound (its time limit or stop, the grace, a second: kHeldCall is what only a
// call held by its tree reaches).
TEST_F(ShellTool, no_process_outlives_the_call_and_the_call_returns_in_time) {
  // Waits until the pid file p1 holds a process id.
  const std::string ready = "until [ -s p1 ]; do sleep 0.01; done; ";
  struct Case {
    const char* name;
    std::string command;
    int timeout_seconds;
    bool stop_at_first_line;
    const char* message;  // none: the call returns the shell's result
  } cases[] = {
      {"setsid", "setsid bash -c 'echo $$ > p1; exec sleep 300' & " + ready + "sleep 300", 1, false,
       "command timed out after 1 seconds"},
      {"double fork into a new session, shell exits",
       "( setsid bash -c 'echo $$ > p1; exec sleep 300' & ) ; " + ready + "exit 0", 5, false, nullptr},
      {"double fork, shell exits", "( ( echo $BASHPID > p1; exec sleep 300 ) & ) ; " + ready + "exit 0", 5, false,
       nullptr},
      {"ignores SIGTERM", "( trap '' TERM; echo $BASHPID > p1; while :; do sleep 1; done ) & " + ready + "sleep 300",
       1, false, "command timed out after 1 seconds"},
      {"closes its outputs",
       "( exec >/dev/null 2>&1 </dev/null; echo $BASHPID > p1; exec sleep 300 ) & " + ready + "exit 0", 5, false,
       nullptr},
      {"new session, stopped", "setsid bash -c 'echo $$ > p1; exec sleep 300' & " + ready + "echo ready; sleep 300",
       120, true, "command cancelled by user"},
      {"yes in the background", "yes & echo $! > p1; exit 0", 3, false, nullptr},
      {"yes through head in the background", "( yes | head -c 50000000 ) & echo $! > p1; exit 0", 2, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A time-out that comes before the command has written p1 (a busy machine) leaves nothing to
    // look for: such a run is tried again.
    pid_t pid = 0;
    for (int attempt = 0; attempt < 10 && pid <= 0; ++attempt) {
      fs::remove(root_ / "p1");
      events_.clear();
      std::optional<std::thread> stopper = stop_after_lines(c.stop_at_first_line ? 1 : 0);
      auto began = std::chrono::steady_clock::now();
      auto result = run({{"command", c.command}, {"timeoutSeconds", c.timeout_seconds}});
      auto returned = std::chrono::steady_clock::now();
      if (stopper) stopper->join();
      if (c.message) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
      } else {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ((*result)["exitCode"], 0);
      }
      if (c.stop_at_first_line) {
        ASSERT_TRUE(stopped_at_);
        EXPECT_LT(returned - *stopped_at_, kHeldCall);
      } else {
        EXPECT_LT(returned - began, std::chrono::seconds(c.timeout_seconds) + kHeldCall);
      }
      std::ifstream(root_ / "p1") >> pid;
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ends_within_in(root_, pid)) << pid;
  }
}

// A command that kills its own supervisor: the shell goes with it, what the shell started is
// ended by this process (which it re-parents to), and the call fails instead of making up an exit.
TEST_F(ShellTool, a_command_that_kills_its_supervisor_fails_the_call_and_leaves_nothing) {
  SharedNamespaces sharing;  // inside namespaces of its own, nothing can signal the supervisor
  auto began = std::chrono::steady_clock::now();
  // The kill comes once the call shows the command's first line: its start was reported.
  acknowledge_lines_ = true;
  auto result = run({{"command", "sleep 300 & (sleep 300 &); (trap '' TERM; sleep 300) & (setsid sleep 300 &);"
                                 " echo ready; for _ in {1..3000}; do [ -e seen-1 ] && break; sleep 0.01; done;"
                                 " kill -9 $PPID; sleep 300"},
                     {"timeoutSeconds", 60}});
  acknowledge_lines_ = false;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kSupervisorLost);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kHeldCall);
  EXPECT_EQ(processes_left_in(root_), std::vector<pid_t>{});
}

// Trees that grow while they are killed end, and do not hold the call past its bound.
TEST_F(ShellTool, deep_and_growing_trees_end_within_the_bound) {
  const std::string nest =
      "f() { if (( $1 > 0 )); then ( f $(( $1 - 1 )) ); else echo deepest; sleep 300; fi; }; f ";
  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      {"a recursion 400 deep", nest + "400"},
      {"a recursion 1000 deep", nest + "1000"},
      // Under a user id of its own with a process limit, so that the recursion stays bounded even
      // though the test runs as root (whose processes no limit counts).
      {"an endless recursion under a process limit",
       ::geteuid() == 0 ? "exec setpriv --reuid=61234 --regid=61234 --clear-groups bash -c"
                          " 'ulimit -u 200; f() { f & f; }; f' 2>/dev/null"
                        : "ulimit -u 200; f() { f & f; }; f 2>/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    auto result = run({{"command", c.command}, {"timeoutSeconds", 2}});
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "command timed out after 2 seconds");
    EXPECT_LT(took, 2s + kHeldCall);
    // Nothing is left once the call returns; on a busy machine the supervisor may still be at its
    // last round for a moment (the call does not wait beyond its bound).
    EXPECT_EQ(processes_left_in(root_), std::vector<pid_t>{});
    events_.clear();
  }
}

// A command that stops its supervisor over and over (itself, or from a process it started): the
// time-out and the stop still end the tree within the bound, and nothing is left.
TEST_F(ShellTool, a_command_that_keeps_stopping_its_supervisor_still_ends_with_the_call) {
  // The stopping begins once the call has shown the first line, when the start has been reported
  // (a start that the command holds is the process layer's own case).
  const std::string started = "echo started; for _ in {1..3000}; do [ -e seen-1 ] && break; sleep 0.01; done; ";
  const std::string stopping = "while :; do kill -STOP $PPID; done";
  struct Case {
    const char* name;
    std::string command;
    std::size_t stop_after_lines;  // 0: the time-out ends the call
    const char* message;
  } cases[] = {
      {"the shell itself, time-out", started + stopping, 0, "command timed out after 1 seconds"},
      {"a grandchild, time-out", "(setsid sleep 300 &); " + started + "( " + stopping + " ) & sleep 300", 0,
       "command timed out after 1 seconds"},
      {"a grandchild, stop", started + "( echo stopping; " + stopping + " ) & sleep 300", 2,
       "command cancelled by user"},
  };
  acknowledge_lines_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::thread> stopper = stop_after_lines(c.stop_after_lines);
    auto began = std::chrono::steady_clock::now();
    auto result = run({{"command", c.command}, {"timeoutSeconds", c.stop_after_lines > 0 ? 120 : 1}});
    auto returned = std::chrono::steady_clock::now();
    if (stopper) stopper->join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    if (c.stop_after_lines > 0) {
      ASSERT_TRUE(stopped_at_);
      EXPECT_LT(returned - *stopped_at_, kHeldCall);
    } else {
      EXPECT_LT(returned - began, 1s + kHeldCall);
    }
    EXPECT_EQ(processes_left_in(root_), std::vector<pid_t>{});
    events_.clear();
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with("seen-")) fs::remove(entry.path());
    }
  }
}

// The working folder swapped for a link to the outside, over and over while commands start in
// it: every command that runs, runs inside the project.
TEST_F(ShellTool, a_working_folder_swapped_for_a_link_never_moves_the_command_outside) {
  std::string pattern = (fs::temp_directory_path() / "quarrin-outside-XXXXXX").string();
  fs::path outside(::mkdtemp(pattern.data()));
  fs::create_directory(root_ / "swap");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      std::error_code ec;
      fs::rename(root_ / "swap", root_ / "swap.real", ec);
      fs::create_directory_symlink(outside, root_ / "swap", ec);
      std::this_thread::sleep_for(1ms);
      fs::remove(root_ / "swap", ec);
      fs::rename(root_ / "swap.real", root_ / "swap", ec);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string inside = fs::canonical(root_).string() + "/";
  // Sixty starts at least, and more until ten of them ran: a start that met the link (or the
  // moment between the two renames) is refused, and on a busy machine most of them may be.
  int ran = 0, tries = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       (tries < 60 || ran < 10) && std::chrono::steady_clock::now() < until; ++tries) {
    // The kernel's view: bash's own `pwd -P` resolves the path it started with anew.
    auto result = run({{"command", "readlink /proc/$$/cwd"}, {"cwd", "swap"}});
    if (!result) {
      // Met by the resolver, or by the open of the folder it resolved.
      const std::string& message = result.error().message;
      EXPECT_TRUE(message == "path escapes the current project" || message == "path does not exist: swap" ||
                  message == "failed to open the shell working directory")
          << message;
      continue;
    }
    ++ran;
    std::string where = (*result)["stdout"].get<std::string>();
    EXPECT_TRUE(where.starts_with(inside)) << where;
  }
  done = true;
  swapper.join();
  fs::remove_all(outside);
  EXPECT_GT(ran, 0);
}

TEST_F(ShellTool, large_output_is_emitted_in_full_but_kept_and_returned_cut) {
  // 30000 lines of 99 letters and a line end: 3 MB.
  auto result = run({{"command", "for i in $(seq 30000); do printf '%099d\\n' 7; done | tr 0 a"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(events_.size(), 30000u);
  std::string expected = std::string(98, 'a') + "7\n";
  std::string full;
  while (full.size() < 65536) full += expected;
  EXPECT_EQ((*result)["stdout"], full.substr(0, 65536) + std::string(kTruncationNote));
}

TEST_F(ShellTool, a_non_utf8_line_silences_only_its_own_stream) {
  auto result = run({{"command", "echo fine; printf 'caf\\xe9\\n'; echo lost; echo err-after >&2; exit 0"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["stdout"], "fine\n");
  EXPECT_EQ((*result)["stderr"], "err-after\n");
}

TEST_F(ShellTool, a_failed_emission_fails_the_call_with_its_message) {
  emit_failure_ = "interface is gone";
  auto result = run({{"command", "echo one; exec sleep 300"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "interface is gone");
}


// A page that has stalled: every line of output waits for room towards it. The stop and the time
// limit still end the call, and the whole tree with it, through the limits that the wait watches
// (a wait that watches nothing gives up only after a minute, which the calls must not need).
TEST_F(ShellTool, a_line_waiting_for_room_towards_a_stalled_page_still_ends_with_the_stop_or_the_time_limit) {
  struct Case {
    const char* name;
    bool stop;  // else the time limit of one second
    std::string error;
  };
  const Case cases[] = {
      {"stopped", true, "command cancelled by user"},
      {"time limit", false, "command timed out after 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "grandchild");
    std::atomic<bool> waiting = false;
    ToolCallContext context;
    context.app.emit = [&](std::string_view, std::string) -> Result<void> {
      waiting = true;
      CancellationToken().wait_for(60s);
      return fail("no room within a minute");
    };
    context.app.emit_within = [&](std::string_view, std::string, const EmitLimits& limits) -> Result<void> {
      waiting = true;
      for (;;) {
        if (limits.stop && limits.stop->wait_for(5ms)) return fail("the event was not delivered: the task was stopped");
        if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline) {
          return fail("the event was not delivered: the time limit passed");
        }
        if (!limits.stop && !limits.deadline) CancellationToken().wait_for(5ms);
      }
    };
    context.project_root = root_.string();
    context.task_id = "task-1";
    context.tool_name = "shell";
    context.arguments = {{"command", "sleep 300 & echo $! > grandchild; echo first; wait"}};
    if (!c.stop) context.arguments["timeoutSeconds"] = 1;
    CancellationToken token;
    context.cancel = token;
    std::thread stopper([&, stop = c.stop]() mutable {
      // Once the line is waiting for room, and the command's grandchild runs.
      for (int i = 0; i < 3000 && !(waiting && fs::exists(root_ / "grandchild")); ++i) std::this_thread::sleep_for(10ms);
      if (stop) token.cancel();
    });
    auto began = std::chrono::steady_clock::now();
    auto result = run_shell_tool(context);
    auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    EXPECT_TRUE(waiting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_LT(took, 45s);
    pid_t grandchild = 0;
    std::ifstream(root_ / "grandchild") >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends_within_in(root_, grandchild));
  }
}

}  // namespace
}  // namespace quarrin
