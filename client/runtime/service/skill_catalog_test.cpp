// The service's skill catalog and the one-step install, against the fake
// relay in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "extensions/skills.h"
#include "runtime/app/app.h"
#include "runtime/platform/machine.h"
#include "testing/archive_fixtures.h"
#include "testing/fake_relay.h"
#include "testing/test_files.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::testing::ArchiveItem;
using qv::testing::Script;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string skillZip(std::string data = "---\nname: PDF 工具\n---\n") {
  return qv::testing::buildArchive(ArchiveFormat::kZip,
                                   {ArchiveItem{.path = "pdf/SKILL.md", .data = std::move(data)}});
}

class SkillCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    env_.set("RELAY_HOME", (root_ / "home").string());
    env_.set("TMPDIR", (root_ / "tmp").string());
    ASSERT_TRUE(relay_.start());
    Env env;
    env.Origin = relay_.origin();
    env.HTTP = newCurlHttpClient(
        {.timeout = std::chrono::milliseconds(1500), .redirectOrigin = relay_.origin()});
    env.Configured = [this](core::Agent agentEnum, const std::string&) {
      const std::string agent(core::agentId(agentEnum));
      std::lock_guard lock(keysMu_);
      auto it = keys_.find(agent);
      return it == keys_.end() ? std::pair{std::string(), false} : std::pair{it->second, true};
    };
    app_ = newApp(env, std::make_shared<const Machine>(readMachine()));
  }
  void TearDown() override { relay_.stop(); }
  void connect(const std::string& agent) {
    std::lock_guard lock(keysMu_);
    keys_[agent] = relay_.keyFor(agent);
  }
  // A load reserved the way the dispatcher reserves it.
  // Without an agent the dispatcher asks for Claude Code's key first.
  Status load(core::Agent agent = core::Agent::Claude) {
    return app_->partsForTesting().skills.loadRemoteSkillsCatalog(agent);
  }
  std::shared_ptr<const RemoteSkillsCatalog> catalog() {
    return app_->partsForTesting().account.skillCatalog();
  }
  std::string message(const Status& s) { return s ? "" : s.error().message(); }
  template <class T>
  std::string message(const Result<T>& r) {
    return r ? "" : r.error().message();
  }
  fs::path skills() const { return root_ / "home/.claude/skills"; }

  ::qv::testing::TempDir dir_{"qv-skillcat"};
  fs::path root_ = dir_.path();
  ::qv::testing::ScopedEnv env_;
  qv::testing::FakeRelay relay_;
  std::shared_ptr<App> app_;
  std::mutex keysMu_;
  std::map<std::string, std::string> keys_;
};

TEST_F(SkillCatalog, RepliesOfTheService) {
  connect("claude");
  const std::string bad = "官方 Skill 广场返回格式异常，请稍后再试";
  const std::string msg30 = std::string(30, 'm');
  const std::string msg121 = std::string(121, 'm');
  relay_.serve("/moved/skills", R"({"success":true,"data":{"items":[{"slug":"moved"}]}})",
               "application/json");
  const std::string other = "http://localhost:" + std::to_string(relay_.port()) + "/moved/skills";
  struct Case {
    std::string what;
    Script script;
    std::string want;  // error text, or "items=N categories=M"
  } cases[] = {
      {"the full catalog", {}, "items=2 categories=1"},
      {"null lists",
       {.body = R"({"success":true,"data":{"categories":null,"items":null}})"},
       "items=0 categories=0"},
      {"missing lists", {.body = R"({"success":true,"data":{}})"}, "items=0 categories=0"},
      {"a short message", {.body = R"({"success":false,"message":"  )" + msg30 + R"( "})"}, msg30},
      {"a long message", {.body = R"({"success":false,"message":")" + msg121 + R"("})"}, bad},
      {"no message", {.body = R"({"success":false,"message":""})"}, bad},
      {"a field of the wrong type",
       {.body = R"({"success":true,"data":{"items":[{"id":"1"}]}})"},
       bad},
      {"not JSON", {.body = "<html>"}, bad},
      {"over 2 MiB", {.overlong = 2200000}, bad},
      {"401", {.status = 401}, "连接凭证已失效，请回首页重新接上后再试"},
      {"500", {.status = 500}, "暂时读不到官方 Skill 广场，请稍后再试"},
      {"headers after the time limit",
       {.delay = std::chrono::milliseconds(2000)},
       "暂时连不上服务器，请稍后再试"},
      {"a redirect on the same host",
       {.redirect = relay_.origin() + "/moved/skills"},
       "items=1 categories=0"},
      {"a redirect to another host", {.redirect = other}, "暂时连不上服务器，请稍后再试"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.script.times = 1;
    relay_.script("GET", "/api/install/skills", c.script);
    auto got = app_->partsForTesting().skills.fetchRemoteSkillsCatalog(relay_.keyFor("claude"));
    std::string seen = got ? "items=" + std::to_string(got->items.size()) +
                                 " categories=" + std::to_string(got->categories.size())
                           : got.error().message();
    EXPECT_EQ(seen, c.want);
    relay_.clearScripts();
  }
  auto full = app_->partsForTesting().skills.fetchRemoteSkillsCatalog(relay_.keyFor("claude"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->items[1].tier, "premium");
  EXPECT_EQ(full->items[0].supportedAgents, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(full->entitlement.thresholdFen, 3000);
  EXPECT_EQ(relay_.requestsTo("/api/install/skills").back().header("authorization"),
            "Bearer " + relay_.keyFor("claude"));
}

TEST_F(SkillCatalog, GuardedLoads) {
  // No agent connected: the catalog shown before is cleared.
  {
    AccountSnapshot seeded = app_->partsForTesting().account.snapshot();
    seeded.skillCatalog = std::make_shared<const RemoteSkillsCatalog>();
    app_->partsForTesting().account.setForTesting(seeded);
  }
  EXPECT_EQ(message(load()), "请先接上 Claude Code 或 Codex 后再查看官方 Skill 广场");
  EXPECT_EQ(catalog(), nullptr);

  // The asked agent is not connected: the other one's key is used.
  connect("codex");
  ASSERT_EQ(message(load(core::Agent::Claude)), "");
  ASSERT_NE(catalog(), nullptr);
  EXPECT_EQ(catalog()->items.size(), 2u);
  EXPECT_EQ(relay_.requestsTo("/api/install/skills").back().header("authorization"),
            "Bearer " + relay_.keyFor("codex"));

  // A failed load keeps what was shown.
  relay_.script("GET", "/api/install/skills", {.status = 500, .times = 1});
  EXPECT_EQ(message(load()), "暂时读不到官方 Skill 广场，请稍后再试");
  EXPECT_EQ(catalog()->items.size(), 2u);

  // The account changes while the request is under way: dropped, no error.
  relay_.script("GET", "/api/install/skills", {.hold = true, .times = 1});
  std::thread first([&] { EXPECT_EQ(message(load()), ""); });
  while (relay_.held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  app_->partsForTesting().account.invalidate();
  relay_.release();
  first.join();
  EXPECT_EQ(catalog(), nullptr);

  // Two overlapping loads: the one reserved last wins, whichever ends first.
  relay_.script("GET", "/api/install/skills", {.hold = true, .times = 1});
  std::thread older([&] { EXPECT_EQ(message(load()), ""); });
  while (relay_.held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(message(load()), "");
  relay_.setSkillCatalog({{"items", json::array({{{"slug", "late"}}})}});
  relay_.release();
  older.join();
  ASSERT_NE(catalog(), nullptr);
  EXPECT_EQ(catalog()->items.size(), 2u) << "the older load's answer is dropped";
}

TEST_F(SkillCatalog, OneStepInstall) {
  EXPECT_EQ(
      message(app_->partsForTesting().skills.installRemoteSkill(core::Agent::Claude, "pdf-tools")),
      "请先接上 Claude Code 或 Codex 后再一键安装");
  connect("claude");
  const std::string zip = skillZip();
  relay_.setSkillPackage("pdf-tools", zip);
  relay_.setSkillPackage("deck-pro", zip, true);
  relay_.setSkillPackage("con", zip);

  auto list =
      app_->partsForTesting().skills.installRemoteSkill(core::Agent::Claude, "  PDF-Tools ");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().dir, "pdf-tools");
  EXPECT_EQ(list->front().name, "PDF 工具");
  EXPECT_TRUE(list->front().enabled && list->front().managed);
  EXPECT_EQ(qv::testing::readFile(skills() / "pdf-tools/.quorvantix-skill"), "imported\n");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the download is removed";

  const std::string mismatch = "安装包校验失败（SHA-256 不一致），请重新尝试";
  struct Case {
    std::string what, slug;
    Script script;
    std::string want;
  } cases[] = {
      {"a name taken in the agent's folder", "pdf-tools", {}, extensions::kSkillNameTaken},
      {"one character", "a", {}, "Skill 标识无效，已拒绝安装"},
      {"64 characters", std::string(64, 'a'), {}, "Skill 标识无效，已拒绝安装"},
      {"a reserved name", "con", {}, "Skill 这是 Windows 保留的名字"},
      {"premium locked", "deck-pro", {}, "该精品 Skill 需历史累计充值满 ¥30 或加入有效团队后解锁"},
      {"403 without a message",
       "pdf-tools",
       {.status = 403, .body = R"({"code":"NOPE"})"},
       "暂无权限安装该 Skill"},
      {"403 with a message",
       "pdf-tools",
       {.status = 403, .body = R"({"message":" 仅限团队 "})"},
       "仅限团队"},
      {"not offered", "no-such-skill", {}, "该 Skill 暂未提供一键安装包"},
      {"500", "pdf-tools", {.status = 500}, "下载 Skill 安装包失败（状态 500），请稍后再试"},
      {"401", "pdf-tools", {.status = 401}, "连接凭证已失效，请回首页重新接上后再试"},
      {"empty", "pdf-tools", {.body = ""}, "下载到的安装包为空，请重试"},
      {"headers after the time limit",
       "pdf-tools",
       {.delay = std::chrono::milliseconds(2000)},
       "下载 Skill 安装包失败，请检查网络后重试"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.script.times = 1;
    const std::string path =
        "/api/install/skills/" + (c.slug.size() < 64 ? c.slug : "x") + "/download";
    if (c.script.status != 0 || c.script.body || c.script.delay.count() > 0)
      relay_.script("GET", path, c.script);
    EXPECT_EQ(
        message(app_->partsForTesting().skills.installRemoteSkill(core::Agent::Claude, c.slug)),
        c.want);
    relay_.clearScripts();
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }

  // The digest header: any letter case; a wrong one refuses, none is fine.
  fs::remove_all(root_ / "home");
  struct Digest {
    std::optional<std::string> header;
    std::string want;
  } digests[] = {
      {upper(sha256Hex(zip)), ""},
      {std::string(64, '0'), mismatch},
      {"", ""},
  };
  for (const auto& d : digests) {
    SCOPED_TRACE(d.header.value_or("(none)"));
    relay_.setSkillPackage("pdf-tools", zip, false, d.header);
    EXPECT_EQ(message(app_->partsForTesting().skills.installRemoteSkill(core::Agent::Claude,
                                                                        "pdf-tools")),
              d.want);
    fs::remove_all(root_ / "home");
  }

  // The catalog's own digest and size bind the package too.
  relay_.setSkillPackage("pdf-tools", zip, false, "");
  relay_.setSkillCatalog(
      {{"items", json::array({{{"slug", "pdf-tools"}, {"zip_sha256", std::string(64, 'f')}}})}});
  ASSERT_EQ(message(load(core::Agent::Claude)), "");
  EXPECT_EQ(
      message(app_->partsForTesting().skills.installRemoteSkill(core::Agent::Claude, "pdf-tools")),
      mismatch);
  relay_.setSkillCatalog({{"items", json::array({{{"slug", "pdf-tools"},
                                                  {"zip_sha256", sha256Hex(zip)},
                                                  {"zip_size_bytes", zip.size() + 1}}})}});
  ASSERT_EQ(message(load(core::Agent::Claude)), "");
  EXPECT_EQ(
      message(app_->partsForTesting().skills.installRemoteSkill(core::Agent::Claude, "pdf-tools")),
      "安装包大小与官方清单不一致，已拒绝安装");
  EXPECT_FALSE(fs::exists(skills() / "pdf-tools"));
}

TEST_F(SkillCatalog, TwentyMiBIsTheLargestPackage) {
  connect("claude");
  // 20 MiB over loopback on a busy machine may take longer than the short
  // limit the other tests use to reach a time-out quickly.
  app_->partsForTesting().env.HTTP =
      newCurlHttpClient({.timeout = std::chrono::seconds(60), .redirectOrigin = relay_.origin()});
  // Random bytes do not compress, so the archive's size follows the data's.
  std::mt19937 gen(7);
  auto random = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  };
  auto build = [&](std::size_t n) {
    return qv::testing::buildArchive(ArchiveFormat::kZip,
                                     {ArchiveItem{.path = "SKILL.md", .data = "---\n---\n"},
                                      ArchiveItem{.path = "blob", .data = random(n)}});
  };
  const std::size_t limit = 20971520;
  std::size_t n = limit - 4096;
  std::string zip = build(n);
  for (int i = 0; i < 4 && zip.size() != limit; ++i) zip = build(n += limit - zip.size());
  ASSERT_EQ(zip.size(), limit);
  relay_.setSkillPackage("big-one", zip);
  EXPECT_EQ(
      message(app_->partsForTesting().skills.installRemoteSkill(core::Agent::Claude, "big-one")),
      "");
  relay_.setSkillPackage("too-big", zip + "x", false, "");
  EXPECT_EQ(
      message(app_->partsForTesting().skills.installRemoteSkill(core::Agent::Claude, "too-big")),
      "安装包超过 20 MB 上限，已拒绝安装");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
}  // namespace qv::runtime
