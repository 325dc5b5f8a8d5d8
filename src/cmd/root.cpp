#include "cmd/root.h"

namespace zrv::cmd {

int Execute(int, char**) { return 0; }

}  // namespace zrv::cmd
