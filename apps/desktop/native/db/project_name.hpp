// The display name of a project folder, derived from its path. Used only inside the db module.
#pragma once

#include <string>
#include <string_view>

namespace quarrin::db_detail {

// The path's final component when it is an ordinary name ("/home/u/app/" gives "app");
// "Project" when there is none (the root, an empty path, or a path ending in "..").
std::string project_name(std::string_view path);

}  // namespace quarrin::db_detail
