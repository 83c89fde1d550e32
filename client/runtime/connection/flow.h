// The connection flow's screens. The flow itself (connect, connectFromAuth,
// finish, failConnection, restoreConnections) is made of operations of App,
// declared in app.h and defined in flow.cpp.
#pragma once

#include <string>

#include "base/http.h"
#include "base/result.h"
#include "runtime/platform/env.h"
#include "runtime/state/state.h"

namespace qv::runtime {

// Failure codes the flow reports to the website and keeps in App::last.
inline constexpr char kClaimFailed[] = "claim-failed";
inline constexpr char kConfigWriteFailed[] = "config-write-failed";
inline constexpr char kCLIInstallFailed[] = "cli-install-failed";
inline constexpr char kConnectionTestFailed[] = "connection-test-failed";

// The platform table's HTTP client, or, when the table has none, a client
// that fails every call as unreachable.
HttpClient& serviceHttp(const Env& env);

// The failure kind of an error: "expired", "network", "cli" or "other".
std::string failureKind(const Error& err);

// The "connecting" screen of a step: 1 claiming and making sure the tool is
// there, 2 writing the connection, 3 checking the key.
View connecting(const std::string& agent, int step);

// What the connected notice adds while the user's apiKeyHelper of Claude
// Code is set aside.
inline constexpr char kKeyHelperSetAside[] =
    "你设置的 apiKeyHelper 会另外发出密钥，接上期间已先收起，恢复设置时会放回。";

// The screen after a successful connection; running: the agent's process runs.
View successView(const std::string& agent, bool running);

// The error screen of a kind: cli, reauth, expired, network, network-again,
// conflict, or other (anything else counts as other).
View errorView(const std::string& kind, const std::string& agent);

}  // namespace qv::runtime
