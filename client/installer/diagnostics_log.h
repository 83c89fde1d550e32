// The per-agent install diagnostics log in the tools tree, and the redacted
// report made from its tail and the agents' rows that support staff receive.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/agent.h"
#include "installer/component.h"
#include "installer/records.h"
#include "installer/redaction.h"

namespace qv::installer {

// The install diagnostics of one tools tree: a log per agent in
// <root>/diagnostics, written redacted, and the report made from it.
class DiagnosticsLog {
 public:
  // redactor outlives the log.
  DiagnosticsLog(std::string root, const Redactor& redactor);
  DiagnosticsLog(const DiagnosticsLog&) = delete;
  DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

  // Appends one line to <root>/diagnostics/<agent>.jsonl, rotating a log
  // larger than 1 MiB to ".1" first; one writer at a time. Every failure is
  // ignored.
  void append(core::Agent agent, Component component, const std::string& stage,
              const std::string& source, std::string_view output, const Error* error);

  // The redacted report of an agent: its log's tail and both agents' rows.
  std::string report(core::Agent agent, const std::string& os, const std::string& arch,
                     const std::vector<ToolStatus>& components) const;

 private:
  const std::string root_;
  const Redactor& redactor_;
  // Rotation and append are one step.
  std::mutex mu_;
};

// The last whole lines of an open log of the given size (at most 16,000
// bytes read).
std::string readDiagnosticTail(int fd, std::uint64_t size);

}  // namespace qv::installer
