// Project skills: the front-matter reader and the walk over a fixture project.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_client/project_skills.hpp"

namespace quarrin {
namespace {

namespace fs = std::filesystem;

// A block opens only when the text starts with "---" at byte zero, so a blank line or a byte-order
// mark before it gives no values. Only that prefix is tested, so "----" opens a block too. A
// closing line is compared exactly, so "--- " does not close. Keys are matched case-sensitively at
// the start of a line. Single quotes are kept, since only double quotes are stripped.
TEST(SkillFrontMatter, reads_name_and_description_of_the_leading_block) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> skill_name;
    std::optional<std::string> description;
  };
  const Case cases[] = {
      {"no front matter", "# Title\nname: x\n", {}, {}},
      {"blank first line", "\n---\nname: x\n---\n", {}, {}},
      {"byte-order mark", "\xef\xbb\xbf---\nname: x\n---\n", {}, {}},
      {"plain block", "---\nname:  Deploy \ndescription: Ship it\n---\nbody", "Deploy", "Ship it"},
      {"quotes and white space", "---\nname: \"Quoted\" \ndescription: 'single'\n---\n", "Quoted", "'single'"},
      {"empty name", "---\nname:\n---\n", "", {}},
      {"second name wins", "---\nname: a\nname: b\n---\n", "b", {}},
      {"after the block is ignored", "---\nname: a\n---\ndescription: late\n", "a", {}},
      {"no closing line", "---\nname: a\ndescription: late\n", "a", "late"},
      {"windows line ends", "---\r\nname: a\r\ndescription: d\r\n---\r\n", "a", "d"},
      {"indented keys do not count", "---\n name: a\nName: b\n---\n", {}, {}},
      {"first line of four hyphens", "----\nname: a\n", "a", {}},
      {"closing line with spaces does not close", "---\n--- \ndescription: d\n", {}, "d"},
      {"unicode white space trimmed", "---\nname:\xc2\xa0" "a\xe3\x80\x80\n", "a", {}},
  };
  for (const auto& c : cases) {
    auto front = parse_skill_front_matter(c.text);
    EXPECT_EQ(front.name, c.skill_name) << c.name;
    EXPECT_EQ(front.description, c.description) << c.name;
  }
}

// The project sits in a "proj" folder inside a fresh temporary folder. Siblings such as "outside"
// or a root named "build" can then be made beside it, and TearDown removes them all with the
// parent.
class SkillWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/skills-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = fs::path(pattern) / "proj";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_.parent_path()); }
  void write(const std::string& relative, const std::string& text) {
    auto path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The file is written in binary mode so that the bytes are exactly the given text.
    std::ofstream(path, std::ios::binary) << text;
  }
  // The names are sorted because the comparisons are over sets and not walk order. A failed
  // collection is reported through EXPECT and yields an empty list.
  std::vector<std::string> names() {
    auto skills = collect_project_skills(root_.string());
    EXPECT_TRUE(skills) << skills.error().message;
    std::vector<std::string> out;
    if (skills) {
      for (const auto& s : *skills) out.push_back(s.name + "|" + s.description);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
};

// The root's own SKILL.md takes "proj", the name of its folder, because it has no front matter.
// The skill four folders down is found, but the one five down is not, which sets the depth limit.
// ".hidden" is walked, while node_modules, .venv and build are pruned. A folder named SKILL.md, a
// symlink named SKILL.md and a lowercase skill.md are not counted.
TEST_F(SkillWalk, finds_skill_files_with_their_names_paths_and_descriptions) {
  write("SKILL.md", "no front matter");
  write("a/b/c/d/SKILL.md", "---\nname: deep\ndescription: Four down\n---\n");
  write("a/b/c/d/e/SKILL.md", "five down: not found");
  write(".hidden/SKILL.md", "found");
  write("node_modules/x/SKILL.md", "pruned");
  write(".venv/SKILL.md", "pruned");
  write("build/SKILL.md", "pruned");
  write("other/skill.md", "wrong case");
  fs::create_directories(root_ / "dir/SKILL.md");
  fs::create_symlink(root_ / "SKILL.md", root_ / "other/SKILL.md");
  EXPECT_EQ(names(), (std::vector<std::string>{
                         ".hidden|Project-local workflow instructions Read on demand with read_skill path '.hidden/SKILL.md'.",
                         "deep|Four down Read on demand with read_skill path 'a/b/c/d/SKILL.md'.",
                         "proj|Project-local workflow instructions Read on demand with read_skill path 'SKILL.md'.",
                     }));
}

// The 150 skills lie in a root that is itself named "build". The pruning of build folders applies
// below the root, not to the root, so the walk runs. It stops at 100 because the walk callback
// returns false once the list reaches kMaxProjectSkills.
TEST_F(SkillWalk, keeps_the_first_hundred_and_walks_a_root_named_like_a_pruned_folder) {
  auto build_root = root_.parent_path() / "build";
  fs::create_directories(build_root);
  for (int i = 0; i < 150; ++i) {
    auto dir = build_root / ("s" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << "x";
  }
  auto skills = collect_project_skills(build_root.string());
  ASSERT_TRUE(skills) << skills.error().message;
  EXPECT_EQ(skills->size(), 100u);
}

// One file that is not UTF-8 fails the whole collection; no partial list is returned. A missing
// root fails with the operating system's message for errno 2.
TEST_F(SkillWalk, fails_on_a_skill_that_is_not_utf8_and_on_a_missing_root) {
  write("SKILL.md", "bad \xff byte");
  auto bad = collect_project_skills(root_.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  auto missing = collect_project_skills((root_ / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// Waits (up to 20 s) until the swapping thread has made its first swap, so that the walks meet a
// tree that changes on any machine.
bool wait_for_swaps(const std::atomic<int>& swaps) {
  // The wait polls every millisecond. When the deadline passes with no swap it returns false,
  // which fails the test through EXPECT, but the rounds still run.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (swaps == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return swaps > 0;
}

// "d" and "d-swap" keep exchanging names, so at any moment "d" is either the real folder or a link
// to a folder outside the project. Over 2000 walks, a skill named "outside" would mean the link
// was followed. A walk failure is also counted, since the tree changing under the walk must not
// fail it.
TEST_F(SkillWalk, a_folder_swapped_for_a_link_to_the_outside_is_never_read) {
  write("d/SKILL.md", "---\nname: inside\n---\n");
  auto outside = root_.parent_path() / "outside";
  fs::create_directories(outside / "d");
  std::ofstream(outside / "d/SKILL.md") << "---\nname: outside\n---\n";
  fs::create_directory_symlink(outside / "d", root_ / "d-swap");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    auto a = root_ / "d", b = root_ / "d-swap";
    // RENAME_EXCHANGE swaps both names in one step, so neither name is ever missing. A failed
    // exchange is ignored and still counted as a swap.
    for (; !stop; ++swaps) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  EXPECT_TRUE(wait_for_swaps(swaps));
  int outside_read = 0, failed = 0;
  for (int round = 0; round < 2000; ++round) {
    auto skills = collect_project_skills(root_.string());
    if (!skills) {
      ++failed;
      continue;
    }
    for (const auto& skill : *skills) outside_read += skill.name == "outside";
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside_read, 0);
  EXPECT_EQ(failed, 0);
}

// The pipe cases cover both ways a read could wait. A read-only open of a FIFO with no writer
// waits for one. With a writer held open, the open returns but a read waits for data. Either wait
// would hang the walk.
TEST_F(SkillWalk, a_skill_file_swapped_for_something_else_is_passed_over) {
  // Between the listing and the read the file changes places with a pipe (with and without a
  // writer), a folder or a link: the skill is either read whole or not counted.
  enum class Kind { pipe, pipe_with_writer, folder, link };
  for (Kind kind : {Kind::pipe, Kind::pipe_with_writer, Kind::folder, Kind::link}) {
    fs::remove_all(root_);
    write("d/SKILL.md", "---\nname: real\n---\n");
    auto swap = root_ / "d/swap";
    int writer = -1;
    switch (kind) {
      case Kind::pipe:
      case Kind::pipe_with_writer:
        ASSERT_EQ(::mkfifo(swap.c_str(), 0600), 0);
        // The writer end is opened O_RDWR, so this open does not itself wait for a reader.
        if (kind == Kind::pipe_with_writer) writer = ::open(swap.c_str(), O_RDWR | O_CLOEXEC);
        break;
      case Kind::folder:
        fs::create_directory(swap);
        break;
      case Kind::link:
        // The link points to a system file outside the project.
        fs::create_symlink("/etc/hostname", swap);
        break;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      auto a = root_ / "d/SKILL.md";
      for (; !stop; ++swaps) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    EXPECT_TRUE(wait_for_swaps(swaps));
    int wrong = 0, failed = 0;
    std::string failure;
    for (int round = 0; round < 2000; ++round) {
      auto skills = collect_project_skills(root_.string());
      if (!skills) {
        ++failed;
        failure = skills.error().message;
        continue;
      }
      // Any skill that is not named "real" means something swapped in was read as a skill.
      for (const auto& skill : *skills) wrong += skill.name == "real" ? 0 : 1;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(wrong, 0) << static_cast<int>(kind);
    EXPECT_EQ(failed, 0) << static_cast<int>(kind) << ": " << failure;
    // While the folder keeps changing, its listing may never settle and the skill may go unseen;
    // once the real file is back in place, it is found.
    auto a = root_ / "d/SKILL.md";
    // symlink_status is used so that a link to a regular file does not pass as one. When the
    // swapper stopped with the names exchanged, one more exchange puts the real file back before
    // the settled walk.
    if (!fs::is_regular_file(fs::symlink_status(a))) {
      ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
    }
    auto settled = collect_project_skills(root_.string());
    ASSERT_TRUE(settled) << settled.error().message;
    ASSERT_EQ(settled->size(), 1u) << static_cast<int>(kind);
    EXPECT_EQ(settled->front().name, "real") << static_cast<int>(kind);
    if (writer >= 0) ::close(writer);
  }
}

TEST_F(SkillWalk, honours_gitignore_only_inside_a_repository) {
  write(".gitignore", "secret/\n");
  write("secret/SKILL.md", "ignored in git");
  EXPECT_EQ(names().size(), 1u);  // outside a repository the .gitignore does not count
  fs::create_directories(root_ / ".git");
  // This uses std::system, so it needs a git executable on the PATH.
  ASSERT_EQ(std::system(("git init -q " + root_.string()).c_str()), 0);
  EXPECT_EQ(names().size(), 0u);
}

// The sizes straddle the budget: 1 GiB, then kMaxSkillFileBytes plus one, then exactly
// kMaxSkillFileBytes. The last one is read, and since all its bytes are zero it has no front
// matter and takes its folder name "at".
TEST_F(SkillWalk, a_skill_file_over_the_budget_is_skipped_with_a_note_and_one_at_it_is_read) {
  // Sparse files: their size costs no disk, and one read whole would cost its size in memory.
  auto sized = [&](const std::string& relative, off_t size) {
    write(relative, "");
    // truncate extends the empty file with a hole, so the file reaches its size without data being
    // written.
    ASSERT_EQ(::truncate((root_ / relative).c_str(), size), 0);
  };
  sized("huge/SKILL.md", off_t{1} << 30);
  sized("over/SKILL.md", static_cast<off_t>(kMaxSkillFileBytes) + 1);
  sized("at/SKILL.md", static_cast<off_t>(kMaxSkillFileBytes));
  write("small/SKILL.md", "---\nname: small\n---\n");
  ::testing::internal::CaptureStderr();
  auto skills = collect_project_skills(root_.string());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(skills) << skills.error().message;
  std::vector<std::string> found;
  for (const auto& skill : *skills) found.push_back(skill.name);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"at", "small"}));
  for (const char* skipped : {"huge/SKILL.md", "over/SKILL.md"}) {
    EXPECT_NE(log.find(skipped), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("at/SKILL.md"), std::string::npos) << log;
}

// A project with no skill files is a success with an empty list, not an error.
TEST_F(SkillWalk, gives_an_empty_list_without_skills) {
  write("README.md", "x");
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace quarrin
