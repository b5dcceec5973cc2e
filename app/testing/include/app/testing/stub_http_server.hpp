// A small HTTP server for the hosting tests: it stands in for a broker (or
// for something that is not one) on 127.0.0.1 and an ephemeral port. Each
// request gets the reply that `respond` gives for its index (0 for the
// first request): a status and body, a silent hang, or a closed connection.
// It serves on its own thread until it is destroyed, through the tests'
// loopback HTTP server.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zendra/testing/loopback_http_server.hpp"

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
      : respond_(std::move(respond)), server_([this](const zendra::testing::HttpTestRequest& r) { return reply(r); }) {}
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // Requests read so far.
  std::size_t requests() const { return server_.requests(); }

 private:
  zendra::testing::HttpTestReply reply(const zendra::testing::HttpTestRequest& request) {
    using zendra::testing::HttpTestReply;
    StubReply stub = respond_(request.index);
    if (stub.kind == StubReply::Kind::Hang) return HttpTestReply::hang();
    if (stub.kind == StubReply::Kind::Close) return HttpTestReply::closed();
    HttpTestReply reply;
    reply.status = stub.status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(stub.body);
    reply.delay = stub.delay;
    reply.close = true;
    return reply;
  }

  Respond respond_;
  // Last, so it stops serving before `respond_` goes.
  zendra::testing::LoopbackHttpServer server_;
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
