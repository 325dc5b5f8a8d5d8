#include <cstdlib>

#include "cmd/root.h"

// The process ends here without running static destructors: a stdio reader may still be blocked
// in read(2) on the one thread that nobody joins (see docs/threads.md), holding the server and the
// loop, and tearing down the process-wide state under it (the session registry, the platform
// connection pools) would pull that state from under a thread that still runs.
int main(int argc, char** argv) { std::_Exit(zrv::cmd::Execute(argc, argv)); }
