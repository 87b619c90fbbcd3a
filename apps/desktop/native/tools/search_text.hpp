// search_text: the lines of the project's text files that an expression (or a plain text) matches,
// found by the walk, a cheap look for what every match needs, and the expression itself.
#pragma once

#include <string_view>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin {

Result<Json> search_text_tool(std::string_view project_root, const Json& arguments,
                              const CancellationToken* stop = nullptr);

}  // namespace quarrin
