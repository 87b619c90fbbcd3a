// The envelope decoder: the record reader of base/json_reader.hpp over the eight fields, with
// the lenient timestamp reader for "timestamp".
#include "agent_client/envelope.hpp"

#include "agent_client/envelope_time.hpp"
#include "base/json_reader.hpp"

namespace quarrin {

Result<EventEnvelope> decode_event_envelope(std::string_view text) {
  return parse_json(text, [](JsonReader& reader) -> Result<EventEnvelope> {
    EventEnvelope envelope;
    // Makes one string reader per target member. The returned lambda holds a reference to that
    // member of envelope, which lives for the whole parse.
    auto text_field = [](std::string& out) {
      return [&out](JsonReader& r) { return r.read_string_into(out); };
    };
    // Array-form elements are taken in this table's order, as the tests' array form shows, so
    // reordering the table changes what an array means.
    const JsonReader::Field fields[] = {
        {"version",
         [&](JsonReader& r) -> Result<void> {
           auto value = r.read_u8();
           if (!value) return fail(value.error());
           envelope.version = *value;
           return {};
         }},
        {"type", text_field(envelope.type)},
        {"taskId", text_field(envelope.task_id)},
        {"sessionId", text_field(envelope.session_id)},
        {"requestId", text_field(envelope.request_id)},
        {"sequence",
         [&](JsonReader& r) -> Result<void> {
           auto value = r.read_u64();
           if (!value) return fail(value.error());
           envelope.sequence = *value;
           return {};
         }},
        {"timestamp",
         [&](JsonReader& r) -> Result<void> {
           auto value = r.read_string("an RFC 3339 formatted date and time string");
           if (!value) return fail(value.error());
           auto time = parse_envelope_timestamp(*value);
           // The timestamp reader's message is given the current position so that it reads like
           // the other fields' errors.
           if (!time) return fail(r.error_here(time.error().message));
           envelope.timestamp = *time;
           return {};
         }},
        {"payload",
         [&](JsonReader& r) -> Result<void> {
           // Any JSON value is kept as the payload, null included; the reader refuses nesting past
           // its recursion limit.
           auto value = r.read_value();
           if (!value) return fail(value.error());
           envelope.payload = std::move(*value);
           return {};
         }},
    };
    // This name is the one that appears in type and length errors, such as "expected struct
    // EventEnvelope".
    if (auto ok = reader.read_record("struct EventEnvelope", fields); !ok) return fail(ok.error());
    return envelope;
  });
}

}  // namespace quarrin
