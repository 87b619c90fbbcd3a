// Timing program (not a test): the store's list and lookup queries and its event and message
// inserts on a store with one project's worth of rows and on the same store grown by a year of
// history (10,000 sessions, 1,000,000 messages, 1,000,000 events). Both stores hold the same
// rows that the queries return, so each query returns the same rows on both; rounds alternate
// between the two stores and the medians of the rounds' medians are printed with their ratio.
//   store_bench [rounds]   (targets: every query within 2x; inserts at least 0.9x the rate)
// QUARRIN_BENCH_DIR picks the disk (default /tmp); QUARRIN_BENCH_WITHOUT_INDEXES=1 times the
// same store without its lookup indexes.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "db/database.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarrin;

namespace {

// The counts multiply to the header's figures: 100 projects × 100 sessions = 10,000 sessions, ×
// 100 messages = 1,000,000 messages, × 5 tasks = 50,000 tasks, × 20 events = 1,000,000 events.
// kSnapshotsPerTask is used only by the history; the fixture writes ten snapshots of its own.
constexpr int kProjects = 100;
constexpr int kSessionsPerProject = 100;  // 10,000 sessions in all
constexpr int kMessagesPerSession = 100;  // 1,000,000 messages
constexpr int kTasksPerSession = 5;       // 50,000 tasks
constexpr int kEventsPerTask = 20;        // 1,000,000 events
constexpr int kSnapshotsPerTask = 2;
constexpr int kToolCallsPerTask = 4;

// Setup has no recovery: any failed step prints what failed and ends the program with status 1, so
// no round ever runs on a half-built store.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Moves the value out of a Result, or prints the store's message beside `what` and exits. The
// timed bodies also go through it, so a failing query ends the run instead of being timed.
template <class T>
T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "store_bench: %s: %s\n", what, result.error().message.c_str());
    std::exit(1);
  }
  return std::move(*result);
}

// The same for results that carry no value.
void must(Result<void> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "store_bench: %s: %s\n", what, result.error().message.c_str());
    std::exit(1);
  }
}

// The rows that the timed queries return, written through the store: the first of 100
// projects holds 100 sessions; its first session holds 100 messages and 5 tasks; the last task
// holds 20 events, 10 snapshots (half of them restored) and 4 tool calls.
struct Fixture {
  // The ids of the first project, its first session, the last of that session's five tasks and an
  // unrestored snapshot of that task; the timed queries read only these.
  std::string project_id;
  std::string session_id;
  std::string task_id;
  std::string snapshot_id;
  // The timed inserts go to a session and a task of their own, so the queried rows stay put.
  std::string insert_session_id;
  std::string insert_task_id;
  // Continues from the fixture's 20 events into the timed insert_event calls, so every envelope
  // this program writes through the store gets its own sequence.
  std::uint64_t next_sequence = 0;
};

Fixture write_fixture(Database& db) {
  Fixture fixture;
  for (int p = 0; p < kProjects; ++p) {
    auto project = must(db.upsert_project("/work/project-" + std::to_string(p), "node",
                                          std::string("main")),
                        "upsert_project");
    // Only project 0 is queried; the other 99 exist so that project lists have a realistic size
    // and the history has somewhere else to go.
    if (p == 0) fixture.project_id = project.id;
  }
  // One permission grant, one MCP entry and one setting give the permission, MCP list and setting
  // queries a row to find.
  must(db.grant_project_permission_db(fixture.project_id), "grant");
  must(db.upsert_mcp_server(fixture.project_id, "files", "npx", {"server"}), "mcp server");
  must(db.set_setting("server_url", "http://127.0.0.1:8000/agent-api"), "setting");
  for (int s = 0; s < kSessionsPerProject; ++s) {
    auto session = must(db.insert_session(fixture.project_id, "session"), "insert_session");
    if (s == 0) fixture.session_id = session.id;
    // The second session receives the timed message inserts, so the first keeps exactly the 100
    // messages that list_messages_db returns in every round.
    if (s == 1) fixture.insert_session_id = session.id;
  }
  const std::string content(300, 'm');
  for (int m = 0; m < kMessagesPerSession; ++m) {
    must(db.insert_message(fixture.session_id, m % 2 ? "assistant" : "user", content),
         "insert_message");
  }
  for (int t = 0; t < kTasksPerSession; ++t) {
    // Overwritten on each pass, so task_id ends as the fifth task; the events, snapshots and tool
    // calls below all go to that one.
    fixture.task_id = new_uuid_v4();
    must(db.insert_task(fixture.task_id, fixture.session_id, new_uuid_v4()), "insert_task");
  }
  // A task in the insert session, which the timed insert_event rows attach to, away from the
  // queried task.
  fixture.insert_task_id = new_uuid_v4();
  must(db.insert_task(fixture.insert_task_id, fixture.insert_session_id, new_uuid_v4()),
       "insert_task");
  EventEnvelope envelope;
  envelope.type = "assistant.delta";
  envelope.task_id = fixture.task_id;
  envelope.payload = Json{{"text", "some streamed words"}};
  for (int e = 0; e < kEventsPerTask; ++e) {
    // The fixture's events take sequences 0 to 19.
    envelope.sequence = fixture.next_sequence++;
    envelope.timestamp = UtcDateTime::now();
    must(db.insert_event(envelope), "insert_event");
  }
  // Ten snapshots: odd s (1, 3, 5, 7, 9) are marked restored, even s stay unrestored and the last
  // of them (s = 8) becomes snapshot_id, so get_snapshot_for_restore finds a row and
  // unrestored_snapshot_ids returns five ids.
  for (int s = 0; s < 10; ++s) {
    auto id = must(db.insert_snapshot(fixture.task_id, "src/file.ts", "before", "after", "h1",
                                      "h2", "@@ -1 +1 @@\n-before\n+after\n", true),
                   "insert_snapshot");
    if (s % 2) must(db.mark_snapshot_restored(id), "mark restored");
    else fixture.snapshot_id = id;
  }
  for (int c = 0; c < kToolCallsPerTask; ++c) {
    must(db.upsert_tool_call(new_uuid_v4(), fixture.task_id, "read_file", Json::object(), "low",
                             "succeeded", std::string("output")),
         "upsert_tool_call");
  }
  return fixture;
}

// A year of history beside the fixture, written through a raw connection in one transaction
// (the store itself never batches; this only builds the starting point quickly).
void write_history(const fs::path& file) {
  // A second connection to big.db while the store's own connection stays open; the fixture rows it
  // wrote are already committed and visible here.
  sqlite3* db = nullptr;
  must(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "open raw");
  auto exec = [&](const char* sql) {
    must(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  };
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    must(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, sql);
    return statement;
  };
  // One transaction around all 2,360,000 history rows, committed once at the end.
  exec("BEGIN");
  std::vector<std::string> projects;
  // Project ids in insertion order, so projects[0] is the fixture's project and indexes 1 to 99
  // are the others.
  sqlite3_stmt* list = prepare("SELECT id FROM projects ORDER BY rowid");
  while (sqlite3_step(list) == SQLITE_ROW) {
    projects.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  }
  sqlite3_finalize(list);
  sqlite3_stmt* session = prepare(
      "INSERT INTO sessions (id, project_id, title, created_at, updated_at) VALUES (?1, ?2, 's', ?3, ?3)");
  sqlite3_stmt* message = prepare(
      "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, 'user', ?3, ?4)");
  sqlite3_stmt* task = prepare(
      "INSERT INTO tasks (id, session_id, request_id, status, error, resumable, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, 'succeeded', NULL, 1, ?4, ?4)");
  sqlite3_stmt* event = prepare(
      "INSERT INTO events (id, task_id, sequence, type, payload_json, created_at) "
      "VALUES (?1, ?2, ?3, 'assistant.delta', ?4, ?5)");
  sqlite3_stmt* snapshot = prepare(
      "INSERT INTO file_snapshots (id, task_id, relative_path, before_content, after_content, "
      "before_hash, after_hash, diff, restored, created_at, before_existed) "
      "VALUES (?1, ?2, 'src/a.ts', 'before', 'after', 'h1', 'h2', 'diff', 0, ?3, 1)");
  sqlite3_stmt* tool_call = prepare(
      "INSERT INTO tool_calls (id, task_id, name, arguments_json, risk, status, output, "
      "created_at, updated_at) VALUES (?1, ?2, 'read_file', '{}', 'low', 'succeeded', 'out', ?3, ?3)");
  // Each insert must finish with SQLITE_DONE; the reset readies the statement for its next row,
  // and every parameter is bound again before each step.
  auto run = [&](sqlite3_stmt* statement) {
    must(sqlite3_step(statement) == SQLITE_DONE, sqlite3_errmsg(db));
    sqlite3_reset(statement);
  };
  // SQLITE_TRANSIENT makes SQLite copy the bytes when bound, which the temporaries from stamp()
  // and new_uuid_v4() need: they are gone before run() steps the statement.
  auto text = [](sqlite3_stmt* statement, int index, const std::string& value) {
    sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  };
  const std::string content(300, 'h');
  const std::string payload = R"({"text":"some streamed words"})";
  // A year ago, one second a row; the fixture's rows (written now) stay the newest.
  std::int64_t clock = UtcDateTime::now().seconds - 366 * 24 * 3600;
  auto stamp = [&] { return format_rfc3339_offset(UtcDateTime{clock++, 123456789}); };
  // The history lies in the other 99 projects, so the queried project keeps its own sessions.
  for (int p = 0; p < kProjects; ++p) {
    for (int s = 0; s < kSessionsPerProject; ++s) {
      const std::string session_id = new_uuid_v4();
      text(session, 1, session_id);
      // 1 + (p·100 + s) mod 99 cycles through projects 1 to 99: p = 0, s = 0 gives 1, s = 98 gives
      // 99 and s = 99 wraps back to 1, so project 0 never receives a history session.
      text(session, 2, projects[1 + (p * kSessionsPerProject + s) % (kProjects - 1)]);
      text(session, 3, stamp());
      run(session);
      for (int m = 0; m < kMessagesPerSession; ++m) {
        text(message, 1, new_uuid_v4());
        text(message, 2, session_id);
        text(message, 3, content);
        text(message, 4, stamp());
        run(message);
      }
      for (int t = 0; t < kTasksPerSession; ++t) {
        const std::string task_id = new_uuid_v4();
        text(task, 1, task_id);
        text(task, 2, session_id);
        text(task, 3, new_uuid_v4());
        text(task, 4, stamp());
        run(task);
        for (int e = 0; e < kEventsPerTask; ++e) {
          text(event, 1, new_uuid_v4());
          text(event, 2, task_id);
          // Each history task numbers its own events 0 to 19.
          sqlite3_bind_int64(event, 3, e);
          text(event, 4, payload);
          text(event, 5, stamp());
          run(event);
        }
        for (int f = 0; f < kSnapshotsPerTask; ++f) {
          text(snapshot, 1, new_uuid_v4());
          text(snapshot, 2, task_id);
          text(snapshot, 3, stamp());
          run(snapshot);
        }
        for (int c = 0; c < kToolCallsPerTask; ++c) {
          text(tool_call, 1, new_uuid_v4());
          text(tool_call, 2, task_id);
          text(tool_call, 3, stamp());
          run(tool_call);
        }
      }
    }
  }
  // Finalized before COMMIT and close: sqlite3_close fails while any statement of the connection
  // is left unfinalized.
  for (sqlite3_stmt* statement : {session, message, task, event, snapshot, tool_call}) {
    sqlite3_finalize(statement);
  }
  exec("COMMIT");
  // Copies the write-ahead log into the database file and truncates the log, so the rounds start
  // without the batch's log left over.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// Sorts its copy and takes the element at size / 2: the middle of an odd count, the upper of the
// two middles of an even one (5 rounds give index 2, 200 calls give index 100).
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One database under test with the ids its own fixture returned.
struct Store {
  const char* name;
  std::shared_ptr<Database> db;
  Fixture fixture;
};

using Timed = std::function<void(Store&)>;

// Median microseconds of one call of `body` over `calls` calls.
double time_calls(Store& store, const Timed& body, int calls) {
  // Each call is timed on its own, so one slow call moves the median very little.
  std::vector<double> samples;
  samples.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto began = Clock::now();
    body(store);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  return median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  // Five rounds unless the first argument gives another count.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* tmpdir = std::getenv("QUARRIN_BENCH_DIR");
  // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the directory.
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/store-bench-XXXXXX";
  must(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path temp = pattern;

  // Both stores get the same fixture through the store's own writes, so the queried rows match;
  // only big then gets the history beside it.
  Store small{"fixture only", must(open_database(temp / "small.db"), "open small"), {}};
  small.fixture = write_fixture(*small.db);
  Store big{"year of history", must(open_database(temp / "big.db"), "open big"), {}};
  big.fixture = write_fixture(*big.db);
  std::fprintf(stderr, "writing a year of history...\n");
  write_history(temp / "big.db");
  // QUARRIN_BENCH_WITHOUT_INDEXES=1 drops the lookup indexes, for the figures of a store
  // without them (the open connections prepare their statements again).
  if (const char* without = std::getenv("QUARRIN_BENCH_WITHOUT_INDEXES"); without && *without == '1') {
    for (const char* file : {"small.db", "big.db"}) {
      sqlite3* raw = nullptr;
      must(sqlite3_open((temp / file).c_str(), &raw) == SQLITE_OK, "open raw");
      for (const char* index : {"sessions_by_project", "messages_by_session", "tasks_by_session",
                                "tasks_interrupted", "file_snapshots_by_task"}) {
        const std::string sql = std::string("DROP INDEX IF EXISTS ") + index;
        must(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "drop");
      }
      sqlite3_close(raw);
    }
  }

  // Each body makes one store call and discards the result; a failure ends the program.
  const std::vector<std::pair<const char*, Timed>> queries = {
      {"list_messages_db", [](Store& s) { must(s.db->list_messages_db(s.fixture.session_id), "q"); }},
      {"list_sessions_db", [](Store& s) { must(s.db->list_sessions_db(s.fixture.project_id), "q"); }},
      {"list_projects_db", [](Store& s) { must(s.db->list_projects_db(), "q"); }},
      {"get_project", [](Store& s) { must(s.db->get_project(s.fixture.project_id), "q"); }},
      {"latest_task_id", [](Store& s) { must(s.db->latest_task_id(s.fixture.session_id), "q"); }},
      {"list_file_changes_db", [](Store& s) { must(s.db->list_file_changes_db(s.fixture.task_id), "q"); }},
      {"unrestored_snapshot_ids",
       [](Store& s) { must(s.db->unrestored_snapshot_ids(s.fixture.task_id), "q"); }},
      {"get_snapshot_for_restore",
       [](Store& s) { must(s.db->get_snapshot_for_restore(s.fixture.snapshot_id), "q"); }},
      {"has_project_permission_db",
       [](Store& s) { must(s.db->has_project_permission_db(s.fixture.project_id), "q"); }},
      {"list_mcp_servers_db", [](Store& s) { must(s.db->list_mcp_servers_db(s.fixture.project_id), "q"); }},
      {"get_setting", [](Store& s) { must(s.db->get_setting("server_url"), "q"); }},
  };
  // The 300 inserts of each write are timed together as one run per round.
  const int inserts = 300;
  const std::vector<std::pair<const char*, Timed>> writes = {
      {"insert_event",
       [](Store& s) {
         EventEnvelope envelope;
         envelope.type = "assistant.delta";
         envelope.task_id = s.fixture.insert_task_id;
         envelope.sequence = s.fixture.next_sequence++;
         envelope.timestamp = UtcDateTime::now();
         envelope.payload = Json{{"text", "some streamed words"}};
         must(s.db->insert_event(envelope), "insert_event");
       }},
      {"insert_message",
       [](Store& s) { must(s.db->insert_message(s.fixture.insert_session_id, "assistant", "words"), "m"); }},
  };

  // Index 0 holds the small store's round figures and index 1 the big store's, each keyed by
  // operation name.
  std::map<std::string, std::vector<double>> samples[2];
  Store* stores[2] = {&small, &big};
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      // (which + round) % 2 swaps the order each round: round 0 times small then big, round 1 big
      // then small, so neither store always runs first.
      Store& store = *stores[(which + round) % 2];
      auto& mine = samples[&store == &big];
      // Each query's median over 200 calls becomes one sample of this round.
      for (const auto& [name, body] : queries) mine[name].push_back(time_calls(store, body, 200));
      for (const auto& [name, body] : writes) {
        const auto began = Clock::now();
        for (int i = 0; i < inserts; ++i) body(store);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        // Inserts per second over the run: 300 inserts in 0.15 s record 2,000/s.
        mine[name].push_back(inserts / seconds);
      }
    }
  }

  std::printf("%-28s %14s %14s %8s\n", "operation", "fixture only", "with history", "ratio");
  for (const auto& [name, body] : queries) {
    // The median over rounds of each round's figure.
    const double a = median(samples[0][name]);
    const double b = median(samples[1][name]);
    // For queries the ratio is history time over fixture time, so above 1 means slower with
    // history; the target is at most 2x.
    std::printf("%-28s %11.1f us %11.1f us %7.2fx\n", name, a, b, b / a);
  }
  for (const auto& [name, body] : writes) {
    const double a = median(samples[0][name]);
    const double b = median(samples[1][name]);
    // For inserts the ratio is of rates, so below 1 means slower with history; the target is at
    // least 0.9x.
    std::printf("%-28s %11.0f /s %11.0f /s %7.2fx\n", name, a, b, b / a);
  }
  // The databases are released before their directory is removed; the error_code form of
  // remove_all reports failure in ec instead of throwing.
  small.db.reset();
  big.db.reset();
  std::error_code ec;
  fs::remove_all(temp, ec);
  return 0;
}
