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
// commands: recursive deletions, hard git resets, forced git cleans, docker removals and prunes,
// and the words shutdown, reboot, format, diskpart, sudo and runas. Runs in linear time.
RiskAssessment classify_tool_risk(std::string_view tool_name, const Json& arguments);

// True when `command` holds one of the dangerous commands (case-insensitive, Unicode white space
// and word boundaries). Linear in the length of `command`.
bool is_dangerous_command(std::string_view command);

}  // namespace quarrin
