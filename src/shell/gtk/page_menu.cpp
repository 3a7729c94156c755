/*
 * Cuts a WebKit context menu down to its editing items and hides it when none are left. The menu's
 * own handler does the cutting just before display.
 */
#include "shell/gtk/page_menu.h"

#include <vector>

namespace kx::shell::gtk {
namespace {

bool is_edit_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool keep_edit_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> drop;
  // The list belongs to the menu, and removing an item frees its node, so items are collected here
  // and removed after the walk.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item) || !is_edit_action(webkit_context_menu_item_get_stock_action(item)))
      drop.push_back(item);
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) > 0;
}

void offer_only_edit_menu(WebKitWebView* view) {
  // Returning TRUE from this signal suppresses the menu, hence the negation.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer)
                                  -> gboolean { return !keep_edit_items(menu); }),
                   nullptr);
}

}  // namespace kx::shell::gtk
