#include "mcp/jsonrpc.h"

#include <boost/json/parse.hpp>
#include <cmath>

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

Message Invalid(boost::json::value id) {
  Message m;
  m.kind = Message::Kind::kInvalid;
  if (UsableId(id)) m.id = std::move(id);
  return m;
}

void BeginAnswer(util::JsonWriter& w, const boost::json::value& id) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  if (UsableId(id)) {
    w.Value(id);
  } else {
    w.Null();
  }
}

}  // namespace

Message Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return Message{};
  if (!doc.is_object()) return Invalid(nullptr);
  boost::json::object& obj = doc.get_object();

  boost::json::value id;
  bool has_id = false;
  if (auto* p = obj.if_contains("id")) {
    // MCP ids are strings or numbers; null is not an id.
    if (!UsableId(*p)) return Invalid(nullptr);
    id = std::move(*p);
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
      m.id = std::move(id);
      return m;
    }
    return Invalid(std::move(id));
  }
  if (!method->is_string()) return Invalid(std::move(id));

  Message m;
  if (auto* params = obj.if_contains("params")) {
    if (!params->is_object() && !params->is_array()) return Invalid(std::move(id));
    m.params = std::move(*params);
  }
  m.kind = has_id ? Message::Kind::kRequest : Message::Kind::kNotification;
  m.id = std::move(id);
  m.method.assign(method->get_string().data(), method->get_string().size());
  return m;
}

std::string ResultAnswer(const boost::json::value& id, std::string_view result_json) {
  util::JsonWriter w;
  BeginAnswer(w, id);
  w.Key("result");
  w.Raw(result_json);
  w.EndObject();
  return w.Take();
}

std::string ErrorAnswer(const boost::json::value& id, int code, std::string_view message) {
  util::JsonWriter w;
  BeginAnswer(w, id);
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace zrv::mcp::jsonrpc
