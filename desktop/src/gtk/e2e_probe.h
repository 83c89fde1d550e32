// Development builds only (QV_E2E_HOOKS): the end-to-end suite's look at the
// loaded page from inside the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace qv::desktop {

// When QUORVANTIX_E2E_REPORT names a file, checks the loaded page once (the
// command channel, the security policy, a copy action) and writes what it
// saw there; QUORVANTIX_E2E_FOREIGN names the foreign address to try.
// Returns whether the check was started.
bool runEndToEndProbe(WebKitWebView* view, GtkWindow* window);

// When QUORVANTIX_E2E_SHOWN names a file, appends to it, as JSON lines
// ({"text": …}), the page's whole text each time it changes, until the page
// goes away (an {"error": …} line). Called at each load of the page: the
// record goes on with the new document.
void recordShownText(WebKitWebView* view);

}  // namespace qv::desktop
