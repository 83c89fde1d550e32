#include "context_menu.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::desktop {
namespace {

// What the user reads for each command, so an item cannot say one thing
// and do another.
std::string labelOf(MenuCommand command) {
  switch (command) {
    case MenuCommand::cut:
      return "剪切";
    case MenuCommand::copy:
      return "复制";
    case MenuCommand::paste:
      return "粘贴";
    case MenuCommand::selectAll:
      return "全选";
  }
  return "?";
}

// The menu as one line: each label, with "-" after a greyed-out one.
std::string shown(MenuPlace place) {
  std::string out;
  for (const MenuEntry& entry : contextMenuFor(place)) {
    EXPECT_EQ(std::string(entry.label), labelOf(entry.command));
    if (!out.empty()) out += " ";
    out += entry.label;
    if (!entry.enabled) out += "-";
  }
  return out;
}

TEST(ContextMenu, OffersOnlyWhatFitsWhereThePressWas) {
  struct Case {
    const char* what;
    MenuPlace place;
    const char* menu;
  };
  const Case cases[] = {
      {"the page's own surface", {false, false}, ""},
      {"selected text", {false, true}, "复制"},
      {"an empty field", {true, false}, "剪切- 复制- 粘贴 全选"},
      {"a field with a selection", {true, true}, "剪切 复制 粘贴 全选"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.place), c.menu) << c.what;
}

}  // namespace
}  // namespace qv::desktop
