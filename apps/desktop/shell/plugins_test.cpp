// The plugins as the program registers them: the updater reads its section of the context and
// fails closed while no public key is configured; plugin commands pass the grant first.
#include "shell/plugins.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(HeadlessHost, records_channel_messages_in_order) {
  HeadlessHost host(Builder{}, "/tmp/data");
  ASSERT_TRUE(host.send_channel_message("__CHANNEL__:4", R"({"event":"Started"})"));
  ASSERT_TRUE(host.send_channel_message("__CHANNEL__:4", R"({"event":"Finished"})"));
  EXPECT_FALSE(host.send_channel_message(4, "{}"));
  auto messages = host.channel_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], (std::pair<std::uint64_t, std::string>{4, R"({"event":"Finished"})"}));
}

}  // namespace
}  // namespace quarrin::shell
