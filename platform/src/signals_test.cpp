#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {
namespace {
namespace asio = boost::asio;

// Each test case runs in a process of its own, so blocking the signals here
// does not leak into other tests.
TEST(StopSignals, ASignalBecomesAReadableDescriptorAnAsioProgramCanAwait) {
  auto signals = StopSignals::open();
  ASSERT_TRUE(signals) << signals.error().text();
  EXPECT_EQ(signals->take(), std::nullopt);

  asio::io_context io;
  asio::posix::stream_descriptor descriptor(io, ::dup(signals->fd()));
  std::optional<int> received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        received = signals->take();
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(received.has_value()) << "nothing is pending yet";

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // blocked: it waits on the descriptor
  io.run();
  EXPECT_EQ(received, SIGTERM);
  EXPECT_EQ(signals->take(), std::nullopt) << "taken once";

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(signals->wait(), SIGINT);
}

}  // namespace
}  // namespace platform
