// The envelope timestamp reader. Years have one to four digits, or any number after an explicit
// sign; month, day and the time fields one or two; the fraction keeps its first nine digits.
#include "agent_client/envelope_time.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
// The largest year magnitude accepted; both the range check and the digit guard in number() use
// it.
constexpr std::int64_t kMaxYear = 262143;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of a year. Each 400-year era has
  // 146097 days, and negative years round toward minus infinity. Example: 1970-01-01 gives y 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Expects m in 1..12; the caller range-checks the month before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The remainder tests also hold for negative years, because a multiple leaves 0 in either sign.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  // White space is Unicode's, not ASCII's alone.
  std::size_t space_here() const { return white_space_length(text.substr(pos)); }
  void skip_space() {
    while (auto n = space_here()) pos += n;
  }
  // Expects one character.
  Result<void> expect(char c) {
    skip_space();
    if (at_end()) return fail(kTooShort);
    if (peek() != c) return fail(kInvalid);
    ++pos;
    return {};
  }
  // A number of min..max digits (after optional white space).
  Result<std::int64_t> number(std::size_t min, std::size_t max) {
    skip_space();
    std::int64_t value = 0;
    std::size_t count = 0;
    while (!at_end() && is_digit(peek()) && count < max) {
      // The check comes before the multiply, so the value stays below about ten times kMaxYear. An
      // over-long signed year therefore ends as out of range instead of overflowing.
      if (value > kMaxYear * 10) return fail(kOutOfRange);
      value = value * 10 + (peek() - '0');
      ++pos;
      ++count;
    }
    // With fewer than min digits, running out of text means too short and anything else means
    // invalid. A fifth unsigned year digit is left for expect('-') to refuse.
    if (count < min) return fail(at_end() ? kTooShort : kInvalid);
    return value;
  }
};

}  // namespace

// Reads the date, separator, time, fraction and offset in that order, then allows only white space
// to remain. Range and calendar checks come last, so a bad field followed by bad text reports the
// text error.
Result<UtcDateTime> parse_envelope_timestamp(std::string_view text) {
  Reader r{text};
  // Date.
  r.skip_space();
  if (r.at_end()) return fail(kTooShort);
  std::int64_t year = 0;
  if (r.peek() == '+' || r.peek() == '-') {
    bool negative = r.peek() == '-';
    ++r.pos;
    auto digits = r.number(1, SIZE_MAX);
    if (!digits) return fail(digits.error());
    year = negative ? -*digits : *digits;
  } else {
    auto digits = r.number(1, 4);
    if (!digits) return fail(digits.error());
    year = *digits;
  }
  if (auto ok = r.expect('-'); !ok) return fail(ok.error());
  auto month = r.number(1, 2);
  if (!month) return fail(month.error());
  if (auto ok = r.expect('-'); !ok) return fail(ok.error());
  auto day = r.number(1, 2);
  if (!day) return fail(day.error());

  // Separator: exactly one character, no white space before it.
  if (r.at_end()) return fail(kTooShort);
  char separator = r.peek();
  if (separator != 'T' && separator != 't' && separator != ' ') return fail(kInvalid);
  ++r.pos;

  // Time.
  auto hour = r.number(1, 2);
  if (!hour) return fail(hour.error());
  if (auto ok = r.expect(':'); !ok) return fail(ok.error());
  auto minute = r.number(1, 2);
  if (!minute) return fail(minute.error());
  if (auto ok = r.expect(':'); !ok) return fail(ok.error());
  auto second = r.number(1, 2);
  if (!second) return fail(second.error());
  std::uint32_t nanos = 0;
  // The fraction must follow the seconds directly; no white space is skipped before the point.
  if (!r.at_end() && r.peek() == '.') {
    ++r.pos;
    std::size_t digits = 0;
    // Each digit is worth a tenth of the one before: ".5" gives 500000000 ns. Digits after the
    // ninth are consumed but ignored.
    std::uint32_t scale = 100000000;
    while (!r.at_end() && is_digit(r.peek())) {
      if (digits < 9) {
        nanos += static_cast<std::uint32_t>(r.peek() - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++r.pos;
    }
    if (digits == 0) return fail(r.at_end() ? kTooShort : kInvalid);
  }

  // Offset.
  r.skip_space();
  if (r.at_end()) return fail(kTooShort);
  std::int64_t offset_seconds = 0;
  std::string_view rest = text.substr(r.pos);
  auto iequals3 = [](std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < 3; ++i) {
      char c = a[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != b[i]) return false;
    }
    return true;
  };
  if (rest[0] == 'Z' || rest[0] == 'z') {
    ++r.pos;
  } else if (rest.size() >= 3 && iequals3(rest, "UTC")) {
    r.pos += 3;
  } else {
    int sign = 0;
    if (rest[0] == '+') {
      sign = 1;
      r.pos += 1;
    } else if (rest[0] == '-') {
      sign = -1;
      r.pos += 1;
    } else if (rest.starts_with("\xe2\x88\x92")) {
      sign = -1;
      r.pos += 3;
    } else {
      return fail(kInvalid);
    }
    auto two_digits = [&](bool minutes) -> Result<int> {
      if (r.at_end()) return fail(kTooShort);
      if (!is_digit(r.peek())) return fail(kInvalid);
      int first = r.peek() - '0';
      // Minutes are refused as soon as their first digit is 6 or more. Hours are range-checked
      // only after the minutes have been read.
      if (minutes && first >= 6) return fail(kOutOfRange);
      ++r.pos;
      if (r.at_end()) return fail(kTooShort);
      if (!is_digit(r.peek())) return fail(kInvalid);
      int value = first * 10 + (r.peek() - '0');
      ++r.pos;
      return value;
    };
    auto hours = two_digits(false);
    if (!hours) return fail(hours.error());
    // Any run of colons and white space, or none, may separate hours from minutes, so "+0800" and
    // "+08 00" both read. With "+08" alone, the minutes fail as too short.
    while (!r.at_end()) {
      if (r.peek() == ':') ++r.pos;
      else if (auto n = r.space_here()) r.pos += n;
      else break;
    }
    auto minutes = two_digits(true);
    if (!minutes) return fail(minutes.error());
    if (*hours >= 24) return fail(kOutOfRange);
    // The offset is subtracted below: 00:30 at -01:00 gives -3600 here, and 1800 - (-3600) = 5400
    // seconds, which is 01:30 UTC.
    offset_seconds = sign * (*hours * 3600 + *minutes * 60);
  }
  r.skip_space();
  if (!r.at_end()) return fail(kTrailing);

  // Ranges, then the calendar.
  if (year < -kMaxYear || year > kMaxYear || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return fail(kOutOfRange);
  }
  if (static_cast<unsigned>(*day) > days_in_month(year, static_cast<unsigned>(*month))) return fail(kOutOfRange);
  std::int64_t seconds_of_day = *hour * 3600 + *minute * 60 + *second;
  if (*second == 60) {
    // A leap second: held as the 59th second with the nanoseconds above one second.
    seconds_of_day -= 1;
    // For example, 23:59:60 becomes second 86399 of the day with at least one billion nanoseconds.
    nanos += 1000000000u;
  }
  UtcDateTime result;
  result.seconds = days_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                   seconds_of_day - offset_seconds;
  result.nanos = nanos;
  // A date-time inside the range whose offset carries it outside exists nowhere in UTC.
  static const std::int64_t kFirst = days_from_civil(-kMaxYear, 1, 1) * 86400;
  static const std::int64_t kLast = days_from_civil(kMaxYear, 12, 31) * 86400 + 86399;
  if (result.seconds < kFirst || result.seconds > kLast) return fail(kImpossible);
  return result;
}

}  // namespace quarrin
