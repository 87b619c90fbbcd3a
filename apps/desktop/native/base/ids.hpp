// Identifiers and digests: UUID v4 from the system's random source, SHA-256 in lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace quarrin {

// A random UUID version 4, hyphenated lower-case ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string new_uuid_v4();

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace quarrin
