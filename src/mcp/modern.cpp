/*
 * Sorts out requests that carry their protocol version in `_meta` and returns the error to send
 * for an unsound one, or nothing when it passes. DeclaresVersion picks the era, and the server
 * runs CheckMeta only on messages it accepts. CheckHeaders compares the HTTP headers with the same
 * body but lets a faulty body through, so passing it does not replace CheckMeta. The functions
 * keep no state, and only ServeAsLegacy changes the message.
 */
#include "mcp/modern.h"

#include <openssl/evp.h>

#include <algorithm>

#include "util/strings.h"

namespace zrv::mcp::modern {
namespace {

// Null when params or `_meta` is absent or not an object, so callers treat a `_meta` of the wrong
// type as a missing one.
const boost::json::object* MetaOf(const jsonrpc::Message& m) {
  const auto* params = m.params.if_object();
  if (!params) return nullptr;
  const auto* meta = params->if_contains("_meta");
  return meta ? meta->if_object() : nullptr;
}

std::string_view View(const boost::json::string& s) { return {s.data(), s.size()}; }

// A header value a client may send: visible ASCII, spaces and tabs.
bool HeaderSafe(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    // Plain char may be signed; the cast makes bytes from 0x80 up compare as 128 to 255, which the
    // range refuses.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// The params member a method's Mcp-Name header mirrors, or nothing.
std::string_view NameSource(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return {};
}

}  // namespace

bool DeclaresVersion(const jsonrpc::Message& m) {
  const auto* meta = MetaOf(m);
  // One key is enough: a request with client info alone counts as this era and is then refused by
  // CheckMeta for its missing version, not served as a legacy one.
  return meta && (meta->contains(kVersionKey) || meta->contains(kCapabilitiesKey) ||
                  meta->contains(kClientInfoKey));
}

void ServeAsLegacy(jsonrpc::Message& m) {
  auto* params = m.params.if_object();
  auto* meta_value = params ? params->if_contains("_meta") : nullptr;
  auto* meta = meta_value ? meta_value->if_object() : nullptr;
  if (!meta) return;
  // Other `_meta` members stay, and DeclaresVersion is false for the message from here on.
  for (auto key : {kVersionKey, kCapabilitiesKey, kClientInfoKey}) meta->erase(key);
}

std::optional<RpcError> CheckMeta(const jsonrpc::Message& m) {
  const auto* meta = MetaOf(m);
  const boost::json::value* version = meta ? meta->if_contains(kVersionKey) : nullptr;
  if (!version) {
    return InvalidParams(util::Concat({"_meta must carry ", kVersionKey}));
  }
  if (!version->is_string()) return InvalidParams(util::Concat({kVersionKey, " must be a string"}));
  // Only this one version passes: "2025-06-18" is in kSupportedVersions but is refused here, as it
  // is negotiated by `initialize`. The check comes before the capabilities, so a client of another
  // version learns that first.
  if (View(version->get_string()) != kProtocolVersion) {
    return UnsupportedProtocolVersion(View(version->get_string()));
  }
  const auto* caps = meta->if_contains(kCapabilitiesKey);
  if (!caps) return InvalidParams(util::Concat({"_meta must carry ", kCapabilitiesKey}));
  if (!caps->is_object()) {
    return InvalidParams(util::Concat({kCapabilitiesKey, " must be an object"}));
  }
  // Client info is optional, but when present it must be complete.
  if (const auto* info = meta->if_contains(kClientInfoKey)) {
    const auto* obj = info->if_object();
    const boost::json::value* name = obj ? obj->if_contains("name") : nullptr;
    const boost::json::value* version_of = obj ? obj->if_contains("version") : nullptr;
    if (!name || !name->is_string() || !version_of || !version_of->is_string()) {
      return InvalidParams(
          util::Concat({kClientInfoKey, " must be an object with a name and a version"}));
    }
  }
  return std::nullopt;
}

std::optional<RpcError> CheckHeaders(const jsonrpc::Message& m, const util::HeaderSet& headers) {
  const auto* versions = headers.Values("Mcp-Protocol-Version");
  if (!versions || versions->empty()) {
    return HeaderMismatch("the MCP-Protocol-Version header is missing");
  }
  const std::string& header_version = versions->front();
  if (const auto* meta = MetaOf(m)) {
    if (const auto* v = meta->if_contains(kVersionKey); v && v->is_string()) {
      if (View(v->get_string()) != header_version) {
        return HeaderMismatch(
            util::Concat({"MCP-Protocol-Version header value '", header_version,
                          "' does not match body value '", View(v->get_string()), "'"}));
      }
    }
  }
  // Notifications and other kinds need only the version header.
  if (m.kind != jsonrpc::Message::Kind::kRequest) return std::nullopt;
  const auto* methods = headers.Values("Mcp-Method");
  if (!methods || methods->empty()) return HeaderMismatch("the Mcp-Method header is missing");
  if (methods->front() != m.method) {
    return HeaderMismatch(util::Concat({"Mcp-Method header value '", methods->front(),
                                        "' does not match body value '", m.method, "'"}));
  }
  const std::string_view source = NameSource(m.method);
  if (source.empty()) return std::nullopt;
  const auto* names = headers.Values("Mcp-Name");
  if (!names || names->empty()) return HeaderMismatch("the Mcp-Name header is missing");
  // Decoded before comparing: "=?base64?YWJj?=" matches a body value of "abc". The mismatch
  // message quotes the header as sent.
  auto name = HeaderValue(names->front());
  if (!name) return HeaderMismatch("the Mcp-Name header value is malformed");
  const auto* params = m.params.if_object();
  const boost::json::value* body = params ? params->if_contains(source) : nullptr;
  // A body without the value is the body's fault, answered where the method is served.
  if (!body || !body->is_string()) return std::nullopt;
  if (View(body->get_string()) != *name) {
    return HeaderMismatch(
        util::Concat({"Mcp-Name header value '", names->front(), "' does not match body value '",
                      View(body->get_string()), "'"}));
  }
  return std::nullopt;
}

// Invalid params fall to 0 here, which is why the server's MetaRefused sets 400 itself.
int RefusalStatus(const RpcError& err) {
  switch (err.code) {
    case jsonrpc::kHeaderMismatch:
    case jsonrpc::kUnsupportedProtocolVersion:
      return 400;
    case jsonrpc::kMethodNotFound:
      return 404;
    default:
      return 0;
  }
}

std::optional<std::string> HeaderValue(std::string_view value) {
  constexpr std::string_view kPrefix = "=?base64?";
  constexpr std::string_view kSuffix = "?=";
  // The size test stops prefix and suffix from sharing a '?': "=?base64?=" has 10 characters,
  // fewer than 9 + 2, and is taken as plain text. Without it the length subtraction below would
  // wrap around.
  if (!value.starts_with(kPrefix) || !value.ends_with(kSuffix) ||
      value.size() < kPrefix.size() + kSuffix.size()) {
    if (!HeaderSafe(value)) return std::nullopt;
    return std::string(value);
  }
  std::string_view encoded =
      value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size());
  // Base64 comes in groups of four, which also makes the buffer size below exact: three bytes for
  // each group.
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes of zeros.
  size_t len = static_cast<size_t>(n);
  if (encoded.ends_with("==")) {
    // "YQ==" decodes to 3 bytes, and dropping 2 leaves "a"; "YWI=" drops 1 and leaves "ab". Kept
    // zeros would make the comparison with the body fail.
    len -= 2;
  } else if (encoded.ends_with('=')) {
    len -= 1;
  }
  decoded.resize(len);
  return decoded;
}

}  // namespace zrv::mcp::modern
