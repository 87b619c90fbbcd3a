// Project names from folder paths, by POSIX path rules: repeated separators and "." components
// do not count, and a trailing ".." names no folder.
#include "db/project_name.hpp"

namespace quarrin::db_detail {

std::string project_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == "..") return "Project";
  return std::string(last);
}

}  // namespace quarrin::db_detail
