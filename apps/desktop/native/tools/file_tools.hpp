// The file tools: list_directory, search_files, read_file (also read_skill), write_file and
// apply_patch (search_text has its own header). Each takes the project's stored root and the
// call's arguments.
#pragma once

#include <memory>
#include <string_view>

#include "base/app_handle.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin {

class Database;

Result<Json> list_directory_tool(std::string_view project_root, const Json& arguments);
Result<Json> search_files_tool(std::string_view project_root, const Json& arguments,
                               const CancellationToken* stop = nullptr);
Result<Json> read_file_tool(std::string_view project_root, const Json& arguments);
Result<Json> write_file_tool(const std::shared_ptr<Database>& db, const AppHandle& app, std::string_view project_root,
                             std::string_view task_id, const Json& arguments);
Result<Json> apply_patch_tool(const std::shared_ptr<Database>& db, const AppHandle& app, std::string_view project_root,
                              std::string_view task_id, const Json& arguments);

}  // namespace quarrin
