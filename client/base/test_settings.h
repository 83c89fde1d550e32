// Development builds let a test give one process servers of its own: another
// loopback test origin for the engine and the shell, another port for the
// shell's probe. Each variable is read once, the first time it is asked for
// (main asks at start, before any thread runs). A build without a test
// origin has no names for them and reads nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::build {

// This process's test origin: the one its environment named when the build
// has the variable and the value is a loopback origin, else the compiled
// one. Empty in a build without a test origin. A refused value is reported
// once on standard error and ignored.
const std::string& testOrigin();

// The probe port this process's environment named, when the build has the
// variable and the value is a port number; nothing otherwise (a refused
// value is reported once on standard error).
std::optional<std::uint16_t> testProbePort();

// True for exactly "http://127.0.0.1:<port>" and "http://[::1]:<port>", the
// port a decimal number from 1 to 65535 without leading zeros.
bool loopbackTestOrigin(std::string_view text);

// The port number of such text ("1" to "65535", no sign, no leading zero).
std::optional<std::uint16_t> portNumber(std::string_view text);

}  // namespace qv::build
