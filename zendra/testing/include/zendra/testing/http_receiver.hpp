// A local HTTP receiver for pipeline tests and benchmarks: it listens on
// 127.0.0.1 (port 0), keeps connections alive, answers every request with
// the status its answer function gives (204 by default), and records each
// request's body and Authorization header and the number of connections.
//
// Thread-safety: it serves on a thread of its own; every accessor may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zendra/testing/loopback_http_server.hpp"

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
        server_([this](const HttpTestRequest& r) { return reply_to(r); }) {}
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  std::string url() const { return server_.url("/hook"); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const { return server_.requests(); }
  std::size_t connections() const { return server_.connections(); }

 private:
  HttpTestReply reply_to(const HttpTestRequest& request) {
    int status = answer_ ? answer_(request.index, request.body) : 204;
    if (record_) {
      std::lock_guard lock(mutex_);
      requests_.push_back(Request{request.body, request.authorization});
    }
    HttpTestReply reply;
    reply.status = static_cast<unsigned>(status);
    return reply;
  }

  Answer answer_;
  bool record_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  // Last, so it stops serving before the members its handler uses go.
  LoopbackHttpServer server_;
};

}  // namespace zendra::testing
