// The font families the page is told of: every installed family, once, sorted.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/font_families.hpp"

namespace quarrin::shell {
namespace {

TEST(FontFamilies, lists_the_installed_families_once_and_sorted) {
  auto families = installed_font_families();
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
  EXPECT_EQ(std::adjacent_find(families.begin(), families.end()), families.end());
  // The family that fontconfig draws sans-serif text with is one of them.
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  ASSERT_NE(match, nullptr);
  FcChar8* family = nullptr;
  ASSERT_EQ(FcPatternGetString(match, FC_FAMILY, 0, &family), FcResultMatch);
  EXPECT_NE(std::find(families.begin(), families.end(), reinterpret_cast<const char*>(family)), families.end());
  FcPatternDestroy(match);
  FcPatternDestroy(pattern);
}

}  // namespace
}  // namespace quarrin::shell
