// fake-mirrors: this build's npm registry and Node.js mirror as TLS fakes on
// loopback, behind a CONNECT proxy, serving the stand-in runtime and the two
// agents' stand-in packages (testing/npm_mirrors.h), for end-to-end runs of
// a command-line install. Runs until SIGINT or SIGTERM and prints, one to a
// line, what an engine needs to reach them and what steers the stand-in npm:
//
//   proxy http://127.0.0.1:<port>   for HTTPS_PROXY
//   ca <file>                       the CA of this run, for the build's test CA setting
//   fixtures <folder>               the stand-in npm's steering files go here
//
// Everything it made is removed when it ends, except a fixtures folder given
// with --fixtures DIR: a private Node.js runtime installed from this run
// runs its npm from that folder, so a demo home kept for the next run needs
// the folder to stay where it was. Its packages are written again and its
// steering files removed at every start, so a fault asked of one run does
// not carry over to the next.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/npm_mirrors.h"
#include "testing/tls_fakes.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string kept;
  if (argc == 3 && std::string(argv[1]) == "--fixtures" && argv[2][0] == '/') {
    kept = argv[2];
  } else if (argc > 1) {
    std::fprintf(stderr, "usage: fake-mirrors [--fixtures ABSOLUTE-DIR]\n");
    return 2;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  auto& fakes = qv::testing::downloadFakes();
  const std::filesystem::path runtime = fakes.dir + "/runtime";
  const std::filesystem::path fixtures = kept.empty() ? fakes.dir + "/fixtures" : kept;
  for (const char* steering : {"fail", "hang", "hold", "held", "delay", "npm.args", "npm.pid"}) {
    std::error_code ec;
    std::filesystem::remove(fixtures / steering, ec);
  }
  qv::testing::writeStandInNpm(runtime, fixtures);
  const qv::testing::NpmMirrors mirrors(runtime, fakes);

  std::printf("proxy %s\nca %s\nfixtures %s\n", fakes.proxy->url().c_str(), fakes.ca.caFile.c_str(),
              fixtures.c_str());
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A normal exit runs the fakes' clean-up of their folder.
  return 0;
}
