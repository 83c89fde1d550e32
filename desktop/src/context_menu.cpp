#include "context_menu.h"

namespace qv::desktop {

std::vector<MenuEntry> contextMenuFor(MenuPlace place) {
  if (place.editable) {
    return {
        {MenuCommand::cut, "剪切", place.selection},
        {MenuCommand::copy, "复制", place.selection},
        {MenuCommand::paste, "粘贴", true},
        {MenuCommand::selectAll, "全选", true},
    };
  }
  if (place.selection) return {{MenuCommand::copy, "复制", true}};
  return {};
}

}  // namespace qv::desktop
