// The font families that the web engine finds by name on this system, for the page: a family
// that the page's style sheet names but the system lacks draws nothing, yet the engine looks it
// up again, slowly, for every size and weight of text on the screen.
#pragma once

#include <string>
#include <vector>

namespace quarrin::shell {

// The family names of every installed font (each once, sorted), and "system-ui" when the
// engine's look-up of that generic family finds a font: fontconfig's first choice for it is
// installed (the engine takes no other).
std::vector<std::string> installed_font_families();

}  // namespace quarrin::shell
