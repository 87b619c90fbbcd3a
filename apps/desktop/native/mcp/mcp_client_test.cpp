// The MCP client against a real server from npm and against a scripted server for the error
// paths: start and handshake failures, paging, invalid listings, error answers, result shapes,
// a server that never answers, and calls abandoned by their deadline or the task's token.
#include "mcp/mcp_client.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tools/test_processes.hpp"

namespace quarrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Paths are built from QUARRIN_SOURCE_DIR rather than the working directory, so the tests find
// their scripts wherever they are run from.
const fs::path kSource = QUARRIN_SOURCE_DIR;
// The scripted server takes a mode as its first argument, and each mode drives one of the
// behaviours tested below.
const fs::path kScripted = kSource / "apps/desktop/testing/mcp/scripted_server.mjs";
// The real server must be installed beforehand; the first test fails with a hint to run
// scripts/install-deps when it is missing.
const fs::path kEverything =
    kSource / "apps/desktop/testing/mcp-everything/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

using quarrin::testing::kHeldCall;
using quarrin::testing::process_is_gone;
using quarrin::testing::processes_in;

// Each test gets a fresh temporary folder as the project root. The server runs there and writes
// its pid file there. All calls made through call() share token_, so once a test cancels it, every
// later call in that test is refused.
class McpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer
    // rather than a copy.
    std::string pattern = (fs::temp_directory_path() / "quarrin-mcp-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
  }
  // Removing the whole folder also drops the pid file and any captured stderr, so no test sees
  // another's files.
  void TearDown() override { fs::remove_all(root_); }

  // The server gets the script, the mode and the pid file path, followed by `extra`. For example,
  // scripted("calls", {"two words", "-y"}) passes {script, "calls", pid file, "two words", "-y"},
  // and the echo test expects the server to report argv as ["two words", "-y"].
  McpServer scripted(const std::string& mode, std::vector<std::string> extra = {}) {
    McpServer server;
    server.name = "scripted";
    server.command = "node";
    server.args = {kScripted.string(), mode, pid_file().string()};
    for (auto& arg : extra) server.args.push_back(arg);
    return server;
  }
  fs::path pid_file() const { return root_ / "server.pid"; }
  // The result is 0 when the file does not exist yet or holds no number. In that case
  // server_ends_within falls back to watching every process in the folder.
  pid_t server_pid() const {
    pid_t pid = 0;
    std::ifstream(pid_file()) >> pid;
    return pid;
  }
  // Whether the server is gone within `limit`: the one that wrote the pid file (the pid of its
  // own namespace: no process working in the project folder knows itself by it any more), or,
  // when a call ended it before it got that far, every process working in the project folder.
  bool server_ends_within(std::chrono::milliseconds limit) const {
    pid_t pid = server_pid();
    // A negative answer from seen_from_here counts as gone.
    auto gone = [&] { return pid > 0 ? quarrin::testing::seen_from_here(root_, pid) < 0 : processes_in(root_).empty(); };
    // Polls every 20 ms until the limit passes.
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (gone()) return true;
    }
    // One last check after the limit, so a server that ends right at the limit still counts as
    // gone.
    return gone();
  }
  // The deadline is fixed when call() begins, so starting the server and the handshake count
  // against `limit` as well.
  Result<Json> call(const McpServer& server, const std::string& tool, const Json& arguments,
                    std::chrono::milliseconds limit = 20s) {
    return call_mcp_tool(server, root_.string(), tool, arguments, Clock::now() + limit, token_);
  }

  fs::path root_;
  CancellationToken token_;
};

TEST_F(McpClient, discovers_and_calls_the_tools_of_a_real_server) {
  ASSERT_TRUE(fs::exists(kEverything)) << "run scripts/install-deps";
  McpServer server;
  server.name = "everything";
  server.command = "node";
  server.args = {kEverything.string(), "stdio"};
  auto tools = discover_mcp_tools(server, root_.string());
  ASSERT_TRUE(tools) << tools.error().message;
  // Only the echo tool is checked in detail; the server may list others, and all of them must
  // carry the server's prefix.
  auto echo = std::find_if(tools->begin(), tools->end(), [](auto& t) { return t.name == "mcp.everything.echo"; });
  ASSERT_NE(echo, tools->end());
  EXPECT_EQ(echo->description, "Echoes back the input string");
  EXPECT_EQ(echo->input_schema["type"], "object");
  EXPECT_EQ(echo->input_schema["properties"]["message"]["type"], "string");
  for (const auto& tool : *tools) EXPECT_TRUE(tool.name.starts_with("mcp.everything.")) << tool.name;

  auto result = call(server, "echo", {{"message", "hi"}});
  ASSERT_TRUE(result) << result.error().message;
  // The answer holds only "content": members such as isError appear only when the server's answer
  // carries them.
  EXPECT_EQ(*result, (Json{{"content", Json::array({{{"text", "Echo: hi"}, {"type", "text"}}})}}));
}

// The fourth McpServer field holds the command. A command made only of a blank, a tab and U+3000
// counts as empty. " node", with its leading blank, is not trimmed and so fails to start.
TEST_F(McpClient, start_and_handshake_failures_have_their_texts) {
  struct Case {
    McpServer server;
    const char* message;
  } cases[] = {
      {McpServer{"", "", "scripted", " \t\u3000", {}}, "MCP server command cannot be empty"},
      {McpServer{"", "", "scripted", " node", {kScripted.string(), "calls"}}, "failed to start MCP stdio server"},
      {McpServer{"", "", "scripted", "quarrin-no-such-program", {}}, "failed to start MCP stdio server"},
      {scripted("exit"), "failed to initialize MCP server 'scripted'"},
      {scripted("init-error"), "failed to initialize MCP server 'scripted'"},
      {scripted("not-init"), "failed to initialize MCP server 'scripted'"},
  };
  // Every case goes through both discovery and a call, so both paths must report start and
  // handshake failures with the same text.
  for (const auto& c : cases) {
    auto discovered = discover_mcp_tools(c.server, root_.string());
    ASSERT_FALSE(discovered) << c.server.command;
    EXPECT_EQ(discovered.error().message, c.message) << c.server.command << " " << c.server.args.size();
    auto called = call(c.server, "echo", Json::object());
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().message, c.message);
  }
}

TEST_F(McpClient, follows_every_page_of_the_listing_in_order) {
  auto tools = discover_mcp_tools(scripted("pages"), root_.string());
  ASSERT_TRUE(tools) << tools.error().message;
  ASSERT_EQ(tools->size(), 4u);
  // An empty description is kept as empty; only a missing one becomes "Local MCP tool". A tool
  // name containing a dot, such as "fetch.page", is kept as it is.
  const std::pair<const char*, const char*> expected[] = {{"mcp.scripted.alpha", "First tool"},
                                                          {"mcp.scripted.beta", ""},
                                                          {"mcp.scripted.fetch.page", "Local MCP tool"},
                                                          {"mcp.scripted.gamma", "Local MCP tool"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*tools)[i].name, expected[i].first);
    EXPECT_EQ((*tools)[i].description, expected[i].second);
  }
  // The expected input schemas show that each tool's inputSchema comes through exactly as the
  // server sent it.
  EXPECT_EQ((*tools)[1].input_schema, Json::object());
  EXPECT_EQ((*tools)[3].input_schema, (Json{{"type", "object"}}));
  // The server also ends after a listing that succeeded, not only after a failed one.
  EXPECT_TRUE(server_ends_within(kHeldCall));
}

TEST_F(McpClient, a_server_writing_megabytes_to_stderr_is_not_blocked) {
  // A 10 s limit: the listing must finish even while the server floods stderr.
  auto tools = discover_mcp_tools(scripted("noisy"), root_.string(), 10000ms);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(tools->empty());
}

TEST_F(McpClient, a_tool_without_an_input_schema_fails_the_whole_listing) {
  auto tools = discover_mcp_tools(scripted("no-schema"), root_.string());
  ASSERT_FALSE(tools);
  // This error names the broken tool rather than the server.
  EXPECT_EQ(tools.error().message, "invalid tools/list result: tool 'broken' has no inputSchema");
  EXPECT_TRUE(server_ends_within(kHeldCall));  // given up in the background: its stdin closed, then the kill
}

TEST_F(McpClient, a_listing_that_never_ends_is_bounded_and_the_server_killed) {
  for (const char* mode : {"silent", "silent-list", "slow-pages"}) {
    // Removing the previous run's pid file keeps server_ends_within from checking a stale pid.
    fs::remove(pid_file());
    auto began = Clock::now();
    auto tools = discover_mcp_tools(scripted(mode), root_.string(), 2000ms);
    ASSERT_FALSE(tools) << mode;
    // The limit of 2000 ms shows up in the text as "2 seconds".
    EXPECT_EQ(tools.error().message, "MCP server 'scripted' did not list its tools within 2 seconds") << mode;
    EXPECT_LT(Clock::now() - began, 2s + kHeldCall) << mode;
    EXPECT_TRUE(server_ends_within(kHeldCall)) << mode;
  }
}

TEST_F(McpClient, a_stopped_task_ends_the_listing_at_once_and_the_server_with_it) {
  for (const char* mode : {"silent", "silent-list"}) {
    fs::remove(pid_file());
    CancellationToken token;
    Clock::time_point stopped_at;
    // The thread waits up to 1500 × 20 ms = 30 s for the server to write its pid file, then 300 ms
    // more so the listing is really waiting. It then cancels its own copy of the token; the test
    // relies on copies sharing one cancelled state.
    std::thread stopper([this, token, &stopped_at]() mutable {
      for (int i = 0; i < 1500 && !fs::exists(pid_file()); ++i) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(300ms);
      stopped_at = Clock::now();
      token.cancel();
    });
    auto tools = discover_mcp_tools(scripted(mode), root_.string(), kMcpListingLimit, token);
    auto returned = Clock::now();
    stopper.join();
    ASSERT_FALSE(tools) << mode;
    EXPECT_EQ(tools.error().message, "MCP server 'scripted' stopped listing its tools: the task was stopped")
        << mode;
    // "At once" here means within kHeldCall of the cancel, far below the 30 s limit of the
    // listing.
    EXPECT_LT(returned - stopped_at, kHeldCall) << mode;
    EXPECT_TRUE(server_ends_within(kHeldCall)) << mode;
  }
  // A token cancelled before the listing starts no server.
  fs::remove(pid_file());
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(discover_mcp_tools(scripted("silent"), root_.string(), kMcpListingLimit, cancelled));
  // The pause gives a server that had been started time to write its pid file, so the file's
  // absence shows that none was started.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(McpClient, a_listing_is_bounded_by_pages_and_size_with_an_error_naming_the_server) {
  struct Case {
    const char* mode;
    const char* message;
  } cases[] = {
      {"endless-pages", "MCP server 'scripted' listed more than 1000 pages of tools"},
      {"big-pages", "MCP server 'scripted' sent more than 16 MiB while listing its tools"},
  };
  for (const auto& c : cases) {
    auto began = Clock::now();
    auto tools = discover_mcp_tools(scripted(c.mode), root_.string());
    ASSERT_FALSE(tools) << c.mode;
    EXPECT_EQ(tools.error().message, c.message) << c.mode;
    // Both limits must trip quickly, well before the time limit of the listing.
    EXPECT_LT(Clock::now() - began, kHeldCall) << c.mode;
    EXPECT_TRUE(server_ends_within(kHeldCall)) << c.mode;
  }
}

TEST_F(McpClient, a_deeply_nested_message_fails_the_request_instead_of_the_app) {
  auto tools = discover_mcp_tools(scripted("deep"), root_.string());
  ASSERT_FALSE(tools);
  // The nesting limit turns into an error for this one request and the server is killed, rather
  // than the application failing.
  EXPECT_EQ(tools.error().message, "MCP server 'scripted' sent a message nested deeper than 127 levels");
  EXPECT_TRUE(server_ends_within(kHeldCall));
}

// Every message of a server has a byte budget and a bound on what its value takes once parsed:
// the handshake's answer, a listing page and a call's answer, each refused with a text that names
// the server (and the server killed); a screenshot still fits.
TEST_F(McpClient, every_message_of_a_server_is_bounded_in_bytes_and_parsed_size) {
  const std::string too_long = "MCP server 'scripted' sent a message larger than 32 MiB";
  const std::string too_large = "MCP server 'scripted' sent a message that takes more than 256 MiB to read";
  auto handshake = discover_mcp_tools(scripted("huge-init"), root_.string());
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().message, too_long);
  EXPECT_TRUE(server_ends_within(kHeldCall));
  // Writing tens of MiB takes the server seconds on a busy machine.
  auto handshake_of_call = call(scripted("huge-init"), "echo", Json::object(), 60s);
  ASSERT_FALSE(handshake_of_call);
  EXPECT_EQ(handshake_of_call.error().message, too_long);
  EXPECT_TRUE(server_ends_within(kHeldCall));

  auto page = discover_mcp_tools(scripted("dense-page"), root_.string());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, too_large);
  EXPECT_TRUE(server_ends_within(kHeldCall));

  // The same configuration is reused; each call starts its own server process.
  auto server = scripted("calls");
  struct Case {
    const char* tool;
    const std::string& message;
  } cases[] = {{"huge", too_long}, {"dense", too_large}};
  for (const auto& c : cases) {
    auto result = call(server, c.tool, Json::object(), 60s);
    ASSERT_FALSE(result) << c.tool;
    EXPECT_EQ(result.error().message, c.message) << c.tool;
    EXPECT_TRUE(server_ends_within(kHeldCall)) << c.tool;
  }
  auto screenshot = call(server, "screenshot", Json::object(), 60s);
  ASSERT_TRUE(screenshot) << screenshot.error().message;
  // 24 << 20 is 25,165,824 bytes of data, which is under the 32 MiB (33,554,432) limit, so a large
  // but legitimate answer passes.
  EXPECT_EQ((*screenshot)["content"][0]["data"].get<std::string>().size(), std::size_t{24} << 20);
}

// A batch of requests from the server is answered with one batch.
TEST_F(McpClient, answers_inside_a_batch_are_taken) {
  auto server = scripted("batch");
  auto tools = discover_mcp_tools(server, root_.string(), 5000ms);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(tools->empty());
  // The call path must take answers from a batch as well, not only the listing path.
  auto result = call(server, "is-error", Json::object(), 5000ms);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["isError"], true);
}

// Behind a launcher that does not pass its own end on (as npx may), the real server still ends
// with the session: after a normal close, an abandoned call and a failed call alike.
TEST_F(McpClient, the_server_behind_a_launcher_ends_with_the_session) {
  McpServer server;
  server.name = "launched";
  server.command = "bash";
  // bash receives the script, the mode and the pid file as $0, $1 and $2. The trailing exit keeps
  // bash alive as node's parent instead of letting it replace itself with node, so the server
  // really sits behind a launcher.
  server.args = {"-c", "node \"$0\" \"$1\" \"$2\"; exit $?", kScripted.string(), "calls+linger", pid_file().string()};
  auto tools = discover_mcp_tools(server, root_.string());
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(server_ends_within(kHeldCall));
  fs::remove(pid_file());
  // An abandoned call after a successful session: the process behind the launcher must still end.
  auto timed_out = call(server, "hang", Json::object(), 3000ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, kMcpToolTimedOut);
  EXPECT_TRUE(server_ends_within(kHeldCall));
  fs::remove(pid_file());
  auto failed = call(server, "rpc-error", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(server_ends_within(kHeldCall));
}

// The server's standard error reaches the application's, each line prefixed with the server's
// name, while the agent still sees only the specified text.
TEST_F(McpClient, the_server_s_stderr_goes_to_the_app_s_stderr_with_its_name) {
  fs::path captured = root_ / "stderr.txt";
  // Descriptor 2 is saved and then pointed at a file, so that everything the process writes to
  // stderr, including the forwarded server lines, can be read back.
  int saved = ::dup(2);
  int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  auto tools = discover_mcp_tools(scripted("stderr"), root_.string());
  std::string text;
  // Forwarding may lag the return of discovery, so the file is polled for up to 30 s until a whole
  // line arrives.
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::ifstream in(captured);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (text.find('\n') != std::string::npos) break;
  }
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message, "failed to initialize MCP server 'scripted'");
  // Exactly one line arrives, prefixed with the server's name in brackets; the error message
  // returned to the caller does not include that line.
  EXPECT_EQ(text, "[scripted] cannot start: the token is missing\n");
}

TEST_F(McpClient, call_results_keep_the_answer_s_own_members) {
  auto server = scripted("calls", {"two words", "-y"});
  struct Case {
    const char* tool;
    Json expected;
  } cases[] = {
      {"is-error", Json{{"content", Json::array({{{"text", "it broke"}, {"type", "text"}}})}, {"isError", true}}},
      {"structured", Json{{"_meta", {{"trace", "t1"}}}, {"content", Json::array()}, {"structuredContent", {{"value", 42}}}}},
      {"kinds", Json{{"content", Json::array({{{"data", "aGk="}, {"mimeType", "image/png"}, {"type", "image"}},
                                              {{"data", "aGk="}, {"mimeType", "audio/wav"}, {"type", "audio"}},
                                              {{"resource", {{"text", "x"}, {"uri", "file:///x"}}}, {"type", "resource"}},
                                              {{"name", "y"}, {"type", "resource_link"}, {"uri", "file:///y"}}})},
                     {"isError", false}}},
  };
  for (const auto& c : cases) {
    auto result = call(server, c.tool, Json::object());
    ASSERT_TRUE(result) << c.tool << ": " << result.error().message;
    EXPECT_EQ(*result, c.expected) << c.tool;
  }
  // The exact serialized text is checked too, so isError stays a boolean true.
  EXPECT_EQ(call(server, "is-error", Json::object())->dump(),
            R"({"content":[{"text":"it broke","type":"text"}],"isError":true})");

  // Arguments, the server's own arguments (one with a blank inside) and its working directory.
  auto echo = call(server, "echo", {{"q", "v"}});
  ASSERT_TRUE(echo) << echo.error().message;
  ASSERT_EQ((*echo)["content"].size(), 1u);
  EXPECT_EQ((*echo)["content"][0].size(), 2u);  // the item's unknown member is left out
  Json seen = Json::parse((*echo)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(seen["args"], (Json{{"q", "v"}}));
  EXPECT_EQ(seen["argv"], Json::array({"two words", "-y"}));
  // Both paths are made canonical, so a temporary folder reached through a symlink still compares
  // equal.
  EXPECT_EQ(fs::canonical(seen["cwd"].get<std::string>()), fs::canonical(root_));
  // The handshake identifies the client as "quarrin" with the application's version.
  EXPECT_EQ(seen["clientInfo"], (Json{{"name", "quarrin"}, {"version", QUARRIN_APP_VERSION}}));
  auto empty_args = call(server, "echo", Json::object());
  ASSERT_TRUE(empty_args);
  // An empty arguments object reaches the tool as {}.
  EXPECT_EQ(Json::parse((*empty_args)["content"][0]["text"].get<std::string>())["args"], Json::object());
}

TEST_F(McpClient, failed_calls_name_the_tool) {
  auto server = scripted("calls");
  for (const char* tool : {"rpc-error", "empty", "unknown-kind", "no-such-tool"}) {
    auto result = call(server, tool, Json::object());
    ASSERT_FALSE(result) << tool;
    // Whatever the kind of failure, the text names the tool only and not the server.
    EXPECT_EQ(result.error().message, "MCP tool '" + std::string(tool) + "' failed");
    EXPECT_TRUE(server_ends_within(kHeldCall)) << tool;
  }
  // Arrays, strings and null are all refused with the same text.
  for (const Json& arguments : {Json::array({1}), Json("text"), Json(nullptr)}) {
    auto result = call(server, "echo", arguments);
    ASSERT_FALSE(result) << arguments.dump();
    EXPECT_EQ(result.error().message, "MCP tool arguments must be a JSON object");
  }
}

TEST_F(McpClient, an_abandoned_call_kills_the_server) {
  auto server = scripted("calls");
  auto began = Clock::now();
  auto timed_out = call(server, "hang", Json::object(), 4000ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, kMcpToolTimedOut);
  // The call ends within kHeldCall after its 4 s deadline, even though the tool itself never
  // answers.
  EXPECT_LT(Clock::now() - began, 4s + kHeldCall);
  EXPECT_TRUE(server_ends_within(kHeldCall));  // as a rule reaped before the call returned
  fs::remove(pid_file());

  // The task is stopped once the server runs and waits on the call.
  std::thread stopper([this, token = token_]() mutable {
    for (int i = 0; i < 1500 && !fs::exists(pid_file()); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  auto cancelled = call(server, "hang", Json::object());
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, kMcpToolCancelled);
  EXPECT_TRUE(server_ends_within(kHeldCall));

  // With the token already cancelled, no server is started at all.
  fs::remove(pid_file());
  // token_ is still cancelled from the step above.
  auto refused = call(server, "echo", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kMcpToolCancelled);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(pid_file()));
}

}  // namespace
}  // namespace quarrin
