// A stand-in of ours for the system's codesign, for the two forms the
// desktop-app install runs: "--verify --deep --strict <app>" checks the
// bundle's signed manifest file by file against a trusted key, and
// "-dv --verbose=4 <app>" prints the signature's details on standard error
// as the system's tool does. Exit status 0 means the check held.
#include <cstdio>
#include <string>
#include <vector>

#include "standin/code_signature.h"

namespace {

using namespace qv::standin;

int usage() {
  std::fputs("usage: codesign --verify --deep --strict <path> | codesign -dv --verbose=4 <path>\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--verify" && args[1] == "--deep" && args[2] == "--strict") {
    auto trust = loadSigningTrust();
    if (!trust) {
      std::fprintf(stderr, "%s\n", trust.error().message().c_str());
      return 1;
    }
    auto checked = verifyBundle(args[3], *trust);
    if (!checked) {
      std::fprintf(stderr, "%s\n", checked.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (args.size() == 3 && args[0] == "-dv" && args[1] == "--verbose=4") {
    auto m = readSignedManifest(args[2]);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().message().c_str());
      return 1;
    }
    std::fprintf(stderr,
                 "Executable=%s\nIdentifier=%s\nFormat=app bundle\nAuthority=Ed25519 %s\n"
                 "TeamIdentifier=%s\nSealed Resources files=%zu links=%zu\n",
                 args[2].c_str(), m->identifier.c_str(), m->publicKey.c_str(),
                 m->teamIdentifier.c_str(), m->files.size(), m->links.size());
    return 0;
  }
  return usage();
}
