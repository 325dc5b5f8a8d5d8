#pragma once

// Quoting and value parsing for the command line, with the error texts its users know from
// Go tools: strconv.Quote quoting, strconv.ParseBool and strconv.ParseInt (base 0) causes, and
// one comma-separated record read as encoding/csv reads it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::cmd {

// Double-quoted, with \" and \\, \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes
// that are not UTF-8, and \uXXXX or \UXXXXXXXX for runes that do not print. Printable UTF-8 is
// kept as it is.
std::string Quote(std::string_view s);

// A single character, single-quoted with the same escapes ('x', '\'', '\x00').
std::string QuoteRune(char32_t r);

// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false", "False"; otherwise
// `strconv.ParseBool: parsing "x": invalid syntax`.
std::expected<bool, std::string> ParseBool(std::string_view s);

// A signed 64-bit integer with an optional sign and a base prefix: 0x/0X (16), 0o/0O or a leading
// 0 (8), 0b/0B (2), else decimal; "_" may separate digits. Failures read
// `strconv.ParseInt: parsing "x": invalid syntax` or `...: value out of range`.
std::expected<int64_t, std::string> ParseInt(std::string_view s);

// The cause text for a number outside the range a flag accepts.
std::string OutOfRange(std::string_view s);

// The first record of comma-separated text: double quotes protect commas and line breaks, ""
// inside quotes is one quote, empty lines before the record are skipped. Failures read
// `parse error on line 1, column 5: bare " in non-quoted-field`.
std::expected<std::vector<std::string>, std::string> ReadCsvRecord(std::string_view s);

}  // namespace zrv::cmd
