// The risk classifier's shell rows against RE2: a command is high risk wherever RE2, running the
// danger pattern, finds it (the classifier rates more spellings high than the pattern has, so
// only this direction holds). RE2's own \s and \b are ASCII-only, while the pattern means
// Unicode white space and Unicode word boundaries; so the pattern is rewritten for RE2 with those
// two spelled out as classes (taken from ICU, as the classifier takes them), and each \b as the
// text's edge or a non-word character (enough for a yes-or-no search). Everything else (the
// alternatives, the repetitions, "." and the case-insensitive letters, with their Unicode case
// folds) is RE2's own.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <memory>

#include "fuzz_support.hpp"
#include "tools/risk.hpp"

namespace {

// "\x{A}-\x{B}" ranges of the code points where `in` holds.
template <class In>
std::string ranges(In in) {
  std::string out;
  auto hex = [](UChar32 c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    return std::string(buffer);
  };
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (!in(c) || (c >= 0xD800 && c <= 0xDFFF)) continue;
    UChar32 last = c;
    while (last + 1 <= 0x10FFFF && in(last + 1) && !(last + 1 >= 0xD800 && last + 1 <= 0xDFFF)) ++last;
    out += hex(c);
    if (last > c) out += "-" + hex(last);
    c = last;
  }
  return out;
}

bool is_word(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

const RE2& danger() {
  static const std::unique_ptr<RE2> compiled = [] {
    const std::string s = "[" + ranges([](UChar32 c) { return u_isUWhiteSpace(c) != 0; }) + "]";
    const std::string w = ranges(is_word);
    const std::string before = "(?:^|[^" + w + "])";  // \b before a word character
    const std::string after = "(?:$|[^" + w + "])";   // \b after one
    // The constant of the pattern, with \s -> s and each \b as above; "remove-item\b.*-recurse"
    // becomes "remove-item(?:-recurse|[^w\n].*-recurse)", since the character after the boundary
    // may itself begin "-recurse" or be where ".*" starts.
    std::string pattern = "(?i)(rm" + s + "+-rf|remove-item(?:-recurse|[^" + w + "\\n].*-recurse)|" + before +
                          "del" + s + "+/[sq]|" + before + "rmdir" + s + "+/s|git" + s + "+reset" + s +
                          "+--hard|git" + s + "+clean" + s + "+-[a-z]*f|docker" + s + "+(rm|rmi|volume" + s +
                          "+rm|system" + s + "+prune)|" + before + "(shutdown|reboot|format|diskpart|sudo|runas)" +
                          after + ")";
    RE2::Options options;
    options.set_max_mem(std::int64_t{256} << 20);
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) fuzz::property_failed("the rewritten pattern does not compile: " + re->error());
    return re;
  }();
  return *compiled;
}

// The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD: the
// command comes from a JSON string, which is always well-formed.
std::string well_formed(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t need = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                           : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    bool ok = need != 0 && i + need <= text.size();
    for (std::size_t k = 1; ok && k < need; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      unsigned char low = 0x80, high = 0xBF;
      if (k == 1 && lead == 0xE0) low = 0xA0;
      if (k == 1 && lead == 0xED) high = 0x9F;
      if (k == 1 && lead == 0xF0) low = 0x90;
      if (k == 1 && lead == 0xF4) high = 0x8F;
      ok = b >= low && b <= high;
    }
    if (ok) {
      out.append(text.substr(i, need));
      i += need;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto raw = fuzz::as_text(data, size);
  (void)quarrin::is_dangerous_command(raw);  // any bytes at all: no crash
  std::string command = well_formed(raw);
  auto assessment = quarrin::classify_tool_risk("shell", quarrin::Json{{"command", command}});
  bool high = assessment.level == quarrin::RiskLevel::High;
  if (!high && RE2::PartialMatch(command, danger()))
    fuzz::property_failed("RE2 finds the danger pattern in \"" + fuzz::escaped(command) + "\", rated " +
                          std::string(quarrin::risk_level_text(assessment.level)));
  return 0;
}
