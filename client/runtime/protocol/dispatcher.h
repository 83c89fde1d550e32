// The action dispatcher: the one entry point for the user's work that the
// protocol server hands each request line to.
#pragma once

#include <string_view>

#include "base/result.h"
#include "runtime/app/app.h"
#include "runtime/state/request.h"

namespace qv::runtime {

// Carries out one request, whose agent is the parsedAgent the decoder set;
// the returned error's text is shown to the user. May run on the worker and
// on read tasks at the same time.
Status DesktopAction(App& app, DesktopRequest& request);

// The six actions that run on tasks of their own beside the worker.
bool isReadAction(std::string_view action);

}  // namespace qv::runtime
