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

// Each byte as it is written at the start of a word (the name's first, or after "-") and within
// one; 0 for a byte that is no token character.
struct CaseTable {
  std::array<char, 256> first{}, rest{};
};
constexpr CaseTable kCase = [] {
  CaseTable t;
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChar[c]) continue;
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    t.first[c] = static_cast<char>(letter ? c & ~0x20 : c);
    t.rest[c] = static_cast<char>(letter ? c | 0x20 : c);
  }
  return t;
}();

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // Written as it is checked; a byte that is not a token character returns the name as given.
  std::string out(name);
  const std::array<char, 256>* table = &kCase.first;
  for (char& c : out) {
    const char written = (*table)[static_cast<unsigned char>(c)];
    if (written == 0) return std::string(name);
    c = written;
    table = written == '-' ? &kCase.first : &kCase.rest;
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
