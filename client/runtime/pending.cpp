// Operations of App whose full form is not in this build yet. Each gives the
// answer that is true without it; remove an entry here when its real
// definition lands.
#include "runtime/app.h"
#include "runtime/errors.h"

namespace qv::runtime {

Status App::loadDesktopCatalog(const std::string&, const std::string&, bool) {
  return fail("暂时读不到可用模型清单，请稍后再试", &errNotBuilt);
}

Result<std::string> App::loadReservedDesktopCatalogWithNotice(const DesktopRead&, bool,
                                                              const std::string&) {
  return fail("暂时读不到可用模型清单，请稍后再试", &errNotBuilt);
}

Status App::fetchReservedUsage(const std::string&, const DesktopRead&) {
  return fail("这个操作不可用", &errNotBuilt);
}

Status App::restoreConnections() {
  return fail("restore is not available in this build", &errNotBuilt);
}

}  // namespace qv::runtime
