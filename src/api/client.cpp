/*
 * Builds and sends the platform's JSON requests over a shared HTTP transport, and turns faults and
 * failure answers into APIError values. NewClient parses the base URL and either takes a transport
 * or has NewTransport build one from the TLS settings, with extra roots read from a PEM file. A
 * request's path is first filled in by ExpandPath, then Send has newURL join it to the base URL,
 * prefix and query, adds the headers and awaits the transport. Answers in the 2xx range go back as
 * a JsonAnswer for the header's decoders, and other statuses pass through ErrorAnswer.
 */
#include "api/client.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <cstring>

#include "api/http_client.h"
#include "obs/metrics.h"
#include "util/posix.h"

// The keys of a platform error body.
template <>
struct zrv::util::JsonFields<zrv::api::APIError> {
  // The key "code" fills the member Status. The specialisation stands ahead of DecodeErrorBody
  // because a template must be specialised before its first use.
  static constexpr auto fields = std::make_tuple(Field("code", &zrv::api::APIError::Status),
                                                 Field("message", &zrv::api::APIError::Message));
};

namespace zrv::api {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // The high four bits pick the first digit and the low four the second: '/' is 0x2F, so 2 and 15
  // give "%2F". The byte must be unsigned, or one above 0x7F would give a negative index.
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

// One path segment: unreserved bytes and "$&+:=@" stay, everything else is %XX.
std::string EscapePathSegment(std::string_view value) {
  // "." and ".." would be dot-segments that every URL normaliser resolves, so an id made of them
  // would name another path; their dots are encoded.
  if (value == ".") return "%2E";
  // Only a value that is exactly one or two dots is special; in "a.b" or "..." the dots are
  // unreserved and stay.
  if (value == "..") return "%2E%2E";
  std::string out;
  out.reserve(value.size());
  // Reading as unsigned char keeps the bytes of UTF-8 text in 0 to 255, as AppendEscaped needs.
  for (unsigned char c : value) {
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Form encoding of a query key or value: unreserved bytes stay, a space is "+".
void AppendQueryEscaped(std::string& out, std::string_view value) {
  // A literal plus is not unreserved, so it becomes "%2B" and stays distinct from an encoded
  // space: "a+b c" gives "a%2Bb+c".
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
}

// The result is a view into the caller's text, so it is valid only as long as that text; input of
// nothing but white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A platform error body: "code" and "message" by the reading rules of every record.
std::optional<APIError> DecodeErrorBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  APIError out;
  if (!util::FromJson(v, out)) return std::nullopt;
  return out;
}

// Takes the best description the answer offers: the decoded error body, else the trimmed raw body,
// else the HTTP status text. A body that decodes but carries neither code nor message counts as
// undecoded, so its raw text is still reported.
APIError ErrorAnswer(const HttpResponse& answer) {
  if (!answer.body.empty()) {
    if (auto decoded = DecodeErrorBody(answer.body);
        decoded && (decoded->Status != 0 || !decoded->Message.empty())) {
      // A body with only a message gets the HTTP status: {"message":"busy"} on a 503 answer ends
      // with Status 503.
      if (decoded->Status == 0) decoded->Status = answer.status;
      return std::move(*decoded);
    }
  }
  std::string text(TrimSpace(answer.body));
  if (text.empty()) text = answer.statusText;
  return WrapAPIError(util::Error(util::ErrorKind::kPlatformRefused, text), answer.status, text);
}

// A file that a setting names; not being able to read it is the setting's fault.
std::expected<std::string, util::Error> ReadFile(const std::string& path) {
  auto fault = [](std::string text) {
    return std::unexpected(util::Error(util::ErrorKind::kInvalidArgument, std::move(text)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fault("open " + path + ": " + util::ErrnoText(errno));
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it before the message is built.
      int err = errno;
      ::close(fd);
      return fault("read " + path + ": " + util::ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The system's roots plus every CERTIFICATE block of the PEM text that parses; null when the
// text adds none.
std::shared_ptr<x509_store_st> RootPool(const std::string& pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  if (X509_STORE_set_default_paths(store.get()) != 1) {
    // reset frees the first store, so nothing half loaded from the default paths remains in the
    // new one.
    store.reset(X509_STORE_new(), X509_STORE_free);  // no system roots: start empty
    if (!store) return nullptr;
  }
  // The BIO reads pem's bytes in place without copying, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  int added = 0;
  for (;;) {
    // The unread byte count before the attempt lets a failed read be told apart: if it did not
    // shrink, trying again would loop forever.
    size_t before = BIO_ctrl_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // A malformed block is skipped; the end of the text or no progress ends the search.
      if (BIO_ctrl_pending(bio.get()) == 0 || BIO_ctrl_pending(bio.get()) == before) break;
      continue;
    }
    // A PEM block with header lines, as encrypted ones have, is passed over because its data may
    // not be plain DER.
    if (std::strcmp(name, "CERTIFICATE") == 0 && (header == nullptr || *header == '\0')) {
      // d2i_X509 advances the pointer it is given, so it gets a copy and data keeps the address
      // that must be freed below.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, length)) {
        // The store takes its own reference to the certificate, so ours is released next whether
        // or not the add succeeded.
        if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Failed PEM reads, including the one that ends the loop, leave entries in the thread's OpenSSL
  // error queue, where a later TLS call on this thread could mistake them for its own.
  ERR_clear_error();
  return added > 0 ? store : nullptr;
}

util::Error Setting(std::string text) {
  return util::Error(util::ErrorKind::kInvalidArgument, std::move(text));
}

std::expected<void, APIError> CheckTLSSettings(bool insecureSkipVerify,
                                               std::string_view caCertPath) {
  if (insecureSkipVerify && !caCertPath.empty()) {
    return std::unexpected(
        WrapAPIError(Setting("insecure skip verify and custom CA are mutually exclusive"), 0,
                     "invalid TLS configuration"));
  }
  return {};
}

// The base URL without its trailing slashes, serialised as parsed.
std::expected<std::string, APIError> ParseBaseURL(std::string_view baseURL) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  // A URI reference may be relative, so a text without a scheme can parse here; Send checks the
  // complete URL before each request.
  auto parsed = boost::urls::parse_uri_reference(baseURL);
  if (!parsed) {
    return std::unexpected(
        WrapAPIError(Setting("parse \"" + std::string(baseURL) + "\": " + parsed.error().message()),
                     0, "invalid base URL"));
  }
  // The parsed view points into the caller's text, hence the copy into an owned string.
  return std::string(parsed->buffer());
}

}  // namespace

namespace detail {
// Yields an empty view when either brace is missing. In "/v1/nodes/{node_id}/pci" the braces are
// at 10 and 18, so 7 characters are taken from 11.
std::string_view PlaceholderOf(std::string_view pathTemplate) {
  const size_t open = pathTemplate.find('{');
  const size_t close = pathTemplate.find('}', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return pathTemplate.substr(open + 1, close - open - 1);
}
}  // namespace detail

std::string Client::ExpandPath(std::string_view tmpl,
                               const std::map<std::string, std::string>* params) {
  std::string path(tmpl);
  if (!params) return path;
  for (const auto& [name, value] : *params) {
    const std::string placeholder = "{" + name + "}";
    const std::string encoded = EscapePathSegment(value);
    // The search resumes after the inserted text. Braces in a value are encoded as %7B and %7D, so
    // a value can never form a placeholder and the order of the parameters does not matter.
    // Placeholders without a parameter stay in the path.
    for (size_t at = path.find(placeholder); at != std::string::npos;
         at = path.find(placeholder, at + encoded.size())) {
      path.replace(at, placeholder.size(), encoded);
    }
  }
  return path;
}

std::string Client::newURL(std::string_view path, const Query* query, size_t* fixed) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string_view base = BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view prefix = APIPrefix;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);

  std::string url;
  url.reserve(base.size() + prefix.size() + path.size() + 1);
  url.append(base).append(prefix).append("/");
  // Measured before the path is added: a base of 20 bytes and the prefix "/api" give 20 + 4 + 1 =
  // 25.
  if (fixed) *fixed = url.size();
  // The path goes in as it is, so ids must already be encoded, as ExpandPath does.
  url.append(path);
  if (query) {
    std::string encoded;
    for (const auto& [key, values] : *query) {
      // A key is repeated for each value, so "tag" with a and b gives "tag=a&tag=b"; a key with no
      // values adds nothing.
      for (const auto& value : values) {
        if (!encoded.empty()) encoded.push_back('&');
        AppendQueryEscaped(encoded, key);
        encoded.push_back('=');
        AppendQueryEscaped(encoded, value);
      }
    }
    if (!encoded.empty()) url.append("?").append(encoded);
  }
  return url;
}

// Strings, query and body are taken by value so that the coroutine frame owns them across the
// await, whatever happens to the caller's copies.
boost::asio::awaitable<std::expected<JsonAnswer, APIError>> Client::Send(
    std::string method, std::string path, Query query, std::optional<std::string> body,
    AnswerReading reading, std::string_view operation) const {
  HttpRequest request;
  request.reading = std::move(reading);
  request.url = newURL(path, &query, &request.urlStart);
  if (auto usable = HttpClient::CheckURL(request.url, request.urlStart); !usable) {
    co_return std::unexpected(WrapAPIError(std::move(usable.error()), 0, "creating request"));
  }
  if (!HTTP) {
    co_return std::unexpected(
        WrapAPIError(util::Error(util::ErrorKind::kInternal, "client has no HTTP transport"), 0,
                     "creating request"));
  }
  request.headers.emplace_back("Accept", "application/json");
  const bool traced = !Trace.traceparent.empty();
  for (const auto& [key, values] : Headers.map()) {
    // The fixed Content-Type added below replaces the header set's own; without this skip a POST
    // with a body would carry two.
    if (method == "POST" && body && key == "Content-Type") continue;
    if (traced && (key == "Traceparent" || key == "Tracestate")) continue;
    for (const auto& value : values) request.headers.emplace_back(key, value);
  }
  // Marks the run of headers that came from the header set: it starts after Accept and is counted
  // before the trace and Content-Type headers are appended. Three values make four headers so far,
  // hence a count of 3 from index 1. Adding a header above this point means adjusting both
  // numbers.
  request.originHeadersAt = 1;
  request.originHeaders = request.headers.size() - 1;
  if (traced) {
    request.headers.emplace_back("traceparent", obs::ChildTraceparent(Trace.traceparent));
    if (!Trace.tracestate.empty()) request.headers.emplace_back("tracestate", Trace.tracestate);
  }
  if (method == "POST" && body) request.headers.emplace_back("Content-Type", "application/json");
  // Method and body are moved only now because the header steps above still test them.
  request.method = std::move(method);
  request.body = std::move(body);

  // The transport stays alive for the exchange even if this client does not.
  std::shared_ptr<const Transport> http = HTTP;
  // Read once, so that the start time and the report after the await agree even if metrics are
  // switched in between.
  const bool measured = obs::MetricsOn();
  const auto start = measured ? obs::Clock::now() : obs::Clock::time_point();
  auto answer = co_await http->Do(std::move(request));
  if (measured) {
    // A request that got no answer is counted under status 0.
    obs::PlatformRequest(operation.empty() ? std::string_view("other") : operation,
                         answer ? answer->status : 0, obs::SecondsSince(start));
  }
  if (!answer)
    co_return std::unexpected(WrapAPIError(std::move(answer.error()), 0, "request failed"));
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(ErrorAnswer(*answer));
  co_return JsonAnswer{answer->status, std::move(answer->json), answer->streamed, answer->decoded,
                       std::move(answer->canonicalJson)};
}

std::expected<std::shared_ptr<const Transport>, APIError> NewTransport(
    bool insecureSkipVerify, std::chrono::nanoseconds timeout, std::string_view caCertPath) {
  if (auto tls = CheckTLSSettings(insecureSkipVerify, caCertPath); !tls) {
    return std::unexpected(std::move(tls.error()));
  }
  HttpClient::Options options;
  options.insecureSkipVerify = insecureSkipVerify;
  options.timeout = timeout;
  // Without a path options.roots keeps its default; a file that yields no certificate is an error
  // rather than a silent fall back to the system's roots.
  if (!caCertPath.empty()) {
    auto pem = ReadFile(std::string(caCertPath));
    if (!pem) {
      return std::unexpected(
          WrapAPIError(std::move(pem.error()), 0, "failed to read CA cert file"));
    }
    options.roots = RootPool(*pem);
    if (!options.roots) {
      return std::unexpected(
          WrapAPIError(Setting("failed to parse CA cert file"), 0, "invalid CA certificate"));
    }
  }
  return std::make_shared<const HttpClient>(std::move(options));
}

namespace {

// A client of the parsed base URL over the transport, with a canonical copy of the header set.
Client MakeClient(std::string base, std::shared_ptr<const Transport> transport,
                  const util::HeaderSet* headers) {
  Client client;
  client.HTTP = std::move(transport);
  client.BaseURL = std::move(base);
  client.APIPrefix = "/api";
  if (headers) {
    for (const auto& [key, values] : headers->map()) {
      for (const auto& value : values) client.Headers.Add(key, value);
    }
  }
  return client;
}

}  // namespace

// The transport is not checked here; a null one surfaces as an error from Send.
std::expected<Client, APIError> NewClient(std::string_view baseURL,
                                          std::shared_ptr<const Transport> transport,
                                          const util::HeaderSet* headers) {
  auto base = ParseBaseURL(baseURL);
  if (!base) return std::unexpected(std::move(base.error()));
  return MakeClient(std::move(*base), std::move(transport), headers);
}

std::expected<Client, APIError> NewClient(std::string_view baseURL, bool insecureSkipVerify,
                                          std::chrono::nanoseconds timeout,
                                          std::string_view caCertPath,
                                          const util::HeaderSet* headers) {
  // NewTransport repeats this check, but it runs after the base URL is parsed; checking here lets
  // a TLS conflict be reported ahead of a bad URL.
  if (auto tls = CheckTLSSettings(insecureSkipVerify, caCertPath); !tls) {
    return std::unexpected(std::move(tls.error()));
  }
  auto base = ParseBaseURL(baseURL);
  if (!base) return std::unexpected(std::move(base.error()));
  auto transport = NewTransport(insecureSkipVerify, timeout, caCertPath);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return MakeClient(std::move(*base), std::move(*transport), headers);
}

}  // namespace zrv::api
