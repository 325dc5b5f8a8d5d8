#pragma once

// Whether a JSON text is already the one ToJson writes for the record it decodes to. A platform
// answer that is can be handed on as it came, with no decoding and no writing: the bytes are the
// same either way.
//
// The test is strict and errs one way only: true promises that reading the text by the platform
// reading rules (util/json_record.h) and writing the value with ToJson gives the text byte for
// byte; false only means that the text must be read and written the long way. It takes the
// record's fields in declared order, each once and all of them, with no space outside strings;
// strings of printable ASCII (IsPlainJsonByte) and of ASCII bytes escaped exactly as the writer
// escapes them, with map keys of plain bytes alone; integers as ToJson writes them; floats of at
// most 15 digits with no exponent, which the parser reads to the same double the writer prints
// back, and which must print back to the same digits; null only where the member is optional; map
// keys in strictly rising byte order; and no list or map of more than kMaxCanonicalWidth members,
// which leaves a reader's own bound on them (at least as high) to refuse the text as it would.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/json_record.h"

namespace zrv::util {

// The most members a list or map of a canonical text has.
inline constexpr size_t kMaxCanonicalWidth = 100000;

namespace json_canonical {

// The text not yet taken. Each Take below advances `p` past what it took, or returns false.
struct Cursor {
  const char* p;
  const char* end;

  bool Take(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  bool Take(std::string_view s);
};

// A string of plain bytes, quotes included; `value` gets what is between them.
bool TakeString(Cursor& c, std::string_view& value);
// A string of plain bytes and of escapes of ASCII bytes as the writer writes them.
bool TakeText(Cursor& c);
bool TakeInt(Cursor& c);
bool TakeDouble(Cursor& c);
bool TakeBool(Cursor& c);

template <class T>
bool TakeValue(Cursor& c);

template <class T, size_t I>
bool TakeField(Cursor& c) {
  if constexpr (I > 0) {
    if (!c.Take(',')) return false;
  }
  using Member = std::remove_cvref_t<decltype(std::declval<const T&>().*
                                              (std::get<I>(json_detail::kFlat<T>).member))>;
  return c.Take(json_detail::kQuotedKeys<T>[I]) && TakeValue<Member>(c);
}

template <class T>
bool TakeValue(Cursor& c) {
  if constexpr (std::is_same_v<T, std::string>) {
    return TakeText(c);
  } else if constexpr (std::is_same_v<T, bool>) {
    return TakeBool(c);
  } else if constexpr (std::is_same_v<T, int64_t> || json_detail::kIntEnum<T>) {
    return TakeInt(c);
  } else if constexpr (std::is_same_v<T, double>) {
    return TakeDouble(c);
  } else if constexpr (json_detail::IsOptional<T>::value) {
    // null reads as absent and absent writes as null; anything else is the value's own form.
    return c.Take("null") || TakeValue<typename T::value_type>(c);
  } else if constexpr (json_detail::IsVector<T>::value) {
    if (!c.Take('[')) return false;
    if (c.Take(']')) return true;
    size_t members = 0;
    do {
      if (++members > kMaxCanonicalWidth || !TakeValue<typename T::value_type>(c)) return false;
    } while (c.Take(','));
    return c.Take(']');
  } else if constexpr (json_detail::IsStringMap<T>::value) {
    // The map writes its keys in order; a key out of order or repeated would move or vanish.
    // Keys are plain, so that their text sorts as what they decode to.
    if (!c.Take('{')) return false;
    if (c.Take('}')) return true;
    std::optional<std::string_view> last;
    size_t members = 0;
    do {
      std::string_view key;
      if (++members > kMaxCanonicalWidth || !TakeString(c, key) || (last && !(*last < key)) ||
          !c.Take(':')) {
        return false;
      }
      last = key;
      if (!TakeValue<typename T::mapped_type>(c)) return false;
    } while (c.Take(','));
    return c.Take('}');
  } else if constexpr (JsonRecord<T>) {
    if (!c.Take('{')) return false;
    const bool fields = [&]<size_t... I>(std::index_sequence<I...>) {
      return (TakeField<T, I>(c) && ...);
    }
    (std::make_index_sequence<json_detail::kFieldCount<T>>{});
    return fields && c.Take('}');
  } else {
    static_assert(json_detail::kSupported<T>, "type has no JSON mapping");
  }
}

}  // namespace json_canonical

// Whether ToJson of what `text` decodes to (as a T) is `text` itself. See the top of this file.
template <class T>
bool IsCanonicalJson(std::string_view text) {
  json_canonical::Cursor c{text.data(), text.data() + text.size()};
  return json_canonical::TakeValue<T>(c) && c.p == c.end;
}

}  // namespace zrv::util
