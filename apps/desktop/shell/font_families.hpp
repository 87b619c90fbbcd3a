// The font families that the web engine finds by name on this system, for the page: a family
// that the page's style sheet names but the system lacks draws nothing, yet the engine looks it
// up again, slowly, for every size and weight of text on the screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarrin::shell {

// The family names of every installed font (each once, sorted), and "system-ui" when the
// engine's look-up of that generic family finds a font: fontconfig's first choice for it is
// installed (the engine takes no other). Besides, each family of `named` that no installed font
// has but that fontconfig's configuration replaces by an installed font which it then matches
// (a user's rule that binds the name to a font): the engine draws that family with that font.
std::vector<std::string> installed_font_families(const std::vector<std::string>& named = {});

// The families that a style sheet names in its font stacks (its font-family declarations and
// its custom properties named "--...-font"), each once, without generic families and keywords.
std::vector<std::string> named_font_families(std::string_view style_sheet);

}  // namespace quarrin::shell
