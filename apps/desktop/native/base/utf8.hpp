// UTF-8 helpers: validation, lossy decoding, cutting at a character boundary, white space.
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

// The length in bytes of the white-space character (Unicode White_Space: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) that `text`
// starts with, or 0 when it starts with anything else.
std::size_t white_space_length(std::string_view text);

}  // namespace quarrin
