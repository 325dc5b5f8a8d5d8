#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zrv::util {

// Whether a and b are the same text when ASCII letters are compared without their case, as HTTP
// header names and JSON keys are matched. Bytes outside ASCII must be equal.
bool EqualFold(std::string_view a, std::string_view b);

// The parts joined, with one allocation.
std::string Concat(std::initializer_list<std::string_view> parts);

// The URL as an error text may show it: a password in its user part ("user:password@host") is
// written as "***", whether the URL parses or not, and whether it names a scheme ("http://...")
// or starts with its authority ("user:password@host:8443/...").
std::string MaskURLPassword(std::string_view url);

// A table of the bytes that are ASCII letters, digits or one of `marks`: true for those.
constexpr std::array<bool, 256> AlnumAnd(std::string_view marks) {
  std::array<bool, 256> in{};
  for (int c = '0'; c <= '9'; ++c) in[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) in[c] = in[c - 'a' + 'A'] = true;
  for (char c : marks) in[static_cast<unsigned char>(c)] = true;
  return in;
}

}  // namespace zrv::util
