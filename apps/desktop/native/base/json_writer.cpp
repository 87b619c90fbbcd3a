// Compact JSON output: the string escaping rule, free values, and the record writer.
#include "base/json_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

const char kHex[] = "0123456789abcdef";
constexpr std::size_t kRoomAfterText = 256;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The high bit set in each byte of `word` (eight bytes in memory order, on a little-endian
// machine) that needs an escape. Exact up to the first such byte; bytes after it may be marked
// falsely, so only the lowest mark is used.
std::uint64_t escape_marks(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return below_space | zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
}

// The length of the escape that stands for `c` (a byte that needs one), and the escape written
// at `to`.
std::size_t escape_length(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': return 2;
    default: return 6;
  }
}

char* write_escape(char* to, unsigned char c) {
  *to++ = '\\';
  switch (c) {
    case '"': *to++ = '"'; break;
    case '\\': *to++ = '\\'; break;
    case '\b': *to++ = 'b'; break;
    case '\t': *to++ = 't'; break;
    case '\n': *to++ = 'n'; break;
    case '\f': *to++ = 'f'; break;
    case '\r': *to++ = 'r'; break;
    default:
      *to++ = 'u';
      *to++ = '0';
      *to++ = '0';
      *to++ = kHex[c >> 4];
      *to++ = kHex[c & 0x0F];
  }
  return to;
}

// Calls `escape(i)` for the position of every byte of `text` that needs an escape, in order,
// looking at eight bytes at a time.
template <class Escape>
void for_each_escape(std::string_view text, Escape escape) {
  const char* data = text.data();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      const std::uint64_t marks = escape_marks(word);
      if (marks == 0) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      escape(i);
      ++i;
    }
  }
  for (; i < text.size(); ++i) {
    if (needs_escape(static_cast<unsigned char>(data[i]))) escape(i);
  }
}

// Two passes: the escaped length first, so the output grows once and the unescaped runs are
// copied in one piece each.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t length = text.size();
  for_each_escape(text, [&](std::size_t i) { length += escape_length(static_cast<unsigned char>(text[i])) - 1; });
  const std::size_t at = out.size();
  // Room for what usually follows a text (its closing quote, the ends of the objects around it):
  // grown to the text's exact end, the next byte would double the capacity and copy the whole
  // text once more, a copy that a message of many MiB cannot afford.
  if (out.capacity() < at + length) out.reserve(at + length + kRoomAfterText);
  // The callback's size argument is not used: g++ 12 passes the grown capacity there.
  out.resize_and_overwrite(at + length, [&](char* buffer, std::size_t) {
    char* to = buffer + at;
    std::size_t done = 0;  // text[done, i) goes out as it is
    for_each_escape(text, [&](std::size_t i) {
      to = std::copy(text.data() + done, text.data() + i, to);
      to = write_escape(to, static_cast<unsigned char>(text[i]));
      done = i + 1;
    });
    std::copy(text.data() + done, text.data() + text.size(), to);
    return at + length;
  });
}

std::string library_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A string of a free value. Text that is not valid UTF-8 is left to the library, whose
// replacement of bad sequences is the rule for free values.
void append_free_string(std::string& out, const std::string& text) {
  if (!is_valid_utf8(text)) {
    out += library_dump(Json(text));
    return;
  }
  out += '"';
  append_escaped(out, text);
  out += '"';
}

// The library's compact text of `value`, byte for byte, with the strings escaped by the path
// above; floating-point numbers and binary values are written by the library itself.
void append_free_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::string: append_free_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_free_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_free_string(out, key);
        out += ':';
        append_free_value(out, element);
      }
      out += '}';
      return;
    }
    default: out += library_dump(value); return;
  }
}

}  // namespace

std::string to_json_text(const Json& value) {
  std::string out;
  append_free_value(out, value);
  return out;
}

void append_json_text(std::string& out, const Json& value) { append_free_value(out, value); }

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_string_body(out, text);
  out += '"';
}

void append_json_string_body(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, to_utf8_lossy(text));
  }
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

void ObjectWriter::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  append_json_string(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::text(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::optional_text(std::string_view k,
                                          const std::optional<std::string>& value) {
  key(k);
  if (value) {
    append_json_string(out_, *value);
  } else {
    out_ += "null";
  }
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::unsigned_int(std::string_view k, std::uint64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::signed_int(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::text_list(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out_ += ',';
    append_json_string(out_, values[i]);
  }
  out_ += ']';
  return *this;
}

ObjectWriter& ObjectWriter::free_value(std::string_view k, const Json& value) {
  key(k);
  append_json_text(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json_text) {
  key(k);
  out_ += json_text;
  return *this;
}

void ObjectWriter::finish() { out_ += '}'; }

}  // namespace quarrin
