// Shaping of tool results for the service; the record keeps the whole text.
#include "agent_client/tool_output.hpp"

#include <string>

#include "base/utf8.hpp"

namespace quarrin {

Json shape_tool_output(const Json& result) {
  std::string text = to_json_text(result);
  if (text.size() <= kToolResultLimit) return result;
  std::string content(cut_at_char_boundary(text, kToolResultLimit));
  content += kToolResultNote;
  return Json{{"content", std::move(content)}, {"truncated", true}};
}

}  // namespace quarrin
