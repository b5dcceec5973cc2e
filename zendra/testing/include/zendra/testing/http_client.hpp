// A blocking HTTP/1.1 client over a loopback socket for the API's tests,
// and the raw request text they send. Reads give up after ten seconds, so a
// server that never answers fails the test instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

#include "zendra/api/http.hpp"

namespace zendra::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Response = http::response<http::string_body>;

class Client {
 public:
  explicit Client(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval limit{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

  Response read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  Response exchange(const std::string& raw, bool head = false) {
    send(raw);
    return read(head);
  }

  // True when the server closed the connection (end of stream or reset),
  // false when data came or the read timed out.
  bool closed_by_server() {
    char byte;
    beast::error_code error;
    std::size_t n = socket_.read_some(asio::buffer(&byte, 1), error);
    return n == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

inline std::string request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                           const std::string& body = "") {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

}  // namespace zendra::api::testing
