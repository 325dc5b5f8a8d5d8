/*
 * Answers liveness, readiness and metrics requests over HTTP. Serve hands a stream to Connection,
 * which loops: read a request, build the response with Answer, write it back, until a read or
 * write ends the loop. Readiness is the state shared between these connections and whoever reports
 * health checks; its mutex guards both fields, and Checked and Drain also mirror the result into
 * the readiness gauge.
 */
#include "obs/ops_server.h"

#include "mcp/http_server.h"
#include "obs/metrics.h"

namespace zrv::obs {
namespace {

using namespace mcp::http;  // NOLINT(google-build-using-namespace): the listener's toolkit

Response TextResponse(const Request& req, bhttp::status status, std::string body,
                      std::string_view type = "text/plain; charset=utf-8") {
  Response res(status, req.version());
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  return res;
}

Response Answer(const Request& req, const Readiness& readiness) {
  const auto path = TargetPath(req.target());
  if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
    return TextResponse(req, bhttp::status::not_found, "404 page not found\n");
  }
  // The path is judged before the method: a POST to an unknown path gives 404, while a POST to
  // /metrics gives 405 with an Allow header.
  if (req.method() != bhttp::verb::get) {
    Response res = TextResponse(req, bhttp::status::method_not_allowed, "method not allowed\n");
    res.set(bhttp::field::allow, "GET");
    return res;
  }
  // Liveness ignores Readiness, so a draining process still answers 200 here while /readyz gives
  // 503.
  if (path == "/healthz") return TextResponse(req, bhttp::status::ok, "ok\n");
  if (path == "/readyz") {
    if (auto why = readiness.NotReady()) {
      return TextResponse(req, bhttp::status::service_unavailable, *why + "\n");
    }
    return TextResponse(req, bhttp::status::ok, "ready\n");
  }
  return TextResponse(req, bhttp::status::ok, Exposition(),
                      "text/plain; version=0.0.4; charset=utf-8");
}

// The pointer is taken by value, so the coroutine's frame keeps the Readiness alive across
// suspensions.
asio::awaitable<void> Connection(std::shared_ptr<const Readiness> readiness,
                                 beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    auto req = co_await ReadRequest(stream, buffer);
    if (!req) co_return;
    if (!co_await WriteResponse(stream, Answer(*req, *readiness))) co_return;
  }
}

}  // namespace

void Readiness::Checked(std::optional<std::string> failure) {
  std::lock_guard lock(mu_);
  failure_ = std::move(failure);
  // Set under the lock so that the gauge keeps in step with the fields: a check that passes after
  // Drain still writes 0.
  SetReady(!draining_ && !failure_);
}

void Readiness::Drain() {
  std::lock_guard lock(mu_);
  draining_ = true;
  SetReady(false);
}

std::optional<std::string> Readiness::NotReady() const {
  std::lock_guard lock(mu_);
  if (draining_) return "shutting down";
  return failure_;
}

std::shared_ptr<mcp::HTTPTransport> StartOpsServer(boost::asio::any_io_executor ex,
                                                   std::string addr,
                                                   std::shared_ptr<const Readiness> readiness,
                                                   mcp::TransportDone done) {
  return Serve(
      std::move(ex), std::move(addr),
      [readiness](beast::tcp_stream stream, bool /*loopback*/) {
        return Connection(readiness, std::move(stream));
      },
      std::move(done));
}

}  // namespace zrv::obs
