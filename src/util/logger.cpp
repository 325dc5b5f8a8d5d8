/*
 * Builds log lines as text or JSON and sends them to standard error. Log and LogBare read the
 * shared json_logs flag on each call: when it is set, WriteJSON formats the line, otherwise
 * WriteText does, with a time prefix from Log and an empty one from LogBare. Either way the whole
 * line, break included, is assembled in one string before WriteAll gets it.
 */
#include "util/logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include "util/json_writer.h"
#include "util/posix.h"

namespace zrv::util {
namespace {

// Relaxed access is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> json_logs{false};

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
size_t FormatLogPrefix(char (&buf)[32]) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The text takes 20 characters for a four-digit year, so it fits with its terminator; the
  // returned count leaves the terminator out.
  return std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
}

// The current time in RFC 3339 form, UTC, to the millisecond: "2006-01-02T15:04:05.000Z".
std::string RFC3339Now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Padded by hand to three digits: 45 ms gives 0, 4 and 5, so the text ends in ".045Z". The dot
  // overwrites strftime's terminator, hence the explicit length below.
  const auto frac = static_cast<int>(ms.count() % 1000);
  buf[n++] = '.';
  buf[n++] = static_cast<char>('0' + frac / 100);
  buf[n++] = static_cast<char>('0' + frac / 10 % 10);
  buf[n++] = static_cast<char>('0' + frac % 10);
  buf[n++] = 'Z';
  return std::string(buf, n);
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
    case LogLevel::kInfo:
      break;
  }
  // Reached by kInfo and by any value outside the enumerators.
  return "info";
}

void WriteJSON(std::string_view message, std::initializer_list<LogField> fields, LogLevel level) {
  // A message ends at its first line break, as a text line would show it.
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  JsonWriter w;
  w.BeginObject();
  w.Key("time");
  w.String(RFC3339Now());
  w.Key("level");
  w.String(LevelName(level));
  w.Key("message");
  w.String(message);
  for (const auto& field : fields) {
    w.Key(field.key);
    w.String(field.value);
  }
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void WriteText(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message);
  // A message that already ends in a line break gets no second one, and an empty line is still
  // written as a lone break.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

}  // namespace

void SetJSONLogs(bool json) { json_logs.store(json, std::memory_order_relaxed); }

bool JSONLogs() { return json_logs.load(std::memory_order_relaxed); }

void Log(std::string_view message, std::initializer_list<LogField> fields, LogLevel level) {
  if (json_logs.load(std::memory_order_relaxed)) return WriteJSON(message, fields, level);
  char prefix[32];
  auto n = FormatLogPrefix(prefix);
  WriteText(std::string_view(prefix, n), message);
}

void LogBare(std::string_view message, std::initializer_list<LogField> fields, LogLevel level) {
  // Only the text form is bare; WriteJSON adds the time here too.
  if (json_logs.load(std::memory_order_relaxed)) return WriteJSON(message, fields, level);
  WriteText({}, message);
}

}  // namespace zrv::util
