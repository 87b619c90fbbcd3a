// The web view's context menu: only the text-editing entries stay (cut, copy, paste, select
// all and the spelling entries); navigation, downloads, reload and the inspector are removed.
#pragma once

#include <webkit2/webkit2.h>

namespace quarrin::shell {

// Removes every other entry from `menu`, and the separators that no longer stand between two
// kept entries. True when nothing is left (the menu is then not shown).
bool trim_context_menu(WebKitContextMenu* menu);

}  // namespace quarrin::shell
