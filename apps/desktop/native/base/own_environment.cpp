// The list of the program's own environment variables: written at start-up, read by the process
// layer whenever it builds a child's environment.
#include "base/own_environment.hpp"

#include <algorithm>
#include <vector>

namespace quarrin {
namespace {

std::vector<std::string>& own_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void keep_from_children(std::string name) {
  if (!kept_from_children(name)) own_names().push_back(std::move(name));
}

bool kept_from_children(std::string_view name) {
  const auto& names = own_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace quarrin
