// Install failures classified for the page, the progress of each component
// in memory and in its status file, the per-agent diagnostics log and the
// redacted report that support staff receive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/records.h"

namespace qv::installer {

// A classified failure carried by an error, with the error it classifies.
struct InstallFailureDetail final : ErrorDetail {
  InstallFailure failure;
  std::optional<Error> cause;
};

// The error whose text is the failure's message and which carries it.
Error installFailureError(InstallFailure failure, std::optional<Error> cause = std::nullopt);
// The failure an error carries, or null.
const InstallFailure* installFailureOf(const Error& e);

// Classifies a failed step from its output. exitStatus is the exit status
// of the child process that failed (-1 when it did not exit normally);
// nullopt when the cause is no process exit. Never fails.
Error processFailure(const std::string& stage, const std::string& source,
                     std::string_view output, std::optional<Error> cause,
                     std::optional<int> exitStatus = std::nullopt);

// The Chinese message for any install error.
std::string installErrorMessage(const Error& e);

// What redactInstallText takes out besides key-like values and URL parts:
// folders (the home folder, USERPROFILE) become "<USER>", and the values of
// known secrets (relay keys, client credentials) become "<REDACTED>".
struct Redaction {
  std::vector<std::string> folders;
  std::vector<std::string> secrets;
};
// The process-wide redaction, set by the platform layer and the owners of
// the keys; redactInstallText(text) uses it.
void setInstallRedactionFolders(std::vector<std::string> folders);
void addInstallSecret(const std::string& value);
// Counts the changes of the process-wide redaction, so that a text redacted
// earlier is known to be stale.
std::uint64_t installRedactionGeneration();

std::string redactInstallText(std::string_view text, const Redaction& redaction);
std::string redactInstallText(std::string_view text);

// The last max bytes of text, starting at a character boundary.
std::string keepLastBytes(std::string_view text, std::size_t max);

// The record that follows current (null when none) for a change of one
// component ("cli" or "gui") to status and message; now is the UTC time.
std::shared_ptr<const ComponentStatus> nextComponentStatus(
    const ComponentStatus* current, const std::string& component, const std::string& status,
    const std::string& message, std::shared_ptr<const InstallFailure> failure,
    const std::string& now);
// Stores the next record in the row (cliInstall for "cli", guiInstall for
// anything else) and returns it; the caller holds the row's lock.
std::shared_ptr<const ComponentStatus> applyComponentStatus(
    ToolStatus& row, const std::string& component, const std::string& status,
    const std::string& message, std::shared_ptr<const InstallFailure> failure);
// Writes a record other than running to <root>/<agent>/<component>-status.json;
// failures are ignored. Call without the row's lock.
void writeComponentStatusFile(const std::string& root, const std::string& agent,
                              const std::string& component, const ComponentStatus& record);

// What the final status of an install is for its result.
struct ComponentOutcome {
  std::string status;
  std::string message;
  std::shared_ptr<const InstallFailure> failure;
};
ComponentOutcome componentOutcome(const Status& result);

// Appends one line to <root>/diagnostics/<agent>.jsonl, rotating a log
// larger than 1 MiB to ".1" first; one writer at a time in the process.
// Every failure is ignored.
void appendDiagnostic(const std::string& root, const std::string& agent,
                      const std::string& component, const std::string& stage,
                      const std::string& source, std::string_view output, const Error* error);

// The last whole lines of an open log of the given size (at most 16,000
// bytes read).
std::string readDiagnosticTail(int fd, std::uint64_t size);

// The redacted report of an agent: its log's tail and both agents' rows.
std::string diagnosticsReport(const std::string& root, const std::string& agent,
                              const std::string& os, const std::string& arch,
                              const std::vector<ToolStatus>& components);

// UTC now as RFC 3339 with whole seconds and "Z".
std::string utcNowText();

// Failures of the parts of one operation in the order they happened, and
// one error for all of them: its text names each, and the first one's kind
// and record stay with it for the explanation the user gets.
class FailureList {
 public:
  void add(std::string label, Error e);

  // "<label>、<label>没有完成：<text>\n<text>" (without labels, only the
  // texts); none when nothing failed.
  Status joined(bool labelled) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> labels_;
  std::vector<Error> errors_;
};

}  // namespace qv::installer
