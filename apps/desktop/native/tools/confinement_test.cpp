// A child started through the process layer with a confinement: what it can open, and what it
// cannot, however the paths it is given lead.
#include "tools/confinement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/process.hpp"

namespace quarrin {
namespace {

namespace fs = std::filesystem;

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (confinement_version() == 0) GTEST_SKIP() << "the kernel offers no confinement (Landlock)";
    std::string pattern = (fs::temp_directory_path() / "quarrin-confinement-XXXXXX").string();
    root_ = fs::canonical(fs::path(::mkdtemp(pattern.data())));
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A confinement that lets the child run the system's programs and read below `folder`.
  UniqueFd confined_to(const fs::path& folder) {
    std::vector<UniqueFd> held;
    std::vector<AllowedPlace> places;
    for (const char* system : {"/usr", "/bin", "/lib", "/lib64", "/etc/ld.so.cache"}) {
      int fd = ::open(system, O_PATH | O_CLOEXEC);
      if (fd < 0) continue;
      held.emplace_back(fd);
      places.push_back({fd, kMayRead | kMayRun});
    }
    held.emplace_back(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    places.push_back({held.back().get(), kMayRead});
    auto made = make_confinement(places);
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : UniqueFd();
  }

  // Runs `script` in the root under the confinement; its standard output.
  std::string run(const std::string& script, const UniqueFd& confinement) {
    ProcessOptions options{"bash", {"-c", script}, root_.string()};
    options.confine_fd = confinement.get();
    auto child = spawn_process(options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return {};
    auto out = capture_output(*child, 1 << 16);
    EXPECT_TRUE(out);
    return out ? out->stdout_bytes : std::string();
  }

  fs::path root_;
};

// The rule holds the folder that was opened, not its path: a link in it that leads out, a file
// beside it, and another folder renamed into its place are closed to the child, while the folder
// itself, renamed away, stays open to it. Nothing may be written, even in the folder.
TEST_F(ConfinementTest, a_confined_child_reads_only_beneath_the_folders_it_was_given_wherever_they_went) {
  fs::create_directories(root_ / "allowed");
  fs::create_directories(root_ / "decoy");
  std::ofstream(root_ / "allowed" / "in.txt") << "inside\n";
  std::ofstream(root_ / "secret.txt") << "secret beside\n";
  std::ofstream(root_ / "decoy" / "in.txt") << "secret decoy\n";
  fs::create_symlink(root_ / "secret.txt", root_ / "allowed" / "link");
  UniqueFd confinement = confined_to(root_ / "allowed");
  ASSERT_TRUE(confinement);
  const std::string reads = "cat allowed/in.txt; cat allowed/link; cat secret.txt; ls decoy; echo x > allowed/new;"
                            " cat moved/in.txt; true";
  EXPECT_EQ(run(reads, confinement), "inside\n");
  EXPECT_FALSE(fs::exists(root_ / "allowed" / "new"));
  fs::rename(root_ / "allowed", root_ / "moved");
  fs::rename(root_ / "decoy", root_ / "allowed");
  EXPECT_EQ(run(reads, confinement), "inside\n");
  // The same script unconfined reads all of it.
  EXPECT_NE(run(reads, UniqueFd()).find("secret decoy\n"), std::string::npos);
}

// A confinement that the child cannot take on fails the start with the system's error; the
// program never runs.
TEST_F(ConfinementTest, a_confinement_the_child_cannot_take_on_fails_the_start) {
  int not_a_ruleset = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_ruleset, 0);
  ProcessOptions options{"bash", {"-c", "touch ran"}, root_.string()};
  options.confine_fd = not_a_ruleset;
  auto child = spawn_process(options);
  ::close(not_a_ruleset);
  ASSERT_FALSE(child);
  EXPECT_FALSE(child.error().message.empty());
  EXPECT_FALSE(fs::exists(root_ / "ran"));
}

}  // namespace
}  // namespace quarrin
