#include "base/process.h"
#include "shell_app.h"

int main(int argc, char** argv) {
  // The shell carries what the engine and the page exchange (the state, a
  // link's ticket that the engine turns into a relay key), and its web
  // process inherits the core size limit: a crash must not write any of it
  // to disk. A shell that cannot make sure of that does not start.
  if (!qv::forbidCoreDumps()) return 1;
  return qv::desktop::run(argc, argv);
}
