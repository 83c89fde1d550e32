// Failure kinds of the relay service calls. They are compared by identity
// (Error::is), also after wrapping, by the connection flow and the dispatcher.
#pragma once

#include "base/result.h"

namespace qv::runtime {

// The service refused the ticket, key or client credential ("expired").
extern const Sentinel errExpired;
// No answer from the service, or 429 / 5xx ("network").
extern const Sentinel errNetwork;
// Any other refusal, or a reply the engine cannot use ("other").
extern const Sentinel errOther;
// Installing the command-line tool failed ("cli").
extern const Sentinel errCLI;

// The error value of a kind, with the kind's own short text.
Error kindError(const Sentinel& kind);

}  // namespace qv::runtime
