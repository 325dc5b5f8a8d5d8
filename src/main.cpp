#include <cstdlib>

#include "cmd/root.h"

// The process ends here without running static destructors: a stdio reader may still be blocked
// in read(2) on the one thread that nobody joins (see docs/threads.md), holding the server and the
// loop, and tearing down the process-wide state under it (the session registry, the platform
// connection pools) would pull that state from under a thread that still runs.
int main(int argc, char** argv) { std::_Exit(zrv::cmd::Execute(argc, argv)); }

// GnuTLS comes into the process only as a dependency of dependencies (libcurl's RTMP and LDAP
// support), yet by default it initialises itself when loaded, which keeps about 0.7 MB of its
// and its own dependencies' pages resident before anything is served. Nothing here uses it:
// platform transfers are HTTP and HTTPS only, over OpenSSL. GnuTLS looks up this symbol in the
// program to learn that it may skip that start-up work (its GNUTLS_SKIP_GLOBAL_INIT).
extern "C" int _gnutls_global_init_skip() { return 1; }
