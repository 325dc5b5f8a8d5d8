#include "util/asio_records.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

namespace zrv::util {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

struct Pairs {
  std::vector<std::unique_ptr<Socket>> near, far;
  Pairs(asio::io_context& ioc, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      near.push_back(std::make_unique<Socket>(ioc));
      far.push_back(std::make_unique<Socket>(ioc));
      asio::local::connect_pair(*near.back(), *far.back());
    }
  }
};

// Far fewer than were closed: a loop keeps only a few closed records for its next sockets.
constexpr size_t kFew = 100;

TEST(SocketRecords, ClosedOnesAreFreedOnAOneThreadLoop) {
  asio::io_context ioc{1};
  const size_t before = SocketRecordsHeld();
  {
    Pairs pairs(ioc, 500);
    EXPECT_GE(SocketRecordsHeld(), before + 1000);
  }
  ioc.run();
  EXPECT_LE(SocketRecordsHeld(), before + kFew);
  // And they come back for new sockets.
  Pairs again(ioc, 500);
  EXPECT_GE(SocketRecordsHeld(), before + 1000);
}

TEST(SocketRecords, AllAreFreedWithTheirLoop) {
  for (int hint : {1, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT}) {
    SCOPED_TRACE(hint);
    const size_t before = SocketRecordsHeld();
    {
      asio::io_context ioc{hint};
      Pairs open(ioc, 200);
      { Pairs closed(ioc, 300); }  // the loop never runs to free these
    }
    EXPECT_EQ(SocketRecordsHeld(), before);
  }
}

// A loop shut down with its sockets still open (as the serve run shuts its loops down before it
// destroys what they served): the sockets close afterwards, and their records must still be
// there for them.
TEST(SocketRecords, SocketsThatOutliveTheirLoopsShutdown) {
  struct Loop : asio::io_context {
    using io_context::io_context;
    void ShutDown() { shutdown(); }
  };
  const size_t before = SocketRecordsHeld();
  {
    Loop ioc{1};
    auto pairs = std::make_unique<Pairs>(ioc, 300);
    ioc.ShutDown();
    pairs.reset();
  }
  EXPECT_EQ(SocketRecordsHeld(), before);
}

// Every socket becomes readable at once, so one pass of the loop takes an event for each; the
// first read to complete closes all the others while their events still wait in the loop's
// queue. Those events must find their records still there (AddressSanitizer reports it if not).
TEST(SocketRecords, SocketsClosedWhileTheirEventsWaitInTheQueue) {
  asio::io_context ioc{1};
  Pairs pairs(ioc, 300);
  std::vector<char> bytes(pairs.near.size());
  size_t completed = 0, aborted = 0;
  for (size_t i = 0; i < pairs.near.size(); ++i) {
    pairs.near[i]->async_read_some(asio::buffer(&bytes[i], 1),
                                   [&](boost::system::error_code ec, size_t) {
                                     if (ec == asio::error::operation_aborted) {
                                       ++aborted;
                                       return;
                                     }
                                     ASSERT_FALSE(ec);
                                     if (++completed > 1) return;
                                     for (auto& s : pairs.near) s->close();
                                   });
  }
  for (auto& s : pairs.far) asio::write(*s, asio::buffer("x", 1));
  ioc.run();
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(aborted, pairs.near.size() - 1);
}

}  // namespace
}  // namespace zrv::util
