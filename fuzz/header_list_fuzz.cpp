// Header lists: the input is a list of --headers values separated by NUL bytes, parsed by the
// serve command's flag and turned into the header set sent to the platform. Every pair the
// flags keep must reach the set under its canonical name, and canonical names must stay put when
// canonicalised again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/root.h"
#include "cmd/serve.h"
#include "cmd/value_text.h"
#include "fuzz/fuzz_support.h"
#include "util/header_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"serve"};
  for (std::string_view rest = input; !rest.empty();) {
    size_t end = rest.find('\0');
    args.emplace_back("--headers");
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The whole input as one comma-separated record, as a value with several "=" is read.
  (void)zrv::cmd::ReadCsvRecord(input);

  std::map<std::string, std::string> pairs;
  zrv::cmd::Output out;
  const int status =
      zrv::cmd::ExecuteArgs(std::move(args), out, [&](const zrv::cmd::ServeFlags& flags) {
        pairs = flags.Headers;
        return std::expected<void, zrv::util::Error>();
      });
  if (status != 0) return 0;
  const zrv::util::HeaderSet headers = zrv::cmd::CustomHeaders(pairs);
  for (const auto& [key, value] : pairs) {
    const std::string canonical = zrv::util::CanonicalHeaderKey(key);
    if (zrv::util::CanonicalHeaderKey(canonical) != canonical) {
      zrv::fuzz::Fail("canonical name changes again: " + key);
    }
    const auto* values = headers.Values(key);
    if (values == nullptr || std::find(values->begin(), values->end(), value) == values->end()) {
      zrv::fuzz::Fail("pair lost on its way to the header set: " + key);
    }
  }
  if (headers.map().size() > pairs.size()) zrv::fuzz::Fail("more header names than pairs");
  return 0;
}
