// UTC date-times: civil-date arithmetic of our own, RFC 3339 text in both forms.
#include "base/time.hpp"

#include <chrono>
#include <cstdio>

namespace quarrin {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 to a proleptic Gregorian date (Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01 so each year ends with February's leap day; eras are 400-year
  // cycles of 146097 days, floored for negative days. Example: z = 0 gives era 4, doe 135080, yoe
  // 369, doy 306, mp 10, so 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of the era, 0..399, with the cycle's leap days taken out before dividing by 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, where 153 days cover five months.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count in the previous March-based year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1..12; parse_rfc3339 checks the month before this runs.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

std::string format(const UtcDateTime& time, const char* offset) {
  std::int64_t days = time.seconds / kSecondsPerDay;
  std::int64_t rest = time.seconds % kSecondsPerDay;
  // Division truncates toward zero, so negative times are floored here. For example, -1 s gives
  // days -1 and rest 86399, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  unsigned hour = static_cast<unsigned>(rest / 3600);
  unsigned minute = static_cast<unsigned>(rest / 60 % 60);
  unsigned second = static_cast<unsigned>(rest % 60);
  std::uint32_t nanos = time.nanos;
  // A leap second comes back out as second 60.
  if (nanos >= 1'000'000'000) {  // leap second
    second += 1;
    nanos -= 1'000'000'000;
  }
  char buffer[64];
  int n;
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
  } else {
    // Years outside 0..9999 get a sign and at least four digits: -1 gives "-0001", 10000 gives
    // "+10000".
    n = std::snprintf(buffer, sizeof buffer, "%+05lld", static_cast<long long>(year));
  }
  std::string out(buffer, static_cast<std::size_t>(n));
  n = std::snprintf(buffer, sizeof buffer, "-%02u-%02uT%02u:%02u:%02u", month, day, hour, minute,
                    second);
  out.append(buffer, static_cast<std::size_t>(n));
  // Writes the fewest digits of 3, 6 or 9 that lose nothing: 120000000 ns gives ".120", 5000 ns
  // gives ".000005".
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    n = std::snprintf(buffer, sizeof buffer, ".%03u", nanos / 1'000'000);
    out.append(buffer, static_cast<std::size_t>(n));
  } else if (nanos % 1'000 == 0) {
    n = std::snprintf(buffer, sizeof buffer, ".%06u", nanos / 1'000);
    out.append(buffer, static_cast<std::size_t>(n));
  } else {
    n = std::snprintf(buffer, sizeof buffer, ".%09u", nanos);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  out += offset;
  return out;
}

// Fails, rather than reading past the end, when fewer than `count` characters remain.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

UtcDateTime UtcDateTime::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return UtcDateTime{seconds, static_cast<std::uint32_t>(rest)};
}

std::string format_rfc3339_offset(const UtcDateTime& time) { return format(time, "+00:00"); }
std::string format_rfc3339_z(const UtcDateTime& time) { return format(time, "Z"); }
std::string now_rfc3339() { return format_rfc3339_offset(UtcDateTime::now()); }

std::optional<UtcDateTime> parse_rfc3339(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  // Each digits() call checks its own bounds; the size check guards the separator reads at 4, 7,
  // 10, 13 and 16.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day))
    return std::nullopt;
  char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second))
    return std::nullopt;
  // Short-circuiting keeps days_in_month() from being called with a month outside 1..12. Second 60
  // is allowed as a leap second.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // The first fraction digit is worth 10^8 ns. Digits past the ninth meet scale 0 and add
    // nothing, for example ".12" gives 120000000.
    std::size_t start = i, scale = 100'000'000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += static_cast<std::uint32_t>((text[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  // A zone, "Z" or a numeric offset, is required.
  if (i >= text.size()) return std::nullopt;
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    unsigned oh, om;
    // The check on i + 3 guards the read of the colon; digits() bounds the rest.
    if (!digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !digits(text, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Subtracted below to get UTC: 01:00:00+02:00 becomes 23:00:00 on the previous day.
    offset_seconds = (text[i] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // Stored as 59 plus 10^9 ns, which format() turns back into :60.
  if (second == 60) {  // a leap second is carried in the nanoseconds
    second = 59;
    nanos += 1'000'000'000;
  }
  std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                         minute * 60 + second - offset_seconds;
  return UtcDateTime{seconds, nanos};
}

}  // namespace quarrin
