// The service's skill catalog as App reaches it: the relay key of a
// connected agent, the guarded load that applies a result only while its
// reservation is current, and the one-step install.
#include "runtime/service/skill_catalog.h"

#include <mutex>
#include <utility>

#include "base/strings.h"
#include "extensions/skills_remote.h"
#include "installer/tool_archive.h"
#include "runtime/app/app.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

extensions::SkillArchiveTools skillArchiveTools(const Machine& machine) {
  return extensions::SkillArchiveTools{
      .archivePath = installer::archivePath,
      .writeArchiveFile =
          [](const std::string& path, mode_t mode, const extensions::SkillEntryReader& reader,
             std::uint64_t size) { return installer::writeArchiveFile(path, mode, reader, size); },
      .tempDir = machine.tempFolder};
}

std::string App::desktopSkillSecret(const std::string& agent) {
  // The asked agent's key first, then the other's; claude first for any
  // other value.
  const char* order[2] = {"claude", "codex"};
  if (agent == "codex") std::swap(order[0], order[1]);
  if (!env.Configured) return "";
  for (const char* a : order) {
    auto [found, present] = env.Configured(a, origin);
    if (present && !trimSpace(found).empty()) return found;
  }
  return "";
}

Result<RemoteSkillsCatalog> App::fetchRemoteSkillsCatalog(const std::string& key) {
  if (!env.HTTP) return fail("暂时连不上服务器，请稍后再试");
  return extensions::fetchRemoteSkillsCatalog(*env.HTTP, origin, key);
}

Status App::loadReservedRemoteSkillsCatalog(std::uint64_t epoch, std::uint64_t request,
                                            const std::string& agent) {
  std::string key;
  {
    std::lock_guard connectionLock(connection.connectionMu);
    {
      std::lock_guard lock(account.mu);
      if (account.walletEpoch != epoch) return ok();
    }
    key = desktopSkillSecret(agent);
  }
  if (key.empty()) {
    std::lock_guard lock(account.mu);
    if (account.walletEpoch == epoch && account.catalogs.skillCatalogReq == request)
      account.catalogs.skillCatalog.reset();
    return fail("请先接上 Claude Code 或 Codex 后再查看官方 Skill 广场");
  }
  // No lock is held while the service answers.
  auto fetched = fetchRemoteSkillsCatalog(key);
  std::lock_guard connectionLock(connection.connectionMu);
  std::string again = desktopSkillSecret(agent);
  std::lock_guard lock(account.mu);
  if (account.walletEpoch != epoch || account.catalogs.skillCatalogReq != request || again != key)
    return ok();
  if (!fetched) return fail(fetched.error());
  account.catalogs.skillCatalog = std::make_shared<const RemoteSkillsCatalog>(std::move(*fetched));
  return ok();
}

Result<std::vector<Skill>> App::installRemoteSkill(const std::string& agent,
                                                   const std::string& slug) {
  if (agent != "claude" && agent != "codex") return fail("请选择 Claude Code 或 Codex");
  std::string normal = extensions::normalSkillSlug(slug);
  if (normal.empty()) return fail("Skill 标识无效，已拒绝安装");
  std::string key = desktopSkillSecret(agent);
  if (key.empty()) return fail("请先接上 Claude Code 或 Codex 后再一键安装");
  if (!env.HTTP) return fail("下载 Skill 安装包失败，请检查网络后重试");
  // The catalog's digest and size of the item, when it was loaded.
  extensions::SkillPackageFacts facts;
  {
    std::lock_guard lock(account.mu);
    if (account.catalogs.skillCatalog) {
      for (const auto& item : account.catalogs.skillCatalog->items) {
        if (asciiLower(trimSpace(item.slug)) != normal) continue;
        facts.sha256 = asciiLower(trimSpace(item.zipSha256));
        facts.size = item.zipSizeBytes;
        break;
      }
    }
  }
  return extensions::downloadRemoteSkill(*env.HTTP, origin, key, skillArchiveTools(*machine),
                                         paths.Home, core::parseAgent(agent).value(), normal,
                                         facts);
}

}  // namespace qv::runtime
