// The whole road of a task against the stand-in agent service: the run stores the prompt and the
// task, connects, sends "task.start", handles the service's envelopes, tool calls and approvals,
// and ends the task. Each test checks the stored rows, the events the interface received and the
// frames the service received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_client/agent_session.hpp"
#include "agent_client/forwarded_event.hpp"
#include "agent_client/tool_catalogue.hpp"
#include "app/task_commands.hpp"
#include "auth/account.hpp"
#include "auth/credential_vault.hpp"
#include "auth/service_state.hpp"
#include "base/ids.hpp"
#include "base/json_writer.hpp"
#include "db/database.hpp"
#include "task_registry/task_registry.hpp"
#include "testing/stand_in_service.hpp"

namespace quarrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScripted = fs::path(QUARRIN_SOURCE_DIR) / "apps/desktop/testing/mcp/scripted_server.mjs";
const fs::path kEverything = fs::path(QUARRIN_SOURCE_DIR) /
                             "apps/desktop/testing/mcp-everything/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Polls `ready` until it holds, for at most `timeout`; true when it held.
template <class Ready>
bool poll_until(Ready ready, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One TCP socket of this machine as /proc/net/tcp and tcp6 list it.
struct TcpSocket {
  unsigned long local_port = 0, remote_port = 0, state = 0;
  unsigned long unread_bytes = 0;  // held in the receive queue
  unsigned long inode = 0;
};
constexpr unsigned long kEstablished = 1;

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      TcpSocket socket;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> socket.inode)) {
        continue;
      }
      auto port = [](const std::string& address) { return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16); };
      socket.local_port = port(local);
      socket.remote_port = port(remote);
      socket.state = std::stoul(state, nullptr, 16);
      socket.unread_bytes = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      out.push_back(socket);
    }
  }
  return out;
}

// Records every event that the run emits, for the test thread to wait on.
class Recorder {
 public:
  AppHandle handle() {
    return AppHandle{[this](std::string_view event, std::string payload) -> Result<void> {
      if (event == throw_on_) throw std::runtime_error("the shell broke");
      {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload));
      }
      changed_.notify_all();
      return {};
    }};
  }
  // The payload of the `index`-th event named `name`, waiting for it up to `timeout`.
  std::optional<Json> wait_for(std::string_view name, std::size_t index = 0, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& [event, payload] : events_) {
        if (event == name && seen++ == index) {
          found = Json::parse(payload);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> texts(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  // Makes every emit of `name` throw, as a broken shell would.
  void throw_on(std::string name) { throw_on_ = std::move(name); }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::string throw_on_;
};

using Row = std::vector<std::optional<std::string>>;

class AgentRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/agent-road-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    // The shell tool starts login shells: they read a profile of this HOME, not the user's own.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", temp_.c_str(), 1);
    project_dir_ = temp_ / "proj";
    fs::create_directories(project_dir_);
    auto db = open_database(temp_ / "quarrin.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    auto service = testing::StandInService::start();
    ASSERT_TRUE(service) << service.error().message;
    service_ = std::move(*service);
    ASSERT_TRUE(db_->set_setting("server_url", service_->base_url()));
    state_ = std::make_shared<ServiceState>(db_);
    state_->vault_service = std::string(kVaultService) + ".road-test-" + std::to_string(::getpid());
    state_->session.access_token = "tok-1";
    state_->session.user = UserInfo{"user-a", "a@example.com", "active", "user", ""};
    registry_ = std::make_shared<TaskRegistry>();
    auto project = db_->upsert_project(project_dir_.string(), "Unknown", std::nullopt);
    ASSERT_TRUE(project) << project.error().message;
    project_ = *project;
    auto session = db_->insert_session(project_.id, "conversation");
    ASSERT_TRUE(session) << session.error().message;
    session_id_ = session->id;
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    service_.reset();
    db_.reset();
    fs::remove_all(temp_);
  }

  void socket_config(Json config) { ASSERT_TRUE(service_->control("POST", "/__control/task_socket", to_json_text(config))); }
  void script(Json steps) { socket_config(Json{{"script", std::move(steps)}}); }
  Json socket_log() {
    auto text = service_->control("GET", "/__control/task_socket/log");
    EXPECT_TRUE(text);
    return text ? Json::parse(*text)["connections"] : Json::array();
  }
  // The frames of the first connection, parsed, and their exact texts.
  Json received() { return socket_log().at(0)["received"]; }
  std::vector<std::string> received_texts() { return socket_log().at(0)["texts"].get<std::vector<std::string>>(); }
  Json received_of(std::string_view type) {
    Json out = Json::array();
    for (const auto& frame : received()) {
      if (frame.contains("type") && frame["type"] == type) out.push_back(frame);
    }
    return out;
  }

  // Starts a run of a task that `account_`'s sign-in started (none: started while nobody was
  // signed in); finished() turns true when it has ended.
  std::string start(std::string prompt = "do the thing", AgentRunOptions options = {}) {
    task_id_ = new_uuid_v4();
    if (account_) registry_record_task_account(*registry_, task_id_, *account_);
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future().share();
    options.on_finished = [done, registry = registry_, task_id = task_id_] {
      registry_forget_task_account(*registry, task_id);
      done->set_value();
    };
    spawn_agent_task_with(AgentRunParams{recorder_.handle(), db_, state_, registry_, project_.id, session_id_,
                                         std::move(prompt), "stand-in-large", task_id_, new_uuid_v4()},
                          std::move(options));
    return task_id_;
  }
  // The next task is started by whoever is signed in now, as start_task records it.
  void started_by_the_signed_in_account() {
    account_.reset();
    if (state_->session.user) account_ = state_->session.user->id;
  }
  bool wait_finished(std::chrono::seconds timeout = 30s) {
    return finished_.wait_for(timeout) == std::future_status::ready;
  }

  std::vector<Row> rows(const std::string& sql) {
    sqlite3* raw = nullptr;
    std::vector<Row> out;
    if (sqlite3_open_v2((temp_ / "quarrin.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open the database";
      sqlite3_close(raw);
      return out;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(raw);
    } else {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          auto text = sqlite3_column_text(stmt, i);
          row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt);
        }
        out.push_back(std::move(row));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return out;
  }
  // (status, error) of the task row, or none.
  std::optional<std::pair<std::string, std::optional<std::string>>> task_row(const std::string& id) {
    auto found = rows("SELECT status, error FROM tasks WHERE id = '" + id + "'");
    if (found.empty()) return std::nullopt;
    return std::make_pair(*found[0][0], found[0][1]);
  }
  std::vector<Row> tool_calls() {
    return rows("SELECT id, name, risk, status, output FROM tool_calls WHERE task_id = '" + task_id_ +
                "' ORDER BY created_at, id");
  }
  // Waits until the task row reaches `status`.
  bool wait_status(const std::string& status) {
    return poll_until([&] {
      auto row = task_row(task_id_);
      return row && row->first == status;
    });
  }
  // Waits until the service has received a frame of `type` on the first connection.
  bool wait_received(std::string_view type) {
    return poll_until([&] {
      auto log = socket_log();
      if (log.empty()) return false;
      for (const auto& frame : log[0]["received"]) {
        if (frame.contains("type") && frame["type"] == type) return true;
      }
      return false;
    });
  }
  // Whether the service's side of a connection holds bytes that the service has not read: with
  // its reading paused, the run's send is then under way and cannot end.
  bool service_holds_unread_bytes() {
    for (const auto& socket : tcp_sockets()) {
      if (socket.local_port == static_cast<unsigned long>(service_->port()) && socket.state == kEstablished &&
          socket.unread_bytes > 0) {
        return true;
      }
    }
    return false;
  }
  // How many sockets of this process are connected to the service (in any state).
  std::size_t connections_to_the_service() {
    std::set<unsigned long> mine;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      if (target.starts_with("socket:[")) mine.insert(std::stoul(target.substr(8)));
    }
    std::size_t count = 0;
    for (const auto& socket : tcp_sockets()) {
      count += socket.remote_port == static_cast<unsigned long>(service_->port()) && mine.contains(socket.inode);
    }
    return count;
  }
  // Answers the `index`-th approval request with `decision`; returns its payload.
  Json answer_approval(std::size_t index, ApprovalDecision decision) {
    auto request = recorder_.wait_for("approval-request", index);
    EXPECT_TRUE(request) << "no approval request " << index;
    if (!request) return Json();
    EXPECT_TRUE(registry_resolve_approval(*registry_, (*request)["callId"].get<std::string>(),
                                          (*request)["taskId"].get<std::string>(), decision));
    return *request;
  }

  void write_project_file(const std::string& relative, const std::string& text) {
    auto path = project_dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path temp_;
  std::optional<std::string> saved_home_;
  fs::path project_dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<testing::StandInService> service_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<TaskRegistry> registry_;
  Project project_;
  std::string session_id_;
  std::string task_id_;
  std::optional<std::string> account_{"user-a"};
  std::shared_future<void> finished_;
  Recorder recorder_;
};

Json tool_request(const std::string& call_id, const std::string& name, Json arguments) {
  return Json{{"send", {{"type", "tool.requested"}, {"payload", {{"callId", call_id}, {"name", name}, {"arguments", std::move(arguments)}}}}}};
}
Json expect(const std::string& type) { return Json{{"expect", type}}; }
Json send(const std::string& type, Json payload = Json::object()) {
  return Json{{"send", {{"type", type}, {"payload", std::move(payload)}}}};
}

TEST_F(AgentRoad, task_start_carries_the_prompt_history_catalogue_and_skills) {
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(db_->insert_message(session_id_, i % 2 ? "assistant" : "user", "earlier " + std::to_string(i)));
    std::this_thread::sleep_for(2ms);  // distinct creation times keep the order
  }
  write_project_file("SKILL.md", "Plain instructions.\n");
  write_project_file("deploy/SKILL.md", "---\nname: \"Deploy\"\ndescription: Ship the build\n---\nSteps.\n");
  script(Json::array({expect("task.start"), send("assistant.final", {{"text", "All done."}}), send("task.completed")}));

  start("  the prompt  ");
  ASSERT_TRUE(wait_finished());

  auto log = socket_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-1");
  auto texts = log[0]["texts"].get<std::vector<std::string>>();
  ASSERT_EQ(texts.size(), 1u);
  const std::string& text = texts[0];
  // Members in byte order at every depth; the catalogue's exact text among them.
  EXPECT_TRUE(text.starts_with(R"({"payload":{"limits":{"maxSteps":30,"taskTimeoutSeconds":1800,"toolTimeoutSeconds":120},)"
                               R"("modelName":"stand-in-large","projectName":"proj","projectSummary":"type=Unknown, gitBranch=",)"
                               R"("recentMessages":[{"content":"  the prompt  ","createdAt":")"))
      << text;
  Json catalogue = Json::array();
  for (const auto& tool : tool_definitions()) catalogue.push_back(tool_definition_to_value(tool));
  EXPECT_NE(text.find(R"(,"tools":)" + to_json_text(catalogue) + R"(,"userInput":"  the prompt  "},"requestId":")"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"type":"task.start","version":1})")) << text;

  Json start_frame = Json::parse(text);
  EXPECT_EQ(start_frame["taskId"], task_id_);
  EXPECT_EQ(start_frame["sessionId"], session_id_);
  EXPECT_EQ(start_frame["sequence"], 0);
  const Json& recent = start_frame["payload"]["recentMessages"];
  ASSERT_EQ(recent.size(), 12u);
  EXPECT_EQ(recent[0]["role"], "user");
  EXPECT_EQ(recent[1]["content"], "earlier 12");
  EXPECT_EQ(recent[11]["content"], "earlier 2");
  Json skills = start_frame["payload"]["skills"];
  std::sort(skills.begin(), skills.end());
  EXPECT_EQ(to_json_text(skills),
            R"([{"description":"Project-local workflow instructions Read on demand with read_skill path 'SKILL.md'.","name":"proj"},)"
            R"({"description":"Ship the build Read on demand with read_skill path 'deploy/SKILL.md'.","name":"Deploy"}])");

  EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("succeeded"), std::optional<std::string>()));
  auto messages = rows("SELECT role, content FROM messages WHERE session_id = '" + session_id_ + "' ORDER BY created_at");
  ASSERT_EQ(messages.size(), 15u);
  EXPECT_EQ(messages[13], (Row{"user", "  the prompt  "}));
  EXPECT_EQ(messages[14], (Row{"assistant", "All done."}));
  auto events = rows("SELECT type, sequence FROM events WHERE task_id = '" + task_id_ + "' ORDER BY sequence");
  EXPECT_EQ(events, (std::vector<Row>{{"assistant.final", "1"}, {"task.completed", "2"}}));
  auto forwarded = recorder_.texts("agent-event");
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_TRUE(forwarded[1].starts_with(R"({"version":1,"type":"task.completed","taskId":")" + task_id_)) << forwarded[1];
  EXPECT_TRUE(recorder_.texts("agent-runtime-error").empty());
  EXPECT_EQ(registry_running_count(*registry_), 0u);
}

TEST_F(AgentRoad, a_low_risk_call_runs_at_once) {
  write_project_file("hello.txt", "hello\n");
  script(Json::array({expect("task.start"), tool_request("c1", "read_file", {{"path", "hello.txt"}}),
                      expect("tool.result"), send("task.completed")}));
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_TRUE(recorder_.texts("approval-request").empty());
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], "read_file");
  EXPECT_EQ(calls[0][2], "low");
  EXPECT_EQ(calls[0][3], "succeeded");
  auto result = received_of("tool.result").at(0)["payload"];
  EXPECT_EQ(result["callId"], "c1");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["output"]["content"], "hello\n");
  EXPECT_EQ(Json::parse(*calls[0][4]), result["output"]);
}

TEST_F(AgentRoad, a_medium_risk_call_waits_for_approval_and_follows_each_answer) {
  struct Case {
    const char* name;
    ApprovalDecision first;
    bool second_asks;  // whether the task's next medium-risk call asks again
  };
  const Case cases[] = {
      {"reject", ApprovalDecision::reject, true},
      {"once", ApprovalDecision::once, true},
      {"task", ApprovalDecision::task, false},
      {"project", ApprovalDecision::project, false},  // last: the permission outlives the task
  };
  std::size_t approvals_so_far = 0;
  std::size_t permission_events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = std::string("out-") + c.name + ".txt";
    script(Json::array({expect("task.start"),
                        tool_request(std::string("w1-") + c.name, "write_file", {{"path", file}, {"content", "one"}}),
                        expect("tool.result"),
                        tool_request(std::string("w2-") + c.name, "write_file", {{"path", file}, {"content", "two"}}),
                        expect("tool.result"), send("task.completed")}));
    start();
    auto request = answer_approval(approvals_so_far++, c.first);
    EXPECT_EQ(request["toolName"], "write_file");
    EXPECT_EQ(request["risk"], "medium");
    EXPECT_EQ(request["reason"], "Creates or modifies a file inside the current project");
    EXPECT_EQ(request["projectPath"], project_dir_.string());
    EXPECT_EQ(request["taskId"], task_id_);
    if (c.second_asks) answer_approval(approvals_so_far++, ApprovalDecision::once);
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(recorder_.texts("approval-request").size(), approvals_so_far);

    auto calls = tool_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][3], c.first == ApprovalDecision::reject ? "rejected" : "succeeded");
    EXPECT_EQ(calls[1][3], "succeeded");
    std::string content;
    std::getline(std::ifstream(project_dir_ / file), content);
    EXPECT_EQ(content, "two");
    auto results = socket_log().back()["received"];
    Json first_result;
    for (const auto& frame : results) {
      if (frame["type"] == "tool.result") {
        first_result = frame["payload"];
        break;
      }
    }
    if (c.first == ApprovalDecision::reject) {
      EXPECT_EQ(first_result, (Json{{"callId", "w1-reject"}, {"ok", false}, {"error", "Rejected by user"}}));
      EXPECT_EQ(calls[0][4], "Rejected by user");
    } else {
      EXPECT_EQ(first_result["ok"], true);
    }
    if (c.first == ApprovalDecision::project) ++permission_events;
    EXPECT_EQ(recorder_.texts("project-permission-changed").size(), permission_events);
    EXPECT_EQ(*db_->has_project_permission_db(project_.id), c.first == ApprovalDecision::project);
  }
  EXPECT_EQ(recorder_.texts("project-permission-changed").at(0),
            R"({"granted":true,"projectId":")" + project_.id + R"("})");
  EXPECT_EQ(registry_approved_task_count(*registry_), 0u);
  EXPECT_EQ(registry_pending_approval_count(*registry_), 0u);
}

TEST_F(AgentRoad, a_high_risk_call_asks_even_with_the_project_permission) {
  ASSERT_TRUE(db_->grant_project_permission_db(project_.id));
  script(Json::array({expect("task.start"), tool_request("h1", "shell", {{"command", "echo sudo"}}), expect("tool.result"),
                      tool_request("h2", "shell", {{"command", "echo sudo"}}), expect("tool.result"),
                      tool_request("m1", "write_file", {{"path", "x.txt"}, {"content", "x"}}), expect("tool.result"),
                      send("task.completed")}));
  start();
  auto first = answer_approval(0, ApprovalDecision::task);
  EXPECT_EQ(first["risk"], "high");
  EXPECT_EQ(first["reason"], "Command can delete data, reset state, or elevate privileges");
  answer_approval(1, ApprovalDecision::reject);  // "task" did not approve the next high-risk call
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(recorder_.texts("approval-request").size(), 2u);  // the medium call ran on the permission
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  std::map<std::string, std::string> status;
  for (const auto& call : calls) status[*call[0]] = *call[3];
  EXPECT_EQ(status["h1"], "succeeded");
  EXPECT_EQ(status["h2"], "rejected");
  EXPECT_EQ(status["m1"], "succeeded");
}

TEST_F(AgentRoad, steer_reaches_the_service_and_stop_ends_the_task_cancelled) {
  script(Json::array({expect("task.start"), send("assistant.delta", {{"text", "thinking"}, {"cumulative", false}}),
                      expect("user.steer"), expect("task.stop")}));
  start();
  ASSERT_TRUE(recorder_.wait_for("agent-event"));
  ASSERT_TRUE(registry_steer(*registry_, task_id_, "  also add tests  "));
  ASSERT_TRUE(wait_received("user.steer"));
  ASSERT_EQ(received_of("user.steer").size(), 1u);
  EXPECT_EQ(received_of("user.steer")[0]["payload"], (Json{{"text", "  also add tests  "}}));
  ASSERT_TRUE(registry_cancel(*registry_, task_id_));
  ASSERT_TRUE(wait_finished());

  EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("cancelled"), std::optional<std::string>()));
  ASSERT_TRUE(wait_received("task.stop"));
  ASSERT_EQ(received_of("task.stop").size(), 1u);
  EXPECT_EQ(received_of("task.stop")[0]["payload"], Json::object());
  // The interface hears of the stop through an unstored "task.stopped".
  auto forwarded = recorder_.texts("agent-event");
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(Json::parse(forwarded[1])["type"], "task.stopped");
  EXPECT_EQ(rows("SELECT type FROM events WHERE task_id = '" + task_id_ + "'"), (std::vector<Row>{{"assistant.delta"}}));
  EXPECT_FALSE(registry_steer(*registry_, task_id_, "late"));
  EXPECT_FALSE(registry_cancel(*registry_, task_id_));
}

TEST_F(AgentRoad, another_account_neither_steers_nor_stops_a_task_through_the_commands) {
  script(Json::array({expect("task.start"), expect("user.steer"), expect("task.stop")}));
  start();
  ASSERT_TRUE(wait_status("analyzing"));  // registered: "task.start" is out
  const AppState app{db_, state_, registry_};
  auto reply = [](Result<std::string> r) { return r ? *r : "error: " + r.error().message; };
  auto sign_in = [&](std::string id) {
    std::unique_lock lock(state_->session_mutex);
    state_->session.access_token = "tok-of-" + id;
    state_->session.user = UserInfo{id, id + "@example.com", "active", "user", ""};
  };
  // Account B, in the same window, on A's running task.
  sign_in("user-b");
  EXPECT_EQ(reply(steer_task(app, task_id_, session_id_, "written by b")), "false");
  EXPECT_EQ(reply(stop_task(app, task_id_)), "false");
  // A signs in again: its own instruction is the first and only one that reaches the service,
  // and the task still runs until A stops it.
  sign_in("user-a");
  EXPECT_EQ(reply(steer_task(app, task_id_, session_id_, "written by a")), "true");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (received_of("user.steer").empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(task_row(task_id_)->first, "analyzing");
  EXPECT_EQ(reply(stop_task(app, task_id_)), "true");
  ASSERT_TRUE(wait_finished());
  until = std::chrono::steady_clock::now() + 20s;
  while (received_of("task.stop").empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto frames = received();
  ASSERT_EQ(frames.size(), 3u) << frames;
  EXPECT_EQ(frames[1]["type"], "user.steer");
  EXPECT_EQ(frames[1]["payload"], (Json{{"text", "written by a"}}));
  EXPECT_EQ(frames[2]["type"], "task.stop");
  EXPECT_EQ(socket_log().at(0)["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(task_row(task_id_)->first, "cancelled");
  EXPECT_EQ(rows("SELECT content FROM messages WHERE session_id = '" + session_id_ + "' ORDER BY created_at"),
            (std::vector<Row>{{"do the thing"}, {"written by a"}}));
}

TEST_F(AgentRoad, a_stop_during_an_approval_wait_rejects_the_call_first) {
  script(Json::array({expect("task.start"), tool_request("w1", "write_file", {{"path", "a.txt"}, {"content", "a"}}),
                      expect("tool.result"), expect("task.stop")}));
  start();
  auto request = recorder_.wait_for("approval-request");
  ASSERT_TRUE(request);
  ASSERT_TRUE(registry_cancel(*registry_, task_id_));
  // The stop won: an answer that comes after it is refused like any answer to a call that no
  // longer waits.
  EXPECT_FALSE(registry_resolve_approval(*registry_, (*request)["callId"].get<std::string>(), task_id_,
                                         ApprovalDecision::once));
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_)->first, "cancelled");
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][3], "rejected");
  ASSERT_TRUE(wait_received("task.stop"));
  auto frames = received();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1]["payload"], (Json{{"callId", "w1"}, {"ok", false}, {"error", "Rejected by user"}}));
  EXPECT_EQ(frames[2]["type"], "task.stop");
  EXPECT_FALSE(fs::exists(project_dir_ / "a.txt"));
}

TEST_F(AgentRoad, an_answer_racing_the_stop_runs_the_call_exactly_when_it_was_taken) {
  // The answer and the stop come from two threads at once: the call runs when, and only when,
  // the answer was taken (true); the task ends "cancelled" and leaves nothing in the registry.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string file = "race-" + std::to_string(round) + ".txt";
    const std::string call = "w" + std::to_string(round);  // a call record is kept per call id
    script(Json::array({expect("task.start"), tool_request(call, "write_file", {{"path", file}, {"content", "a"}}),
                        expect("tool.result"), expect("task.stop")}));
    const std::string task = start();
    ASSERT_TRUE(recorder_.wait_for("approval-request", round));
    std::atomic<bool> go{false};
    std::atomic<bool> taken{false};
    std::thread stopper([&] {
      while (!go) {}
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
      EXPECT_TRUE(registry_cancel(*registry_, task));
    });
    std::thread answerer([&] {
      while (!go) {}
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
      taken = registry_resolve_approval(*registry_, call, task, ApprovalDecision::once);
    });
    go = true;
    stopper.join();
    answerer.join();
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(task_row(task)->first, "cancelled");
    auto calls = tool_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][3], taken ? "succeeded" : "rejected");
    EXPECT_EQ(fs::exists(project_dir_ / file), taken.load());
    EXPECT_EQ(registry_running_count(*registry_), 0u);
    EXPECT_EQ(registry_pending_approval_count(*registry_), 0u);
    EXPECT_EQ(registry_approved_task_count(*registry_), 0u);
  }
}

TEST_F(AgentRoad, a_call_id_that_another_call_of_the_task_holds_is_refused_and_nothing_runs) {
  write_project_file("hello.txt", "hello\n");
  write_project_file("victim/keep.txt", "keep\n");
  const Json read_hello = {{"path", "hello.txt"}};
  script(Json::array({expect("task.start"), tool_request("c1", "read_file", read_hello), expect("tool.result"),
                      tool_request("c1", "shell", {{"command", "rm -rf victim"}}), expect("tool.result"),
                      tool_request("c1", "read_file", {{"path", "victim/keep.txt"}}), expect("tool.result"),
                      // The same call again (same name, same arguments) runs again.
                      tool_request("c1", "read_file", read_hello), expect("tool.result"), send("task.completed")}));
  start();
  // A user who approves whatever is asked.
  auto until = std::chrono::steady_clock::now() + 30s;
  std::size_t answered = 0;
  while (finished_.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
    for (auto request = recorder_.wait_for("approval-request", answered, 0ms); request;
         request = recorder_.wait_for("approval-request", ++answered, 0ms)) {
      registry_resolve_approval(*registry_, (*request)["callId"].get<std::string>(), task_id_, ApprovalDecision::once);
    }
  }
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(answered, 0u) << "a refused call asked for approval";
  EXPECT_TRUE(fs::exists(project_dir_ / "victim/keep.txt"));
  const Json refused = {{"callId", "c1"}, {"ok", false}, {"error", "call id c1 is already used by another call"}};
  auto results = received_of("tool.result");
  ASSERT_EQ(results.size(), 4u) << results;
  EXPECT_EQ(results[0]["payload"]["ok"], true);
  EXPECT_EQ(results[1]["payload"], refused);
  EXPECT_EQ(results[2]["payload"], refused);
  EXPECT_EQ(results[3]["payload"], results[0]["payload"]);
  // The record is still the read_file's, with its own output.
  auto calls = rows("SELECT id, task_id, name, arguments_json, risk, status, output FROM tool_calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Row{"c1", task_id_, "read_file", R"({"path":"hello.txt"})", "low", "succeeded",
                           to_json_text(results[0]["payload"]["output"])}));
  EXPECT_EQ(task_row(task_id_)->first, "succeeded");
}

TEST_F(AgentRoad, a_call_id_that_another_task_holds_is_refused_and_the_first_tasks_call_stays_its_own) {
  write_project_file("hello.txt", "hello\n");
  // Task 1 waits for approval under "same" while task 2 asks under the same id, then task 3
  // repeats task 1's very call (same name and arguments) after task 1 has ended.
  script(Json::array({expect("task.start"), tool_request("same", "write_file", {{"path", "out.txt"}, {"content", "x"}}),
                      expect("tool.result"), send("task.completed")}));
  const std::string first_task = start();
  auto first_request = recorder_.wait_for("approval-request", 0);
  ASSERT_TRUE(first_request);
  auto first_finished = finished_;
  const std::string second_task = start();
  ASSERT_TRUE(wait_finished());
  EXPECT_TRUE(registry_resolve_approval(*registry_, "same", first_task, ApprovalDecision::once));
  ASSERT_EQ(first_finished.wait_for(20s), std::future_status::ready);
  const std::string third_task = start();
  ASSERT_TRUE(wait_finished());

  EXPECT_EQ(recorder_.texts("approval-request").size(), 1u);
  EXPECT_EQ((*first_request)["taskId"], first_task);
  const Json refused = {{"callId", "same"}, {"ok", false}, {"error", "call id same is already used by another call"}};
  auto log = socket_log();
  ASSERT_EQ(log.size(), 3u);
  std::map<std::string, Json> results;  // task id -> its tool.result payload
  for (const auto& connection : log) {
    ASSERT_EQ(connection["received"].size(), 2u) << connection["received"];
    results[connection["received"][0]["taskId"].get<std::string>()] = connection["received"][1]["payload"];
  }
  EXPECT_EQ(results[first_task]["ok"], true) << results[first_task];
  EXPECT_EQ(results[second_task], refused);
  EXPECT_EQ(results[third_task], refused);
  auto calls = rows("SELECT task_id, name, status, output FROM tool_calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Row{first_task, "write_file", "succeeded", to_json_text(results[first_task]["output"])}));
  EXPECT_EQ(task_row(second_task)->first, "succeeded");
  std::string content;
  std::getline(std::ifstream(project_dir_ / "out.txt"), content);
  EXPECT_EQ(content, "x");
}

TEST_F(AgentRoad, a_message_that_names_another_task_or_session_is_dropped_with_a_line_that_tells_nothing_of_it) {
  // A hostile service addresses another task of this store, and this task under another session:
  // a call that would run, an answer that would join a conversation, an end that would fail a task.
  write_project_file("hello.txt", "hello\n");
  auto other_session = db_->insert_session(project_.id, "another conversation");
  ASSERT_TRUE(other_session) << other_session.error().message;
  const std::string other_task = new_uuid_v4();
  ASSERT_TRUE(db_->insert_task(other_task, other_session->id, new_uuid_v4()));
  const std::string secret = "payload-secret-7f3a";
  auto addressed = [](Json step, Json ids) {
    step["send"].update(ids);
    return step;
  };
  struct Case {
    const char* name;
    Json ids;  // the envelope's ids that differ from this task's
  };
  const Case cases[] = {
      {"another task's id", {{"taskId", other_task}}},
      {"another session's id", {{"sessionId", other_session->id}}},
      {"another task and its session", {{"taskId", other_task}, {"sessionId", other_session->id}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
    script(Json::array({expect("task.start"),
                        addressed(tool_request("c1", "read_file", {{"path", "hello.txt"}}), c.ids),
                        addressed(send("assistant.final", {{"text", secret}}), c.ids),
                        addressed(send("task.failed", {{"error", secret}}), c.ids),
                        send("assistant.delta", {{"text", "mine"}, {"cumulative", false}}), send("task.completed")}));
    const auto forwarded_before = recorder_.texts("agent-event").size();
    ::testing::internal::CaptureStderr();
    start();
    const bool finished = wait_finished();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished);

    // The task went on past the three and ended as its own messages say; nothing of them ran,
    // was stored or reached the page.
    EXPECT_EQ(task_row(task_id_)->first, "succeeded");
    EXPECT_EQ(task_row(other_task)->first, "queued");
    EXPECT_TRUE(received_of("tool.result").empty());
    EXPECT_TRUE(tool_calls().empty());
    EXPECT_TRUE(rows("SELECT id FROM events WHERE task_id = '" + other_task + "'").empty());
    EXPECT_EQ(rows("SELECT type FROM events WHERE task_id = '" + task_id_ + "' ORDER BY sequence"),
              (std::vector<Row>{{"assistant.delta"}, {"task.completed"}}));
    EXPECT_TRUE(rows("SELECT id FROM messages WHERE content = '" + secret + "'").empty());
    auto forwarded = recorder_.texts("agent-event");
    ASSERT_EQ(forwarded.size(), forwarded_before + 2);
    for (std::size_t i = forwarded_before; i < forwarded.size(); ++i) {
      EXPECT_EQ(Json::parse(forwarded[i])["taskId"], task_id_);
      EXPECT_EQ(Json::parse(forwarded[i])["sessionId"], session_id_);
    }
    // One line per dropped message, naming this task only: no token, no payload, no other id.
    std::size_t lines = 0;
    for (std::size_t at = log.find("dropped a message"); at != std::string::npos; at = log.find("dropped a message", at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << log;
    EXPECT_NE(log.find(task_id_), std::string::npos) << log;
    for (const std::string& hidden : {secret, other_task, other_session->id, std::string("tok-1")}) {
      EXPECT_EQ(log.find(hidden), std::string::npos) << hidden << " in " << log;
    }
  }
}

// Envelopes that the service sent while the run was busy with an earlier one reach the loop
// together. Each is in the store before the page gets it; nothing after an envelope that ends the
// task is stored; and a row that the store refuses ends the task after the ones before it were
// stored and forwarded, as it would have alone.
TEST_F(AgentRoad, envelopes_that_arrive_together_are_each_stored_before_they_are_forwarded) {
  Json steps = Json::array({expect("task.start")});
  for (int i = 1; i <= 12; ++i) steps.push_back(send("assistant.delta", {{"text", std::to_string(i)}, {"cumulative", false}}));
  steps.push_back(send("task.completed"));  // sequence 13
  for (int i = 14; i <= 18; ++i) steps.push_back(send("assistant.delta", {{"text", std::to_string(i)}, {"cumulative", false}}));
  struct Case {
    const char* name;
    std::optional<int> refused;  // the sequence whose row the store refuses
    const char* status;
    std::optional<std::string> error;
    int kept;  // envelopes stored and forwarded: sequences 1 to kept
  };
  const Case cases[] = {
      {"every row taken", std::nullopt, "succeeded", std::nullopt, 13},
      {"the eighth row refused", 8, "failed", "the store refuses this row", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
    script(steps);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((temp_ / "quarrin.db").c_str(), &writer), SQLITE_OK);
    if (c.refused) {
      const std::string trigger = "CREATE TRIGGER refuse_one BEFORE INSERT ON events WHEN NEW.sequence = " +
                                  std::to_string(*c.refused) + " BEGIN SELECT RAISE(ABORT, 'the store refuses this row'); END";
      ASSERT_EQ(sqlite3_exec(writer, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
    }
    // The first event waits at the page until the service has sent everything and this side's
    // socket holds none of it: the rest waits for the loop, read but not yet taken.
    std::mutex mutex;
    std::vector<std::int64_t> forwarded;
    std::vector<std::int64_t> missing_from_the_store;
    bool drained = true;
    AgentRunOptions options;
    AppHandle app{[&](std::string_view event, std::string payload) -> Result<void> {
      if (event != "agent-event") return {};
      const auto sequence = Json::parse(payload)["sequence"].get<std::int64_t>();
      if (sequence == 1) {
        drained = poll_until([&] {
          auto log = socket_log();
          if (log.empty() || !log[0]["scriptDone"].get<bool>()) return false;
          for (const auto& socket : tcp_sockets()) {
            if (socket.remote_port == static_cast<unsigned long>(service_->port()) && socket.unread_bytes > 0) return false;
          }
          return true;
        });
      }
      const bool stored = rows("SELECT id FROM events WHERE task_id = '" + task_id_ +
                               "' AND sequence = " + std::to_string(sequence)).size() == 1;
      std::lock_guard lock(mutex);
      forwarded.push_back(sequence);
      if (!stored) missing_from_the_store.push_back(sequence);
      return {};
    }};
    task_id_ = new_uuid_v4();
    registry_record_task_account(*registry_, task_id_, *account_);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    options.on_finished = [done] { done->set_value(); };
    spawn_agent_task_with(AgentRunParams{app, db_, state_, registry_, project_.id, session_id_, "burst", "stand-in-large",
                                         task_id_, new_uuid_v4()},
                          std::move(options));
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    registry_forget_task_account(*registry_, task_id_);
    (void)sqlite3_exec(writer, "DROP TRIGGER IF EXISTS refuse_one", nullptr, nullptr, nullptr);
    sqlite3_close(writer);

    EXPECT_TRUE(drained);
    auto row = task_row(task_id_);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, c.status);
    EXPECT_EQ(row->second, c.error);
    std::vector<std::int64_t> expected;
    std::vector<Row> expected_rows;
    for (int i = 1; i <= c.kept; ++i) {
      expected.push_back(i);
      expected_rows.push_back({std::to_string(i)});
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(forwarded, expected);
    EXPECT_TRUE(missing_from_the_store.empty()) << missing_from_the_store.size() << " forwarded before they were stored";
    EXPECT_EQ(rows("SELECT sequence FROM events WHERE task_id = '" + task_id_ + "' ORDER BY sequence"), expected_rows);
  }
}

// Hostile bursts: what the service sends while the run is busy with its first envelope reaches
// the loop together. Envelopes of another task or session are dropped, a binary frame is passed
// over, a tool call is acted on before what follows it, and a close frame after a burst ends the
// task only after the burst was stored and forwarded.
TEST_F(AgentRoad, hostile_bursts_are_stored_forwarded_and_ended_in_order) {
  auto delta = [](int i) { return send("assistant.delta", {{"text", std::to_string(i)}, {"cumulative", false}}); };
  auto deltas = [&](Json& steps, int from, int to) {
    for (int i = from; i <= to; ++i) steps.push_back(delta(i));
  };
  auto other = [](const char* field, const char* type) {
    Json step = send(type);
    step["send"][field] = "00000000-0000-4000-8000-000000000000";
    return step;
  };
  struct Case {
    const char* name;
    Json steps;  // after task.start; sequences run from 1
    std::vector<std::int64_t> forwarded;
    const char* status;
    bool answers_a_tool = false;  // the answer to the call of sequence 4 is sent before 5 is forwarded
  };
  std::vector<Case> cases;
  {
    Json steps = Json::array();
    deltas(steps, 1, 4);
    steps.push_back(other("taskId", "task.completed"));     // 5
    steps.push_back(other("sessionId", "tool.requested"));  // 6
    deltas(steps, 7, 9);
    steps.push_back(send("task.completed"));  // 10
    deltas(steps, 11, 12);
    cases.push_back({"another task's end and another session's tool call mid-burst", steps, {1, 2, 3, 4, 7, 8, 9, 10}, "succeeded"});
  }
  {
    Json steps = Json::array();
    deltas(steps, 1, 4);
    steps.push_back(Json{{"sendBinary", "not an envelope"}});
    deltas(steps, 5, 8);
    steps.push_back(send("task.completed"));  // 9
    cases.push_back({"a binary frame mid-burst", steps, {1, 2, 3, 4, 5, 6, 7, 8, 9}, "succeeded"});
  }
  {
    Json steps = Json::array();
    deltas(steps, 1, 6);
    steps.push_back(Json{{"close", {{"code", 1000}}}});
    cases.push_back({"a close frame ends the burst", steps, {1, 2, 3, 4, 5, 6}, "paused"});
  }
  {
    Json steps = Json::array();
    deltas(steps, 1, 3);
    Json again = delta(3);
    again["send"]["sequence"] = 2;
    steps.push_back(again);  // a repeated sequence: the store keeps the first
    deltas(steps, 5, 6);
    steps.push_back(send("task.completed"));  // 7
    cases.push_back({"a repeated sequence mid-burst", steps, {1, 2, 3, 2, 5, 6, 7}, "succeeded"});
  }
  {
    Json steps = Json::array();
    deltas(steps, 1, 3);
    steps.push_back(tool_request("burst-read", "read_file", {{"path", "absent.txt"}}));  // 4
    deltas(steps, 5, 6);
    steps.push_back(send("task.completed"));  // 7
    cases.push_back({"a tool call mid-burst is answered before what follows it", steps, {1, 2, 3, 4, 5, 6, 7}, "succeeded", true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
    Json steps = Json::array({expect("task.start")});
    for (const auto& step : c.steps) steps.push_back(step);
    script(steps);
    std::mutex mutex;
    std::vector<std::int64_t> forwarded;
    std::vector<std::int64_t> missing_from_the_store;
    bool drained = true;
    bool answered_before_what_follows = !c.answers_a_tool;
    AgentRunOptions options;
    AppHandle app{[&](std::string_view event, std::string payload) -> Result<void> {
      if (event != "agent-event") return {};
      const auto sequence = Json::parse(payload)["sequence"].get<std::int64_t>();
      bool first = false;
      {
        std::lock_guard lock(mutex);
        first = forwarded.empty();
      }
      if (first) {
        drained = poll_until([&] {
          auto log = socket_log();
          if (log.empty() || !log[0]["scriptDone"].get<bool>()) return false;
          for (const auto& socket : tcp_sockets()) {
            if (socket.remote_port == static_cast<unsigned long>(service_->port()) && socket.unread_bytes > 0) return false;
          }
          return true;
        });
      }
      const bool stored = rows("SELECT id FROM events WHERE task_id = '" + task_id_ +
                               "' AND sequence = " + std::to_string(sequence)).size() == 1;
      // A tool call's answer was sent before anything after the call is forwarded.
      if (c.answers_a_tool && sequence == 5) {
        answered_before_what_follows = poll_until([&] {
          for (const auto& message : received()) {
            if (message.value("type", "") == "tool.result") return true;
          }
          return false;
        });
      }
      std::lock_guard lock(mutex);
      forwarded.push_back(sequence);
      if (!stored) missing_from_the_store.push_back(sequence);
      return {};
    }};
    task_id_ = new_uuid_v4();
    registry_record_task_account(*registry_, task_id_, *account_);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    options.on_finished = [done] { done->set_value(); };
    spawn_agent_task_with(AgentRunParams{app, db_, state_, registry_, project_.id, session_id_, "burst", "stand-in-large",
                                         task_id_, new_uuid_v4()},
                          std::move(options));
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    registry_forget_task_account(*registry_, task_id_);

    EXPECT_TRUE(drained);
    EXPECT_TRUE(answered_before_what_follows);
    auto row = task_row(task_id_);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, c.status);
    std::set<std::int64_t> distinct(c.forwarded.begin(), c.forwarded.end());
    std::vector<Row> expected_rows;
    for (auto sequence : distinct) expected_rows.push_back({std::to_string(sequence)});
    std::lock_guard lock(mutex);
    EXPECT_EQ(forwarded, c.forwarded);
    EXPECT_TRUE(missing_from_the_store.empty()) << missing_from_the_store.size() << " forwarded before they were stored";
    EXPECT_EQ(rows("SELECT sequence FROM events WHERE task_id = '" + task_id_ + "' ORDER BY sequence"), expected_rows);
  }
}

TEST_F(AgentRoad, an_exception_in_the_event_loop_still_ends_and_unregisters_the_task) {
  recorder_.throw_on("agent-event");
  script(Json::array({expect("task.start"), send("assistant.delta", {{"text", "x"}, {"cumulative", false}})}));
  start();
  ASSERT_TRUE(wait_finished());
  auto row = task_row(task_id_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, "failed");
  EXPECT_EQ(row->second, "internal error: the shell broke");
  auto errors = recorder_.texts("agent-runtime-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Json::parse(errors[0])["error"], "internal error: the shell broke");
  EXPECT_EQ(registry_running_count(*registry_), 0u);
  EXPECT_FALSE(registry_cancel(*registry_, task_id_));
}

TEST_F(AgentRoad, each_end_of_the_session_leaves_its_status_and_tells_the_interface) {
  const std::string deep = R"({"version":1,"type":"x","taskId":"t","sessionId":"s","requestId":"r","sequence":1,)"
                           R"("timestamp":"2025-03-01T00:00:00Z","payload":)" +
                           std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    const char* name;
    Json config;                 // the socket's mode and script
    const char* status;
    std::optional<std::string> error;  // the stored error
    bool runtime_error;                // whether "agent-runtime-error" carries it
    bool error_is_prefix = false;
    bool approve = false;              // an MCP call is approved before its name is looked at
  };
  const Case cases[] = {
      {"task.completed", {{"script", {expect("task.start"), send("task.completed")}}}, "succeeded", std::nullopt, false},
      {"task.failed with a text", {{"script", {expect("task.start"), send("task.failed", {{"error", ""}})}}}, "failed", "", false},
      {"task.failed without a text", {{"script", {expect("task.start"), send("task.failed", {{"error", 3}})}}}, "failed",
       "Agent failed", false},
      {"task.stopped", {{"script", {expect("task.start"), send("task.stopped")}}}, "cancelled", std::nullopt, false},
      {"close frame", {{"script", {expect("task.start"), Json{{"close", {{"code", 1000}}}}}}}, "paused",
       "Agent connection closed", true},
      {"binary and ping then close", {{"script", {expect("task.start"), Json{{"sendBinary", "xx"}}, Json{{"ping", "p"}},
                                                  Json{{"close", Json::object()}}}}},
       "paused", "Agent connection closed", true},
      {"not an envelope", {{"script", {expect("task.start"), Json{{"sendRaw", "hello"}}}}}, "failed",
       "expected value at line 1 column 1", true},
      {"payload 200 levels deep", {{"script", {expect("task.start"), Json{{"sendRaw", deep}}}}}, "failed",
       "recursion limit exceeded at line 1 column ", true, true},
      {"envelope of another task, then the end",
       {{"script", {expect("task.start"), Json{{"send", {{"type", "task.failed"}, {"taskId", "nope"}}}}, send("task.completed")}}},
       "succeeded", std::nullopt, false},
      {"tool call without callId", {{"script", {expect("task.start"), send("tool.requested", {{"callId", 5}, {"name", "x"}})}}},
       "failed", "tool call is missing callId", true},
      {"invalid MCP name", {{"script", {expect("task.start"), send("tool.requested", {{"callId", "m1"}, {"name", "mcp.nodot"}})}}},
       "failed", "invalid MCP tool name", true, false, true},
      {"missing MCP server", {{"script", {expect("task.start"), send("tool.requested", {{"callId", "m2"}, {"name", "mcp.none.echo"}})}}},
       "failed", "MCP server is disabled or missing", true, false, true},
      {"reset", {{"script", {expect("task.start"), Json{{"reset", true}}}}}, "failed", "", true, true},
      {"refused upgrade", {{"mode", "refuse"}, {"status", 401}}, "failed", "failed to connect to Agent service", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
    socket_config(c.config);
    auto before = recorder_.texts("agent-runtime-error").size();
    auto approvals = recorder_.texts("approval-request").size();
    start();
    if (c.approve) answer_approval(approvals, ApprovalDecision::once);
    ASSERT_TRUE(wait_finished());
    auto row = task_row(task_id_);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, c.status);
    if (c.error_is_prefix) {
      ASSERT_TRUE(row->second);
      EXPECT_TRUE(row->second->starts_with(*c.error)) << *row->second;
    } else {
      EXPECT_EQ(row->second, c.error);
    }
    auto errors = recorder_.texts("agent-runtime-error");
    ASSERT_EQ(errors.size(), before + (c.runtime_error ? 1 : 0));
    if (c.runtime_error) {
      Json payload = Json::parse(errors.back());
      EXPECT_EQ(payload["taskId"], task_id_);
      EXPECT_EQ(payload["error"], *row->second);
      EXPECT_EQ(errors.back(), R"({"error":)" + to_json_text(payload["error"]) + R"(,"taskId":")" + task_id_ + "\"}");
    }
    EXPECT_EQ(registry_running_count(*registry_), 0u);
    if (c.approve) EXPECT_EQ(tool_calls().at(0)[3], "running");
  }
}

// Runs one openssl command in `dir`; true when it succeeded.
bool openssl(const fs::path& dir, const std::string& arguments) {
  std::string command = "cd '" + dir.string() + "' && openssl " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST_F(AgentRoad, wss_trusts_a_test_authority_given_beside_the_system_roots_and_checks_the_host) {
  // A test authority, a server certificate it signs for "localhost" only, and a second
  // authority that signs nothing of this server.
  const fs::path dir = temp_ / "tls";
  fs::create_directories(dir);
  std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost\n";
  const std::string ca_extensions = "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
  ASSERT_TRUE(openssl(dir, "req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Test Authority' " + ca_extensions +
                               " -keyout ca.key -out ca.pem"));
  ASSERT_TRUE(openssl(dir, "req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Other Authority' " + ca_extensions +
                               " -keyout other.key -out other.pem"));
  ASSERT_TRUE(openssl(dir, "req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"));
  ASSERT_TRUE(openssl(dir, "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                           "-extfile server.ext -out server.pem"));
  {
    std::ofstream bundle(dir / "bundle.pem", std::ios::binary);
    std::ifstream system_roots("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    bundle << system_roots.rdbuf() << std::ifstream(dir / "ca.pem").rdbuf();
  }
  auto tls_service = testing::StandInService::start(
      {"--tls-cert", (dir / "server.pem").string(), "--tls-key", (dir / "server.key").string()});
  ASSERT_TRUE(tls_service) << tls_service.error().message;
  service_ = std::move(*tls_service);
  auto tls = service_->control("GET", "/__control/tls");
  ASSERT_TRUE(tls);
  const std::string port = std::to_string(Json::parse(*tls)["port"].get<int>());

  std::optional<std::string> saved_roots;
  if (const char* roots = std::getenv("SSL_CERT_FILE")) saved_roots = roots;
  struct Case {
    const char* name;
    std::string url;
    fs::path roots;
    bool connects;
  };
  const Case cases[] = {
      {"a good certificate", "https://localhost:" + port + "/agent-api", dir / "bundle.pem", true},
      {"a wrong host name", "https://127.0.0.1:" + port + "/agent-api", dir / "bundle.pem", false},
      {"an untrusted authority", "https://localhost:" + port + "/agent-api", dir / "other.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
    script(Json::array({expect("task.start"), send("task.completed")}));
    ASSERT_TRUE(db_->set_setting("server_url", c.url));
    ::setenv("SSL_CERT_FILE", c.roots.c_str(), 1);
    // The sign-in trusts what the task's connection trusts.
    auto signed_in = register_account(*state_, std::string("tls-") + std::to_string(&c - cases) + "@example.com", "pw");
    started_by_the_signed_in_account();
    if (c.connects) {
      EXPECT_TRUE(signed_in.has_value()) << signed_in.error().message;
    } else {
      ASSERT_FALSE(signed_in.has_value());
      EXPECT_EQ(signed_in.error().message, "server request failed");
    }
    start();
    ASSERT_TRUE(wait_finished());
    if (c.connects) {
      EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("succeeded"), std::optional<std::string>()));
      EXPECT_EQ(socket_log().size(), 1u);
      // A close frame from a service that then keeps the TLS connection open ends the task too,
      // after the closing handshake's few seconds.
      script(Json::array({expect("task.start"), Json{{"holdOpen", true}}, Json{{"sendBytes", "880203e8"}}}));
      const auto began = std::chrono::steady_clock::now();
      start();
      ASSERT_TRUE(wait_finished());
      EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
      EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("paused"), std::optional<std::string>("Agent connection closed")));
    } else {
      EXPECT_EQ(task_row(task_id_),
                std::make_pair(std::string("failed"), std::optional<std::string>("failed to connect to Agent service")));
      EXPECT_TRUE(socket_log().empty());  // refused before the upgrade
    }
  }
  if (saved_roots) {
    ::setenv("SSL_CERT_FILE", saved_roots->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  (void)logout(*state_);
}

TEST_F(AgentRoad, messages_up_to_64_mib_are_read_and_a_longer_one_ends_the_task_with_a_clear_error) {
  script(Json::array({expect("task.start"), Json{{"sendLarge", {{"bytes", 20 << 20}}}},
                      Json{{"sendLarge", {{"bytes", (64 << 20) + 1}}}}}));
  start();
  ASSERT_TRUE(wait_finished(60s));
  EXPECT_EQ(rows("SELECT length(payload_json) > 20000000 FROM events WHERE task_id = '" + task_id_ + "'"),
            (std::vector<Row>{{"1"}}));
  EXPECT_EQ(recorder_.texts("agent-event").size(), 1u);
  EXPECT_EQ(task_row(task_id_),
            std::make_pair(std::string("failed"), std::optional<std::string>("message from Agent service is larger than 64 MiB")));
}

// A field of this process's /proc status in MiB ("VmRSS", the resident set now; "VmHWM", its peak).
double memory_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return -1;
}

TEST_F(AgentRoad, a_message_of_60_mib_is_stored_whole_and_reaches_the_page_within_its_budget_with_the_note) {
  // A delta and a final answer of 60 MiB each, then a short delta: the page gets each whole JSON,
  // at most 4 MiB, the long text cut with the note; the store and the conversation keep all of it.
  // The run holds few copies of one message at a time: read, parsed, written for the store, the
  // store's own row; never a buffer of the last message beside the next one read ahead.
  const std::size_t large = 60u << 20;
  script(Json::array({expect("task.start"), Json{{"sendLarge", {{"bytes", large}}}},
                      Json{{"sendLarge", {{"bytes", large}, {"type", "assistant.final"}}}},
                      send("assistant.delta", {{"text", "short"}, {"cumulative", false}}), send("task.completed")}));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the resident set now
  const double before = memory_mib("VmRSS");
  start();
  ASSERT_TRUE(wait_finished(120s));
  const double growth = memory_mib("VmHWM") - before;
  std::printf("peak memory of the run: +%.0f MiB\n", growth);
  EXPECT_LT(growth, 4.0 * 60) << "MiB above the resident set before the task";
  EXPECT_EQ(task_row(task_id_)->first, "succeeded");
  auto forwarded = recorder_.texts("agent-event");
  ASSERT_EQ(forwarded.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(forwarded[i].size(), kForwardedEventLimit);
    const Json event = Json::parse(forwarded[i]);
    EXPECT_EQ(event["taskId"], task_id_);
    const std::string text = event["payload"]["text"].get<std::string>();
    EXPECT_TRUE(text.ends_with(kForwardedEventNote));
    EXPECT_GT(text.size(), kForwardedEventLimit / 2);
  }
  EXPECT_EQ(Json::parse(forwarded[2])["payload"]["text"], "short");
  EXPECT_EQ(rows("SELECT length(payload_json) > 60000000 FROM events WHERE task_id = '" + task_id_ + "' ORDER BY sequence"),
            (std::vector<Row>{{"1"}, {"1"}, {"0"}, {"0"}}));
  EXPECT_EQ(rows("SELECT length(content) > 60000000 FROM messages WHERE role = 'assistant'"), (std::vector<Row>{{"1"}}));
}

TEST_F(AgentRoad, a_stalled_service_or_mcp_server_never_holds_a_task) {
  std::string big;
  while (big.size() < 60000) big += "a line of a file that the service asks for again and again\n";
  write_project_file("big.txt", big);
  struct Case {
    const char* name;
    Json config;
    bool big_history = false;  // twelve earlier messages of 2 MiB each go into "task.start"
    bool steer = false;        // a 32 MiB instruction goes out as "user.steer"
    bool bounded = true;       // whether the stalled step is a send (else the upgrade or the listing)
    bool listing_hangs = false;  // an MCP server of the project never answers its tool listing
  };
  const Case cases[] = {
      {"the upgrade", {{"mode", "never_upgrade"}}, false, false, false},
      {"task.start", {{"script", {Json{{"pauseReading", true}}}}}, true},
      {"tool.result",
       {{"script", {expect("task.start"), Json{{"pauseReading", true}},
                    Json{{"flood", {{"count", 400}, {"type", "tool.requested"},
                                    // One call, repeated: a task of its own each round (a call id is one task's).
                                    {"payload", {{"callId", "r-{{taskId}}"}, {"name", "read_file"}, {"arguments", {{"path", "big.txt"}}}}}}}}}}}},
      {"user.steer", {{"script", {expect("task.start"), Json{{"pauseReading", true}}}}}, false, true},
      // Last: the server stays configured.
      {"an MCP server's listing", {{"script", {expect("task.start")}}}, false, false, false, true},
  };
  for (const auto& c : cases) {
    for (bool stop : {true, false}) {
      if (!stop && !c.bounded) continue;
      SCOPED_TRACE(std::string(c.name) + (stop ? ", stopped" : ", left alone"));
      ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
      socket_config(c.config);
      auto session = db_->insert_session(project_.id, c.name);
      ASSERT_TRUE(session);
      session_id_ = session->id;
      const fs::path listing_pid = temp_ / "silent-list.pid";  // written when the server starts
      if (c.listing_hangs) {
        ASSERT_TRUE(db_->upsert_mcp_server(project_.id, "silent", "node",
                                           {kScripted.string(), "silent-list", listing_pid.string()}));
      }
      if (c.big_history) {
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(db_->insert_message(session_id_, "user", std::string(2 << 20, 'h')));
      }
      AgentRunOptions options;
      options.stop_send_limit = 1s;
      options.send_limit = stop ? 120s : 1s;  // when stopped, only the stop may end the send
      options.slowest_send_bytes_per_second = std::size_t(1) << 40;
      start("p", options);
      const auto runtime_errors = recorder_.texts("agent-runtime-error").size();
      if (c.steer) {
        ASSERT_TRUE(wait_status("analyzing"));
        ASSERT_TRUE(registry_steer(*registry_, task_id_, std::string(32 << 20, 's')));
      }
      if (!stop) {
        ASSERT_TRUE(wait_finished());
        EXPECT_EQ(task_row(task_id_),
                  std::make_pair(std::string("failed"), std::optional<std::string>("timed out sending to Agent service")));
        ASSERT_EQ(recorder_.texts("agent-runtime-error").size(), runtime_errors + 1);
        EXPECT_EQ(registry_running_count(*registry_), 0u);
        continue;
      }
      // The stop comes once the run is held in the stalled step: the service has the upgrade
      // request, the MCP server has started for the listing, or the service holds bytes of a send
      // that it no longer reads.
      if (c.listing_hangs) {
        ASSERT_TRUE(poll_until([&] { return fs::exists(listing_pid) && fs::file_size(listing_pid) > 0; }));
      } else if (!c.bounded) {
        ASSERT_TRUE(poll_until([&] { return !socket_log().empty(); }));
      } else {
        ASSERT_TRUE(poll_until([&] { return service_holds_unread_bytes(); }));
      }
      ASSERT_FALSE(wait_finished(0s));
      // Before "task.start" is out the task can be stopped, not steered.
      if (!c.steer && received_of("task.start").empty()) EXPECT_FALSE(registry_steer(*registry_, task_id_, "early"));
      ASSERT_TRUE(registry_cancel(*registry_, task_id_));
      const auto stopped_at = std::chrono::steady_clock::now();
      ASSERT_TRUE(wait_finished());
      EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
      EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("cancelled"), std::optional<std::string>()));
      EXPECT_EQ(Json::parse(recorder_.texts("agent-event").back())["type"], "task.stopped");
      EXPECT_EQ(recorder_.texts("agent-runtime-error").size(), runtime_errors);
      EXPECT_EQ(registry_running_count(*registry_), 0u);
      EXPECT_FALSE(registry_cancel(*registry_, task_id_));
    }
  }
}

TEST_F(AgentRoad, connecting_fails_on_a_closed_port_and_on_a_service_that_never_upgrades) {
  // A port that nothing listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  ASSERT_TRUE(db_->set_setting("server_url", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("failed"),
                                               std::optional<std::string>("failed to connect to Agent service")));

  ASSERT_TRUE(db_->set_setting("server_url", service_->base_url()));
  socket_config(Json{{"mode", "never_upgrade"}});
  AgentRunOptions options;
  options.connect_limit = 1500ms;
  auto began = std::chrono::steady_clock::now();
  start("p", options);
  ASSERT_TRUE(wait_finished());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(task_row(task_id_)->second, "failed to connect to Agent service");
  // The service saw the upgrade request (perhaps only after the run gave up), and never answered.
  ASSERT_TRUE(poll_until([&] { return !socket_log().empty(); }));
  EXPECT_EQ(socket_log().size(), 1u);
}

TEST_F(AgentRoad, set_up_failures_end_the_task_with_their_text) {
  state_->session.access_token.reset();
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_)->second, "not authenticated");

  state_->session.access_token = "bad\ntoken";
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_)->second, "failed to parse header value");

  state_->session.access_token = "tok-1";
  ASSERT_TRUE(db_->set_setting("server_url", "ftp://127.0.0.1"));
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_)->second, "server URL must use http or https");

  project_.id = "no-such-project";
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_FALSE(task_row(task_id_));
  auto error = recorder_.wait_for("agent-runtime-error", 3);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (Json{{"error", "project not found"}, {"taskId", task_id_}}));
  EXPECT_TRUE(socket_log().empty());
}

TEST_F(AgentRoad, a_task_connects_only_under_the_account_that_started_it) {
  script(Json::array({expect("task.start"), send("task.completed")}));
  auto sign_in = [&](std::string id, std::string token) {
    state_->session.access_token = std::move(token);
    state_->session.user = UserInfo{id, id + "@example.com", "active", "user", ""};
  };
  // Another account signed in after the start: the task ends before it connects.
  sign_in("user-b", "tok-b");
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("failed"),
                                               std::optional<std::string>("the account that started the task is no longer signed in")));
  EXPECT_TRUE(socket_log().empty());

  // Started while nobody was signed in: not authenticated, whoever signed in since.
  account_.reset();
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_)->second, "not authenticated");
  EXPECT_TRUE(socket_log().empty());

  // The same account signed in again (a new token): the task runs under it.
  account_ = "user-a";
  sign_in("user-a", "tok-a2");
  start();
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_)->first, "succeeded");
  auto log = socket_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-a2");
}

TEST_F(AgentRoad, a_tool_output_over_64_kib_is_sent_truncated_and_stored_whole) {
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + " of a long file with some text in it\n";
  ASSERT_GT(big.size(), 70000u);
  write_project_file("big.txt", big);
  script(Json::array({expect("task.start"), tool_request("b1", "read_file", {{"path", "big.txt"}}), expect("tool.result"),
                      send("task.completed")}));
  start();
  ASSERT_TRUE(wait_finished());
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string stored = *calls[0][4];
  EXPECT_EQ(Json::parse(stored)["content"], big);
  auto output = received_of("tool.result").at(0)["payload"]["output"];
  EXPECT_EQ(output["truncated"], true);
  EXPECT_EQ(output["content"], stored.substr(0, 65536) + "\n...[truncated at 64 KiB; full output remains in local SQLite]");
}

TEST_F(AgentRoad, an_mcp_tool_runs_through_a_real_server_and_a_broken_server_is_skipped) {
  ASSERT_TRUE(fs::exists(kEverything)) << "run scripts/install-deps";
  ASSERT_TRUE(db_->upsert_mcp_server(project_.id, "broken", "quarrin-no-such-program", {}));
  ASSERT_TRUE(db_->upsert_mcp_server(project_.id, "everything", "node", {kEverything.string(), "stdio"}));
  script(Json::array({expect("task.start"), tool_request("e1", "mcp.everything.echo", {{"message", "hi"}}),
                      expect("tool.result"), send("task.completed")}));
  start();
  auto request = answer_approval(0, ApprovalDecision::once);
  EXPECT_EQ(request["risk"], "medium");
  ASSERT_TRUE(wait_finished());

  EXPECT_EQ(recorder_.texts("mcp-runtime-error"),
            (std::vector<std::string>{R"({"error":"failed to start MCP stdio server","server":"broken"})"}));
  Json start_frame = received_of("task.start").at(0);
  const Json& tools = start_frame["payload"]["tools"];
  ASSERT_GT(tools.size(), 10u);
  EXPECT_EQ(tools[9]["name"], "read_skill");
  bool has_echo = false;
  for (std::size_t i = 10; i < tools.size(); ++i) {
    EXPECT_TRUE(tools[i]["name"].get<std::string>().starts_with("mcp.everything.")) << tools[i]["name"];
    has_echo = has_echo || tools[i]["name"] == "mcp.everything.echo";
  }
  EXPECT_TRUE(has_echo);
  auto result = received_of("tool.result").at(0)["payload"];
  EXPECT_EQ(result, (Json{{"callId", "e1"}, {"ok", true},
                          {"output", {{"content", Json::array({{{"text", "Echo: hi"}, {"type", "text"}}})}}}}));
  EXPECT_EQ(tool_calls().at(0)[3], "succeeded");
  EXPECT_EQ(task_row(task_id_)->first, "succeeded");
}

TEST_F(AgentRoad, an_mcp_call_past_its_deadline_ends_the_session_and_a_stop_cancels_it) {
  ASSERT_TRUE(db_->upsert_mcp_server(project_.id, "scripted", "node", {kScripted.string(), "calls"}));
  // Past the deadline: the session ends, the record stays "running" and nothing is answered.
  script(Json::array({expect("task.start"), tool_request("t1", "mcp.scripted.hang", Json::object()), expect("tool.result")}));
  AgentRunOptions options;
  options.mcp_call_deadline = 1s;
  start("p", options);
  answer_approval(0, ApprovalDecision::once);
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("failed"), std::optional<std::string>("MCP tool timed out")));
  EXPECT_EQ(tool_calls().at(0)[3], "running");
  EXPECT_TRUE(received_of("tool.result").empty());

  // A stop during the call: a failed call, answered, then "task.stop".
  ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
  script(Json::array({expect("task.start"), tool_request("t2", "mcp.scripted.hang", Json::object()), expect("tool.result"),
                      expect("task.stop")}));
  start();
  answer_approval(1, ApprovalDecision::once);
  ASSERT_TRUE(poll_until([&] {
    auto calls = tool_calls();
    return !calls.empty() && calls[0][3] == "running";
  }));
  ASSERT_TRUE(registry_cancel(*registry_, task_id_));
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(task_row(task_id_)->first, "cancelled");
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][3], "failed");
  EXPECT_EQ(calls[0][4], "MCP tool cancelled by user");
  ASSERT_TRUE(wait_received("task.stop"));
  auto frames = received();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1]["payload"], (Json{{"callId", "t2"}, {"ok", false}, {"error", "MCP tool cancelled by user"}}));
  EXPECT_EQ(frames[2]["type"], "task.stop");
}

// ---- How the service ends a stream --------------------------------------------------------

// Pins every thread of this process (and so the threads they start) to one CPU for the life of
// the object, where thread races show most.
class OneCpu {
 public:
  OneCpu() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    apply(one);
  }
  ~OneCpu() { apply(saved_); }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  static void apply(const cpu_set_t& set) {
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      sched_setaffinity(std::stoi(entry.path().filename().string()), sizeof(set), &set);
    }
  }
  cpu_set_t saved_;
};

class ServiceEnds : public AgentRoad {
 protected:
  // Waits until the service's side of the `index`-th connection is closed.
  bool wait_service_closed(std::size_t index = 0) {
    return poll_until([&] {
      auto log = socket_log();
      return log.size() > index && !log[index]["closed"].is_null();
    });
  }
  void reset_socket() { ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}")); }
  // Waits until the `index`-th approval request has come (true) or the task has ended without it
  // (false).
  bool request_came_before_the_end(std::size_t index) {
    auto came = [&] { return recorder_.wait_for("approval-request", index, 0ms).has_value(); };
    EXPECT_TRUE(poll_until([&] { return came() || wait_finished(0s); })) << "neither an approval request nor the end";
    return came();
  }
};

TEST_F(ServiceEnds, a_close_frame_during_an_approval_or_a_tool_call_pauses_the_task_after_the_call) {
  struct Case {
    const char* name;
    Json request;
    Json after;          // the steps after the request
    bool closed_first;   // the connection is closed before the answer is given
  };
  const Case cases[] = {
      {"during the approval", tool_request("c1", "write_file", {{"path", "a.txt"}, {"content", "a"}}),
       Json::array({Json{{"close", {{"code", 1000}}}}}), true},
      // The service closes once the call runs, and the call ends only after the close frame is out.
      {"during the tool call",
       tool_request("c2", "shell",
                    {{"command", "touch running; until [ -e go ]; do sleep 0.01; done; echo done > b.txt"}, {"shell", "bash"}}),
       Json::array({Json{{"waitForFile", (project_dir_ / "running").string()}},
                    Json{{"close", {{"code", 1001}, {"reason", "going away"}}}}}),
       false},
  };
  std::size_t approvals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_socket();
    fs::remove(project_dir_ / "go");
    Json steps = Json::array({expect("task.start"), c.request});
    for (const auto& step : c.after) steps.push_back(step);
    script(steps);
    auto errors_before = recorder_.texts("agent-runtime-error").size();
    start();
    ASSERT_TRUE(recorder_.wait_for("approval-request", approvals));
    if (c.closed_first) ASSERT_TRUE(wait_service_closed());
    answer_approval(approvals++, ApprovalDecision::once);
    if (!c.closed_first) {
      const bool close_sent = poll_until([&] {
        auto log = socket_log();
        return !log.empty() && log[0]["scriptDone"] == true;
      });
      std::ofstream(project_dir_ / "go") << "go\n";  // the call may end now
      ASSERT_TRUE(close_sent);
    }
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("paused"), std::optional<std::string>("Agent connection closed")));
    auto errors = recorder_.texts("agent-runtime-error");
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(Json::parse(errors.back())["error"], "Agent connection closed");
    EXPECT_EQ(tool_calls().at(0)[3], "succeeded");
  }
  EXPECT_TRUE(fs::exists(project_dir_ / "a.txt"));
  EXPECT_TRUE(fs::exists(project_dir_ / "b.txt"));
}

TEST_F(ServiceEnds, after_a_stop_the_task_is_cancelled_whatever_the_connection_did_meanwhile) {
  // The service asks for a call and then drops the connection (a reset, a close frame); the
  // stop comes while the call waits for its answer, so the rejection's send meets a dead
  // connection. With every thread on one CPU the order of the send's failure and the stop's
  // mark varies from round to round.
  OneCpu pinned;
  const Json endings[] = {Json{{"reset", true}}, Json{{"close", {{"code", 1000}}}}};
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const Json& ending = endings[round % 2];
    reset_socket();
    script(Json::array({expect("task.start"),
                        tool_request("s" + std::to_string(round), "write_file", {{"path", "s.txt"}, {"content", "s"}}),
                        Json{{"waitMs", 50}}, ending}));
    start();
    ASSERT_TRUE(recorder_.wait_for("approval-request", static_cast<std::size_t>(round)));
    ASSERT_TRUE(wait_service_closed());
    // A pause, so that in most rounds the run has read the end of the stream before the stop; the
    // outcome must be the same when it has not.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(registry_cancel(*registry_, task_id_));
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("cancelled"), std::optional<std::string>()));
    EXPECT_EQ(tool_calls().at(0)[3], "rejected");
  }
  EXPECT_TRUE(recorder_.texts("agent-runtime-error").empty());
  EXPECT_FALSE(fs::exists(project_dir_ / "s.txt"));
}

TEST_F(ServiceEnds, a_service_that_ends_the_stream_and_keeps_tcp_open_ends_the_task_as_a_conforming_one_does) {
  struct Case {
    const char* name;
    std::string frame;  // hex, as the service writes it
    const char* status;
    const char* error;  // the stored error, or none
  };
  const Case cases[] = {
      {"close frame", "880203e8", "paused", "Agent connection closed"},
      {"invalid UTF-8 in a text frame", "8102c328", "failed", "The WebSocket frame payload was not valid utf8"},
      {"reserved opcode", "8300", "failed", "The WebSocket frame contained an illegal opcode"},
      {"oversize control frame", "897e007e" + std::string(252, '0'), "failed",
       "The WebSocket control frame size was invalid"},
      {"message over 64 MiB", "817f0000000004000001", "failed", "message from Agent service is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    for (bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", TCP kept open" : ", conforming"));
      reset_socket();
      Json steps = Json::array({expect("task.start")});
      if (held) steps.push_back(Json{{"holdOpen", true}});
      steps.push_back(Json{{"sendBytes", c.frame}});
      script(steps);
      const auto began = std::chrono::steady_clock::now();
      start();
      ASSERT_TRUE(wait_finished(30s));
      // The closing handshake has a few seconds; a conforming service ends it at once.
      EXPECT_LT(std::chrono::steady_clock::now() - began, held ? 15s : 5s);
      EXPECT_EQ(task_row(task_id_), std::make_pair(std::string(c.status), std::optional<std::string>(c.error)));
      auto errors = recorder_.texts("agent-runtime-error");
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(Json::parse(errors.back())["error"], c.error);
    }
  }
}

TEST_F(ServiceEnds, a_stop_while_the_service_holds_the_closing_handshake_ends_the_task_cancelled) {
  // A tool call is waiting for its answer when the service sends a close frame and never closes
  // TCP; the stop comes then, and its rejection and "task.stop" meet the closing connection.
  script(Json::array({expect("task.start"), tool_request("h1", "write_file", {{"path", "h.txt"}, {"content", "h"}}),
                      Json{{"holdOpen", true}}, Json{{"sendBytes", "880203e8"}}}));
  start();
  ASSERT_TRUE(recorder_.wait_for("approval-request"));
  // The run has read the close frame and answered it: the deaf service has the answer's bytes.
  ASSERT_TRUE(poll_until([&] {
    auto log = socket_log();
    return !log.empty() && log[0]["heldBytes"].get<int>() > 0;
  }));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(registry_cancel(*registry_, task_id_));
  ASSERT_TRUE(wait_finished());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 12s);
  EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("cancelled"), std::optional<std::string>()));
  EXPECT_EQ(tool_calls().at(0)[3], "rejected");
  EXPECT_TRUE(recorder_.texts("agent-runtime-error").empty());
}

// Counts the entries of a /proc/self folder (open descriptors, threads).
std::size_t proc_entries(const char* folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(ServiceEnds, many_tasks_in_a_row_each_end_once_and_in_time_whatever_the_service_and_the_stop_do) {
  // Every round pairs one way the service behaves with one moment of a stop (or none), every
  // thread on one CPU. Each task ends within a bound with one final status, the window hears of
  // it once, and nothing is left behind: no registry entry, no descriptor, no thread.
  OneCpu pinned;
  std::string pings;
  for (int i = 0; i < 300; ++i) pings += "8900";
  const Json endings[] = {
      Json::array(),                                                        // the service waits
      Json::array({Json{{"close", {{"code", 1000}}}}}),                     // a close frame
      Json::array({Json{{"reset", true}}}),                                 // a TCP reset
      Json::array({Json{{"holdOpen", true}}, Json{{"sendBytes", "880203e8"}}}),  // close, TCP held
      Json::array({Json{{"sendBytes", "880103"}}}),                         // a close frame, invalid payload
      Json::array({Json{{"sendBytes", pings}}, send("task.completed")}),    // a ping flood
      Json::array({Json{{"sendBytes", "020161000162800163"}}, send("task.completed")}),  // fragments
  };
  enum class StopAt { never, at_once, soon, at_the_request, after_the_answer };
  const StopAt stops[] = {StopAt::never, StopAt::at_once, StopAt::soon, StopAt::at_the_request, StopAt::after_the_answer};
  std::size_t before_fds = 0, before_threads = 0;
  std::size_t approvals = 0;
  int round = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t e = 0; e < std::size(endings); ++e) {
      for (StopAt stop : stops) {
        SCOPED_TRACE("ending " + std::to_string(e) + ", stop " + std::to_string(static_cast<int>(stop)) + ", round " +
                     std::to_string(round));
        reset_socket();
        const std::string call = "m" + std::to_string(round++);
        Json steps = Json::array({expect("task.start"), tool_request(call, "write_file", {{"path", "m.txt"}, {"content", "m"}})});
        for (const auto& step : endings[e]) steps.push_back(step);
        script(steps);
        const auto errors_before = recorder_.texts("agent-runtime-error").size();
        const auto events_before = recorder_.texts("agent-event").size();
        const auto began = std::chrono::steady_clock::now();
        start();
        bool stopped = false;
        if (stop == StopAt::at_once) stopped = registry_cancel(*registry_, task_id_);
        if (stop == StopAt::soon) {
          std::this_thread::sleep_for(std::chrono::milliseconds(round % 7 * 3));
          stopped = registry_cancel(*registry_, task_id_);
        }
        if (stop == StopAt::never) {
          if (request_came_before_the_end(approvals)) {
            ++approvals;
            registry_resolve_approval(*registry_, call, task_id_, ApprovalDecision::reject);
          }
        } else if (stop == StopAt::at_the_request || stop == StopAt::after_the_answer) {
          if (request_came_before_the_end(approvals)) {
            ++approvals;
            if (stop == StopAt::after_the_answer) registry_resolve_approval(*registry_, call, task_id_, ApprovalDecision::reject);
            stopped = registry_cancel(*registry_, task_id_);
          }
        } else if (recorder_.wait_for("approval-request", approvals, 0ms)) {
          ++approvals;
        }
        if (!stopped && stop != StopAt::never) {
          // The stop came before the task could take it: the call is answered instead.
          if (request_came_before_the_end(approvals)) {
            ++approvals;
            registry_resolve_approval(*registry_, call, task_id_, ApprovalDecision::reject);
          }
        }
        if (!stopped && endings[e].empty()) stopped = registry_cancel(*registry_, task_id_);  // nobody else ends it
        ASSERT_TRUE(wait_finished(20s));
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
        if (recorder_.wait_for("approval-request", approvals, 0ms)) ++approvals;
        auto row = task_row(task_id_);
        ASSERT_TRUE(row);
        const std::string& status = row->first;
        if (stopped && endings[e].empty()) {
          EXPECT_EQ(status, "cancelled");
        }
        auto errors = recorder_.texts("agent-runtime-error");
        std::size_t mine = 0;
        for (auto i = errors_before; i < errors.size(); ++i) mine += Json::parse(errors[i])["taskId"] == task_id_;
        std::size_t stops_heard = 0, completions_heard = 0;
        auto events = recorder_.texts("agent-event");
        for (auto i = events_before; i < events.size(); ++i) {
          auto event = Json::parse(events[i]);
          if (event["taskId"] != task_id_) continue;
          stops_heard += event["type"] == "task.stopped";
          completions_heard += event["type"] == "task.completed";
        }
        if (status == "cancelled") {
          EXPECT_EQ(stops_heard, 1u);
          EXPECT_EQ(mine, 0u);
          EXPECT_EQ(row->second, std::nullopt);
        } else if (status == "paused") {
          EXPECT_EQ(row->second, std::optional<std::string>("Agent connection closed"));
          EXPECT_EQ(mine, 1u);
        } else if (status == "failed") {
          EXPECT_FALSE(stopped) << *row->second;
          EXPECT_EQ(mine, 1u);
        } else {
          EXPECT_EQ(status, "succeeded");
          EXPECT_EQ(completions_heard, 1u);
          EXPECT_EQ(mine, 0u);
        }
        EXPECT_EQ(registry_running_count(*registry_), 0u);
        EXPECT_EQ(registry_pending_approval_count(*registry_), 0u);
      }
    }
    // Dropped connections close on their own strands: descriptors and threads are counted once
    // none is left.
    ASSERT_TRUE(poll_until([&] { return connections_to_the_service() == 0; }));
    if (pass == 0) {
      before_fds = proc_entries("/proc/self/fd");
      before_threads = proc_entries("/proc/self/task");
    }
  }
  poll_until([&] {
    return proc_entries("/proc/self/fd") <= before_fds + 2 && proc_entries("/proc/self/task") <= before_threads + 2;
  });
  EXPECT_LE(proc_entries("/proc/self/fd"), before_fds + 2);
  EXPECT_LE(proc_entries("/proc/self/task"), before_threads + 2);
  EXPECT_FALSE(fs::exists(project_dir_ / "m.txt"));
}

TEST_F(ServiceEnds, a_close_frame_that_meets_the_start_send_pauses_the_task) {
  // The service closes as soon as the connection is up, so the close frame and "task.start"
  // cross; a close frame alone ends the stream in order, TCP held open or not.
  OneCpu pinned;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    reset_socket();
    Json steps = Json::array();
    if (round % 2) steps.push_back(Json{{"holdOpen", true}});
    steps.push_back(Json{{"sendBytes", "880203e8"}});
    script(steps);
    start();
    ASSERT_TRUE(wait_finished(20s));
    EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("paused"), std::optional<std::string>("Agent connection closed")));
  }
}

TEST_F(AgentRoad, each_base_url_that_can_be_set_serves_the_sign_in_and_the_task_alike) {
  socket_config(Json{{"requireKnownToken", true}});  // the task connects with the sign-in's token
  const std::string base = service_->base_url();
  const std::string typed[] = {
      base + "\\", base + " ", base + "/ ", base + "\x01", base + "/agent-api/\t", " " + base + "/agent-api\\/",
      base + "?", base + "/agent-api?x=1", base + "#top", base + "/agent-api/#", "http://someone:secret@" + base.substr(7),
  };
  int round = 0;
  for (const auto& url : typed) {
    SCOPED_TRACE(to_json_text(Json(url)));
    // A base URL is refused, or both sides reach the service through it.
    if (auto stored = set_server_url(*state_, url); !stored) {
      EXPECT_EQ(stored.error().message, "invalid server URL");
      continue;
    }
    auto signed_in = register_account(*state_, "alike-" + std::to_string(round++) + "@example.com", "pw");
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message;
    started_by_the_signed_in_account();
    EXPECT_TRUE(list_models(*state_).has_value());
    ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
    socket_config(Json{{"requireKnownToken", true}, {"script", {expect("task.start"), send("task.completed")}}});
    start();
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(task_row(task_id_), std::make_pair(std::string("succeeded"), std::optional<std::string>()));
  }
  (void)logout(*state_);
}


// A page that is stalled: an announcement of the task (the service's event, the request for the
// user's approval, or a tool's file change) waits for room towards it. The stop ends that wait, and the task is
// "cancelled" while the page is still stalled; once the page takes events again, the run's last
// announcement goes out and the run ends, with "task.stop" sent.
TEST_F(AgentRoad, a_stop_ends_a_task_whose_announcement_waits_for_room_towards_a_stalled_page) {
  struct Case {
    const char* stalled;  // the event that waits for the page
    Json script;
    bool project_approved = false;  // medium-risk calls run without asking
  };
  const Case cases[] = {
      {"agent-event", Json::array({expect("task.start"), send("assistant.delta", {{"text", "stuck"}}), expect("task.stop")})},
      {"approval-request",
       Json::array({expect("task.start"),
                    send("tool.requested", {{"callId", "stalled-call"}, {"name", "shell"},
                                            {"arguments", {{"command", "rm -rf victim"}}}}),
                    expect("task.stop")})},
      {"file-changed",
       Json::array({expect("task.start"),
                    send("tool.requested", {{"callId", "stalled-write"}, {"name", "write_file"},
                                            {"arguments", {{"path", "written.txt"}, {"content", "x"}}}}),
                    expect("task.stop")}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stalled);
    ASSERT_TRUE(service_->control("POST", "/__control/task_socket/reset", "{}"));
    if (c.project_approved) ASSERT_TRUE(db_->grant_project_permission_db(project_.id));
    script(c.script);
    std::atomic<bool> waiting = false;
    std::atomic<bool> page_free = false;
    std::mutex mutex;
    std::vector<std::string> events;
    // The stalled event waits until the page is free again, or until the limits of its wait end it.
    auto deliver = [&](std::string_view event, std::string payload, const EmitLimits* limits) -> Result<void> {
      if (event == c.stalled) {
        waiting = true;
        while (!page_free) {
          if (limits && limits->stop && limits->stop->wait_for(5ms)) {
            return fail("the event was not delivered: the task was stopped");
          }
          if (!limits || !limits->stop) std::this_thread::sleep_for(5ms);
        }
      }
      std::lock_guard lock(mutex);
      events.push_back(std::string(event) + " " + payload);
      return {};
    };
    AppHandle stalled{[&](std::string_view event, std::string payload) { return deliver(event, std::move(payload), nullptr); },
                      [&](std::string_view event, std::string payload, const EmitLimits& limits) {
                        return deliver(event, std::move(payload), &limits);
                      }};
    // Started as start() starts a task, with the stalled interface in place of the recorder.
    task_id_ = new_uuid_v4();
    if (account_) registry_record_task_account(*registry_, task_id_, *account_);
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future().share();
    AgentRunOptions options;
    options.on_finished = [done, registry = registry_, task_id = task_id_] {
      registry_forget_task_account(*registry, task_id);
      done->set_value();
    };
    spawn_agent_task_with(AgentRunParams{stalled, db_, state_, registry_, project_.id, session_id_, "do the thing",
                                         "stand-in-large", task_id_, new_uuid_v4()},
                          std::move(options));
    for (int i = 0; i < 2000 && !waiting; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waiting) << "the event never reached the interface: " << ::testing::PrintToString(events);
    ASSERT_TRUE(registry_cancel(*registry_, task_id_));
    auto until = std::chrono::steady_clock::now() + 30s;
    while (task_row(task_id_)->first != "cancelled" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    const std::string status = task_row(task_id_)->first;
    page_free = true;
    EXPECT_EQ(status, "cancelled") << "while the page was still stalled";
    ASSERT_TRUE(wait_finished());
    until = std::chrono::steady_clock::now() + 10s;
    while (received_of("task.stop").empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(received_of("task.stop").size(), 1u);
    // The announcement the stop cut short never reached the page; the run's own "task.stopped" did, last.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    for (const auto& event : events) {
      if (event.starts_with(std::string(c.stalled) + " ")) EXPECT_NE(event.find(R"("type":"task.stopped")"), std::string::npos) << event;
    }
    EXPECT_NE(events.back().find(R"("type":"task.stopped")"), std::string::npos) << events.back();
  }
}

}  // namespace
}  // namespace quarrin
