// The envelope decoder on any frame text: never a crash; an accepted envelope, written out again,
// reads back the same; and it holds what a reference parse of the same text holds (the object's
// members, or the array's eight values). The reference check takes only well-formed UTF-8: a
// text frame is UTF-8 by the WebSocket protocol, and the decoder does not check the strings of
// the members that it skips.
#include "agent_client/envelope.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto envelope = quarrin::decode_event_envelope(text);
  if (!envelope) {
    if (envelope.error().message.empty()) fuzz::property_failed("a refusal without a text");
    return 0;
  }
  // Written out again (the timestamp in its Z form), it reads back as the same envelope.
  quarrin::Json written = {{"version", envelope->version},       {"type", envelope->type},
                           {"taskId", envelope->task_id},        {"sessionId", envelope->session_id},
                           {"requestId", envelope->request_id},  {"sequence", envelope->sequence},
                           {"timestamp", quarrin::format_rfc3339_z(envelope->timestamp)},
                           {"payload", envelope->payload}};
  auto again = quarrin::decode_event_envelope(quarrin::to_json_text(written));
  if (!again) fuzz::property_failed("written out, the envelope does not read back: " + again.error().message);
  if (!(*again == *envelope)) fuzz::property_failed("written out, the envelope reads back otherwise: " + fuzz::shown(written));
  // The skipped members need only be well-formed JSON (a lone surrogate escape is); where the
  // reference parser takes the whole text, it finds the same eight values.
  if (!quarrin::is_valid_utf8(text)) return 0;
  auto reference = quarrin::Json::parse(text, nullptr, false);
  if (reference.is_discarded()) return 0;
  auto member = [&](const char* name, std::size_t index) -> const quarrin::Json& {
    if (reference.is_array()) return reference.at(index);
    return reference.at(name);
  };
  bool same = member("version", 0) == envelope->version && member("type", 1) == envelope->type &&
              member("taskId", 2) == envelope->task_id && member("sessionId", 3) == envelope->session_id &&
              member("requestId", 4) == envelope->request_id && member("sequence", 5) == envelope->sequence &&
              member("payload", 7) == envelope->payload;
  if (!same) fuzz::property_failed("decoded envelope differs from the frame: " + fuzz::shown(reference));
  return 0;
}
