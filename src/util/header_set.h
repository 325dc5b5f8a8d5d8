#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::util {

// Canonical HTTP header name: the first letter and every letter after "-" upper case, the rest
// lower case ("x-api-key" -> "X-Api-Key"). A name holding a byte that is not a token character
// (a space, for instance) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A map from canonical header name to its ordered values.
class HeaderSet {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Appends a value under the canonical form of the name.
  void Add(std::string_view name, std::string value);
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);
  // Removes the name with all its values.
  void Del(std::string_view name);
  // The first value of the name, or the empty text.
  std::string Get(std::string_view name) const;
  // All values of the name, or none.
  const std::vector<std::string>* Values(std::string_view name) const;

  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }
  bool operator==(const HeaderSet&) const = default;

 private:
  Map map_;
};

}  // namespace zrv::util
