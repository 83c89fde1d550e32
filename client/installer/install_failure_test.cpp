/*
 * Runs processFailure over a table of step outputs and exit statuses, and reads the record back
 * from the returned error with installFailureOf. The rows cover the groups of npm words, native
 * codes from either origin, and texts that match more than one class.
 */
#include "installer/install_failure.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::installer {
namespace {

TEST(InstallFailures, ProcessFailureClassification) {
  struct Case {
    const char* stage;
    const char* output;
    std::optional<int> exit;
    const char* code;
    // A code found in the output comes back wholly in upper case, 0X included; one made from the
    // exit status keeps its small x.
    const char* native;
    bool retryable;
    // Null leaves the wording of that row unchecked.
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
    // Names the output in a failure report, since the rows share the same checks.
    SCOPED_TRACE(c.output);
    Error e = processFailure(c.stage, "npmmirror", c.output, Error("exit status"), c.exit);
    const InstallFailure* f = installFailureOf(e);
    // Ends the test on null, because the checks below read through f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->nativeCode, c.native);
    EXPECT_EQ(f->retryable, c.retryable);
    EXPECT_EQ(f->stage, c.stage);
    EXPECT_EQ(f->source, "npmmirror");
    // The error must carry the same text as its record.
    EXPECT_EQ(e.message(), f->message);
    if (c.message != nullptr) {
      EXPECT_EQ(f->message, c.message);
    }
  }
}

}  // namespace
}  // namespace qv::installer
