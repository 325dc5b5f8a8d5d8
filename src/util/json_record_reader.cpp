/*
 * Turns the events of a JSON parse into writes to a typed value, steered by tables of functions
 * instead of a JSON tree. ReadJson runs the parser, whose handler passes events on to a sink;
 * EventReader, one such sink, lets Target find the place of each value except null, and ValueDone
 * closes it. Open containers sit on a stack of frames, and Key leaves the next value's place in
 * pending_. Once failed_ is set, events change nothing more until Start.
 */
#include "util/json_record_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

namespace zrv::util {
namespace json_detail {

void EventReader::Start(void* root, const ReadOps* ops) {
  frames_.clear();
  root_ = root;
  rootOps_ = ops;
  pending_ = nullptr;
  pendingOps_ = nullptr;
  skipDepth_ = 0;
  built_ = 0;
  started_ = done_ = failed_ = false;
}

// Call it once per value: in a list it appends the element it returns. On false the caller must
// check failed_ to tell a skipped value from a failure.
bool EventReader::Target(void*& dest, const ReadOps*& ops) {
  if (failed_ || skipDepth_ > 0) return false;
  if (frames_.empty()) {
    if (started_) {
      Fail();
      return false;
    }
    started_ = true;
    dest = root_;
    ops = rootOps_;
  } else if (const Frame& f = frames_.back(); f.ops->kind == ReadOps::Kind::kList) {
    // Growing the list may move its elements, but no frame points into them now: the list itself
    // is innermost.
    dest = f.ops->inner(f.dest, {});
    ops = f.ops->innerOps;
    built_ += f.ops->elementSize;
  } else {
    dest = pending_;
    ops = pendingOps_;  // null: a key no field has
  }
  if (ops == nullptr) return false;
  // Any value but null makes an optional present (null returns before this).
  while (ops->kind == ReadOps::Kind::kOptional) {
    dest = ops->inner(dest, {});
    ops = ops->innerOps;
  }
  return true;
}

void EventReader::ValueDone() {
  if (frames_.empty()) {
    done_ = true;
    return;
  }
  pending_ = nullptr;
  pendingOps_ = nullptr;
}

void EventReader::ObjectBegin() {
  void* dest;
  const ReadOps* ops;
  if (!Target(dest, ops)) {
    // Objects and arrays share this count. With x unknown, {"x":{"a":[1]}} takes it to 1, then 2,
    // and the two ends bring it back to 0, where the skipped value is done.
    if (!failed_) ++skipDepth_;
    return;
  }
  if ((ops->kind == ReadOps::Kind::kRecord && ops->fields <= kMaxFields) ||
      ops->kind == ReadOps::Kind::kMap) {
    // The frame now holds the place, so keys inside may overwrite pending_.
    frames_.push_back({dest, ops});
  } else {
    Fail();
  }
}

void EventReader::ArrayBegin() {
  void* dest;
  const ReadOps* ops;
  if (!Target(dest, ops)) {
    if (!failed_) ++skipDepth_;
    return;
  }
  if (ops->kind != ReadOps::Kind::kList) return Fail();
  // The text's elements replace those a default value may hold.
  ops->clear(dest);
  frames_.push_back({dest, ops});
}

void EventReader::ObjectEnd() {
  if (failed_) return;
  if (skipDepth_ > 0) {
    if (--skipDepth_ == 0) ValueDone();
    return;
  }
  // Pop first: ValueDone takes an empty stack to mean that the root has ended.
  frames_.pop_back();
  ValueDone();
}

void EventReader::ArrayEnd() { ObjectEnd(); }

void EventReader::Key(std::string_view key) {
  if (failed_ || skipDepth_ > 0) return;
  Frame& f = frames_.back();
  if (f.ops->kind == ReadOps::Kind::kMap) {
    built_ += f.ops->elementSize + key.size();
    // A repeated map key gets a fresh element again, so its last value wins.
    pending_ = f.ops->inner(f.dest, key);
    pendingOps_ = f.ops->innerOps;
    return;
  }
  const size_t i = FindFieldFrom(f.ops->keys, f.ops->fields, f.next, key);
  if (i == kNoField) {
    pending_ = nullptr;
    pendingOps_ = nullptr;
    return;
  }
  // A field named twice in one object: FromJson's value keeps the last of two equal keys, in
  // the place of the first. Left to it.
  if (f.seen[i]) return Fail();
  f.seen[i] = true;
  // After the last field this equals the field count, so FindFieldFrom must accept such a start.
  f.next = i + 1;
  pending_ = f.ops->member(f.dest, i);
  pendingOps_ = f.ops->memberOps[i];
}

template <class V>
void EventReader::Scalar(bool (*ReadOps::*put)(void*, V), V v) {
  void* dest;
  const ReadOps* ops;
  if (!Target(dest, ops)) {
    // Inside a skipped container nothing is done yet; the container's end sees to that.
    if (!failed_ && skipDepth_ == 0) ValueDone();  // a skipped value
    return;
  }
  // Refused are a kind the type has no function for, such as a string for a bool, and a value out
  // of range, such as 9223372036854775808 for an int64_t.
  if (ops->*put == nullptr || !(ops->*put)(dest, v)) return Fail();
  ValueDone();
}

void EventReader::String(std::string_view s) {
  Scalar(&ReadOps::text, s);
  if (!failed_) built_ += s.size();
}
void EventReader::Int64(int64_t v) { Scalar(&ReadOps::int64, v); }
void EventReader::Uint64(uint64_t v) { Scalar(&ReadOps::uint64, v); }
void EventReader::Double(double v) { Scalar(&ReadOps::float64, v); }
void EventReader::Bool(bool v) { Scalar(&ReadOps::boolean, v); }

// Bypasses Target, which would make an optional present.
void EventReader::Null() {
  // Null leaves the value as it was: an optional stays absent, a list element stays fresh.
  if (failed_ || skipDepth_ > 0) return;
  if (frames_.empty()) {
    if (started_) return Fail();
    started_ = true;
  } else if (const Frame& f = frames_.back(); f.ops->kind == ReadOps::Kind::kList) {
    // Null still takes a place: [1,null,3] gives three elements.
    f.ops->inner(f.dest, {});
    built_ += f.ops->elementSize;
  }
  ValueDone();
}

}  // namespace json_detail

namespace {

// Hands a parser's events to a sink.
class Forward {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  explicit Forward(JsonEventSink& sink) : sink_(sink) {}

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) {
    sink_.Begin();
    return true;
  }
  bool on_document_end(ec_t&) { return true; }
  // Returning true even after the sink has failed lets the parser go on and report later syntax
  // errors.
  bool on_object_begin(ec_t&) {
    sink_.ObjectBegin();
    return true;
  }
  bool on_object_end(size_t, ec_t&) {
    sink_.ObjectEnd();
    return true;
  }
  bool on_array_begin(ec_t&) {
    sink_.ArrayBegin();
    return true;
  }
  bool on_array_end(size_t, ec_t&) {
    sink_.ArrayEnd();
    return true;
  }
  bool on_key_part(std::string_view s, size_t, ec_t&) {
    parts_.Add(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, ec_t&) {
    // The view may point into parts_, so a sink must copy what it keeps.
    sink_.Key(parts_.Whole(s));
    return true;
  }
  bool on_string_part(std::string_view s, size_t, ec_t&) {
    parts_.Add(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, ec_t&) {
    sink_.String(parts_.Whole(s));
    return true;
  }
  bool on_number_part(std::string_view, ec_t&) { return true; }
  bool on_int64(int64_t v, std::string_view, ec_t&) {
    sink_.Int64(v);
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view, ec_t&) {
    sink_.Uint64(v);
    return true;
  }
  bool on_double(double v, std::string_view, ec_t&) {
    sink_.Double(v);
    return true;
  }
  bool on_bool(bool v, ec_t&) {
    sink_.Bool(v);
    return true;
  }
  bool on_null(ec_t&) {
    sink_.Null();
    return true;
  }
  bool on_comment_part(std::string_view, ec_t&) { return true; }
  bool on_comment(std::string_view, ec_t&) { return true; }

 private:
  JsonEventSink& sink_;
  JsonParts parts_;
};

}  // namespace

// The result covers syntax only; ask the sink's Taken() whether the value was read.
std::error_code ReadJson(std::string_view text, JsonEventSink& sink) {
  boost::json::basic_parser<Forward> parser(boost::json::parse_options{}, sink);
  boost::system::error_code ec;
  // False means no more input follows, so a text cut short is an error. Parsing stops after the
  // value and trailing space: "{} x" gives 3 of 4 bytes, hence extra_data.
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  return ec;
}

}  // namespace zrv::util
