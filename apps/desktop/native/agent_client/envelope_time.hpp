// The lenient RFC 3339 reader for the timestamps of received envelopes.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace quarrin {

// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|UTC|±hh[:]mm)" with white space allowed before
// numbers, '-' and ':' and around the offset; the result is in UTC. Errors: "input is out of
// range", "no possible date and time matching input", "input contains invalid characters",
// "premature end of input", "trailing input".
Result<UtcDateTime> parse_envelope_timestamp(std::string_view text);

}  // namespace quarrin
