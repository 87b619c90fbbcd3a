// The pieces of the page bridge that need no window: the calls the page posts, the scripts that
// carry replies and events back (JSON of our writer, never raw text), event listeners,
// resources, channel arguments and the data folder.
#include <gtest/gtest.h>

#include "shell/app_paths.hpp"
#include "shell/command_route.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_script.hpp"

namespace quarrin::shell {
namespace {

TEST(PageCall, reads_well_formed_calls_and_refuses_others) {
  auto call = parse_page_call(R"({"cmd":"list_projects","args":{"a":[1]},"ok":3,"err":4})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "list_projects");
  EXPECT_EQ(call->args, (Json{{"a", {1}}}));
  EXPECT_EQ(call->ok_callback, 3u);
  EXPECT_EQ(call->error_callback, 4u);
  EXPECT_EQ(parse_page_call(R"({"cmd":"x","ok":1,"err":2})")->args, Json::object());
  for (const char* bad : {"", "[]", "{\"cmd\":1,\"ok\":1,\"err\":2}", "{\"cmd\":\"x\",\"ok\":-1,\"err\":2}",
                          "{\"cmd\":\"x\",\"ok\":1}", "{\"cmd\":\"x\",\"ok\":1,\"err\":2", "nul"}) {
    EXPECT_FALSE(parse_page_call(bad)) << bad;
  }
}

TEST(DeliveryScripts, carry_values_as_json_that_cannot_end_the_script) {
  Json hostile = Json{{"text", "\");alert(1);//</script>\n\u2028"}};
  std::string script = callback_script(7, hostile);
  EXPECT_EQ(script,
            "window.__QUARRIN_SHELL__&&window.__QUARRIN_SHELL__.__run(7,"
            "{\"text\":\"\\\");alert(1);//</script>\\n\u2028\"});");
  EXPECT_EQ(event_script("agent-event", 2, 9, Json(nullptr)),
            "window.__QUARRIN_SHELL__&&window.__QUARRIN_SHELL__.__event(\"agent-event\",2,9,null);");
  // Invalid UTF-8 in a value never breaks the script (it becomes U+FFFD).
  EXPECT_NE(callback_script(1, Json("bad \xff byte")).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(EventHub, listen_and_unlisten_with_the_shells_argument_texts) {
  EventHub hub;
  auto first = hub.listen(Json{{"event", "agent-event"}, {"target", {{"kind", "Any"}}}, {"handler", 5}});
  auto second = hub.listen(Json{{"event", "agent-event"}, {"target", {{"kind", "Any"}}}, {"handler", 6}});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_EQ(hub.listeners_of("agent-event").size(), 2u);
  EXPECT_EQ(hub.listeners_of("agent-event")[1].handler, 6u);
  EXPECT_TRUE(hub.listeners_of("other").empty());

  // An unlisten under another name removes nothing; the right one removes one listener.
  EXPECT_TRUE(hub.unlisten(Json{{"event", "other"}, {"eventId", std::stoull(*first)}}));
  EXPECT_EQ(hub.listeners_of("agent-event").size(), 2u);
  EXPECT_EQ(*hub.unlisten(Json{{"event", "agent-event"}, {"eventId", std::stoull(*first)}}), "null");
  ASSERT_EQ(hub.listeners_of("agent-event").size(), 1u);
  EXPECT_EQ(hub.listeners_of("agent-event")[0].handler, 6u);

  struct Case {
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {Json{{"handler", 1}}, "command listen missing required key event"},
      {Json{{"event", "a"}}, "command listen missing required key handler"},
      {Json{{"event", "a"}, {"handler", "1"}},
       "invalid args `handler` for command `listen`: expected a non-negative integer"},
      {Json{{"event", "a b"}, {"handler", 1}},
       "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
       "`/`, `:` and `_`."},
      {Json{{"event", nullptr}, {"handler", 1}},
       "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
       "`/`, `:` and `_`."},
      {Json::array(), "command listen expected an object of arguments"},
  };
  for (const auto& c : cases) {
    auto got = hub.listen(c.args);
    ASSERT_FALSE(got) << c.args.dump();
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(ResourceTable, closes_each_resource_once) {
  ResourceTable resources;
  auto rid = resources.add(std::string("update"));
  EXPECT_EQ(*resources.close(Json{{"rid", rid}}), "null");
  EXPECT_EQ(resources.size(), 0u);
  auto again = resources.close(Json{{"rid", rid}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "resource id " + std::to_string(rid) + " is invalid");
}

TEST(ChannelArgument, reads_only_channel_references) {
  EXPECT_EQ(parse_channel_argument(Json("__CHANNEL__:12")), 12u);
  for (const Json& bad : {Json("__CHANNEL__:"), Json("__CHANNEL__:1x"), Json("channel:1"), Json(12),
                          Json("__CHANNEL__:99999999999999999999")}) {
    EXPECT_EQ(parse_channel_argument(bad), std::nullopt) << bad.dump();
  }
}

TEST(AppDataDir, follows_xdg_data_home_then_home) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/com.quarrin.desktop"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.quarrin.desktop"},
      {"", "/home/u", "/home/u/.local/share/com.quarrin.desktop"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.quarrin.desktop"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "XDG_DATA_HOME" ? c.xdg : c.home;
    };
    auto got = resolve_app_data_dir("com.quarrin.desktop", env);
    if (c.expected) {
      ASSERT_TRUE(got) << c.xdg.value_or("-");
      EXPECT_EQ(*got, std::filesystem::path(*c.expected));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "unknown path");
    }
  }
}

}  // namespace
}  // namespace quarrin::shell
