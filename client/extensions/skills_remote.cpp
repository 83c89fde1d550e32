// The service's skill catalog and the download of one item's package. The
// service decides what is premium and who may have it; the engine passes its
// fields on unchanged and turns its refusals into messages.
#include "extensions/skills_remote.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace qv::extensions {
namespace {

constexpr char kCatalogBad[] = "官方 Skill 广场返回格式异常，请稍后再试";
constexpr char kExpired[] = "连接凭证已失效，请回首页重新接上后再试";

// Reads a member into out: absent or null keeps the zero value, another
// type than the field's fails the whole reply, as a typed decoder would.
struct Reader {
  const Json& o;
  bool good = true;

  void text(const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_string()) {
      good = false;
      return;
    }
    out = it->get<std::string>();
  }
  void flag(const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_boolean()) {
      good = false;
      return;
    }
    out = it->get<bool>();
  }
  void number(const char* key, std::int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) good = false;
    if (!it->is_number_integer()) good = false;
    if (good) out = it->get<std::int64_t>();
  }
  void texts(const char* key, std::vector<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_array()) {
      good = false;
      return;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        good = false;
        return;
      }
      out.push_back(v.get<std::string>());
    }
  }
  // A member that must be an object or an array of objects (null: none).
  const Json* child(const char* key, bool array) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (array ? !it->is_array() : !it->is_object()) {
      good = false;
      return nullptr;
    }
    return &*it;
  }
};

bool readItem(const Json& j, RemoteSkillItem& item) {
  if (!j.is_object()) return false;
  Reader r{j};
  r.number("id", item.id);
  r.text("slug", item.slug);
  r.text("title", item.title);
  r.text("category", item.category);
  r.text("tier", item.tier);
  r.text("summary", item.summary);
  r.texts("supported_agents", item.supportedAgents);
  r.text("install_command", item.installCommand);
  r.flag("has_install_command", item.hasInstallCommand);
  r.flag("has_zip", item.hasZip);
  r.number("zip_size_bytes", item.zipSizeBytes);
  r.text("zip_sha256", item.zipSha256);
  r.flag("has_preset", item.hasPreset);
  r.flag("unlocked", item.unlocked);
  r.number("install_count", item.installCount);
  r.number("sort_order", item.sortOrder);
  r.number("created_at", item.createdAt);
  r.number("updated_at", item.updatedAt);
  return r.good;
}

bool readCatalog(const Json& data, RemoteSkillsCatalog& out) {
  if (!data.is_object()) return false;
  Reader r{data};
  if (const Json* cats = r.child("categories", true)) {
    for (const auto& c : *cats) {
      if (!c.is_object()) return false;
      Reader cr{c};
      RemoteSkillCategory cat;
      cr.text("id", cat.id);
      cr.text("label", cat.label);
      if (!cr.good) return false;
      out.categories.push_back(std::move(cat));
    }
  }
  if (const Json* items = r.child("items", true)) {
    for (const auto& i : *items) {
      RemoteSkillItem item;
      if (!readItem(i, item)) return false;
      out.items.push_back(std::move(item));
    }
  }
  if (const Json* e = r.child("entitlement", false)) {
    Reader er{*e};
    er.flag("authenticated", out.entitlement.authenticated);
    er.number("paid_fen", out.entitlement.paidFen);
    er.number("threshold_fen", out.entitlement.thresholdFen);
    er.flag("is_team_member", out.entitlement.isTeamMember);
    er.flag("premium_unlocked", out.entitlement.premiumUnlocked);
    if (!er.good) return false;
  }
  return r.good;
}

// The service's own message when it is 1 to 120 bytes long after trimming.
std::string shownMessage(const Json& reply) {
  std::string message(trimSpace(jsonString(reply, "message")));
  return message.size() >= 1 && message.size() <= 120 ? message : "";
}

HttpHeaders bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

// The refusal of a download as the page shows it.
std::string refusalText(const HttpResponse& resp) {
  Json body = Json::object();
  if (auto parsed = parseJson(std::string_view(resp.body).substr(0, kSkillRefusalMaxBytes));
      parsed && parsed->is_object())
    body = std::move(*parsed);
  switch (resp.status) {
    case 401:
      return kExpired;
    case 403: {
      if (jsonString(body, "code") == "SKILL_PREMIUM_LOCKED")
        return "该精品 Skill 需历史累计充值满 ¥30 或加入有效团队后解锁";
      std::string message = shownMessage(body);
      return message.empty() ? "暂无权限安装该 Skill" : message;
    }
    case 404:
      return "该 Skill 暂未提供一键安装包";
    default:
      return "下载 Skill 安装包失败（状态 " + std::to_string(resp.status) + "），请稍后再试";
  }
}

// Writes the package to a new private file in the temporary folder.
Result<std::string> savePackage(const std::string& tempDir, const std::string& body) {
  QV_ASSIGN_OR_RETURN(std::string random, randomHex(8));
  std::string path = tempDir + "/quorvantix-skill-" + random + ".zip";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("无法创建临时文件以安装 Skill");
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return fail("写入临时安装包失败");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return fail("保存临时安装包失败");
  }
  return path;
}

}  // namespace

Result<RemoteSkillsCatalog> fetchRemoteSkillsCatalog(HttpClient& http, const std::string& origin,
                                                     const std::string& key) {
  HttpRequest req;
  req.url = origin + "/api/install/skills";
  req.headers = bearer(key);
  req.maxBody = kSkillCatalogMaxBytes;
  // A longer body is cut at the limit and then fails to decode.
  req.allowPartialBody = true;
  auto resp = http.send(req);
  if (!resp) return fail("暂时连不上服务器，请稍后再试");
  if (resp->status == 401) return fail(kExpired);
  if (resp->status != 200) return fail("暂时读不到官方 Skill 广场，请稍后再试");
  auto reply = parseJson(resp->body);
  if (!reply || !reply->is_object()) return fail(kCatalogBad);
  RemoteSkillsCatalog catalog;
  Reader r{*reply};
  bool success = false;
  r.flag("success", success);
  std::string ignored;
  r.text("message", ignored);
  const Json* data = r.child("data", false);
  if (r.good && data != nullptr && !readCatalog(*data, catalog)) r.good = false;
  if (r.good && success) return catalog;
  std::string message = r.good ? shownMessage(*reply) : "";
  return fail(message.empty() ? kCatalogBad : message);
}

std::string normalSkillSlug(std::string_view slug) {
  static const RE2 pattern("^[a-z0-9][a-z0-9_-]{1,62}$");
  std::string s(trimSpace(asciiLower(slug)));
  return RE2::FullMatch(s, pattern) ? s : "";
}

Result<SkillList> downloadRemoteSkill(HttpClient& http, const std::string& origin,
                                      const std::string& key, const SkillArchiveTools& tools,
                                      SkillLibrary& library, core::Agent agent,
                                      const std::string& slug, const SkillPackageFacts& facts) {
  HttpRequest req;
  req.url = origin + "/api/install/skills/" + slug + "/download";
  req.headers = bearer(key);
  // One byte over the limit tells a package that is too large from one
  // that is exactly as large as allowed.
  req.maxBody = kSkillDownloadMaxBytes + 1;
  req.allowPartialBody = true;
  auto resp = http.send(req);
  if (!resp) return fail("下载 Skill 安装包失败，请检查网络后重试");
  if (resp->status != 200) return fail(refusalText(*resp));
  if (resp->body.size() > kSkillDownloadMaxBytes) return fail("安装包超过 20 MB 上限，已拒绝安装");
  if (!resp->complete) return fail("读取安装包数据失败，请重试");
  if (resp->body.empty()) return fail("下载到的安装包为空，请重试");
  const std::string digest = sha256Hex(resp->body);
  constexpr char kMismatch[] = "安装包校验失败（SHA-256 不一致），请重新尝试";
  std::string header(trimSpace(asciiLower(resp->header("x-content-sha256"))));
  if (!header.empty() && header != digest) return fail(kMismatch);
  // The catalog's own figures, when it gave them, bind the package too: a
  // header of the same response alone proves nothing about what was sent.
  if (!facts.sha256.empty() && facts.sha256 != digest) return fail(kMismatch);
  if (facts.size > 0 && static_cast<std::uint64_t>(facts.size) != resp->body.size())
    return fail("安装包大小与官方清单不一致，已拒绝安装");
  QV_ASSIGN_OR_RETURN(std::string file, savePackage(tools.tempDir, resp->body));
  auto list = library.ImportSkillZipWithName(tools, agent, file, slug);
  ::unlink(file.c_str());
  return list;
}

}  // namespace qv::extensions
