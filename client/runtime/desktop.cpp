// The action dispatcher. This build routes only what the engine can already
// do; every other name is refused with the dispatcher's own text.
#include "runtime/desktop.h"

namespace qv::runtime {

bool isReadAction(std::string_view action) {
  return action == "mcp-list" || action == "usage-load" || action == "skills-list" ||
         action == "catalog-load" || action == "prompts-list" || action == "skills-catalog-load";
}

Status DesktopAction(App& app, DesktopRequest& request) {
  if (request.action == "refresh") {
    app.desktopRefresh();
    return ok();
  }
  if (request.action == "home") {
    app.setView(views::home());
    return ok();
  }
  return fail("这个操作不可用");
}

}  // namespace qv::runtime
