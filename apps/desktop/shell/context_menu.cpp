// Trimming of the web view's context menu to its text-editing entries, and its record under
// automation.
#include "shell/context_menu.hpp"

#include <fstream>
#include <vector>

#include "base/json_writer.hpp"
#include "shell/app_paths.hpp"

namespace quarrin::shell {
namespace {

bool is_text_editing(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Removals are gathered first and applied after the walk, since removing items while the loop
// follows the menu's item list would change that list under it.
bool trim_context_menu(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> doomed;
  // A separator is held here until a kept entry follows it; any later kept entry clears it, and if
  // none follows it is removed after the loop.
  WebKitContextMenuItem* pending_separator = nullptr;  // kept only when a kept entry follows
  bool kept_any = false;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // A separator is dropped when no entry has been kept yet (it would lead the menu) or when
      // one is already pending (two in a row); for COPY, separator, INSPECT_ELEMENT the separator
      // becomes pending, INSPECT_ELEMENT is dropped, and the pending separator is dropped at the
      // end, leaving only COPY.
      if (!kept_any || pending_separator) {
        doomed.push_back(item);
      } else {
        pending_separator = item;
      }
      continue;
    }
    // Entries with no stock action (custom entries) and entries such as DELETE, INPUT_METHODS or
    // INSERT_EMOJI fall to the default case and are removed.
    if (is_text_editing(webkit_context_menu_item_get_stock_action(item))) {
      kept_any = true;
      pending_separator = nullptr;
    } else {
      doomed.push_back(item);
    }
  }
  // A separator still pending here has no kept entry after it, so it would end the menu.
  if (pending_separator) doomed.push_back(pending_separator);
  for (auto* item : doomed) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

std::vector<std::string> context_menu_entries(WebKitContextMenu* menu) {
  // The enum class is referenced so that g_enum_get_value can look up the action's nick, and
  // released at the end.
  auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  std::vector<std::string> names;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      names.emplace_back("separator");
      continue;
    }
    GEnumValue* value = g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
    // An action missing from the enum, CUSTOM and NO_ACTION all report "custom", so every
    // non-separator entry gets a name.
    bool custom = !value || value->value == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM ||
                  value->value == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    names.emplace_back(custom ? "custom" : value->value_nick);
  }
  g_type_class_unref(actions);
  return names;
}

bool trim_context_menu_recorded(WebKitContextMenu* menu, bool automation) {
  // The environment is read only under automation; an unset or empty path means a plain trim and
  // no file is touched.
  auto log = automation ? process_env("QUARRIN_AUTOMATION_CONTEXT_MENU_LOG") : std::nullopt;
  if (!log || log->empty()) return trim_context_menu(menu);
  // The entries are read before the trim and again after it, so one line shows both the offered
  // and the shown menu.
  auto offered = context_menu_entries(menu);
  bool empty = trim_context_menu(menu);
  std::string line;
  ObjectWriter(line).free_value("offered", Json(offered)).free_value("shown", Json(context_menu_entries(menu))).finish();
  // The file is opened in append mode for each menu, so every call adds one line and earlier lines
  // stay.
  std::ofstream(*log, std::ios::app) << line << '\n';
  return empty;
}

}  // namespace quarrin::shell
