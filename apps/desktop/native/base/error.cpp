// Operating-system errors and the fatal stop.
#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quarrin {

Error os_error(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error{std::string(text) + " (os error " + std::to_string(errnum) + ")", nullptr};
}

void fatal(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace quarrin
