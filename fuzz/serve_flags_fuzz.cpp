// The command line into the command tree with the serve command's flags. The input is the
// argument list, arguments separated by NUL bytes. The serve action resolves and validates the
// configuration as the serve run does, the tool selection included, but opens no file and serves
// nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/root.h"
#include "cmd/serve.h"
#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "server/tool_filter.h"

namespace {

std::vector<std::string> SplitArgs(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  for (;;) {
    size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return args;
}

std::expected<void, zrv::util::Error> Validate(const zrv::cmd::ServeFlags& flags) {
  auto cfg = zrv::config::WithEnvDefaults(
      flags.SSEAddr, flags.HTTPAddr, flags.DisableStdio, flags.BaseURL, flags.TLSSkipVerify,
      flags.TLSCACert, std::chrono::seconds(flags.TimeoutSeconds),
      std::make_shared<const zrv::util::HeaderSet>(zrv::cmd::CustomHeaders(flags.Headers)));
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  auto exposure = zrv::config::WithEnvExposure(flags.GivenExposure);
  if (!exposure) return std::unexpected(std::move(exposure.error()));
  auto tools = zrv::server::ToolFilter::FromSettings(*exposure);
  if (!tools) return std::unexpected(std::move(tools.error()));
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  zrv::cmd::Output out;
  const int status = zrv::cmd::ExecuteArgs(SplitArgs(input), out, Validate);
  if (status != 0 && status != 1) zrv::fuzz::Fail("exit status " + std::to_string(status));
  if (status == 1 && !out.err.starts_with("Error: ")) zrv::fuzz::Fail("failure without error");
  return 0;
}
