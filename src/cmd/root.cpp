/*
 * Builds the program's command tree, runs it and delivers what it collected. Execute drops the
 * program name and calls ExecuteArgs with RunServe as the serve action. Both output buffers are
 * written only after the run returns, the error text as log lines when JSON logging is on.
 */
#include "cmd/root.h"

#include <unistd.h>

#include <memory>

#include "util/logger.h"
#include "util/posix.h"

namespace zrv::cmd {

int ExecuteArgs(std::vector<std::string> args, Output& out, const ServeAction& serve) {
  Command root("zrv-mcp", "Zorvane MCP server", "A production-ready MCP server for Zorvane(R).");
  // The flag setters point into this object, so it must live until root.Execute returns.
  ServeFlags flags;
  Command& serveCmd = root.AddCommand(std::make_unique<Command>("serve", "Start the MCP server"));
  AddServeFlags(serveCmd, flags);
  serveCmd.SetAction(
      [&](Command&, const std::vector<std::string>&, Output&) { return serve(flags); });
  return root.Execute(std::move(args), out);
}

int Execute(int argc, char** argv) {
  // With an argc of 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Output out;
  int status = ExecuteArgs(std::move(args), out, RunServe);
  util::WriteAll(STDOUT_FILENO, out.out);
  if (util::JSONLogs()) {
    // The serve run switched the log to JSON: its ending error follows as a JSON line too.
    std::string_view err = out.err;
    while (!err.empty()) {
      const size_t end = err.find('\n');
      util::LogBare(err.substr(0, end), {}, util::LogLevel::kError);
      err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
    }
  } else {
    util::WriteAll(STDERR_FILENO, out.err);
  }
  return status;
}

}  // namespace zrv::cmd
