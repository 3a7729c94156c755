// The page's right-click menu as the web view builds it, before it is shown: only edit items stay.
#include "shell/gtk/page_menu.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::shell {
namespace {

using Actions = std::vector<WebKitContextMenuAction>;

// Stands for a separator in the lists below, so that a whole menu can be written and compared as a
// plain list of actions.
constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// The caller owns the returned menu and must unref it; the items belong to the menu once appended.
WebKitContextMenu* menu_of(const Actions& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto a : actions)
    webkit_context_menu_append(menu, a == kSeparator ? webkit_context_menu_item_new_separator()
                                                     : webkit_context_menu_item_new_from_stock_action(a));
  return menu;
}

// Reads the menu back in order. The list belongs to the menu, so it is not freed here. Separators
// are mapped to kSeparator, so one left behind would show up in the comparison.
Actions actions_of(WebKitContextMenu* menu) {
  Actions out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? kSeparator : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

// Each menu is filtered in place, then both the return value and the remaining items are checked.
TEST(PageMenu, KeepsOnlyEditItems) {
  struct Case {
    const char* where;
    Actions offered, kept;
  };
  // Separators go along with the other items, even one between two kept groups: in the text field
  // Delete is followed directly by Select All. Emoji, Unicode and input method entries are dropped
  // although they belong to editing.
  const std::vector<Case> cases = {
      {"the page", {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                    WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator,
                    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}, {}},
      {"a link", {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                  WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}, {}},
      {"selected text", {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"a text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = menu_of(c.offered);
    // The result tells whether anything is left: false for the page and the link, whose menus end
    // up empty, true for the two with edit items.
    EXPECT_EQ(gtk::keep_edit_items(menu), !c.kept.empty()) << c.where;
    EXPECT_EQ(actions_of(menu), c.kept) << c.where;
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace kx::shell
