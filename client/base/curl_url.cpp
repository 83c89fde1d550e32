/*
 * Hands URLs to libcurl's own parser and reads the pieces back. CurlUrl owns one parser handle,
 * used for parsing and resolving, while urlWithoutSecrets drives and releases a handle of its own.
 * If the library cannot be opened, there is no handle and the callers get nullopt.
 */
#include "base/curl_url.h"

#include "base/curl_library.h"
#include "base/strings.h"

namespace qv {

namespace {

class CurlUrl {
 public:
  CurlUrl() : h_(curlLibrary() ? curl().url() : nullptr) {}
  ~CurlUrl() {
    if (h_ != nullptr) curl().url_cleanup(h_);
  }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  bool set(const std::string& url) {
    return h_ != nullptr &&
           curl().url_set(h_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    if (h_ == nullptr || curl().url_get(h_, part, &out, 0) != CURLUE_OK || out == nullptr)
      return {};
    std::string s(out);
    // libcurl allocated the text, so its own free has to release it, after the copy is made.
    curl().free(out);
    return s;
  }
  UrlParts parts() const {
    return UrlParts{get(CURLUPART_URL), asciiLower(get(CURLUPART_SCHEME)), get(CURLUPART_HOST),
                    get(CURLUPART_PORT)};
  }

 private:
  CURLU* h_;
};

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
  CurlUrl u;
  if (!u.set(url)) return std::nullopt;
  return u.parts();
}

std::optional<std::string> urlWithoutSecrets(const std::string& url) {
  if (!curlLibrary()) return std::nullopt;
  CURLU* h = curl().url();
  if (h == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl().url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // A null value clears the part, so the URL printed below leaves it out.
    curl().url_set(h, CURLUPART_USER, nullptr, 0);
    curl().url_set(h, CURLUPART_PASSWORD, nullptr, 0);
    curl().url_set(h, CURLUPART_OPTIONS, nullptr, 0);
    curl().url_set(h, CURLUPART_QUERY, nullptr, 0);
    curl().url_set(h, CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    if (curl().url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl().free(text);
  }
  curl().url_cleanup(h);
  return out;
}

std::optional<UrlParts> resolveUrl(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (!u.set(base)) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it against that one: a base path of
  // /a/b and the location c give /a/c.
  if (!u.set(location)) return std::nullopt;
  return u.parts();
}

}  // namespace qv
