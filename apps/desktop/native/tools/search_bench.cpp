// Timing program for the two searches over a large tree: search_text with queries of several kinds
// (most match nothing, so each is a full scan; one matches often and stops at its limit; two say
// "within N characters, across lines") and search_files with a query that matches nothing (a full
// walk), beside the plain search (each line of the same files tested in turn with the same
// engine), `rg -j1` (`-U` for the expressions that name a line end) and `fd -j1` over the same
// tree with the same ignore rules, and the ratios of medians. Then the "within N characters"
// expressions where they match on many lines: logs of about 2 MB in which both words share most
// lines, the same with lines of about a kilobyte, and this project's own sources. Last,
// search_files over 2,000 files under a .gitignore of 16 MiB and one of 100,000 wildcard
// patterns, beside `fd -j1` and `git ls-files -o --exclude-standard`, with the peak memory of
// the search (in a fresh process of its own) beside git's. Run as the application runs them: in
// one long-lived process of the application's size (a ballast of QUARRIN_BENCH_BALLAST_MB, 200 by
// default, which is what a child process's start costs), each query's results checked against a
// plain search that tests every line of the same files in turn.
// Usage: search_bench [tree [--ours-only [kind] | --fresh]]   (without a tree, one of about 100,000
// files is generated once under the temporary directory and reused; --ours-only times only our
// searches, and with a kind only the queries whose name contains it, for profiling; --fresh times
// each search in a fresh process of its own, one per call, beside rg and fd started alike). QUARRIN_BENCH_RUNS sets the
// runs per figure (7), QUARRIN_BENCH_ONLY picks queries by name in either mode.
#include <re2/re2.h>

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

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "tools/file_io.hpp"
#include "tools/file_tools.hpp"
#include "tools/search_text.hpp"
#include "tools/tool_rules.hpp"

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
  // The tree's own rules, then rules such as a global excludes file holds, of every common shape.
  std::ofstream(root / ".gitignore") << "*.log\ngenerated/\n"
                                        "*.o\n*.a\n*.so\n*.swp\n*.sw[op]\n.*.swp\n*~\n.DS_Store\nThumbs.db\n._*\n"
                                        ".idea/\n.vscode/\n__pycache__/\n*.py[cod]\n*.class\n/coverage/\nbuild-*/\n"
                                        "*.tmp\n*tmp*\n.env.local\nnpm-debug.log*\n";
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
  // Service logs of about 2 MB, in which an ERROR is followed by a WARN on the next line but never
  // on its own line, and source text with "auto" and ")" on different lines.
  fs::create_directories(root / "logs");
  for (int f = 0; f < 4; ++f) {
    std::string text;
    for (int i = 0; text.size() < 2000000; ++i) {
      text += "2024-05-01 12:00:" + std::to_string(i % 60) + (i % 3 == 0 ? " ERROR" : i % 3 == 1 ? " WARN" : " INFO") +
              " worker " + std::to_string(random() % 8) + ": request " + std::to_string(i) + " done in " +
              std::to_string(random() % 1000) + " ms\n";
    }
    std::ofstream(root / "logs" / ("service" + std::to_string(f) + ".txt")) << text;
  }
  fs::create_directories(root / "cpp");
  for (int f = 0; f < 200; ++f) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
      const char* lines[] = {"  auto value = compute(first,\n", "      second);  // auto\n", "  if (value > 0) {\n",
                             "    return value;\n", "  }\n", "  for (auto& item : items) total += item.size();\n"};
      text += lines[random() % std::size(lines)];
    }
    std::ofstream(root / "cpp" / ("unit" + std::to_string(f) + ".cpp")) << text;
  }
  fs::create_directories(root / "node_modules/pkg");
  fs::create_directories(root / "generated");
  for (int f = 0; f < 500; ++f) {
    std::ofstream(root / "node_modules/pkg" / ("m" + std::to_string(f) + ".js")) << "module\n";
    std::ofstream(root / "generated" / ("g" + std::to_string(f) + ".rs")) << "generated\n";
  }
  std::ofstream(root / ".bench-tree-complete-3") << files << "\n";
}

// Logs of about 2 MB in which an ERROR and a WARN share most lines: `long_lines` makes each line
// about a kilobyte, with the two words far apart.
void generate_within_tree(const fs::path& root, bool long_lines) {
  std::mt19937 random(11);
  fs::create_directories(root);
  std::string text;
  for (int i = 0; text.size() < 2000000; ++i) {
    std::string middle = " worker " + std::to_string(random() % 8) + ": request " + std::to_string(i);
    if (long_lines) {
      while (middle.size() < 950) middle += " step " + std::to_string(random() % 1000) + " ok";
    }
    const bool error = i % 4 != 3, warn = i % 5 != 4;
    text += "2024-05-01 12:00:" + std::to_string(i % 60) + (error ? " ERROR" : " INFO") + middle +
            (warn ? " WARN slow" : "") + " done in " + std::to_string(random() % 1000) + " ms\n";
  }
  std::ofstream(root / "service.log") << text;
  std::ofstream(root / ".bench-tree-complete-1") << "1\n";
}

// A repository of 2,000 files under one .gitignore: `big` makes it 16 MiB of patterns of every
// shape, else 100,000 wildcard patterns; neither ignores a file.
void generate_ignore_tree(const fs::path& root, bool big) {
  std::mt19937 random(big ? 31 : 32);
  auto word = [&](std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += "abcdefghijklmnopqrstuvwxyz0123456789_"[random() % 37];
    return out;
  };
  fs::create_directories(root);
  std::system(("git init -q " + root.string()).c_str());
  std::string text;
  for (int i = 0; big ? text.size() + 40 < (16u << 20) : i < 100000; ++i) {
    switch (big ? i % 6 : 6 + i % 4) {
      case 0: text += "q" + word(4 + random() % 8); break;
      case 1: text += "*.q" + word(2 + random() % 4); break;
      case 2: text += "q" + word(3 + random() % 5) + "*"; break;
      case 3: text += "/q" + word(3 + random() % 5) + "/" + word(3); break;
      case 4: text += "q" + word(2) + "*" + word(3) + "?" + word(2); break;
      case 5: text += "*q" + word(3) + "*" + word(2) + "?"; break;
      case 6: text += "*q" + word(4) + "*" + word(3); break;
      case 7: text += "q" + word(3) + "*" + word(3) + "*"; break;
      case 8: text += "*q" + word(2) + "?" + word(3) + "*"; break;
      case 9: text += "*.q" + word(4); break;
    }
    text += "\n";
  }
  std::ofstream(root / ".gitignore") << text;
  for (int d = 0; d < 40; ++d) {
    fs::create_directories(root / ("dir" + std::to_string(d)));
    for (int f = 0; f < 50; ++f) std::ofstream(root / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << "x\n";
  }
  std::ofstream(root / ".bench-tree-complete-1") << "1\n";
}

// Runs `command` under /bin/sh, waits for it and gives the peak resident memory of its largest
// process in KiB (as wait4 reports it).
long peak_kib_here(const std::string& command) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  return usage.ru_maxrss;
}

// The peak resident memory of a command's largest process, in MiB. A process keeps the peak of
// the one it was forked from across exec, so the command is started from a fresh copy of this
// program (which holds no ballast yet), and that one reports the figure.
double peak_mib_of(const std::string& command) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::setenv("QUARRIN_BENCH_PEAK_OF", command.c_str(), 1);
    ::setenv("QUARRIN_BENCH_PEAK_FD", std::to_string(report[1]).c_str(), 1);
    ::execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[1]);
  long kib = -1;
  if (::read(report[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return static_cast<double>(kib) / 1024;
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

// The plain search: the same walk and files, every line tested in turn, as (path, line, text)
// rows up to `limit`.
std::vector<std::string> plain_search(const std::string& root, const std::string& query, std::size_t limit) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 expression(query, options);
  RE2 escaped(RE2::QuoteMeta(query), options);
  const RE2& used = expression.ok() ? expression : escaped;
  std::vector<std::string> rows;
  std::string content;
  (void)quarrin::for_each_project_file(root, [&](const quarrin::WalkEntry& entry) {
    auto fd = quarrin::open_walked_file(entry);
    if (!fd || !quarrin::read_whole_file(fd->get(), 2097152, content)) return true;
    std::string_view text = content;
    if (text.find('\0') != std::string_view::npos || !quarrin::is_valid_utf8(text)) return true;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = std::min(text.find('\n', start), text.size());
      ++number;
      std::string_view line = text.substr(start, end - start);
      if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
      if (RE2::PartialMatch(line, used)) {
        rows.push_back(quarrin::reported_path(entry.relative()) + ":" + std::to_string(number) + ":" +
                       quarrin::truncate_output(line, 1000));
        if (rows.size() >= limit) return false;
      }
      start = end + 1;
    }
    return true;
  });
  return rows;
}

std::vector<std::string> rows_of(const quarrin::Json& result) {
  std::vector<std::string> rows;
  for (const auto& match : result["matches"]) {
    rows.push_back(match["path"].get<std::string>() + ":" + std::to_string(match["line"].get<std::size_t>()) + ":" +
                   match["text"].get<std::string>());
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  // Run by the benchmark itself, to measure a command's memory from a fresh process.
  if (const char* setting = std::getenv("QUARRIN_BENCH_PEAK_OF")) {
    const std::string command = setting;
    const char* fd_setting = std::getenv("QUARRIN_BENCH_PEAK_FD");
    const int fd = fd_setting ? std::atoi(fd_setting) : -1;
    // The command (which may be this program again) must not measure once more.
    ::unsetenv("QUARRIN_BENCH_PEAK_OF");
    ::unsetenv("QUARRIN_BENCH_PEAK_FD");
    long kib = peak_kib_here(command);
    return ::write(fd, &kib, sizeof kib) == sizeof kib ? 0 : 1;
  }
  // Run by the benchmark itself, so that its memory is measured in a fresh process: one search.
  if (const char* tree = std::getenv("QUARRIN_BENCH_SEARCH_FILES_ONCE")) {
    auto found = quarrin::search_files_tool(tree, {{"query", kNoMatch}, {"limit", 1000}});
    return found ? 0 : 1;
  }
  // The same for search_text, with the query QUARRIN_BENCH_QUERY.
  if (const char* tree = std::getenv("QUARRIN_BENCH_SEARCH_TEXT_ONCE")) {
    const char* query = std::getenv("QUARRIN_BENCH_QUERY");
    auto found = quarrin::search_text_tool(tree, {{"query", query ? query : kNoMatch}, {"limit", 1000}});
    return found ? 0 : 1;
  }
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quarrin-search-bench-tree";
  if (argc <= 1 && !fs::exists(root / ".bench-tree-complete-3")) {
    std::printf("generating the tree at %s ...\n", root.c_str());
    fs::remove_all(root);
    generate_tree(root);
  }
  root = fs::canonical(root);
  const char* runs_setting = std::getenv("QUARRIN_BENCH_RUNS");
  const int runs = runs_setting ? std::max(1, std::atoi(runs_setting)) : 7;
  std::string excludes_rg, excludes_fd;
  for (const char* name : kPruned) {
    excludes_rg += std::string(" -g '!") + name + "'";
    excludes_fd += std::string(" -E '") + name + "'";
  }
  const std::string rg_base = "rg -j1 --hidden --no-messages" + excludes_rg;
  std::string fd_tool = have("fdfind") ? "fdfind" : "fd";
  const std::string fd = fd_tool + " -j1 --hidden --full-path -t f -F" + excludes_fd + " '" + kNoMatch + "' '" + root.string() + "' >/dev/null";

  // A process of the application's size, in which starting a child costs what it costs there.
  const char* ballast_setting = std::getenv("QUARRIN_BENCH_BALLAST_MB");
  std::vector<char> ballast(static_cast<std::size_t>(ballast_setting ? std::atoi(ballast_setting) : 200) << 20, 1);

  // The kinds of query; all but "matches often" match nothing on a line of their own, so that
  // every file is read and searched.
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
      {"across lines, ERROR..WARN", "ERROR(.|\\n){0,1000}WARN", " -U"},
      {"across lines, auto..)", "auto(.|\\n){0,800}\\)", " -U"},
      {"matches often (return)", "return", ""},
  };
  std::size_t wrong = 0;
  auto ours_text = [&](const std::string& pattern) {
    return [&, pattern] { (void)*quarrin::search_text_tool(root.string(), {{"query", pattern}, {"limit", 1000}}); };
  };
  auto ours_files = [&] {
    if (!(*quarrin::search_files_tool(root.string(), {{"query", kNoMatch}, {"limit", 1000}}))["matches"].empty()) ++wrong;
  };
  // QUARRIN_BENCH_ONLY=text: only the queries whose name holds it (and search_files if its name does).
  const char* only_setting = std::getenv("QUARRIN_BENCH_ONLY");
  const std::string only = only_setting ? only_setting : "";
  auto chosen = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  // Warm the page cache once for everybody, and check every query's results.
  ours_text(kNoMatch)();
  for (const auto& q : queries) {
    if (!chosen(q.name)) continue;
    auto ours = quarrin::search_text_tool(root.string(), {{"query", q.pattern}, {"limit", 1000}});
    auto plain = plain_search(root.string(), q.pattern, 1000);
    if (!ours || rows_of(*ours) != plain) {
      std::printf("WRONG: %s gives %zu matches, line by line %zu\n", q.name, ours ? (*ours)["matches"].size() : 0,
                  plain.size());
      ++wrong;
    }
  }
  if (argc > 2 && std::string(argv[2]) == "--fresh") {
    // Each search in a process of its own, started as rg and fd are: from this program, without
    // its ballast (a fresh copy of it), so that both pay the same start.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto quoted = [](const std::string& text) {
      std::string out = "'";
      for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    };
    std::printf("tree: %s, medians of %d runs, each search in a fresh process\n\n", root.c_str(), runs);
    std::printf("%-52s %9s %9s %8s\n", "", "ours [s]", "ref [s]", "/ref");
    for (const auto& q : queries) {
      if (!chosen(q.name) || std::string(q.name) == "matches often (return)" || q.rg_flags == " -U") continue;
      const std::string ours = "QUARRIN_BENCH_SEARCH_TEXT_ONCE=" + quoted(root.string()) +
                               " QUARRIN_BENCH_QUERY=" + quoted(q.pattern) + " " + quoted(self);
      const std::string rg = rg_base + q.rg_flags + " -e " + quoted(q.pattern) + " " + quoted(root.string()) +
                             " | head -n 1000 >/dev/null";
      auto times = medians(runs, {[&] { std::system(ours.c_str()); }, [&] { std::system(rg.c_str()); }});
      std::printf("search_text %-40s %9.3f %9.3f %8.2f  (rg -j1)\n", q.name, times[0], times[1], times[0] / times[1]);
    }
    if (chosen("search_files")) {
      const std::string ours = "QUARRIN_BENCH_SEARCH_FILES_ONCE=" + quoted(root.string()) + " " + quoted(self);
      auto times = medians(runs, {[&] { std::system(ours.c_str()); }, [&] { std::system(fd.c_str()); }});
      std::printf("%-52s %9.3f %9.3f %8.2f  (fd -j1)\n", "search_files", times[0], times[1], times[0] / times[1]);
    }
    return wrong == 0 ? 0 : 1;
  }
  if (argc > 2 && std::string(argv[2]) == "--ours-only") {
    const std::string kind = argc > 3 ? argv[3] : "";
    std::vector<std::function<void()>> jobs;
    std::vector<std::string> names;
    for (const auto& q : queries) {
      if (std::string(q.name).find(kind) == std::string::npos || !chosen(q.name)) continue;
      jobs.push_back(ours_text(q.pattern));
      names.push_back(std::string("search_text ") + q.name);
    }
    if ((kind.empty() || std::string("search_files").find(kind) != std::string::npos) && chosen("search_files")) {
      jobs.push_back(ours_files);
      names.emplace_back("search_files");
    }
    auto times = medians(runs, jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) std::printf("%-44s %.3f s\n", names[i].c_str(), times[i]);
    return wrong == 0 ? 0 : 1;
  }
  std::printf("tree: %s, medians of %d runs, process of %zu MB\n\n", root.c_str(), runs, ballast.size() >> 20);
  std::printf("%-52s %9s %9s %9s %8s %8s\n", "", "ours [s]", "plain [s]", "rg [s]", "/plain", "/rg");
  const bool with_rg = have("rg");
  if (!with_rg) std::printf("rg missing: no reference for search_text\n");
  // One row: ours, the plain search and rg over `tree`, and the ratios.
  auto row = [&](const std::string& name, const fs::path& tree, const std::string& pattern, const std::string& rg_flags) {
    std::string rg = rg_base + rg_flags + " -e '" + pattern + "' '" + tree.string() + "' | head -n 1000 >/dev/null";
    std::vector<std::function<void()>> jobs = {
        [&] { (void)*quarrin::search_text_tool(tree.string(), {{"query", pattern}, {"limit", 1000}}); },
        [&] { (void)plain_search(tree.string(), pattern, 1000); }};
    if (with_rg) jobs.push_back([&] { std::system(rg.c_str()); });
    auto times = medians(runs, jobs);
    double rg_time = with_rg ? times[2] : 0;
    std::printf("search_text %-40s %9.3f %9.3f %9.3f %8.2f %8.2f  (rg -j1%s)\n", name.c_str(), times[0], times[1],
                rg_time, times[0] / times[1], with_rg ? times[0] / rg_time : 0.0, rg_flags == " -U" ? " -U" : "");
  };
  for (const auto& q : queries) {
    if (chosen(q.name)) row(q.name, root, q.pattern, q.rg_flags);
  }
  // "Within N characters" where it matches on many lines, each tree checked against the plain
  // search too.
  const fs::path shared = fs::temp_directory_path() / "quarrin-search-bench-shared-lines";
  const fs::path kilobyte = fs::temp_directory_path() / "quarrin-search-bench-kilobyte-lines";
  if (!fs::exists(shared / ".bench-tree-complete-1")) generate_within_tree(shared, false);
  if (!fs::exists(kilobyte / ".bench-tree-complete-1")) generate_within_tree(kilobyte, true);
  const fs::path sources = QUARRIN_SOURCE_DIR;
  struct Within {
    const char* name;
    fs::path tree;
    std::string pattern;
    std::string rg_flags;
  } within[] = {
      {"ERROR(.|\\n){0,1000}WARN, shared lines", shared, "ERROR(.|\\n){0,1000}WARN", " -U"},
      {"ERROR.{0,1000}WARN, shared lines", shared, "ERROR.{0,1000}WARN", ""},
      {"ERROR(.|\\n){0,1000}WARN, 1 KB lines", kilobyte, "ERROR(.|\\n){0,1000}WARN", " -U"},
      {"ERROR.{0,1000}WARN, 1 KB lines", kilobyte, "ERROR.{0,1000}WARN", ""},
      {"(?m)(.|\\n){0,1000}WARN, shared lines", shared, "(?m)(.|\\n){0,1000}WARN", " -U"},
      {"(?m)(.|\\n){0,1000}WARN, 1 KB lines", kilobyte, "(?m)(.|\\n){0,1000}WARN", " -U"},
      {"auto(.|\\n){0,800}\\), own sources", sources, "auto(.|\\n){0,800}\\)", " -U"},
  };
  for (const auto& w : within) {
    if (!chosen(w.name)) continue;
    auto ours = quarrin::search_text_tool(w.tree.string(), {{"query", w.pattern}, {"limit", 1000}});
    if (!ours || rows_of(*ours) != plain_search(w.tree.string(), w.pattern, 1000)) {
      std::printf("WRONG: %s\n", w.name);
      ++wrong;
    }
    row(w.name, w.tree, w.pattern, w.rg_flags);
  }
  if (!chosen("search_files")) {
  } else if (have(fd_tool.c_str())) {
    auto times = medians(runs, {ours_files, [&] { std::system(fd.c_str()); }});
    std::printf("%-44s %9.3f %9.3f %7.2f  (goal <= 0.60 x fd -j1)\n", "search_files", times[0], times[1],
                times[0] / times[1]);
  } else {
    std::printf("fd missing: no reference for search_files\n");
  }
  // Large ignore files: search_files beside fd and git, and the memory beside git's.
  for (bool big : {true, false}) {
    const char* name = big ? "search_files, 16 MiB .gitignore" : "search_files, 100,000 wildcards";
    if (!chosen(name)) continue;
    const fs::path tree = fs::temp_directory_path() / (big ? "quarrin-search-bench-big-ignore" : "quarrin-search-bench-wild-ignore");
    if (!fs::exists(tree / ".bench-tree-complete-1")) generate_ignore_tree(tree, big);
    auto search = [&] { (void)quarrin::search_files_tool(tree.string(), {{"query", kNoMatch}, {"limit", 1000}}); };
    const std::string git = "cd '" + tree.string() + "' && git ls-files -o --exclude-standard >/dev/null";
    const std::string fd_here = fd_tool + " -j1 --hidden -t f -F '" + kNoMatch + "' '" + tree.string() + "' >/dev/null";
    auto times = medians(std::min(runs, 3), {search, [&] { std::system(git.c_str()); }, [&] { std::system(fd_here.c_str()); }});
    // Each one's peak in a fresh process, and what it adds over the same tool in an empty
    // repository (this program's own size, or git's, left out).
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path empty = fs::temp_directory_path() / "quarrin-search-bench-empty-repository";
    if (!fs::exists(empty / ".git")) std::system(("git init -q '" + empty.string() + "'").c_str());
    auto ours_peak = [&](const fs::path& where) {
      return peak_mib_of("QUARRIN_BENCH_SEARCH_FILES_ONCE='" + where.string() + "' '" + self + "'");
    };
    auto git_peak = [&](const fs::path& where) {
      return peak_mib_of("cd '" + where.string() + "' && git ls-files -o --exclude-standard >/dev/null");
    };
    const double ours_mib = ours_peak(tree), git_mib = git_peak(tree);
    const double ours_added = ours_mib - ours_peak(empty), git_added = git_mib - git_peak(empty);
    std::printf("%-40s %8.3f s, git %8.3f s (%5.2f x), fd %8.3f s (%5.2f x); memory %6.1f MiB, git %6.1f MiB (%4.2f x); "
                "over an empty repository %6.1f MiB, git %6.1f MiB (%4.2f x)\n",
                name, times[0], times[1], times[0] / times[1], times[2], times[0] / times[2], ours_mib, git_mib,
                ours_mib / git_mib, ours_added, git_added, ours_added / git_added);
  }
  if (wrong != 0) std::printf("%zu queries with results other than the line-by-line search's\n", wrong);
  return wrong == 0 ? 0 : 1;
}
