// A stand-in of ours for the system's execution-policy check,
// "spctl --assess --type execute <app>": the app passes only when its code
// signature holds under a trusted key and that key is also on the policy's
// separate list of accepted keys, so an app can be signed and still refused.
// Exit status 0 means accepted, 3 rejected, as the system's tool answers.
#include <cstdio>
#include <string>
#include <vector>

#include "standin/code_signature.h"

int main(int argc, char** argv) {
  using namespace qv::standin;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 4 || args[0] != "--assess" || args[1] != "--type" || args[2] != "execute") {
    std::fputs("usage: spctl --assess --type execute <path>\n", stderr);
    return 2;
  }
  const std::string& app = args[3];
  auto trust = loadSigningTrust();
  if (!trust) {
    std::fprintf(stderr, "%s\n", trust.error().message().c_str());
    return 1;
  }
  auto checked = verifyBundle(app, *trust);
  if (!checked) {
    std::fprintf(stderr, "%s: rejected\n%s\n", app.c_str(), checked.error().message().c_str());
    return 3;
  }
  if (!trust->accepted.contains(checked->publicKey)) {
    std::fprintf(stderr, "%s: rejected\nsource=no usable signature\n", app.c_str());
    return 3;
  }
  return 0;
}
