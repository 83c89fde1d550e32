// Building and serialising the state object. The engine does this for every
// reply and on every 200 ms push check, so an idle engine's cost is about
// five of these per second; the aim is well under 1 ms each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "extensions/mcp.h"
#include "extensions/prompts.h"
#include "extensions/skills.h"
#include "runtime/app/app.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/workdir.h"
#include "runtime/state/support_report.h"
#include "testing/engine_harness.h"

namespace qv::runtime {
namespace {

// The installer's rows of a busy machine: both agents' tools inspected, one
// command-line tool installed with an update waiting, a desktop app whose
// install failed with its classified failure.
std::vector<installer::ToolStatus> busyTools() {
  auto ready = std::make_shared<const installer::ComponentStatus>(installer::ComponentStatus{
      "ready", "npm", "done", "安装好了", nullptr, "2026-10-01T08:00:00Z"});
  auto failure = std::make_shared<const installer::InstallFailure>(
      installer::InstallFailure{"download_failed", "download", "mirror", "28",
                                "下载没能完成，请检查网络后再试。", std::string(400, 'd'), true});
  auto failed = std::make_shared<const installer::ComponentStatus>(installer::ComponentStatus{
      "failed", "mirror", "download", "下载没能完成", failure, "2026-10-01T08:05:00Z"});
  std::vector<installer::ToolStatus> rows;
  for (std::string agent : {"claude", "codex"}) {
    installer::ToolStatus t;
    t.agent = agent;
    t.cliInstalled = true;
    t.cliVersion = "2.0.14";
    t.latestCli = "2.0.15";
    t.latestGui = "1.3.0";
    t.guiAvailable = true;
    t.updateAvailable = true;
    t.inspected = t.guiInspected = true;
    t.cliInstall = ready;
    t.guiInstall = failed;
    rows.push_back(std::move(t));
  }
  return rows;
}

// An App as a connected user's engine holds it on a busy machine: two status
// rows, the installer's rows and an install task for each agent, the wallet,
// a 90-day usage history with a page of log rows, two model catalogs, a work
// folder with five recent ones, and install diagnostics of the size the
// diagnostics keep (the last 12,000 bytes of each log).
std::shared_ptr<App> realisticApp() {
  Env env;
  env.Origin = "https://relay.example.test";
  env.Web = env.Origin;
  env.OSLabel = "Debian GNU/Linux 12";
  const std::string diagnostics(12000, 'x');
  env.InstallDiagnostics = [diagnostics](core::Agent) { return diagnostics; };
  env.ToolSnapshot = [tools = busyTools()] { return tools; };
  auto app = newApp(env, std::make_shared<const Machine>(readMachine()));
  app->setAppVersion("0.2.0-beta.14");
  for (core::Agent agent : core::kAllAgents) {
    auto task = std::make_shared<DesktopInstallation>();
    task->state = {std::string(core::agentId(agent)), "正在下载桌面版（42%）", true, "", false};
    app->partsForTesting().installs.putTaskForTesting(agent, task);
  }
  app->partsForTesting().installs.setUpdatesForTesting({false, "", "2026-10-01T08:00:00Z"});

  AccountSnapshot seeded = app->partsForTesting().account.snapshot();
  for (core::Agent agent : core::kAllAgents) {
    AgentStatus row;
    row.installed = row.configured = true;
    row.agent = core::agentId(agent);
    row.name = core::agentName(agent);
    row.badge = "可以用了";
    row.state = "ok";
    row.button = "打开";
    row.action = "launch";
    row.tier = "balanced";
    row.tiers = {{"cheap", "省钱", false}, {"balanced", "均衡", true}, {"max", "满血", false}};
    seeded.statuses.push_back(row);
  }
  seeded.balance = std::make_shared<Balance>(Balance{"余额 ¥128.50", false, "", false});
  seeded.accountLabel = "user@example.test";
  seeded.workspace = WorkspaceInfo{"personal", "我的工作区", 0};
  seeded.today = TodayUsageSummary{"3.21", 140, 1'200'000};
  auto usage = std::make_shared<UsageSnapshot>();
  usage->range = "90d";
  usage->costCny = "210.00";
  for (int d = 0; d < 90; ++d) {
    usage->heatmap.push_back({"2026-09-" + std::to_string(d % 30 + 1), 40 + d, 90000 + d, "1.20"});
  }
  for (int i = 0; i < 50; ++i) {
    usage->logs.push_back({i, 1760000000 + i, "claude-sonnet-4-5", 1200, 800, "0.03", 2400});
  }
  seeded.usage = usage;
  for (core::Agent kind : core::kAllAgents) {
    const std::string agent(core::agentId(kind));
    auto catalog = std::make_shared<DesktopCatalogPayload>();
    catalog->enabled = true;
    catalog->agent = agent;
    catalog->tier = "balanced";
    catalog->defaultModel = agent + "-model-0";
    for (int m = 0; m < 20; ++m) {
      DesktopCatalogModel model;
      model.id = agent + "-model-" + std::to_string(m);
      model.displayName = "Model " + std::to_string(m);
      model.vendor = "vendor";
      model.contextWindow = 200000;
      catalog->models.push_back(model);
    }
    seeded.catalogs[kind] = catalog;
  }
  app->partsForTesting().account.setForTesting(seeded);
  return app;
}

void seedStores(App& app) {
  namespace fs = std::filesystem;
  const std::string& home = app.context().paths.Home;
  for (int i = 0; i < 6; ++i) {
    fs::path dir = fs::path(home) / ("project-" + std::to_string(i));
    fs::create_directories(dir);
    // The folders exist, so the choice cannot fail; the figure is what counts.
    (void)app.context().platform->workFolders().setWorkDir(dir.string());
  }
  // A busy user's extensions, for each agent: 20 prompts, 12 MCP servers and
  // 40 skills.
  for (std::string agent : {"claude", "codex"}) {
    extensions::PromptList prompts(20,
                                   Prompt{"p", "提示词", std::string(2000, 'p'), false, "2026"});
    app.partsForTesting().extensionCaches.cachePrompts(agent, prompts);
    extensions::MCPList servers(12, MCPServer{});
    for (auto& s : servers) {
      s.name = "server";
      s.type = "stdio";
      s.command = "npx";
      s.args = {"-y", "some-mcp", "--root", "/home/user/projects"};
      s.env = {{"TOKEN", "secret"}, {"REGION", "cn"}};
    }
    app.partsForTesting().extensionCaches.cacheMCP(agent, servers);
    extensions::SkillList skills(40, Skill{});
    for (auto& s : skills) {
      s.dir = "skill";
      s.name = "技能";
      s.description = std::string(200, 'd');
    }
    app.partsForTesting().extensionCaches.cacheSkills(agent, skills);
  }
}

void BM_DesktopStateJson(benchmark::State& state) {
  qv::testing::TempDir home;
  ::setenv("RELAY_HOME", home.path().c_str(), 1);
  auto app = realisticApp();
  seedStores(*app);
  std::size_t bytes = 0;
  // The protocol server keeps the big records' texts between lines.
  StateTexts texts;
  for (auto _ : state) {
    JsonWriter w;
    writeJson(w, app->desktopState(), texts);
    std::string json = w.take();
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  ::unsetenv("RELAY_HOME");
}
BENCHMARK(BM_DesktopStateJson)->Unit(benchmark::kMicrosecond);

// The parts, to see where the time goes.
void BM_Parts(benchmark::State& state) {
  qv::testing::TempDir home;
  ::setenv("RELAY_HOME", home.path().c_str(), 1);
  auto app = realisticApp();
  seedStores(*app);
  DesktopState built = app->desktopState();
  StateTexts texts;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(app->desktopState());
        break;
      case 1: {
        JsonWriter w;
        writeJson(w, built, texts);
        benchmark::DoNotOptimize(w.take());
      } break;
      case 2:
        benchmark::DoNotOptimize(app->context().platform->workFolders().workDirSnapshot());
        break;
      case 3:
        benchmark::DoNotOptimize(app->partsForTesting().report.supportReport());
        break;
    }
  }
  ::unsetenv("RELAY_HOME");
}
BENCHMARK(BM_Parts)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The check of the figure's method: an iteration that spins until its
// thread has used 500 us of processor time must measure 500 us of processor
// time, however busy the machine, or the processor times beside it (their
// unit, their reading) mean nothing. benchmarks/run_all.sh holds it to that.
void BM_SelfCheckSpin(benchmark::State& state) {
  auto used = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (auto _ : state) {
    const auto until = used() + std::chrono::microseconds(500);
    while (used() < until) {
    }
  }
}
BENCHMARK(BM_SelfCheckSpin)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::runtime

BENCHMARK_MAIN();
