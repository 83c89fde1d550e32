// The support report: a plain text the user copies and sends to support. It
// names the computer, the engine version, the last check and each agent's
// status, plus the install diagnostics, and never holds a key.
#pragma once

#include <string>
#include <vector>

namespace qv::runtime {

struct App;

// The diagnostic lines of the report. The caller holds app.account.mu and
// then app.connection.mu.
std::vector<std::string> diagLocked(const App& app);

// The whole report: greeting, diagnostic lines and, when the platform table
// has them, the install diagnostics of claude and codex. Takes the
// account's and the connection's locks only while the diagnostic lines are made; the install
// diagnostics are read with no engine lock held.
std::string supportReport(App& app);

}  // namespace qv::runtime
