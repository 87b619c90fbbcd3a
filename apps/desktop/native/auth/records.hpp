// The agent service's account records: the answer of log-in, registration and refresh
// (AuthResponse with its UserInfo), one entry of the models list (ModelInfo) and the usage
// answer (UsageInfo). They are read strictly from a response body and written back, with the
// service's snake-case keys, as the results of the account commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quarrin {

class JsonReader;

struct UserInfo {
  std::string id;
  std::string email;
  std::string status;
  std::string role;
  std::string created_at;
};

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  UserInfo user;
};

struct ModelInfo {
  std::string id;
  std::string provider;
  std::string model_name;
  std::string display_name;
  std::int64_t context_window = 0;
};

struct UsageInfo {
  std::int64_t token_limit = 0;
  std::int64_t tokens_used = 0;
  std::int64_t tokens_remaining = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// Readers: each takes the reader positioned before a value and reads one record given as an
// object (unknown keys skipped, a key twice refused, every field required) or as an array of
// its field values in declared order. Nothing partial is returned on error.
Result<UserInfo> decode_user_info(JsonReader& reader);
Result<AuthResponse> decode_auth_response(JsonReader& reader);
Result<ModelInfo> decode_model_info(JsonReader& reader);
Result<UsageInfo> decode_usage_info(JsonReader& reader);

// Whole response bodies: exactly one value with only JSON white space around it.
Result<AuthResponse> parse_auth_response(std::string_view body);
Result<std::vector<ModelInfo>> parse_model_list(std::string_view body);
Result<UsageInfo> parse_usage_info(std::string_view body);

// Writers: the record's compact object, fields in declared order, appended to `out`.
void serialize_user_info(std::string& out, const UserInfo& user);
void serialize_auth_response(std::string& out, const AuthResponse& auth);
void serialize_model_info(std::string& out, const ModelInfo& model);
void serialize_usage_info(std::string& out, const UsageInfo& usage);

// The command results: an object, or "[...]" for the models list.
std::string auth_response_json(const AuthResponse& auth);
std::string model_list_json(const std::vector<ModelInfo>& models);
std::string usage_info_json(const UsageInfo& usage);

}  // namespace quarrin
