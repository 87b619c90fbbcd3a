// Reading and writing the account records. Reading goes straight from the body into the record
// through the strict reader; writing appends the compact object in declared field order.
#include "auth/records.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace quarrin {
namespace {

// Each field binds a key to a parser that reads a JSON string straight into `out`. The lambda
// holds a reference to `out`, so the target must outlive the read_record call that uses the field.
JsonReader::Field text_field(std::string_view name, std::string& out) {
  return {name, [&out](JsonReader& r) { return r.read_string_into(out); }};
}
// Same as text_field, for 64-bit integers. The tests show that this reader refuses fractions such
// as 60.0, exponents, -0, quoted digits and values past the int64 range.
JsonReader::Field integer_field(std::string_view name, std::int64_t& out) {
  return {name, [&out](JsonReader& r) { return r.read_i64_into(out); }};
}

}  // namespace

// The fields are listed in the struct's declared order. That order is the element order when the
// record arrives as an array, and the order in which the first missing field is named. The name
// given to read_record is the text of "expected struct UserInfo" errors.
Result<UserInfo> decode_user_info(JsonReader& reader) {
  UserInfo user;
  const JsonReader::Field fields[] = {
      text_field("id", user.id),         text_field("email", user.email),
      text_field("status", user.status), text_field("role", user.role),
      text_field("created_at", user.created_at),
  };
  // `user` is filled in place. On failure it is dropped and only the error is returned, so no
  // partly read record leaves this function.
  if (auto ok = reader.read_record("struct UserInfo", fields); !ok) return fail(ok.error());
  return user;
}

// The three flat fields use the shared binders. "user" needs its own parser because its value is a
// whole nested record.
Result<AuthResponse> decode_auth_response(JsonReader& reader) {
  AuthResponse auth;
  const JsonReader::Field fields[] = {
      text_field("access_token", auth.access_token),
      text_field("refresh_token", auth.refresh_token),
      integer_field("expires_in", auth.expires_in),
      {"user",
       [&auth](JsonReader& r) -> Result<void> {
         // `r` stands before the user value. That value may be an object or an array whatever
         // shape the outer record has, because decode_user_info accepts either.
         auto user = decode_user_info(r);
         if (!user) return fail(user.error());
         auth.user = std::move(*user);
         return {};
       }},
  };
  if (auto ok = reader.read_record("struct AuthResponse", fields); !ok) return fail(ok.error());
  return auth;
}

// Laid out like decode_user_info. With the array form, the order here gives the five positions:
// id, provider, model_name, display_name, context_window.
Result<ModelInfo> decode_model_info(JsonReader& reader) {
  ModelInfo model;
  const JsonReader::Field fields[] = {
      text_field("id", model.id),
      text_field("provider", model.provider),
      text_field("model_name", model.model_name),
      text_field("display_name", model.display_name),
      integer_field("context_window", model.context_window),
  };
  if (auto ok = reader.read_record("struct ModelInfo", fields); !ok) return fail(ok.error());
  return model;
}

// Every field is an integer. An array of exactly five numbers fills them in this order. The tests
// show four or six elements being refused.
Result<UsageInfo> decode_usage_info(JsonReader& reader) {
  UsageInfo usage;
  const JsonReader::Field fields[] = {
      integer_field("token_limit", usage.token_limit),
      integer_field("tokens_used", usage.tokens_used),
      integer_field("tokens_remaining", usage.tokens_remaining),
      integer_field("input_tokens", usage.input_tokens),
      integer_field("output_tokens", usage.output_tokens),
  };
  if (auto ok = reader.read_record("struct UsageInfo", fields); !ok) return fail(ok.error());
  return usage;
}

// parse_json owns the whole-body rule: one value, with only JSON white space around it.
Result<AuthResponse> parse_auth_response(std::string_view body) {
  return parse_json(body, [](JsonReader& r) { return decode_auth_response(r); });
}

// The body must be a top-level array. An object wrapping one, such as {"models":[]}, is refused.
Result<std::vector<ModelInfo>> parse_model_list(std::string_view body) {
  return parse_json(body, [](JsonReader& r) -> Result<std::vector<ModelInfo>> {
    std::vector<ModelInfo> models;
    // Elements are decoded in body order and appended in that order. The first element that fails
    // ends the sequence, and its error becomes the result.
    auto ok = r.read_sequence([&models](JsonReader& element) -> Result<void> {
      auto model = decode_model_info(element);
      if (!model) return fail(model.error());
      models.push_back(std::move(*model));
      return {};
    });
    if (!ok) return fail(ok.error());
    return models;
  });
}

Result<UsageInfo> parse_usage_info(std::string_view body) {
  return parse_json(body, [](JsonReader& r) { return decode_usage_info(r); });
}

// The order of the calls is the key order of the output. Tests compare that output byte for byte.
void serialize_user_info(std::string& out, const UserInfo& user) {
  ObjectWriter(out)
      .text("id", user.id)
      .text("email", user.email)
      .text("status", user.status)
      .text("role", user.role)
      .text("created_at", user.created_at)
      .finish();
}

void serialize_auth_response(std::string& out, const AuthResponse& auth) {
  // The user object is written into its own string first and then embedded unchanged with raw().
  // It stays a nested object rather than an escaped string.
  std::string user;
  serialize_user_info(user, auth.user);
  ObjectWriter(out)
      .text("access_token", auth.access_token)
      .text("refresh_token", auth.refresh_token)
      .signed_int("expires_in", auth.expires_in)
      .raw("user", user)
      .finish();
}

void serialize_model_info(std::string& out, const ModelInfo& model) {
  ObjectWriter(out)
      .text("id", model.id)
      .text("provider", model.provider)
      .text("model_name", model.model_name)
      .text("display_name", model.display_name)
      .signed_int("context_window", model.context_window)
      .finish();
}

// The key order here is independent of the order in the input body. The tests feed the keys in
// reverse order and expect this order back.
void serialize_usage_info(std::string& out, const UsageInfo& usage) {
  ObjectWriter(out)
      .signed_int("token_limit", usage.token_limit)
      .signed_int("tokens_used", usage.tokens_used)
      .signed_int("tokens_remaining", usage.tokens_remaining)
      .signed_int("input_tokens", usage.input_tokens)
      .signed_int("output_tokens", usage.output_tokens)
      .finish();
}

// The serializers append, so a fresh empty string gives exactly one object.
std::string auth_response_json(const AuthResponse& auth) {
  std::string out;
  serialize_auth_response(out, auth);
  return out;
}

// The tests show "[]" for an empty list and comma-joined objects otherwise, with no white space.
std::string model_list_json(const std::vector<ModelInfo>& models) {
  return write_list(models, serialize_model_info);
}

std::string usage_info_json(const UsageInfo& usage) {
  std::string out;
  serialize_usage_info(out, usage);
  return out;
}

}  // namespace quarrin
