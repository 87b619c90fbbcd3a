// Trimming of the web view's context menu to its text-editing entries.
#include "shell/context_menu.hpp"

#include <vector>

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

bool trim_context_menu(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> doomed;
  WebKitContextMenuItem* pending_separator = nullptr;  // kept only when a kept entry follows
  bool kept_any = false;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!kept_any || pending_separator) {
        doomed.push_back(item);
      } else {
        pending_separator = item;
      }
      continue;
    }
    if (is_text_editing(webkit_context_menu_item_get_stock_action(item))) {
      kept_any = true;
      pending_separator = nullptr;
    } else {
      doomed.push_back(item);
    }
  }
  if (pending_separator) doomed.push_back(pending_separator);
  for (auto* item : doomed) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace quarrin::shell
