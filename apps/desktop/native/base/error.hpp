// Errors as values: every step that can fail returns Result<T>.
// An Error carries the message that a user or the service reads, over an optional cause.
// Wherever an error is shown, stored or sent, only its outermost message is used.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quarrin {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  // A new error whose message is `outer` and whose cause is this error.
  Error wrap(std::string outer) const { return Error{std::move(outer), std::make_shared<Error>(*this)}; }
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("text");` from any function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), nullptr});
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// An operating-system error: its strerror text followed by " (os error N)".
Error os_error(int errnum);

// Adds an outer message over the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (result) return result;
  return std::unexpected(result.error().wrap(std::move(outer)));
}

// A fatal stop: one line on standard error, exit status 101.
[[noreturn]] void fatal(std::string_view line);

}  // namespace quarrin
