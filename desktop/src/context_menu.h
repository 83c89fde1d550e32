// What the window's context menu offers where the press was. The page is
// the application's own surface, not a document: there is no history to go
// back in, nothing to reload and nothing to inspect, so only the editing
// commands a desktop application offers there are left.
#pragma once

#include <string_view>
#include <vector>

namespace qv::desktop {

// Where a secondary press landed, as the web view's hit test tells it.
struct MenuPlace {
  // In a text field or any other editable part of the page.
  bool editable = false;
  // On text the user has selected.
  bool selection = false;
};

// One editing command of the menu.
enum class MenuCommand { cut, copy, paste, selectAll };

struct MenuEntry {
  MenuCommand command;
  // The item's text as the menu shows it.
  std::string_view label;
  // Whether the command has something to work on (cut and copy need a
  // selection); an item that has not is shown greyed out, as GTK's own
  // fields show it.
  bool enabled;
};

// The menu for `place`, in the order it is shown: in a field 剪切, 复制,
// 粘贴, 全选; on selected text elsewhere 复制; on the page's own controls
// and surfaces nothing, and then no menu opens at all.
std::vector<MenuEntry> contextMenuFor(MenuPlace place);

}  // namespace qv::desktop
