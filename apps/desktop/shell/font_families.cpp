// The installed font families, from fontconfig (the engine's own font source).
#include "shell/font_families.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <set>

namespace quarrin::shell {
namespace {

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
  std::string out;
  for (char c : family) {
    if (c != ' ') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

}  // namespace

std::vector<std::string> installed_font_families() {
  std::set<std::string> families;
  std::unique_ptr<FcPattern, PatternFree> all(FcPatternCreate());
  std::unique_ptr<FcObjectSet, ObjectSetFree> family_only(FcObjectSetBuild(FC_FAMILY, nullptr));
  if (!all || !family_only) return {};
  std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(nullptr, all.get(), family_only.get()));
  if (!fonts) return {};
  std::set<std::string> folded_families;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* name = nullptr;
    for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k) {
      families.emplace(reinterpret_cast<const char*>(name));
      folded_families.insert(folded(reinterpret_cast<const char*>(name)));
    }
  }
  // The engine hands "system-ui" to fontconfig and keeps the match only when it is the first
  // family that the configuration puts in its place.
  std::unique_ptr<FcPattern, PatternFree> system_ui(FcPatternCreate());
  if (system_ui && FcPatternAddString(system_ui.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("system-ui")) &&
      FcConfigSubstitute(nullptr, system_ui.get(), FcMatchPattern)) {
    FcChar8* first = nullptr;
    if (FcPatternGetString(system_ui.get(), FC_FAMILY, 0, &first) == FcResultMatch &&
        folded_families.contains(folded(reinterpret_cast<const char*>(first)))) {
      families.emplace("system-ui");
    }
  }
  return {families.begin(), families.end()};
}

}  // namespace quarrin::shell
