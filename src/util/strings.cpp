/*
 * Folds only A to Z, whatever the locale, and compares byte by byte; texts of different lengths
 * are unequal.
 */
#include "util/strings.h"

#include <algorithm>

namespace zrv::util {
namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

}  // namespace zrv::util
