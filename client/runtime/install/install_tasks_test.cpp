// Install tasks against a stand-in installer: one busy task per agent, the
// cancel and the time limit reaching the install through its context, the
// final lines and views, the wait for a command-line install, and the one
// update check at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "installer/install_failure.h"
#include "installer/records.h"
#include "runtime/app/app.h"
#include "runtime/platform/machine.h"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

// A stand-in installer: each call reports one progress line and then does
// what the test set for its agent, either at once or once released (or
// stopped through its context).
class FakeInstaller {
 public:
  // What one agent's install does. An agent without a plan gets this default through
  // plans_[agent]: success at once.
  struct Plan {
    Status result = ok();
    bool hold = false;  // wait for release() or the context's stop
  };

  Status install(std::stop_token stop, const std::string& agent, const std::string& component,
                 const ProgressFn& progress) {
    Plan plan;
    {
      // The lock covers only the copy of the plan and the call record; progress and the result run
      // on the copy, so the callback is never entered with mu_ held.
      std::unique_lock lock(mu_);
      plan = plans_[agent];
      calls_.push_back(agent + ":" + component);
    }
    // Reported before any hold, so a held install still gets its line to the page and a test can
    // wait for it.
    progress("下载中 " + component);
    if (plan.hold) {
      // The stop-token wait registers its wake-up under the lock, so a stop
      // requested between the check and the wait is not lost.
      std::unique_lock lock(mu_);
      // The wait returns the predicate's value: false only when the stop came with released_ still
      // unset. A token stopped before the wait began ends it at once. A cancel and a time limit
      // both come back as errCancelled from here, so the caller has to tell them apart by the
      // context.
      if (!cv_.wait(lock, stop, [&] { return released_; }))
        return fail("npm: killed", &errCancelled);
    }
    return plan.result;
  }

  void plan(const std::string& agent, Plan p) {
    std::lock_guard lock(mu_);
    plans_[agent] = std::move(p);
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      // Never reset, so after one release() a later call with a hold plan passes straight through.
      released_ = true;
    }
    // Wakes all waiters, as the installs of both agents may be held at the same time.
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Plan> plans_;
  std::vector<std::string> calls_;
  bool released_ = false;
};

class InstallTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env env;
    // Turns the enums into their text ids, so plans and recorded calls are keyed by words such as
    // "claude" and "all".
    env.InstallDesktop = [this](std::stop_token stop, core::Agent agentEnum,
                                installer::Component componentEnum, ProgressFn progress) {
      const std::string agent(core::agentId(agentEnum));
      const std::string component(installer::componentId(componentEnum));
      return installer_.install(stop, agent, component, progress);
    };
    env.FindCLI = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      // A test may change cli_ from a second thread while the app asks here. An agent never set
      // reads as false, the tool not found.
      std::lock_guard lock(mu_);
      return cli_[agent];
    };
    app_ = newApp(std::move(env), std::make_shared<const Machine>(readMachine()));
  }
  // The app goes first: its install threads may still be inside the stand-in
  // installer, which must outlive them; a held call is let go.
  void TearDown() override {
    installer_.release();
    app_.reset();
  }

  // The agent's task once it is no longer busy.
  InstallTask finished(const std::string& agent) {
    // Up to 500 looks 10 ms apart, about five seconds. The task must already be registered when
    // this is called, or the agent's previous finished task would be returned instead.
    for (int i = 0; i < 500; ++i) {
      for (const auto& t : app_->partsForTesting().installs.snapshot())
        if (t.agent == agent && !t.busy) return t;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << agent << "'s task did not finish";
    return {};
  }
  // The agent's progress line once it reads want, or the last line seen:
  // the installer reports its progress from its own thread.
  std::string lineOnceItReads(const std::string& agent, const std::string& want) {
    std::string line;
    for (int i = 0; i < 500 && line != want; ++i) {
      // No sleep before the first look, so a line that is already there costs no time.
      if (i > 0) std::this_thread::sleep_for(10ms);
      line = task(agent).line;
    }
    return line;
  }
  // A single look without waiting; an agent without a task gives a default InstallTask.
  InstallTask task(const std::string& agent) {
    for (const auto& t : app_->partsForTesting().installs.snapshot())
      if (t.agent == agent) return t;
    return {};
  }

  void setCLI(const std::string& agent, bool found) {
    std::lock_guard lock(mu_);
    cli_[agent] = found;
  }

  // Members are destroyed in reverse order, so the app, declared last, goes before the installer
  // and the map its hooks reach.
  FakeInstaller installer_;
  std::mutex mu_;
  std::map<std::string, bool> cli_;
  std::shared_ptr<App> app_;
};

TEST_F(InstallTasksTest, OneBusyTaskPerAgentAndBothAgentsAtOnce) {
  // Holding both installs keeps their tasks busy until release(), so the refusal and the snapshot
  // below do not depend on timing.
  installer_.plan("claude", {.hold = true});
  installer_.plan("codex", {.hold = true});
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Claude,
                                                                  installer::Component::All));
  Status second = app_->partsForTesting().install.startDesktopInstall(core::Agent::Claude,
                                                                      installer::Component::All);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "这个应用正在安装");
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Codex,
                                                                  installer::Component::All));

  auto tasks = app_->partsForTesting().installs.snapshot();
  // Asserted, since the lines below index both entries.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].agent, "claude");
  EXPECT_EQ(tasks[1].agent, "codex");
  EXPECT_TRUE(tasks[0].busy && tasks[1].busy);

  installer_.release();
  EXPECT_EQ(finished("claude").line, "官方桌面版与命令行均已安装；点「打开桌面版」即可直接使用。");
  EXPECT_EQ(finished("codex").error, "");
  // A finished task gives way to the next install of its agent.
  EXPECT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Claude,
                                                                  installer::Component::Gui));
  // Claude's plan still says hold, but the earlier release() lets this install through. The new
  // line also shows that the finished task was replaced by the time the start returned.
  EXPECT_EQ(finished("claude").line, "官方桌面版已安装并接好，点「打开桌面版」即可直接使用。");
}

TEST_F(InstallTasksTest, CancelOfAllReachesEveryRunningInstall) {
  installer_.plan("claude", {.hold = true});
  installer_.plan("codex", {.hold = true});
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Claude,
                                                                  installer::Component::Update));
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Codex,
                                                                  installer::Component::All));
  app_->partsForTesting().installs.cancel(std::nullopt);
  for (const char* agent : {"claude", "codex"}) {
    InstallTask t = finished(agent);
    EXPECT_TRUE(t.cancelled) << agent;
    EXPECT_EQ(t.line, "已取消，已经装好的组件会保留。") << agent;
    EXPECT_EQ(t.error, "") << agent;
  }
}

TEST_F(InstallTasksTest, CancelOfOneAgentLeavesTheOther) {
  installer_.plan("claude", {.hold = true});
  installer_.plan("codex", {.hold = true});
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Claude,
                                                                  installer::Component::All));
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Codex,
                                                                  installer::Component::All));
  app_->partsForTesting().installs.cancel({core::Agent::Codex});
  EXPECT_TRUE(finished("codex").cancelled);
  // Checked after codex has ended, so the cancel has done its work by now and has passed claude
  // by.
  EXPECT_TRUE(task("claude").busy);
  // Codex's end says nothing about how far claude's thread has come, so its progress line is
  // waited for.
  EXPECT_EQ(lineOnceItReads("claude", "下载中 all"), "下载中 all");
  installer_.release();
  EXPECT_FALSE(finished("claude").cancelled);
}

TEST_F(InstallTasksTest, TheTimeLimitEndsTheInstallWithItsOwnText) {
  // Set before either install starts, in place of the two-hour default, so that both held installs
  // run out of time quickly.
  app_->partsForTesting().installs.setInstallLimit(150ms);
  installer_.plan("claude", {.hold = true});
  installer_.plan("codex", {.hold = true});
  // In the background and on the caller's own task alike.
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Claude,
                                                                  installer::Component::All));
  // Runs on this thread and blocks until the limit stops the held install.
  Status direct = app_->partsForTesting().install.installDesktopComponent(
      core::Agent::Codex, installer::Component::Cli);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().is(errDeadline));
  for (const char* agent : {"claude", "codex"}) {
    InstallTask t = finished(agent);
    EXPECT_EQ(t.error, "安装已超时并停止，可以稍后重试。") << agent;
    EXPECT_EQ(t.line, "部分组件未完成，已经装好的组件会保留。") << agent;
    EXPECT_FALSE(t.cancelled) << agent;
  }
}

TEST_F(InstallTasksTest, FinalLinesAndFailureTexts) {
  installer::InstallFailure coded;
  coded.message = "权限不足";
  coded.nativeCode = "0x80070005";
  // Each row runs one install and gives the line and error its task must end with. A message meant
  // for the user passes unchanged, a raw "exit status 1" becomes general advice, and a coded
  // failure gets its code appended: "权限不足" with "0x80070005" reads "权限不足（0x80070005）".
  const struct {
    const char* component;
    Status result;
    std::string line;
    std::string error;
  } cases[] = {
      {"cli", ok(), "命令行版本已安装好，可以打开使用了。", ""},
      {"gui", ok(), "官方桌面版已安装并接好，点「打开桌面版」即可直接使用。", ""},
      {"update", ok(), "官方桌面版与命令行均已安装；点「打开桌面版」即可直接使用。", ""},
      {"all", fail("签名不符，已停止安装"), "部分组件未完成，已经装好的组件会保留。",
       "签名不符，已停止安装"},
      {"all", fail("exit status 1"), "部分组件未完成，已经装好的组件会保留。",
       "安装未完成，请检查是否有正在运行的旧版本，或尝试离线安装包。"},
      {"gui", std::unexpected(installer::installFailureError(coded, std::nullopt)),
       "部分组件未完成，已经装好的组件会保留。", "权限不足（0x80070005）"},
  };
  for (const auto& c : cases) {
    // Without hold the call below returns with the install done. Its status is dropped, because
    // the task it leaves behind is what is compared.
    installer_.plan("claude", {.result = c.result});
    (void)app_->partsForTesting().install.installDesktopComponent(
        core::Agent::Claude, installer::parseComponent(c.component).value());
    InstallTask t = finished("claude");
    EXPECT_EQ(t.line, c.line) << c.component;
    EXPECT_EQ(t.error, c.error) << c.component;
  }
}

TEST_F(InstallTasksTest, BothPartsWhereNoDesktopAppExistsSayOnlyTheCommandLine) {
  ToolStatus row;
  row.agent = "claude";
  row.guiAvailable = false;
  // The row is copied into the hook, as it does not change in this test.
  app_->partsForTesting().env.ToolSnapshot = [row] { return std::vector<ToolStatus>{row}; };
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Claude,
                                                                  installer::Component::All));
  EXPECT_EQ(finished("claude").line, "命令行版本已安装好，可以打开使用了。");
}

TEST_F(InstallTasksTest, ADirectInstallShowsItsProgressInTheWorkingView) {
  installer_.plan("codex", {.hold = true});
  // A direct install blocks its caller while held, so it gets a thread of its own and the test can
  // read the view meanwhile.
  std::thread run([&] {
    (void)app_->partsForTesting().install.installDesktopComponent(core::Agent::Codex,
                                                                  installer::Component::Cli);
  });
  for (int i = 0; i < 500 && app_->view().line != "下载中 cli"; ++i)
    std::this_thread::sleep_for(10ms);
  // One copy for all the checks, so they look at the same moment. They are EXPECTs on purpose: an
  // early return from an ASSERT would destroy run while it is still joinable and end the whole
  // program.
  View v = app_->view();
  EXPECT_EQ(v.screen, "working");
  EXPECT_EQ(v.agent, "codex");
  EXPECT_EQ(v.name, "Codex");
  EXPECT_EQ(v.line, "下载中 cli");
  EXPECT_TRUE(v.busy && v.cancellable);
  EXPECT_EQ(task("codex").line, "下载中 cli");
  // Has to come before the join, which would otherwise wait for an install that is still held.
  installer_.release();
  run.join();
}

TEST_F(InstallTasksTest, WaitingForACommandLineInstall) {
  // No task: nothing to wait for.
  EXPECT_TRUE(app_->partsForTesting().install.waitForCLIInstall(core::Agent::Claude));

  // A finished task whose tool is still missing.
  installer_.plan("claude", {.result = fail("npm failed")});
  (void)app_->partsForTesting().install.installDesktopComponent(core::Agent::Claude,
                                                                installer::Component::Cli);
  // The last task has ended and FindCLI still says false for claude, so the wait fails with a
  // request to install the command line first.
  Status missing = app_->partsForTesting().install.waitForCLIInstall(core::Agent::Claude);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "请先完成命令行版本安装");

  // A busy task: the wait ends as soon as the tool answers, before the task.
  installer_.plan("codex", {.hold = true});
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Codex,
                                                                  installer::Component::All));
  // The tool begins to answer after 100 ms while the install stays held, so a successful wait must
  // have come from FindCLI and not from the task's end.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    setCLI("codex", true);
  });
  EXPECT_TRUE(app_->partsForTesting().install.waitForCLIInstall(core::Agent::Codex));
  EXPECT_TRUE(task("codex").busy);
  later.join();
  installer_.release();
  finished("codex");
}

TEST_F(InstallTasksTest, OneUpdateCheckAtATimeAndEveryEndStamped) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> checks = 0;
  // The hook uses the locals above by reference, so they must outlive the check; the polling loop
  // further down waits for its end.
  app_->partsForTesting().env.CheckToolUpdates = [&](std::stop_token) -> Status {
    ++checks;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    return fail("registry unreachable");
  };
  // Returns although go is still false, which it could not do if the check ran on the calling
  // thread.
  app_->partsForTesting().install.startUpdateCheck();
  // Asked while the first check is held, so it must start nothing; the count of 1 below confirms
  // it.
  app_->partsForTesting().install.startUpdateCheck();
  EXPECT_TRUE(app_->partsForTesting().installs.updateSnapshot().checking);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  UpdateCheckState s;
  // The assignment inside the condition keeps the last snapshot in s for the checks that follow.
  for (int i = 0; i < 500 && (s = app_->partsForTesting().installs.updateSnapshot()).checking; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s.checking);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(s.error, "部分更新源暂时无法访问，已保留上次检查结果。");
  // The length of a UTC time in whole seconds, YYYY-MM-DDThh:mm:ssZ: 10 for the date, 1 for T, 8
  // for the time, 1 for Z. Asserted first so that back() is not called on an empty string.
  ASSERT_EQ(s.checkedAt.size(), 20u) << s.checkedAt;
  EXPECT_EQ(s.checkedAt.back(), 'Z');
}

TEST_F(InstallTasksTest, AutomaticDesktopInstallOnlyForAnInspectedMissingApp) {
  ToolStatus row;
  row.agent = "claude";
  // Captured by reference, so each change to row below is what the next snapshot shows.
  app_->partsForTesting().env.ToolSnapshot = [&row] { return std::vector<ToolStatus>{row}; };
  const struct {
    bool available, inspected, installed, want;
  } cases[] = {
      {true, true, false, true},
      {true, false, false, false},  // not inspected yet
      {true, true, true, false},
      {false, true, false, false},
  };
  for (const auto& c : cases) {
    row.guiAvailable = c.available;
    row.guiInspected = c.inspected;
    row.guiInstalled = c.installed;
    EXPECT_EQ(app_->partsForTesting().install.shouldAutoInstallGUI(core::Agent::Claude), c.want)
        << c.available << c.inspected << c.installed;
  }
  EXPECT_FALSE(app_->partsForTesting().install.shouldAutoInstallGUI(core::Agent::Codex));  // no row
  // Back to the one combination that answered true, so only the busy task can turn the answer to
  // false. A command-line install is enough for that.
  row.guiAvailable = row.guiInspected = true;
  row.guiInstalled = false;
  installer_.plan("claude", {.hold = true});
  ASSERT_TRUE(app_->partsForTesting().install.startDesktopInstall(core::Agent::Claude,
                                                                  installer::Component::Cli));
  EXPECT_FALSE(app_->partsForTesting().install.shouldAutoInstallGUI(core::Agent::Claude));  // busy
  installer_.release();
  finished("claude");
}

TEST(InstallFailureView, CancelledIsAHomeNoticeAndNoErrorIsNotRunnable) {
  // The kind of the error decides, not its text: "npm: killed" appears nowhere in the notice.
  View cancelled = desktopInstallFailure(core::Agent::Codex, installer::Component::Cli,
                                         Error("npm: killed", &errCancelled));
  EXPECT_EQ(cancelled.screen, "home");
  EXPECT_EQ(cancelled.notice, "已取消安装，已经装好的组件会保留。");
  View none = desktopInstallFailure(core::Agent::Claude, installer::Component::Cli, std::nullopt);
  EXPECT_EQ(none.screen, "cli-missing");
  EXPECT_EQ(none.action, "install-suite");
  // Compared with the translated message, so the view has to pass its built-in text through
  // installErrorMessage as it would an installer's error.
  EXPECT_EQ(none.line,
            installer::installErrorMessage(Error("installation did not become runnable")));
}

}  // namespace
}  // namespace qv::runtime
