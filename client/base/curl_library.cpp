/*
 * Opens libcurl once per process and runs its global set-up, keeping the table or the failure for
 * every later call.
 */
#include "base/curl_library.h"

namespace qv {

const Result<Curl>& curlLibrary() {
  static const Result<Curl> loaded = []() -> Result<Curl> {
    QV_ASSIGN_OR_RETURN(Curl c, SharedLibrary::load<Curl>(QV_CURL_SONAME));
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl failed to initialise");
    return c;
  }();
  return loaded;
}

const Curl& curl() { return *curlLibrary(); }

}  // namespace qv
