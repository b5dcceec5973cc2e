// The tests' loopback HTTP server; see loopback_http_server.hpp.
#include "zendra/testing/loopback_http_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

namespace zendra::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The server runs as coroutines on one io_context, driven by the single thread the constructor
// starts. An accept loop spawns one session per connection; each session reads a request, counts
// it, calls the handler and turns its reply into writes, a hang or a close. Coroutines keep
// pointers and references into this struct, so it must stay at one address and outlive the thread.
// The counters are atomic because accessors read them from other threads.
struct LoopbackHttpServer::State {
  State(Handler h, const std::string& address)
      : handler(std::move(h)), acceptor(io, tcp::endpoint(asio::ip::make_address_v4(address), 0)) {}

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> connections{0};
};

namespace {

// Failures come back as the first tuple element instead of being thrown, so each call checks its
// error and ends the connection itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Waits until the server is destroyed (the io_context stops).
asio::awaitable<void> wait_for_ever(asio::io_context& io) {
  // The wait is bounded at one hour; callers end the connection once it returns.
  asio::steady_timer timer(io, std::chrono::hours(1));
  co_await timer.async_wait(kAwait);
}

std::string head_of(const HttpTestReply& reply, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // These statuses carry no body, so a 204 gets no Content-Length. Other unchunked replies state a
  // length even when it is 0, which tells a kept-alive client where the reply ends.
  bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (reply.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else if (!bodiless)
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (close) head += "Connection: close\r\n";
  return head + "\r\n";
}

// Sends one reply; false when the connection is to end after it.
asio::awaitable<bool> send_reply(asio::io_context& io, tcp::socket& socket, const HttpTestReply& reply,
                                 bool keep_alive) {
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(io, reply.delay);
    co_await timer.async_wait(kAwait);
  }
  bool close = reply.close || !keep_alive;
  // The temporary head string lives until the whole co_await expression finishes, so the buffer
  // stays valid during the write.
  auto [error, n] = co_await asio::async_write(socket, asio::buffer(head_of(reply, close)), kAwait);
  if (error) co_return false;
  std::size_t pieces = std::max<std::size_t>(1, reply.pieces);
  // Rounds up, so `pieces` is an upper bound: 10 bytes in 3 pieces go out as 4, 4 and 2, while 5
  // bytes in 4 pieces need only three writes of 2, 2 and 1.
  std::size_t piece = std::max<std::size_t>(1, (reply.body.size() + pieces - 1) / pieces);
  for (std::size_t at = 0; at < reply.body.size(); at += piece) {
    std::string part = reply.body.substr(at, piece);
    if (reply.chunked) {
      // Chunk sizes are hexadecimal: a 26-byte part is preceded by "1a".
      std::ostringstream size;
      size << std::hex << part.size();
      part = size.str() + "\r\n" + part + "\r\n";
    }
    auto [werror, w] = co_await asio::async_write(socket, asio::buffer(part), kAwait);
    if (werror) co_return false;
    // Checked only after a body write, so a reply with an empty body does not stall.
    if (reply.stall) {
      co_await wait_for_ever(io);
      co_return false;
    }
  }
  if (reply.chunked) {
    auto [werror, w] = co_await asio::async_write(socket, asio::buffer(std::string("0\r\n\r\n")), kAwait);
    if (werror) co_return false;
  }
  // Ends the sending side after the reply's last byte; the socket itself closes when the session
  // returns. An error here changes nothing, as the connection is ending anyway.
  if (close) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> session(LoopbackHttpServer::Handler* handler, std::atomic<std::size_t>* requests,
                              asio::io_context& io, tcp::socket socket) {
  // Kept across requests, because a read may already have taken in bytes of the next one. The
  // parser is new each round since it handles a single message.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Raises Beast's default request limit of 1 MiB to 256 MiB.
    parser.body_limit(256 * 1024 * 1024);
    auto [herror, hn] = co_await http::async_read_header(socket, buffer, parser, kAwait);
    if (herror) co_return;
    // Must come before the body is read: such a client may hold the body back until it sees this
    // answer.
    if (http::token_list(parser.get()[http::field::expect]).exists("100-continue")) {
      std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cerror, cn] = co_await asio::async_write(socket, asio::buffer(go_on), kAwait);
      if (cerror) co_return;
    }
    if (!parser.is_done()) {
      auto [berror, bn] = co_await http::async_read(socket, buffer, parser, kAwait);
      if (berror) co_return;
    }
    auto message = parser.release();
    // Counted only once fully read, so a broken request uses no index, and the count already
    // includes this request when the handler runs.
    HttpTestRequest request{requests->fetch_add(1),
                            std::string(message.method_string()),
                            std::string(message.target()),
                            std::move(message.body()),
                            std::string(message[http::field::authorization]),
                            message.keep_alive()};
    // Runs directly on the io thread, so a handler that blocks holds up every connection; `delay`
    // waits on a timer instead.
    HttpTestReply reply = (*handler)(request);
    if (reply.kind == HttpTestReply::Kind::Hang) {
      co_await wait_for_ever(io);
      co_return;
    }
    if (reply.kind == HttpTestReply::Kind::Close) co_return;
    if (!co_await send_reply(io, socket, reply, request.keep_alive)) co_return;
  }
}

asio::awaitable<void> accept_loop(LoopbackHttpServer::Handler* handler, std::atomic<std::size_t>* requests,
                                  std::atomic<std::size_t>* connections, asio::io_context& io,
                                  tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kAwait);
    // Ends accepting only; sessions already spawned carry on.
    if (error) co_return;
    ++*connections;
    asio::co_spawn(io, session(handler, requests, io, std::move(socket)), asio::detached);
  }
}

}  // namespace

// The State constructor binds and listens, so the port is known and clients can connect as soon as
// this returns. If binding fails it throws before a thread exists.
LoopbackHttpServer::LoopbackHttpServer(Handler handler, const std::string& address)
    : state_(std::make_unique<State>(std::move(handler), address)) {
  State& s = *state_;
  asio::co_spawn(s.io, accept_loop(&s.handler, &s.requests, &s.connections, s.io, s.acceptor), asio::detached);
  thread_ = std::thread([&s] { s.io.run(); });
}

// Stopping leaves suspended sessions unresumed, and the join waits out a handler still running.
// Only then may `state_` go, since the thread uses it by reference. Must not be called from the
// handler, which would join its own thread.
LoopbackHttpServer::~LoopbackHttpServer() {
  state_->io.stop();
  thread_.join();
}

// Asks the socket, because binding to port 0 lets the system choose the number.
std::uint16_t LoopbackHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://" + state_->acceptor.local_endpoint().address().to_string() + ":" + std::to_string(port()) + path;
}

std::size_t LoopbackHttpServer::requests() const { return state_->requests.load(); }

std::size_t LoopbackHttpServer::connections() const { return state_->connections.load(); }

}  // namespace zendra::testing
