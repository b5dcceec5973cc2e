// A local HTTP receiver for pipeline tests and benchmarks: it listens on
// 127.0.0.1 (port 0), keeps connections alive, answers every request with
// the status its answer function gives (204 by default), and records each
// request's body and Authorization header and the number of connections.
//
// Thread-safety: it serves on a thread of its own; every accessor may be
// called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zendra::testing {

class HttpReceiver {
 public:
  struct Request {
    std::string body;
    std::string authorization;
  };
  // The status for the n-th request (counted from 0) with this body.
  using Answer = std::function<int(std::size_t n, const std::string& body)>;

  explicit HttpReceiver(Answer answer = {}, bool record = true)
      : answer_(std::move(answer)),
        record_(record),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, accept_loop(this), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpReceiver() {
    io_.stop();
    thread_.join();
  }
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/hook"; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const { return count_.load(); }
  std::size_t connections() const { return connections_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;

  static boost::asio::awaitable<void> accept_loop(HttpReceiver* self) {
    for (;;) {
      auto [error, socket] = co_await self->acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      ++self->connections_;
      boost::asio::co_spawn(self->io_, session(self, std::move(socket)), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> session(HttpReceiver* self, tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      auto [error, n] =
          co_await http::async_read(socket, buffer, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      auto request = parser.release();
      std::size_t index = self->count_.fetch_add(1);
      int status = self->answer_ ? self->answer_(index, request.body()) : 204;
      if (self->record_) {
        std::lock_guard lock(self->mutex_);
        self->requests_.push_back(
            Request{request.body(), std::string(request[http::field::authorization])});
      }
      http::response<http::string_body> response{static_cast<http::status>(status), 11};
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [werror, w] = co_await http::async_write(socket, response, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (werror || !request.keep_alive()) co_return;
    }
  }

  Answer answer_;
  bool record_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> connections_{0};
};

}  // namespace zendra::testing
