// A small HTTP server for the hosting tests: it stands in for a broker (or
// for something that is not one) on 127.0.0.1 and an ephemeral port. Each
// request gets the reply that `respond` gives for its index (0 for the
// first request): a status and body, a silent hang, or a closed connection.
// It serves on its own thread until it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace app::testing {

inline constexpr const char* kHealthBody = R"({"status":"healthy","version":"0.1.0","uptime_seconds":0})";

struct StubReply {
  enum class Kind { Respond, Hang, Close } kind = Kind::Respond;
  unsigned status = 200;
  std::string body = kHealthBody;
  std::chrono::milliseconds delay{0};

  static StubReply healthy() { return {}; }
  static StubReply with(unsigned status, std::string body) { return {Kind::Respond, status, std::move(body), {}}; }
  static StubReply hang() { return {Kind::Hang, 0, "", {}}; }
  static StubReply close() { return {Kind::Close, 0, "", {}}; }
};

class StubHttpServer {
 public:
  using Respond = std::function<StubReply(std::size_t request_index)>;

  explicit StubHttpServer(Respond respond)
      : respond_(std::move(respond)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StubHttpServer() {
    io_.stop();
    thread_.join();
  }
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Requests whose head was read so far.
  std::size_t requests() const { return requests_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(
          co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(socket), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    using boost::asio::redirect_error;
    using boost::asio::use_awaitable;
    boost::system::error_code ec;
    boost::asio::streambuf head;
    co_await boost::asio::async_read_until(*socket, head, "\r\n\r\n", redirect_error(use_awaitable, ec));
    if (ec) co_return;
    StubReply reply = respond_(requests_.fetch_add(1));
    boost::asio::steady_timer timer(io_);
    if (reply.kind == StubReply::Kind::Hang) {
      // Keep the connection open and silent until the server is destroyed.
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(redirect_error(use_awaitable, ec));
      co_return;
    }
    if (reply.kind == StubReply::Kind::Close) co_return;
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(redirect_error(use_awaitable, ec));
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                           reply.body;
    co_await boost::asio::async_write(*socket, boost::asio::buffer(response), redirect_error(use_awaitable, ec));
  }

  Respond respond_;
  std::atomic<std::size_t> requests_{0};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A port on which nothing listens: bound once, then released.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs `task` to completion on a fresh io_context and returns its result.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, store_result(std::move(task), &result), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  return std::move(*result);
}

}  // namespace app::testing
