// Timing program for the stored diff and apply_patch, beside GNU diff and patch in the same run.
// The diff is timed against `diff -u` of the same two files; apply_patch (read, parse, apply, diff,
// atomic write and the snapshot row) against `patch -p1` followed by `diff -u` of the old and the
// new file, since the tool does both jobs. Medians of several rounds (each round runs every
// timing once, in turn), and their ratios.
// Usage: patch_bench [case-name-part]   (cases: 1 %, 10 % and 100 % of the lines changed in a
// source-like text of about 1 MiB, and the same for a text of a few repeated lines).
// The last columns time apply_patch in a fresh process (this program started again for one
// patch, its store opened and closed) against `patch -p1` and `diff -u`, fresh processes too.
// QUARRIN_BENCH_PAGE_SIZE=N: the store is made with pages of N bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/bench_page_size.hpp"
#include "db/database.hpp"
#include "tools/file_tools.hpp"
#include "tools/unified_diff.hpp"
#include "tools/unified_patch.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTextBytes = 1024 * 1024;

// A source-like text: functions of a few statements, with the braces and blank lines that make
// real code repetitive.
std::string source_text(unsigned seed) {
  std::mt19937 random(seed);
  const char* names[] = {"value", "count", "index", "result", "buffer", "offset", "length", "state"};
  std::string text;
  for (int function = 0; text.size() < kTextBytes; ++function) {
    text += "int function_" + std::to_string(function) + "(int a, int b) {\n";
    for (int statement = 2 + static_cast<int>(random() % 6); statement > 0; --statement) {
      std::string name = names[random() % std::size(names)] + std::string("_") + std::to_string(random() % 100);
      switch (random() % 4) {
        case 0:
          text += "  if (" + name + " > " + std::to_string(random() % 1000) + ") {\n";
          text += "    return " + name + " * b;\n";
          text += "  }\n";
          break;
        case 1:
          text += "  for (int i = 0; i < " + name + "; ++i) {\n    a += i;\n  }\n";
          break;
        default:
          text += "  int " + name + " = compute(a, " + std::to_string(random() % 1000) + ");\n";
      }
    }
    text += "  return a;\n}\n\n";
  }
  return text;
}

// A text of a few distinct lines in random order.
std::string repetitive_text(unsigned seed) {
  std::mt19937 random(seed);
  const char* lines[] = {"{\n", "}\n", "\n", "  return a;\n", "  a += 1;\n", "  }\n", "    break;\n", "  else\n"};
  std::string text;
  while (text.size() < kTextBytes) text += lines[random() % std::size(lines)];
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (auto line : quarrin::split_lines_keeping_ends(text)) lines.emplace_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

// Every `every`-th line edited (every line for 1); a full rewrite keeps the lines that a rewrite
// keeps too: blank lines and lone braces.
std::string edited(const std::string& text, int every, bool keep_structure) {
  auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i % static_cast<std::size_t>(every) != 0) continue;
    const std::string& line = lines[i];
    if (keep_structure && line.find_first_not_of(" {}\n") == std::string::npos) continue;
    lines[i] = line.substr(0, line.size() - 1) + " // edited " + std::to_string(i) + "\n";
  }
  return joined(lines);
}

// One timed job: `prepare` runs before each timed run of `work`.
struct Job {
  std::function<void()> prepare, work;
};

// Runs every job once per round, one after another, so that a change in the machine's load falls
// on all of them alike; returns each job's median in seconds, in the jobs' order.
std::vector<double> interleaved_medians(int rounds, const std::vector<Job>& jobs) {
  std::vector<std::vector<double>> times(jobs.size());
  for (int round = 0; round < rounds; ++round) {
    bool slow = false;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      jobs[j].prepare();
      auto start = std::chrono::steady_clock::now();
      jobs[j].work();
      times[j].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      slow = slow || times[j].back() > 20;
    }
    if (slow) break;  // a case this slow is told by one round
  }
  std::vector<double> medians;
  for (auto& runs : times) {
    std::sort(runs.begin(), runs.end());
    medians.push_back(runs[runs.size() / 2]);
  }
  return medians;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

void run(const std::string& command) {
  if (std::system(command.c_str()) == -1) std::perror("system");
}

}  // namespace

// `patch_bench --apply-once DIR`: the fresh process of the fresh-process timing. Opens the store
// DIR/quarrin.db, applies DIR/patch to DIR/project/f with apply_patch and ends, as one start of the
// program for one patch would.
int apply_once(const fs::path& dir) {
  std::ifstream in(dir / "patch", std::ios::binary);
  std::string patch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto db = quarrin::open_database(dir / "quarrin.db");
  if (!db) return 1;
  quarrin::AppHandle app;
  app.emit = [](std::string_view, std::string) -> quarrin::Result<void> { return {}; };
  quarrin::Json arguments = {{"path", "f"}, {"patch", patch}};
  auto result = quarrin::apply_patch_tool(*db, app, (dir / "project").string(), "bench-task", arguments);
  if (!result) std::fprintf(stderr, "apply_patch: %s\n", result.error().message.c_str());
  return result ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--apply-once") return apply_once(argv[2]);
  std::string only = argc > 1 ? argv[1] : "";
  const char* base = std::getenv("QUARRIN_BENCH_DIR");
  // A folder of this run's own: runs side by side must not remove each other's files.
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("quarrin-patch-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "gnu");
  // QUARRIN_BENCH_PAGE_SIZE times apply_patch on a store of that page size.
  if (int page_size = quarrin::bench::page_size_from_environment(); page_size > 0) {
    if (!quarrin::bench::preset_page_size(dir / "quarrin.db", page_size)) return 1;
  }
  auto db = quarrin::open_database(dir / "quarrin.db").value();
  auto project = db->upsert_project((dir / "project").string(), "generic", std::nullopt).value();
  auto session = db->insert_session(project.id, "bench").value();
  if (!db->insert_task("bench-task", session.id, "bench-request")) return 1;
  quarrin::AppHandle app;
  app.emit = [](std::string_view, std::string) -> quarrin::Result<void> { return {}; };
  const bool gnu = have("diff") && have("patch");
  // The fresh processes' store, project and task: a store of its own, since one program holds a
  // store at a time.
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  bool fresh = !ec;
  fs::create_directories(dir / "fresh/project");
  if (fresh) {
    auto store = quarrin::open_database(dir / "fresh/quarrin.db");
    auto fresh_project = store ? (*store)->upsert_project((dir / "fresh/project").string(), "generic", std::nullopt)
                               : quarrin::Result<quarrin::Project>(quarrin::fail("no store"));
    auto fresh_session = fresh_project ? (*store)->insert_session(fresh_project->id, "bench")
                                       : quarrin::Result<quarrin::Session>(quarrin::fail("no project"));
    fresh = fresh_session && (*store)->insert_task("bench-task", fresh_session->id, "bench-request").has_value();
  }

  struct Case {
    const char* name;
    std::string old_text, new_text;
  };
  std::string source = source_text(1), repetitive = repetitive_text(2);
  std::vector<Case> cases = {
      {"source, 1 % changed", source, edited(source, 100, false)},
      {"source, 10 % changed", source, edited(source, 10, false)},
      {"source, every line edited", source, edited(source, 1, true)},
      {"source, rewritten", source, source_text(5)},
      {"repetitive, 1 % changed", repetitive, edited(repetitive, 100, false)},
      {"repetitive, 10 % changed", repetitive, edited(repetitive, 10, false)},
      {"repetitive, rewritten", repetitive, repetitive_text(3)},
  };
  std::printf("%-26s %9s %9s %6s   %11s %9s %10s %6s %6s   %9s %6s\n", "", "diff [s]", "diff -u", "ratio", "apply_patch",
              "in memory", "patch+diff", "ratio", "ratio", "fresh", "ratio");
  std::printf("%-26s %9s %9s %6s   %11s %9s %10s %6s %6s   %9s %6s\n", "", "", "[s]", "<=1.5", "[s]", "[s]", "[s]", "<=1.0",
              "memory", "process", "<=1.0");
  for (const auto& c : cases) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    const int runs = 7;
    std::string patch = quarrin::unified_diff(c.old_text, c.new_text, "a/f", "b/f");
    write(dir / "old", c.old_text);
    write(dir / "new", c.new_text);
    write(dir / "patch", patch);

    std::size_t sink = 0;
    auto nothing = [] {};
    quarrin::Json arguments = {{"path", "f"}, {"patch", patch}};
    std::string failure;
    std::vector<Job> jobs = {
        {nothing, [&] { sink += quarrin::unified_diff(c.old_text, c.new_text, "a/f", "b/f").size(); }},
        {[&] { write(dir / "project/f", c.old_text); },
         [&] {
           if (!failure.empty()) return;
           auto result = quarrin::apply_patch_tool(db, app, (dir / "project").string(), "bench-task", arguments);
           if (!result) failure = result.error().message;
         }},
        // The same work without the file, the hashes and the snapshot row: parse, apply, diff.
        {nothing, [&] {
           auto hunks = quarrin::parse_unified_patch(patch);
           auto patched = quarrin::apply_unified_patch(c.old_text, hunks.value());
           sink += quarrin::unified_diff(c.old_text, patched.value(), "a/f", "b/f").size();
         }},
    };
    const std::string diff_command = "diff -u '" + (dir / "old").string() + "' '" + (dir / "new").string() + "' >/dev/null";
    const std::string patch_command = "cd '" + (dir / "gnu").string() + "' && patch -p1 -s -i '" + (dir / "patch").string() + "'";
    const std::string after_command = "diff -u '" + (dir / "old").string() + "' '" + (dir / "gnu/f").string() + "' >/dev/null";
    if (gnu) {
      jobs.push_back({nothing, [&] { run(diff_command); }});
      jobs.push_back({[&] { write(dir / "gnu/f", c.old_text); }, [&] {
                        run(patch_command);
                        run(after_command);
                      }});
    }
    // Fresh processes: this program started again for one patch, beside `patch -p1` and `diff -u`
    // started for it (each through the shell, as both are here).
    const std::string fresh_command = "'" + self + "' --apply-once '" + (dir / "fresh").string() + "'";
    write(dir / "fresh/patch", patch);
    if (gnu && fresh) {
      jobs.push_back({[&] { write(dir / "fresh/project/f", c.old_text); },
                      [&] {
                        if (std::system(fresh_command.c_str()) != 0 && failure.empty()) failure = "the fresh process failed";
                      }});
    }
    const auto medians = interleaved_medians(runs, jobs);
    if (!failure.empty()) std::printf("%s: apply_patch failed: %s\n", c.name, failure.c_str());
    const double ours_diff = medians[0], ours_apply = medians[1], in_memory = medians[2];
    if (gnu) {
      const double gnu_diff = medians[3], gnu_pair = medians[4];
      std::printf("%-26s %9.4f %9.4f %6.2f   %11.4f %9.4f %10.4f %6.2f %6.2f", c.name, ours_diff, gnu_diff,
                  ours_diff / gnu_diff, ours_apply, in_memory, gnu_pair, ours_apply / gnu_pair, in_memory / gnu_pair);
      if (fresh) std::printf("   %9.4f %6.2f", medians[5], medians[5] / gnu_pair);
      std::printf("\n");
    } else {
      std::printf("%-26s %9.4f %9s %6s   %11.4f %9.4f %10s\n", c.name, ours_diff, "-", "-", ours_apply, in_memory, "-");
    }
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
