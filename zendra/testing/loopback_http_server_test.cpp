// The loopback HTTP test server: a client that asks before sending its body
// gets "100 Continue" instead of waiting out its own timer, and a kept-alive
// connection carries several requests and chunked replies.
#include "zendra/testing/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace zendra::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Reads up to and including `delimiter`, returning what was read; a read
// that gets nothing for five seconds returns "<timed out>", so a server that
// waits for the client fails the test instead of hanging it.
std::string read_until(asio::io_context& io, tcp::socket& socket, asio::streambuf& buffer,
                       const std::string& delimiter) {
  boost::system::error_code error = asio::error::timed_out;
  std::size_t n = 0;
  asio::async_read_until(socket, buffer, delimiter, [&](boost::system::error_code e, std::size_t k) {
    error = e;
    n = k;
  });
  io.restart();
  if (io.run_for(std::chrono::seconds(5)) == 0) {
    socket.cancel();
    io.run();
    return "<timed out>";
  }
  if (error) return "<" + error.message() + ">";
  std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
  buffer.consume(n);
  return text;
}

TEST(LoopbackHttpServer, AnswersAnExpectationBeforeTheBodyIsSent) {
  std::mutex mutex;
  std::vector<std::string> bodies;
  LoopbackHttpServer server([&](const HttpTestRequest& request) {
    std::lock_guard lock(mutex);
    bodies.push_back(request.body);
    HttpTestReply reply;
    reply.status = 201;
    reply.body = "made";
    return reply;
  });
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(socket, asio::buffer(std::string("POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                               "Expect: 100-continue\r\n\r\n")));
  asio::streambuf buffer;
  EXPECT_EQ(read_until(io, socket, buffer, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(socket, asio::buffer(std::string("hello")));
  std::string head = read_until(io, socket, buffer, "\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 4\r\n"), std::string::npos) << head;
  std::lock_guard lock(mutex);
  EXPECT_EQ(bodies, std::vector<std::string>{"hello"});
}

TEST(LoopbackHttpServer, KeepsAConnectionForSeveralRequestsAndChunkedReplies) {
  LoopbackHttpServer server([](const HttpTestRequest& request) {
    HttpTestReply reply;
    reply.body = request.target + "#" + std::to_string(request.index);
    reply.chunked = true;
    reply.pieces = 2;
    return reply;
  });
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::streambuf buffer;
  for (const std::string target : {"/a", "/bb"}) {
    asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = read_until(io, socket, buffer, "\r\n\r\n");
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    std::string body;
    for (;;) {
      std::string size_line = read_until(io, socket, buffer, "\r\n");
      std::size_t size = std::stoul(size_line, nullptr, 16);
      std::string chunk = read_until(io, socket, buffer, "\r\n");
      if (size == 0) break;
      body += chunk.substr(0, size);
    }
    EXPECT_EQ(body, target + "#" + (target == "/a" ? "0" : "1"));
  }
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace zendra::testing
