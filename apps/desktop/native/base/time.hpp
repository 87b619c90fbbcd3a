// UTC date-times: one value type and its two text forms.
// Stored times end in "+00:00"; times sent to the service and forwarded envelopes end in "Z".
// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin {

struct UtcDateTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // within the second; 1e9 and above marks a leap second

  static UtcDateTime now();
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

// "2026-01-02T03:04:05.120+00:00"
std::string format_rfc3339_offset(const UtcDateTime& time);
// "2026-01-02T03:04:05.120Z"
std::string format_rfc3339_z(const UtcDateTime& time);
// The current time in the stored form.
std::string now_rfc3339();

// Parses RFC 3339 ("T" or "t" or " " between date and time, "Z"/"z" or a numeric offset,
// any number of fraction digits up to 9 kept); the result is in UTC. None when malformed.
std::optional<UtcDateTime> parse_rfc3339(std::string_view text);

}  // namespace quarrin
