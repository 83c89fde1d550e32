// The engine's two records outside the home-rooted configuration: the client
// credential (per service origin), which lets the engine ask the service for
// new connection tickets, and the device id sent with every ticket claim.
// Both live in the machine's client folder (Machine::clientConfigDir) under
// the user's configuration folder, which follows HOME, never RELAY_HOME.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/platform/mac_tools.h"
#include "runtime/platform/machine.h"
#include "runtime/service/relay.h"

namespace qv::runtime {

// <client folder>/auth/<SHA-256 of the origin without one trailing "/">, or
// empty when there is no client folder or no origin.
std::string clientAuthPath(const Machine& machine, const std::string& origin);

// The stored credential of origin; empty when there is none or it cannot be
// read or was stored for another origin.
std::string loadClientAuth(const Machine& machine, const std::string& origin);

// Stores the credential (trimmed) for origin as {"origin","auth"}, mode 0600
// in a folder of mode 0700. An empty origin or credential stores nothing.
Status writeClientAuth(const Machine& machine, const std::string& origin,
                       const std::string& credential);

// Deletes the stored credential of origin; a missing file is success.
Status removeClientAuth(const Machine& machine, const std::string& origin);

// <client folder>/device-id, or empty without a client folder.
std::string deviceIDPath(const Machine& machine);

// 16 to 64 of [A-Za-z0-9_-] after trimming.
bool validDeviceID(std::string_view id);

// The stored device id, or a new one (32 lower-case hex digits) stored now.
// Empty when no id can be stored. Read afresh on every call.
std::string deviceID(const Machine& machine);

// The computer's name: the system's own name for it (asked of tools), else
// the host name without a ".local" suffix.
std::string computerName(MacTools& tools);
// The host-name rule of computerName: trimmed, ".local" removed from a name
// of at least 6 bytes.
std::string hostLabel(std::string_view hostname);

// What a claim says about this computer; none when no device id is available.
std::optional<DeviceDescription> describeDevice(const Machine& machine, MacTools& tools,
                                                const std::string& goos);

}  // namespace qv::runtime
