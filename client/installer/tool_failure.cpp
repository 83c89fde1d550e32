/*
 * Classifies failed installs, builds the status of each component and writes diagnostics with
 * known secrets replaced. processFailure turns process output into an InstallFailure attached to
 * an Error; componentOutcome reads it back or builds one, and nextComponentStatus copies its stage
 * and source into a new status record. Diagnostic output is redacted when appended and again when
 * diagnosticsReport reads it, so a secret registered in between is replaced too. The redaction
 * rules and the log writers each have one mutex for the whole process.
 */
#include "installer/tool_failure.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/core.h"
#include "installer/tool_download.h"

namespace qv::installer {
namespace {

constexpr std::size_t kRedactedLimit = 12000;
// Checked before a line is added, so a log can pass this size by one record before it is rotated.
constexpr std::uint64_t kLogRotateAbove = 1048576;
constexpr std::uint64_t kTailBytes = 16000;

constexpr const char kInstallationMessage[] = "安装未完成，请复制安装诊断查看具体原因。";

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void replaceAll(std::string& text, const std::string& what, std::string_view with) {
  // An empty text is found at every position, so the loop below would never end.
  if (what.empty()) return;
  // The search goes on after the inserted text, so a replacement that contains what is not
  // replaced again.
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// mu guards both other fields. generation grows with each change of the rules, so a caller can
// tell that text redacted earlier was made under older ones.
struct RedactionStore {
  std::mutex mu;
  Redaction redaction;
  std::uint64_t generation = 0;
};

RedactionStore& redactionStore() {
  static RedactionStore store;
  return store;
}

void makePrivateFolder(const std::string& folder) {
  // A mode given at creation is narrowed by the umask and does not alter a folder that already
  // exists; chmod sets exactly 0700 on the last folder of the path.
  if (makeDirs(folder, 0700)) ::chmod(folder.c_str(), 0700);
}

// One writer of diagnostics at a time across the process, rotation included.
std::mutex& diagnosticsMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Error installFailureError(InstallFailure failure, std::optional<Error> cause) {
  // The classified error keeps the sentinel of its cause, so a caller that
  // asks for errDownloadUnavailable still finds it.
  Error e(failure.message, cause ? cause->kind() : nullptr);
  // The message and the kind were copied into e above, before failure and cause are moved from
  // here; swapping the steps would read emptied values.
  auto detail = std::make_shared<InstallFailureDetail>();
  detail->failure = std::move(failure);
  detail->cause = std::move(cause);
  return e.withDetail(std::move(detail));
}

// The pointer leads into the detail record held by e, so it must not be used after that record is
// gone. An error without such a detail gives null.
const InstallFailure* installFailureOf(const Error& e) {
  const auto* d = e.detail<InstallFailureDetail>();
  return d != nullptr ? &d->failure : nullptr;
}

Error processFailure(const std::string& stage, const std::string& source, std::string_view output,
                     std::optional<Error> cause, std::optional<int> exitStatus) {
  static const RE2 hexCode("(?i)(0x[0-9a-f]{8})");
  InstallFailure f;
  std::string native;
  // The first match in the output wins over the exit status, as it says more about the cause. An
  // exit status of 1 would give "0x00000001" and -1 would give "0xFFFFFFFF".
  if (RE2::PartialMatch(output, hexCode, &native)) {
    f.nativeCode = upper(native);
  } else if (exitStatus) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(*exitStatus));
    f.nativeCode = buf;
  }
  f.code = "installation";
  f.message = kInstallationMessage;
  // upper also changes the "x", so a code taken from the output is compared in the form
  // "0X80070070".
  if (f.nativeCode.size() == 10 && f.nativeCode == "0X80070070") {
    f.code = "disk";
    f.message = core::kDiskFullMessage;
  }
  const std::string lower = asciiLower(output);
  // Runs after the disk check and overwrites it, so output showing both signs ends as "dns".
  if (contains(lower, "lookup ") || contains(lower, "no such host")) {
    f.code = "dns";
    f.message = "无法解析下载域名，请检查网络 DNS。";
  }
  // npm's own words are consulted only while no earlier rule has chosen a class.
  if (stage == "npm" && f.code == "installation") {
    auto any = [&](std::initializer_list<std::string_view> words) {
      for (auto w : words)
        if (contains(lower, w)) return true;
      return false;
    };
    // The first group with a hit decides: output with both ENOSPC and EPERM is "disk". The words
    // are in lower case because they are searched in the lowered output.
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
  // Of the classes set here only these two offer a retry; "dns", "tls", "disk" and "filesystem" do
  // not.
  f.retryable = f.code == "network" || f.code == "npm";
  f.stage = stage;
  f.source = source;
  return installFailureError(std::move(f), std::move(cause));
}

std::string installErrorMessage(const Error& e) {
  // A classified failure comes first, so its specific text is used even when its cause has a kind
  // tested below.
  if (const auto* f = installFailureOf(e))
    return f->message + (f->nativeCode.empty() ? "" : "（" + f->nativeCode + "）");
  if (lacksSpace(e)) return core::kDiskFullMessage;
  if (e.is(errDeadline)) return "安装已超时并停止，可以稍后重试。";
  if (e.is(errDownloadUnavailable))
    return "当前下载源暂时无法访问，请检查网络后重试；不需要反复重开应用。";
  if (e.is(errPrerequisiteUnavailable))
    return "系统依赖或用户安装权限不足，请检查系统提示；已装好的命令行版本仍可使用。";
  // A message holding one of these words is already written for the user and passes through
  // unchanged; other texts are replaced by the general sentence at the end.
  for (const char* word :
       {"签名", "校验", "架构", "暂不支持", "请先保存", "管理员", "系统安装", "其他安装器"})
    if (contains(e.message(), word)) return e.message();
  return "安装未完成，请检查是否有正在运行的旧版本，或尝试离线安装包。";
}

void setInstallRedactionFolders(std::vector<std::string> folders) {
  auto& store = redactionStore();
  std::lock_guard lock(store.mu);
  // Replaces the whole list, while addInstallSecret only adds. Folders are replaced in list order:
  // with "/h/a" before "/h/a/x", the second finds nothing left to match.
  store.redaction.folders = std::move(folders);
  ++store.generation;
}

void addInstallSecret(const std::string& value) {
  // Short values would take ordinary words out of the text with them.
  if (value.size() < 8) return;
  auto& store = redactionStore();
  std::lock_guard lock(store.mu);
  auto& secrets = store.redaction.secrets;
  // A known value leaves the generation alone, so registering it again does not make earlier
  // redacted text look outdated.
  if (std::find(secrets.begin(), secrets.end(), value) != secrets.end()) return;
  secrets.push_back(value);
  ++store.generation;
}

std::uint64_t installRedactionGeneration() {
  auto& store = redactionStore();
  std::lock_guard lock(store.mu);
  return store.generation;
}

// Keeps the end because the last lines of an installer's output usually tell why it stopped. The
// result can be up to three bytes shorter than max: with "a€bc" and max 4, the cut falls inside
// the three-byte "€" and moves on to "bc".
std::string keepLastBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t at = text.size() - max;
  // A cut inside a character would leave text that JSON writers refuse.
  for (int step = 0; step < 3 && at < text.size() && utf8SequenceLength(text, at) == 0; ++step)
    ++at;
  return std::string(text.substr(at));
}

std::string redactInstallText(std::string_view text, const Redaction& redaction) {
  static const RE2 keyLike(
      R"re((?i)(bearer\s+|(?:api[_-]?key|token|secret|password)[=: ]+)[^\s,;"']+)re");
  // A quoted JSON pair whose key names a token or a secret, also inside a
  // JSON text that was itself quoted (\"token\": \"…\").
  static const RE2 jsonPair(
      R"re((?i)(\\?"[^"\\]*(?:token|secret|password|passwd|api[_-]?key|credential)[^"\\]*\\?"\s*:\s*\\?")[^"\\]+)re");
  static const RE2 url(R"re((https?://[^\s"'<>]+))re");

  // The URL rule runs first, on the text as it came: a known key or a
  // key-like value replaced beforehand would end the URL's match early (at
  // the "<" of the marker), so its user part and query names would stay.
  std::string rebuilt;
  re2::StringPiece input(text);
  re2::StringPiece match;
  const char* done = text.data();
  // FindAndConsume moves input past each match, while done marks the end of what has been copied,
  // so the text between URLs is carried over unchanged. A URL that cannot be cleaned is replaced
  // whole.
  while (RE2::FindAndConsume(&input, url, &match)) {
    rebuilt.append(done, static_cast<std::size_t>(match.data() - done));
    auto clean = urlWithoutSecrets(std::string(match));
    rebuilt += clean ? *clean : "<URL>";
    done = match.data() + match.size();
  }
  rebuilt.append(done, static_cast<std::size_t>(text.data() + text.size() - done));
  for (const auto& folder : redaction.folders) replaceAll(rebuilt, folder, "<USER>");
  for (const auto& secret : redaction.secrets) replaceAll(rebuilt, secret, "<REDACTED>");
  // "token=abc def" becomes "token=<REDACTED> def". A marker already standing there is matched and
  // replaced by itself, so a second pass changes nothing.
  RE2::GlobalReplace(&rebuilt, keyLike, "\\1<REDACTED>");
  RE2::GlobalReplace(&rebuilt, jsonPair, "\\1<REDACTED>");
  // Shortening comes last: a secret cut in half beforehand would no longer match its rule, and its
  // remainder would stay.
  return keepLastBytes(rebuilt, kRedactedLimit);
}

std::string redactInstallText(std::string_view text) {
  Redaction redaction;
  {
    auto& store = redactionStore();
    std::lock_guard lock(store.mu);
    // The rules are copied under the lock so that the slower text work runs without holding up
    // other threads.
    redaction = store.redaction;
  }
  return redactInstallText(text, redaction);
}

std::string utcNowText() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  // The fixed width and UTC make these times sort correctly as plain text.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::shared_ptr<const ComponentStatus> nextComponentStatus(
    const ComponentStatus* current, const std::string& component, const std::string& status,
    const std::string& message, std::shared_ptr<const InstallFailure> failure,
    const std::string& now) {
  // A new record is built each time and handed out as const, so holders of the previous one keep
  // an unchanged snapshot. Later steps override earlier ones: defaults, a running record's values,
  // the component, words in the message, then the failure.
  auto next = std::make_shared<ComponentStatus>();
  next->status = status;
  next->message = message;
  next->phase = "prepare";
  next->updatedAt = now;
  if (current != nullptr && current->status == "running") {
    next->source = current->source;
    next->phase = current->phase;
  }
  if (component == "cli") next->source = "npmmirror";
  if (contains(message, "离线")) {
    next->source = "offline";
  } else if (contains(message, "官方")) {
    next->source = "official";
  }
  // The order matters where a message holds several words: "正在准备下载" stays in "prepare", and
  // "下载安装包" is "download" though it also contains "安装". With none of the words, the phase set
  // above remains.
  if (contains(message, "正在准备")) {
    next->phase = "prepare";
  } else if (contains(message, "下载")) {
    next->phase = "download";
  } else if (contains(message, "验证") || contains(message, "校验")) {
    next->phase = "verify";
  } else if (contains(message, "授权")) {
    next->phase = "permission";
  } else if (contains(message, "安装")) {
    next->phase = "install";
  }
  if (failure) {
    next->phase = failure->stage;
    next->source = failure->source;
    next->failure = std::move(failure);
  }
  return next;
}

std::shared_ptr<const ComponentStatus> applyComponentStatus(
    ToolStatus& row, const std::string& component, const std::string& status,
    const std::string& message, std::shared_ptr<const InstallFailure> failure) {
  // Any component other than "cli" goes to the guiInstall slot. No lock is taken here, so callers
  // sharing a row between threads must order their access themselves.
  auto& slot = component == "cli" ? row.cliInstall : row.guiInstall;
  auto next =
      nextComponentStatus(slot.get(), component, status, message, std::move(failure), utcNowText());
  slot = next;
  return next;
}

void writeComponentStatusFile(const std::string& root, const std::string& agent,
                              const std::string& component, const ComponentStatus& record) {
  // Only finished states reach the disk; a stored "running" would outlive a process that stopped
  // midway and claim work that nobody is doing.
  if (record.status == "running") return;
  const std::string folder = root + "/" + agent;
  makePrivateFolder(folder);
  (void)writePrivateFile(folder + "/" + component + "-status.json", toJson(record));
}

ComponentOutcome componentOutcome(const Status& result) {
  if (result) return {"ready", "安装与检测完成", nullptr};
  const Error& e = result.error();
  // Tested before the classified failure, which keeps the kind of its cause: an install stopped by
  // the user is "cancelled" even if processFailure wrapped the error.
  if (e.is(errCancelled)) return {"cancelled", "已取消，已安装的部分保留", nullptr};
  if (const auto* f = installFailureOf(e))
    return {"failed", f->message, std::make_shared<const InstallFailure>(*f)};
  InstallFailure f;
  // A download, unpacking or write that failed for lack of space is the
  // full disk's class, so the card says what would help.
  f.code = lacksSpace(e) ? "disk" : "installation";
  f.stage = "install";
  f.message = installErrorMessage(e);
  f.detail = redactInstallText(e.message());
  f.retryable = false;
  // Copied out before f is moved into the shared record.
  std::string message = f.message;
  return {"failed", message, std::make_shared<const InstallFailure>(std::move(f))};
}

void appendDiagnostic(const std::string& root, const std::string& agent,
                      const std::string& component, const std::string& stage,
                      const std::string& source, std::string_view output, const Error* error) {
  // Held while redactInstallText takes the redaction lock, so code holding that lock must not call
  // this function.
  std::lock_guard lock(diagnosticsMutex());
  const std::string folder = root + "/diagnostics";
  makePrivateFolder(folder);
  const std::string log = folder + "/" + agent + ".jsonl";
  struct stat st {};
  // One older log is kept as ".1", and the one before it is dropped.
  if (::stat(log.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogRotateAbove) {
    ::unlink((log + ".1").c_str());
    ::rename(log.c_str(), (log + ".1").c_str());
  }
  JsonWriter w;
  w.beginObject()
      .field("agent", agent)
      .field("at", utcNowText())
      .field("component", component)
      .field("output", redactInstallText(output))
      .field("result", error == nullptr ? std::string("ok") : redactInstallText(error->message()))
      .field("source", source)
      .field("stage", stage)
      .endObject();
  // JSON escapes line breaks inside values, so each record is exactly one line, which
  // readDiagnosticTail relies on.
  std::string line = w.take() + "\n";
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, and O_APPEND puts each
  // write at the current end. A log that cannot be opened is passed over silently, so diagnostics
  // do not stop an install.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest(line);
  // write may take only part of the line, so the rest is offered again. An interrupted call is
  // repeated; another error gives up on the remainder.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string readDiagnosticTail(int fd, std::uint64_t size) {
  // For a size of 20000, reading starts at byte 4000 and covers the last 16000.
  const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
  std::string out(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file may have become shorter since size was taken; unread zero bytes are cut off.
  out.resize(got);
  if (from == 0) return out;
  // Reading from the middle usually starts inside a record, so everything up to the first line
  // break is dropped, which can cost one whole record if the cut fell on a boundary.
  auto lf = out.find('\n');
  return lf == std::string::npos ? std::string() : out.substr(lf + 1);
}

std::string diagnosticsReport(const std::string& root, const std::string& agent,
                              const std::string& os, const std::string& arch,
                              const std::vector<ToolStatus>& components) {
  std::string log;
  int fd = ::open((root + "/diagnostics/" + agent + ".jsonl").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // The size comes from the open descriptor, so it belongs to the file being read even if the
    // log is rotated meanwhile. An absent log leaves the text empty.
    if (::fstat(fd, &st) == 0) log = readDiagnosticTail(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
  }
  // The rows keep the field order of their own JSON; only the report's own
  // keys are sorted.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : components)
    rows.push_back(nlohmann::ordered_json::parse(toJson(row), nullptr, false));
  nlohmann::ordered_json report;
  // ordered_json keeps the order of insertion, so these assignments must stay alphabetical.
  report["agent"] = agent;
  report["arch"] = arch;
  report["components"] = std::move(rows);
  report["log"] = log;
  report["os"] = os;
  // The replace handler turns invalid UTF-8 into a substitute character where dump would otherwise
  // throw. Redaction then covers the whole report, component messages included.
  return redactInstallText(
      report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void FailureList::add(std::string label, Error e) {
  // Both lists grow under one lock, so a label and its error share an index even when several
  // threads report failures.
  std::lock_guard lock(mu_);
  labels_.push_back(std::move(label));
  errors_.push_back(std::move(e));
}

Status FailureList::joined(bool labelled) const {
  std::lock_guard lock(mu_);
  if (errors_.empty()) return ok();
  std::string text;
  if (labelled) {
    for (std::size_t i = 0; i < labels_.size(); ++i) text += (i ? "、" : "") + labels_[i];
    text += "没有完成：";
  }
  for (std::size_t i = 0; i < errors_.size(); ++i) text += (i ? "\n" : "") + errors_[i].message();
  // The joined error takes its kind and detail from the failure added first, so installFailureOf
  // and the kind checks see that one only; the others survive just in the text. Labels A and B
  // give "A、B没有完成：" followed by one message per line.
  const Error& first = errors_.front();
  return fail(Error(text, first.kind()).withDetail(first.detailRecord()));
}

}  // namespace qv::installer
