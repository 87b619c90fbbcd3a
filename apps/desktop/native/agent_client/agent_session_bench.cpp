// Timing program (not a test): one task receives 20,000 "assistant.delta" envelopes that the
// stand-in service sends as fast as it can. Prints the envelopes stored and forwarded per second
// beside the rate of raw single-row SQLite commits on the same disk, and the delay from a frame's
// arrival to its "agent-event" (median and 99th percentile).
//   agent_session_bench [count]   (targets: at least 80 % of the raw rate; p99 at most 5 ms)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent_client/agent_session.hpp"
#include "auth/service_state.hpp"
#include "base/ids.hpp"
#include "base/json_writer.hpp"
#include "db/database.hpp"
#include "task_registry/task_registry.hpp"
#include "testing/stand_in_service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarrin;

namespace {

// Single-row commits through SQLite's own interface, with the store's journal settings.
double raw_commit_rate(const fs::path& file, int count) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE rows (id TEXT PRIMARY KEY, sequence INTEGER, payload TEXT, created_at TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
  const std::string payload = R"({"cumulative":false,"text":"x"})";
  auto began = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string id = new_uuid_v4();
    std::string now = now_rfc3339();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, i);
    sqlite3_bind_text(insert, 3, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  // QUARRIN_BENCH_DIR picks the disk (a RAM disk shows the per-envelope cost without the disk's).
  const char* tmpdir = std::getenv("QUARRIN_BENCH_DIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/agent-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path temp = pattern;
  fs::create_directories(temp / "proj");

  auto service = testing::StandInService::start();
  if (!service) {
    std::fprintf(stderr, "stand-in service: %s\n", service.error().message.c_str());
    return 1;
  }
  auto db = open_database(temp / "quarrin.db");
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message.c_str());
    return 1;
  }
  (void)(*db)->set_setting("server_url", (*service)->base_url());
  auto project = (*db)->upsert_project((temp / "proj").string(), "Unknown", std::nullopt);
  auto session = (*db)->insert_session(project->id, "bench");
  auto state = std::make_shared<ServiceState>(*db);
  state->session.access_token = "bench-token";
  auto registry = std::make_shared<TaskRegistry>();

  Json script = Json::array();
  script.push_back(Json{{"expect", "task.start"}});
  script.push_back(Json{{"flood", {{"count", count}, {"type", "assistant.delta"}}}});
  script.push_back(Json{{"send", {{"type", "task.completed"}}}});
  (void)(*service)->control("POST", "/__control/task_socket", to_json_text(Json{{"script", script}}));

  // Frames are handled one at a time in arrival order, so the k-th "agent-event" belongs to the
  // k-th text frame.
  std::mutex mutex;
  std::deque<Clock::time_point> arrivals;
  std::vector<double> delays_ms;
  delays_ms.reserve(count + 1);
  Clock::time_point first_arrival{}, last_event{};
  AgentRunOptions options;
  options.on_text_frame = [&](std::string_view) {
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (first_arrival == Clock::time_point{}) first_arrival = now;
    arrivals.push_back(now);
  };
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  options.on_finished = [done] { done->set_value(); };
  AppHandle app{[&](std::string_view event, std::string) -> Result<void> {
    if (event != "agent-event") return {};
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (arrivals.empty()) return {};
    delays_ms.push_back(std::chrono::duration<double, std::milli>(now - arrivals.front()).count());
    arrivals.pop_front();
    last_event = now;
    return {};
  }};
  spawn_agent_task_with(AgentRunParams{app, *db, state, registry, project->id, session->id, "benchmark",
                                       "stand-in-large", new_uuid_v4(), new_uuid_v4()},
                        std::move(options));
  if (finished.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    std::fprintf(stderr, "the task did not end\n");
    return 1;
  }

  const double raw_rate = raw_commit_rate(temp / "raw.db", count);
  // The store's own insert_event alone, on the task's rows (a part of each envelope's cost).
  double store_rate = 0;
  {
    auto task_id = new_uuid_v4();
    (void)(*db)->insert_task(task_id, session->id, new_uuid_v4());
    EventEnvelope envelope;
    envelope.version = 1;
    envelope.type = "assistant.delta";
    envelope.task_id = task_id;
    envelope.payload = Json{{"text", "x"}, {"cumulative", false}};
    auto began = Clock::now();
    for (int i = 0; i < count; ++i) {
      envelope.sequence = static_cast<std::uint64_t>(i);
      envelope.timestamp = UtcDateTime::now();
      (void)(*db)->insert_event(envelope);
    }
    store_rate = count / std::chrono::duration<double>(Clock::now() - began).count();
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  const std::size_t n = delays_ms.size();
  const double seconds = std::chrono::duration<double>(last_event - first_arrival).count();
  const double rate = n / seconds;
  std::printf("envelopes stored and forwarded: %zu in %.3f s = %.0f per second\n", n, seconds, rate);
  std::printf("raw single-row SQLite commits:  %.0f per second\n", raw_rate);
  std::printf("the store's insert_event alone:  %.0f per second\n", store_rate);
  std::printf("ratio: %.1f %% of the raw rate (target >= 80 %%)\n", 100.0 * rate / raw_rate);
  if (n > 0) {
    std::printf("frame -> agent-event delay: median %.3f ms, p99 %.3f ms, max %.3f ms (target p99 <= 5 ms)\n",
                delays_ms[n / 2], delays_ms[std::min(n - 1, n * 99 / 100)], delays_ms[n - 1]);
  }
  service->reset();
  db->reset();
  fs::remove_all(temp);
  return 0;
}
