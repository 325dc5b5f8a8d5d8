#pragma once

// The platform API client. Requests are coroutines on the caller's executor; cancelling the
// calling coroutine (its cancellation slot) aborts the exchange.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/error.h"
#include "api/transport.h"
#include "obs/trace.h"
#include "util/header_set.h"
#include "util/json_canonical.h"
#include "util/json_record.h"
#include "util/json_record_reader.h"

namespace zrv::api {

using Query = std::map<std::string, std::vector<std::string>>;

// A success answer: its status and the first JSON value of its body, or why that did not arrive
// whole or decode.
struct JsonAnswer {
  int64_t status = 0;
  std::expected<boost::json::value, util::Error> value;
  bool streamed = false;  // a top-level array whose elements went to the element sink
  bool decoded = false;   // the record sink took the answer whole; value is null
  // The answer's text itself, when it was already what writing its value gives; value is null.
  std::optional<std::string> canonical;
};

// A record (or list) on its way into a tool's JSON result: the text that writing it gives, taken
// straight from the platform's answer when the answer was already that text (nothing decoded or
// written), or else the value, decoded.
template <class T>
struct AsWritten {
  std::optional<std::string> json;
  T value{};
};

namespace detail {

template <class T>
struct ListElement {
  using type = void;
};
template <class E>
struct ListElement<std::vector<E>> {
  using type = E;
};
template <class E>
struct ListElement<std::optional<std::vector<E>>> {
  using type = E;
};

// Decodes a success answer into T. A list's elements are decoded as they arrive, so a long list
// never exists whole as a JSON value; an answer of one flat record is read up to a lower cap. A
// record is read from the parser's events where the transport can, without its JSON value.
template <class T>
class AnswerDecoder {
  using Element = typename ListElement<T>::type;
  static constexpr bool kList = !std::is_void_v<Element>;

 public:
  AnswerDecoder() = default;
  AnswerDecoder(const AnswerDecoder&) = delete;  // the reader points into it
  AnswerDecoder& operator=(const AnswerDecoder&) = delete;

  AnswerReading Reading() {
    AnswerReading reading;
    if constexpr (kList) {
      reading.elements = [this](boost::json::value element) { Take(element); };
    } else {
      if constexpr (!util::kJsonHoldsList<T>) reading.maxBytes = kMaxRecordBody;
      reading.record = &reader_;
    }
    return reading;
  }

  std::expected<void, APIError> Finish(std::expected<JsonAnswer, APIError> answer, T& dest) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto fail = [&](util::Error why) {
      return std::unexpected(WrapAPIError(std::move(why), answer->status, "decoding response"));
    };
    if (!answer->value) return fail(std::move(answer->value.error()));
    if constexpr (!kList) {
      if (answer->decoded) {
        dest = std::move(read_);
        return {};
      }
    }
    if constexpr (kList) {
      if (answer->streamed) {
        // Every element has gone by; the first that did not decode is the answer's fault.
        if (error_) return fail(util::Error(util::ErrorKind::kBadAnswer, std::move(*error_)));
        dest = T(std::move(items_));
        return {};
      }
    }
    T fresh{};
    if (auto r = util::FromJson(*answer->value, fresh); !r) {
      return fail(util::Error(util::ErrorKind::kBadAnswer, std::move(r.error())));
    }
    dest = std::move(fresh);
    return {};
  }

 private:
  using Items = std::conditional_t<kList, std::vector<Element>, int>;

  void Take(const boost::json::value& element) {
    if constexpr (kList) {
      if (error_) return;  // the rest is still parsed: a text that breaks off is the error then
      const size_t index = items_.size();
      if (auto r = util::FromJsonElement(element, index, items_.emplace_back()); !r) {
        error_ = std::move(r.error());
        items_.clear();
        items_.shrink_to_fit();
      }
    }
  }

  Items items_{};
  std::optional<std::string> error_;
  // A record's answer, as the transport's events fill it.
  using Read = std::conditional_t<kList, int, T>;
  Read read_{};
  std::conditional_t<kList, int, util::RecordReader<Read>> reader_{read_};
};

// A value that may be handed on as the answer's own text: read as T is, except that a text
// already written as ToJson writes a T comes back as it is.
template <class T>
class AnswerDecoder<AsWritten<T>> {
 public:
  AnswerReading Reading() {
    AnswerReading reading = inner_.Reading();
    reading.canonical = &util::IsCanonicalJson<T>;
    return reading;
  }

  std::expected<void, APIError> Finish(std::expected<JsonAnswer, APIError> answer,
                                       AsWritten<T>& dest) {
    if (answer && answer->value && answer->canonical) {
      dest.json = std::move(answer->canonical);
      return {};
    }
    return inner_.Finish(std::move(answer), dest.value);
  }

 private:
  AnswerDecoder<T> inner_;
};

}  // namespace detail

struct Client {
  // The HTTP transport (NewTransport's holds the TLS settings, connection pool and overall time
  // limit). Safe for concurrent use; copies of a Client share it.
  std::shared_ptr<const Transport> HTTP;
  std::string BaseURL;  // the parsed base URL, serialised, trailing slashes removed
  std::string APIPrefix = "/api";
  util::HeaderSet Headers;
  // The tool call's trace context, when it is passed on: each request then carries a traceparent
  // of its own span (and the tracestate) in place of any the header set holds.
  obs::TraceContext Trace;

  // Fills {name} placeholders with the value percent-encoded as one path segment.
  static std::string ExpandPath(std::string_view tmpl,
                                const std::map<std::string, std::string>* params);
  // `fixed`, when given, receives the length of the URL's start that is the same for every
  // request of this client: the base URL and API prefix with the "/" after them.
  std::string newURL(std::string_view path, const Query* query, size_t* fixed = nullptr) const;

  // Sends a request and reads a success answer's JSON. A fault before sending is "creating
  // request", no answer "request failed" (the transport's error as the cause), a failure status
  // the platform's error body, or its text as a kPlatformRefused cause.
  // `reading` says how a success answer is read (see AnswerReading). `operation` is the API
  // operation's name, which the metrics count the request under (a literal: it must outlive the
  // call).
  boost::asio::awaitable<std::expected<JsonAnswer, APIError>> Send(
      std::string method, std::string path, Query query, std::optional<std::string> body,
      AnswerReading reading = {}, std::string_view operation = {}) const;

  // Decode a success answer into dest; on failure dest stays as it was.
  template <class T>
  boost::asio::awaitable<std::expected<void, APIError>> Get(std::string path, Query query, T& dest,
                                                            std::string_view operation = {}) const {
    detail::AnswerDecoder<T> decoder;
    co_return decoder.Finish(co_await Send("GET", std::move(path), std::move(query), std::nullopt,
                                           decoder.Reading(), operation),
                             dest);
  }
  template <class T>
  boost::asio::awaitable<std::expected<void, APIError>> Post(
      std::string path, Query query, std::string body, T& dest,
      std::string_view operation = {}) const {
    detail::AnswerDecoder<T> decoder;
    co_return decoder.Finish(co_await Send("POST", std::move(path), std::move(query),
                                           std::move(body), decoder.Reading(), operation),
                             dest);
  }
  template <class T>
  boost::asio::awaitable<std::expected<void, APIError>> Delete(
      std::string path, Query query, T& dest, std::string_view operation = {}) const {
    detail::AnswerDecoder<T> decoder;
    co_return decoder.Finish(co_await Send("DELETE", std::move(path), std::move(query),
                                           std::nullopt, decoder.Reading(), operation),
                             dest);
  }
};

namespace detail {
// The name of the one placeholder in a path template: "node_id" of "/v1/nodes/{node_id}/pci".
std::string_view PlaceholderOf(std::string_view pathTemplate);
}  // namespace detail

// The road of the operations that GET one record (or list) by its id: the template's one
// {placeholder} filled with the id as one path segment. An empty id is refused before anything
// is sent, as "<placeholder> is required". The template and the operation's name must outlive
// the call (literals): the coroutine runs only once awaited.
template <class T>
boost::asio::awaitable<std::expected<T, APIError>> GetById(const Client& c,
                                                           std::string_view pathTemplate,
                                                           std::string id,
                                                           std::string_view operation = {}) {
  const std::string param(detail::PlaceholderOf(pathTemplate));
  if (id.empty()) co_return std::unexpected(ArgumentError(param + " is required"));
  const std::map<std::string, std::string> params{{param, std::move(id)}};
  T out{};
  if (auto r = co_await c.Get(Client::ExpandPath(pathTemplate, &params), {}, out, operation); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  co_return out;
}

// Builds the platform transport: TLS trust (the system's roots plus the certificates of the PEM
// file at caCertPath, or no verification at all) and the overall time limit of an exchange (zero
// or negative: none). It holds the connection pool, so the clients of a process share one. A
// setting that cannot be used is a kInvalidArgument cause.
std::expected<std::shared_ptr<const Transport>, APIError> NewTransport(
    bool insecureSkipVerify, std::chrono::nanoseconds timeout, std::string_view caCertPath);

// Builds a client over `transport`: the base URL and a canonical copy of the header set (absent:
// empty). A base URL that does not parse is a kInvalidArgument cause.
std::expected<Client, APIError> NewClient(std::string_view baseURL,
                                          std::shared_ptr<const Transport> transport,
                                          const util::HeaderSet* headers);

// The same with a transport of its own, built as NewTransport builds one (the TLS settings are
// checked first, then the base URL, then the CA file).
std::expected<Client, APIError> NewClient(std::string_view baseURL, bool insecureSkipVerify,
                                          std::chrono::nanoseconds timeout,
                                          std::string_view caCertPath,
                                          const util::HeaderSet* headers);

}  // namespace zrv::api
