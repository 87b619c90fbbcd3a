// Risk classification of a requested tool call: low calls run at once, medium ones when the user
// approved the task or the project, high ones always wait for the user. Looks only at the tool's
// name and, for the shell tool, at its command text.
#pragma once

#include <string>
#include <string_view>

#include "base/json_writer.hpp"

namespace quarrin {

enum class RiskLevel { Low = 0, Medium = 1, High = 2 };

// "low", "medium" or "high".
std::string_view risk_level_text(RiskLevel level);

struct RiskAssessment {
  RiskLevel level;
  std::string reason;
};

// Never fails. Names are compared exactly (case-sensitive, nothing trimmed); for "shell" the
// command text (the "command" member when it is a string, else empty) is searched for dangerous
// commands: recursive forced deletions, hard git resets, forced git cleans, docker removals and
// prunes, the words shutdown, reboot, format and diskpart, and the privilege tools. Runs in
// linear time.
RiskAssessment classify_tool_risk(std::string_view tool_name, const Json& arguments);

// True when `command` holds one of the dangerous commands (case-insensitive, Unicode white space
// and word boundaries): wherever the danger pattern matches, and for the usual spellings of the
// same operations (flags in any order, short or long, options between the words). The text is
// read as written: what a shell would first expand or unquote is not seen. Linear in the length
// of `command`.
bool is_dangerous_command(std::string_view command);

}  // namespace quarrin
