/*
 * Finds a usable relay key, fetches the skill catalog with it and stores the result in the
 * account, and installs single skills from the same service. A catalog load has two short
 * connection steps with the network request between them: the first checks the reservation and
 * picks the key, the second stores the result only if that key is still the one in use. An install
 * reads the stored catalog for the digest and size to check against, so it uses whatever the last
 * applied load left there.
 */
#include "runtime/account/remote_skills.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "core/agent.h"
#include "extensions/skills_remote.h"
#include "runtime/service/skill_catalog.h"

namespace qv::runtime {

// Everything here is kept by reference, so the library, account and connection must outlive this
// object, and context.machine must not be null.
RemoteSkills::RemoteSkills(const FlowContext& context, extensions::SkillLibrary& library,
                           Account& account, Connection& connection)
    : env_(context.env),
      origin_(context.origin()),
      library_(library),
      machine_(*context.machine),
      account_(account),
      connection_(connection) {}

std::string RemoteSkills::desktopSkillSecret(core::Agent agent) {
  // The asked agent's key first, then the other's.
  for (core::Agent a : {agent, core::otherAgent(agent)}) {
    // A key made only of whitespace counts as absent and the search goes on to the other agent. A
    // usable key is returned as configured, untrimmed.
    auto [found, present] = env_.Configured(a, origin_);
    if (present && !trimSpace(found).empty()) return found;
  }
  return "";
}

Result<RemoteSkillsCatalog> RemoteSkills::fetchRemoteSkillsCatalog(const std::string& key) {
  if (!env_.HTTP) return fail("暂时连不上服务器，请稍后再试");
  return extensions::fetchRemoteSkillsCatalog(*env_.HTTP, origin_, key);
}

Status RemoteSkills::loadRemoteSkillsCatalog(core::Agent agent) {
  // The reservation is taken before the key is read, so a change made in between can be noticed.
  return loadReservedRemoteSkillsCatalog(account_.reserveSkillCatalogRead(), agent);
}

Status RemoteSkills::loadReservedRemoteSkillsCatalog(const SkillCatalogRead& read,
                                                     core::Agent agent) {
  // The epoch and the key are read in one step so that they belong together. No value means the
  // wallet epoch has moved on and the load ends quietly; an empty string means no agent has a key,
  // which is reported as an error.
  std::optional<std::string> current = connection_.runStep([&]() -> std::optional<std::string> {
    if (account_.walletEpoch() != read.epoch) return std::nullopt;
    return desktopSkillSecret(agent);
  });
  if (!current) return ok();
  const std::string key = std::move(*current);
  if (key.empty()) {
    account_.dropSkillCatalog(read);
    return fail("请先接上 Claude Code 或 Codex 后再查看官方 Skill 广场");
  }
  // No lock is held while the service answers.
  auto fetched = fetchRemoteSkillsCatalog(key);
  return connection_.runStep([&]() -> Status {
    // The key may have changed during the request. The answer then belongs to another connection,
    // and both it and any error are discarded.
    if (desktopSkillSecret(agent) != key) return ok();
    std::shared_ptr<const RemoteSkillsCatalog> catalog;
    if (fetched) catalog = std::make_shared<const RemoteSkillsCatalog>(std::move(*fetched));
    // A failed fetch is passed on as a null catalog. Its error is returned only when the account
    // accepts this read, so an outdated load cannot report a failure over a newer one.
    if (!account_.applySkillCatalogRead(read, std::move(catalog))) return ok();
    if (!fetched) return fail(fetched.error());
    return ok();
  });
}

Result<std::vector<Skill>> RemoteSkills::installRemoteSkill(core::Agent agent,
                                                            const std::string& slug) {
  // The slug, the key and the HTTP client are checked in this order before anything is downloaded,
  // so the user sees the first obstacle.
  std::string normal = extensions::normalSkillSlug(slug);
  if (normal.empty()) return fail("Skill 标识无效，已拒绝安装");
  std::string key = desktopSkillSecret(agent);
  if (key.empty()) return fail("请先接上 Claude Code 或 Codex 后再一键安装");
  if (!env_.HTTP) return fail("下载 Skill 安装包失败，请检查网络后重试");
  // The catalog's digest and size of the item, when it was loaded.
  extensions::SkillPackageFacts facts;
  if (auto catalog = account_.skillCatalog()) {
    for (const auto& item : catalog->items) {
      // The listed slug is trimmed and lowercased before comparing, so " My-Skill " in the catalog
      // matches my-skill. The first match supplies the facts.
      if (asciiLower(trimSpace(item.slug)) != normal) continue;
      facts.sha256 = asciiLower(trimSpace(item.zipSha256));
      facts.size = item.zipSizeBytes;
      break;
    }
  }
  return extensions::downloadRemoteSkill(*env_.HTTP, origin_, key, skillArchiveTools(machine_),
                                         library_, agent, normal, facts);
}

}  // namespace qv::runtime
