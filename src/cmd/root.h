#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/serve.h"

namespace zrv::cmd {

// Runs the command tree against the process arguments and returns the exit status: 0 when the
// run ends without error, 1 after printing the error.
int Execute(int argc, char** argv);

// What the serve command does with its parsed flags; RunServe in the program.
using ServeAction = std::function<std::expected<void, util::Error>(const ServeFlags&)>;

// The command tree run against args (not counting the program name), writing into out instead
// of the standard streams; returns the exit status.
int ExecuteArgs(std::vector<std::string> args, Output& out, const ServeAction& serve);

}  // namespace zrv::cmd
