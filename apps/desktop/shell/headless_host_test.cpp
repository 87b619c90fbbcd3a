// The headless host and the call routing it shares with the window: plugin names, the plugin
// grant, the handler's replies from other threads, the reply time limit.
#include "shell/headless_host.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "shell/command_route.hpp"

namespace quarrin::shell {
namespace {

// The command is everything after the first '|', so "a|b" survives. An empty plugin or command, a
// missing '|', or a differently cased prefix are all refused.
TEST(CommandRoute, parses_plugin_names_and_refuses_malformed_ones) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"plugin:dialog|open", std::pair{std::string("dialog"), std::string("open")}},
      {"plugin:opener|open_url", std::pair{std::string("opener"), std::string("open_url")}},
      {"plugin:dialog|a|b", std::pair{std::string("dialog"), std::string("a|b")}},
      {"plugin:dialog", std::nullopt},
      {"plugin:|open", std::nullopt},
      {"plugin:dialog|", std::nullopt},
      {"list_projects", std::nullopt},
      {"Plugin:dialog|open", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_plugin_command(c.name);
    // Asserting on presence first stops the case before `c.expected` could be dereferenced when
    // empty.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->plugin, c.expected->first) << c.name;
      EXPECT_EQ(parsed->command, c.expected->second) << c.name;
    }
  }
}

Builder test_builder() {
  Builder builder;
  // The plugin receives only the part after '|' (for example "open") and answers with that command
  // and the args it was given.
  builder.plugin(Plugin{"dialog", "", [](App&, std::string command, Json args, Reply reply) {
                          reply(to_json_text(Json{{"plugin_command", command}, {"args", args}}));
                        }});
  builder.invoke_handler([](App& app, CommandCall call, Reply reply) {
    if (call.command == "echo") {
      reply(to_json_text(call.args));
    } else if (call.command == "later") {
      // Replies from another thread after emitting, as the task commands do.
      std::thread([&app, reply] {
        (void)app.emit("progress", "{\"step\":1}");
        reply(std::string("42"));
      }).detach();
    } else if (call.command == "never") {
      // no reply at all
    } else {
      // This text is what the "missing" case below expects.
      reply(fail("Command " + call.command + " not found"));
    }
  });
  return builder;
}

TEST(HeadlessHost, routes_calls_to_the_handler_and_plugins_after_the_grant) {
  HeadlessHost host(test_builder(), "/tmp/data");
  // Only this one command is granted. An ungranted command gets the same ACL error whether its
  // plugin exists ("dialog|save") or not ("nobody|open").
  host.set_plugin_grant([](std::string_view command) { return command == "plugin:dialog|open"; });
  ASSERT_TRUE(host.start());

  struct Case {
    const char* command;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"echo", std::string(R"({"a":1})")},
      {"plugin:dialog|open", std::string(R"({"args":{"a":1},"plugin_command":"open"})")},
      {"plugin:dialog|save", fail("Command plugin:dialog|save not allowed by ACL")},
      {"plugin:nobody|open", fail("Command plugin:nobody|open not allowed by ACL")},
      {"missing", fail("Command missing not found")},
  };
  for (const auto& c : cases) {
    auto got = host.invoke(c.command, Json{{"a", 1}});
    // Presence must match first; then either the JSON text or the error message is compared.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.command;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.command;
    } else {
      EXPECT_EQ(got.error().message, c.expected.error().message) << c.command;
    }
  }
}

TEST(HeadlessHost, waits_for_replies_from_other_threads_and_records_events) {
  HeadlessHost host(test_builder(), "/tmp/data");
  // No start() is needed: this builder has no setup hook, and invoke() does not check whether the
  // host was started.
  auto got = host.invoke("later", Json::object());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "42");
  auto events = host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "progress");
  EXPECT_EQ(events[0].second, R"({"step":1})");
  EXPECT_EQ(host.wait_for_event("progress", std::chrono::milliseconds(10)), R"({"step":1})");
  // Nothing named "other" was recorded, so this returns none once the 10 ms have passed.
  EXPECT_EQ(host.wait_for_event("other", std::chrono::milliseconds(10)), std::nullopt);
}

TEST(HeadlessHost, a_missing_reply_ends_in_a_time_out_error) {
  HeadlessHost host(test_builder(), "/tmp/data");
  // A short limit keeps the test fast; the same number appears in the error text.
  host.set_reply_timeout(std::chrono::milliseconds(50));
  auto got = host.invoke("never", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no reply to never within 50 ms");
}

TEST(HeadlessHost, a_failing_setup_hook_reports_its_error) {
  Builder builder;
  builder.setup([](App&) -> Result<void> { return fail("no database"); });
  HeadlessHost host(std::move(builder), "/tmp/data");
  auto started = host.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "no database");
}

TEST(HeadlessHost, the_folder_picker_answers_what_the_test_set) {
  HeadlessHost host(Builder{}, "/tmp/data");
  // With no answer set, the stored default is none, meaning the picker was cancelled.
  EXPECT_EQ(*host.pick_folder("Choose"), std::nullopt);
  host.set_pick_folder_answer(std::optional<std::filesystem::path>("/tmp/project"));
  EXPECT_EQ(*host.pick_folder("Choose again"), std::filesystem::path("/tmp/project"));
  // Both titles are recorded, in call order, including the call that was answered with none.
  EXPECT_EQ(host.pick_folder_titles(), (std::vector<std::string>{"Choose", "Choose again"}));
}

}  // namespace
}  // namespace quarrin::shell
