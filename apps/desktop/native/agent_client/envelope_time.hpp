// The lenient RFC 3339 reader for the timestamps of received envelopes.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace quarrin {

// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|UTC|±hh[:]mm)" with white space (Unicode's)
// allowed before numbers, '-' and ':' and around the offset; the result is in UTC, years
// -262143 to +262143. Errors: "input is out of range" (a field out of its range, a day the month
// does not have), "no possible date and time matching input" (the offset carries the time out of
// the years held), "input contains invalid characters", "premature end of input", "trailing
// input".
Result<UtcDateTime> parse_envelope_timestamp(std::string_view text);

}  // namespace quarrin
