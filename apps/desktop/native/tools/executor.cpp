// Dispatch of local tool calls by exact name.
#include "tools/executor.hpp"

#include "tools/file_tools.hpp"
#include "tools/search_text.hpp"
#include "tools/git_tools.hpp"
#include "tools/shell_tool.hpp"

namespace quarrin {

Result<Json> execute_tool(const ToolCallContext& context) {
  const std::string& name = context.tool_name;
  const Json& arguments = context.arguments;
  if (name == "list_directory") return list_directory_tool(context.project_root, arguments);
  if (name == "search_files") return search_files_tool(context.project_root, arguments, &context.cancel);
  if (name == "search_text") return search_text_tool(context.project_root, arguments, &context.cancel);
  if (name == "read_file" || name == "read_skill") return read_file_tool(context.project_root, arguments);
  if (name == "write_file") {
    return write_file_tool(context.db, context.app, context.project_root, context.task_id, arguments);
  }
  if (name == "apply_patch") {
    return apply_patch_tool(context.db, context.app, context.project_root, context.task_id, arguments);
  }
  if (name == "git_status") return git_status_tool(context);
  if (name == "git_diff") return git_diff_tool(context);
  if (name == "shell") return run_shell_tool(context);
  return fail("tool '" + name + "' is not registered locally");
}

}  // namespace quarrin
