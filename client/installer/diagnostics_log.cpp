/*
 * Keeps one JSON-lines log per agent and turns its end into a report. append writes a redacted
 * line under a mutex, after moving aside a log that has grown too large. report opens the same
 * file without that mutex, takes the tail through readDiagnosticTail and redacts the finished JSON
 * text as a whole. A log that cannot be opened or measured leaves the report's log text empty
 * instead of failing the call.
 */
#include "installer/diagnostics_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "installer/redaction.h"
#include "installer/utc_time.h"

namespace qv::installer {
namespace {

constexpr std::uint64_t kLogRotateAbove = 1048576;
constexpr std::uint64_t kTailBytes = 16000;

}  // namespace

DiagnosticsLog::DiagnosticsLog(std::string root, const Redactor& redactor)
    : root_(std::move(root)), redactor_(redactor) {}

void DiagnosticsLog::append(core::Agent agent, Component component, const std::string& stage,
                            const std::string& source, std::string_view output,
                            const Error* error) {
  std::lock_guard lock(mu_);
  const std::string folder = root_ + "/diagnostics";
  (void)makePrivateDirs(folder);
  const std::string log = folder + "/" + std::string(core::agentId(agent)) + ".jsonl";
  struct stat st {};
  // The size is checked before the new line is added: a log of 1048576 bytes still takes the line,
  // one of 1048577 is renamed and the open below creates a fresh file. Only one older log is kept.
  if (::stat(log.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogRotateAbove) {
    ::unlink((log + ".1").c_str());
    ::rename(log.c_str(), (log + ".1").c_str());
  }
  JsonWriter w;
  w.beginObject()
      .field("agent", std::string(core::agentId(agent)))
      .field("at", utcNowText())
      .field("component", std::string(componentId(component)))
      .field("output", redactor_.redact(output))
      .field("result", error == nullptr ? std::string("ok") : redactor_.redact(error->message()))
      .field("source", source)
      .field("stage", stage)
      .endObject();
  std::string line = w.take() + "\n";
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest(line);
  // write may take only part of the line, so the remainder is sent again, and a signal just
  // repeats the call.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string readDiagnosticTail(int fd, std::uint64_t size) {
  // A log of 20000 bytes is read from offset 4000, one of 16000 or less from its start.
  const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
  std::string out(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // A start past offset 0 can fall inside a line, so the text up to the first line feed is
  // dropped; without a line feed nothing whole is left.
  if (from == 0) return out;
  auto lf = out.find('\n');
  return lf == std::string::npos ? std::string() : out.substr(lf + 1);
}

std::string DiagnosticsLog::report(core::Agent agent, const std::string& os,
                                   const std::string& arch,
                                   const std::vector<ToolStatus>& components) const {
  std::string log;
  int fd = ::open((root_ + "/diagnostics/" + std::string(core::agentId(agent)) + ".jsonl").c_str(),
                  O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) log = readDiagnosticTail(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
  }
  // The rows keep the field order of their own JSON; only the report's own
  // keys are sorted.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : components)
    rows.push_back(nlohmann::ordered_json::parse(toJson(row), nullptr, false));
  // This JSON type keeps insertion order, so the keys come out sorted only because they are
  // assigned in that order.
  nlohmann::ordered_json report;
  report["agent"] = std::string(core::agentId(agent));
  report["arch"] = arch;
  report["components"] = std::move(rows);
  report["log"] = log;
  report["os"] = os;
  // The replace handler puts a replacement character where the text is not valid UTF-8; the
  // default handler would throw.
  return redactor_.redact(
      report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace qv::installer
