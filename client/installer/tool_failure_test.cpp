#include "installer/tool_failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "installer/tool_download.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::installer {
namespace {

TEST(InstallFailures, ProcessFailureClassification) {
  struct Case {
    const char* stage;
    const char* output;
    std::optional<int> exit;
    const char* code;
    const char* native;
    bool retryable;
    const char* message;
  } cases[] = {
      {"npm", "npm ERR! code ENOSPC", 1, "disk", "0x00000001", false,
       "命令行安装空间不足，请释放磁盘空间后重试。"},
      {"npm", "npm error enospc: no space", std::nullopt, "disk", "", false, nullptr},
      {"npm", "npm error code EDQUOT", std::nullopt, "disk", "", false, nullptr},
      {"npm", "Error: EACCES: permission denied", std::nullopt, "filesystem", "", false, nullptr},
      {"npm", "EPERM: operation not permitted", std::nullopt, "filesystem", "", false, nullptr},
      {"npm", "npm ERR! ETIMEDOUT", std::nullopt, "network", "", true,
       "国内 npm 镜像连接失败，可恢复下载后重试。"},
      {"npm", "UNABLE_TO_VERIFY_LEAF_SIGNATURE", std::nullopt, "tls", "", false, nullptr},
      {"npm", "something else went wrong", std::nullopt, "npm", "", true, nullptr},
      {"npm", "ENOTFOUND: getaddrinfo lookup registry failed", std::nullopt, "dns", "", false,
       "无法解析下载域名，请检查网络 DNS。"},
      {"verify", "dial tcp: no such host", std::nullopt, "dns", "", false, nullptr},
      {"npm", "", 1, "npm", "0x00000001", true, nullptr},
      {"npm", "", -1, "npm", "0xFFFFFFFF", true, nullptr},
      {"verify", "0x80070070", std::nullopt, "disk", "0X80070070", false,
       "系统磁盘空间不足，请释放空间后重试。"},
      {"npm", "code 0x80070070 lookup failed", std::nullopt, "dns", "0X80070070", false, nullptr},
      {"verify", "failed with 0xdeadBEEF", 3, "installation", "0XDEADBEEF", false,
       "安装未完成，请复制安装诊断查看具体原因。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Error e = processFailure(c.stage, "npmmirror", c.output, Error("exit status"), c.exit);
    const InstallFailure* f = installFailureOf(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->nativeCode, c.native);
    EXPECT_EQ(f->retryable, c.retryable);
    EXPECT_EQ(f->stage, c.stage);
    EXPECT_EQ(f->source, "npmmirror");
    EXPECT_EQ(e.message(), f->message);
    if (c.message != nullptr) {
      EXPECT_EQ(f->message, c.message);
    }
  }
}

TEST(InstallFailures, MessagesAndOutcomes) {
  Error classified = processFailure("verify", "local", "0x80070070", Error("not enough disk space"));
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

  auto ready = componentOutcome(ok());
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.message, "安装与检测完成");
  auto cancelled = componentOutcome(fail("stopped", &errCancelled));
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.message, "已取消，已安装的部分保留");
  // The install task's time limit is a failure with its own message, not a
  // cancellation.
  auto late = componentOutcome(fail("deadline exceeded", &errDeadline));
  EXPECT_EQ(late.status, "failed");
  EXPECT_EQ(late.message, "安装已超时并停止，可以稍后重试。");
  auto plain = componentOutcome(fail("kaputt"));
  ASSERT_TRUE(plain.failure);
  EXPECT_EQ(plain.status, "failed");
  EXPECT_EQ(plain.failure->code, "installation");
  EXPECT_EQ(plain.failure->stage, "install");
  EXPECT_EQ(plain.failure->detail, "kaputt");
  EXPECT_EQ(plain.message, "安装未完成，请检查是否有正在运行的旧版本，或尝试离线安装包。");
  auto full = componentOutcome(fail("write /h/cache/0a1b.part: No space left on device"));
  ASSERT_TRUE(full.failure);
  EXPECT_EQ(full.failure->code, "disk");
  EXPECT_FALSE(full.failure->retryable);
  EXPECT_EQ(full.message, "系统磁盘空间不足，请释放空间后重试。");
  auto known = componentOutcome(std::unexpected(classified));
  ASSERT_TRUE(known.failure);
  EXPECT_EQ(known.failure->code, "disk");
  EXPECT_EQ(known.failure->detail, "");
}

TEST(InstallFailures, ComponentRecordsAndStatusFiles) {
  qv::testing::TempDir dir;
  ToolStatus row;
  auto a = applyComponentStatus(row, "gui", "running", "正在下载桌面版", nullptr);
  EXPECT_EQ(a->phase, "download");
  auto b = applyComponentStatus(row, "gui", "running", "使用官方来源", nullptr);
  EXPECT_EQ(b->phase, "download");
  EXPECT_EQ(b->source, "official");
  EXPECT_EQ(row.guiInstall, b);
  EXPECT_EQ(a->message, "正在下载桌面版");  // stored records never change
  auto c = applyComponentStatus(row, "cli", "running", "正在准备", nullptr);
  EXPECT_EQ(c->source, "npmmirror");
  EXPECT_EQ(c->phase, "prepare");
  writeComponentStatusFile(dir.path(), "codex", "cli", *c);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/codex"));

  // The record lives in the error, so the error is kept while it is read.
  Error classified = processFailure("npm", "npmmirror", "EACCES", std::nullopt);
  const InstallFailure* failed = installFailureOf(classified);
  auto d = applyComponentStatus(row, "cli", "failed", failed->message,
                                std::make_shared<const InstallFailure>(*failed));
  EXPECT_EQ(d->phase, "npm");
  EXPECT_EQ(d->updatedAt.size(), 20u);
  EXPECT_EQ(d->updatedAt.back(), 'Z');
  writeComponentStatusFile(dir.path(), "codex", "cli", *d);
  const std::string file = dir.path() + "/codex/cli-status.json";
  EXPECT_EQ(qv::testing::readFile(file), toJson(*d));
  EXPECT_EQ(qv::testing::modeOf(file) & 0777, 0600u);
  EXPECT_EQ(qv::testing::modeOf(dir.path() + "/codex") & 0777, 0700u);
}

TEST(InstallFailures, Redaction) {
  const Redaction r{{"/home/ann"}, {"sk-relay-0123456789", "client-cred-abcdef"}};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer <REDACTED>"},
      {"run api_key=xyz123 now", "run api_key=<REDACTED> now"},
      {"TOKEN: abc, next", "TOKEN: <REDACTED>, next"},
      {"see https://u:p@host.qv.test/a/b?token=1#frag end", "see https://host.qv.test/a/b end"},
      {"at https://[::1/x", "at <URL>"},
      {"open /home/ann/.quorvantix/tools", "open <USER>/.quorvantix/tools"},
      {"key sk-relay-0123456789 used", "key <REDACTED> used"},
      {"{\"token\": \"abc\", \"clientSecret\":\"s3\", \"name\": \"x\"}",
       "{\"token\": \"<REDACTED>\", \"clientSecret\":\"<REDACTED>\", \"name\": \"x\"}"},
      {R"({\"refresh_token\":\"abc\"})", R"({\"refresh_token\":\"<REDACTED>\"})"},
      {"{\"max_tokens\": 5}", "{\"max_tokens\": 5}"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactInstallText(c.in, r), c.out) << c.in;

  // The cut keeps the last 12,000 bytes and never splits a character.
  std::string longText = "head " + std::string(5000, 'x');
  for (int i = 0; i < 3000; ++i) longText += "中";
  auto cut = redactInstallText(longText, r);
  EXPECT_LE(cut.size(), 12000u);
  EXPECT_GE(cut.size(), 11998u);
  EXPECT_TRUE(validUTF8(cut));
  EXPECT_TRUE(cut.ends_with("中"));
}

// The URL rule keeps only scheme, host and path of the text as it came; the
// key rules then run on what is left, so a key in the user part or the query
// takes its whole part with it and a key elsewhere still becomes a marker.
TEST(InstallFailures, TheURLRuleRunsBeforeTheKeyRules) {
  const std::string key = "sk-relay-0123456789";
  const Redaction r{{"/home/ann"}, {key}};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"https://reader:" + key + "@host.qv.test/path?token=" + key + "#f",
       "https://host.qv.test/path"},
      {"npm error 403 GET https://reader:" + key + "@host.qv.test/p/-/x.tgz?token=" + key +
           " - forbidden",
       "npm error 403 GET https://host.qv.test/p/-/x.tgz - forbidden"},
      {"https://reader:hunter2secret@host.qv.test/a?password=hunter2secret",
       "https://host.qv.test/a"},
      {"https://host.qv.test/" + key + "/x", "https://host.qv.test/<REDACTED>/x"},
      {"token=https://u:p@host.qv.test/a?b=1", "token=<REDACTED>"},
      {"at /home/ann/x https://u:" + key + "@host.qv.test/", "at <USER>/x https://host.qv.test/"},
  };
  for (const auto& c : cases) {
    const std::string got = redactInstallText(c.in, r);
    EXPECT_EQ(got, c.out) << c.out;
    EXPECT_EQ(got.find(key), std::string::npos) << c.out;
  }
}

TEST(InstallFailures, DiagnosticsLogRotationAndReport) {
  qv::testing::TempDir dir;
  setInstallRedactionFolders({dir.path()});
  const std::string log = dir.path() + "/diagnostics/claude.jsonl";
  Error e("npm failed at " + dir.path() + "/x");
  appendDiagnostic(dir.path(), "claude", "cli", "npm", "npmmirror", "out", &e);
  auto first = parseJson(qv::testing::readFile(log));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["result"], "npm failed at <USER>/x");
  EXPECT_EQ((*first)["output"], "out");
  EXPECT_EQ(qv::testing::modeOf(log) & 0777, 0600u);

  // Exactly 1 MiB stays; one byte more is rotated before the next line.
  for (std::uint64_t size : {1048576ull, 1048577ull}) {
    std::filesystem::remove(log + ".1");
    qv::testing::writeFile(log, std::string(size - 1, 'a') + "\n");
    appendDiagnostic(dir.path(), "claude", "cli", "probe", "local", "12ms", nullptr);
    bool rotated = size > 1048576;
    EXPECT_EQ(std::filesystem::exists(log + ".1"), rotated) << size;
    EXPECT_EQ(std::filesystem::file_size(log) < 1000, rotated) << size;
  }

  // A short log gives a whole report with its keys in order.
  std::filesystem::remove(log);
  appendDiagnostic(dir.path(), "claude", "gui", "download", "override-mirror", "", nullptr);
  ToolStatus row;
  row.agent = "claude";
  auto report = diagnosticsReport(dir.path(), "claude", "darwin", "amd64", {row});
  auto parsed = parseJson(report);
  ASSERT_TRUE(parsed) << report;
  EXPECT_TRUE(report.starts_with("{\n  \"agent\": \"claude\",\n  \"arch\": \"amd64\""));
  EXPECT_NE((*parsed)["log"].get<std::string>().find("override-mirror"), std::string::npos);

  // A long log: the tail starts at a whole line and the report is cut at
  // its front, its first keys gone.
  std::string many;
  for (int i = 0; i < 400; ++i) many += "{\"line\":" + std::to_string(i) + ",\"pad\":\"中中中中中中中中中中\"}\n";
  qv::testing::writeFile(log, many);
  int fd = ::open(log.c_str(), O_RDONLY);
  auto tail = readDiagnosticTail(fd, many.size());
  ::close(fd);
  EXPECT_LE(tail.size(), 16000u);
  EXPECT_TRUE(tail.starts_with("{\"line\":"));
  EXPECT_TRUE(tail.ends_with("}\n"));
  auto big = diagnosticsReport(dir.path(), "claude", "darwin", "amd64", {row});
  EXPECT_LE(big.size(), 12000u);
  EXPECT_EQ(big.find("\"arch\""), std::string::npos);
  EXPECT_TRUE(validUTF8(big));
  setInstallRedactionFolders({});
}

TEST(InstallFailures, JoinedFailuresKeepTheirOrderAndTheFirstOnesRecord) {
  FailureList none;
  EXPECT_TRUE(none.joined(true));

  InstallFailure disk;
  disk.message = "磁盘空间不足";
  disk.nativeCode = "ENOSPC";
  FailureList both;
  both.add("CLI", installFailureError(disk, std::nullopt));
  both.add("桌面版", Error("签名不符"));
  Status joined = both.joined(true);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "CLI、桌面版没有完成：" + installFailureError(disk, std::nullopt).message() +
                                          "\n签名不符");
  // The user is told of the first failure, classified as it was.
  EXPECT_EQ(installErrorMessage(joined.error()), "磁盘空间不足（ENOSPC）");

  FailureList lookups;
  lookups.add("claude", Error("registry down", &errDownloadUnavailable));
  lookups.add("codex", Error("cask down"));
  Status texts = lookups.joined(false);
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().message(), "registry down\ncask down");
  EXPECT_TRUE(texts.error().is(errDownloadUnavailable));
}

}  // namespace
}  // namespace qv::installer
