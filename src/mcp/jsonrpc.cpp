#include "mcp/jsonrpc.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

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

}  // namespace

void Adopt(boost::json::value& to, boost::json::value&& from) {
  std::destroy_at(&to);
  std::construct_at(&to, std::move(from));
}

Message Parse(std::string_view text) {
  boost::system::error_code ec;
  // The message's values come from one arena, freed at once with the last of them (its id and
  // params): one allocation for a usual message instead of one per key and string.
  boost::json::value doc = boost::json::parse(
      text, ec, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  if (ec) return Message{};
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
