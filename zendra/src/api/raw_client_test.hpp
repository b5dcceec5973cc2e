// A client for the API's tests that reads answers as raw bytes, as slowly
// as the test wants, and decodes them itself: a streamed answer is checked
// chunk framing and all, an answer cut short included (a parser would only
// fail on it).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zendra::api::testing {

// One answer as it arrived.
struct RawAnswer {
  std::string head;       // the status line and headers, blank line included
  std::string body;       // the body, its chunks decoded
  bool complete = false;  // it ended as its head said (the final chunk came)
};

class RawClient {
 public:
  // `receive_buffer`, when not 0, is set before the connection is made, so
  // the server cannot write far ahead of what the test has read.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    namespace asio = boost::asio;
    socket_.open(asio::ip::tcp::v4());
    if (receive_buffer != 0)
      setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval limit{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  void send(const std::string& raw) { boost::asio::write(socket_, boost::asio::buffer(raw)); }

  // Everything received so far.
  const std::string& received() const { return received_; }

  // Reads until `size` bytes have arrived in all; false when the connection
  // ended (or a read timed out) first.
  bool read_to(std::size_t size) {
    while (received_.size() < size)
      if (!more(size - received_.size())) return false;
    return true;
  }

  // Reads until the head of the next answer has arrived.
  bool read_head() {
    while (received_.find("\r\n\r\n", next_) == std::string::npos)
      if (!more(4096)) return false;
    return true;
  }

  // True when the server closed the connection (the rest is read first).
  bool read_to_close() {
    while (more(64 * 1024)) {
    }
    return closed_;
  }

  // The next answer, read as far as it goes.
  RawAnswer read_answer() {
    RawAnswer answer;
    if (!read_head()) return answer;
    const std::size_t end = received_.find("\r\n\r\n", next_) + 4;
    answer.head = received_.substr(next_, end - next_);
    std::size_t at = end;
    if (answer.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        std::size_t line;
        while ((line = received_.find("\r\n", at)) == std::string::npos)
          if (!more(4096)) return answer;
        const std::size_t size = std::strtoull(received_.c_str() + at, nullptr, 16);
        const std::size_t data = line + 2;
        if (!read_to(data + size + 2)) return answer;
        answer.body.append(received_, data, size);
        at = data + size + 2;
        if (size == 0) break;
      }
    } else if (auto length = header_value(answer.head, "Content-Length")) {
      const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
      if (!read_to(at + size)) return answer;
      answer.body = received_.substr(at, size);
      at += size;
    }
    next_ = at;
    answer.complete = true;
    return answer;
  }

  static std::optional<std::string> header_value(const std::string& head, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }

 private:
  bool more(std::size_t wanted) {
    if (closed_) return false;
    std::string chunk(std::min<std::size_t>(wanted, 64 * 1024), '\0');
    boost::system::error_code error;
    const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), error);
    if (error == boost::asio::error::eof || error == boost::asio::error::connection_reset) closed_ = true;
    if (error || n == 0) return false;
    received_.append(chunk, 0, n);
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string received_;
  std::size_t next_ = 0;  // where the next answer begins
  bool closed_ = false;
};

}  // namespace zendra::api::testing
