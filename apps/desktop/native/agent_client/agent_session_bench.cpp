// Timing program (not a test) of one task's event loop against the stand-in service.
//   agent_session_bench [rounds] [count]     (defaults: 5 rounds of 5000 envelopes)
// 1. Throughput: rounds that alternate a run of raw single-row SQLite commits (WAL, the store's
//    journal settings, one statement per row, no transaction) with a task that receives `count`
//    "assistant.delta" envelopes as fast as the service can send them, on the same disk. Prints
//    each round and the ratio of the medians (target: at least 0.9).
// 2. Delay: a task that receives envelopes at 500 per second, each stamped by the service with
//    the wall-clock time of its write; prints the delay from that write to the "agent-event"
//    emit at the median, the 99th percentile and the maximum (target: p99 at most 5 ms), after
//    the time a raw commit takes at the same pace on the same disk (the floor of that delay).
// 3. Page sizes: new stores made with each page size of QUARRIN_BENCH_PAGE_SIZES (default
//    "4096,16384"), timed in alternating rounds beside raw commits: a task's envelopes and
//    message inserts into each, each store's rates against raw commits and against the first size.
// QUARRIN_BENCH_DIR picks the disk (a RAM disk shows the per-envelope cost without the disk's).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_client/agent_session.hpp"
#include "auth/service_state.hpp"
#include "base/ids.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "db/bench_page_size.hpp"
#include "db/database.hpp"
#include "task_registry/task_registry.hpp"
#include "testing/stand_in_service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarrin;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Single-row commits through SQLite's own interface, with the store's journal settings: the
// rate of `count` of them back to back, or, with `per_second`, the time each one takes when
// they come at that pace (appended to `latencies_ms`).
double raw_commit_rate(const fs::path& file, int count, int per_second = 0, std::vector<double>* latencies_ms = nullptr) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS rows (id TEXT PRIMARY KEY, sequence INTEGER, payload TEXT, created_at TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
  const std::string payload = R"({"cumulative":false,"text":"x"})";
  auto began = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (per_second) std::this_thread::sleep_until(began + std::chrono::microseconds(i * 1000000LL / per_second));
    const auto start = Clock::now();
    std::string id = new_uuid_v4();
    std::string now = now_rfc3339();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, i);
    sqlite3_bind_text(insert, 3, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (latencies_ms) latencies_ms->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return count / seconds;
}

struct Bench {
  std::shared_ptr<testing::StandInService> service;  // one service, shared by every store
  std::shared_ptr<Database> db;
  std::shared_ptr<ServiceState> state;
  std::shared_ptr<TaskRegistry> registry;
  Project project;
  std::string session_id;
};

struct TaskRun {
  std::vector<Clock::time_point> events;   // when each "agent-event" was emitted
  std::vector<double> delays_ms;           // service write -> emit, for stamped envelopes
  Clock::time_point first_frame{};
};

// Runs one task whose service follows `flood` after the start, and waits for its end.
bool run_task(Bench& bench, const Json& flood, TaskRun& out) {
  Json script = Json::array();
  script.push_back(Json{{"expect", "task.start"}});
  script.push_back(Json{{"flood", flood}});
  script.push_back(Json{{"send", {{"type", "task.completed"}}}});
  (void)bench.service->control("POST", "/__control/task_socket/reset", "{}");
  (void)bench.service->control("POST", "/__control/task_socket", to_json_text(Json{{"script", script}}));

  std::mutex mutex;
  AgentRunOptions options;
  options.on_text_frame = [&](std::string_view) {
    std::lock_guard lock(mutex);
    if (out.first_frame == Clock::time_point{}) out.first_frame = Clock::now();
  };
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  options.on_finished = [done] { done->set_value(); };
  AppHandle app{[&](std::string_view event, std::string payload) -> Result<void> {
    if (event != "agent-event") return {};
    const auto now = Clock::now();
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::lock_guard lock(mutex);
    out.events.push_back(now);
    auto at = payload.find("\"sentAtUs\":");
    if (at != std::string::npos) {
      long long sent = std::atoll(payload.c_str() + at + 11);
      out.delays_ms.push_back((wall - sent) / 1000.0);
    }
    return {};
  }};
  // The task is the signed-in bench user's own, as start_task records it.
  const std::string task_id = new_uuid_v4();
  registry_record_task_account(*bench.registry, task_id, "bench-user");
  spawn_agent_task_with(AgentRunParams{app, bench.db, bench.state, bench.registry, bench.project.id,
                                       bench.session_id, "benchmark", "stand-in-large", task_id,
                                       new_uuid_v4()},
                        std::move(options));
  return finished.wait_for(std::chrono::minutes(5)) == std::future_status::ready;
}

// Opens the store at `file` for `bench` (whose service is already running) with one project and
// one session; false, said on standard error, when it cannot.
bool open_store(Bench& bench, const fs::path& file, const fs::path& project_dir) {
  auto db = open_database(file);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message.c_str());
    return false;
  }
  bench.db = *db;
  (void)bench.db->set_setting("server_url", bench.service->base_url());
  bench.project = *bench.db->upsert_project(project_dir.string(), "Unknown", std::nullopt);
  bench.session_id = bench.db->insert_session(bench.project.id, "bench")->id;
  bench.state = std::make_shared<ServiceState>(bench.db);
  bench.state->session.access_token = "bench-token";
  bench.state->session.user = UserInfo{"bench-user", "bench@example.com", "active", "user", ""};
  bench.registry = std::make_shared<TaskRegistry>();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int count = argc > 2 ? std::atoi(argv[2]) : 5000;
  const char* tmpdir = std::getenv("QUARRIN_BENCH_DIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/agent-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path temp = pattern;
  fs::create_directories(temp / "proj");

  Bench bench;
  auto service = testing::StandInService::start();
  if (!service) {
    std::fprintf(stderr, "stand-in service: %s\n", service.error().message.c_str());
    return 1;
  }
  bench.service = std::move(*service);
  if (!open_store(bench, temp / "quarrin.db", temp / "proj")) return 1;

  std::vector<double> raw_rates, task_rates;
  for (int round = 0; round < rounds; ++round) {
    const double raw = raw_commit_rate(temp / "raw.db", count);
    TaskRun run;
    if (!run_task(bench, Json{{"count", count}, {"type", "assistant.delta"}}, run) || run.events.size() < 2) {
      std::fprintf(stderr, "the task did not end\n");
      return 1;
    }
    const double seconds = std::chrono::duration<double>(run.events.back() - run.first_frame).count();
    const double rate = run.events.size() / seconds;
    raw_rates.push_back(raw);
    task_rates.push_back(rate);
    std::printf("round %d: raw commits %.0f/s, envelopes stored and forwarded %.0f/s (%.2f)\n", round + 1, raw, rate,
                rate / raw);
  }
  std::printf("medians: raw %.0f/s, envelopes %.0f/s, ratio %.2f (target >= 0.9)\n", median(raw_rates),
              median(task_rates), median(task_rates) / median(raw_rates));

  // The anchor of the delay: raw commits at the same pace, on the same disk, just before.
  std::vector<double> raw_latencies;
  const int paced_count = 2500;
  (void)raw_commit_rate(temp / "raw.db", paced_count, 500, &raw_latencies);
  std::sort(raw_latencies.begin(), raw_latencies.end());
  std::printf("raw single-row commit at 500/s: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              raw_latencies[raw_latencies.size() / 2], raw_latencies[raw_latencies.size() * 99 / 100],
              raw_latencies.back());
  TaskRun paced;
  if (!run_task(bench, Json{{"count", paced_count}, {"type", "assistant.delta"}, {"perSecond", 500}, {"stamp", true}},
                paced) ||
      paced.delays_ms.empty()) {
    std::fprintf(stderr, "the paced task did not end\n");
    return 1;
  }
  auto& d = paced.delays_ms;
  std::sort(d.begin(), d.end());
  std::printf("service write -> agent-event at 500/s (%zu envelopes): median %.3f ms, p99 %.3f ms, max %.3f ms "
              "(target p99 <= 5 ms)\n",
              d.size(), d[d.size() / 2], d[std::min(d.size() - 1, d.size() * 99 / 100)], d.back());

  // 3. Page sizes, in one run: every round times raw commits, then each store in turn.
  std::vector<int> sizes;
  const char* listed = std::getenv("QUARRIN_BENCH_PAGE_SIZES");
  for (std::string text = listed && *listed ? listed : "4096,16384"; !text.empty();) {
    auto comma = text.find(',');
    sizes.push_back(std::atoi(text.substr(0, comma).c_str()));
    text = comma == std::string::npos ? "" : text.substr(comma + 1);
  }
  std::vector<Bench> stores(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path file = temp / ("pages-" + std::to_string(sizes[i]) + ".db");
    if (!bench::preset_page_size(file, sizes[i])) return 1;
    stores[i].service = bench.service;
    if (!open_store(stores[i], file, temp / "proj")) return 1;
  }
  std::vector<double> raw_by_round;
  std::vector<std::vector<double>> event_rates(sizes.size()), message_rates(sizes.size());
  for (int round = 0; round < rounds; ++round) {
    raw_by_round.push_back(raw_commit_rate(temp / "raw.db", count));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      TaskRun run;
      if (!run_task(stores[i], Json{{"count", count}, {"type", "assistant.delta"}}, run) || run.events.size() < 2) {
        std::fprintf(stderr, "the task did not end\n");
        return 1;
      }
      event_rates[i].push_back(run.events.size() / std::chrono::duration<double>(run.events.back() - run.first_frame).count());
      const auto began = Clock::now();
      for (int m = 0; m < count; ++m) {
        if (!stores[i].db->insert_message(stores[i].session_id, "assistant", "words")) return 1;
      }
      message_rates[i].push_back(count / std::chrono::duration<double>(Clock::now() - began).count());
    }
  }
  const double raw = median(raw_by_round);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::printf("pages of %d bytes: envelopes %.0f/s (%.2f of raw commits %.0f/s), messages %.0f/s (%.2fx the "
                "%d-byte store)\n",
                sizes[i], median(event_rates[i]), median(event_rates[i]) / raw, raw, median(message_rates[i]),
                median(message_rates[i]) / median(message_rates[0]), sizes[0]);
  }
  stores.clear();

  bench.service.reset();
  bench.db.reset();
  fs::remove_all(temp);
  return 0;
}
