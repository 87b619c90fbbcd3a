// The font families the page is told of: every installed family, once, sorted, and the named
// families that the user's font configuration binds to an installed font; the families that a
// style sheet's stacks name.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/font_families.hpp"

namespace quarrin::shell {
namespace {

// The family that fontconfig draws `generic` text with.
std::string matched_family(const char* generic) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(generic));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string family;
  FcChar8* name = nullptr;
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch) family = reinterpret_cast<const char*>(name);
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return family;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(FontFamilies, lists_the_installed_families_once_and_sorted) {
  auto families = installed_font_families();
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
  EXPECT_EQ(std::adjacent_find(families.begin(), families.end()), families.end());
  // The family that fontconfig draws sans-serif text with is one of them.
  EXPECT_TRUE(contains(families, matched_family("sans-serif")));
}

TEST(FontFamilies, keeps_a_named_family_that_the_users_configuration_binds_to_an_installed_font) {
  const std::string installed = matched_family("sans-serif");
  ASSERT_FALSE(installed.empty());
  // The system's configuration and one rule of the user's: "Quarrin Bound Family" is drawn with
  // the installed font (as a user binds "Consolas" to a font of their own).
  auto folder = std::filesystem::temp_directory_path() / ("quarrin-fonts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "fonts.conf";
  std::ofstream(file) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                         "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
                         "  <match target=\"pattern\">\n"
                         "    <test name=\"family\"><string>Quarrin Bound Family</string></test>\n"
                         "    <edit name=\"family\" mode=\"prepend\" binding=\"strong\"><string>"
                      << installed << "</string></edit>\n  </match>\n</fontconfig>\n";
  FcConfig* config = FcConfigCreate();
  ASSERT_TRUE(FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue));
  ASSERT_TRUE(FcConfigBuildFonts(config));
  FcConfig* before = FcConfigReference(nullptr);
  ASSERT_TRUE(FcConfigSetCurrent(config));

  auto families = installed_font_families({"Quarrin Bound Family", "Quarrin Missing Family", installed});
  EXPECT_TRUE(contains(families, "Quarrin Bound Family"));
  EXPECT_FALSE(contains(families, "Quarrin Missing Family"));  // drawn with a fallback: the engine skips it
  EXPECT_EQ(std::count(families.begin(), families.end(), installed), 1);
  EXPECT_FALSE(contains(installed_font_families(), "Quarrin Bound Family"));  // only the named ones are looked up

  FcConfigSetCurrent(before);
  FcConfigDestroy(before);
  FcConfigDestroy(config);
  std::filesystem::remove_all(folder);
}

TEST(FontFamilies, reads_the_named_families_of_a_style_sheets_stacks) {
  const char* sheet =
      ":root{--code-font:\"Cascadia Code\",Consolas,monospace;font-family:Inter, 'Segoe UI Variable',"
      "\"Microsoft YaHei\",system-ui,sans-serif;color:red}"
      ".a{font-family:var(--code-font)}.b{font-family:consolas!important}.c{font:12px Ignored}"
      ".d{--accent-font:\"Noto Sans\"}.e{--font-size:12px}";
  EXPECT_EQ(named_font_families(sheet), (std::vector<std::string>{"Cascadia Code", "Consolas", "Inter", "Segoe UI Variable",
                                                                  "Microsoft YaHei", "Noto Sans"}));
  EXPECT_TRUE(named_font_families("").empty());
}

}  // namespace
}  // namespace quarrin::shell
