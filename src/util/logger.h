#pragma once

#include <initializer_list>
#include <string_view>

namespace zrv::util {

// What a line is about, beside its message: "session", "tool", "transport", "error", ...
struct LogField {
  std::string_view key;
  std::string_view value;
};

enum class LogLevel { kInfo, kWarn, kError };

// Writes one line to standard error, in a single write so that lines of concurrent callers never
// interleave. As text (the default): the local time as "YYYY/MM/DD HH:MM:SS ", the message and a
// line break; the fields are not written. As JSON: one object with "time" (RFC 3339, UTC),
// "level", "message" and the fields.
void Log(std::string_view message, std::initializer_list<LogField> fields = {},
         LogLevel level = LogLevel::kInfo);

// The same for a line that the text format writes bare, with no time in front.
void LogBare(std::string_view message, std::initializer_list<LogField> fields = {},
             LogLevel level = LogLevel::kError);

// Switches every later line to JSON. Set once, before the threads that log exist.
void SetJSONLogs(bool json);
bool JSONLogs();

}  // namespace zrv::util
