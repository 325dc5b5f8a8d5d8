#include <cstdlib>

#include "cmd/root.h"

// The process ends here without unwinding: a serve run leaves its transports' threads running,
// and the exit is what stops them.
int main(int argc, char** argv) { std::_Exit(zrv::cmd::Execute(argc, argv)); }
