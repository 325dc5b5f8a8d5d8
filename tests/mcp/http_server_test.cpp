#include "mcp/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "fixtures/http_client.h"
#include "mcp/http_harness.h"
#include "mcp/sse/sse.h"

namespace zrv::mcp {
namespace {

using testing::TransportHarness;
using zrv::testing::HttpClient;

// The kernel's timer on the server's side of the one established connection to `port`, as
// /proc/net/tcp shows it: its kind (2 is the keep-alive timer) and the seconds until it fires.
struct SocketTimer {
  int kind = -1;
  double seconds = 0;
};

std::optional<SocketTimer> ServerSideTimer(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    unsigned local_port = 0;
    if (std::sscanf(local.c_str(), "%*x:%x", &local_port) != 1 || local_port != port) continue;
    if (state != "01") continue;  // established, not the listener
    int kind = 0;
    unsigned long ticks = 0;
    if (std::sscanf(timer.c_str(), "%x:%lx", &kind, &ticks) != 2) return std::nullopt;
    return SocketTimer{kind,
                       static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))};
  }
  return std::nullopt;
}

// An event stream whose client vanished without a FIN sends nothing and receives nothing; only
// keep-alive probes find out that it is gone. So every accepted connection has them armed, and
// after far less idle time than the system's two hours.
TEST(HttpServer, AcceptedConnectionsProbeTheirPeer) {
  TransportHarness h(StartSSE);
  HttpClient stream(h.port());
  ASSERT_TRUE(stream.Request("GET", "/sse"));
  ASSERT_TRUE(stream.ReadHead());
  ASSERT_TRUE(h.WaitFor([&] { return h.registered_.size() == 1; }));

  auto timer = ServerSideTimer(h.port());
  if (!timer) GTEST_SKIP() << "no /proc/net/tcp entry for the connection";
  EXPECT_EQ(timer->kind, 2) << "no keep-alive timer on the accepted socket";
  EXPECT_GT(timer->seconds, 0);
  EXPECT_LE(timer->seconds, 60);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback connection through the server's own listener: the client's end and the accepted one.
struct AcceptedConnection {
  AcceptedConnection() {
    auto acceptor = http::Listen(ioc.get_executor(), "127.0.0.1:0");
    if (!acceptor) throw std::runtime_error(acceptor.error().text());
    client.connect({asio::ip::make_address("127.0.0.1"), acceptor->local_endpoint().port()});
    accepted = acceptor->accept();
  }
  asio::io_context ioc;
  tcp::socket client{ioc};
  tcp::socket accepted{ioc};
};

// The listener hands out connections with no delay for small writes and with keep-alive probes
// on their timings, whichever way the options reach them.
TEST(HttpServer, AcceptedSocketsHaveNoDelayAndKeepAlive) {
  AcceptedConnection connection;
  tcp::socket& accepted = connection.accepted;
  tcp::no_delay no_delay;
  accepted.get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
  asio::socket_base::keep_alive keep_alive;
  accepted.get_option(keep_alive);
  EXPECT_TRUE(keep_alive.value());
  auto option = [&](int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(accepted.native_handle(), IPPROTO_TCP, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(TCP_KEEPIDLE), http::kKeepAliveIdle.count());
  EXPECT_EQ(option(TCP_KEEPINTVL), http::kKeepAliveInterval.count());
  EXPECT_EQ(option(TCP_KEEPCNT), http::kKeepAliveProbes);
}

// Connections that are waiting to be accepted when the listener gets its turn (a client opened
// them all while the loop was busy) are all served, each on the next loop in turn.
TEST(HttpServer, ServesEveryWaitingConnectionOnTheNextLoopInTurn) {
  asio::io_context listening;
  std::array<asio::io_context, 2> loops;
  std::array<std::atomic<int>, 2> served{};
  auto handler = [&](boost::beast::tcp_stream stream, bool) -> asio::awaitable<void> {
    for (size_t i = 0; i < loops.size(); ++i) {
      if (stream.get_executor() == asio::any_io_executor(loops[i].get_executor())) ++served[i];
    }
    co_return;
  };
  auto transport = http::Serve(listening.get_executor(), "127.0.0.1:0", handler, [](auto) {},
                               {loops[0].get_executor(), loops[1].get_executor()});
  ASSERT_NE(transport->port(), 0);
  constexpr int kClients = 150;  // more than one turn takes
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(listening).connect(
        {asio::ip::make_address("127.0.0.1"), transport->port()});
  }
  for (int i = 0; i < 200 && served[0] + served[1] < kClients; ++i) {
    listening.run_for(std::chrono::milliseconds(5));
    for (auto& loop : loops) {
      loop.restart();
      loop.poll();
    }
  }
  EXPECT_EQ(served[0], kClients / 2);
  EXPECT_EQ(served[1], kClients / 2);
  // Each client's connection was served: the handler's end closed it.
  for (auto& client : clients) {
    char byte;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  transport->Close();
  listening.restart();
  listening.run_for(std::chrono::milliseconds(50));
}

// An answer is sent at once as far as the socket takes it; the rest of a larger one follows as
// the client reads, and the client gets every byte in order.
TEST(HttpServer, WritesAnAnswerLargerThanTheSocketTakesAtOnce) {
  namespace bhttp = boost::beast::http;
  AcceptedConnection connection;
  asio::io_context& ioc = connection.ioc;
  tcp::socket& client = connection.client;
  boost::beast::tcp_stream server(std::move(connection.accepted));

  for (size_t size : {size_t{300}, size_t{16} << 20}) {
    http::Response res(bhttp::status::ok, 11);
    res.body().resize(size);
    for (size_t i = 0; i < size; ++i) res.body()[i] = static_cast<char>('a' + i % 23);
    res.prepare_payload();
    const std::string want = http::ResponseHead(res) + res.body();
    std::optional<bool> kept;
    asio::co_spawn(ioc, http::WriteResponse(server, res), [&](std::exception_ptr e, bool keep) {
      EXPECT_FALSE(e);
      kept = keep;
      // Whatever was not sent then stays unsent: the client's read ends short instead of waiting.
      if (size > 300) server.socket().shutdown(tcp::socket::shutdown_send);
    });
    std::string got;
    asio::async_read(client, asio::dynamic_buffer(got), asio::transfer_exactly(want.size()),
                     [](boost::system::error_code ec, size_t) { EXPECT_FALSE(ec); });
    ioc.restart();
    ioc.run();
    EXPECT_EQ(kept, true) << size;
    EXPECT_TRUE(got == want) << size;
  }
}

// Answers leave as a head built here and the body, in one write; the bytes must be the ones
// Beast's serializer writes for the same message.
TEST(HttpServer, WritesResponseHeadsAsBeastDoes) {
  namespace bhttp = boost::beast::http;
  auto json = [](unsigned version, bool keep_alive) {
    http::Response res(bhttp::status::ok, version);
    res.set(bhttp::field::content_type, "application/json");
    res.keep_alive(keep_alive);
    res.body() = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    return res;
  };
  std::vector<http::Response> cases = {json(11, true), json(11, false), json(10, true),
                                       json(10, false)};
  http::Response accepted(bhttp::status::accepted, 11);
  cases.push_back(accepted);
  http::Response no_content(bhttp::status::no_content, 11);
  cases.push_back(no_content);
  http::Response refused(bhttp::status::method_not_allowed, 11);
  refused.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  refused.set(bhttp::field::allow, "GET, POST, DELETE");
  refused.body() = "Method not allowed\n";
  cases.push_back(refused);
  http::Response own_reason(bhttp::status::not_found, 11);
  own_reason.reason("Nothing Here");
  own_reason.set("X-Two", "a");
  own_reason.insert("X-Two", "b");
  cases.push_back(own_reason);
  for (auto& res : cases) {
    res.prepare_payload();
    std::ostringstream beast;
    beast << res;
    EXPECT_EQ(http::ResponseHead(res) + res.body(), beast.str());
  }
}

}  // namespace
}  // namespace zrv::mcp
