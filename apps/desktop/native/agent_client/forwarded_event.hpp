// The text of an envelope as the run forwards it to the page ("agent-event"): bounded in bytes
// whatever the service sent, while the store keeps the whole envelope.
#pragma once

#include <cstddef>
#include <string>

#include "db/records.hpp"

namespace quarrin {

inline constexpr std::size_t kForwardedEventLimit = 4 * 1024 * 1024;
inline constexpr const char* kForwardedEventNote = "\n...[truncated at 4 MiB; the whole message remains in local SQLite]";

// The envelope's compact JSON text when it is at most `limit` bytes. Otherwise its longest text
// members (of the payload, the type and the request id), longest first, are cut at a character
// boundary and end with kForwardedEventNote, as few as bring the text within `limit`; a payload
// that cannot be brought within it so (many short members) goes as {"note", "truncated": true}.
// The payload stays one whole JSON object. `envelope` is the same afterwards: its long members
// are only lent to the cut for the writing, not copied.
std::string forwarded_event_text(EventEnvelope& envelope, std::size_t limit = kForwardedEventLimit);

}  // namespace quarrin
