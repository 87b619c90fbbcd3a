// Whole-file reads for the file tools. Opening never blocks: a named pipe, socket or device in the
// project is refused instead of waited on.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace quarrin {

inline constexpr std::string_view kNotRegularFileError = "path is not a regular file";

// The whole content of the regular file at `path`. A directory fails with the system's EISDIR
// text, any other non-regular file with kNotRegularFileError, other failures with the OS error.
// With `max_bytes`, a file longer than that fails with EFBIG before anything is read.
Result<std::string> read_regular_file(const std::filesystem::path& path);
Result<std::string> read_regular_file(const char* path, std::size_t max_bytes);

}  // namespace quarrin
