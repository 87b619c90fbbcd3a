// Risk classification and the danger matcher for shell command texts.
//
// The matcher reads the text twice, each time in one forward pass (the command text comes from
// the agent service, and no text may make it slow); a hit in either makes the command dangerous.
// 1. The danger pattern, anywhere in the text (case-insensitive; \s is Unicode white space, \b a
//    Unicode word boundary, . any character but a line feed):
//      rm\s+-rf | remove-item\b.*-recurse | \bdel\s+/[sq] | \brmdir\s+/s | git\s+reset\s+--hard
//      | git\s+clean\s+-[a-z]*f | docker\s+(rm|rmi|volume\s+rm|system\s+prune)
//      | \b(shutdown|reboot|format|diskpart|sudo|runas|doas|pkexec|run0|sudoedit)\b
//    (the last four words are the other privilege tools).
// 2. The same operations as people spell them, command by command: the text is split into
//    simple commands at ; & | ( ) ` and line feeds, and each command into words at white space,
//    quotes and the redirections < and >, as the shell splits them: the & and | of a redirection
//    (&> >& <& >|) end no command, and a line that ends in an unescaped backslash goes on in the
//    next one.
//    Within one command: rm with a recursive and a force flag anywhere after it (short or long,
//    together or apart); git, its global options, then clean with a force flag (or after
//    `-c clean.requireForce=...`) or reset with --hard anywhere after it; su as a word of its own.
//    A word is read as written: quotes inside it, escapes, variables and substitutions are not
//    undone.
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

  bool any() const { return pattern() || commands(); }

 private:
  // Reading 1: the danger pattern anywhere in the text.
  bool pattern() const {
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
              whole_word(i, "runas") || whole_word(i, "run0"))
            return true;
          if (remove_item_end == npos) {
            std::size_t e = lit(i, "remove-item");
            if (e != npos && boundary_after(e)) remove_item_end = e;
          }
          break;
        case 'd':
          if ((word_at(i, "del", false) && slash_s(i + 3, "sq")) || docker(i) || whole_word(i, "diskpart") ||
              whole_word(i, "doas"))
            return true;
          break;
        case 'g':
          if (git_reset(i) || git_clean(i)) return true;
          break;
        case 's':
          if (whole_word(i, "shutdown") || whole_word(i, "sudo") || whole_word(i, "sudoedit")) return true;
          break;
        case 'f':
          if (whole_word(i, "format")) return true;
          break;
        case 'p':
          if (whole_word(i, "pkexec")) return true;
          break;
        default:
          break;
      }
    }
    return false;
  }

  // Reading 2: command by command, word by word.
  bool commands() const {
    const std::size_t n = cps_.size();
    Command command;
    std::size_t i = 0;
    while (i < n) {
      if (continues_line(i)) {
        i += 2;
        continue;
      }
      if (separates(i)) {
        command = Command{};
        ++i;
        continue;
      }
      if (is_blank(cps_[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < n && !is_blank(cps_[end]) && !separates(end) && !continues_line(end)) ++end;
      if (command_word(command, i, end)) return true;
      i = end;
    }
    return false;
  }

  // What the words of one simple command have shown so far.
  struct Command {
    bool rm = false;  // an rm word came, so later flags are rm's
    bool recursive = false;
    bool force = false;
    enum class Git { none, options, option_value, clean, reset } git = Git::none;
    bool clean_unforced = false;  // a git option sets clean.requireForce
  };

  // Words end at white space and at quotes, so that a command handed over in quotes
  // (`sh -c "rm -r -f x"`) is read too.
  // A redirection ends a word too (`rm -r -f>/dev/null x`).
  static bool is_blank(char32_t c) { return c == '\'' || c == '"' || c == '<' || c == '>' || is_space(c); }
  static bool is_separator(char32_t c) {
    return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`' || c == '\n';
  }

  // Whether the character at `i` ends the simple command: a separator that is not the & or | of
  // a redirection (&> &>> >& <& >|).
  bool separates(std::size_t i) const {
    const char32_t c = cps_[i];
    if (!is_separator(c)) return false;
    if (c != '&' && c != '|') return true;
    const char32_t before = i > 0 ? cps_[i - 1] : 0;
    const char32_t after = i + 1 < cps_.size() ? cps_[i + 1] : 0;
    if (before == '>' || (c == '&' && before == '<')) return false;
    return !(c == '&' && after == '>');
  }
  // Whether a backslash at `i` ends its line unescaped (an odd run of backslashes before the line
  // feed): the shell drops both and the command goes on in the next line.
  bool continues_line(std::size_t i) const {
    if (cps_[i] != '\\' || i + 1 >= cps_.size() || cps_[i + 1] != '\n') return false;
    std::size_t run = 1;
    while (run <= i && cps_[i - run] == '\\') ++run;
    return run % 2 == 1;
  }

  // True when the word [begin, end) is `word` (lower-case ASCII), letters compared folded.
  bool word_is(std::size_t begin, std::size_t end, std::string_view word) const {
    return end - begin == word.size() && lit(begin, word) == end;
  }
  // The command name a word calls: the part after its last '/', without one leading backslash
  // (`/bin/rm`, `\rm`).
  std::size_t name_start(std::size_t begin, std::size_t end) const {
    std::size_t start = begin;
    for (std::size_t k = begin; k < end; ++k) {
      if (cps_[k] == '/') start = k + 1;
    }
    if (start == begin && start < end && cps_[start] == '\\') ++start;
    return start;
  }
  // True when [begin, end) is "--" followed by a non-empty start of `option` (long options may
  // be cut short as long as they stay unambiguous).
  bool long_option(std::size_t begin, std::size_t end, std::string_view option, std::size_t shortest = 1) const {
    if (end - begin < 2 + shortest || end - begin > 2 + option.size()) return false;
    if (cps_[begin] != '-' || cps_[begin + 1] != '-') return false;
    return lit(begin + 2, option.substr(0, end - begin - 2)) == end;
  }
  // For a word of short flags ("-" and letters only), whether it holds `letter`; false for any
  // other word.
  bool short_flag(std::size_t begin, std::size_t end, char letter) const {
    if (end - begin < 2 || cps_[begin] != '-') return false;
    bool found = false;
    for (std::size_t k = begin + 1; k < end; ++k) {
      char32_t c = fold(cps_[k]);
      if (c < 'a' || c > 'z') return false;
      found = found || c == static_cast<char32_t>(letter);
    }
    return found;
  }
  bool contains(std::size_t begin, std::size_t end, std::string_view word) const {
    for (std::size_t k = begin; k + word.size() <= end; ++k) {
      if (lit(k, word) != npos) return true;
    }
    return false;
  }

  // Takes the word [begin, end) of `command`; true when the command is dangerous.
  bool command_word(Command& command, std::size_t begin, std::size_t end) const {
    const std::size_t name = name_start(begin, end);
    if (word_is(name, end, "su")) return true;

    if (command.rm) {
      command.recursive = command.recursive || short_flag(begin, end, 'r') || long_option(begin, end, "recursive");
      command.force = command.force || short_flag(begin, end, 'f') || long_option(begin, end, "force");
      if (command.recursive && command.force) return true;
    }

    using Git = Command::Git;
    const bool option = cps_[begin] == '-';
    switch (command.git) {
      case Git::none:
        break;
      case Git::options:
      case Git::option_value:
        if (contains(begin, end, "requireforce")) command.clean_unforced = true;
        if (command.git == Git::option_value) {
          command.git = Git::options;
        } else if (option) {
          // The global options that take their value as the next word ("-C" and "-c" fold alike).
          if (word_is(begin, end, "-c") || word_is(begin, end, "--git-dir") || word_is(begin, end, "--work-tree") ||
              word_is(begin, end, "--namespace") || word_is(begin, end, "--super-prefix") ||
              word_is(begin, end, "--config-env"))
            command.git = Git::option_value;
        } else if (word_is(begin, end, "clean")) {
          if (command.clean_unforced) return true;
          command.git = Git::clean;
        } else if (word_is(begin, end, "reset")) {
          command.git = Git::reset;
        } else {
          command.git = Git::none;
        }
        break;
      case Git::clean:
        if (short_flag(begin, end, 'f') || long_option(begin, end, "force")) return true;
        break;
      case Git::reset:
        if (long_option(begin, end, "hard", 2)) return true;
        break;
    }

    if (word_is(name, end, "rm")) command.rm = true;
    if (word_is(name, end, "git")) {
      command.git = Git::options;
      command.clean_unforced = false;
    }
    return false;
  }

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
