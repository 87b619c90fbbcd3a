// Reading one received text frame into an EventEnvelope, with the strict reader's exact texts.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "db/records.hpp"

namespace quarrin {

// One envelope given as an object (members in any order, unknown ones skipped, each of the eight
// exactly once) or as an array of its eight values; only white space may follow. Errors are the
// reader's "{what} at line L column C" texts, with no cause.
Result<EventEnvelope> decode_event_envelope(std::string_view text);

}  // namespace quarrin
