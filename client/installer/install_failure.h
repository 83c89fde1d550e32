// Install failures classified for the page: the record an error carries, the
// classification of a failed step from its output, and the Chinese message
// the user reads for any install error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
Error processFailure(const std::string& stage, const std::string& source, std::string_view output,
                     std::optional<Error> cause, std::optional<int> exitStatus = std::nullopt);

// The Chinese message for any install error.
std::string installErrorMessage(const Error& e);

}  // namespace qv::installer
