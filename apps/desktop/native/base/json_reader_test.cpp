// Tests of the strict reader: its messages and positions, both record forms, skipping, depth.
#include <gtest/gtest.h>

#include "base/json_reader.hpp"

namespace quarrin {
namespace {

// Two members, a string and a u8, so the tests can reach both string faults and the u8 range
// checks.
struct Pair {
  std::string a;
  std::uint8_t b = 0;
};

// Reads the record from whatever reader it is handed and never calls finish, so the same function
// serves as a whole text (through parse_pair) and as a member or element of Outer. Each field's
// error is passed up unchanged, so the message and position are the reader's own.
Result<Pair> read_pair(JsonReader& reader) {
  Pair pair;
  JsonReader::Field fields[] = {
      {"a", [&](JsonReader& r) { return r.read_string_into(pair.a); }},
      {"b",
       [&](JsonReader& r) -> Result<void> {
         // read_u8 refuses 256 and -1 as invalid values and any float, including -0, as an invalid
         // type; b is only assigned on success.
         auto value = r.read_u8();
         if (!value) return fail(value.error());
         pair.b = *value;
         return {};
       }},
  };
  if (auto ok = reader.read_record("struct Pair", fields); !ok) return fail(ok.error());
  return pair;
}

// parse_json adds the trailing-text check, which is what turns a third array element or a second
// value into "trailing characters".
Result<Pair> parse_pair(std::string_view text) { return parse_json(text, read_pair); }

TEST(JsonReader, reads_a_record_as_an_object_or_an_array) {
  for (std::string_view text : {R"({"b":7,"a":"x\u00e9"})", R"(["x\u00e9",7])",
                                R"( {"extra":{"deep":[1,{"k":null}]},"a":"x\u00e9","b":7} )",
                                R"({"A":1,"a":"x\u00e9","\u0062":7})"}) {
    auto pair = parse_pair(text);
    ASSERT_TRUE(pair) << text << ": " << pair.error().message;
    EXPECT_EQ(pair->a, "x\xC3\xA9");
    EXPECT_EQ(pair->b, 7);
  }
}

TEST(JsonReader, messages_and_positions) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Columns count bytes up to what was consumed. In {"a":"x","a":... the duplicate is reported at
  // 12, the second key's closing quote. A missing field is reported after the closing brace, and
  // with {} it names a, the first declared field. Type errors point past the whole found value:
  // "abc" ends at 5. The one exception is an empty or blank text, which reports the end, column 0
  // on an empty line.
  const Case cases[] = {
      {"missing", R"({"a":"x"})", "missing field `b` at line 1 column 9"},
      {"missing_first_in_order", R"({})", "missing field `a` at line 1 column 2"},
      {"missing_on_line_3", "{\n\"a\":\"x\"\n}", "missing field `b` at line 3 column 1"},
      {"duplicate", R"({"a":"x","a":"y","b":1})", "duplicate field `a` at line 1 column 12"},
      {"wrong_type", R"({"a":1,"b":1})", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"string_for_record", R"("abc")", "invalid type: string \"abc\", expected struct Pair at line 1 column 5"},
      {"null_for_record", "null", "invalid type: null, expected struct Pair at line 1 column 4"},
      {"map_for_string", R"({"a":{},"b":1})", "invalid type: map, expected a string at line 1 column 5"},
      {"u8_too_big", R"({"a":"x","b":256})", "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {"u8_negative", R"({"a":"x","b":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 15"},
      {"u8_float", R"({"a":"x","b":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 16"},
      {"u8_minus_zero", R"({"a":"x","b":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 15"},
      {"short_array", R"(["x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {"empty_array", R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {"long_array", R"(["x",1,2])", "trailing characters at line 1 column 8"},
      {"array_trailing_comma", R"(["x",1,])", "trailing comma at line 1 column 8"},
      {"trailing_characters", R"({"a":"x","b":1} x)", "trailing characters at line 1 column 17"},
      {"two_values", R"({"a":"x","b":1}{})", "trailing characters at line 1 column 16"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"object_trailing_comma", R"({"a":"x",})", "trailing comma at line 1 column 10"},
      {"missing_colon", R"({"a" "x"})", "expected `:` at line 1 column 6"},
      {"key_not_string", R"({1:2})", "key must be a string at line 1 column 2"},
      {"eof_in_object", R"({"a":"x")", "EOF while parsing an object at line 1 column 8"},
      {"eof_in_string", R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
      {"bad_escape", R"({"a":"\q"})", "invalid escape at line 1 column 8"},
      {"lone_surrogate", R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {"control_character", "{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"bad_ident", R"({"a":nul})", "expected ident at line 1 column 9"},
      {"leading_zero", R"({"a":"x","b":01})", "invalid number at line 1 column 15"},
      {"bad_value_in_skipped", R"({"z":[1,?],"a":"x","b":1})", "expected value at line 1 column 9"},
  };
  // Every failure must also carry no cause, not just the right message.
  for (const auto& c : cases) {
    auto pair = parse_pair(c.text);
    ASSERT_FALSE(pair) << c.name;
    EXPECT_EQ(pair.error().message, c.message) << c.name;
    EXPECT_EQ(pair.error().cause, nullptr) << c.name;
  }
}

// Nests Pair so the tests can show that an inner record's faults name struct Pair and its own
// position, not the outer record's.
struct Outer {
  std::string id;
  Pair pair;
};

Result<Outer> parse_outer(std::string_view text) {
  // The field for pair calls read_pair on the same reader, so the inner record may take either
  // form whatever form Outer takes.
  return parse_json(text, [](JsonReader& reader) -> Result<Outer> {
    Outer outer;
    JsonReader::Field fields[] = {
        {"id", [&](JsonReader& r) { return r.read_string_into(outer.id); }},
        {"pair",
         [&](JsonReader& r) -> Result<void> {
           auto pair = read_pair(r);
           if (!pair) return fail(pair.error());
           outer.pair = std::move(*pair);
           return {};
         }},
    };
    if (auto ok = reader.read_record("struct Outer", fields); !ok) return fail(ok.error());
    return outer;
  });
}

TEST(JsonReader, nested_records_read_in_either_form_and_report_their_own_faults) {
  // An object holding an array-form Pair, then an array holding an object-form Pair with its
  // members reversed.
  for (std::string_view text : {R"({"pair":["x",1],"id":"o"})", R"(["o",{"b":1,"a":"x"}])"}) {
    auto outer = parse_outer(text);
    ASSERT_TRUE(outer) << text << ": " << outer.error().message;
    EXPECT_EQ(outer->id, "o");
    EXPECT_EQ(outer->pair.a, "x");
    EXPECT_EQ(outer->pair.b, 1);
  }
  struct Case {
    const char* text;
    const char* message;
  };
  // The first case fails at 26, the inner closing brace, because the missing b is found when the
  // inner object ends, before Outer's own brace.
  const Case cases[] = {
      {R"({"id":"o","pair":{"a":"x"}})", "missing field `b` at line 1 column 26"},
      {R"({"id":"o","pair":null})", "invalid type: null, expected struct Pair at line 1 column 21"},
      {R"({"id":"o","pair":["x"]})",
       "invalid length 1, expected struct Pair with 2 elements at line 1 column 22"},
      {R"({"id":"o"})", "missing field `pair` at line 1 column 10"},
      {R"(["o"])", "invalid length 1, expected struct Outer with 2 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto outer = parse_outer(c.text);
    ASSERT_FALSE(outer) << c.text;
    EXPECT_EQ(outer.error().message, c.message) << c.text;
  }
}

// The message shows the shortest digits that round-trip and keeps ".0" on whole numbers up to
// 1e15; from 1e16 it switches to an exponent. Integers one past u64's max or one below i64's min
// become floats. The column is text.size() - 1, the number's last byte, just before the closing
// brace.
TEST(JsonReader, floats_in_messages_use_the_shortest_digits_and_an_exponent_past_16_places) {
  struct Case {
    const char* number;
    const char* shown;
  };
  const Case cases[] = {
      {"1.0", "1.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1e20", "1e20"},
      {"123.456", "123.456"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"-1.5e-7", "-1.5e-7"},
      {"2.5E300", "2.5e300"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"0e99999999999", "0.0"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"a":"x","b":)") + c.number + "}";
    auto pair = parse_pair(text);
    ASSERT_FALSE(pair) << c.number;
    EXPECT_EQ(pair.error().message, std::string("invalid type: floating point `") + c.shown +
                                        "`, expected u8 at line 1 column " +
                                        std::to_string(text.size() - 1))
        << c.number;
  }
}

// 1e400 is parsed whole and then refused, at column 18, its last digit.
TEST(JsonReader, numbers_too_large_are_refused_and_numbers_too_small_become_zero) {
  auto big = parse_pair(R"({"a":"x","b":1e400})");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "number out of range at line 1 column 18");
  // An exponent past the 32-bit range is refused at the digit that leaves it.
  auto huge_exponent = parse_pair(R"({"a":"x","b":1e99999999999})");
  ASSERT_FALSE(huge_exponent);
  EXPECT_EQ(huge_exponent.error().message, "number out of range at line 1 column 25");

  // Underflow is not an error: the written-out value and 1e-400 become 0.0, -1e-400 keeps its sign
  // as -0.0, and 5e-324, the smallest subnormal double, survives.
  std::string written_out = "0." + std::string(400, '0') + "1";
  auto small = parse_json("[" + written_out + ",1e-400,-1e-400,1e-99999999999,5e-324]",
                          [](JsonReader& r) { return r.read_value(); });
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(to_json_text(*small), "[0.0,0.0,-0.0,0.0,5e-324]");
}

TEST(JsonReader, skipped_members_are_checked_for_syntax_only) {
  // What a read value refuses but a skipped one lets through.
  for (std::string text : {R"({"z":"\udc00","a":"x","b":1})", R"({"z":"\ud800x","a":"x","b":1})",
                           R"({"z":[1e400,-1e99999999999],"a":"x","b":1})",
                           "{\"z\":\"\xFF\xFE\",\"a\":\"x\",\"b\":1}"}) {
    auto pair = parse_pair(text);
    EXPECT_TRUE(pair) << text << ": " << pair.error().message;
  }
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Skipping still checks syntax, and its texts differ from the read path: a trailing comma gives
  // "expected value" in a list and "key must be a string" in an object, where a read record says
  // "trailing comma".
  const Case cases[] = {
      {"control_character", "{\"z\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"bad_escape", R"({"z":"\x"})", "invalid escape at line 1 column 8"},
      {"short_hex_escape", R"({"z":"\u12)", "EOF while parsing a string at line 1 column 10"},
      {"sign_alone", R"({"z":-})", "invalid number at line 1 column 7"},
      {"sign_at_end", R"({"z":-)", "invalid number at line 1 column 6"},
      {"point_at_end", R"({"z":1.)", "invalid number at line 1 column 7"},
      {"empty_exponent", R"({"z":1e})", "invalid number at line 1 column 8"},
      {"leading_zero", R"({"z":012})", "invalid number at line 1 column 7"},
      {"trailing_comma_in_list", R"({"z":[1,]})", "expected value at line 1 column 9"},
      {"trailing_comma_in_object", R"({"z":{"k":1,}})", "key must be a string at line 1 column 13"},
      {"eof_in_list", R"({"z":[1)", "EOF while parsing a list at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto pair = parse_pair(c.text);
    ASSERT_FALSE(pair) << c.name;
    EXPECT_EQ(pair.error().message, c.message) << c.name;
  }
}

TEST(JsonReader, strings_in_messages_are_quoted_with_escapes) {
  auto pair = parse_pair(R"("a\u0000b\"\n")");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message,
            R"(invalid type: string "a\0b\"\n", expected struct Pair at line 1 column 14)");
}

// peek_kind must consume only white space; skip_value succeeding right after it proves the value
// itself was left in place. "+1" is Invalid because a JSON number cannot start with a plus sign.
TEST(JsonReader, peek_kind_names_the_next_value_and_consumes_only_white_space) {
  struct Case {
    const char* text;
    JsonReader::Kind kind;
  };
  const Case cases[] = {
      {" null", JsonReader::Kind::Null},     {"\ttrue", JsonReader::Kind::Boolean},
      {"false", JsonReader::Kind::Boolean},  {"-1", JsonReader::Kind::Number},
      {"7", JsonReader::Kind::Number},       {"\"s\"", JsonReader::Kind::String},
      {"[]", JsonReader::Kind::Array},       {"{}", JsonReader::Kind::Object},
      {" \n", JsonReader::Kind::End},        {"+1", JsonReader::Kind::Invalid},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    EXPECT_EQ(reader.peek_kind(), c.kind) << c.text;
    if (c.kind != JsonReader::Kind::End && c.kind != JsonReader::Kind::Invalid) {
      EXPECT_TRUE(reader.skip_value()) << c.text;
    }
  }
}

TEST(JsonReader, free_values_stop_at_the_depth_limit_and_skipped_values_do_not) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 127 nested arrays are accepted; the 128th '[' at column 128 is refused.
  auto ok = parse_json(nested(127), [](JsonReader& r) { return r.read_value(); });
  EXPECT_TRUE(ok);
  auto deep = parse_json(nested(128), [](JsonReader& r) { return r.read_value(); });
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");

  // Inside a record the record itself is the first level.
  auto in_record = parse_json("{\"a\":\"x\",\"b\":1,\"p\":" + nested(200) + "}", [](JsonReader& r) {
    Json payload;
    JsonReader::Field fields[] = {
        {"p", [&](JsonReader& f) -> Result<void> {
           auto value = f.read_value();
           if (!value) return fail(value.error());
           payload = std::move(*value);
           return {};
         }}};
    return r.read_record("struct P", fields);
  });
  ASSERT_FALSE(in_record);
  EXPECT_EQ(in_record.error().message, "recursion limit exceeded at line 1 column 146");

  // A skipped value 100000 levels deep passes, because skipping neither recurses nor counts depth.
  auto skipped = parse_pair("{\"z\":" + nested(100000) + ",\"a\":\"x\",\"b\":1}");
  EXPECT_TRUE(skipped) << skipped.error().message;
}

TEST(JsonReader, free_values_keep_numbers_strings_and_the_last_repeated_key) {
  // 1e400 is refused at column 53, its last digit, before the x could be reported as trailing.
  auto value = parse_json(R"({"b":[18446744073709551615,-9223372036854775808,1e400x]})",
                          [](JsonReader& r) { return r.read_value(); });
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "number out of range at line 1 column 53");

  // The test expects u64's max and i64's min to stay integers, the surrogate pair to join into one
  // four-byte character, 1e5 to come back as the float 100000.0, and the second b to replace the
  // first.
  value = parse_json(R"({"b":1,"a":"\ud83d\ude00","b":[18446744073709551615,-5,0.25,1e5]})",
                     [](JsonReader& r) { return r.read_value(); });
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(to_json_text(*value), "{\"a\":\"\xF0\x9F\x98\x80\",\"b\":[18446744073709551615,-5,0.25,100000.0]}");
}

TEST(JsonReader, sequences_and_optional_texts) {
  std::vector<std::optional<std::string>> items;
  auto ok = parse_json(R"([null,"x"])", [&](JsonReader& r) {
    return r.read_sequence([&](JsonReader& e) -> Result<void> {
      // null gives an empty optional rather than a type error.
      auto item = e.read_optional_string();
      if (!item) return fail(item.error());
      items.push_back(*item);
      return {};
    });
  });
  ASSERT_TRUE(ok);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0]);
  EXPECT_EQ(items[1], "x");
  // Unlike a record's type error, which points past the found value, a sequence refused as a map
  // reports column 0, before the opening brace.
  auto not_seq = parse_json(R"({"a":1})", [&](JsonReader& r) {
    return r.read_sequence([](JsonReader& e) { return e.skip_value(); });
  });
  ASSERT_FALSE(not_seq);
  EXPECT_EQ(not_seq.error().message, "invalid type: map, expected a sequence at line 1 column 0");
}


// The texts of every \u fault, read as a free value and as a record's string, in both ways of
// naming a lone surrogate: only those two texts differ, and at the same position.
TEST(JsonReader, lone_surrogates_are_named_in_either_text_and_other_escape_faults_read_the_same) {
  struct Case {
    const char* name;
    std::string text;
    std::string serde;  // null: the text is read
    std::string plain;  // empty: as serde
  };
  // The Plain text; each case's message appends its position to it.
  const std::string lone = R"(invalid \u escape: lone surrogate)";
  const Case cases[] = {
      {"leading half, then the quote", R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9",
       lone + " at line 1 column 9"},
      {"leading half, then another escape", R"(["\ud800\t"])", "unexpected end of hex escape at line 1 column 10",
       lone + " at line 1 column 10"},
      {"leading half, then no trailing half", R"(["\ud800\u0041"])",
       "lone leading surrogate in hex escape at line 1 column 14", lone + " at line 1 column 14"},
      {"trailing half alone", R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8",
       lone + " at line 1 column 8"},
      {"not hex", R"(["\u12g4"])", "invalid escape at line 1 column 8", ""},
      {"not hex in the trailing half", R"(["\ud800\udcxx"])", "invalid escape at line 1 column 14", ""},
      {"unknown escape", R"(["\a"])", "invalid escape at line 1 column 4", ""},
      {"cut short", R"(["\u12)", "EOF while parsing a string at line 1 column 6", ""},
      {"cut short after the leading half", R"(["\ud800)", "EOF while parsing a string at line 1 column 8", ""},
      {"a pair", R"(["\ud83d\ude00"])", "null", ""},
  };
  // Each case is read twice, as a free value and as a string element, under both SurrogateText
  // choices; the two paths must agree on message and position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto surrogates : {JsonReader::SurrogateText::Serde, JsonReader::SurrogateText::Plain}) {
      const bool plain = surrogates == JsonReader::SurrogateText::Plain;
      const std::string& expected = plain && !c.plain.empty() ? c.plain : c.serde;
      JsonReader as_value(c.text, surrogates);
      auto value = as_value.read_value();
      JsonReader as_string(c.text, surrogates);
      auto string = as_string.read_sequence([](JsonReader& e) -> Result<void> {
        auto text = e.read_string();
        if (!text) return fail(text.error());
        return {};
      });
      // "null" in the serde slot marks the valid pair, which must decode to its four UTF-8 bytes
      // on both paths.
      if (expected == "null") {
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(value->at(0), "\xF0\x9F\x98\x80");
        EXPECT_TRUE(string) << string.error().message;
        continue;
      }
      ASSERT_FALSE(value) << (plain ? "plain" : "serde");
      EXPECT_EQ(value.error().message, expected) << (plain ? "plain" : "serde");
      ASSERT_FALSE(string) << (plain ? "plain" : "serde");
      EXPECT_EQ(string.error().message, expected) << (plain ? "plain" : "serde");
    }
  }
}

}  // namespace
}  // namespace quarrin
