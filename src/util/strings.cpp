/*
 * Compares, joins and masks short texts held in string views. MaskURLPassword finds its cut points
 * by plain search, without parsing the URL, and builds the result through Concat.
 */
#include "util/strings.h"

#include <algorithm>

namespace zrv::util {
namespace {

// Independent of the locale, unlike std::tolower.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string s;
  s.reserve(n);
  for (auto p : parts) s.append(p);
  return s;
}

std::string MaskURLPassword(std::string_view url) {
  size_t start = url.find("://");
  if (start != std::string_view::npos) {
    start += 3;
  } else if (url.starts_with("//")) {
    start = 2;
  } else {
    start = 0;  // no scheme: the URL starts with its authority, or has none
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  // A colon after the last "@" belongs to a port, as in "user@host:8443", so nothing is masked.
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    return std::string(url);
  }
  return Concat({url.substr(0, start + colon + 1), "***", url.substr(start + at)});
}

}  // namespace zrv::util
