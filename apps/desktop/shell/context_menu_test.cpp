// The context menu keeps its text-editing entries alone.
#include "shell/context_menu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarrin::shell {
namespace {

// NO_ACTION stands for a separator in the test tables; menu_of and actions_of translate it to and
// from real separator items.
constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// Builds a menu whose entries follow `actions` in order, a separator for each kSeparator.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions) {
    webkit_context_menu_append(menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                                          : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

// Reads the menu back in order, separators as kSeparator, so that it can be compared with a case's
// `kept`.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? kSeparator
                                                              : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

TEST(ContextMenu, keeps_only_the_text_editing_entries) {
  using A = std::vector<WebKitContextMenuAction>;
  struct Case {
    const char* name;
    A given;
    A kept;
  };
  // The first two cases keep nothing, so trim_context_menu must report an empty menu. The last one
  // traces the separator rules: DELETE is removed while the separator after it stays between PASTE
  // and SELECT_ALL; INPUT_METHODS and INSERT_EMOJI are removed, the next separator is then a
  // second pending one and is dropped, INSPECT_ELEMENT goes, and the separator still pending at
  // the end is dropped.
  const Case cases[] = {
      {"a link in the page",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"the page itself",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"a text field with a misspelled word",
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebKitContextMenu* menu = menu_of(c.given);
    // The return value must be true exactly when the expected result has no entries.
    EXPECT_EQ(trim_context_menu(menu), c.kept.empty());
    EXPECT_EQ(actions_of(menu), c.kept);
    g_object_unref(menu);
  }
}

// Under automation each menu is recorded before and after its trim, one JSON line per menu; an
// ordinary run writes nothing, whatever the environment says.
TEST(ContextMenu, records_what_was_offered_and_shown_only_under_automation) {
  // A per-process name in the test's temporary directory; any old file is removed first, so that
  // lines from an earlier run are not counted.
  std::string log = ::testing::TempDir() + "context-menu-" + std::to_string(::getpid()) + ".jsonl";
  std::remove(log.c_str());
  ::setenv("QUARRIN_AUTOMATION_CONTEXT_MENU_LOG", log.c_str(), 1);
  const std::vector<WebKitContextMenuAction> field = {
      WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
  const std::vector<WebKitContextMenuAction> page = {WEBKIT_CONTEXT_MENU_ACTION_RELOAD};
  struct Case {
    std::vector<WebKitContextMenuAction> given;
    bool automation;
  };
  // The first case sets the variable without automation and must write nothing; the other two are
  // recorded in order.
  for (const Case& c : {Case{field, false}, Case{field, true}, Case{page, true}}) {
    WebKitContextMenu* menu = menu_of(c.given);
    trim_context_menu_recorded(menu, c.automation);
    g_object_unref(menu);
  }
  ::unsetenv("QUARRIN_AUTOMATION_CONTEXT_MENU_LOG");
  std::ifstream in(log);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  std::remove(log.c_str());
  using Names = std::vector<std::string>;
  // Two lines, not three: the run without automation wrote none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("offered").get<Names>(),
            (Names{"cut", "paste", "delete", "separator", "select-all", "separator", "inspect-element"}));
  // DELETE and INSPECT_ELEMENT are removed; the separator before INSPECT_ELEMENT no longer has a
  // kept entry after it and goes, while the one between PASTE and SELECT_ALL stays.
  EXPECT_EQ(lines[0].at("shown").get<Names>(), (Names{"cut", "paste", "separator", "select-all"}));
  EXPECT_EQ(lines[1].at("offered").get<Names>(), Names{"reload"});
  // An empty "shown" list is how the log records that no menu was shown.
  EXPECT_EQ(lines[1].at("shown").get<Names>(), Names{});
}

}  // namespace
}  // namespace quarrin::shell
