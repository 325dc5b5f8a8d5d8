#include "mcp/jsonrpc.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/json_writer.h"

namespace zrv::mcp::jsonrpc {
namespace {

// An id the answer can carry: a string, or a number JSON can write back.
bool UsableId(const boost::json::value& id) {
  switch (id.kind()) {
    case boost::json::kind::string:
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return true;
    case boost::json::kind::double_:
      return std::isfinite(id.get_double());
    default:
      return false;
  }
}

void AdoptId(Id& to, Id&& from) {
  Adopt(to.value, std::move(from.value));
  to.number = std::move(from.number);
}

Message Invalid(Id id) {
  Message m;
  m.kind = Message::Kind::kInvalid;
  if (UsableId(id.value)) AdoptId(m.id, std::move(id));
  return m;
}

// Finds the text of the top-level member "id" of a JSON object, when it is a number; the last such
// member, as the parsed document keeps the last of duplicate keys.
class IdTextHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::string text;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return Enter(); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Leave(); }
  bool on_array_begin(boost::system::error_code&) { return Enter(); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Leave(); }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) {
      key_.append(s);
      at_id_ = key_ == "id";
      key_.clear();
    }
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return Value(); }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    if (depth_ == 1 && at_id_) number_.append(s);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, std::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_double(double, std::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_bool(bool, boost::system::error_code&) { return Value(); }
  bool on_null(boost::system::error_code&) { return Value(); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  bool Enter() {
    if (depth_ == 1) Value();
    ++depth_;
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  bool Value() {
    if (depth_ == 1 && at_id_) text.clear();
    at_id_ = false;
    return true;
  }
  bool Number(std::string_view s) {
    if (depth_ == 1 && at_id_) {
      number_.append(s);
      text = std::move(number_);
    }
    number_.clear();
    at_id_ = false;
    return true;
  }

  int depth_ = 0;
  bool at_id_ = false;
  std::string key_;
  std::string number_;
};

std::string IdText(std::string_view message) {
  boost::json::basic_parser<IdTextHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  parser.write_some(false, message.data(), message.size(), ec);
  return ec ? std::string() : std::move(parser.handler().text);
}

// The text of a number id as it was sent. A whole number other than zero has one spelling in
// JSON (no sign but "-", no leading zeros), which its value gives back; any other (0 or -0, a
// fraction, an exponent, beyond 64 bits) is read from the message again.
std::string NumberText(const boost::json::value& id, std::string_view message) {
  char buf[24];
  std::to_chars_result r{};
  if (id.is_int64() && id.get_int64() != 0) {
    r = std::to_chars(buf, buf + sizeof buf, id.get_int64());
  } else if (id.is_uint64() && id.get_uint64() != 0) {
    r = std::to_chars(buf, buf + sizeof buf, id.get_uint64());
  } else {
    return IdText(message);
  }
  return std::string(buf, r.ptr);
}

void BeginAnswer(util::JsonWriter& w, const Id& id) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  if (!UsableId(id.value)) {
    w.Null();
  } else if (!id.number.empty()) {
    w.Raw(id.number);
  } else {
    w.Value(id.value);
  }
}

// The memory of one message's values: an arena whose blocks are counted, freed at once with the
// last value that holds it. A large piece (a long string) gets a block of its own size, where the
// arena's doubling blocks would take up to twice as much.
class MessageArena final : public boost::json::memory_resource {
 public:
  // `bytes` counts the blocks taken; the arena is used by one thread at a time.
  explicit MessageArena(std::shared_ptr<size_t> bytes) : upstream_(std::move(bytes)) {}
  MessageArena(const MessageArena&) = delete;
  MessageArena& operator=(const MessageArena&) = delete;
  ~MessageArena() override {
    for (void* p : large_) ::operator delete(p);
  }

 private:
  static constexpr size_t kLarge = 64 << 10;

  struct Upstream final : boost::json::memory_resource {
    explicit Upstream(std::shared_ptr<size_t> b) : bytes(std::move(b)) {}
    std::shared_ptr<size_t> bytes;
    void* do_allocate(size_t n, size_t) override {
      *bytes += n;
      return ::operator new(n);
    }
    void do_deallocate(void* p, size_t, size_t) override { ::operator delete(p); }
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
      return this == &other;
    }
  };

  void* do_allocate(size_t n, size_t align) override {
    if (n < kLarge) return arena_.allocate(n, align);
    large_.reserve(large_.size() + 1);
    void* p = upstream_.allocate(n, align);
    large_.push_back(p);
    return p;
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  Upstream upstream_;
  boost::json::monotonic_resource arena_{size_t{1024}, &upstream_};
  std::vector<void*> large_;
};

}  // namespace
}  // namespace zrv::mcp::jsonrpc

template <>
struct boost::json::is_deallocate_trivial<zrv::mcp::jsonrpc::MessageArena> : std::true_type {};

namespace zrv::mcp::jsonrpc {
namespace {

// Builds a message's value as Boost.JSON's own parser does, except inside params.arguments: a
// named argument that is an array or an object is read through and kept empty, so that a large
// one costs its text and not a value per element.
class MessageHandler {
 public:
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  explicit MessageHandler(boost::json::storage_ptr sp) : sp_(std::move(sp)) {}

  boost::json::value_stack st;

  bool on_document_begin(boost::system::error_code&) {
    st.reset(sp_);
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return Begin(true); }
  bool on_object_end(size_t n, boost::system::error_code&) {
    if (skip_ > 0) return Skipped();
    st.push_object(n);
    return End();
  }
  bool on_array_begin(boost::system::error_code&) { return Begin(false); }
  bool on_array_end(size_t n, boost::system::error_code&) {
    if (skip_ > 0) return Skipped();
    st.push_array(n);
    return End();
  }
  bool on_key_part(std::string_view s, size_t, boost::system::error_code&) {
    if (skip_ > 0) return true;
    NoteKey(s);
    st.push_chars(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, boost::system::error_code&) {
    if (skip_ > 0) return true;
    NoteKey(s);
    st.push_key(s);
    if (depth_ == 1) key1_ = std::exchange(key_, std::string());
    if (depth_ == 2) key2_ = std::exchange(key_, std::string());
    key_.clear();
    return true;
  }
  bool on_string_part(std::string_view s, size_t, boost::system::error_code&) {
    if (skip_ == 0) st.push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, boost::system::error_code&) {
    if (skip_ == 0) st.push_string(s);
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t i, std::string_view, boost::system::error_code&) {
    if (skip_ == 0) st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, std::string_view, boost::system::error_code&) {
    if (skip_ == 0) st.push_uint64(u);
    return true;
  }
  bool on_double(double d, std::string_view, boost::system::error_code&) {
    if (skip_ == 0) st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (skip_ == 0) st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (skip_ == 0) st.push_null();
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  // Keys are looked at only as far as "arguments" and "params" need.
  void NoteKey(std::string_view part) {
    if ((depth_ == 1 || depth_ == 2) && key_.size() < 16) key_.append(part.substr(0, 16));
  }

  bool Begin(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 3 && arguments_) {
      skip_ = 1;
      skipObject_ = object;
      return true;
    }
    ++depth_;
    if (depth_ == 2) params_ = object && key1_ == "params";
    if (depth_ == 3) arguments_ = object && params_ && key2_ == "arguments";
    return true;
  }

  bool End() {
    if (depth_ == 3) arguments_ = false;
    if (depth_ == 2) params_ = false;
    --depth_;
    return true;
  }

  // A container inside a skipped argument ended; the argument itself, when it is the one.
  bool Skipped() {
    if (--skip_ > 0) return true;
    if (skipObject_) {
      st.push_object(0);
    } else {
      st.push_array(0);
    }
    return true;
  }

  boost::json::storage_ptr sp_;
  size_t depth_ = 0;  // containers open, not counting those skipped
  size_t skip_ = 0;   // containers open inside the argument being skipped
  bool skipObject_ = false;
  bool params_ = false;     // the container open at depth 2 is the params object
  bool arguments_ = false;  // the one at depth 3 is its arguments object
  std::string key_, key1_, key2_;
};

}  // namespace

void Adopt(boost::json::value& to, boost::json::value&& from) {
  std::destroy_at(&to);
  std::construct_at(&to, std::move(from));
}

Message Parse(std::string_view text) {
  // The message's values come from one arena, freed at once with the last of them (its id and
  // params): one allocation for a usual message instead of one per key and string.
  auto counted = std::make_shared<size_t>(0);
  auto arena = boost::json::make_shared_resource<MessageArena>(counted);
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<MessageHandler> parser(options, arena);
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    Message failed;
    failed.tooDeep = ec == boost::json::error::too_deep;
    return failed;
  }
  boost::json::value doc = parser.handler().st.release();
  const size_t parsedBytes = *counted;
  if (!doc.is_object()) return Invalid(nullptr);
  boost::json::object& obj = doc.get_object();

  Id id;
  bool has_id = false;
  if (auto* p = obj.if_contains("id")) {
    // MCP ids are strings or numbers; null is not an id.
    if (!UsableId(*p)) return Invalid(nullptr);
    if (p->is_number()) id.number = NumberText(*p, text);
    Adopt(id.value, std::move(*p));
    has_id = true;
  }

  auto* version = obj.if_contains("jsonrpc");
  if (!version || !version->is_string() || version->get_string() != "2.0") {
    return Invalid(std::move(id));
  }

  auto* method = obj.if_contains("method");
  if (!method) {
    if (obj.contains("result") || obj.contains("error")) {
      Message m;
      m.kind = Message::Kind::kResponse;
      AdoptId(m.id, std::move(id));
      return m;
    }
    return Invalid(std::move(id));
  }
  if (!method->is_string()) return Invalid(std::move(id));

  Message m;
  if (auto* params = obj.if_contains("params")) {
    if (!params->is_object() && !params->is_array()) return Invalid(std::move(id));
    Adopt(m.params, std::move(*params));
  }
  m.kind = has_id ? Message::Kind::kRequest : Message::Kind::kNotification;
  m.parsedBytes = parsedBytes;
  AdoptId(m.id, std::move(id));
  m.method.assign(method->get_string().data(), method->get_string().size());
  return m;
}

std::string ResultAnswer(const Id& id, std::string_view result_json) {
  util::JsonWriter w;
  BeginResultAnswer(w, id, result_json.size());
  w.Raw(result_json);
  w.EndObject();
  return w.Take();
}

void BeginResultAnswer(util::JsonWriter& w, const Id& id, size_t result_size) {
  w.Reserve(48 + id.number.size() + result_size);
  BeginAnswer(w, id);
  w.Key("result");
}

std::string ErrorAnswer(const Id& id, int code, std::string_view message) {
  return ErrorAnswer(id, code, message, {});
}

std::string ErrorAnswer(const Id& id, int code, std::string_view message,
                        std::string_view data_json) {
  util::JsonWriter w;
  BeginAnswer(w, id);
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  if (!data_json.empty()) {
    w.Key("data");
    w.Raw(data_json);
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace zrv::mcp::jsonrpc
