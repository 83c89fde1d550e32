// The service's skill catalog as App reaches it. This build has no catalog
// client: the load checks the epoch and the key, then refuses honestly.
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "extensions/skills.h"
#include "runtime/app.h"
#include "runtime/errors.h"

namespace qv::runtime {

Result<std::vector<Skill>> App::installRemoteSkill(const std::string&, const std::string&) {
  return fail(extensions::kStoreMissing, &errNotBuilt);
}

Status App::loadReservedRemoteSkillsCatalog(std::uint64_t epoch, std::uint64_t request,
                                            const std::string& agent) {
  // The asked agent's key first, then the other's; claude first for any
  // other value.
  std::string key;
  {
    std::lock_guard connection(connectionMu);
    {
      std::lock_guard lock(mu);
      if (walletEpoch != epoch) return ok();
    }
    const char* order[2] = {"claude", "codex"};
    if (agent == "codex") std::swap(order[0], order[1]);
    for (const char* a : order) {
      if (!env.Configured) break;
      auto [found, present] = env.Configured(a, origin);
      if (present && !qv::trimSpace(found).empty()) {
        key = found;
        break;
      }
    }
  }
  if (key.empty()) {
    std::lock_guard lock(mu);
    if (walletEpoch == epoch && skillCatalogReq == request) skillCatalog.reset();
    return fail("请先接上 Claude Code 或 Codex 后再查看官方 Skill 广场");
  }
  // With a key the catalog would be fetched; this build has no catalog client.
  return fail("暂时读不到官方 Skill 广场，请稍后再试", &errNotBuilt);
}

}  // namespace qv::runtime
