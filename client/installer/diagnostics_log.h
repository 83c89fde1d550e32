// The per-agent install diagnostics log in the tools tree, and the redacted
// report made from its tail and the agents' rows that support staff receive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/records.h"

namespace qv::installer {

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

}  // namespace qv::installer
