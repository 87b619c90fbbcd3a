// The forwarded form of an envelope: its text measured, and when too long written again with its
// longest texts cut. The walk over the payload is iterative (a payload may be 127 levels deep).
#include "agent_client/forwarded_event.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace quarrin {

namespace {

std::string envelope_text(const EventEnvelope& envelope) {
  std::string out;
  serialize_event_envelope(out, envelope);
  return out;
}

// Every text of the envelope that a cut may shorten: the payload's strings, the type, the request id.
std::vector<std::string*> texts_of(EventEnvelope& envelope) {
  std::vector<std::string*> texts{&envelope.type, &envelope.request_id};
  std::vector<Json*> pending{&envelope.payload};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      texts.push_back(value->get_ptr<std::string*>());
    } else if (value->is_structured()) {
      for (auto& child : *value) pending.push_back(&child);
    }
  }
  return texts;
}

// The first `keep` bytes of `text`, cut back to a character boundary, followed by the note; made
// at its final size at once (a 4 MiB text is not copied again to append the note).
std::string cut_with_note(const std::string& text, std::size_t keep) {
  const std::string_view kept = cut_at_char_boundary(text, keep);
  const std::string_view note = kForwardedEventNote;
  std::string cut;
  cut.reserve(kept.size() + note.size());
  cut.append(kept).append(note);
  return cut;
}

}  // namespace

std::string forwarded_event_text(EventEnvelope& envelope, std::size_t limit) {
  // The JSON form of a text is at least as long as the text: when the texts alone are over the
  // budget, the whole envelope is not written just to be measured (a message may be 64 MiB).
  auto texts = texts_of(envelope);
  std::size_t text_bytes = 0;
  for (const std::string* member : texts) text_bytes += member->size();
  std::size_t excess = 0;
  std::string text;
  if (text_bytes > limit) {
    excess = text_bytes - limit;
  } else {
    text = envelope_text(envelope);
    if (text.size() <= limit) return text;
    excess = text.size() - limit;
    std::string().swap(text);
  }

  // Removing k bytes of a text shortens its JSON form by at least k; the note lengthens it by
  // its own JSON form's length.
  const std::size_t note_cost = to_json_text(Json(kForwardedEventNote)).size() - 2;
  std::stable_sort(texts.begin(), texts.end(), [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  std::vector<std::pair<std::string*, std::string>> lent;  // each cut text with its whole value
  for (std::string* member : texts) {
    if (excess == 0 || member->size() <= 2 * note_cost) break;
    const std::size_t removed = std::min(member->size(), excess + note_cost);
    std::string cut = cut_with_note(*member, member->size() - removed);
    lent.emplace_back(member, std::move(*member));
    *member = std::move(cut);
    const std::size_t gained = removed - note_cost;
    excess = excess > gained ? excess - gained : 0;
  }
  text = envelope_text(envelope);
  // The texts' own length was only a lower bound of the excess (escapes, the other members): the
  // texts cut so far are cut again by what is still over, now measured.
  for (auto& entry : lent) {
    if (text.size() <= limit) break;
    std::string* member = entry.first;
    const std::size_t over = text.size() - limit;
    const std::size_t kept = member->size() - std::string_view(kForwardedEventNote).size();
    if (kept == 0) continue;
    *member = cut_with_note(*member, kept > over ? kept - over : 0);
    text = envelope_text(envelope);
  }
  if (text.size() > limit) {
    // Too many short members: the payload gives way to the note alone.
    Json payload = Json{{"note", kForwardedEventNote}, {"truncated", true}};
    std::swap(envelope.payload, payload);
    text = envelope_text(envelope);
    std::swap(envelope.payload, payload);
  }
  for (auto it = lent.rbegin(); it != lent.rend(); ++it) *it->first = std::move(it->second);
  return text;
}

}  // namespace quarrin
