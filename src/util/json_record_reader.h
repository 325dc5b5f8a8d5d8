#pragma once

// Reading a record straight from a JSON parser's events, without building the JSON value first.
// It follows FromJson's reading rules for every answer it takes; the few it does not take (any
// value FromJson would refuse, and an object that names one field twice) it gives up on, and the
// caller then decodes the whole value with FromJson, which tells why.

#include <bitset>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/json_record.h"

namespace zrv::util {

// The events of one JSON text, in order; keys and strings arrive whole.
class JsonEventSink {
 public:
  virtual ~JsonEventSink() = default;
  virtual void Begin() = 0;  // a new text: anything read so far is dropped
  virtual void ObjectBegin() = 0;
  virtual void ObjectEnd() = 0;
  virtual void ArrayBegin() = 0;
  virtual void ArrayEnd() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view s) = 0;
  virtual void Int64(int64_t v) = 0;
  virtual void Uint64(uint64_t v) = 0;
  virtual void Double(double v) = 0;
  virtual void Bool(bool v) = 0;
  virtual void Null() = 0;
  // Whether the text that ended was taken whole; if not, decode its value some other way.
  virtual bool Taken() const = 0;
  // About how many bytes of memory the values built from the text so far take (their elements
  // and texts), for a budget.
  virtual size_t BuiltBytes() const { return 0; }
};

// A key or string that a parser hands over in parts, joined again.
class JsonParts {
 public:
  void Add(std::string_view part) { parts_.append(part); }
  // The whole key or string, given its last part (all of it when it came in one); valid until
  // the next call.
  std::string_view Whole(std::string_view last) {
    if (parts_.empty()) return last;
    parts_.append(last);
    whole_.swap(parts_);
    parts_.clear();
    return whole_;
  }

 private:
  std::string parts_, whole_;
};

// Parses a whole JSON text (as Boost.JSON's parse does, comments and all refused) into the sink.
std::error_code ReadJson(std::string_view text, JsonEventSink& sink);

namespace json_detail {

// How events land in a value of one type. A null function: the type takes no such value.
struct ReadOps {
  enum class Kind : uint8_t { kScalar, kOptional, kRecord, kList, kMap };
  Kind kind = Kind::kScalar;
  bool (*text)(void* dest, std::string_view s) = nullptr;
  bool (*int64)(void* dest, int64_t v) = nullptr;
  bool (*uint64)(void* dest, uint64_t v) = nullptr;
  bool (*float64)(void* dest, double v) = nullptr;
  bool (*boolean)(void* dest, bool v) = nullptr;
  // kOptional: the value inside, made present. kList: a new last element. kMap: the element of
  // a key, made fresh.
  void* (*inner)(void* dest, std::string_view key) = nullptr;
  const ReadOps* innerOps = nullptr;
  // kList: what one element takes; kMap: what one entry takes besides its key.
  size_t elementSize = 0;
  void (*clear)(void* dest) = nullptr;  // kList: no elements
  // kRecord: its fields by index, and their keys.
  void* (*member)(void* dest, size_t i) = nullptr;
  const ReadOps* const* memberOps = nullptr;
  const std::string_view* keys = nullptr;
  size_t fields = 0;
};

template <class T>
constexpr ReadOps MakeReadOps();

template <class T>
inline constexpr ReadOps kReadOps = MakeReadOps<T>();

template <class T, size_t I>
void* MemberAt(void* dest, size_t) {
  return &(static_cast<T*>(dest)->*(std::get<I>(kFlat<T>).member));
}

template <class T, size_t... I>
constexpr auto MemberTable(std::index_sequence<I...>) {
  return std::array<void* (*)(void*, size_t), sizeof...(I)>{&MemberAt<T, I>...};
}

template <class T>
inline constexpr auto kMemberAt = MemberTable<T>(std::make_index_sequence<kFieldCount<T>>{});

template <class T, size_t... I>
constexpr auto MemberOpsTable(std::index_sequence<I...>) {
  return std::array<const ReadOps*, sizeof...(I)>{&kReadOps<
      typename FieldMember<std::remove_cvref_t<decltype(std::get<I>(kFlat<T>))>>::type>...};
}

template <class T>
inline constexpr auto kMemberOps = MemberOpsTable<T>(std::make_index_sequence<kFieldCount<T>>{});

template <class T>
constexpr ReadOps MakeReadOps() {
  ReadOps ops;
  if constexpr (std::is_same_v<T, std::string>) {
    ops.text = [](void* d, std::string_view s) {
      static_cast<std::string*>(d)->assign(s.data(), s.size());
      return true;
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    ops.boolean = [](void* d, bool v) {
      *static_cast<bool*>(d) = v;
      return true;
    };
  } else if constexpr (std::is_same_v<T, int64_t> || kIntEnum<T>) {
    ops.int64 = [](void* d, int64_t v) {
      *static_cast<T*>(d) = static_cast<T>(v);
      return true;
    };
    ops.uint64 = [](void* d, uint64_t v) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      *static_cast<T*>(d) = static_cast<T>(static_cast<int64_t>(v));
      return true;
    };
  } else if constexpr (std::is_same_v<T, double>) {
    ops.int64 = [](void* d, int64_t v) {
      *static_cast<double*>(d) = static_cast<double>(v);
      return true;
    };
    ops.uint64 = [](void* d, uint64_t v) {
      *static_cast<double*>(d) = static_cast<double>(v);
      return true;
    };
    ops.float64 = [](void* d, double v) {
      // The parser turns numbers beyond the double range into infinities.
      if (!(v >= -std::numeric_limits<double>::max() && v <= std::numeric_limits<double>::max()))
        return false;
      *static_cast<double*>(d) = v;
      return true;
    };
  } else if constexpr (IsOptional<T>::value) {
    ops.kind = ReadOps::Kind::kOptional;
    ops.inner = [](void* d, std::string_view) -> void* {
      auto& o = *static_cast<T*>(d);
      if (!o) o.emplace();
      return &*o;
    };
    ops.innerOps = &kReadOps<typename T::value_type>;
  } else if constexpr (IsVector<T>::value) {
    ops.kind = ReadOps::Kind::kList;
    ops.elementSize = sizeof(typename T::value_type);
    ops.clear = [](void* d) { static_cast<T*>(d)->clear(); };
    ops.inner = [](void* d, std::string_view) -> void* {
      return &static_cast<T*>(d)->emplace_back();
    };
    ops.innerOps = &kReadOps<typename T::value_type>;
  } else if constexpr (IsStringMap<T>::value) {
    ops.kind = ReadOps::Kind::kMap;
    ops.elementSize = sizeof(typename T::value_type) + 4 * sizeof(void*);  // and the tree node's
    ops.inner = [](void* d, std::string_view key) -> void* {
      auto& slot = (*static_cast<T*>(d))[std::string(key)];
      slot = typename T::mapped_type{};
      return &slot;
    };
    ops.innerOps = &kReadOps<typename T::mapped_type>;
  } else if constexpr (JsonRecord<T>) {
    ops.kind = ReadOps::Kind::kRecord;
    ops.member = [](void* d, size_t i) { return kMemberAt<T>[i](d, i); };
    ops.memberOps = kMemberOps<T>.data();
    ops.keys = kKeys<T>.data();
    ops.fields = kFieldCount<T>;
  } else {
    static_assert(kSupported<T>, "type has no JSON mapping");
  }
  return ops;
}

// The type-independent part of RecordReader.
class EventReader : public JsonEventSink {
 public:
  // Whether a whole text went into the value by the reading rules.
  bool Taken() const override { return done_ && !failed_; }
  size_t BuiltBytes() const override { return built_; }

  void ObjectBegin() override;
  void ObjectEnd() override;
  void ArrayBegin() override;
  void ArrayEnd() override;
  void Key(std::string_view key) override;
  void String(std::string_view s) override;
  void Int64(int64_t v) override;
  void Uint64(uint64_t v) override;
  void Double(double v) override;
  void Bool(bool v) override;
  void Null() override;

 protected:
  void Start(void* root, const ReadOps* ops);

 private:
  // Records with more fields than this are left to FromJson.
  static constexpr size_t kMaxFields = 128;

  struct Frame {
    void* dest;
    const ReadOps* ops;  // null: a value being skipped
    size_t next = 0;     // records: where to look for the next key first
    std::bitset<kMaxFields> seen;
  };

  // Where the value now starting goes; false when it is to be skipped or reading failed.
  bool Target(void*& dest, const ReadOps*& ops);
  // A value has ended.
  void ValueDone();
  // A scalar, put in its place by the target type's function `put`.
  template <class V>
  void Scalar(bool (*ReadOps::*put)(void*, V), V v);
  void Fail() { failed_ = true; }

  boost::container::small_vector<Frame, 8> frames_;  // records nest a few deep
  void* root_ = nullptr;
  const ReadOps* rootOps_ = nullptr;
  // The value a key of the innermost record or map led to; null ops: skip it.
  void* pending_ = nullptr;
  const ReadOps* pendingOps_ = nullptr;
  size_t skipDepth_ = 0;  // containers open inside a value being skipped
  size_t built_ = 0;      // BuiltBytes
  bool started_ = false;  // the root value has begun
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace json_detail

// Reads one JSON text into dest, which starts afresh with every text. When Taken() is false the
// text was not taken: decode it with FromJson instead.
template <class T>
class RecordReader final : public json_detail::EventReader {
 public:
  explicit RecordReader(T& dest) : dest_(dest) {}
  void Begin() override {
    dest_ = T{};
    Start(&dest_, &json_detail::kReadOps<T>);
  }

 private:
  T& dest_;
};

}  // namespace zrv::util
