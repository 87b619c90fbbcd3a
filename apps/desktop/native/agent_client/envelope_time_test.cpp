// Every text of the envelope timestamp reader, and the white space it skips.
#include <gtest/gtest.h>

#include <string>

#include "agent_client/envelope_time.hpp"

namespace quarrin {
namespace {

// Each case runs the reader once and compares one string: the result formatted back as UTC when it
// parses, or the error message when it does not. One table therefore covers the accepted forms and
// every error text the header names. Fields are checked before the offset is applied, so "day 0"
// or "hour 24" is out of range. By contrast, "+262143-12-31T23:59:59-00:01" is itself the last
// held instant, and its minus-one-minute offset puts UTC one minute later, past the year range: no
// possible date.
TEST(EnvelopeTimestamp, gives_each_reader_text_for_the_input_that_causes_it) {
  struct Case {
    const char* name;
    std::string text;
    const char* result;  // the forwarded UTC form, or the error text
  };
  // The end-of-input cases show what the reader still expects: after "+08" or "+08:" the offset
  // minutes are missing, so the input ends early. A second offset, or text after "Z", is only
  // reported once a whole timestamp has been read, so it counts as trailing input. "no seconds" is
  // an invalid character because 'Z' stands where ':' is required.
  const Case cases[] = {
      {"30 February", "2024-02-30T08:00:00Z", "input is out of range"},
      {"29 February of a common year", "2025-02-29T08:00:00Z", "input is out of range"},
      {"31 April", "2025-04-31T08:00:00Z", "input is out of range"},
      {"29 February of a leap year", "2000-02-29T08:00:00Z", "2000-02-29T08:00:00Z"},
      {"day 0", "2025-03-00T08:00:00Z", "input is out of range"},
      {"day 32", "2025-03-32T08:00:00Z", "input is out of range"},
      {"month 0", "2025-00-01T08:00:00Z", "input is out of range"},
      {"hour 24", "2025-03-01T24:00:00Z", "input is out of range"},
      {"minute 60", "2025-03-01T08:60:00Z", "input is out of range"},
      {"second 61", "2025-03-01T08:00:61Z", "input is out of range"},
      {"leap second", "2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
      {"offset minutes 60", "2025-03-01T08:00:00+08:60", "input is out of range"},
      {"offset of 24 hours", "2025-03-01T08:00:00-24:00", "input is out of range"},
      {"year past the range", "+262144-01-01T00:00:00Z", "input is out of range"},
      {"last instant of the range", "+262143-12-31T23:59:59Z", "+262143-12-31T23:59:59Z"},
      {"offset carries past the range", "+262143-12-31T23:59:59-00:01", "no possible date and time matching input"},
      {"offset carries before the range", "-262143-01-01T00:00:00+00:01", "no possible date and time matching input"},
      {"separator", "2025-03-01X08:00:00Z", "input contains invalid characters"},
      {"no seconds", "2025-03-01T08:00Z", "input contains invalid characters"},
      {"point without digits", "2025-03-01T08:00:00.Z", "input contains invalid characters"},
      {"letter in a number", "2025-0a-01T08:00:00Z", "input contains invalid characters"},
      {"unknown offset", "2025-03-01T08:00:00 GMT", "input contains invalid characters"},
      {"blank after the offset sign", "2025-03-01T08:00:00+ 08:00", "input contains invalid characters"},
      {"zero-width space is not white space", "2025-03-01T08:00:00Z\xe2\x80\x8b", "trailing input"},
      {"byte order mark is not white space", "\xef\xbb\xbf" "2025-03-01T08:00:00Z", "input contains invalid characters"},
      {"empty", "", "premature end of input"},
      {"only white space", " \xc2\xa0\xe3\x80\x80", "premature end of input"},
      {"date alone", "2025-03-01", "premature end of input"},
      {"no offset", "2025-03-01T08:00:00", "premature end of input"},
      {"offset hours alone", "2025-03-01T08:00:00+08", "premature end of input"},
      {"offset hours and colon", "2025-03-01T08:00:00+08:", "premature end of input"},
      {"a second offset", "2025-03-01T08:00:00+08:00+01:00", "trailing input"},
      {"text after the offset", "2025-03-01T08:00:00Z x", "trailing input"},
  };
  for (const auto& c : cases) {
    auto time = parse_envelope_timestamp(c.text);
    // The case name is streamed into the failure message so that a failing row can be found in the
    // table.
    EXPECT_EQ(time ? format_rfc3339_z(*time) : time.error().message, c.result) << c.name;
  }
}

// Every case is 08:00 at offset +08:00, which is 00:00 UTC. Only the kind and place of white space
// change, so any difference in the result comes from how blanks are skipped.
TEST(EnvelopeTimestamp, skips_unicode_white_space_wherever_it_skips_blanks) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"no-break space around", "\xc2\xa0" "2025-03-01T08:00:00+08:00\xc2\xa0"},
      {"ideographic space around", "\xe3\x80\x80" "2025-03-01T08:00:00+08:00\xe3\x80\x80"},
      {"next line and line separator", "\xc2\x85" "2025-03-01T08:00:00+08:00\xe2\x80\xa8"},
      {"em space before numbers and signs", "2025\xe2\x80\x83-\xe2\x80\x83" "03-01T\xe2\x80\x83" "08:00:00+08:00"},
      {"narrow no-break space before the offset", "2025-03-01T08:00:00\xe2\x80\xaf+08:00"},
      {"ogham space mark between offset hours and minutes", "2025-03-01T08:00:00+08\xe1\x9a\x80" "00"},
      {"form feed and vertical tab", "\f2025-03-01T08:00:00+08:00\v"},
  };
  for (const auto& c : cases) {
    auto time = parse_envelope_timestamp(c.text);
    EXPECT_EQ(time ? format_rfc3339_z(*time) : time.error().message, "2025-03-01T00:00:00Z") << c.name;
  }
}

}  // namespace
}  // namespace quarrin
