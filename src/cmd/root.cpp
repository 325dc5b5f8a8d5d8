/*
 * Builds the command tree with its serve command, runs it with output collected in two strings,
 * and writes those to the standard streams after the run has ended.
 */
#include "cmd/root.h"

#include <unistd.h>

#include <memory>

#include "util/posix.h"

namespace zrv::cmd {

int ExecuteArgs(std::vector<std::string> args, Output& out, const ServeAction& serve) {
  Command root("zrv-mcp", "Zorvane MCP server", "A production-ready MCP server for Zorvane(R).");
  ServeFlags flags;
  Command& serveCmd = root.AddCommand(std::make_unique<Command>("serve", "Start the MCP server"));
  AddServeFlags(serveCmd, flags);
  serveCmd.SetAction(
      [&](Command&, const std::vector<std::string>&, Output&) { return serve(flags); });
  return root.Execute(std::move(args), out);
}

int Execute(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range stays empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Output out;
  int status = ExecuteArgs(std::move(args), out, RunServe);
  util::WriteAll(STDOUT_FILENO, out.out);
  util::WriteAll(STDERR_FILENO, out.err);
  return status;
}

}  // namespace zrv::cmd
