// The file tools through execute_tool: listing, both searches, segment reads, patches that do not
// apply, and files that are not regular files.
#include "tools/file_tools.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tools/executor.hpp"
#include "tools/test_files.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class FileToolsTest : public ::testing::Test {
 protected:
  Result<Json> call(const std::string& tool, const Json& arguments, std::string root = {}) {
    ToolCallContext context;
    context.project_root = root.empty() ? dir_.str() : root;
    context.task_id = "task-1";
    context.tool_name = tool;
    context.arguments = arguments;
    context.app.emit = [](std::string_view, std::string) -> Result<void> { return {}; };
    return execute_tool(context);
  }
  std::string error_of(const std::string& tool, const Json& arguments) {
    auto result = call(tool, arguments);
    return result ? "succeeded: " + result->dump() : result.error().message;
  }
  TempDir dir_;
};

TEST_F(FileToolsTest, unknown_names_are_refused_exactly_as_received) {
  for (const char* name : {"Read_File", "read_file ", "mcp.server.tool", ""}) {
    EXPECT_EQ(error_of(name, Json::object()), "tool '" + std::string(name) + "' is not registered locally");
  }
}

TEST_F(FileToolsTest, list_directory_sorts_by_bytes_and_marks_links_as_other) {
  write_file(dir_.path() / "a.txt", "12345");
  write_file(dir_.path() / "B.txt", "");
  write_file(dir_.path() / "ab", "");
  write_file(dir_.path() / "ab.txt", "");
  write_file(dir_.path() / ".hidden", "");
  std::filesystem::create_directory(dir_.path() / "node_modules");
  std::filesystem::create_directory_symlink(dir_.path() / "node_modules", dir_.path() / "link");
  auto listing = call("list_directory", Json::array());  // not an object: every default applies
  ASSERT_TRUE(listing) << listing.error().message;
  std::vector<std::string> names;
  for (const auto& entry : (*listing)["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B.txt", "a.txt", "ab", "ab.txt", "link", "node_modules"}));
  EXPECT_EQ((*listing)["entries"][2].dump(), R"({"kind":"file","name":"a.txt","size":5})");
  EXPECT_EQ((*listing)["entries"][5]["kind"], "other");
  EXPECT_EQ((*listing)["entries"][6]["kind"], "directory");

  EXPECT_EQ(call("list_directory", {{"maxEntries", 0}})->dump(), R"({"entries":[]})");
  EXPECT_EQ((*call("list_directory", {{"maxEntries", 2}}))["entries"].size(), 2u);
  EXPECT_EQ(error_of("list_directory", {{"path", "a.txt"}}), "Not a directory (os error 20)");
  EXPECT_EQ(error_of("list_directory", {{"path", "../"}}), "path must be relative and cannot contain parent traversal");
}

TEST_F(FileToolsTest, search_files_matches_lower_cased_paths_and_honours_ignores) {
  std::filesystem::create_directory(dir_.path() / ".git");
  write_file(dir_.path() / ".gitignore", "ignored/\n");
  for (const char* file : {"docs/readme.md", "src/README.txt", "node_modules/readme.md", "ignored/readme.md",
                           "target/readme", ".env", "ÄRGER/Straße.txt", "dir\\name.txt"}) {
    write_file(dir_.path() / file, "x\n");
  }
  auto found = [&](const Json& arguments) {
    auto result = call("search_files", arguments);
    std::set<std::string> paths;
    if (result) {
      for (const auto& path : (*result)["matches"]) paths.insert(path);
    }
    return paths;
  };
  EXPECT_EQ(found({{"query", "README"}}), (std::set<std::string>{"docs/readme.md", "src/README.txt"}));
  EXPECT_EQ(found({{"query", "ärger/STRASSE"}}), (std::set<std::string>{}));  // lower-casing, not case folding
  EXPECT_EQ(found({{"query", "ärger/straße"}}), (std::set<std::string>{"ÄRGER/Straße.txt"}));
  EXPECT_EQ(found({{"query", ".env"}}), (std::set<std::string>{".env"}));
  EXPECT_EQ(found({{"query", "\\"}}), (std::set<std::string>{"dir\\name.txt"}));  // reported unchanged
  EXPECT_EQ(found({{"query", ""}, {"limit", 2}}).size(), 2u);
  EXPECT_EQ(found({{"query", ""}, {"limit", 0}}).size(), 0u);
  EXPECT_EQ(error_of("search_files", Json::object()), "missing string argument 'query'");
  auto gone = call("search_files", {{"query", ""}}, (dir_.path() / "gone").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "No such file or directory (os error 2)");
}

TEST_F(FileToolsTest, search_text_reports_matching_lines) {
  write_file(dir_.path() / "a.rs", "fn main() {\n  let x = 1;\r\n}\nFN MAIN\nlast");
  write_file(dir_.path() / "bin.dat", std::string("fn main(\0", 9));
  write_file(dir_.path() / "latin1.txt", "fn main( \xE9\n");
  write_file(dir_.path() / "long.txt", std::string(5000, 'z') + "needle\n");
  write_file(dir_.path() / "big.txt", std::string(2097153, 'y'));
  write_file(dir_.path() / "edge.txt", std::string(2097152 - 5, 'y') + "edge\n");
  auto matches = [&](const Json& arguments) {
    auto result = call("search_text", arguments);
    return result ? (*result)["matches"].dump() : "error: " + result.error().message;
  };
  // Not a valid expression: searched as plain text.
  EXPECT_EQ(matches({{"query", "fn main("}}), R"([{"line":1,"path":"a.rs","text":"fn main() {"}])");
  EXPECT_EQ(matches({{"query", "(?i)^fn main"}}),
            R"([{"line":1,"path":"a.rs","text":"fn main() {"},{"line":4,"path":"a.rs","text":"FN MAIN"}])");
  EXPECT_EQ(matches({{"query", "1;$"}}), R"([{"line":2,"path":"a.rs","text":"  let x = 1;"}])");
  EXPECT_EQ(matches({{"query", "^last$"}}), R"([{"line":5,"path":"a.rs","text":"last"}])");
  EXPECT_EQ(matches({{"query", "edge"}}), R"([{"line":1,"path":"edge.txt","text":")" +
                                             std::string(1000, 'y') + R"(\n...[truncated; full output is stored locally]"}])");
  auto long_line = call("search_text", {{"query", "needle"}});
  ASSERT_TRUE(long_line);
  EXPECT_EQ((*long_line)["matches"][0]["text"], std::string(1000, 'z') + std::string(kTruncationNote));
  EXPECT_EQ(matches({{"query", "fn|FN"}, {"limit", 1}}).find("\"line\":1"), 2u);
  EXPECT_EQ(matches({{"query", "x"}, {"limit", 0}}), "[]");
}

TEST_F(FileToolsTest, searches_answer_whole_while_another_process_keeps_changing_folders) {
  // 110 matching files, in the root and in ten folders, beside a thousand others in the root and
  // in one folder (so that reading either takes a while); a second process creates and removes a
  // file in both without pause, as a compiler or a watcher would. Every answer holds all 110, or
  // is an error that names the folder it could not list.
  std::set<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.insert("m" + std::to_string(i) + ".txt");
  for (int folder = 0; folder < 10; ++folder) {
    for (int i = 0; i < 10; ++i) expected.insert("d" + std::to_string(folder) + "/m" + std::to_string(i) + ".txt");
  }
  for (const auto& path : expected) write_file(dir_.path() / path, "needle\n");
  for (int i = 0; i < 1000; ++i) {
    write_file(dir_.path() / ("other-" + std::to_string(i)), "x\n");
    write_file(dir_.path() / ("d3/other-" + std::to_string(i)), "x\n");
  }
  const auto in_root = dir_.path() / "churn.txt", in_folder = dir_.path() / "d3/churn.txt";
  testing::LoopInChild churn([&] {
    for (const auto* path : {&in_root, &in_folder}) {
      int fd = ::open(path->c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ::unlink(path->c_str());
    }
  });
  ASSERT_TRUE(churn.wait_for_rounds(1));
  int complete = 0;
  std::map<std::string, int> errors;
  for (int round = 0; round < 100; ++round) {
    for (const char* tool : {"search_files", "search_text"}) {
      auto result = call(tool, {{"query", std::string(tool) == "search_files" ? "m" : "needle"}, {"limit", 1000}});
      if (!result) {
        ++errors[result.error().message];
        continue;
      }
      std::set<std::string> found;
      for (const auto& match : (*result)["matches"]) found.insert(match.is_string() ? match.get<std::string>() : match["path"].get<std::string>());
      ASSERT_EQ(found, expected) << tool << " in round " << round;
      ++complete;
    }
  }
  churn.stop();
  std::printf("complete answers: %d of 200; errors: %s\n", complete, ::testing::PrintToString(errors).c_str());
  for (const auto& [message, count] : errors) EXPECT_TRUE(message.starts_with("could not list directory ")) << message;
  EXPECT_GT(complete, 0);
}

TEST_F(FileToolsTest, search_text_finds_every_line_that_the_expression_matches) {
  // Whatever shortcuts the search takes, its matches are those of the expression line by line.
  // Long texts, in which the search looks at windows of lines around the bytes that a match
  // needs: such bytes on every line, and far apart.
  std::string dense, sparse;
  for (int i = 0; i < 400; ++i) dense += "x = 1234567890 + 2; // 3 " + std::string(i == 300 ? "9Q9q9 MarkeR" : "") + "\n";
  for (int i = 0; i < 200; ++i) sparse += std::string(i % 7 == 0 ? "7" : "") + "word word word word\n";
  sparse += "8Z8z8 at the end, and no line end";
  std::string sparse_crlf;  // searched line by line
  for (char c : sparse) sparse_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string texts[] = {
      "Fn Main() {}\nlet value = 1;\n",
      "struct Config;\nimpl CONFIG for x {}\n",
      "\u212Aelvin\nkel vin\n",  // the Kelvin sign, a case variant of "k"
      "ERROR: failed\nerror_count += 1\n",
      "nothing to see\n",
      "a\r\nb c\r\n\nend",     // Windows line ends, an empty line, no final line end
      "word\nbreak\n  a\n b\n",  // expressions that would match across a line end
      "x\n\n\ny\n",
      "a\nab\nb\n",  // a match of the whole text across three lines, the middle one a match of its own
      // Lines for the syntax that the reading of an expression's required bytes must not misread.
      "A5\nAb\n\u00C9x\n7q\nBZ\nqr\nb\nxb\n-z\n\u00E9x\n5x\ny\n.5\n1\nA\n  1B\nA12b\n",
      "1C\r\n",
      "b",  // one line without a line end: an empty match at the text's end is that line's
      dense,
      sparse,
      sparse_crlf,
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) write_file(dir_.path() / ("f" + std::to_string(i) + ".txt"), texts[i]);
  const char* patterns[] = {"(?i)fn\\s+main", "(?i)config", "(?i)kelvin", "(?i)KELVIN", "error|ERROR", "(?i)error_?count",
                            "impl\\s+[A-Z]+", "value = \\d", "^nothing", "(?i)x{3}y", "[a-z]+_count",
                            "a\\s+b", "(?s)word.break", "\\bbreak", "d\\b", "\\Bc", "c\\r", "c\\s", "x*", "[^a-z]",
                            "\\w+\\s\\w+", "\\B", "b$", "$", "z*$", "(?m)^end$", "^$", "^\\s*[a-z]$", "(?i)^WORD$", "(?-m)^x", "a$|^b", "^", "\\Aend", "[$]", "\\Qa]\\E",
                            "[0-9][A-Z][0-9][a-z][0-9]", "^\\s*[0-9][A-Z][0-9][a-z][0-9]", "[0-9][A-Z][0-9][a-z][0-9]$",
                            "[0-9]\\s[A-Z]", "^\\s*[0-9][A-Z]$", "\\d[A-Z]\\b", "(?U)[0-9]+z?", "(5|7)[xq]", "[;:][0-9]",
                            "w[o]{1,}rd\\b", "^[0-9][A-Z][0-9][a-z][0-9]", "\\A[0-9]Z", "^7word", "a[^x]*b",
                            "(?i)^x = \\d+ \\+ 2; // 3 9q9Q9 markER$", "(?i)^8z8Z8 AT THE END", "(?i)^WORD WORD",
                            // matches that could only cross a line end, and ones that may
                            "word(.|\\n){0,8}break", "a(\\n|b)", "(?s)a.{0,3}b", "^a(.|\\n)*b$", "x(\\n|\\r)*y",
                            // ends that may match nothing, which the search may leave out
                            "(.|\\n){0,8}break", "(?m)(.|\\n){0,1000}end$", "word(\\n|.)*", "x*(?i)kelvin", "(?s).*b$",
                            "(a|b)?c\\r", "a+b*", "(?U)x*?y??", "\\b?(?i)error_?", "^?end", "x{0}q\\d*", "a*|b",
                            "(?s-m)^x?$", "(q)?\\B(z)?"};
  // Syntax that the reading of the bytes a match needs must not misread, each also behind "^",
  // which leaves that reading alone to narrow the search.
  std::vector<std::string> all_patterns(std::begin(patterns), std::end(patterns));
  for (const char* pattern : {"\\x41\\d", "\\x{41}\\d", "\\101b", "\\p{Lu}x", "\\pLx", "[[:digit:]]q", "(?i)[a-c]z",
                              "(?i:Q)r", "a{0,2}b", "a{2}|b", "[^a]b", "[a-]z", "\u00E9+x", "[\\d]x", "x*?y", "x??y",
                              "\\.\\d", "(?i)(?s)bz", "(?s)[A]b", "A[0-9]?b", "A[0-9]+b", "A\\d*b", "7(?s)q", "7(?:)q", "[0-9]{1}q",
                              "x = 12[0-9]"}) {
    all_patterns.push_back(pattern);
    all_patterns.push_back(std::string("^") + pattern);
  }
  for (const auto& pattern : all_patterns) {
    RE2 expression(pattern);
    ASSERT_TRUE(expression.ok()) << pattern;
    std::set<std::string> expected;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      std::string_view text = texts[i];
      std::size_t line = 0;
      for (std::size_t start = 0; start < text.size();) {
        auto end = std::min(text.find('\n', start), text.size());
        ++line;
        auto content = text.substr(start, end - start);
        if (end < text.size() && content.ends_with('\r')) content.remove_suffix(1);
        if (RE2::PartialMatch(content, expression)) {
          expected.insert("f" + std::to_string(i) + ".txt:" + std::to_string(line));
        }
        start = end + 1;
      }
    }
    auto result = call("search_text", {{"query", pattern}, {"limit", 1000}});
    ASSERT_TRUE(result) << pattern;
    std::set<std::string> found;
    for (const auto& match : (*result)["matches"]) {
      found.insert(match["path"].get<std::string>() + ":" + std::to_string(match["line"].get<int>()));
    }
    EXPECT_EQ(found, expected) << pattern;
  }
}

TEST_F(FileToolsTest, search_text_takes_time_linear_in_the_text_when_matches_span_lines) {
  // Every line "a" starts a match of the whole text that ends on the last line, and no line
  // matches on its own: a search that starts over on the next line after each such match would
  // scan the rest of the text once per line.
  std::string text;
  for (int i = 0; i < 500000; ++i) text += "a\nb\n";
  write_file(dir_.path() / "lines.txt", text);
  for (const char* pattern : {"a[^x]*b", "^a[^x]*b$", "(?:a|\\n)[^x]*b"}) {
    auto started = std::chrono::steady_clock::now();
    auto result = call("search_text", {{"query", pattern}});
    ASSERT_TRUE(result) << pattern;
    EXPECT_EQ((*result)["matches"].size(), 0u) << pattern;
    // A bound that only a scan per line exceeds (it would take hours).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << pattern;
  }
}

TEST_F(FileToolsTest, search_text_takes_time_linear_in_the_text_with_large_repetitions_across_line_ends) {
  // "Within N characters, across lines": no line holds a line end, so no match may need one, and
  // the search must not try such matches over many lines at once (the engine's fast matcher runs
  // out of memory there and its slow one takes a minute for this log).
  std::string log, source;
  for (int i = 0; log.size() < 1900000; ++i) {
    log += "2024-05-01 12:00:" + std::to_string(i % 60) + (i % 3 == 0 ? " ERROR" : i % 3 == 1 ? " WARN" : " INFO") +
           " worker " + std::to_string(i % 7) + ": request " + std::to_string(i) + " done\n";
  }
  log += "ERROR and WARN on one line\n";
  for (int i = 0; source.size() < 1900000; ++i) {
    source += i % 3 == 0 ? "  auto value = compute(x,\n" : i % 3 == 1 ? "      y);  // auto\n" : "  return value;\n";
  }
  write_file(dir_.path() / "service.log", log);
  write_file(dir_.path() / "source.cpp", source);
  struct Case {
    const char* pattern;
    std::size_t lines;  // that match on their own
  } cases[] = {{"ERROR(.|\\n){0,1000}WARN", 1}, {"auto(.|\\n){0,800}\\)", 0}, {"(?s)ERROR.{0,1000}WARN", 1}};
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto result = call("search_text", {{"query", c.pattern}, {"limit", 1000}});
    ASSERT_TRUE(result) << c.pattern;
    EXPECT_EQ((*result)["matches"].size(), c.lines) << c.pattern;
    // Line by line this takes a few hundredths of a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.pattern;
  }
}

TEST_F(FileToolsTest, read_file_returns_segments_on_character_boundaries) {
  std::string text = std::string(262143, 'a') + "\u20AC" + std::string(37854, 'b');  // 300000 bytes
  write_file(dir_.path() / "big.txt", text);
  write_file(dir_.path() / "empty.txt", "");
  write_file(dir_.path() / "nul.txt", std::string("abc\0def", 7));
  write_file(dir_.path() / "latin1.txt", "caf\xE9\n");
  write_file(dir_.path() / "euro.txt", "\u20AC\u20AC");

  auto first = call("read_file", {{"path", "big.txt"}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["content"].get<std::string>().size(), 262143u);  // the euro sign straddles the cut
  EXPECT_EQ((*first)["nextOffset"], 262143);
  EXPECT_EQ((*first)["totalBytes"], 300000);
  auto rest = call("read_skill", {{"path", "big.txt"}, {"offset", 262143}});
  ASSERT_TRUE(rest);
  EXPECT_EQ((*first)["content"].get<std::string>() + (*rest)["content"].get<std::string>(), text);
  EXPECT_TRUE((*rest)["nextOffset"].is_null());

  struct Case {
    Json arguments;
    std::string expected;
  } cases[] = {
      {{{"path", "empty.txt"}}, R"({"content":"","nextOffset":null,"offset":0,"path":"empty.txt","totalBytes":0})"},
      {{{"path", "euro.txt"}, {"offset", 6}}, R"({"content":"","nextOffset":null,"offset":6,"path":"euro.txt","totalBytes":6})"},
      {{{"path", "euro.txt"}, {"limit", 4}}, R"({"content":"€","nextOffset":3,"offset":0,"path":"euro.txt","totalBytes":6})"},
      {{{"path", "euro.txt"}, {"limit", 2}}, R"({"content":"","nextOffset":0,"offset":0,"path":"euro.txt","totalBytes":6})"},
      {{{"path", "euro.txt"}, {"offset", 7}}, "offset is outside the file or not on a UTF-8 boundary"},
      {{{"path", "euro.txt"}, {"offset", 1}}, "offset is outside the file or not on a UTF-8 boundary"},
      {{{"path", "nul.txt"}, {"limit", 2}}, "binary files are not supported"},
      {{{"path", "latin1.txt"}}, "file is not valid UTF-8"},
      {{{"path", "."}}, "Is a directory (os error 21)"},
      {{{"path", "nothing.txt"}}, "path does not exist: nothing.txt"},
      {Json::array({"euro.txt"}), "missing string argument 'path'"},
  };
  for (const auto& c : cases) {
    auto result = call("read_file", c.arguments);
    EXPECT_EQ(result ? result->dump() : result.error().message, c.expected) << c.arguments.dump();
  }
}

TEST_F(FileToolsTest, pipes_sockets_and_devices_are_refused_without_waiting) {
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir_.path() / "sock").string();
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_symlink("/dev/zero", dir_.path() / "zero");  // a device through a link
  struct Case {
    const char* name;
    std::string read_error;
  } cases[] = {
      {"fifo", "path is not a regular file"},
      {"sock", "No such device or address (os error 6)"},  // a socket cannot be opened at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("read_file", {{"path", c.name}}), c.read_error) << c.name;
    EXPECT_EQ(error_of("apply_patch", {{"path", c.name}, {"patch", "@@ -1 +1 @@\n-a\n+b\n"}}), c.read_error);
    EXPECT_EQ(error_of("write_file", {{"path", c.name}, {"content", "x"}}), "only UTF-8 text files can be edited");
  }
  EXPECT_EQ(error_of("read_file", {{"path", "zero"}}), "path escapes the current project");
  ::close(sock);
}

TEST_F(FileToolsTest, paths_just_under_the_system_limit_resolve_below_the_root_never_elsewhere) {
  // bash -l reads the login profile of HOME: an empty one here.
  struct HomeSwap {
    std::optional<std::string> old;
    explicit HomeSwap(const std::filesystem::path& home) {
      if (const char* value = std::getenv("HOME")) old = value;
      std::filesystem::create_directories(home);
      ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeSwap() {
      if (old) ::setenv("HOME", old->c_str(), 1);
      else ::unsetenv("HOME");
    }
  } home(dir_.path() / "home");
  const auto project = dir_.path() / "p";
  std::filesystem::create_directories(project);
  // Each path's last folder has a system folder's name; the canonical path of each is longer than
  // the system's limit, the relative path just under it.
  for (std::string last : {"etc", "usr", "tmp"}) {
    for (std::size_t length : {4000u, 4088u, 4095u}) {
      std::string relative;
      while (length - relative.size() > 202 + last.size()) relative += std::string(200, 'd') + "/";
      relative += std::string(length - relative.size() - last.size() - 1, 'e') + "/" + last;
      ASSERT_EQ(relative.size(), length);
      int deepest = testing::make_folder_chain(project, relative);
      ASSERT_GE(deepest, 0);
      int marker = ::openat(deepest, "marker.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::write(marker, "deep\n", 5), 5);
      ::close(marker);
      ::close(deepest);
      const std::string label = last + "/" + std::to_string(length);

      auto resolved = open_project_path(project.string(), relative, false);
      // Compared without printing: the paths are 4 KiB long.
      const std::string expected = project.string() + "/" + relative;
      ASSERT_TRUE(resolved) << label << ": " << resolved.error().message;
      EXPECT_TRUE(resolved->canonical() == expected) << label << " resolved to " << resolved->canonical().substr(0, 80);
      auto listing = call("list_directory", {{"path", relative}}, project.string());
      ASSERT_TRUE(listing) << label << ": " << listing.error().message;
      ASSERT_EQ((*listing)["entries"].size(), 1u) << label;
      EXPECT_EQ((*listing)["entries"][0]["name"], "marker.txt") << label;
      // The shell either runs in that folder or fails to start there; never in "/etc".
      auto shell = call("shell", {{"command", "pwd"}, {"cwd", relative}}, project.string());
      if (shell) {
        std::string printed = (*shell)["stdout"];
        EXPECT_TRUE(printed == expected + "\n") << label << " ran in " << printed.substr(0, 80);
      }
      auto read = call("read_file", {{"path", relative + "/marker.txt"}}, project.string());
      ASSERT_TRUE(read) << label << ": " << read.error().message;
      EXPECT_EQ((*read)["content"], "deep\n");
      testing::run("rm -rf " + project.string() + " && mkdir " + project.string());
    }
  }
}

TEST_F(FileToolsTest, apply_patch_that_does_not_apply_leaves_the_file_unchanged) {
  const std::string original = "alpha\r\nbeta\ngamma";
  write_file(dir_.path() / "f.txt", original);
  struct Case {
    std::string patch;
    std::string error;
  } cases[] = {
      {"@@ -2 +2 @@\n-beta \n+BETA\n", "patch does not apply exactly"},
      {"@@ -1 +1 @@\n-alpha\n+ALPHA\n", "patch does not apply exactly"},  // the file has "\r\n"
      {"--- a/f.txt\n+++ b/f.txt\n", "invalid unified patch"},
      {"not a patch", "invalid unified patch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("apply_patch", {{"path", "f.txt"}, {"patch", c.patch}}), c.error) << c.patch;
    EXPECT_EQ(read_file(dir_.path() / "f.txt"), original);
  }
  EXPECT_EQ(error_of("apply_patch", {{"path", "f.txt"}}), "missing string argument 'patch'");
  EXPECT_EQ(error_of("apply_patch", {{"path", "missing.txt"}}), "path does not exist: missing.txt");
  write_file(dir_.path() / "latin1.txt", "caf\xE9\n");
  EXPECT_EQ(error_of("apply_patch", {{"path", "latin1.txt"}, {"patch", "x"}}), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace quarrin
