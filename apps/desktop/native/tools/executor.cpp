// Dispatch of local tool calls by exact name.
#include "tools/executor.hpp"

#include <utility>

#include "tools/file_tools.hpp"
#include "tools/search_text.hpp"
#include "tools/git_tools.hpp"
#include "tools/shell_tool.hpp"

namespace quarrin {
namespace {

// The handle that a file tool announces its change through: a wait for room towards a page that
// is behind ends with the task's stop (the change is made and recorded; only its announcement is
// given up), so that a stopped task ends however far behind the page is.
AppHandle stoppable_handle(const ToolCallContext& context) {
  AppHandle app = context.app;
  if (!app.emit && !app.emit_within) return app;
  app.emit = [app = context.app, stop = context.cancel](std::string_view event, std::string payload) {
    return emit_within(app, event, std::move(payload), EmitLimits{stop, std::nullopt});
  };
  return app;
}

}  // namespace

Result<Json> execute_tool(const ToolCallContext& context) {
  const std::string& name = context.tool_name;
  const Json& arguments = context.arguments;
  if (name == "list_directory") return list_directory_tool(context.project_root, arguments);
  if (name == "search_files") return search_files_tool(context.project_root, arguments, &context.cancel);
  if (name == "search_text") return search_text_tool(context.project_root, arguments, &context.cancel);
  if (name == "read_file" || name == "read_skill") return read_file_tool(context.project_root, arguments);
  if (name == "write_file") {
    return write_file_tool(context.db, stoppable_handle(context), context.project_root, context.task_id, arguments);
  }
  if (name == "apply_patch") {
    return apply_patch_tool(context.db, stoppable_handle(context), context.project_root, context.task_id, arguments);
  }
  if (name == "git_status") return git_status_tool(context);
  if (name == "git_diff") return git_diff_tool(context);
  if (name == "shell") return run_shell_tool(context);
  return fail("tool '" + name + "' is not registered locally");
}

}  // namespace quarrin
