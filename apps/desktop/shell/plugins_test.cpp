// The plugins as the program registers them: the updater reads its section of the context and
// fails closed while no public key is configured; plugin commands pass the grant first.
#include "shell/plugins.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/own_environment.hpp"
#include "config/app_context.hpp"
#include "shell/headless_host.hpp"

namespace quarrin::shell {
namespace {

Builder program_builder() {
  Builder builder;
  builder.plugin(dialog_plugin()).plugin(opener_plugin()).plugin(process_plugin()).plugin(updater_plugin());
  return builder;
}

TEST(UpdaterPlugin, reads_its_settings_from_the_context) {
  AppContext context = build_app_context(AssetTable{});
  auto settings = updater_settings(context.plugins);
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->endpoints.size(), 1u);
  EXPECT_TRUE(settings->endpoints[0].ends_with("/releases/latest.json"));
  EXPECT_EQ(settings->windows_install_mode, "passive");
  EXPECT_FALSE(updater_settings(nlohmann::json::object()));
}

TEST(UpdaterPlugin, without_a_public_key_no_update_is_ever_offered) {
  auto context = std::make_shared<AppContext>(build_app_context(AssetTable{}));
  context->plugins["updater"]["pubkey"] = "";
  HeadlessHost host(program_builder(), "/tmp/data");
  host.set_context(context);
  host.set_plugin_grant([&](std::string_view command) {
    return plugin_command_admitted(context->permissions, command, CallOrigin{});
  });
  for (const char* command : {"plugin:updater|check", "plugin:updater|download_and_install"}) {
    auto got = host.invoke(command, nlohmann::json{{"timeout", 15000}});
    ASSERT_FALSE(got) << command;
    EXPECT_EQ(got.error().message, "the updater has no public key; updates cannot be verified") << command;
  }
  auto refused = host.invoke("plugin:dialog|open", nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command plugin:dialog|open not allowed by ACL");
}

TEST(ProcessPlugin, a_restart_hands_on_no_descriptor_above_standard_error) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int duplicate = ::dup(pipe_ends[0]);
  for (int fd : {pipe_ends[0], pipe_ends[1], duplicate}) ASSERT_FALSE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  const int stderr_flags = ::fcntl(2, F_GETFD);
  close_descriptors_on_exec();
  for (int fd : {pipe_ends[0], pipe_ends[1], duplicate}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    ::close(fd);
  }
  EXPECT_EQ(::fcntl(2, F_GETFD), stderr_flags);
}

// Run by the restart test below, in the process that the restart started: writes whether the
// program's own switch reached it.
TEST(ProcessPlugin, restarted_process_probe) {
  const char* out = std::getenv("QUARRIN_RESTART_PROBE_OUT");
  if (!out) GTEST_SKIP() << "run by a_restart_starts_without_the_programs_own_switches";
  const char* own = std::getenv("QUARRIN_TEST_OWN_SWITCH");
  std::ofstream(out) << (own ? own : "(unset)");
}

TEST(ProcessPlugin, a_restart_starts_without_the_programs_own_switches) {
  // The new process must set its switches afresh: one it inherited would count as the user's
  // own, and its children would inherit it in turn.
  char out[] = "/tmp/quarrin-restart-probe-XXXXXX";
  int fd = ::mkstemp(out);
  ASSERT_GE(fd, 0);
  ::close(fd);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("QUARRIN_TEST_OWN_SWITCH", "1", 1);
    keep_from_children("QUARRIN_TEST_OWN_SWITCH");
    ::setenv("QUARRIN_RESTART_PROBE_OUT", out, 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ProcessPlugin.restarted_process_probe";
    char* line[] = {self.data(), filter.data()};
    remember_command_line(2, line);
    HeadlessHost host(program_builder(), "/tmp/data");
    host.set_plugin_grant([](std::string_view) { return true; });
    (void)host.invoke("plugin:process|restart", nlohmann::json::object());
    ::_exit(3);  // the restart failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  EXPECT_EQ(seen, "(unset)");
}

TEST(HeadlessHost, records_channel_messages_in_order) {
  HeadlessHost host(Builder{}, "/tmp/data");
  ASSERT_TRUE(host.send_channel_message("__CHANNEL__:4@0", R"({"event":"Started"})"));
  ASSERT_TRUE(host.send_channel_message("__CHANNEL__:4@0", R"({"event":"Finished"})"));
  EXPECT_FALSE(host.send_channel_message(4, "{}"));
  // As in the window: a channel not tagged with its call's page, or a message that is no JSON
  // text, is refused.
  auto untagged = host.send_channel_message("__CHANNEL__:4", "{}");
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error().message, "the channel is not tagged with the page of its call");
  auto torn = host.send_channel_message("__CHANNEL__:4@0", "{");
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().message, "the channel message is not valid JSON");
  auto messages = host.channel_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], (std::pair<std::uint64_t, std::string>{4, R"({"event":"Finished"})"}));
}

}  // namespace
}  // namespace quarrin::shell
