// Risk classification and the danger matcher for shell command texts.
//
// The matcher finds, anywhere in the text, any of these (case-insensitive; \s is Unicode white
// space, \b a Unicode word boundary, . any character but a line feed):
//   rm\s+-rf | remove-item\b.*-recurse | \bdel\s+/[sq] | \brmdir\s+/s | git\s+reset\s+--hard
//   | git\s+clean\s+-[a-z]*f | docker\s+(rm|rmi|volume\s+rm|system\s+prune)
//   | \b(shutdown|reboot|format|diskpart|sudo|runas)\b
// It is written by hand rather than with a regex engine so that each alternative is a single
// forward scan: the command text comes from the agent service, and no text may make it slow.
#include "tools/risk.hpp"

#include <unicode/uchar.h>

#include <optional>
#include <vector>

namespace quarrin {
namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Code points of `text`; a byte that does not start a well-formed sequence becomes U+FFFD.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t k = 1;
    for (; need && k < need; ++k) {
      if (i + k >= text.size()) break;
      unsigned char b = byte(i + k);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (need && k == need) {
      out.push_back(cp);
      i += need;
    } else {
      out.push_back(0xFFFD);
      i += need ? k : 1;
    }
  }
  return out;
}

// Simple case folding, as far as it reaches the ASCII letters of the patterns: A-Z, the Kelvin
// sign (folds to k) and the long s (folds to s).
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  return c;
}

bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Word characters in the Unicode sense: alphabetic, marks, decimal digits, connector punctuation
// and the joiners.
bool is_word(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// [a-z] under case-insensitivity.
bool is_latin_letter(char32_t c) {
  char32_t f = fold(c);
  return f >= 'a' && f <= 'z';
}

class Matcher {
 public:
  explicit Matcher(std::string_view text) : cps_(decode(text)) {}

  bool any() const {
    const std::size_t n = cps_.size();
    std::size_t remove_item_end = npos;  // earliest end of "remove-item\b" on this line
    for (std::size_t i = 0; i < n; ++i) {
      char32_t c = fold(cps_[i]);
      if (c == '\n') {
        remove_item_end = npos;
        continue;
      }
      if (remove_item_end != npos && i >= remove_item_end && lit(i, "-recurse") != npos) return true;
      switch (c) {
        case 'r':
          if (rm_rf(i) || (word_at(i, "rmdir", false) && slash_s(i + 5, "s")) || whole_word(i, "reboot") ||
              whole_word(i, "runas"))
            return true;
          if (remove_item_end == npos) {
            std::size_t e = lit(i, "remove-item");
            if (e != npos && boundary_after(e)) remove_item_end = e;
          }
          break;
        case 'd':
          if ((word_at(i, "del", false) && slash_s(i + 3, "sq")) || docker(i) || whole_word(i, "diskpart"))
            return true;
          break;
        case 'g':
          if (git_reset(i) || git_clean(i)) return true;
          break;
        case 's':
          if (whole_word(i, "shutdown") || whole_word(i, "sudo")) return true;
          break;
        case 'f':
          if (whole_word(i, "format")) return true;
          break;
        default:
          break;
      }
    }
    return false;
  }

 private:
  // End of the literal `word` (lower-case ASCII) at `pos`, or npos.
  std::size_t lit(std::size_t pos, std::string_view word) const {
    if (pos + word.size() > cps_.size()) return npos;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (fold(cps_[pos + k]) != static_cast<char32_t>(word[k])) return npos;
    }
    return pos + word.size();
  }
  // End of a run of at least one white-space character at `pos`, or npos.
  std::size_t spaces(std::size_t pos) const {
    if (pos == npos) return npos;
    std::size_t end = pos;
    while (end < cps_.size() && is_space(cps_[end])) ++end;
    return end > pos ? end : npos;
  }
  bool boundary_before(std::size_t pos) const { return pos == 0 || !is_word(cps_[pos - 1]); }
  bool boundary_after(std::size_t end) const { return end >= cps_.size() || !is_word(cps_[end]); }
  // `word` at `pos` with a word boundary before it (and after it when `whole`).
  bool word_at(std::size_t pos, std::string_view word, bool whole) const {
    if (!boundary_before(pos)) return false;
    std::size_t e = lit(pos, word);
    return e != npos && (!whole || boundary_after(e));
  }
  bool whole_word(std::size_t pos, std::string_view word) const { return word_at(pos, word, true); }
  // \s+/ followed by one of `letters`, from `pos`.
  bool slash_s(std::size_t pos, std::string_view letters) const {
    std::size_t e = spaces(pos);
    if (e == npos || e + 1 >= cps_.size() || cps_[e] != '/') return false;
    char32_t c = fold(cps_[e + 1]);
    return c < 0x80 && letters.find(static_cast<char>(c)) != std::string_view::npos;
  }
  bool rm_rf(std::size_t pos) const {
    std::size_t e = lit(pos, "rm");
    if (e == npos) return false;
    e = spaces(e);
    return e != npos && lit(e, "-rf") != npos;
  }
  // `first`\s+`second`: the end after `second`, or npos.
  std::size_t pair(std::size_t pos, std::string_view first, std::string_view second) const {
    std::size_t e = lit(pos, first);
    if (e == npos) return npos;
    e = spaces(e);
    return e == npos ? npos : lit(e, second);
  }
  bool git_reset(std::size_t pos) const {
    std::size_t e = pair(pos, "git", "reset");
    if (e == npos) return false;
    e = spaces(e);
    return e != npos && lit(e, "--hard") != npos;
  }
  bool git_clean(std::size_t pos) const {
    std::size_t e = pair(pos, "git", "clean");
    if (e == npos) return false;
    e = spaces(e);
    if (e == npos || e >= cps_.size() || cps_[e] != '-') return false;
    for (std::size_t k = e + 1; k < cps_.size() && is_latin_letter(cps_[k]); ++k) {
      if (fold(cps_[k]) == 'f') return true;
    }
    return false;
  }
  bool docker(std::size_t pos) const {
    std::size_t e = lit(pos, "docker");
    if (e == npos) return false;
    e = spaces(e);
    if (e == npos) return false;
    return lit(e, "rm") != npos || pair(e, "volume", "rm") != npos || pair(e, "system", "prune") != npos;
  }

  std::vector<char32_t> cps_;
};

}  // namespace

std::string_view risk_level_text(RiskLevel level) {
  switch (level) {
    case RiskLevel::Low:
      return "low";
    case RiskLevel::Medium:
      return "medium";
    case RiskLevel::High:
      return "high";
  }
  return "high";
}

bool is_dangerous_command(std::string_view command) { return Matcher(command).any(); }

RiskAssessment classify_tool_risk(std::string_view tool_name, const Json& arguments) {
  static constexpr std::string_view kReadOnly[] = {"read_file",    "read_skill",  "list_directory", "search_files",
                                                   "search_text",  "git_status",  "git_diff"};
  for (auto name : kReadOnly) {
    if (tool_name == name) return {RiskLevel::Low, "Read-only project operation"};
  }
  if (tool_name == "write_file" || tool_name == "apply_patch") {
    return {RiskLevel::Medium, "Creates or modifies a file inside the current project"};
  }
  if (tool_name == "shell") {
    std::string_view command;
    if (arguments.is_object()) {
      auto it = arguments.find("command");
      if (it != arguments.end() && it->is_string()) command = it->get_ref<const std::string&>();
    }
    if (is_dangerous_command(command)) {
      return {RiskLevel::High, "Command can delete data, reset state, or elevate privileges"};
    }
    return {RiskLevel::Medium, "Executes a local shell command"};
  }
  if (tool_name.size() >= 4 && tool_name.substr(0, 4) == "mcp.") {
    return {RiskLevel::Medium, "MCP tools execute in a local child process and require approval by default"};
  }
  return {RiskLevel::High, "Unknown tool is not trusted"};
}

}  // namespace quarrin
