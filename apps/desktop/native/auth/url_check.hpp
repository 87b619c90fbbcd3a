// The check of an absolute URL by the rules of the WHATWG URL parser (no base URL): whether the
// text parses, and its scheme. Used by set_server_url, which stores the text as typed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarrin {

// The lower-cased scheme of `text` when it parses as an absolute URL; otherwise an error that
// says why (the parser's reason).
Result<std::string> parse_absolute_url_scheme(std::string_view text);

}  // namespace quarrin
