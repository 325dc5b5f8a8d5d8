#pragma once

// Generic JSON reading and writing of records. A record declares its fields once, as a list of
// (key, member) pairs, by specialising JsonFields; FromJson and ToJson serve every record.
//
//   struct CreateOrganizationResponse { std::string Id; };
//   template <> struct zrv::util::JsonFields<CreateOrganizationResponse> {
//     static constexpr auto fields = std::make_tuple(Field("id", &CreateOrganizationResponse::Id));
//   };
//
// A record that derives from another can list Embed<Base>() among its fields: the base's fields
// are then read and written in that place, on the same level, as if they were the record's own.
//
// Member types: std::string, int64_t, double, bool, records, std::optional<std::vector<T>>
// (absent list = nullopt, written as null), std::optional<std::map<std::string, T>>, and
// enumerations (read and written as integers). std::optional<T> of any other supported T and a
// top-level std::optional<std::vector<T>> work the same way: null or missing is nullopt.
//
// Reading rules: an object key matches the member with that key exactly, or else the first
// declared member whose key equals it ignoring ASCII letter case; unknown keys are skipped
// whatever their value; null leaves the member as it was; text takes only strings, integers only
// JSON integers that fit int64, floats any finite number, booleans only true and false; any other
// pairing fails the whole decoding.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json_writer.h"

namespace zrv::util {

template <class T>
struct JsonFields;

// One declared field: its JSON key and the member it maps to. C may be a base of the record.
template <class C, class M>
struct JsonField {
  std::string_view key;
  M C::*member;
};

template <class C, class M>
constexpr JsonField<C, M> Field(std::string_view key, M C::*member) {
  return {key, member};
}

// Marks the fields of a base record as embedded, flat, at this place.
template <class Base>
struct JsonEmbed {};

template <class Base>
constexpr JsonEmbed<Base> Embed() {
  return {};
}

template <class T>
concept JsonRecord = requires {
  JsonFields<T>::fields;
};

namespace json_detail {

template <class T>
constexpr auto FlatFields();

template <class C, class M>
constexpr auto Flatten(const JsonField<C, M>& f) {
  return std::make_tuple(f);
}

template <class Base>
constexpr auto Flatten(JsonEmbed<Base>) {
  return FlatFields<Base>();
}

// The record's fields with every embedded record expanded in place.
template <class T>
constexpr auto FlatFields() {
  return std::apply([](const auto&... f) { return std::tuple_cat(Flatten(f)...); },
                    JsonFields<T>::fields);
}

template <class T>
inline constexpr auto kFlat = FlatFields<T>();

template <class T>
inline constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFlat<T>)>>;

template <class T>
inline constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    kFlat<T>);

// The record's keys as they are written, each quoted and followed by its colon, one after
// another; kQuotedKeys<T>.at[i] is where key i starts. Keys are plain ASCII names that need no
// escape (IsPlainJsonByte), and a record whose key is not fails to compile.
template <class T>
struct QuotedKeys {
  std::array<char,
             std::apply([](const auto&... f) { return (size_t{0} + ... + (f.key.size() + 3)); },
                        kFlat<T>)>
      text;
  std::array<size_t, kFieldCount<T> + 1> at;

  constexpr std::string_view operator[](size_t i) const {
    return {text.data() + at[i], at[i + 1] - at[i]};
  }
};

template <class T>
inline constexpr QuotedKeys<T> kQuotedKeys = [] {
  QuotedKeys<T> q{};
  size_t o = 0;
  for (size_t i = 0; i < kFieldCount<T>; ++i) {
    q.at[i] = o;
    q.text[o++] = '"';
    for (char c : kKeys<T>[i]) {
      if (!IsPlainJsonByte(static_cast<unsigned char>(c))) {
        throw "a record key must be a plain ASCII name";
      }
      q.text[o++] = c;
    }
    q.text[o++] = '"';
    q.text[o++] = ':';
  }
  q.at[kFieldCount<T>] = o;
  return q;
}();

// Why a value did not decode: what the JSON held, what the member wanted, and where, innermost
// segment first (kept in reverse so that each level only appends while unwinding).
struct DecodeError {
  std::string got;
  std::string_view want;
  std::vector<std::string> path;
};

using DecodeResult = std::expected<void, DecodeError>;

std::unexpected<DecodeError> Mismatch(const boost::json::value& v, std::string_view want);
std::string FormatDecodeError(const DecodeError& e);
// Record the list index or map key under which a failure lies.
void AddIndex(DecodeError& e, size_t index);
void AddMapKey(DecodeError& e, std::string_view key);

inline constexpr size_t kNoField = static_cast<size_t>(-1);

// The index of the field for key: an exact match, looked for from `hint` on first since answers
// usually list keys in declared order; else the first key equal ignoring ASCII letter case.
size_t FindField(const std::string_view* keys, size_t n, size_t hint, std::string_view key);
// The same, with the common case (the key at `hint`) answered without a call.
inline size_t FindFieldFrom(const std::string_view* keys, size_t n, size_t hint,
                            std::string_view key) {
  if (hint < n && keys[hint] == key) return hint;
  return FindField(keys, n, hint, key);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T, bool = std::is_enum_v<T>>
inline constexpr bool kIntEnum = false;
template <class T>
inline constexpr bool kIntEnum<T, true> = std::is_same_v<std::underlying_type_t<T>, int64_t>;

template <class T>
inline constexpr bool kSupported = false;

inline bool ReadInt(const boost::json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

template <class T>
DecodeResult Read(const boost::json::value& v, T& dest);

template <class T, size_t I>
DecodeResult ReadMember(const boost::json::value& v, T& dest) {
  return Read(v, dest.*(std::get<I>(kFlat<T>).member));
}

template <class T, size_t... I>
constexpr auto MakeReaders(std::index_sequence<I...>) {
  return std::array<DecodeResult (*)(const boost::json::value&, T&), sizeof...(I)>{
      &ReadMember<T, I>...};
}

template <class T>
inline constexpr auto kReaders = MakeReaders<T>(std::make_index_sequence<kFieldCount<T>>{});

template <class T>
DecodeResult ReadRecord(const boost::json::object& obj, T& dest) {
  constexpr size_t n = kFieldCount<T>;
  if constexpr (n > 0) {
    size_t next = 0;
    for (const auto& kv : obj) {
      size_t i = FindFieldFrom(kKeys<T>.data(), n, next, kv.key());
      if (i == kNoField) continue;
      next = i + 1;
      if (auto r = kReaders<T>[i](kv.value(), dest); !r) {
        r.error().path.emplace_back(kKeys<T>[i]);
        return r;
      }
    }
  }
  return {};
}

template <class T>
DecodeResult Read(const boost::json::value& v, T& dest) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Mismatch(v, "text");
    dest.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return Mismatch(v, "boolean");
    dest = v.get_bool();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!ReadInt(v, dest)) return Mismatch(v, "integer");
  } else if constexpr (kIntEnum<T>) {
    int64_t i;
    if (!ReadInt(v, i)) return Mismatch(v, "integer");
    dest = static_cast<T>(i);
  } else if constexpr (std::is_same_v<T, double>) {
    double d;
    if (v.is_double()) {
      d = v.get_double();
      // The parser turns numbers beyond the double range into infinities.
      if (!(d >= -std::numeric_limits<double>::max() && d <= std::numeric_limits<double>::max()))
        return Mismatch(v, "float");
    } else if (v.is_int64()) {
      d = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
      d = static_cast<double>(v.get_uint64());
    } else {
      return Mismatch(v, "float");
    }
    dest = d;
  } else if constexpr (IsOptional<T>::value) {
    if (!dest) dest.emplace();
    return Read(v, *dest);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Mismatch(v, "list");
    const auto& arr = v.get_array();
    T out;
    out.reserve(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
      if (auto r = Read(arr[i], out.emplace_back()); !r) {
        AddIndex(r.error(), i);
        return r;
      }
    }
    dest = std::move(out);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return Mismatch(v, "map");
    for (const auto& kv : v.get_object()) {
      typename T::mapped_type elem{};
      if (auto r = Read(kv.value(), elem); !r) {
        AddMapKey(r.error(), kv.key());
        return r;
      }
      dest.insert_or_assign(std::string(kv.key()), std::move(elem));
    }
  } else if constexpr (JsonRecord<T>) {
    if (!v.is_object()) return Mismatch(v, "record");
    return ReadRecord(v.get_object(), dest);
  } else {
    static_assert(kSupported<T>, "type has no JSON mapping");
  }
  return {};
}

template <class T>
void Write(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
  } else if constexpr (kIntEnum<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      Write(w, *v);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (JsonRecord<T>) {
    w.BeginObject();
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((w.QuotedKey(kQuotedKeys<T>[I]), Write(w, v.*(std::get<I>(kFlat<T>).member))), ...);
    }
    (std::make_index_sequence<kFieldCount<T>>{});
    w.EndObject();
  } else {
    static_assert(kSupported<T>, "type has no JSON mapping");
  }
}

template <class F>
struct FieldMember;
template <class C, class M>
struct FieldMember<JsonField<C, M>> {
  using type = M;
};

template <class T>
constexpr bool HoldsList();

template <class M>
constexpr bool MemberHoldsList() {
  if constexpr (IsOptional<M>::value) {
    return MemberHoldsList<typename M::value_type>();
  } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
    return true;
  } else if constexpr (JsonRecord<M>) {
    return HoldsList<M>();
  } else {
    return false;
  }
}

template <class T>
constexpr bool HoldsList() {
  return std::apply(
      [](const auto&... f) {
        return (MemberHoldsList<typename FieldMember<std::remove_cvref_t<decltype(f)>>::type>() ||
                ...);
      },
      kFlat<T>);
}

}  // namespace json_detail

// Whether values of T may hold a list or a map anywhere (and so have no small bound on size).
template <class T>
inline constexpr bool kJsonHoldsList = json_detail::MemberHoldsList<T>();

// Decodes one element of a list, `index` its place there; a failure reads as FromJson's of the
// whole list would.
template <class T>
std::expected<void, std::string> FromJsonElement(const boost::json::value& v, size_t index,
                                                 T& dest) {
  if (auto r = json_detail::Read(v, dest); !r) {
    json_detail::AddIndex(r.error(), index);
    return std::unexpected(json_detail::FormatDecodeError(r.error()));
  }
  return {};
}

// Decodes v into dest by the platform reading rules. On failure dest may be partly written;
// callers decode into a fresh value and keep it only on success.
template <class T>
std::expected<void, std::string> FromJson(const boost::json::value& v, T& dest) {
  if (auto r = json_detail::Read(v, dest); !r)
    return std::unexpected(json_detail::FormatDecodeError(r.error()));
  return {};
}

// Writes value at the writer's current position: records as objects of their declared fields.
template <class T>
void WriteJson(JsonWriter& w, const T& value) {
  json_detail::Write(w, value);
}

// Encodes value compactly with the wire escaping; fails only for values JSON cannot hold.
template <class T>
std::expected<std::string, std::string> ToJson(const T& value) {
  // Records run from a few hundred bytes to many kilobytes, and those of one type are often
  // alike: room for as much as the last one of this type took skips the output's growth. (Past
  // 64 KB growth costs little beside the writing, and one long list should not make every later
  // call reserve as much.)
  static std::atomic<size_t> last{1024};
  JsonWriter w;
  w.Reserve(std::clamp<size_t>(last.load(std::memory_order_relaxed), 1024, 64 * 1024));
  json_detail::Write(w, value);
  if (!w.ok()) return std::unexpected(w.error());
  last.store(w.str().size(), std::memory_order_relaxed);
  return w.Take();
}

}  // namespace zrv::util
