// The envelope text that goes to the page: whole when it fits its budget, else its longest text
// members cut with the note, the payload still one whole JSON object.
#include "agent_client/forwarded_event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.hpp"

namespace quarrin {
namespace {

// The other members are short and fixed, so only the payload decides the size. task_id and
// sequence are checked after the cut to show that members which are not texts survive.
EventEnvelope envelope_with(Json payload) {
  EventEnvelope envelope;
  envelope.version = 1;
  envelope.type = "assistant.delta";
  envelope.task_id = "t";
  envelope.session_id = "s";
  envelope.request_id = "r";
  envelope.sequence = 7;
  envelope.payload = std::move(payload);
  return envelope;
}

// The reference is written by the same serializer the function uses, so an envelope within its
// budget must match it byte for byte.
std::string whole_text(const EventEnvelope& envelope) {
  std::string out;
  serialize_event_envelope(out, envelope);
  return out;
}

TEST(ForwardedEvent, an_envelope_within_the_budget_goes_as_it_stands) {
  const std::size_t limit = 4096;
  for (const Json& payload : {Json{{"text", std::string(100, 'a')}, {"cumulative", false}}, Json::array({1, "x"}),
                              Json{{"text", std::string(limit - 200, 'b')}}}) {
    auto envelope = envelope_with(payload);
    EXPECT_EQ(forwarded_event_text(envelope, limit), whole_text(envelope)) << payload.dump().substr(0, 80);
  }
}

TEST(ForwardedEvent, the_longest_text_members_are_cut_with_the_note_and_the_rest_stays) {
  const std::size_t limit = 64 * 1024;
  struct Case {
    const char* name;
    Json payload;
    std::vector<std::string> cut;   // JSON pointers of the members that end with the note
    std::vector<std::string> kept;  // JSON pointers of the members that stay as they are
  };
  const Case cases[] = {
      {"one long text", {{"text", std::string(1 << 20, 'x')}, {"cumulative", false}}, {"/text"}, {"/cumulative"}},
      {"a long text beside short ones",
       {{"name", "write_file"}, {"arguments", {{"path", "a.txt"}, {"content", std::string(300000, 'y')}}}},
       {"/arguments/content"}, {"/name", "/arguments/path"}},
      {"two long texts", {{"a", std::string(200000, 'p')}, {"b", std::string(150000, 'q')}, {"c", "short"}},
       {"/a", "/b"}, {"/c"}},
      {"characters that escape to six bytes", {{"text", std::string(100000, '\x01')}}, {"/text"}, {}},
      {"multi-byte characters at the cut", {{"text", [] {
         std::string s;
         for (int i = 0; i < 60000; ++i) s += "\xe4\xb8\xad";  // U+4E2D
         return s;
       }()}},
       {"/text"}, {}},
      {"a text deep in lists", {{"items", Json::array({Json::array({std::string(500000, 'z')})})}}, {"/items/0/0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = envelope_with(c.payload);
    // The payload is copied before the call, so the later comparison shows that the lent members
    // were put back whole.
    const Json before = envelope.payload;
    const std::string text = forwarded_event_text(envelope, limit);
    EXPECT_LE(text.size(), limit);
    // The envelope itself is left whole for what follows (the store, the tool call).
    EXPECT_EQ(envelope.payload, before);
    const Json sent = Json::parse(text);  // valid JSON, valid UTF-8
    EXPECT_EQ(sent["taskId"], "t");
    EXPECT_EQ(sent["sequence"], 7);
    const Json& payload = sent["payload"];
    for (const auto& pointer : c.cut) {
      const std::string member = payload.at(Json::json_pointer(pointer)).get<std::string>();
      const std::string original = before.at(Json::json_pointer(pointer)).get<std::string>();
      ASSERT_TRUE(member.ends_with(kForwardedEventNote)) << pointer;
      // Once the note is removed, the rest must be a proper prefix of the original: cut, never
      // altered.
      const std::string kept = member.substr(0, member.size() - std::string(kForwardedEventNote).size());
      EXPECT_TRUE(original.starts_with(kept)) << pointer;
      EXPECT_LT(kept.size(), original.size()) << pointer;
    }
    for (const auto& pointer : c.kept) {
      EXPECT_EQ(payload.at(Json::json_pointer(pointer)), before.at(Json::json_pointer(pointer))) << pointer;
    }
  }
}

// 20000 seven-digit numbers with their commas come to about 160000 bytes, roughly ten times the 16
// KiB limit. The payload has no string to cut, so only the note payload can bring the envelope
// within the limit.
TEST(ForwardedEvent, a_payload_too_big_without_a_long_text_becomes_a_note_of_its_own) {
  const std::size_t limit = 16 * 1024;
  Json numbers = Json::array();
  for (int i = 0; i < 20000; ++i) numbers.push_back(1000000 + i);
  auto envelope = envelope_with(Json{{"numbers", numbers}});
  const std::string text = forwarded_event_text(envelope, limit);
  EXPECT_LE(text.size(), limit);
  const Json sent = Json::parse(text);
  // The short type is still sent unchanged beside the replacement payload.
  EXPECT_EQ(sent["type"], "assistant.delta");
  EXPECT_EQ(sent["payload"], (Json{{"note", kForwardedEventNote}, {"truncated", true}}));
}

}  // namespace
}  // namespace quarrin
