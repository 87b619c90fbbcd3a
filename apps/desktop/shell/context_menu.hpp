// The web view's context menu: only the text-editing entries stay (cut, copy, paste, select
// all and the spelling entries); navigation, downloads, reload and the inspector are removed.
// Under automation the window records each menu, so that its tests can see what was shown.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace quarrin::shell {

// Removes every other entry from `menu`, and the separators that no longer stand between two
// kept entries. True when nothing is left (the menu is then not shown).
bool trim_context_menu(WebKitContextMenu* menu);

// The menu's entries in order, each by its stock action's nick ("copy", "select-all",
// "input-methods"; "separator", "custom" for an entry of no stock action).
std::vector<std::string> context_menu_entries(WebKitContextMenu* menu);

// Trims `menu` as trim_context_menu does; under automation, when the environment names a file in
// QUARRIN_AUTOMATION_CONTEXT_MENU_LOG, first appends to it one JSON line
// {"offered":[...],"shown":[...]} of the entries before and after ("shown" empty: no menu).
bool trim_context_menu_recorded(WebKitContextMenu* menu, bool automation);

}  // namespace quarrin::shell
