#include "util/header_set.h"

#include <array>

namespace zrv::util {
namespace {

// The token characters of a header name: letters, digits and !#$%&'*+-.^_`|~.
constexpr auto kTokenChar = [] {
  std::array<bool, 256> token{};
  for (int c = '0'; c <= '9'; ++c) token[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) token[c] = token[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  return token;
}();

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // Written as it is checked; a byte that is not a token character returns the name as given.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (!kTokenChar[u]) return std::string(name);
    if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') {
      c = static_cast<char>(upper ? (u & ~0x20) : (u | 0x20));
    }
    upper = c == '-';
  }
  return out;
}

void HeaderSet::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void HeaderSet::Set(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void HeaderSet::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

std::string HeaderSet::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values && !values->empty() ? values->front() : std::string();
}

const std::vector<std::string>* HeaderSet::Values(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace zrv::util
