#include "mcp/stdio/stdio.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/batch.h"
#include "mcp/cancellation.h"
#include "obs/metrics.h"
#include "util/logger.h"
#include "util/posix.h"

namespace zrv::mcp::stdio {
namespace {

namespace asio = boost::asio;

// Bytes of answers waiting for the output above which the reader stops reading, so that a client
// that does not read its answers cannot make us hold an unbounded backlog.
constexpr size_t kMaxPendingOutput = size_t{1} << 20;

// The stdio transport's error logger: standard error, in the process logger's line format.
void LogError(std::string_view message) {
  util::Log(message, {{"transport", "stdio"}}, util::LogLevel::kError);
}

// Writes answer lines to the output on a thread of its own, so that a tool call finishing on the
// loop never blocks a loop thread on a slow reader. Lines are appended whole under one lock and
// written by that one thread, so they never interleave.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~LineWriter() { Close(); }

  void Write(std::string_view line) {
    bool was_empty = false;
    {
      std::lock_guard lock(mu_);
      if (failed_) return;
      was_empty = pending_.empty();
      pending_.append(line).push_back('\n');
    }
    // The writer sleeps only on an empty backlog. Woken after the lock is released, it does not
    // wake only to wait for the lock.
    if (was_empty) wake_writer_.notify_one();
  }

  // Blocks while more than `limit` bytes wait to be written.
  void WaitBelow(size_t limit) {
    std::unique_lock lock(mu_);
    written_.wait(lock, [&] { return failed_ || pending_.size() <= limit; });
  }

  // Writes what is pending, then ends the thread.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      wake_writer_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    // A reader that went away shows as EPIPE on this thread instead of killing the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_writer_.wait(lock, [&] { return closing_ || !pending_.empty(); });
      if (pending_.empty()) return;  // closing, and all written
      batch.clear();
      batch.swap(pending_);
      written_.notify_all();
      lock.unlock();
      int err = util::WriteAll(fd_, batch);
      lock.lock();
      if (err != 0) {
        failed_ = true;
        pending_.clear();
        written_.notify_all();
        lock.unlock();
        LogError("Error writing output: " + util::StrError(err));
        lock.lock();
      }
    }
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable wake_writer_;
  std::condition_variable written_;
  std::string pending_;
  bool closing_ = false;
  bool failed_ = false;  // output gone: later lines are dropped
  std::thread thread_;   // last: starts once the members above exist
};

// A queued tool call, or a batch (its text); null tells a worker to stop.
struct Work {
  jsonrpc::Message message;
  std::string batch;
};
using Job = std::unique_ptr<Work>;
using JobQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Job)>;

// The one stdio session, and the protocol version its initialize settled on, which the metrics
// label its calls with.
struct StdioSession {
  std::shared_ptr<const ClientSession> session;
  ProtocolVersionSlot protocol;

  RequestContext Context() const {
    return RequestContext{.session = session, .protocolVersion = protocol.Get()};
  }
};

asio::awaitable<std::optional<Answer>> Serve(Dispatcher& server, RequestContext ctx, Work work) {
  if (work.batch.empty())
    co_return co_await Dispatch(server, "stdio", ctx, std::move(work.message), {});
  auto json = co_await ServeBatch(server, "stdio", ctx, std::move(work.batch), {});
  if (!json) co_return std::nullopt;
  co_return Answer{std::move(*json), true};
}

// Serves queued calls one at a time, on a coroutine that `hook` cancels.
asio::awaitable<void> Worker(JobQueue& queue, Dispatcher& server, const StdioSession& session,
                             std::shared_ptr<CancelHook> hook, LineWriter& out) {
  for (;;) {
    auto [ec, job] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !job) co_return;
    RequestContext ctx = session.Context();
    ctx.cancel = hook;
    std::optional<Answer> answer;
    try {
      if (job->batch.empty()) {
        answer = co_await Dispatch(server, "stdio", ctx, std::move(job->message), {});
      } else {
        answer = co_await Serve(server, ctx, std::move(*job));
      }
      if (ctx.cancel->Fired()) {
        // The client cancelled the call: no answer, and the worker takes the next one.
        co_await asio::this_coro::reset_cancellation_state();
        ctx.cancel->Rearm();
      }
    } catch (const std::exception& e) {
      // Out of memory even for the fault's own answer. The worker stays, so the queue keeps
      // draining.
      LogError(std::string("Error handling message: ") + e.what());
    }
    if (answer) out.Write(answer->json);
  }
}

class Session {
 public:
  Session(Dispatcher& server, asio::any_io_executor ex, int out_fd, const StdioOptions& options)
      : server_(server),
        ex_(std::move(ex)),
        options_(options),
        ctx_{std::make_shared<const ClientSession>(ClientSession{"stdio"})},
        session_{ctx_.session},
        out_(out_fd),
        queue_(ex_, options.queue_size) {}

  void Start() {
    if (auto registered = server_.RegisterSession(ctx_, *ctx_.session); !registered) {
      LogError("Error registering session: " + registered.error().text());
    }
    opened_ = obs::Clock::now();
    obs::SessionOpened("stdio");
    const auto& loops = options_.workerLoops;
    for (size_t i = 0; i < options_.workers; ++i) {
      const asio::any_io_executor& where = loops.empty() ? ex_ : loops[i % loops.size()];
      // A worker's hook emits its cancellations where the worker runs, one handler at a time: on
      // its loop, which one thread runs, or on a strand of the executor given.
      auto hook = hooks_.emplace_back(std::make_shared<CancelHook>(
          loops.empty() ? asio::any_io_executor(asio::make_strand(where)) : where));
      workers_.push_back(
          asio::co_spawn(hook->executor(), Worker(queue_, server_, session_, hook, out_),
                         asio::bind_cancellation_slot(hook->slot(), asio::use_future)));
    }
  }

  // Lets the queued calls finish, stops the workers, writes every answer and unregisters.
  void Finish() {
    for (size_t i = 0; i < workers_.size(); ++i) {
      queue_.async_send(boost::system::error_code{}, nullptr, asio::use_future).get();
    }
    for (auto& w : workers_) w.wait();
    out_.Close();
    server_.UnregisterSession(ctx_, *ctx_.session);
    obs::SessionClosed("stdio", obs::SecondsSince(opened_));
  }

  void ServeLine(std::string_view line) {
    out_.WaitBelow(kMaxPendingOutput);
    auto work = std::make_unique<Work>(Work{jsonrpc::Parse(line), {}});
    const jsonrpc::Message& message = work->message;
    // A batch waits on its tool calls, as a tool call does; one that does not parse is answered
    // as any such line.
    if (batches_ && message.kind != jsonrpc::Message::Kind::kParseError && IsBatch(line)) {
      work->batch.assign(line);
    }
    std::optional<Answer> answer;
    try {
      if (work->batch.empty() && !message.IsToolCall()) {
        if (message.kind == jsonrpc::Message::Kind::kRequest && message.method == "initialize") {
          session_.protocol.Settle(message);
          batches_ = NegotiatedProtocolVersion(message) == kBatchVersion;
        }
        // Every other message is answered without waiting on anything: right here, in input
        // order.
        answer = DispatchNow(server_, "stdio", message, session_.Context());
      } else if (queue_.try_send(boost::system::error_code{}, std::move(work))) {
        return;
      } else {
        LogError("Tool call queue full, processing synchronously");
        // A tool waits on the loop; this thread waits for the answer. The channel takes the
        // work only when it sends it: a full queue left it here.
        // NOLINTNEXTLINE(bugprone-use-after-move)
        auto serve = Serve(server_, session_.Context(), std::move(*work));
        answer = asio::co_spawn(ex_, std::move(serve), asio::use_future).get();
      }
    } catch (const std::exception& e) {
      LogError(std::string("Error handling message: ") + e.what());
    }
    if (answer) out_.Write(answer->json);
  }

  // A line too long to hold is answered as one that does not parse.
  void AnswerOversizedLine() {
    if (auto answer = DispatchNow(server_, "stdio", jsonrpc::Message{})) out_.Write(answer->json);
  }

 private:
  Dispatcher& server_;
  asio::any_io_executor ex_;
  StdioOptions options_;
  RequestContext ctx_;
  StdioSession session_;
  obs::Clock::time_point opened_;
  LineWriter out_;
  JobQueue queue_;
  std::vector<std::shared_ptr<CancelHook>> hooks_;  // the workers', alive as long as they are
  std::vector<std::future<void>> workers_;
  bool batches_ = false;  // the session negotiated the version that has batches; reader only
};

// Reads `in_fd` to its end and hands each complete line to the session.
std::expected<void, util::Error> ReadLines(Session& session, int in_fd,
                                           const StdioOptions& options) {
  std::vector<char> buf(64 * 1024);
  std::string line;        // the line read so far, when it spans reads
  bool oversized = false;  // the current line outgrew max_line and is being skipped
  for (;;) {
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Input someone else made non-blocking: wait until there is more.
        pollfd pfd{.fd = in_fd, .events = POLLIN, .revents = 0};
        if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      }
      std::string err = util::StrError(errno);
      LogError("Error reading input: " + err);
      return std::unexpected(util::Error(std::move(err)));
    }
    if (n == 0) return {};  // end of input; a last line without a line break is not served

    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);

      if (!oversized && line.size() + piece.size() > options.max_line) {
        oversized = true;
        std::string().swap(line);
      }
      if (nl == std::string_view::npos) {
        if (!oversized) line.append(piece);
        break;
      }
      if (oversized) {
        session.AnswerOversizedLine();
        oversized = false;
      } else if (line.empty()) {
        session.ServeLine(piece);  // the whole line is in this read: no copy
      } else {
        line.append(piece);
        session.ServeLine(line);
        line.clear();
      }
    }
    if (line.empty() && line.capacity() > buf.size()) std::string().swap(line);
  }
}

}  // namespace

std::expected<void, util::Error> ServeStdio(Dispatcher& server, asio::any_io_executor ex, int in_fd,
                                            int out_fd, StdioOptions options) {
  if (options.workers == 0) options.workers = 1;
  Session session(server, std::move(ex), out_fd, options);
  session.Start();
  std::expected<void, util::Error> result;
  try {
    result = ReadLines(session, in_fd, options);
  } catch (const std::exception& e) {
    // Out of memory, most likely; the calls under way still finish before we return.
    LogError(std::string("Error reading input: ") + e.what());
    result = std::unexpected(util::Error(e.what()));
  }
  session.Finish();
  return result;
}

}  // namespace zrv::mcp::stdio
