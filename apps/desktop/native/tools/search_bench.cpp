// Timing program for the two searches over a large tree: search_text with queries of several kinds
// that match nothing (each a full scan) and search_files with a query that matches nothing (a full
// walk), beside `rg -j1` and `fd -j1` over the same tree with the same ignore rules, and the ratios
// of medians.
// Usage: search_bench [tree [--ours-only [kind]]]   (without a tree, one of about 100,000 files is
// generated once under the temporary directory and reused; --ours-only times only our searches, and
// with a kind only the queries whose name contains it, for profiling).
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

#include "tools/file_tools.hpp"
#include "tools/search_text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoMatch = "zq_no_such_text_9x";
constexpr const char* kNoMatchPattern = "zq[0-9]+_no_(such|text)";
constexpr const char* kNoLiteralPattern = "[0-9][A-Z][0-9][a-z][0-9]";
// Without literal too, but its first byte (a lower-case letter, or ";" or ":") is frequent in the text.
constexpr const char* kFrequentStartPattern = "[a-z][0-9][A-Z][0-9][a-z]";
constexpr const char* kLineEndStartPattern = "[;:][0-9][A-Z]";
// The names that the project walk prunes, as exclusion globs for both reference tools.
constexpr const char* kPruned[] = {".git", "dist", "build", ".venv", "target", "node_modules"};

void generate_tree(const fs::path& root) {
  std::mt19937 random(7);
  const char* words[] = {"let", "value", "return", "fn", "struct", "impl", "match", "self", "config",
                         "result", "error", "string", "vector", "index", "count", "print"};
  fs::create_directories(root);
  std::system(("git init -q " + root.string()).c_str());
  std::ofstream(root / ".gitignore") << "*.log\ngenerated/\n";
  std::size_t files = 0;
  for (int top = 0; top < 100; ++top) {
    for (int sub = 0; sub < 10; ++sub) {
      fs::path dir = root / ("mod" + std::to_string(top)) / ("part" + std::to_string(sub));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::string text;
        int lines = 10 + static_cast<int>(random() % 40);
        for (int l = 0; l < lines; ++l) {
          int count = 3 + static_cast<int>(random() % 8);
          text.append(static_cast<std::size_t>(random() % 4) * 4, ' ');
          for (int w = 0; w < count; ++w) {
            text += words[random() % std::size(words)];
            text += w + 1 < count ? ' ' : ';';
          }
          text += '\n';
        }
        std::ofstream(dir / ("file" + std::to_string(f) + (f % 10 == 0 ? ".log" : ".rs"))) << text;
        ++files;
      }
    }
    // Pruned and ignored folders, which all three must skip.
    std::ofstream(fs::path(root / ("mod" + std::to_string(top))) / "skip.log") << "skipped\n";
  }
  fs::create_directories(root / "node_modules/pkg");
  fs::create_directories(root / "generated");
  for (int f = 0; f < 500; ++f) {
    std::ofstream(root / "node_modules/pkg" / ("m" + std::to_string(f) + ".js")) << "module\n";
    std::ofstream(root / "generated" / ("g" + std::to_string(f) + ".rs")) << "generated\n";
  }
  std::ofstream(root / ".bench-tree-complete") << files << "\n";
}

// Runs each job `runs` times, the jobs interleaved so that a change in the machine's load reaches
// all of them alike, and gives each job's median in seconds.
std::vector<double> medians(int runs, const std::vector<std::function<void()>>& jobs) {
  std::vector<std::vector<double>> times(jobs.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      auto start = std::chrono::steady_clock::now();
      jobs[j]();
      times[j].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::vector<double> result;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    result.push_back(t[t.size() / 2]);
  }
  return result;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quarrin-search-bench-tree";
  if (argc <= 1 && !fs::exists(root / ".bench-tree-complete")) {
    std::printf("generating the tree at %s ...\n", root.c_str());
    fs::remove_all(root);
    generate_tree(root);
  }
  root = fs::canonical(root);
  const int runs = 7;
  std::string excludes_rg, excludes_fd;
  for (const char* name : kPruned) {
    excludes_rg += std::string(" -g '!") + name + "'";
    excludes_fd += std::string(" -E '") + name + "'";
  }
  const std::string rg_base = "rg -j1 --hidden --no-messages" + excludes_rg;
  std::string fd_tool = have("fdfind") ? "fdfind" : "fd";
  const std::string fd = fd_tool + " -j1 --hidden --full-path -t f -F" + excludes_fd + " '" + kNoMatch + "' '" + root.string() + "' >/dev/null";

  // The kinds of query, each matching nothing, so that every file is read and searched.
  struct Query {
    const char* name;
    std::string pattern;
    std::string rg_flags;
  } queries[] = {
      {"literal", kNoMatch, " -F"},
      {"case-insensitive", std::string("(?i)") + kNoMatch, ""},
      {"expression with literals", kNoMatchPattern, ""},
      {"expression without literal", kNoLiteralPattern, ""},
      {"without literal, frequent start", kFrequentStartPattern, ""},
      {"without literal, start per line", kLineEndStartPattern, ""},
      {"anchored expression", std::string("^\\s*") + kNoMatch + "$", ""},
      {"anchored, case-insensitive", std::string("(?i)^\\s*") + kNoMatch, ""},
      {"anchored, without literal", std::string("^\\s*") + kNoLiteralPattern + "$", ""},
  };
  std::size_t found = 0;
  auto ours_text = [&](const std::string& pattern) {
    return [&, pattern] {
      found += (*quarrin::search_text_tool(root.string(), {{"query", pattern}, {"limit", 1000}}))["matches"].size();
    };
  };
  auto ours_files = [&] {
    found += (*quarrin::search_files_tool(root.string(), {{"query", kNoMatch}, {"limit", 1000}}))["matches"].size();
  };
  // Warm the page cache once for everybody.
  ours_text(kNoMatch)();
  if (argc > 2 && std::string(argv[2]) == "--ours-only") {
    const std::string kind = argc > 3 ? argv[3] : "";
    std::vector<std::function<void()>> jobs;
    std::vector<std::string> names;
    for (const auto& q : queries) {
      if (std::string(q.name).find(kind) == std::string::npos) continue;
      jobs.push_back(ours_text(q.pattern));
      names.push_back(std::string("search_text ") + q.name);
    }
    if (kind.empty() || std::string("search_files").find(kind) != std::string::npos) {
      jobs.push_back(ours_files);
      names.emplace_back("search_files");
    }
    auto times = medians(runs, jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) std::printf("%-44s %.3f s\n", names[i].c_str(), times[i]);
    return 0;
  }
  std::printf("tree: %s, medians of %d runs\n\n", root.c_str(), runs);
  std::printf("%-44s %9s %9s %7s\n", "", "ours [s]", "ref [s]", "ratio");
  if (have("rg")) {
    for (const auto& q : queries) {
      std::string rg = rg_base + q.rg_flags + " '" + q.pattern + "' '" + root.string() + "' >/dev/null";
      auto times = medians(runs, {ours_text(q.pattern), [&] { std::system(rg.c_str()); }});
      std::printf("search_text %-32s %9.3f %9.3f %7.2f  (goal <= 1.00 x rg -j1)\n", q.name, times[0], times[1],
                  times[0] / times[1]);
    }
  } else {
    std::printf("rg missing: no reference for search_text\n");
  }
  if (have(fd_tool.c_str())) {
    auto times = medians(runs, {ours_files, [&] { std::system(fd.c_str()); }});
    std::printf("%-44s %9.3f %9.3f %7.2f  (goal <= 0.70 x fd -j1)\n", "search_files", times[0], times[1],
                times[0] / times[1]);
  } else {
    std::printf("fd missing: no reference for search_files\n");
  }
  if (found != 0) std::printf("unexpected: %zu matches\n", found);
  return 0;
}
