/*
 * Turns the output and exit status of a failed install step into a classified error, and turns an
 * install error into the Chinese text the user reads. processFailure fills a failure record,
 * installFailureError attaches it to an error as a detail, and installFailureOf takes it out
 * again. installErrorMessage prefers that record and falls back to the error's kind or text when
 * there is none.
 */
#include "installer/install_failure.h"

#include <re2/re2.h>

#include <cstdio>
#include <initializer_list>

#include "base/files.h"
#include "base/strings.h"
#include "core/core.h"
#include "installer/tool_download.h"

namespace qv::installer {
namespace {

constexpr const char kInstallationMessage[] = "安装未完成，请复制安装诊断查看具体原因。";

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

Error installFailureError(InstallFailure failure, std::optional<Error> cause) {
  // The classified error keeps the sentinel of its cause, so a caller that
  // asks for errDownloadUnavailable still finds it.
  Error e(failure.message, cause ? cause->kind() : nullptr);
  // The message and the cause's kind are read above, before the moves below empty both.
  auto detail = std::make_shared<InstallFailureDetail>();
  detail->failure = std::move(failure);
  detail->cause = std::move(cause);
  return e.withDetail(std::move(detail));
}

const InstallFailure* installFailureOf(const Error& e) {
  const auto* d = e.detail<InstallFailureDetail>();
  return d != nullptr ? &d->failure : nullptr;
}

Error processFailure(const std::string& stage, const std::string& source, std::string_view output,
                     std::optional<Error> cause, std::optional<int> exitStatus) {
  static const RE2 hexCode("(?i)(0x[0-9a-f]{8})");
  InstallFailure f;
  std::string native;
  // A code in the output wins over the exit status: "failed with 0xdeadBEEF" with status 3 gives
  // 0XDEADBEEF.
  if (RE2::PartialMatch(output, hexCode, &native)) {
    f.nativeCode = upper(native);
  } else if (exitStatus) {
    char buf[16];
    // The cast keeps the bits of a negative status, so -1 becomes 0xFFFFFFFF.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(*exitStatus));
    f.nativeCode = buf;
  }
  f.code = "installation";
  f.message = kInstallationMessage;
  if (f.nativeCode.size() == 10 && f.nativeCode == "0X80070070") {
    f.code = "disk";
    f.message = core::kDiskFullMessage;
  }
  const std::string lower = asciiLower(output);
  // A failed name lookup replaces even a disk class set above, but nativeCode stays as found.
  if (lower.contains("lookup ") || lower.contains("no such host")) {
    f.code = "dns";
    f.message = "无法解析下载域名，请检查网络 DNS。";
  }
  // Only the general class is refined, so npm output with both "lookup " and ENOTFOUND stays dns.
  // The first group below that matches wins.
  if (stage == "npm" && f.code == "installation") {
    auto any = [&](std::initializer_list<std::string_view> words) {
      for (auto w : words)
        if (lower.contains(w)) return true;
      return false;
    };
    if (any({"enospc", "edquot"})) {
      f.code = "disk";
      f.message = "命令行安装空间不足，请释放磁盘空间后重试。";
    } else if (any({"eacces", "eperm"})) {
      f.code = "filesystem";
      f.message = "命令行安装目录被占用或拒绝访问，请查看安装诊断。";
    } else if (any({"enotfound", "etimedout", "econnreset", "econnrefused"})) {
      f.code = "network";
      f.message = "国内 npm 镜像连接失败，可恢复下载后重试。";
    } else if (any({"certificate", "unable_to_verify"})) {
      f.code = "tls";
      f.message = "下载证书验证失败，请检查系统时间和网络证书。";
    } else {
      f.code = "npm";
      f.message = "命令行安装失败；请复制安装诊断，查看 npm 的实际错误。";
    }
  }
  // Worked out last, since the steps above may still change the code.
  f.retryable = f.code == "network" || f.code == "npm";
  f.stage = stage;
  f.source = source;
  return installFailureError(std::move(f), std::move(cause));
}

std::string installErrorMessage(const Error& e) {
  if (const auto* f = installFailureOf(e))
    return f->message + (f->nativeCode.empty() ? "" : "（" + f->nativeCode + "）");
  if (lacksSpace(e)) return core::kDiskFullMessage;
  if (e.is(errDeadline)) return "安装已超时并停止，可以稍后重试。";
  if (e.is(errDownloadUnavailable))
    return "当前下载源暂时无法访问，请检查网络后重试；不需要反复重开应用。";
  if (e.is(errPrerequisiteUnavailable))
    return "系统依赖或用户安装权限不足，请检查系统提示；已装好的命令行版本仍可使用。";
  // A message holding one of these words reaches the user unchanged; other texts give way to the
  // general one below.
  for (const char* word :
       {"签名", "校验", "架构", "暂不支持", "请先保存", "管理员", "系统安装", "其他安装器"})
    if (e.message().contains(word)) return e.message();
  return "安装未完成，请检查是否有正在运行的旧版本，或尝试离线安装包。";
}

}  // namespace qv::installer
