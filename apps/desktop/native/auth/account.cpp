// The account commands: sign-in (log in, register, restore), sign-out, models and usage. The
// refresh token goes only to the credential vault; memory holds the access token and the user.
#include "auth/account.hpp"

#include <mutex>

#include "auth/credential_vault.hpp"
#include "auth/rest.hpp"

namespace quarrin {
namespace {

constexpr std::string_view kStoreFailed = "failed to store refresh token in the OS credential vault";

Result<std::string> sign_in(ServiceState& state, std::string_view path, std::string_view email,
                            std::string_view password) {
  Json body = Json::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  body["device_label"] = "windows";
  auto answer = api_request(state, HttpMethod::post, path, body, false, AnswerKind::auth_response);
  if (!answer) return fail(answer.error());
  auto stored = store_auth_session(state, std::get<AuthResponse>(std::move(*answer)));
  if (!stored) return fail(stored.error());
  return auth_response_json(*stored);
}

}  // namespace

Result<AuthResponse> store_auth_session(ServiceState& state, AuthResponse auth) {
  auto entry = open_vault_entry(state.vault_service, state.vault_account);
  if (!entry) return fail(entry.error());
  auto written = vault_write(*entry, auth.refresh_token);
  if (!written) return fail(written.error().wrap(std::string(kStoreFailed)));
  {
    std::unique_lock lock(state.session_mutex);
    state.session.access_token = auth.access_token;
    state.session.user = auth.user;
  }
  return auth;
}

Result<std::string> login(ServiceState& state, std::string_view email, std::string_view password) {
  return sign_in(state, "/api/v1/auth/login", email, password);
}

Result<std::string> register_account(ServiceState& state, std::string_view email,
                                     std::string_view password) {
  return sign_in(state, "/api/v1/auth/register", email, password);
}

Result<std::string> restore_login(ServiceState& state) {
  auto entry = open_vault_entry(state.vault_service, state.vault_account);
  if (!entry) return fail(entry.error());
  auto token = vault_read(*entry);
  if (!token) return fail(token.error());
  if (!token->has_value()) return std::string("null");
  Json body = Json::object();
  body["refresh_token"] = std::move(**token);
  auto answer = api_request(state, HttpMethod::post, "/api/v1/auth/refresh", body, false,
                            AnswerKind::auth_response);
  if (!answer) return fail(answer.error());
  auto stored = store_auth_session(state, std::get<AuthResponse>(std::move(*answer)));
  if (!stored) return fail(stored.error());
  return auth_response_json(*stored);
}

Result<std::string> logout(ServiceState& state) {
  auto entry = open_vault_entry(state.vault_service, state.vault_account);
  if (!entry) return fail(entry.error());
  // A vault that cannot be read (a keyring that stays locked) does not keep the user signed in:
  // the service is told without the refresh token, memory is emptied, and the vault's error is
  // reported afterwards, because the token it may still hold could sign the user in again.
  auto token = vault_read(*entry);
  Json body = Json::object();
  if (token && token->has_value()) body["refresh_token"] = std::move(**token);
  else body["refresh_token"] = nullptr;
  // The service's answer, whatever it is, changes nothing here.
  (void)api_request(state, HttpMethod::post, "/api/v1/auth/logout", body, true, AnswerKind::any_json);
  auto deleted = vault_delete(*entry);
  {
    std::unique_lock lock(state.session_mutex);
    state.session.access_token.reset();
    state.session.user.reset();
  }
  if (!token) return fail(token.error());
  if (!deleted) return fail(deleted.error());
  return std::string("null");
}

Result<std::string> list_models(ServiceState& state) {
  auto answer = api_request(state, HttpMethod::get, "/api/v1/models", std::nullopt, true,
                            AnswerKind::model_list);
  if (!answer) return fail(answer.error());
  return model_list_json(std::get<std::vector<ModelInfo>>(*answer));
}

Result<std::string> get_usage(ServiceState& state) {
  auto answer = api_request(state, HttpMethod::get, "/api/v1/usage", std::nullopt, true,
                            AnswerKind::usage_info);
  if (!answer) return fail(answer.error());
  return usage_info_json(std::get<UsageInfo>(*answer));
}

}  // namespace quarrin
