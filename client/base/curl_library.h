// libcurl as base opens it: the table of the functions base calls, loaded
// from the shared library the first time a URL is parsed or a request made.
// Only base's own files include this header (it needs libcurl's).
#pragma once

#include <curl/curl.h>

#include "base/result.h"
#include "base/shared_library.h"

namespace qv {

// The libcurl functions base calls.
// clang-format off
#define QV_CURL_FUNCTIONS(X, P) \
  X(P, global_init) \
  X(P, easy_init) \
  X(P, easy_reset) \
  X(P, easy_cleanup) \
  X(P, easy_setopt) \
  X(P, easy_perform) \
  X(P, easy_strerror) \
  X(P, slist_append) \
  X(P, slist_free_all) \
  X(P, url) \
  X(P, url_cleanup) \
  X(P, url_set) \
  X(P, url_get) \
  X(P, free)
// clang-format on

QV_LIBRARY_TABLE(Curl, curl_, QV_CURL_FUNCTIONS);

// libcurl, opened and initialised by the first URL parsed or request made;
// the same answer for every later call. Until then the process has not
// loaded it (see base/shared_library.h).
const Result<Curl>& curlLibrary();

// The functions, for code that holds a handle made by them (so the library
// is open).
const Curl& curl();

}  // namespace qv
