#pragma once

// Generic JSON reading and writing of records. A record declares its fields once, as a list of
// (key, member) pairs, by specialising JsonFields; FromJson and ToJson serve every record.
//
//   struct CreateOrganizationResponse { std::string Id; };
//   template <> struct zrv::util::JsonFields<CreateOrganizationResponse> {
//     static constexpr auto fields = std::make_tuple(Field("id", &CreateOrganizationResponse::Id));
//   };
//
// Member types: std::string, int64_t, double, bool, records, std::optional<std::vector<T>>
// (absent list = nullopt, written as null), std::optional<std::map<std::string, T>>, and
// enumerations (read and written as integers).

#include <boost/json/value.hpp>
#include <expected>
#include <string>

namespace zrv::util {

template <class T>
struct JsonFields;

// Decodes v into dest by the platform reading rules. On failure dest may be partly written;
// callers decode into a fresh value and keep it only on success.
template <class T>
std::expected<void, std::string> FromJson(const boost::json::value& v, T& dest);

// Encodes value compactly with the wire escaping; fails only for values JSON cannot hold.
template <class T>
std::expected<std::string, std::string> ToJson(const T& value);

}  // namespace zrv::util
