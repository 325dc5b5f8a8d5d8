// The serve run once the configuration is resolved: the platform transport and the client check,
// the MCP server and its tools, the transports side by side, and the wait for a termination signal
// or the first transport's end.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/client.h"
#include "api/healthcheck.h"
#include "cmd/serve.h"
#include "mcp/fair_share.h"
#include "mcp/listener_tls.h"
#include "mcp/sse/sse.h"
#include "mcp/stdio/stdio.h"
#include "mcp/streamable_http/streamable_http.h"
#include "obs/metrics.h"
#include "obs/ops_server.h"
#include "server/audit_log.h"
#include "server/server.h"
#include "server/tools.h"
#include "session/session.h"
#include "util/logger.h"
#include "util/posix.h"

namespace zrv::cmd {
namespace {

namespace asio = boost::asio;

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// The loops' heaps grow and shrink with the calls in flight. By default glibc gives a heap's free
// top back once it passes 128 KB, and the next calls fault the same pages in again: at 64 clients
// that was one madvise every 55 calls and several microseconds of system time per call. A heap
// now keeps up to 4 MB of free top; what closed connections leave is still given back by the
// trim that follows them (MemoryReturn, mcp/http_server.cpp). Setting the trim bound stops glibc
// from raising its bound for mapped blocks as it goes, so that one is set to where glibc starts:
// blocks from 128 KB up are mapped, and unmapped as soon as they are freed.
void KeepHeapsWarm() {
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// How the run ends: serving until the first transport's end, Stop or signal; a signal first
// passes through the grace second, which nothing cuts short.
class RunEnd {
 public:
  // A transport ended: with its error, or with nothing when it was closed or its input ended.
  void TransportEnded(std::optional<util::Error> err) {
    std::lock_guard lock(mu_);
    if (state_ != State::kServing) return;
    if (err) result_ = std::unexpected(std::move(*err));
    End();
  }
  // True for the signal that starts the grace second; false for every later one.
  bool BeginGrace() {
    std::lock_guard lock(mu_);
    if (state_ != State::kServing) return false;
    state_ = State::kGrace;
    return true;
  }
  void EndGrace() {
    std::lock_guard lock(mu_);
    if (state_ == State::kGrace) End();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    if (state_ != State::kEnded) End();
  }
  std::expected<void, util::Error> Wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return state_ == State::kEnded; });
    return result_;
  }

 private:
  enum class State { kServing, kGrace, kEnded };

  void End() {  // under mu_
    state_ = State::kEnded;
    ended_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable ended_;
  State state_ = State::kServing;
  std::expected<void, util::Error> result_;
};

// How often the readiness probe's platform health check runs, at most.
constexpr std::chrono::seconds kReadinessInterval{5};

// Why a health check failed, in one line that names no URL or credential: the probe is open to
// whoever reaches the operations listener.
std::string HealthFailure(const api::APIError& err) {
  if (!err.Err) return "platform health check refused: status " + std::to_string(err.Status);
  switch (err.Err->kind()) {
    case util::ErrorKind::kPlatformRefused:
      return "platform health check refused: status " + std::to_string(err.Status);
    case util::ErrorKind::kBadAnswer:
      return "platform health check answer did not decode";
    default:
      return "platform health check got no answer";
  }
}

// Checks the platform every kReadinessInterval, each check as the configured client makes it
// (its headers, its time limit), and tells the readiness what came of it.
asio::awaitable<void> CheckPlatform(api::Client client, std::shared_ptr<obs::Readiness> ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    auto health = co_await api::RunHealthcheck(client);
    if (!health) {
      ready->Checked(HealthFailure(health.error()));
    } else if (!health->Healthy) {
      ready->Checked("platform node reports itself unhealthy");
    } else {
      ready->Checked(std::nullopt);
    }
    timer.expires_at(started + kReadinessInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// An event loop whose pending work can be destroyed before the loop itself is: the handlers of
// one loop hold objects of another (a listener accepts into the strand of another loop), so
// every loop is shut down before any is destroyed.
class Loop : public asio::io_context {
 public:
  using io_context::io_context;
  void ShutDown() { shutdown(); }
};

// Everything the loop serves, with the loop itself. Shared by the Serving and the stdio reader,
// which may outlive it; the members are destroyed in reverse order, so the loop and what runs on
// it go before the server.
struct Serving::Shared {
  Shared(const config::AppConfig& cfg, std::shared_ptr<const api::Transport> platform,
         const Exposure& exposure)
      : registry(std::make_shared<session::Registry>(
            cfg, platform,
            session::Registry::Options{
                .idleTimeout = std::chrono::seconds(cfg.limits.SessionIdleTimeoutSeconds),
                .maxSessions = static_cast<size_t>(cfg.limits.MaxSessions),
                .stdioKeepsAuthorization = cfg.limits.StdioKeepAuthorization})),
        server(server::GetServer(
            registry,
            {.perSession = static_cast<size_t>(cfg.limits.MaxCallsPerSession),
             .total = static_cast<size_t>(cfg.limits.MaxCalls),
             .perCredential = static_cast<size_t>(cfg.limits.MaxCallsPerCredential)},
            exposure.tools.Narrowing(),
            exposure.audit ? server::AuditLog::Audit(exposure.audit, StdioAuthorization(cfg))
                           : mcp::ToolCallAudit{},
            cfg.operations.PropagateTraceContext)),
        platform(std::move(platform)) {}

  // The Authorization that stdio calls send: the configured one when stdio keeps it.
  static std::string StdioAuthorization(const config::AppConfig& cfg) {
    if (!cfg.limits.StdioKeepAuthorization || !cfg.ZRVCustomHeaders) return {};
    return cfg.ZRVCustomHeaders->Get("Authorization");
  }

  std::shared_ptr<session::Registry> registry;
  std::unique_ptr<mcp::MCPServer> server;
  std::shared_ptr<const api::Transport> platform;
  // One loop per core, each run by one thread: the first also takes the signals, the listeners
  // and stdio; accepted connections are spread over all of them. A connection, and the platform
  // requests of its calls, then stay on one thread.
  Loop ioc{1};
  std::vector<std::unique_ptr<Loop>> loops;  // the others
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loopsWork;
  // Registered before the loop threads take signals, so none arrives unhandled; waited on once
  // the transports have started.
  asio::signal_set signals{ioc, SIGINT, SIGTERM};
  asio::steady_timer grace{ioc};
  std::shared_ptr<mcp::HTTPTransport> sse, http;
  // The operations listener and what its readiness probe answers, when it is on.
  std::shared_ptr<mcp::HTTPTransport> ops;
  std::shared_ptr<obs::Readiness> readiness;
  RunEnd end;
  std::atomic<bool> stdio_ended = false;

  ~Shared() {
    for (auto& loop : loops) loop->ShutDown();
    ioc.ShutDown();
  }

  void WaitSignal() {
    signals.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;  // the loop is being torn down
      if (end.BeginGrace()) {
        util::Log(std::string("shutdown signal received: ") + SignalName(sig),
                  {{"signal", SignalName(sig)}});
        // With the operations listener on, the process drains: the readiness probe fails at
        // once and the MCP listeners stop accepting, while the calls under way and the open
        // connections go on through the grace second.
        if (readiness) {
          readiness->Drain();
          if (sse) sse->Close();
          if (http) http->Close();
        }
        // The grace second: the transports keep serving.
        grace.expires_after(std::chrono::seconds(1));
        grace.async_wait([this](const boost::system::error_code& waited) {
          if (!waited) end.EndGrace();
        });
      }
      WaitSignal();
    });
  }
};

Serving::Serving(const config::AppConfig& cfg, std::shared_ptr<const api::Transport> platform,
                 const Exposure& exposure)
    : shared_(std::make_shared<Shared>(cfg, std::move(platform), exposure)) {
  util::SetJSONLogs(cfg.operations.JSONLogs);
  if (!cfg.operations.OpsAddr.empty()) obs::EnableMetrics();
  KeepHeapsWarm();
  mcp::MCPServer& server = *shared_->server;
  server::AddTools(server, shared_->registry, exposure.tools);

  const unsigned threads = util::UsableCpus();
  std::vector<asio::io_context*> loops{&shared_->ioc};
  for (unsigned i = 1; i < threads; ++i) {
    auto& loop = shared_->loops.emplace_back(std::make_unique<Loop>(1));
    shared_->loopsWork.push_back(asio::make_work_guard(*loop));
    loops.push_back(loop.get());
  }
  for (asio::io_context* ioc : loops) {
    loop_.emplace_back([ioc] {
      // The loop threads are the ones that take the termination signals.
      const sigset_t signals = TerminationSignals();
      pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
      ioc->run();
    });
  }

  auto ex = shared_->ioc.get_executor();
  auto done = [shared = shared_.get()](std::optional<util::Error> err) {
    shared->end.TransportEnded(std::move(err));
  };
  mcp::HTTPOptions http_options;
  http_options.sessionIdleTimeout = std::chrono::seconds(cfg.limits.SessionIdleTimeoutSeconds);
  http_options.maxSessions = static_cast<size_t>(cfg.limits.MaxSessions);
  http_options.allowedHosts = cfg.limits.AllowedHosts;
  http_options.allowedOrigins = cfg.limits.AllowedOrigins;
  http_options.tls = exposure.tls;
  // One budget for the bytes of requests in flight on both HTTP transports.
  http_options.requestBudget = mcp::NewRequestBudget();
  for (asio::io_context* ioc : loops) http_options.connectionLoops.push_back(ioc->get_executor());
  if (!cfg.SSEAddr.empty()) {
    util::Log("Serving SSE at " + cfg.SSEAddr);
    shared_->sse = mcp::StartSSE(server, ex, cfg.SSEAddr, done, http_options);
  } else {
    util::Log("SSE server disabled (empty address)");
  }
  if (!cfg.HTTPAddr.empty()) {
    util::Log("Serving HTTP at " + cfg.HTTPAddr);
    shared_->http = mcp::StartStreamableHTTP(server, ex, cfg.HTTPAddr, done, http_options);
  } else {
    util::Log("HTTP server disabled (empty address)");
  }
  if (cfg.DisableStdio) {
    util::Log("Stdio server disabled");
  } else {
    util::Log("Serving stdio");
    mcp::stdio::StdioOptions stdio_options;
    stdio_options.workerLoops = http_options.connectionLoops;
    stdio_ = std::thread([shared = shared_, stdio_options = std::move(stdio_options)] {
      auto r = mcp::stdio::ServeStdio(*shared->server, shared->ioc.get_executor(), STDIN_FILENO,
                                      STDOUT_FILENO, stdio_options);
      shared->stdio_ended = true;
      shared->end.TransportEnded(r ? std::nullopt : std::optional<util::Error>(r.error()));
    });
  }
  if (!cfg.operations.OpsAddr.empty()) StartOperations(cfg);
  shared_->WaitSignal();
}

void Serving::StartOperations(const config::AppConfig& cfg) {
  util::Log("Serving operations at " + cfg.operations.OpsAddr,
            {{"address", cfg.operations.OpsAddr}});
  shared_->readiness = std::make_shared<obs::Readiness>();
  auto done = [shared = shared_.get()](std::optional<util::Error> err) {
    // Closed: the run is ending anyway. Unable to listen: the run ends with that error.
    if (err) shared->end.TransportEnded(std::move(err));
  };
  shared_->ops = obs::StartOpsServer(shared_->ioc.get_executor(), cfg.operations.OpsAddr,
                                     shared_->readiness, done);
  // The health check acts with the configured headers only, never a client's credential.
  if (auto client = session::NewConfiguredClient(cfg, shared_->platform)) {
    asio::co_spawn(shared_->ioc, CheckPlatform(std::move(*client), shared_->readiness),
                   asio::detached);
  }
}

Serving::~Serving() {
  shared_->ioc.stop();
  for (auto& loop : shared_->loops) loop->stop();
  for (auto& t : loop_) t.join();
  if (stdio_.joinable()) {
    if (shared_->stdio_ended) {
      stdio_.join();
    } else {
      // Blocked on its input, or on a tool call the stopped loop will never finish: the process
      // exit ends it. It holds its share of the server and the loop until then.
      stdio_.detach();
    }
  }
}

std::expected<void, util::Error> Serving::Wait() { return shared_->end.Wait(); }

void Serving::Stop() { shared_->end.Stop(); }

uint16_t Serving::SSEPort() const { return shared_->sse ? shared_->sse->port() : 0; }

uint16_t Serving::HTTPPort() const { return shared_->http ? shared_->http->port() : 0; }

std::expected<Exposure, util::Error> PrepareExposure(const config::AppConfig& cfg) {
  const auto& settings = cfg.exposure;
  std::vector<std::string> faults;
  Exposure exposure;
  if (auto tools = server::ToolFilter::FromSettings(settings)) {
    exposure.tools = std::move(*tools);
  } else {
    faults.push_back(tools.error().text());
  }
  if (!settings.ListenTLSCert.empty()) {
    if (auto tls = mcp::LoadListenerTLS(settings.ListenTLSCert, settings.ListenTLSKey)) {
      exposure.tls = std::move(*tls);
    } else {
      faults.push_back(tls.error().text());
    }
  }
  // Last, and only when all else is sound: opening the audit log may create its file.
  if (!settings.AuditLog.empty() && faults.empty()) {
    if (auto audit = server::AuditLog::Open(settings.AuditLog)) {
      exposure.audit = std::move(*audit);
    } else {
      faults.push_back(audit.error().text());
    }
  }
  if (!faults.empty()) return std::unexpected(config::validationError(faults));
  return exposure;
}

uint16_t Serving::OpsPort() const { return shared_->ops ? shared_->ops->port() : 0; }

std::expected<void, util::Error> StartServing(const config::AppConfig& cfg) {
  // Termination signals reach the run through the loop threads alone: block them here, before
  // any thread exists, so that every other thread started from here on inherits the mask. Once
  // the loop threads are joined, a signal that arrives before the process exits stays pending.
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away must not end the process through a write to its closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // Every open stream holds a descriptor: allow as many as the system lets this process have.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto exposure = PrepareExposure(cfg);
  if (!exposure) return std::unexpected(std::move(exposure.error()));

  // The client check, with the settings checked in their order (TLS, base URL, CA file); its
  // transport is the one platform transport, which every session's client shares, and so its
  // connections.
  auto check = session::NewConfiguredClient(cfg);
  if (!check) return std::unexpected(util::Error(check.error().Error()));

  Serving serving(cfg, std::move(check->HTTP), *exposure);
  return serving.Wait();
}

}  // namespace zrv::cmd
