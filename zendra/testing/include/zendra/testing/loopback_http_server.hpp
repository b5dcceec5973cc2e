// The one HTTP server of the tests: it listens on 127.0.0.1 (or another
// IPv4 loopback address given to it) and an ephemeral port, reads each
// request whole (head and body, answering "Expect: 100-continue"), and
// answers with what the handler returns for it:
// a status with headers and body (sent with a length, or chunked, in one
// write or several, or stalled after the first), a silent hang, or a
// closed connection. Connections are kept alive when the client asks and
// the reply does not close them. It serves on a thread of its own until it
// is destroyed; hanging and stalled connections end then.
//
// Thread-safety: the handler runs on the server's thread, one request at a
// time; every accessor may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zendra::testing {

struct HttpTestRequest {
  std::size_t index = 0;  // counted from 0 over the server's lifetime
  std::string method;
  std::string target;
  std::string body;
  std::string authorization;
  bool keep_alive = false;
};

struct HttpTestReply {
  enum class Kind { Respond, Hang, Close } kind = Kind::Respond;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line
  bool chunked = false;                // no Content-Length: the client learns no total
  std::size_t pieces = 1;              // the body in this many separate writes
  bool stall = false;                  // after the first piece, send nothing more
  bool close = false;                  // close after the reply even on a kept-alive connection

  static HttpTestReply of(Kind kind) {
    HttpTestReply reply;
    reply.kind = kind;
    return reply;
  }
  static HttpTestReply hang() { return of(Kind::Hang); }
  static HttpTestReply closed() { return of(Kind::Close); }
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpTestReply(const HttpTestRequest&)>;

  // `address`: an IPv4 address of 127.0.0.0/8 to listen on.
  explicit LoopbackHttpServer(Handler handler, const std::string& address = "127.0.0.1");
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://<address>:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  // Requests read whole so far.
  std::size_t requests() const;
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zendra::testing
