#include "util/header_set.h"

namespace zrv::util {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
