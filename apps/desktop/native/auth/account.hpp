// The six account commands. Each is a blocking call (run it on the blocking pool) that returns
// the command's JSON result text or an error whose outermost message is the command's answer.
// The refresh token lives only in the credential vault; the access token and the user only in
// the ServiceState's AuthSession.
#pragma once

#include <string>
#include <string_view>

#include "auth/records.hpp"
#include "auth/service_state.hpp"
#include "base/error.hpp"

namespace quarrin {

// Signs in: the AuthResponse object. The refresh token goes to the vault first; memory is filled
// only when that succeeded ("failed to store refresh token in the OS credential vault").
Result<std::string> login(ServiceState& state, std::string_view email, std::string_view password);

// The command "register": as login, against the registration endpoint.
Result<std::string> register_account(ServiceState& state, std::string_view email,
                                     std::string_view password);

// "null" when the vault holds no refresh token (nothing is sent); else refreshes and signs in.
Result<std::string> restore_login(ServiceState& state);

// Tells the service (outcome ignored), deletes the vault entry, empties memory: "null". When the
// vault cannot be read (a locked keyring), its error, and nothing is sent or changed; when the
// entry cannot be deleted, its error after the rest is done.
Result<std::string> logout(ServiceState& state);

// The models list "[...]" and the usage object; "not authenticated" when nobody is signed in.
Result<std::string> list_models(ServiceState& state);
Result<std::string> get_usage(ServiceState& state);

// The step that records a sign-in: vault first, then memory. Returns the response unchanged.
Result<AuthResponse> store_auth_session(ServiceState& state, AuthResponse auth);

}  // namespace quarrin
