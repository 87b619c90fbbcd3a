// UTF-8 helpers: validation, lossy decoding and cutting at a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarrin {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD (maximal-subpart rule).
std::string to_utf8_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` that is at most `max_bytes` long and ends on a
// character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace quarrin
