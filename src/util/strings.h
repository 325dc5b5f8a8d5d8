#pragma once

#include <string_view>

namespace zrv::util {

// Whether a and b are the same text when ASCII letters are compared without their case, as HTTP
// header names and JSON keys are matched. Bytes outside ASCII must be equal.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zrv::util
