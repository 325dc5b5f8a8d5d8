// The serve run once the configuration is active: the client check, the MCP server and its tools,
// the transports side by side, and the wait for a termination signal or the first transport's end.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "api/client.h"
#include "cmd/serve.h"
#include "mcp/sse/sse.h"
#include "mcp/stdio/stdio.h"
#include "mcp/streamable_http/streamable_http.h"
#include "server/server.h"
#include "server/tools.h"
#include "session/session.h"
#include "util/logger.h"

namespace zrv::cmd {
namespace {

// Where the transports post their ending and the signal thread its signal. Shared with those
// threads, which may still post after the run has returned.
struct RunEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<util::Error>> ended;  // one entry per transport at most
  int signal = 0;                                // the first signal taken; later ones dropped

  void PostEnd(std::optional<util::Error> err) {
    {
      std::lock_guard lock(mu);
      ended.push_back(std::move(err));
    }
    cv.notify_all();
  }
  void PostSignal(int sig) {
    {
      std::lock_guard lock(mu);
      if (signal != 0) return;
      signal = sig;
    }
    cv.notify_all();
  }
};

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

std::expected<void, util::Error> StartServing(const config::AppConfig& cfg) {
  // Termination signals are taken by one thread with sigwait, never by a handler: block them
  // before any thread exists, so that every thread started from here on inherits the mask.
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away must not end the process through a write to its closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // Every open stream holds a descriptor: allow as many as the system lets this process have.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  if (auto client = api::NewClient(cfg.ZRVBaseURL, cfg.ZRVInsecureTLS, cfg.ZRVDefaultTimeout,
                                   cfg.ZRVCACertPath, cfg.ZRVCustomHeaders.get());
      !client) {
    return std::unexpected(util::Error(client.error().Error()));
  }

  // What serves lives until the process exits: the run never stops the transports, and their
  // threads may still be using it after the run has returned. It is therefore never freed.
  auto registry = std::make_shared<session::Registry>(cfg);
  struct Serving {
    std::unique_ptr<mcp::MCPServer> server;
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(ioc);
    std::shared_ptr<mcp::HTTPTransport> sse, http;
  };
  auto* serving = new Serving;
  serving->server = server::GetServer(registry);
  mcp::MCPServer& server = *serving->server;
  server::AddTools(server, registry);

  auto events = std::make_shared<RunEvents>();
  auto ex = serving->ioc.get_executor();
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) std::thread([serving] { serving->ioc.run(); }).detach();
  auto done = [events](std::optional<util::Error> err) { events->PostEnd(std::move(err)); };

  if (!cfg.SSEAddr.empty()) {
    util::Log("Serving SSE at " + cfg.SSEAddr);
    serving->sse = mcp::StartSSE(server, ex, cfg.SSEAddr, done);
  } else {
    util::Log("SSE server disabled (empty address)");
  }
  if (!cfg.HTTPAddr.empty()) {
    util::Log("Serving HTTP at " + cfg.HTTPAddr);
    serving->http = mcp::StartStreamableHTTP(server, ex, cfg.HTTPAddr, done);
  } else {
    util::Log("HTTP server disabled (empty address)");
  }
  if (cfg.DisableStdio) {
    util::Log("Stdio server disabled");
  } else {
    util::Log("Serving stdio");
    std::thread([&server, ex, events] {
      auto r = mcp::stdio::ServeStdio(server, ex, STDIN_FILENO, STDOUT_FILENO);
      events->PostEnd(r ? std::nullopt : std::optional<util::Error>(r.error()));
    }).detach();
  }

  std::thread([signals, events] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0) events->PostSignal(sig);
    }
  }).detach();

  std::unique_lock lock(events->mu);
  events->cv.wait(lock, [&] { return events->signal != 0 || !events->ended.empty(); });
  if (!events->ended.empty()) {
    // A transport that was closed ends without an error; any other ending is the run's result.
    auto err = std::move(events->ended.front());
    if (err) return std::unexpected(std::move(*err));
    return {};
  }
  int sig = events->signal;
  lock.unlock();
  util::Log(std::string("shutdown signal received: ") + SignalName(sig));
  // The grace second: transports keep serving, and further signals stay pending unhandled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return {};
}

}  // namespace zrv::cmd
