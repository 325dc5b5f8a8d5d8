#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::util {

// Whether AppendJsonString writes the byte as it is: printable ASCII but for the quote, the
// backslash and the three characters HTML treats as markup.
constexpr bool IsPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The first byte from `p` on that IsPlainJsonByte refuses, or `end`.
const char* SkipPlainJsonBytes(const char* p, const char* end);

// Appends s as a JSON string literal: quotes, the usual short escapes, other control bytes as
// \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and every invalid UTF-8
// byte replaced by \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a finite double in its shortest round-trip form: plain notation from 1e-6 up to below
// 1e21, exponent form ("1e-7", "1e+21") outside. Returns false, appending nothing, for NaN and
// the infinities, which JSON cannot hold.
bool AppendJsonDouble(std::string& out, double d);

// A compact JSON writer. Separators are placed automatically; the caller only opens and closes
// containers, names keys and writes values.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  // A key already written out, quotes and colon included, as record declarations hold them.
  void QuotedKey(std::string_view quoted);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN or infinity marks the writer failed
  void Bool(bool v);
  void Null();
  // An already encoded JSON value, copied as is.
  void Raw(std::string_view json);
  // A parsed JSON value, written with the same escaping; object members in their stored order.
  void Value(const boost::json::value& v);

  // False once a value could not be written; error() then tells why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Room for `bytes` more of output, when the caller knows about how much is coming.
  void Reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  std::string error_;
  // One entry per open container: true once it holds a member.
  std::vector<char> has_member_;  // bytes, not bits: read and written for every value
  bool after_key_ = false;
};

}  // namespace zrv::util
