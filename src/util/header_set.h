#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrv::util {

// Canonical HTTP header name: the first letter and every letter after "-" upper case, the rest
// lower case ("x-api-key" -> "X-Api-Key"). A name holding a byte that is not a token character
// (a space, for instance) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A map from canonical header name to its ordered values.
class HeaderSet {
 public:
  // The names in ascending order, each once, with its values in the order they were added. (A
  // request has a handful of names: a sorted vector finds them as fast as a tree, and costs one
  // allocation instead of one per name.)
  using Map = std::vector<std::pair<std::string, std::vector<std::string>>>;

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

  // Makes room for this many names.
  void Reserve(size_t names) { map_.reserve(names); }

  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }
  bool operator==(const HeaderSet&) const = default;

 private:
  // Where the canonical name is, or would go.
  Map::iterator Find(const std::string& key);
  Map::const_iterator Find(const std::string& key) const;
  // The values of the name, none yet when it is new.
  std::vector<std::string>& ValuesOf(std::string_view name);

  Map map_;
};

}  // namespace zrv::util
