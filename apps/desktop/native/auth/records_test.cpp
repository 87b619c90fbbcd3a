// Reading the account records strictly and writing them back in declared order.
#include "auth/records.hpp"

#include <gtest/gtest.h>

namespace quarrin {
namespace {

// The user object in declared order. Many cases splice it in unchanged.
const char* kUser = R"({"id":"u","email":"e","status":"s","role":"r","created_at":"c"})";

// `expires_in` is raw JSON text, not a number. Cases can splice in forms such as 060, 6e1 or a
// quoted "60" verbatim.
std::string auth_body(std::string expires_in) {
  return R"({"access_token":"a","refresh_token":"r","expires_in":)" + expires_in + R"(,"user":)" + kUser + "}";
}

// Each accepted body must write back as the same canonical text, whatever its key order, shape or
// padding.
TEST(AccountRecords, auth_responses_are_read_strictly_and_written_in_declared_order) {
  // The only output an accepted AuthResponse may produce: compact, with fields in declared order.
  const std::string canonical =
      R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"id":"u","email":"e","status":"s","role":"r","created_at":"c"}})";
  // `ok` selects what `expected` means. When `ok` is true and `expected` is null, only success is
  // checked; the two i64 limit cases use this.
  struct Case {
    const char* name;
    std::string body;
    const char* expected;  // the written-back text, or a fragment of the reader's error
    bool ok;
  } cases[] = {
      {"declared order", auth_body("60"), canonical.c_str(), true},
      {"any key order, white space around",
       " \t\r\n{\"user\":" + std::string(kUser) + R"(,"expires_in":60,"refresh_token":"r","access_token":"a"} )" + "\n",
       canonical.c_str(), true},
      {"unknown keys skipped, twice too",
       R"({"x":{"deep":[1,{"y":null}]},"access_token":"a","x":null,"refresh_token":"r","expires_in":60,"user":)" +
           std::string(kUser) + "}",
       canonical.c_str(), true},
      {"escaped key names the field", R"({"access\u005ftoken":"a","refresh_token":"r","expires_in":60,"user":)" +
                                          std::string(kUser) + "}",
       canonical.c_str(), true},
      {"user as an array", R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":["u","e","s","r","c"]})",
       canonical.c_str(), true},
      {"whole record as an array", R"(["a","r",60,["u","e","s","r","c"]])", canonical.c_str(), true},
      {"largest i64", auth_body("9223372036854775807"), nullptr, true},
      {"smallest i64", auth_body("-9223372036854775808"), nullptr, true},
      {"duplicate field even when equal",
       R"({"access_token":"a","access_token":"a","refresh_token":"r","expires_in":60,"user":)" + std::string(kUser) + "}",
       "duplicate field `access_token`", false},
      {"first missing field in declared order",
       R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"id":"u","status":"s","created_at":"c"}})",
       "missing field `email`", false},
      {"key differing in case is unknown",
       R"({"Access_token":"a","refresh_token":"r","expires_in":60,"user":)" + std::string(kUser) + "}",
       "missing field `access_token`", false},
      {"null user", R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":null})", "expected struct UserInfo", false},
      {"null text", R"({"access_token":null,"refresh_token":"r","expires_in":60,"user":)" + std::string(kUser) + "}",
       "expected a string", false},
      {"record as a string", R"("abc")", "expected struct AuthResponse", false},
      {"short array", R"(["a","r",60])", "invalid length 3, expected struct AuthResponse with 4 elements", false},
      {"empty array", "[]", "invalid length 0, expected struct AuthResponse with 4 elements", false},
      {"long array", R"(["a","r",60,["u","e","s","r","c"],1])", "trailing", false},
      {"2^63", auth_body("9223372036854775808"), "invalid value", false},
      {"fraction of zero", auth_body("60.0"), "invalid type", false},
      {"exponent", auth_body("6e1"), "invalid type", false},
      {"minus zero", auth_body("-0"), "invalid type", false},
      {"digits as a string", auth_body("\"60\""), "invalid type", false},
      {"leading zero", auth_body("060"), "", false},
      {"second value", auth_body("60") + " {}", "trailing characters", false},
      {"byte-order mark", "\xEF\xBB\xBF" + auth_body("60"), "", false},
      {"empty body", "", "EOF", false},
      {"malformed skipped value", R"({"x":[1,},"access_token":"a"})", "", false},
  };
  // Each case parses through the public entry point, so the checks cover the whole-body rules as
  // well as the record reader.
  for (const auto& c : cases) {
    auto auth = parse_auth_response(c.body);
    // ASSERT ends the test at the first case whose success does not match. It prints the case name
    // and, for failures, the message.
    ASSERT_EQ(auth.has_value(), c.ok) << c.name << (auth ? "" : ": " + auth.error().message);
    if (c.ok && c.expected) {
      EXPECT_EQ(auth_response_json(*auth), c.expected) << c.name;
    }
    // The error is matched by substring. An empty fragment matches any message, because find("")
    // returns 0, so those cases only check that parsing fails.
    if (!c.ok) {
      EXPECT_NE(auth.error().message.find(c.expected), std::string::npos) << c.name << ": " << auth.error().message;
    }
  }
  // The smallest-i64 case wrote nothing back, so its value is checked here directly.
  EXPECT_EQ(parse_auth_response(auth_body("-9223372036854775808"))->expires_in, INT64_MIN);
}

// Output keeps the body's element order, and only quotes, backslashes and control characters are
// escaped.
TEST(AccountRecords, models_and_usage_lists_keep_order_and_escape_only_what_json_needs) {
  // The first element is an object with escapes and non-ASCII text. The second is the array form.
  // The order m2, m1 must survive unchanged.
  auto models = parse_model_list(
      R"([{"id":"m2","provider":"p","model_name":"n","display_name":"Say \"hi\" — ünï\u0001/\u007f","context_window":-1},)"
      R"(["m1","p","n","d",5]])");
  ASSERT_TRUE(models.has_value()) << models.error().message;
  EXPECT_EQ(model_list_json(*models),
            "[{\"id\":\"m2\",\"provider\":\"p\",\"model_name\":\"n\",\"display_name\":\"Say \\\"hi\\\" — ünï\\u0001/\x7f\","
            "\"context_window\":-1},{\"id\":\"m1\",\"provider\":\"p\",\"model_name\":\"n\",\"display_name\":\"d\",\"context_window\":5}]");
  // White space inside and around an empty array still gives an empty list, written as "[]".
  EXPECT_EQ(model_list_json(*parse_model_list(" [ ] ")), "[]");

  struct Case {
    const char* name;
    const char* body;
    // An empty fragment again accepts any error text. Only the refusal of a trailing comma is
    // checked.
    const char* error;
  } failures[] = {
      {"models object", R"({"models":[]})", "expected a sequence"},
      {"trailing comma", R"([["m1","p","n","d",5],])", ""},
      {"bad element", R"([["m1","p","n","d",5],["m2"]])", "invalid length 1, expected struct ModelInfo with 5 elements"},
  };
  // Each failure must be refused, and its message must contain the listed fragment.
  for (const auto& c : failures) {
    auto r = parse_model_list(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
  }

  // Keys are in reverse order. The write-back below must restore declared order.
  auto usage = parse_usage_info(R"({"output_tokens":5,"input_tokens":4,"tokens_remaining":999,"tokens_used":2,"token_limit":1})");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage_info_json(*usage),
            R"({"token_limit":1,"tokens_used":2,"tokens_remaining":999,"input_tokens":4,"output_tokens":5})");
  // Six elements are refused, but no message is checked. Four elements must name both the length
  // and the expected count.
  auto six = parse_usage_info("[1,2,3,4,5,6]");
  ASSERT_FALSE(six.has_value());
  auto four = parse_usage_info("[1,2,3,4]");
  ASSERT_FALSE(four.has_value());
  EXPECT_NE(four.error().message.find("invalid length 4, expected struct UsageInfo with 5 elements"), std::string::npos);
}

}  // namespace
}  // namespace quarrin
