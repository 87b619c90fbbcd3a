// The envelope decoder, the timestamp reader and the client envelope.
#include <string>

#include <gtest/gtest.h>

#include "agent_client/client_envelope.hpp"
#include "agent_client/envelope.hpp"
#include "agent_client/envelope_time.hpp"

namespace quarrin {
namespace {

// A complete envelope whose timestamp is eight hours ahead of UTC; later tests compare against it
// or append to it.
const std::string kFull =
    R"({"version":1,"type":"assistant.delta","taskId":"t","sessionId":"s","requestId":"r",)"
    R"("sequence":7,"timestamp":"2025-03-01T08:00:00+08:00","payload":{"text":"hi"}})";

// Unknown members are skipped even when they hold nested arrays and objects. The payload is
// written back with its keys in byte order ("a" before "b").
TEST(DecodeEventEnvelope, reads_members_in_any_order_and_drops_unknown_ones) {
  auto envelope = decode_event_envelope(
      R"({"payload":{"b":1,"a":[true,null]},"id":"x","meta":{"deep":[[[]]]},"sequence":7,"timestamp":"2025-03-01T08:00:00+08:00",)"
      R"("requestId":"r","sessionId":"s","taskId":"t","type":"assistant.delta","version":1})");
  ASSERT_TRUE(envelope) << envelope.error().message;
  EXPECT_EQ(envelope->version, 1);
  EXPECT_EQ(envelope->type, "assistant.delta");
  EXPECT_EQ(envelope->task_id, "t");
  EXPECT_EQ(envelope->session_id, "s");
  EXPECT_EQ(envelope->request_id, "r");
  EXPECT_EQ(envelope->sequence, 7u);
  // 08:00 at +08:00 is midnight UTC: the offset is applied on reading and is not kept.
  EXPECT_EQ(format_rfc3339_z(envelope->timestamp), "2025-03-01T00:00:00Z");
  EXPECT_EQ(to_json_text(envelope->payload), R"({"a":[true,null],"b":1})");
}

TEST(DecodeEventEnvelope, array_form_gives_the_same_envelope) {
  auto from_object = decode_event_envelope(kFull);
  auto from_array = decode_event_envelope(
      R"([1,"assistant.delta","t","s","r",7,"2025-03-01T08:00:00+08:00",{"text":"hi"}])");
  ASSERT_TRUE(from_object) << from_object.error().message;
  ASSERT_TRUE(from_array) << from_array.error().message;
  // The eight array elements follow the object's fields: version, type, taskId, sessionId,
  // requestId, sequence, timestamp, payload.
  EXPECT_EQ(*from_object, *from_array);
}

// Values at the limits of each field must decode: the u8 bounds for version, the largest u64 for
// sequence, any string for type, and null for payload.
TEST(DecodeEventEnvelope, accepts_the_edges_of_each_field) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"payload null", R"([1,"x","t","s","r",0,"2025-03-01T00:00:00Z",null])"},
      {"version 0", R"([0,"x","t","s","r",0,"2025-03-01T00:00:00Z",{}])"},
      {"version 255", R"([255,"x","t","s","r",0,"2025-03-01T00:00:00Z",{}])"},
      {"largest sequence", R"([1,"x","t","s","r",18446744073709551615,"2025-03-01T00:00:00Z",{}])"},
      {"empty type", R"([1,"","t","s","r",0,"2025-03-01T00:00:00Z",{}])"},
      {"type in other case", R"([1,"Task.Completed","t","s","r",0,"2025-03-01T00:00:00Z",{}])"},
      {"white space around", " \t\r\n" + kFull + "\n "},
      {"payload of 126 levels", R"([1,"x","t","s","r",0,"2025-03-01T00:00:00Z",)" + std::string(126, '[') +
                                    std::string(126, ']') + "]"},
  };
  for (const auto& c : cases) {
    auto envelope = decode_event_envelope(c.text);
    EXPECT_TRUE(envelope) << c.name << ": " << envelope.error().message;
  }
  // Success alone is not enough for these two: the largest u64 must arrive exact, and a null
  // payload must stay null.
  EXPECT_EQ(decode_event_envelope(cases[3].text)->sequence, 18446744073709551615u);
  EXPECT_TRUE(decode_event_envelope(cases[0].text)->payload.is_null());
}

// A ninth element is reported as trailing characters rather than as a length error. A duplicate
// member is refused at once, before any missing member is noticed, even when both values are
// equal.
TEST(DecodeEventEnvelope, refuses_what_is_not_one_envelope_with_the_readers_text) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // without the position
  };
  const std::string ts = R"("2025-03-01T00:00:00Z")";
  const Case cases[] = {
      {"only white space", "  \n ", "EOF while parsing a value"},
      {"a number", "42", "invalid type: integer `42`, expected struct EventEnvelope"},
      {"null", "null", "invalid type: null, expected struct EventEnvelope"},
      {"seven elements", R"([1,"x","t","s","r",0,)" + ts + "]",
       "invalid length 7, expected struct EventEnvelope with 8 elements"},
      {"nine elements", R"([1,"x","t","s","r",0,)" + ts + ",{},1]", "trailing characters"},
      {"comma after the eighth", R"([1,"x","t","s","r",0,)" + ts + ",{},]", "trailing comma"},
      {"no payload", R"({"version":1,"type":"x","taskId":"t","sessionId":"s","requestId":"r","sequence":0,"timestamp":)" + ts + "}",
       "missing field `payload`"},
      {"no version and no type", R"({"taskId":"t","sessionId":"s","requestId":"r","sequence":0,"timestamp":)" + ts + R"(,"payload":{}})",
       "missing field `version`"},
      {"type twice with equal values", R"({"type":"x","type":"x"})", "duplicate field `type`"},
      {"version 256", R"([256,"x","t","s","r",0,)" + ts + ",{}]", "invalid value: integer `256`, expected u8"},
      {"version -1", R"([-1,"x","t","s","r",0,)" + ts + ",{}]", "invalid value: integer `-1`, expected u8"},
      {"version 1.0", R"([1.0,"x","t","s","r",0,)" + ts + ",{}]", "invalid type: floating point `1.0`, expected u8"},
      {"sequence -1", R"([1,"x","t","s","r",-1,)" + ts + ",{}]", "invalid value: integer `-1`, expected u64"},
      {"type a number", R"([1,2,"t","s","r",0,)" + ts + ",{}]", "invalid type: integer `2`, expected a string"},
      {"timestamp a number", R"([1,"x","t","s","r",0,5,{}])",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"timestamp without offset", R"([1,"x","t","s","r",0,"2025-03-01T08:00:00",{}])", "premature end of input"},
      {"two envelopes", kFull + kFull, "trailing characters"},
      {"text after the envelope", kFull + " x", "trailing characters"},
      {"payload of 127 levels", R"([1,"x","t","s","r",0,)" + ts + "," + std::string(127, '[') +
                                    std::string(127, ']') + "]",
       "recursion limit exceeded"},
      {"payload of 200 levels", R"({"payload":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
      {"unterminated string", R"({"version":1,"type":"x)", "EOF while parsing a string"},
  };
  for (const auto& c : cases) {
    auto envelope = decode_event_envelope(c.text);
    ASSERT_FALSE(envelope) << c.name;
    const auto& message = envelope.error().message;
    // Only the start of the message is fixed, since the position differs per case; the next test
    // checks positions.
    EXPECT_TRUE(message.starts_with(c.message + " at line ")) << c.name << ": " << message;
    EXPECT_EQ(envelope.error().cause, nullptr) << c.name;
  }
}

TEST(DecodeEventEnvelope, names_the_position_where_reading_stopped) {
  auto deep = decode_event_envelope("{\"payload\":\n" + std::string(200, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 2 column 127");
  auto missing = decode_event_envelope("{\n\"version\":1}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `type` at line 2 column 12");
}

// The reader accepts lower case, a space instead of T, "UTC", unpadded fields and spaces around
// fields. It accepts an offset with a colon, without one or with a space, and a three-byte minus
// sign, with which 00:30 at -01:00 becomes 01:30 UTC. Fractions keep at most nine digits. It
// refuses an hour-only offset, missing seconds, an empty fraction, offset minutes of 60, an offset
// of 24 hours, February 29 outside a leap year and text after the offset.
TEST(EnvelopeTimestamp, reads_leniently_and_converts_to_utc) {
  struct Case {
    const char* text;
    const char* utc;  // in the forwarded form, or the error text
  };
  const Case cases[] = {
      {"2025-03-01T08:00:00+08:00", "2025-03-01T00:00:00Z"},
      {"2025-03-01T08:00:00+0800", "2025-03-01T00:00:00Z"},
      {"2025-03-01T08:00:00+08 00", "2025-03-01T00:00:00Z"},
      {"2025-03-01 08:00:00 utc", "2025-03-01T08:00:00Z"},
      {"2025-03-01t08:00:00z", "2025-03-01T08:00:00Z"},
      {"2025-3-1T8:0:0Z", "2025-03-01T08:00:00Z"},
      {" 2025 - 03 - 01T 08 : 00 : 00 Z ", "2025-03-01T08:00:00Z"},
      {"2025-03-01T00:30:00\xe2\x88\x92" "01:00", "2025-03-01T01:30:00Z"},
      {"2025-03-01T08:00:00.5Z", "2025-03-01T08:00:00.500Z"},
      {"2025-03-01T08:00:00.123Z", "2025-03-01T08:00:00.123Z"},
      {"2025-03-01T08:00:00.123456789012Z", "2025-03-01T08:00:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2025-03-01T08:00:00+08", "premature end of input"},
      {"2025-03-01T08:00:00", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01X08:00:00Z", "input contains invalid characters"},
      {"2025-03-01T08:00Z", "input contains invalid characters"},
      {"2025-03-01T08:00:00.Z", "input contains invalid characters"},
      {"2025-03-01T08:00:00+08:60", "input is out of range"},
      {"2025-03-01T08:00:00+24:00", "input is out of range"},
      {"2025-13-01T08:00:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-02-29T08:00:00Z", "input is out of range"},
      {"2025-03-01T08:00:00Z x", "trailing input"},
  };
  for (const auto& c : cases) {
    auto time = parse_envelope_timestamp(c.text);
    // Results are compared after formatting, which is why a fraction of .5 shows as .500.
    std::string got = time ? format_rfc3339_z(*time) : time.error().message;
    EXPECT_EQ(got, c.utc) << c.text;
  }
}

// On the client side, sequence is 0 and members are sorted at every level. Non-ASCII text is
// written raw rather than escaped, and the timestamp is one the envelope reader accepts.
TEST(ClientEnvelope, writes_every_member_in_byte_order_with_sequence_zero) {
  TaskIds ids{"task-1", "session-1", "request-1"};
  Json payload = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", "\xc3\xa9"}}}};
  auto first = client_message_text("user.steer", payload, ids);
  // An empty payload is written as {}.
  auto second = client_message_text("task.stop", Json::object(), ids);
  const std::string prefix =
      R"({"payload":{"alpha":{"b":"é","y":2},"zeta":1},"requestId":"request-1","sequence":0,)"
      R"("sessionId":"session-1","taskId":"task-1","timestamp":")";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  EXPECT_TRUE(first.ends_with(R"(Z","type":"user.steer","version":1})")) << first;
  EXPECT_TRUE(second.starts_with(R"({"payload":{},"requestId":"request-1","sequence":0,)")) << second;
  // The timestamp reads back as a UTC time.
  auto stamp = first.substr(prefix.size(), first.find('"', prefix.size()) - prefix.size());
  EXPECT_TRUE(parse_envelope_timestamp(stamp)) << stamp;
}

}  // namespace
}  // namespace quarrin
