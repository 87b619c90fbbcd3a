// The single-instance id: one id for every way of naming one data folder, another for another
// folder, and always one that the session bus takes.
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quarrin::shell {
namespace {

// Builds a real folder under a fresh temp directory, plus a symlink to its parent, so that each
// spelling below must be normalised back to one path before it is hashed.
TEST(SingleInstance, one_data_folder_gives_one_id_however_it_is_named) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarrin-instance-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
  // std::string.
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  // The temp root is resolved first, so the expected paths are built on a prefix with no links in
  // it.
  const std::filesystem::path temp = std::filesystem::canonical(pattern);
  std::filesystem::create_directories(temp / "share" / "com.quarrin.desktop");
  // "link" points at "share", so link/com.quarrin.desktop names the same data folder through a
  // symlink.
  std::filesystem::create_directory_symlink(temp / "share", temp / "link");
  const std::string id = instance_id("com.quarrin.desktop", temp / "share" / "com.quarrin.desktop");
  EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
  EXPECT_TRUE(id.starts_with("com.quarrin.desktop.d")) << id;
  // Four spellings of one folder: a trailing separator, a "." step, the symlink, and "x/.." where
  // x does not exist, so that ".." is removed by normalisation and not by the file system.
  for (const auto& same : {temp / "share" / "com.quarrin.desktop" / "", temp / "share" / "." / "com.quarrin.desktop",
                           temp / "link" / "com.quarrin.desktop", temp / "share" / "x" / ".." / "com.quarrin.desktop"}) {
    EXPECT_EQ(instance_id("com.quarrin.desktop", same), id) << same;
  }
  // A sibling folder, a same-named folder one level up, and a folder under a parent that does not
  // exist must each get an id of their own that the session bus still accepts.
  for (const auto& other : {temp / "share" / "other", temp / "com.quarrin.desktop", temp / "missing" / "com.quarrin.desktop"}) {
    std::string other_id = instance_id("com.quarrin.desktop", other);
    EXPECT_NE(other_id, id) << other;
    EXPECT_TRUE(g_application_id_is_valid(other_id.c_str())) << other_id;
  }
  std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace quarrin::shell
