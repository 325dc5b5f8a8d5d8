#include "util/header_set.h"

#include <algorithm>
#include <array>

#include "util/strings.h"

namespace zrv::util {
namespace {

// The token characters of a header name: letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTokenChar = AlnumAnd("!#$%&'*+-.^_`|~");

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

bool NameBefore(const HeaderSet::Map::value_type& entry, const std::string& name) {
  return entry.first < name;
}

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

HeaderSet::Map::iterator HeaderSet::Find(const std::string& key) {
  return std::lower_bound(map_.begin(), map_.end(), key, NameBefore);
}

HeaderSet::Map::const_iterator HeaderSet::Find(const std::string& key) const {
  return std::lower_bound(map_.begin(), map_.end(), key, NameBefore);
}

std::vector<std::string>& HeaderSet::ValuesOf(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  auto it = Find(key);
  if (it == map_.end() || it->first != key) {
    it = map_.emplace(it, std::move(key), std::vector<std::string>());
  }
  return it->second;
}

void HeaderSet::Add(std::string_view name, std::string value) {
  ValuesOf(name).push_back(std::move(value));
}

void HeaderSet::Set(std::string_view name, std::string value) {
  std::vector<std::string>& values = ValuesOf(name);
  values.clear();
  values.push_back(std::move(value));
}

void HeaderSet::Del(std::string_view name) {
  const std::string key = CanonicalHeaderKey(name);
  auto it = Find(key);
  if (it != map_.end() && it->first == key) map_.erase(it);
}

std::string HeaderSet::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values && !values->empty() ? values->front() : std::string();
}

const std::vector<std::string>* HeaderSet::Values(std::string_view name) const {
  const std::string key = CanonicalHeaderKey(name);
  auto it = Find(key);
  return it != map_.end() && it->first == key ? &it->second : nullptr;
}

}  // namespace zrv::util
