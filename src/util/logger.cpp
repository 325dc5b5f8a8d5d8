/*
 * Builds the whole line in memory, local time first, and hands it to WriteAll in one call.
 */
#include "util/logger.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "util/posix.h"

namespace zrv::util {
namespace {

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
size_t FormatLogPrefix(char (&buf)[32]) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
}

}  // namespace

void Log(std::string_view message) {
  char prefix[32];
  auto n = FormatLogPrefix(prefix);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n).append(message);
  // A message that already ends in a line break gets no second one; an empty message still yields
  // a line.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

}  // namespace zrv::util
