#include "installer/component_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "installer/install_failure.h"
#include "installer/tool_download.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

TEST(InstallFailures, MessagesAndOutcomes) {
  Error classified =
      processFailure("verify", "local", "0x80070070", Error("not enough disk space"));
  struct Case {
    Error error;
    const char* message;
  } cases[] = {
      {classified.wrapped("安装桌面版："), "系统磁盘空间不足，请释放空间后重试。（0X80070070）"},
      {Error("x", &errDeadline), "安装已超时并停止，可以稍后重试。"},
      {Error("installer download unavailable: metadata", &errDownloadUnavailable).wrapped("npm: "),
       "当前下载源暂时无法访问，请检查网络后重试；不需要反复重开应用。"},
      {Error("installer prerequisite unavailable", &errPrerequisiteUnavailable),
       "系统依赖或用户安装权限不足，请检查系统提示；已装好的命令行版本仍可使用。"},
      {Error("桌面版签名无效"), "桌面版签名无效"},
      {Error("需要管理员权限"), "需要管理员权限"},
      {Error("boom"), "安装未完成，请检查是否有正在运行的旧版本，或尝试离线安装包。"},
      // A download or an unpacking that ran out of space, in the writers'
      // own words or with the kind the atomic writer gives.
      {Error("write /h/cache/0a1b.part: No space left on device"),
       "系统磁盘空间不足，请释放空间后重试。"},
      {Error("create /h/node/stage-x/bin/node: Disk quota exceeded"),
       "系统磁盘空间不足，请释放空间后重试。"},
      {Error("write /h/bin/claude", &errNoSpace), "系统磁盘空间不足，请释放空间后重试。"},
  };
  for (const auto& c : cases) EXPECT_EQ(installErrorMessage(c.error), c.message) << c.message;

  const Redactor redactor;
  auto ready = componentOutcome(ok(), redactor);
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.message, "安装与检测完成");
  auto cancelled = componentOutcome(fail("stopped", &errCancelled), redactor);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.message, "已取消，已安装的部分保留");
  // The install task's time limit is a failure with its own message, not a
  // cancellation.
  auto late = componentOutcome(fail("deadline exceeded", &errDeadline), redactor);
  EXPECT_EQ(late.status, "failed");
  EXPECT_EQ(late.message, "安装已超时并停止，可以稍后重试。");
  auto plain = componentOutcome(fail("kaputt"), redactor);
  ASSERT_TRUE(plain.failure);
  EXPECT_EQ(plain.status, "failed");
  EXPECT_EQ(plain.failure->code, "installation");
  EXPECT_EQ(plain.failure->stage, "install");
  EXPECT_EQ(plain.failure->detail, "kaputt");
  EXPECT_EQ(plain.message, "安装未完成，请检查是否有正在运行的旧版本，或尝试离线安装包。");
  auto full = componentOutcome(fail("write /h/cache/0a1b.part: No space left on device"), redactor);
  ASSERT_TRUE(full.failure);
  EXPECT_EQ(full.failure->code, "disk");
  EXPECT_FALSE(full.failure->retryable);
  EXPECT_EQ(full.message, "系统磁盘空间不足，请释放空间后重试。");
  auto known = componentOutcome(std::unexpected(classified), redactor);
  ASSERT_TRUE(known.failure);
  EXPECT_EQ(known.failure->code, "disk");
  EXPECT_EQ(known.failure->detail, "");
}

TEST(InstallFailures, ComponentRecordsAndStatusFiles) {
  qv::testing::TempDir dir;
  ToolStatus row;
  auto a = applyComponentStatus(row, Component::Gui, "running", "正在下载桌面版", nullptr);
  EXPECT_EQ(a->phase, "download");
  auto b = applyComponentStatus(row, Component::Gui, "running", "使用官方来源", nullptr);
  EXPECT_EQ(b->phase, "download");
  EXPECT_EQ(b->source, "official");
  EXPECT_EQ(row.guiInstall, b);
  EXPECT_EQ(a->message, "正在下载桌面版");  // stored records never change
  auto c = applyComponentStatus(row, Component::Cli, "running", "正在准备", nullptr);
  EXPECT_EQ(c->source, "npmmirror");
  EXPECT_EQ(c->phase, "prepare");
  writeComponentStatusFile(dir.path(), core::Agent::Codex, Component::Cli, *c);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/codex"));

  // The record lives in the error, so the error is kept while it is read.
  Error classified = processFailure("npm", "npmmirror", "EACCES", std::nullopt);
  const InstallFailure* failed = installFailureOf(classified);
  auto d = applyComponentStatus(row, Component::Cli, "failed", failed->message,
                                std::make_shared<const InstallFailure>(*failed));
  EXPECT_EQ(d->phase, "npm");
  EXPECT_EQ(d->updatedAt.size(), 20u);
  EXPECT_EQ(d->updatedAt.back(), 'Z');
  writeComponentStatusFile(dir.path(), core::Agent::Codex, Component::Cli, *d);
  const std::string file = dir.path() + "/codex/cli-status.json";
  EXPECT_EQ(qv::testing::readFile(file), toJson(*d));
  EXPECT_EQ(qv::testing::modeOf(file) & 0777, 0600u);
  EXPECT_EQ(qv::testing::modeOf(dir.path() + "/codex") & 0777, 0700u);
}

}  // namespace
}  // namespace qv::installer
