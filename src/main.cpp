#include "cmd/root.h"

int main(int argc, char** argv) { return zrv::cmd::Execute(argc, argv); }
