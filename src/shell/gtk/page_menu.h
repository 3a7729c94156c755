#pragma once
// The page is an application, not a web site: the web view's own menu (back, reload, inspect, open
// in a new window) is never offered. A right-click in a text field keeps its edit items.
#include <webkit2/webkit2.h>

namespace kx::shell::gtk {

// Leaves only cut, copy, paste, delete and select all in `menu`, without separators; false when
// nothing is left (no menu is shown then).
bool keep_edit_items(WebKitContextMenu* menu);

// Every right-click menu of `view` goes through keep_edit_items.
void offer_only_edit_menu(WebKitWebView* view);

}  // namespace kx::shell::gtk
