// The installed font families, from fontconfig (the engine's own font source), and the families
// that a style sheet names.
#include "shell/font_families.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <set>

namespace quarrin::shell {
namespace {

// Deleters for unique_ptr, so each fontconfig object is destroyed on every early return below.
struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct FontSetFree {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// Fontconfig compares family names without regard to case and blanks.
std::string folded(const std::string& family) {
  // Spaces are removed and only ASCII capitals are lowered: "DejaVu Sans" becomes "dejavusans";
  // this is the key for duplicate and membership checks.
  std::string out;
  for (char c : family) {
    if (c != ' ') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// An ASCII-only comparison; strings of different length never match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The engine asks fontconfig for `family` and keeps the font it matches only when that font's
// family is the first one that the configuration put in the pattern.
bool configuration_draws(const std::string& family) {
  // The pattern asks for a scalable font of `family`; a failure in any of the steps to build it or
  // apply the configuration means false.
  std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
  if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str())) ||
      !FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue) ||
      !FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) {
    return false;
  }
  // Substitution runs before the first family is read, so `configured` is the name the
  // configuration put first, which may differ from `family`.
  FcDefaultSubstitute(pattern.get());
  FcChar8* configured = nullptr;
  // The string belongs to the pattern, which stays alive until the comparison at the end.
  if (FcPatternGetString(pattern.get(), FC_FAMILY, 0, &configured) != FcResultMatch) return false;
  FcResult result;
  std::unique_ptr<FcPattern, PatternFree> match(FcFontMatch(nullptr, pattern.get(), &result));
  FcChar8* matched = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &matched) != FcResultMatch) return false;
  // The font is drawn only when the matched family equals the configured first family, case aside.
  return equal_ignoring_case(reinterpret_cast<const char*>(configured), reinterpret_cast<const char*>(matched));
}

// Unquoted generic families and CSS-wide keywords do not name a font, nor do "-webkit-" names;
// quoted entries never reach this check.
bool is_generic_or_keyword(std::string_view name) {
  static constexpr std::string_view kKeywords[] = {
      "serif", "sans-serif", "monospace", "cursive", "fantasy", "math", "emoji", "fangsong", "system-ui",
      "ui-serif", "ui-sans-serif", "ui-monospace", "ui-rounded", "inherit", "initial", "unset", "revert",
  };
  for (auto keyword : kKeywords) {
    if (equal_ignoring_case(name, keyword)) return true;
  }
  return name.starts_with("-webkit-");
}

// Only spaces, newlines and tabs are trimmed.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Each colon is a candidate; the name before it decides whether the value is a family stack,
// either font-family or a custom property such as --heading-font. For `font-family: "Inter",
// sans-serif;` the quotes are stripped from "Inter", sans-serif is dropped as a keyword, and the
// result is ["Inter"].
std::vector<std::string> named_font_families(std::string_view sheet) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::size_t colon = sheet.find(':'); colon != std::string_view::npos; colon = sheet.find(':', colon + 1)) {
    std::size_t start = colon;
    while (start > 0 && is_name_char(sheet[start - 1])) --start;
    std::string_view property = sheet.substr(start, colon - start);
    bool stack = property == "font-family" || (property.starts_with("--") && property.ends_with("-font"));
    if (!stack) continue;
    // The value ends at ';', '}' or '!'; with none of them it runs to the end of the sheet.
    std::size_t end = sheet.find_first_of(";}!", colon + 1);
    std::string_view value = sheet.substr(colon + 1, end == std::string_view::npos ? end : end - colon - 1);
    // A value with a function call or an escape is skipped whole rather than split.
    if (value.find('(') != std::string_view::npos || value.find('\\') != std::string_view::npos) continue;
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view entry = trimmed(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      // A quote counts only when the same quote character closes the entry.
      bool quoted = entry.size() >= 2 && (entry.front() == '"' || entry.front() == '\'') && entry.back() == entry.front();
      if (quoted) entry = entry.substr(1, entry.size() - 2);
      if (entry.empty() || (!quoted && is_generic_or_keyword(entry))) continue;
      std::string name(entry);
      // Duplicates are judged by folded form, so "Open Sans" and "opensans" count once, the first
      // spelling kept.
      if (seen.insert(folded(name)).second) names.push_back(std::move(name));
    }
  }
  return names;
}

// The sets give a sorted result without exact duplicates; `folded_families` answers whether a name
// is installed in fontconfig's own sense.
std::vector<std::string> installed_font_families(const std::vector<std::string>& named) {
  std::set<std::string> families;
  std::unique_ptr<FcPattern, PatternFree> all(FcPatternCreate());
  std::unique_ptr<FcObjectSet, ObjectSetFree> family_only(FcObjectSetBuild(FC_FAMILY, nullptr));
  // Any fontconfig object that cannot be created gives an empty list.
  if (!all || !family_only) return {};
  std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(nullptr, all.get(), family_only.get()));
  if (!fonts) return {};
  std::set<std::string> folded_families;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* name = nullptr;
    // A font may carry several family values; each index is read until fontconfig reports no more.
    for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k) {
      families.emplace(reinterpret_cast<const char*>(name));
      folded_families.insert(folded(reinterpret_cast<const char*>(name)));
    }
  }
  // The engine hands "system-ui" to fontconfig and keeps the match only when it is the first
  // family that the configuration puts in its place.
  std::unique_ptr<FcPattern, PatternFree> system_ui(FcPatternCreate());
  // "system-ui" is listed only when the family that the configuration puts first for it is
  // installed.
  if (system_ui && FcPatternAddString(system_ui.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("system-ui")) &&
      FcConfigSubstitute(nullptr, system_ui.get(), FcMatchPattern)) {
    FcChar8* first = nullptr;
    if (FcPatternGetString(system_ui.get(), FC_FAMILY, 0, &first) == FcResultMatch &&
        folded_families.contains(folded(reinterpret_cast<const char*>(first)))) {
      families.emplace("system-ui");
    }
  }
  // A named family that is not installed by name is still listed when fontconfig would draw it for
  // that name, in the spelling the sheet used.
  for (const auto& family : named) {
    if (!folded_families.contains(folded(family)) && configuration_draws(family)) families.insert(family);
  }
  return {families.begin(), families.end()};
}

}  // namespace quarrin::shell
