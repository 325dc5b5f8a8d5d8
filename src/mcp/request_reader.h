#pragma once

// Reading one HTTP/1.1 request under the limits every server of this project keeps: the head's
// size and time, a body of a known length only (Transfer-Encoding must end in chunked), its size
// with its chunk framing counted, its time, and the request budget when one is given. The same
// reader serves the MCP transports (http_server.cpp) and the platform simulator, over a TCP
// stream or a TLS stream on one; what a refusal looks like is the caller's. Includes Beast, so
// only servers' sources include it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>

#include "mcp/errors.h"
#include "mcp/fair_share.h"

namespace zrv::mcp::http {

namespace reader_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
}  // namespace reader_detail

using Request = reader_detail::bhttp::request<reader_detail::bhttp::string_body>;

// The bounds of one request.
struct RequestLimits {
  size_t maxBody = 4 << 20;        // larger bodies get 413
  uint32_t maxHead = 8 << 10;      // a larger head, chunk size line or trailer gets 431
  std::chrono::seconds idle{120};  // a kept-alive connection idle before its next request starts
  std::chrono::seconds head{30};   // the head, once its first byte arrived
  std::chrono::seconds body{60};
  std::chrono::seconds write{30};  // the interim 100 Continue
};

// What a request holds of a request budget (HTTPOptions::requestBudget) while it is served: its
// head and body as they are read, then what parsing its message builds.
struct RequestBytes {
  std::shared_ptr<FairShare> budget;
  std::optional<FairShare::Hold> held;
};

// One request, or why there is none: a refusal to answer with (the connection then ends), or
// nothing when the peer went away or timed out, as there is nobody to tell.
struct ReadResult {
  std::optional<Request> request;
  std::optional<Refusal> refusal;
};

// HTTP/1.1 without Host, and any request with two, cannot say which server it is for (RFC 9112,
// 3.2): refused as malformed. Nothing when the request names its server.
inline std::optional<Refusal> HostFault(const Request& req) {
  const size_t hosts = req.count(reader_detail::bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return MalformedRequest();
  return std::nullopt;
}

namespace reader_detail {

inline std::optional<Refusal> ReadRefusal(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return BodyTooLarge();
  if (ec == bhttp::error::header_limit) return HeaderTooLarge();
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return MalformedRequest();
  }
  return std::nullopt;
}

// Whether the body's length is known for sure: a request with Transfer-Encoding must end its
// codings with chunked, and chunked is HTTP/1.1's. Otherwise the body would be taken for none and
// read as the next request.
inline bool KnownBodyLength(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& head = parser.get();
  if (head.find(bhttp::field::transfer_encoding) == head.end()) return true;
  return parser.chunked() && head.version() >= 11;
}

// Takes what the request's head holds, and its body when its length is known, from the budget
// for its credential; false when it does not fit.
inline bool TakeRequestBytes(const bhttp::request_parser<bhttp::string_body>& parser,
                             RequestBytes& counted) {
  const auto& head = parser.get();
  size_t bytes = head.target().size();
  for (const auto& field : head) bytes += field.name_string().size() + field.value().size();
  if (auto length = parser.content_length()) bytes += static_cast<size_t>(*length);
  counted.held = counted.budget->Take(CredentialOf(head[bhttp::field::authorization]), bytes);
  return counted.held.has_value();
}

// Reads the body after its head. Chunk framing is not body data but is held and read all the
// same: a size line with its extensions, or the trailer section, may take no more than a head
// (431), and all the framing together no more than a head's worth past the body limit (413).
// Returns nothing when the body was read, else why not: a refusal, or none when the peer went
// away or timed out.
template <class Stream>
asio::awaitable<std::optional<std::optional<Refusal>>> ReadBody(
    Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser,
    const RequestLimits& limits, RequestBytes* counted) {
  const size_t maxFramed = limits.maxBody + limits.maxHead;
  parser.eager(true);
  size_t framed = 0;  // bytes of the body as sent, framing included
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      framed += used;
      // Counted before the end is taken: the last read may both pass the bound and end the body.
      if (framed > maxFramed) co_return BodyTooLarge();
      // A body of unknown length is counted as it comes.
      if (counted && counted->held && !parser.content_length()) {
        const size_t body = parser.get().body().size();
        if (body > counted->held->size() && !counted->held->Grow(body - counted->held->size())) {
          co_return MessagesOverBudget();
        }
      }
      if (parser.is_done()) co_return std::nullopt;
      if (ec && ec != bhttp::error::need_more) co_return ReadRefusal(ec);
      // What stays unparsed is one piece of framing that has not ended yet.
      if (ec == bhttp::error::need_more && buffer.size() >= limits.maxHead) {
        co_return HeaderTooLarge();
      }
      if (!ec && used > 0 && buffer.size() > 0) continue;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 << 10),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      boost::system::error_code eof;
      parser.put_eof(eof);
      if (!eof && parser.is_done()) co_return std::nullopt;
      co_return std::optional<Refusal>();
    }
    if (ec) co_return std::optional<Refusal>();
  }
}

}  // namespace reader_detail

// Reads one whole request from a stream whose lowest layer is a beast::tcp_stream, waiting up to
// limits.idle for it to start. Bytes of a following request stay in buffer. With `counted`, the
// request's bytes are taken from its budget for the request's credential as they are read (a
// known Content-Length at once), and a request they do not fit is refused before its body is
// read.
template <class Stream>
boost::asio::awaitable<ReadResult> ReadHttpRequest(Stream& stream,
                                                   boost::beast::flat_buffer& buffer,
                                                   const RequestLimits& limits,
                                                   RequestBytes* counted = nullptr) {
  using namespace reader_detail;  // NOLINT(google-build-using-namespace)
  constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
  auto& tcp = beast::get_lowest_layer(stream);
  ReadResult out;
  if (buffer.size() == 0) {
    // Idle until the next request starts; only then does its head timer run.
    tcp.expires_after(limits.idle);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(512), kUseTuple);
    if (ec) co_return out;
    buffer.commit(n);
  }
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(limits.maxHead);
  parser.body_limit(limits.maxBody);
  tcp.expires_after(limits.head);
  // A head already buffered whole (as a rule the request came in one read) is parsed here: the
  // read below would find it without I/O, yet complete through a trip round the loop.
  boost::system::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == bhttp::error::need_more) ec = {};
  if (!ec && !parser.is_header_done()) {
    std::tie(ec, std::ignore) =
        co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
  }
  if (ec) {
    out.refusal = ReadRefusal(ec);
    co_return out;
  }
  if (!KnownBodyLength(parser)) {
    out.refusal = MalformedRequest();
    co_return out;
  }
  if (counted && counted->budget && !TakeRequestBytes(parser, *counted)) {
    out.refusal = MessagesOverBudget();
    co_return out;
  }
  if (!parser.is_done()) {
    // A client that waits for leave to send its body gets it at once instead of after its own
    // time-out.
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on(bhttp::status::continue_, parser.get().version());
      tcp.expires_after(limits.write);
      if (auto [wec, n] = co_await bhttp::async_write(stream, go_on, kUseTuple); wec) {
        co_return out;
      }
    }
    tcp.expires_after(limits.body);
    if (auto refusal = co_await ReadBody(stream, buffer, parser, limits, counted)) {
      out.refusal = std::move(*refusal);
      co_return out;
    }
  }
  tcp.expires_never();
  out.request = parser.release();
  co_return out;
}

}  // namespace zrv::mcp::http
