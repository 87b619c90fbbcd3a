// The exact JSON text of every record: declared key order, null and empty values, escapes,
// free values with keys in byte order at every depth, and the envelope's timestamp in UTC with Z.
#include "db/records.hpp"

#include <gtest/gtest.h>

#include "base/json_writer.hpp"

namespace quarrin {
namespace {

// Runs one writer on a fresh string and returns just what it appended.
template <class T, class Write>
std::string written(const T& record, Write write) {
  std::string out;
  write(out, record);
  return out;
}

TEST(Records, declared_records_are_written_in_declared_order) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // Each case pairs a record's written text with the exact expected JSON, covering a null
  // optional, non-ASCII text, empty strings, escapes and argument lists.
  const Case cases[] = {
      {"project without branch",
       written(Project{"p1", "app", "/w/app", "Rust", std::nullopt, false,
                       "2026-01-01T00:00:00+00:00"},
               serialize_project),
       R"({"id":"p1","name":"app","path":"/w/app","projectType":"Rust","gitBranch":null,)"
       R"("favorite":false,"lastOpenedAt":"2026-01-01T00:00:00+00:00"})"},
      {"project with branch",
       written(Project{"p1", "应用", "C:\\w\\应用", "Go", "feature/x", true, "t"},
               serialize_project),
       R"({"id":"p1","name":"应用","path":"C:\\w\\应用","projectType":"Go",)"
       R"("gitBranch":"feature/x","favorite":true,"lastOpenedAt":"t"})"},
      {"session with empty title",
       written(Session{"s1", "p1", "", "c", "u"}, serialize_session),
       R"({"id":"s1","projectId":"p1","title":"","createdAt":"c","updatedAt":"u"})"},
      {"message with escapes",
       written(Message{"m1", "s1", "user", "say \"hi\"\n\tto\\ 世界\x01\x1f\x7f/", "c"},
               serialize_message),
       "{\"id\":\"m1\",\"sessionId\":\"s1\",\"role\":\"user\","
       "\"content\":\"say \\\"hi\\\"\\n\\tto\\\\ 世界\\u0001\\u001f\x7f/\",\"createdAt\":\"c\"}"},
      {"file change",
       written(FileChange{"f1", "t1", "src/a.rs", "--- a\n+++ b\r\n", "c"},
               serialize_file_change),
       R"({"id":"f1","taskId":"t1","relativePath":"src/a.rs","diff":"--- a\n+++ b\r\n",)"
       R"("createdAt":"c"})"},
      {"mcp server without args",
       written(McpServer{"id", "p1", "files", "node", {}, true}, serialize_mcp_server),
       R"({"id":"id","projectId":"p1","name":"files","command":"node","args":[],"enabled":true})"},
      {"mcp server with args",
       written(McpServer{"id", "p1", "files", "node", {"a b", "\"q\""}, false},
               serialize_mcp_server),
       R"({"id":"id","projectId":"p1","name":"files","command":"node",)"
       R"("args":["a b","\"q\""],"enabled":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(Records, list_results_are_bracketed_without_white_space) {
  // An empty list is just the two brackets; entries are joined by a bare comma.
  EXPECT_EQ(write_list(std::vector<Session>{}, serialize_session), "[]");
  EXPECT_EQ(write_list(std::vector<Session>{{"a", "p", "t", "c", "u"}, {"b", "p", "t", "c", "u"}},
                       serialize_session),
            R"([{"id":"a","projectId":"p","title":"t","createdAt":"c","updatedAt":"u"},)"
            R"({"id":"b","projectId":"p","title":"t","createdAt":"c","updatedAt":"u"}])");
}

// One envelope per timestamp case; only the timestamp text differs between them.
TEST(Records, envelope_goes_out_with_a_sorted_payload_and_a_z_timestamp) {
  struct Case {
    UtcDateTime timestamp;
    const char* text;
  };
  // 2026-01-02T03:04:05Z is 1767323045 seconds after the epoch.
  const Case cases[] = {
      {{1767323045, 0}, "2026-01-02T03:04:05Z"},
      {{1767323045, 120000000}, "2026-01-02T03:04:05.120Z"},
      {{1767323045, 123400000}, "2026-01-02T03:04:05.123400Z"},
      {{1767323045, 1}, "2026-01-02T03:04:05.000000001Z"},
  };
  // The fraction takes the fewest of 0, 3, 6 or 9 digits that hold the nanoseconds exactly:
  // 120000000 gives .120, 123400000 gives .123400, 1 gives .000000001, and 0 gives no fraction.
  for (const Case& c : cases) {
    // Version 255 and sequence 18446744073709551615 are the largest values of their types; the
    // payload's keys come out as Z, a, b, É because byte order puts upper case before lower case
    // and the two-byte UTF-8 É after both, and objects nested inside arrays are sorted too.
    const EventEnvelope envelope{
        255,
        "tool.requested",
        "t1",
        "s1",
        "r1",
        18446744073709551615ull,
        c.timestamp,
        Json::parse(R"({"b":{"z":1,"a":[{"y":null,"x":-2.5}]},"a":"é\"","É":{},"Z":[]})")};
    EXPECT_EQ(written(envelope, serialize_event_envelope),
              std::string(R"({"version":255,"type":"tool.requested","taskId":"t1",)"
                          R"("sessionId":"s1","requestId":"r1","sequence":18446744073709551615,)"
                          R"("timestamp":")") +
                  c.text +
                  R"(","payload":{"Z":[],"a":"é\"","b":{"a":[{"x":-2.5,"y":null}],"z":1},"É":{}}})");
  }
  // All default fields: empty strings stay "", a zero timestamp writes the start of the epoch, and
  // a default Json writes null.
  const EventEnvelope zero{0, "", "", "", "", 0, {0, 0}, Json()};
  EXPECT_EQ(written(zero, serialize_event_envelope),
            R"({"version":0,"type":"","taskId":"","sessionId":"","requestId":"","sequence":0,)"
            R"("timestamp":"1970-01-01T00:00:00Z","payload":null})");
}

TEST(Records, approval_request_sorts_its_arguments) {
  // Both the top-level keys and the nested env object are out of order here, to show sorting at
  // every depth.
  const ApprovalRequest request{"c1",
                                "t1",
                                "shell",
                                Json::parse(R"({"timeout":5,"command":"ls -la","env":{"B":"1","A":"2"}})"),
                                "high",
                                "runs a shell command",
                                "/w/app"};
  EXPECT_EQ(written(request, serialize_approval_request),
            R"({"callId":"c1","taskId":"t1","toolName":"shell",)"
            R"("arguments":{"command":"ls -la","env":{"A":"2","B":"1"},"timeout":5},)"
            R"("risk":"high","reason":"runs a shell command","projectPath":"/w/app"})");
  ApprovalRequest no_arguments = request;
  // Arguments set to an empty object must still appear, as {}.
  no_arguments.arguments = Json::object();
  EXPECT_NE(written(no_arguments, serialize_approval_request).find(R"("arguments":{},)"),
            std::string::npos);
}

TEST(Records, message_as_a_free_value_lists_its_keys_in_byte_order) {
  const Message message{"m1", "s1", "assistant", "完成 \"ok\"", "2026-01-01T00:00:00+00:00"};
  // The same message written as a free value and as a record shows the two key orders side by
  // side.
  const Json value = message_to_value(message);
  EXPECT_EQ(to_json_text(value),
            R"({"content":"完成 \"ok\"","createdAt":"2026-01-01T00:00:00+00:00","id":"m1",)"
            R"("role":"assistant","sessionId":"s1"})");
  EXPECT_EQ(written(message, serialize_message),
            R"({"id":"m1","sessionId":"s1","role":"assistant","content":"完成 \"ok\"",)"
            R"("createdAt":"2026-01-01T00:00:00+00:00"})");
}

// Near misses in case, spelling, length and trailing space must all map to none.
TEST(Records, envelope_field_names_match_exactly) {
  struct Case {
    const char* key;
    std::optional<EventEnvelopeField> field;
  };
  const Case cases[] = {
      {"version", EventEnvelopeField::version},     {"type", EventEnvelopeField::type},
      {"taskId", EventEnvelopeField::task_id},      {"sessionId", EventEnvelopeField::session_id},
      {"requestId", EventEnvelopeField::request_id}, {"sequence", EventEnvelopeField::sequence},
      {"timestamp", EventEnvelopeField::timestamp}, {"payload", EventEnvelopeField::payload},
      {"TaskId", std::nullopt},                     {"task_id", std::nullopt},
      {"", std::nullopt},                           {"payload ", std::nullopt},
      {"typ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(visit_event_envelope_field(c.key), c.field) << c.key;
  // An embedded NUL makes a five-byte key, which must not match type.
  EXPECT_EQ(visit_event_envelope_field(std::string_view("type\0", 5)), std::nullopt);
  // The numbering is fixed: payload, the last of eight, is 7.
  EXPECT_EQ(static_cast<int>(EventEnvelopeField::payload), 7);
}

}  // namespace
}  // namespace quarrin
