// Argument rules, path resolution with its error texts, output truncation and the walk filter.
#include "tools/tool_rules.hpp"

#include <gtest/gtest.h>

#include "tools/test_files.hpp"

namespace quarrin {
namespace {

using testing::TempDir;
using testing::write_file;

// Only JSON strings count: a value comes back exactly as given, with its spaces and even when
// empty, and keys are matched with their case, so "Path" finds nothing.
TEST(ToolRules, required_strings_accept_only_json_strings) {
  Json arguments = Json::parse(R"({"path":"a b ","empty":"","number":5,"null":null,"list":["x"],"object":{}})");
  EXPECT_EQ(require_str_arg(arguments, "path").value(), "a b ");
  EXPECT_EQ(require_str_arg(arguments, "empty").value(), "");
  // Every other kind of value and every absent key give the same text, so the error does not say
  // whether the key was missing or held something else.
  for (const char* key : {"number", "null", "list", "object", "absent", "Path"}) {
    auto value = require_str_arg(arguments, key);
    ASSERT_FALSE(value) << key;
    EXPECT_EQ(value.error().message, "missing string argument '" + std::string(key) + "'");
  }
  // Arguments that are not an object have no keys at all.
  EXPECT_EQ(require_str_arg(Json::parse(R"(["path"])"), "path").error().message, "missing string argument 'path'");
  // A bare string is not an object, so find_arg gives no value before any key is looked at.
  EXPECT_EQ(require_str_arg(Json("path"), "path").error().message, "missing string argument 'path'");
  // A non-text value is no error for the optional form: 7 falls back to ".".
  EXPECT_EQ(optional_str_arg(Json::parse(R"({"path":7})"), "path", "."), ".");
}

// The fallback is 200 and the cap 1000 throughout, so each result shows which rule chose it.
TEST(ToolRules, unsigned_arguments_count_only_plain_non_negative_integers) {
  struct Case {
    const char* json;
    std::uint64_t expected;
  } cases[] = {
      {R"({"n":5})", 5},        {R"({"n":0})", 0},       {R"({"n":5000})", 1000},
      {R"({"n":5.0})", 200},    {R"({"n":-3})", 200},    {R"({"n":"5"})", 200},
      {R"({"n":null})", 200},   {R"({"n":1e2})", 200},   {R"({})", 200},
      {R"({"n":18446744073709551615})", 1000},           {R"({"n":18446744073709551616})", 200},
      {R"([5])", 200},
  };
  // Traced through unsigned_arg: 5000 is an unsigned integer, capped to 1000; 5.0 and 1e2 are
  // numbers but not integers, and -3 is an integer below zero, so all give 200;
  // 18446744073709551615 fits 64 bits and is capped to 1000, while one more does not fit and gives
  // 200.
  for (const auto& c : cases) {
    EXPECT_EQ(unsigned_arg(Json::parse(c.json), "n", 200, 1000), c.expected) << c.json;
  }
  // With the default cap UINT64_MAX the largest value comes through uncapped.
  EXPECT_EQ(unsigned_arg(Json::parse(R"({"n":18446744073709551615})"), "n", 0), UINT64_MAX);
}

// The canonical path of what open_project_path resolves.
Result<std::filesystem::path> resolve_project_path(std::string_view root, std::string_view path, bool allow_missing) {
  // open_project_path gives a handle; its canonical path is what the cases compare, and its error
  // is passed on unchanged.
  auto target = open_project_path(root, path, allow_missing);
  if (!target) return fail(target.error());
  return std::filesystem::path(target->canonical());
}

// The project lives in one temporary folder and the outside files in another, so links to
// `outside_` leave the project wherever they are followed.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = project_.path() / "proj";
    write_file(root_ / "src/main.rs", "fn main() {}\n");
    write_file(root_ / "x", "x\n");
    write_file(outside_.path() / "secret.txt", "secret\n");
    std::filesystem::create_directory_symlink(outside_.path(), root_ / "out");
    std::filesystem::create_symlink(root_ / "src/main.rs", root_ / "inner");
    // "proj-sibling" starts with the root's own name, so a check that compared path text by prefix
    // would take it for inside; the "sib" case shows the resolver does not.
    std::filesystem::create_directory(project_.path() / "proj-sibling");
    write_file(project_.path() / "proj-sibling/f", "f\n");
    std::filesystem::create_directory_symlink(project_.path() / "proj-sibling", root_ / "sib");
    std::filesystem::create_symlink("src/main.rs", root_ / "rel");
    std::filesystem::create_symlink("../proj-sibling/f", root_ / "up");
    // src/back leads to the root itself, so paths through it stay inside until a ".." climbs above
    // it.
    std::filesystem::create_directory_symlink("..", root_ / "src/back");
    // One link leads out to a target that does not exist, the other to a missing name inside; the
    // cases show that only the second may be taken for a new file.
    std::filesystem::create_symlink(outside_.path() / "nothing", root_ / "dangling");
    std::filesystem::create_symlink("missing-target", root_ / "dangling-inside");
  }
  TempDir project_, outside_;
  std::filesystem::path root_;
};

TEST_F(ResolveTest, paths_resolve_inside_the_project_or_fail_with_the_exact_text) {
  const std::string traversal = "path must be relative and cannot contain parent traversal";
  struct Case {
    const char* path;
    bool allow_missing;
    std::string expected;  // the resolved path below the root (as "=rel"), or the error text
  } cases[] = {
      {"", false, "="},
      {".", false, "="},
      {"./", false, "="},
      {"src/./main.rs", false, "=src/main.rs"},
      {"src//main.rs", false, "=src/main.rs"},
      {"inner", false, "=src/main.rs"},  // a link to another place inside is followed
      {"/etc/passwd", false, traversal},
      {"../x", false, traversal},
      {"src/../x", false, traversal},
      {"src/..", false, traversal},
      {"C:\\x", false, traversal},
      {"C:x", false, traversal},
      {"\\x", false, traversal},
      {"\\\\server\\share", false, traversal},
      {"src\\..\\x", false, traversal},
      {"..\\x", false, traversal},
      {"out/secret.txt", false, "path escapes the current project"},
      {"out", false, "path escapes the current project"},
      {"sib/f", false, "path escapes the current project"},  // a sibling whose name starts like the root
      {"missing.txt", false, "path does not exist: missing.txt"},
      {"missing.txt", true, "=missing.txt"},
      {"src/new.rs", true, "=src/new.rs"},
      {"out/new.txt", true, "path escapes the current project"},
      {"a\\b", true, "=a\\b"},  // a backslash is part of the file name here
      {"rel", false, "=src/main.rs"},        // relative links that stay inside
      {"src/back/x", false, "=x"},
      {"src/back/src/back/rel", false, "=src/main.rs"},
      {"up", false, "path escapes the current project"},  // climbs out
      {"src/back/out/secret.txt", false, "path escapes the current project"},
      {"dangling", true, "path escapes the current project"},  // leads out, whether its target exists or not
      {"dangling", false, "path escapes the current project"},
      {"dangling-inside", true, "=dangling-inside"},  // a new file would take the link's own place
      {"dangling-inside", false, "path does not exist: dangling-inside"},
      // A trailing "/" names a directory.
      {"src/", false, "=src"},
      {"src/.", false, "=src"},
      {"x/", false, "Not a directory (os error 20)"},
      {"x/", true, "Not a directory (os error 20)"},
      {"x/.", false, "Not a directory (os error 20)"},
      {"inner/", false, "Not a directory (os error 20)"},
      {"new.txt/", true, "Not a directory (os error 20)"},
      {"missing/", false, "path does not exist: missing/"},
      {"out/", false, "path escapes the current project"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_project_path(root_.string(), c.path, c.allow_missing);
    // "=rel" marks a success below the root and a lone "=" the root itself.
    if (c.expected.front() == '=') {
      ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().message;
      // The root itself is compared as root_, since joining an empty part would add a trailing
      // separator and the paths would not compare equal.
      auto expected = c.expected.size() == 1 ? root_ : root_ / c.expected.substr(1);
      EXPECT_EQ(*resolved, expected) << c.path;
    } else {
      // On an unexpected success the message names where the path led, and the assertion stops the
      // loop there.
      ASSERT_FALSE(resolved) << c.path << " resolved to " << resolved->string();
      EXPECT_EQ(resolved.error().message, c.expected) << c.path;
    }
  }
}

// A path that a program builds for itself may hold "..": each takes back what was resolved before
// it, a link's target where a link stood, as the system's own lookup does; climbing above the
// root leads out of the project.
TEST_F(ResolveTest, parent_components_resolve_as_the_system_resolves_them) {
  struct Case {
    const char* path;
    std::string expected;  // the resolved path below the root (as "=rel"), or the error text
  } cases[] = {
      {"src/../x", "=x"},
      {"src/..", "="},
      {"src/back/src/../x", "=x"},                            // back leads to the root itself
      {"src/back/..", "path escapes the current project"},  // so ".." after it climbs above the root
      {"..", "path escapes the current project"},
      {"src/../../proj/x", "path escapes the current project"},
      {"sib/..", "path escapes the current project"},
      {"inner/..", "path does not exist: inner/.."},  // a file has no parent to climb to
      {"src/../missing", "path does not exist: src/../missing"},
      {"/x", "path must be relative and cannot contain parent traversal"},
  };
  // A fresh root is opened for every case, because open_project_path_with_parents takes it by
  // move.
  for (const auto& c : cases) {
    auto root = open_project_root(root_.string());
    ASSERT_TRUE(root);
    auto resolved = open_project_path_with_parents(std::move(*root), c.path);
    if (c.expected.front() == '=') {
      ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().message;
      auto expected = c.expected.size() == 1 ? root_ : root_ / c.expected.substr(1);
      EXPECT_EQ(std::filesystem::path(resolved->canonical()), expected) << c.path;
      // The same path is resolved by the system too, so a success is checked against what the
      // system's own lookup gives.
      EXPECT_EQ(std::filesystem::canonical(root_ / c.path), expected) << c.path;
    } else {
      ASSERT_FALSE(resolved) << c.path << " resolved to " << resolved->canonical();
      EXPECT_EQ(resolved.error().message, c.expected) << c.path;
    }
  }
}

TEST_F(ResolveTest, a_missing_parent_or_root_is_named_in_the_error) {
  auto missing_parent = resolve_project_path(root_.string(), "newdir/file.txt", true);
  ASSERT_FALSE(missing_parent);
  // The missing folder is named by its absolute path, and the OS error is kept as the cause below
  // it.
  EXPECT_EQ(missing_parent.error().message, "parent directory does not exist: " + (root_ / "newdir").string());
  ASSERT_TRUE(missing_parent.error().cause);
  EXPECT_EQ(missing_parent.error().cause->message, "No such file or directory (os error 2)");

  using namespace std::string_literals;
  // The literals keep the bytes after the NUL: the first still holds "..", and gets the traversal
  // error rather than the NUL one, so the traversal check sees the whole path.
  EXPECT_EQ(resolve_project_path(root_.string(), "x\0/../../etc"s, true).error().message,
            "path must be relative and cannot contain parent traversal");
  EXPECT_EQ(resolve_project_path(root_.string(), "x\0.txt"s, true).error().message, "path contains a NUL byte");

  // A root that no longer exists gives one fixed text for any path that passes the traversal
  // check.
  auto gone = resolve_project_path((project_.path() / "gone").string(), "x", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "project root is unavailable");
  // The traversal check comes before anything touches the disk.
  EXPECT_EQ(resolve_project_path((project_.path() / "gone").string(), "../x", false).error().message,
            "path must be relative and cannot contain parent traversal");
}

TEST(ToolRules, truncation_cuts_before_a_character_that_straddles_the_limit) {
  const std::string note(kTruncationNote);
  // The note's length is pinned, so a change to its text shows up here as well as in the cases.
  EXPECT_EQ(note.size(), 46u);
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + note},
      {"ab\u20ACx", 3, "ab" + note},   // the euro sign spans bytes 2..4
      {"ab\u20ACx", 4, "ab" + note},
      {"ab\u20ACx", 5, "ab\u20AC" + note},
      {"\u20AC", 1, note},
      {"", 0, ""},
  };
  // Traced: for "ab€x" with limit 3, byte 3 is a continuation byte, so the cut steps back to 2,
  // the euro's lead byte, giving "ab"; limit 5 lands on "x" and keeps the whole euro sign; a lone
  // euro sign with limit 1 steps back to 0, leaving only the note.
  for (const auto& c : cases) EXPECT_EQ(truncate_output(c.text, c.limit), c.expected) << c.text << "/" << c.limit;
}

TEST(ToolRules, walk_filter_drops_the_build_and_tool_folders_by_exact_name) {
  struct Case {
    const char* path;
    bool kept;
  } cases[] = {
      {"/p/.git", false},  {"/p/dist", false},  {"/p/a/build", false}, {"/p/.venv", false},
      {"/p/target", false}, {"/p/x/node_modules", false}, {"/p/Build", true}, {"/p/dist.txt", true},
      {"/p/.gitignore", true}, {"/p/src", true},
  };
  for (const auto& c : cases) {
    // The entry is "/p" plus a name at depth 1; the filter reads only the name, so "Build" and
    // "dist.txt" are kept because the comparison is exact and case-sensitive.
    WalkEntry entry{c.path, 2, WalkEntryKind::file, 1};
    EXPECT_EQ(project_walk_filter(entry), c.kept) << c.path;
  }
}

}  // namespace
}  // namespace quarrin
