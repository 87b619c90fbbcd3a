// The pieces of the page bridge that need no window: the calls the page posts, the scripts that
// carry replies and events back (JSON of our writer, never raw text), event listeners,
// resources, channel arguments and the data folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/json_writer.hpp"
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
  // Without both callbacks nobody can be answered (see the next test for the others).
  for (const char* bad : {"", "[]", "{\"cmd\":\"x\",\"ok\":-1,\"err\":2}", "{\"cmd\":\"x\",\"ok\":1}",
                          "{\"cmd\":\"x\",\"ok\":1", "nul"}) {
    EXPECT_FALSE(parse_page_call(bad)) << bad;
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PageCall, a_call_that_cannot_be_read_is_still_answered_through_its_callbacks) {
  struct Case {
    const char* name;
    std::string message;
    std::string error;  // the start of the rejection's text
  };
  const Case cases[] = {
      {"lone surrogate", R"({"ok":3,"err":4,"cmd":"list_sessions","args":{"projectId":"\ud800"}})",
       "cannot read the call of list_sessions: invalid \\u escape: lone surrogate at line 1 column 66"},
      {"invalid UTF-8", "{\"ok\":3,\"err\":4,\"cmd\":\"echo\",\"args\":{\"a\":\"\xff\"}}",
       "cannot read the call of echo: invalid unicode code point at line 1 column"},
      {"cut short", R"({"ok":3,"err":4,"cmd":"echo","args":{"a":)",
       "cannot read the call of echo: EOF while parsing a value at line 1 column 41"},
      {"trailing text", R"({"ok":3,"err":4,"cmd":"echo","args":{}} x)",
       "cannot read the call of echo: trailing characters at line 1 column 41"},
      // 127 levels in all are read; one more is refused, however deep it goes.
      {"nested too deep", R"({"ok":3,"err":4,"cmd":"plugin:event|listen","args":{"x":)" + std::string(126, '[') +
                              std::string(126, ']') + "}}",
       "cannot read the call of plugin:event|listen: recursion limit exceeded at line 1 column 182"},
      {"nested 30000 deep", R"({"ok":3,"err":4,"cmd":"plugin:event|listen","args":{"x":)" + std::string(30000, '[') +
                                std::string(30000, ']') + "}}",
       "cannot read the call of plugin:event|listen: recursion limit exceeded"},
      // A budget in bytes and in what the call takes once read; past it, the call is answered
      // from its head.
      {"longer than 32 MiB", R"({"ok":3,"err":4,"cmd":"echo","args":{"a":")" + std::string(kMaxPageCallBytes, 'x') + "\"}}",
       "cannot read the call of echo: the message is larger than 32 MiB"},
      {"too many values", R"({"ok":3,"err":4,"cmd":"echo","args":[)" + repeated("[],", 3'000'000) + "[]]}",
       "cannot read the call of echo: the message takes more than 256 MiB to read"},
      {"no command", R"({"ok":3,"err":4,"args":{}})", "malformed call from the page"},
      {"command not a text", R"({"ok":3,"err":4,"cmd":7})", "malformed call from the page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = parse_page_call(c.message);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->ok_callback, 3u);
    EXPECT_EQ(call->error_callback, 4u);
    ASSERT_TRUE(call->unreadable);
    EXPECT_EQ(call->unreadable->substr(0, c.error.size()), c.error);
    EXPECT_EQ(call->unreadable->find("last read"), std::string::npos) << *call->unreadable;
  }
  // Without both callbacks there is nobody to answer.
  EXPECT_FALSE(parse_page_call(R"({"ok":3,"cmd":"x","args":{"a":"\ud800"}})"));
  // The deepest call that is read.
  auto deepest = parse_page_call(R"({"ok":3,"err":4,"cmd":"x","args":{"x":)" + std::string(125, '[') +
                                 std::string(125, ']') + "}}");
  ASSERT_TRUE(deepest);
  EXPECT_FALSE(deepest->unreadable);
}

TEST(PageCall, nesting_is_judged_the_same_wherever_it_is) {
  // The call's own object is the first of the 127 levels read; arrays and objects count alike.
  auto nest = [](std::size_t levels, bool mixed) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
      bool object = mixed ? i % 2 == 1 : false;
      open += object ? "{\"k\":" : "[";
      close += object ? '}' : ']';
    }
    return open + "0" + std::string(close.rbegin(), close.rend());
  };
  struct Case {
    std::size_t levels;  // inside the call's object
    bool mixed;
    bool callbacks_first;
    bool readable;
  };
  const Case cases[] = {
      {125, false, true, true},  {126, false, true, true},     {126, true, false, true},
      {127, false, true, false}, {127, true, false, false},    {128, true, true, false},
      {1000000, false, true, false}, {1000000, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.mixed ? " mixed" : " arrays") +
                 (c.callbacks_first ? ", callbacks first" : ", callbacks last"));
    std::string args = "\"args\":" + nest(c.levels, c.mixed);
    std::string message = c.callbacks_first ? "{\"ok\":3,\"err\":4,\"cmd\":\"x\"," + args + "}"
                                            : "{" + args + ",\"cmd\":\"x\",\"ok\":3,\"err\":4}";
    auto call = parse_page_call(message);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->ok_callback, 3u);
    EXPECT_EQ(call->error_callback, 4u);
    EXPECT_EQ(call->command, "x");
    EXPECT_EQ(!call->unreadable, c.readable);
    if (call->unreadable) EXPECT_NE(call->unreadable->find("recursion limit exceeded"), std::string::npos);
  }
  // A message that is nothing but nesting names nobody to answer.
  EXPECT_FALSE(parse_page_call(std::string(1000000, '[') + std::string(1000000, ']')));
  EXPECT_FALSE(parse_page_call(std::string(1000000, '[')));
  // Callbacks inside the arguments are not the call's; a repeated name counts its last value.
  EXPECT_FALSE(parse_page_call(R"({"cmd":"x","args":{"ok":3,"err":4}})"));
  auto repeated = parse_page_call(R"({"ok":1,"err":2,"cmd":"x","ok":3,"args":[)" + std::string(200, '[') + "}");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->ok_callback, 3u);
  EXPECT_EQ(parse_page_call(R"({"ok":1,"err":2,"cmd":"x","ok":3})")->ok_callback, 3u);
  // A callback id past 64 bits names no callback.
  EXPECT_FALSE(parse_page_call(R"({"ok":18446744073709551616,"err":2,"cmd":"x"})"));
  EXPECT_FALSE(parse_page_call(R"({"ok":18446744073709551616,"err":2,"cmd":"x","args":"\ud800"})"));
}

TEST(Deliveries, hand_over_the_written_text_unchanged) {
  const std::string text = R"({"id":"p1","name":"a","favorite":false,"gitBranch":null,"n":[3,1]})";
  EXPECT_EQ(callback_delivery(7, std::string_view(text)), "[0,7," + text + "]");
  DeliveryBatch batch;
  batch.add_event("agent-event", {{2, 9}}, text);
  std::string expected_run = R"([[1,"agent-event",[2,9],")";
  append_json_string_body(expected_run, text);
  EXPECT_EQ(batch.take().deliveries, expected_run + R"(\u0001"]])");
  for (std::string_view good : {"null", "{}", "[1,{\"b\":1,\"a\":2}]", "\"\u2028\"", " 1 ", "\t\r\n{}\n", "\"\uFEFF\""}) {
    EXPECT_TRUE(is_json_text(good)) << good;
  }
  // A byte order mark before the value is no JSON text for the page's JSON.parse, which would
  // throw and lose the rest of the batch.
  for (std::string_view bad : {"", "{", "1 2", "\"\xff\"", "\"\\ud800\"", "{\"a\":1}x", "undefined", "\xEF\xBB\xBF{}",
                               "\xEF\xBB\xBF 1"}) {
    EXPECT_FALSE(is_json_text(bad)) << bad;
  }
  // Invalid UTF-8 in a value written by our writer becomes U+FFFD.
  EXPECT_NE(callback_delivery(1, Json("bad \xff byte")).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

// Emissions of one event in a row to the same listeners share an entry; anything else in between
// (another event, other listeners, a reply) starts a new one, so the page carries them out in the
// order they were added.
TEST(Deliveries, share_an_entry_for_a_run_of_one_event_to_the_same_listeners) {
  const std::vector<EventTarget> one{{5, 12}}, two{{5, 12}, {6, 20}};
  DeliveryBatch batch;
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.take().deliveries, "[]");
  batch.add_event("out", one, "{\"n\":1}");
  batch.add_event("out", one, "{\"n\":2}");
  batch.add(callback_delivery(3, std::string_view("null")));
  batch.add_event("out", one, "{\"n\":3}");
  batch.add_event("out", two, "{\"n\":4}");
  batch.add_event("out", two, "{\"n\":5}");
  batch.add_event("other", two, "[]");
  batch.add_event("out", {}, "{\"n\":6}");  // nobody listens: nothing to deliver
  batch.add_event("other", two, "7");
  const std::string expected =
      R"([[1,"out",[5,12],"{\"n\":1}\u0001{\"n\":2}\u0001"],[0,3,null],[1,"out",[5,12],"{\"n\":3}\u0001"],)"
      R"([1,"out",[5,12,6,20],"{\"n\":4}\u0001{\"n\":5}\u0001"],[1,"other",[5,12,6,20],"[]\u00017\u0001"]])";
  std::string text = batch.take().deliveries;
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(is_json_text(text));
  EXPECT_TRUE(batch.empty());
  // After a take, and after a clear with a run open, the next run starts afresh.
  batch.add_event("out", one, "1");
  EXPECT_EQ(batch.take().deliveries, R"([[1,"out",[5,12],"1\u0001"]])");
  batch.add_event("out", one, "1");
  batch.clear();
  batch.add_event("out", one, "2");
  EXPECT_EQ(batch.take().deliveries, R"([[1,"out",[5,12],"2\u0001"]])");
}

TEST(PageScript, lists_the_font_families_as_one_array_of_our_writer) {
  std::string script = page_script({"DejaVu Sans", "A \"quoted\" \\ name"});
  EXPECT_NE(script.find(R"(fontFamilies: Object.freeze(["DejaVu Sans","A \"quoted\" \\ name"]))"), std::string::npos);
  EXPECT_NE(page_script().find("fontFamilies: Object.freeze([])"), std::string::npos);
  EXPECT_EQ(script.find("__FONT_FAMILIES__"), std::string::npos);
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

// A page that never closes its resources cannot grow the table without end: beyond its bound the
// oldest go first, and what is left is still found and closed by its id.
TEST(ResourceTable, keeps_at_most_its_bound_dropping_the_oldest_first) {
  ResourceTable resources(3);
  std::vector<std::uint64_t> rids;
  for (int i = 0; i < 5; ++i) rids.push_back(resources.add(std::make_shared<int>(i)));
  EXPECT_EQ(resources.size(), 3u);
  for (int i = 0; i < 5; ++i) {
    auto found = resources.find<int>(rids[i]);
    if (i < 2) {
      EXPECT_EQ(found, nullptr) << "resource " << i << " is among the oldest";
    } else {
      ASSERT_NE(found, nullptr) << "resource " << i;
      EXPECT_EQ(*found, i);
    }
  }
  EXPECT_EQ(resources.find<std::string>(rids[4]), nullptr) << "a resource of another type";
  EXPECT_EQ(*resources.close(Json{{"rid", rids[3]}}), "null");
  EXPECT_EQ(resources.find<int>(rids[3]), nullptr);
  auto dropped = resources.close(Json{{"rid", rids[0]}});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, "resource id " + std::to_string(rids[0]) + " is invalid");
}

TEST(ChannelArgument, reads_only_channel_references) {
  EXPECT_EQ(parse_channel_argument(Json("__CHANNEL__:12")), 12u);
  EXPECT_EQ(channel_page(Json("__CHANNEL__:12")), std::nullopt);
  for (const Json& bad : {Json("__CHANNEL__:"), Json("__CHANNEL__:1x"), Json("channel:1"), Json(12),
                          Json("__CHANNEL__:99999999999999999999"), Json("__CHANNEL__:1@"),
                          Json("__CHANNEL__:1@2@3"), Json("__CHANNEL__:@2")}) {
    EXPECT_EQ(parse_channel_argument(bad), std::nullopt) << bad.dump();
  }
}

TEST(ChannelArgument, channels_are_tagged_with_the_page_that_passed_them) {
  Json args = {{"onEvent", "__CHANNEL__:5"},
               {"nested", {{"list", {"__CHANNEL__:6", "__CHANNEL__:x", 7}}}},
               {"text", "not a channel"}};
  tag_channels(args, 3);
  EXPECT_EQ(args["onEvent"], "__CHANNEL__:5@3");
  EXPECT_EQ(args["nested"]["list"], (Json{"__CHANNEL__:6@3", "__CHANNEL__:x", 7}));
  EXPECT_EQ(args["text"], "not a channel");
  EXPECT_EQ(parse_channel_argument(args["onEvent"]), 5u);
  EXPECT_EQ(channel_page(args["onEvent"]), 3u);
  // A page cannot pass a channel of another page.
  Json spoofed = {{"onEvent", "__CHANNEL__:5@1"}};
  tag_channels(spoofed, 3);
  EXPECT_EQ(channel_page(spoofed["onEvent"]), 3u);
  // However deep the arguments go (the window's own calls are read to 127 levels; a value made
  // in the program may go deeper), the walk uses no stack of the machine's.
  Json deep = "__CHANNEL__:9";
  for (int i = 0; i < 200000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  tag_channels(deep, 4);
  const Json* inner = &deep;
  while (inner->is_array()) inner = &inner->front();
  EXPECT_EQ(*inner, "__CHANNEL__:9@4");
}

TEST(AppDataDir, follows_xdg_data_home_then_home) {
  // Without HOME the home folder is the password database's, as for other desktop programs.
  const std::string own_home = ::getpwuid(::getuid())->pw_dir;
  const std::string from_password_database = own_home + "/.local/share/com.quarrin.desktop";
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
      {std::nullopt, std::nullopt, from_password_database},
      {std::nullopt, "", from_password_database},
      {"relative/data", std::nullopt, from_password_database},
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


// A call whose text escapes half of a surrogate pair, in any of the ways a page can write it, is
// refused in words that say what is wrong with it; the other faults of an escape keep their texts.
TEST(PageCall, a_lone_surrogate_in_a_call_is_named_as_such) {
  struct Case {
    const char* name;
    std::string rest;   // what follows the projectId's opening quote
    std::string error;  // after "cannot read the call of list_sessions: "
  };
  const Case cases[] = {
      {"leading half, then the quote", R"(\ud800"}})", R"(invalid \u escape: lone surrogate at line 1 column 66)"},
      {"leading half, then text", R"(\udbffx"}})", R"(invalid \u escape: lone surrogate at line 1 column 66)"},
      {"leading half, then another escape", R"(\ud800\n"}})",
       R"(invalid \u escape: lone surrogate at line 1 column 67)"},
      {"leading half, then no trailing half", R"(\ud800\u0041"}})",
       R"(invalid \u escape: lone surrogate at line 1 column 71)"},
      {"two leading halves", R"(\ud800\ud800"}})", R"(invalid \u escape: lone surrogate at line 1 column 71)"},
      {"trailing half alone", R"(\udc00"}})", R"(invalid \u escape: lone surrogate at line 1 column 65)"},
      {"trailing half first", R"(\udfff\ud800"}})", R"(invalid \u escape: lone surrogate at line 1 column 65)"},
      {"not hex", R"(\ud8zz"}})", "invalid escape at line 1 column 65"},
      {"not an escape", R"(\x"}})", "invalid escape at line 1 column 61"},
      {"cut short after the leading half", R"(\ud800\u00)", "EOF while parsing a string at line 1 column 69"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = parse_page_call(R"({"ok":3,"err":4,"cmd":"list_sessions","args":{"projectId":")" + c.rest);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->unreadable);
    EXPECT_EQ(*call->unreadable, "cannot read the call of list_sessions: " + c.error);
  }
  // A pair, and an escaped character outside the surrogates, are read.
  auto paired = parse_page_call(R"({"ok":3,"err":4,"cmd":"echo","args":{"a":"\ud83d\ude00\u00e9"}})");
  ASSERT_TRUE(paired);
  EXPECT_FALSE(paired->unreadable);
  EXPECT_EQ(paired->args.at("a"), "\xF0\x9F\x98\x80\xC3\xA9");
}


// A long payload reaches the page as it stands, in an entry of its own that the page reads with
// the batch, not escaped into a run's text to be read a second time; the runs of short ones
// before and after it stay in their order around it. One with a member that holds a long text
// (a long line of output) has that text beside the batch, as it is.
TEST(Deliveries, a_long_payload_has_an_entry_of_its_own_and_its_long_texts_go_beside_the_batch) {
  const std::vector<EventTarget> one{{5, 12}}, two{{5, 12}, {6, 20}};
  const std::string line(DeliveryBatch::kWholePayloadBytes, '\x01');
  std::string long_payload;
  ObjectWriter(long_payload).text("line", line).text("stream", "stdout").finish();
  const std::string just_short = "\"" + std::string(DeliveryBatch::kWholePayloadBytes - 3, 'x') + "\"";
  const std::string just_long = "\"" + std::string(DeliveryBatch::kWholePayloadBytes - 2, 'x') + "\"";
  DeliveryBatch batch;
  batch.add_event("out", one, "{\"n\":1}");
  batch.add_event("out", one, long_payload);
  batch.add_event("out", one, "{\"n\":2}");
  batch.add_event("out", two, just_long);
  batch.add_event("out", two, just_short);
  batch.add_event("out", {}, long_payload);  // nobody listens: nothing to deliver
  std::string expected = R"([[1,"out",[5,12],"{\"n\":1}\u0001"],[3,"out",[5,12],{"line":null,"stream":"stdout"},["line"]],)"
                         R"([1,"out",[5,12],"{\"n\":2}\u0001"],[2,"out",[5,12,6,20],)" + just_long +
                         R"(],[1,"out",[5,12,6,20],"\")" + just_short.substr(1, just_short.size() - 2) + R"(\"\u0001"]])";
  // The pause of the queue's work counts the texts too.
  EXPECT_GT(batch.size(), line.size());
  auto [text, texts] = batch.take();
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(is_json_text(text));
  // The line's control characters stay one byte each: the batch and its texts are hardly longer
  // than the text of what they carry.
  EXPECT_EQ(texts, std::vector<std::string>{line});
  EXPECT_LT(text.size(), just_long.size() + just_short.size() + 200);
}

// Which members of a long payload go beside the batch: texts of kLongTextBytes or more directly
// under an object whose keys are all different, without U+0000. The page puts each back under
// its key in the payload it reads, which then is the payload as emitted.
TEST(Deliveries, only_long_texts_directly_under_an_object_of_distinct_keys_go_beside_the_batch) {
  const std::size_t at_least = DeliveryBatch::kLongTextBytes;
  const std::string filler(DeliveryBatch::kWholePayloadBytes, 'f');
  const auto text = [](std::size_t bytes, char c = 'x') { return "\"" + std::string(bytes - 2, c) + "\""; };
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> beside;  // the keys whose texts go beside the batch
  };
  const Case cases[] = {
      {"two long texts and others between, with white space", " {\n \"a\" : " + text(at_least) + " , \"n\":[1,{\"c\":\"}]\"}],\"t\":true," +
                                                               "\"b\":" + text(at_least * 5, '\x7f') + ",\"s\":\"" + filler + "\"} ",
       {"a", "b", "s"}},
      {"escapes in the text and its key", R"({"k\u00e9\"y":")" + repeated("\\u0001\\\"\\ud83d\\uDE00\\b\\f\\n\\r\\t\\/\\\\\\u00E9\\u20ac", at_least / 6) + "\"}", {"k\u00e9\"y"}},
      {"a text just short", "{\"a\":" + text(at_least - 1) + ",\"b\":\"" + filler + "\"}", {"b"}},
      {"long texts nested deeper only", "{\"a\":{\"b\":" + text(2 * at_least) + "},\"c\":[" + text(DeliveryBatch::kWholePayloadBytes) + "]}", {}},
      {"a list", "[" + text(DeliveryBatch::kWholePayloadBytes) + "]", {}},
      {"a key twice, the second spelled with an escape", "{\"line\":" + text(DeliveryBatch::kWholePayloadBytes) + R"(,"li\u006ee":"x"})", {}},
      {"U+0000 in the text", "{\"a\":\"" + filler + "\\u0000\",\"b\":" + text(at_least) + "}", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(is_json_text(c.payload));
    DeliveryBatch batch;
    batch.add_event("out", {{1, 2}}, c.payload);
    auto [deliveries, texts] = batch.take();
    Json entry = Json::parse(deliveries).at(0);
    Json payload = entry.at(3);
    std::vector<std::string> beside;
    if (entry.at(0) == 3) {
      ASSERT_EQ(entry.at(4).size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string key = entry.at(4).at(i);
        EXPECT_TRUE(payload.at(key).is_null());
        payload[key] = texts[i];
        beside.push_back(key);
      }
    } else {
      EXPECT_EQ(entry.at(0), 2);
      EXPECT_TRUE(texts.empty());
    }
    EXPECT_EQ(beside, c.beside);
    EXPECT_EQ(payload, Json::parse(c.payload));
  }
}

}  // namespace
}  // namespace quarrin::shell
