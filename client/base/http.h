// The engine's HTTP client interface. The libcurl implementation lives in
// http.cpp; tests substitute their own client or point it at a loopback server.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Bodies longer than this fail the call instead of being read whole.
  std::size_t maxBody = 16 * 1024 * 1024;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names lower-cased
  std::string body;
  // Value of the first header of that (lower-case) name, or empty.
  std::string header(std::string_view name) const;
};

// A transport failure (no answer, time-out, refused redirect, body too long)
// is an Error; any HTTP status, 4xx and 5xx included, is a response.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) = 0;
};

}  // namespace qv
