#include "runtime/service/service_http.h"

namespace qv::runtime {
namespace {

class NoHttp : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest&, std::stop_token) override {
    return fail("no network client");
  }
};

}  // namespace

HttpClient& serviceHttp(const Env& env) {
  static NoHttp none;
  return env.HTTP ? *env.HTTP : none;
}

}  // namespace qv::runtime
