#pragma once

namespace zrv::cmd {

// Runs the command tree against the process arguments and returns the exit status: 0 when the
// run ends without error, 1 after printing the error.
int Execute(int argc, char** argv);

}  // namespace zrv::cmd
