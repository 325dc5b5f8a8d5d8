#include "util/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace zrv::util {

std::expected<std::string, Error> NewUUIDv4() {
  // The kernel's generator: no state of our own to seed or keep apart per thread, and none of a
  // TLS library's random machinery (which, once started, keeps about 2 MB of its code resident).
  std::array<unsigned char, 16> b{};
  for (size_t got = 0; got < b.size();) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::unexpected(Error(ErrorKind::kInternal, "random source unavailable"));
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

bool IsValidUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace zrv::util
