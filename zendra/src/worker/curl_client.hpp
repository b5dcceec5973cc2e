// The HTTP client under the webhook sink (libcurl).
//
// A client is one libcurl multi handle and the thread that drives it; any
// number of transfers run on it at once. `async_post` hands a request to the
// thread and completes on the awaiting task's executor with what the
// exchange came to (`Outcome`): an answer (status, a body capped at one byte
// past kMaxErrorBody, content type, redirect target), a time-out or a
// failure text. Every request is answered, a shut-down client included.
//
// A request honours Asio's terminal cancellation (the worker pool cancels
// the sends it abandons at the broker's stop): the client's thread takes the
// transfer out of the multi handle and frees it at once, which closes its
// connection, and the request is answered as cancelled. A cancellation that
// comes after the answer does nothing.
//
// Thread-safety: `async_post` may be called from any thread at once. The
// cancellation of a request is emitted, and its answer delivered, on the
// awaiting task's executor, which must be a strand (or one thread) when the
// task may cancel. Destroying the client answers the transfers still under
// way.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "zendra/worker/sinks.hpp"

namespace zendra::worker {

// What one HTTP exchange came to. Filled on the client's thread and handed
// to the awaiting task.
struct Outcome {
  bool completed = false;  // an answer arrived
  bool timed_out = false;
  bool cancelled = false;  // the awaiting task cancelled the request
  std::string failure;     // when not completed
  long status = 0;
  std::string body;  // at most kMaxErrorBody + 1 bytes
  std::string content_type;
  std::string redirect_url;
};

struct PostRequest {
  std::string url;
  std::vector<std::string> headers;
  // Shared by every request of one delivery (redirects send it again).
  std::shared_ptr<const std::string> body;
  std::chrono::milliseconds time_left;
};

// A completion that resumes its task on the task's own executor.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

template <typename Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))), handler_(std::move(handler)) {}

  void complete(Outcome outcome) override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      // On the executor that emits the cancellation: once the slot is
      // cleared, no cancellation reaches a client that may be gone.
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(outcome));
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// The webhook sink's HTTP client: one libcurl multi handle driven by a
// thread of its own. Its connection cache lets deliveries to one endpoint
// reuse their connections. Redirects are never followed here; the sink
// decides.
class HttpClient {
 public:
  static common::Result<std::unique_ptr<HttpClient>> create();

  // Answers every transfer still running with "the HTTP client has shut
  // down", then ends the thread.
  ~HttpClient();

  // Posts `request`; the outcome completes the token on the caller's own
  // executor. A terminal cancellation of the token's slot ends the request
  // (`Outcome::cancelled`).
  template <typename Token>
  auto async_post(PostRequest request, Token&& token) {
    return asio::async_initiate<Token, void(Outcome)>(
        [this](auto handler, PostRequest request) {
          using Handler = decltype(handler);
          const std::uint64_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            // The client outlives the request: its sink holds it while the
            // send awaits, and the slot is cleared before the send resumes.
            slot.assign([this, ticket](asio::cancellation_type type) {
              if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) cancel(ticket);
            });
          }
          submit(std::move(request), ticket, std::make_unique<HandlerCompletion<Handler>>(std::move(handler)));
        },
        token, std::move(request));
  }

 private:
  struct Transfer;

  explicit HttpClient(CURLM* multi);

  void submit(PostRequest request, std::uint64_t ticket, std::unique_ptr<Completion> done);
  // Asks the client's thread to end the request with this ticket.
  void cancel(std::uint64_t ticket);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  // Sets up the easy handle; false (with the failure recorded) when libcurl refuses.
  bool prepare(Transfer& t);
  void finish(Transfer& t, CURLcode code);
  void run();

  CURLM* multi_;
  std::atomic<std::uint64_t> next_ticket_{1};
  std::mutex mutex_;  // guards pending_, cancelled_ and stopping_
  std::deque<std::unique_ptr<Transfer>> pending_;
  // Tickets of requests to end; one whose transfer has already been
  // answered is dropped.
  std::vector<std::uint64_t> cancelled_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zendra::worker
