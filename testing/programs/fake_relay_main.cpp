// fake-relay: the stand-in relay service for the demo and end-to-end runs.
// Listens on 127.0.0.1:47380 (or --port N) until SIGINT or SIGTERM. With
// --files DIR it also answers GET of any other path with the file of that
// path under DIR (the update feed and its packages), never one outside DIR.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/fake_relay.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 47380;
  std::string files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--files" && i + 1 < argc) {
      files = argv[++i];
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: fake-relay [--port N] [--files DIR]\n\n%s", qv::testing::FakeRelay::controlHelp().c_str());
      return 0;
    } else {
      std::fprintf(stderr, "fake-relay: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  qv::testing::FakeRelay relay;
  if (!files.empty())
    if (auto st = relay.serveFolder(files); !st) {
      std::fprintf(stderr, "fake-relay: %s\n", st.error().message().c_str());
      return 2;
    }
  if (auto st = relay.start(port, "127.0.0.1", true); !st) {
    std::fprintf(stderr, "fake-relay: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("fake relay listening on %s (control API under /__fake/, --help lists it)\n", relay.origin().c_str());
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  relay.stop();
  return 0;
}
