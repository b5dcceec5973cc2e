// The broker's local HTTP API server.
//
// `serve_api` binds a listener, serves plain HTTP/1.x on it with the route
// table of `Router`, and shuts down when its stop signal fires. Each
// connection is a task of its own on a strand of the runtime; the router (and
// through it the queue) runs on the runtime's blocking pool, so a slow
// storage read never holds a runtime thread.
//
// The list is written record by record with chunked transfer, and a large
// record is charged against the memory budget from before it is read until
// its text has been written; a wait for that memory is the connection's
// own (its coroutine waits; no thread does) and ends when the server stops.
// An answer that cannot be finished once its first byte is out ends the
// connection without the final chunk: a failed read, the stop, the list's
// whole-answer time limit, and a reopen of the queue's database, which takes
// the list's snapshot away rather than wait for a client that reads slowly
// or not at all.
//
// Limits on what a client may send: the request header is bounded (431
// beyond it), the body is bounded (413 beyond it; no route reads a body), and
// a request must arrive within the read time-out, which is also how long an
// idle keep-alive connection is kept.
//
// Shutdown is bounded: when the stop fires the listener closes at once, idle
// connections are closed, requests in flight get `drain_timeout` to finish
// (their answers carry "Connection: close"), and whatever is still open then is
// closed. The listener sets SO_REUSEADDR, so a new server can bind the same
// port straight after.
//
// Thread-safety: `ApiServer::bind` may be called from any thread; `run` is
// awaited once. The server's own state is touched only on its strands.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "zendra/api/handlers.hpp"
#include "zendra/api/router.hpp"
#include "zendra/memory.hpp"
#include "zendra/runtime.hpp"

namespace zendra::api {

struct ApiServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 7888;
  std::size_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 64 * 1024;
  // How long a request may take to arrive, and an idle connection to stay.
  std::chrono::milliseconds read_timeout{30'000};
  // How long requests in flight at a stop may take to finish.
  std::chrono::milliseconds drain_timeout{5'000};
  // How long the whole of a streamed answer (the list) may take, from its
  // head to its last chunk, waits for memory included: its records are read
  // from one snapshot of the queue, which it holds until it ends. Beyond it
  // the connection ends without the final chunk.
  std::chrono::milliseconds answer_timeout{300'000};
  // Passed to the router; `loopback_only` is set from the bound address.
  RouterOptions router;
  // The broker's budget of large messages, which a large record is charged
  // against while an answer holds it; a budget of the default size of its
  // own when none is given.
  std::shared_ptr<MessageMemory> memory;
};

class ApiServer {
 public:
  // Resolves `options.host`, binds and listens on the first address that
  // accepts, and logs "REST API listening on {host}:{port}" (the address as
  // configured). Fails with the system's text and logs nothing when no
  // address can be bound. Name resolution may block: call it off the
  // runtime threads (`serve_api` does).
  static common::Result<std::shared_ptr<ApiServer>> bind(boost::asio::any_io_executor executor,
                                                         ApiServerOptions options, std::shared_ptr<QueueService> queue);

  ~ApiServer();

  // The port actually bound (the configured one, or the system's choice
  // for port 0).
  std::uint16_t local_port() const { return local_port_; }
  bool loopback() const { return loopback_; }

  // Blocks the calling thread (never a runtime thread) until every
  // connection task has ended, or `limit` passed. After a forced shutdown a
  // handler stuck in the storage engine may outlive `run`; the owner of the
  // runtime waits here before tearing it down.
  bool wait_connections_closed(std::chrono::nanoseconds limit) const;

  // Serves until `stop` fires, then shuts down as described above. Await it
  // once.
  boost::asio::awaitable<void> run(runtime::StopSignal stop);

  struct State;

 private:
  ApiServer() = default;
  std::shared_ptr<State> state_;
  std::uint16_t local_port_ = 0;
  bool loopback_ = false;
};

// Completes when the server's stop signal fires: the condition the server
// waits on before it shuts down.
boost::asio::awaitable<void> api_shutdown_signal(runtime::StopSignal stop);

// Binds and serves until `stop` fires; success after the shutdown, or the
// bind error. Run it as a task of its own on the runtime.
boost::asio::awaitable<common::Result<void>> serve_api(std::string host, std::uint16_t port,
                                                       std::shared_ptr<QueueService> queue, runtime::StopSignal stop);
boost::asio::awaitable<common::Result<void>> serve_api(ApiServerOptions options, std::shared_ptr<QueueService> queue,
                                                       runtime::StopSignal stop);

}  // namespace zendra::api
