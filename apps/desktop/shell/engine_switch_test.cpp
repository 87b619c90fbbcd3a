// The engine's environment switch: set once for the engine and never taken out (nothing changes
// the environment while the program's threads run), never over the user's own setting; and when
// the view composites.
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

TEST(EngineSwitch, is_set_and_stays) {
  ::unsetenv("QUARRIN_TEST_SWITCH");
  EXPECT_TRUE(set_engine_switch("QUARRIN_TEST_SWITCH", "1"));
  EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), "1");
  // A second switch of the same name finds it set and changes nothing.
  EXPECT_FALSE(set_engine_switch("QUARRIN_TEST_SWITCH", "2"));
  EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), "1");
  ::unsetenv("QUARRIN_TEST_SWITCH");
}

TEST(EngineSwitch, leaves_the_users_own_setting_alone) {
  for (const char* users : {"0", ""}) {
    ::setenv("QUARRIN_TEST_SWITCH", users, 1);
    EXPECT_FALSE(set_engine_switch("QUARRIN_TEST_SWITCH", "1"));
    EXPECT_EQ(env("QUARRIN_TEST_SWITCH"), users);
  }
  ::unsetenv("QUARRIN_TEST_SWITCH");
}

TEST(EngineSwitch, the_view_composites_only_for_a_driver_that_does_not_turn_it_off) {
  char program[] = "quarrin";
  char flag[] = "--automation";
  char* plain[] = {program, nullptr};
  char* driven[] = {program, flag, nullptr};
  ::unsetenv("QUARRIN_AUTOMATION_COMPOSITING");
  EXPECT_FALSE(composites(has_automation_flag(1, plain)));
  EXPECT_TRUE(composites(has_automation_flag(2, driven)));
  ::setenv("QUARRIN_AUTOMATION_COMPOSITING", "off", 1);
  EXPECT_FALSE(composites(has_automation_flag(2, driven)));
  ::unsetenv("QUARRIN_AUTOMATION_COMPOSITING");
}

}  // namespace
}  // namespace quarrin::shell
