/*
 * Turns an error's kind into fixed lower-case words, viewed from string literals, so the result
 * never dangles.
 */
#include "util/error.h"

namespace zrv::util {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal:
      return "internal";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kPlatformRefused:
      return "platform refused";
    case ErrorKind::kPlatformUnreachable:
      return "platform unreachable";
    case ErrorKind::kBadAnswer:
      return "bad answer";
    case ErrorKind::kNoSession:
      return "no session";
    case ErrorKind::kLimit:
      return "limit";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "internal";
}

}  // namespace zrv::util
