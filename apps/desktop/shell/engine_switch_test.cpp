#include "shell/engine_switch.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarrin::shell {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(EngineSwitch, is_set_for_the_engine_and_taken_out_again) {
  ::unsetenv("QUARRIN_TEST_SWITCH");
  {
    EngineSwitch on("QUARRIN_TEST_SWITCH", "1");
    EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), "1");
    on.release();
    EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), std::nullopt);
    ::setenv("QUARRIN_TEST_SWITCH", "later", 1);  // set by someone else after the release
  }
  EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), "later");  // a released switch takes nothing out
  ::unsetenv("QUARRIN_TEST_SWITCH");
  {
    EngineSwitch on("QUARRIN_TEST_SWITCH", "1");
  }
  EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), std::nullopt);  // nor does one that ends without a release
}

TEST(EngineSwitch, leaves_the_users_own_setting_alone) {
  for (const char* users : {"0", ""}) {
    ::setenv("QUARRIN_TEST_SWITCH", users, 1);
    {
      EngineSwitch on("QUARRIN_TEST_SWITCH", "1");
      EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), users);
      on.release();
    }
    EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), users);
  }
  ::unsetenv("QUARRIN_TEST_SWITCH");
}

}  // namespace
}  // namespace quarrin::shell
