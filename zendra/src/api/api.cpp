#include "zendra/api/api.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/invariant.hpp"
#include "common/log.hpp"
#include "zendra/config.hpp"
#include "zendra/memory.hpp"
#include "zendra/metrics.hpp"

namespace zendra::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "zendra::api";
// After a refused answer (413, 431, 400) the rest of the request is read and
// dropped for a moment, so the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// How long the shutdown waits for connections after closing them by force;
// only a handler stuck in the storage engine can take that long.
constexpr auto kForcedCloseWait = std::chrono::seconds(1);
constexpr auto kAcceptBackoff = std::chrono::seconds(1);
// Why a wait for memory ended without it.
constexpr std::string_view kStopping = "the API is shutting down";

// The coroutines here name class-type values before awaiting them and pass
// texts as string views (GCC 12: see zendra/runtime.hpp).

// One accepted connection. `stream` and the flags are touched only on the
// connection's strand (the stream's executor), where its task runs and
// where the stop callbacks post their work.
struct Connection {
  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), memory_wait(stream.get_executor()), answer_limit(stream.get_executor()) {}
  beast::tcp_stream stream;
  // A wait for memory; cancelled by its grant, the stop and the close.
  asio::steady_timer memory_wait;
  // The time limit of the streamed answer being written (`AnswerCutter`).
  asio::steady_timer answer_limit;
  bool idle = true;       // waiting for the first byte of a request
  bool draining = false;  // the server is stopping: no keep-alive
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    memory_wait.cancel();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
};

// What the server needs of the request while it writes the answer, and for
// its log lines.
struct Exchange {
  unsigned version = 11;
  bool keep_alive = false;
  std::string method;
  std::string uri;
  std::chrono::steady_clock::time_point started;
};

std::string describe_version(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = req.body();
  return out;
}

// The body is moved, not copied: a large record's text is held once.
http::response<http::string_body> to_wire(HttpResponse res, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  out.content_length(res.body.size());
  if (!res.omit_body) out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  return out;
}

// The head of an answer whose body is streamed: chunked, or, to an HTTP/1.0
// client (which knows no chunks), ended by the close of the connection.
http::response<http::empty_body> stream_head(const HttpResponse& res, unsigned version, bool keep_alive) {
  http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  if (version >= 11) out.chunked(true);
  out.keep_alive(keep_alive);
  return out;
}

}  // namespace

struct ApiServer::State {
  State(asio::any_io_executor io_executor, ApiServerOptions opts, std::shared_ptr<const Router> r)
      : io(std::move(io_executor)),
        options(std::move(opts)),
        router(std::move(r)),
        memory(options.memory ? options.memory : std::make_shared<MessageMemory>(kDefaultFrameMemoryBudget)),
        acceptor_strand(asio::make_strand(io)),
        acceptor(acceptor_strand) {}

  asio::any_io_executor io;
  ApiServerOptions options;
  std::shared_ptr<const Router> router;
  std::shared_ptr<MessageMemory> memory;
  asio::strand<asio::any_io_executor> acceptor_strand;
  tcp::acceptor acceptor;  // on acceptor_strand
  runtime::TaskTracker connections;
  runtime::StopSignal draining;  // fired when the stop arrives
  runtime::StopSignal forced;    // fired when the drain time is over
};

namespace {

using State = ApiServer::State;

void log_refused(std::string_view why, std::uint16_t status) {
  common::log::debug(kTarget, "Request refused", {{"reason", why}, {"status", static_cast<std::uint64_t>(status)}});
}

// Writes a framework answer that ends the connection, then reads and drops
// what the client still sends for a moment before closing.
asio::awaitable<void> refuse_and_close(std::shared_ptr<Connection> conn, std::uint16_t status, std::string_view text,
                                       unsigned version) {
  HttpResponse res = HttpResponse::text(status, std::string(text));
  res.set_header("Vary", std::string(kVary));
  auto wire = to_wire(std::move(res), version == 10 ? 10 : 11, false);
  conn->stream.expires_after(kLingerTime);
  auto [write_error, written] = co_await http::async_write(conn->stream, wire, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (!write_error && !conn->closed) {
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> scratch(16 * 1024);
    std::size_t dropped = 0;
    conn->stream.expires_after(kLingerTime);
    while (dropped < kLingerBytes && !conn->closed) {
      auto [read_error, n] =
          co_await conn->stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (read_error) break;
      dropped += n;
    }
  }
  conn->close();
}

// A part of the memory budget held for one answer; given back when it is
// destroyed, a broken invariant included.
class HeldMemory {
 public:
  explicit HeldMemory(std::shared_ptr<MessageMemory> memory) : memory_(std::move(memory)) {}
  ~HeldMemory() { release(); }
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  void hold(MessageMemory::Charge charge) {
    release();
    charge_ = charge;
  }
  void release() {
    if (charge_.total() != 0) memory_->release(charge_);
    charge_ = MessageMemory::Charge{};
  }

 private:
  std::shared_ptr<MessageMemory> memory_;
  MessageMemory::Charge charge_;
};

// Charges `bytes` as a worker charges a record (so the store of a message
// at the intake's gate waits for it, and a charge larger than the whole
// budget proceeds once nothing else holds any), waiting in the memory's
// line on the connection's strand until it is granted. None when the
// server began to stop or the connection closed first.
asio::awaitable<std::optional<MessageMemory::Charge>> charge_memory(std::shared_ptr<State> state,
                                                                    std::shared_ptr<Connection> conn,
                                                                    std::size_t bytes) {
  auto& memory = *state->memory;
  MessageMemory::Charge charge;
  MessageMemory::Wait wait;
  if (memory.ask({MessageMemory::Ask::Record, bytes}, charge, wait)) co_return charge;
  memory.on_grant(wait, [weak = std::weak_ptr<Connection>(conn)] {
    if (auto woken = weak.lock()) asio::post(woken->stream.get_executor(), [woken] { woken->memory_wait.cancel(); });
  });
  for (;;) {
    if (memory.take(wait, charge)) co_return charge;
    if (conn->closed || conn->draining) break;
    // The grant, the stop and the close cancel this wait.
    conn->memory_wait.expires_at(asio::steady_timer::time_point::max());
    (void)co_await conn->memory_wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // What was granted meanwhile goes back with the place in line.
  (void)memory.withdraw(wait, charge);
  if (charge.total() != 0) memory.release(charge);
  co_return std::nullopt;
}

void log_cut_short(const Exchange& exchange, std::string_view why) {
  auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - exchange.started);
  common::log::error(kTarget, "Request failed",
                     {{"method", exchange.method},
                      {"uri", exchange.uri},
                      {"version", describe_version(exchange.version)},
                      {"error", why},
                      {"latency_ms", static_cast<std::int64_t>(latency.count())}});
}

// Writes the pieces of `stream` as they are made, each large record charged
// from before it is read until its piece has been written. False when the
// body could not be finished: the connection then ends without the final
// chunk, so the client sees the answer incomplete.
asio::awaitable<bool> write_stream(std::shared_ptr<State> state, std::shared_ptr<Connection> conn,
                                   std::shared_ptr<BodyStream> stream, Exchange exchange) {
  HeldMemory held(state->memory);
  for (;;) {
    held.release();
    if (const std::size_t need = stream->next_charge(); need != 0) {
      // Named before it is awaited (GCC 12: zendra/runtime.hpp).
      auto charging = charge_memory(state, conn, need);
      auto charge = co_await std::move(charging);
      if (!charge) {
        if (!conn->closed) log_cut_short(exchange, kStopping);
        co_return false;
      }
      held.hold(*charge);
    }
    auto make = [stream] { return stream->next(); };
    auto piece = co_await runtime::run_blocking(std::move(make));
    if (conn->closed) co_return false;
    if (!piece) {
      log_cut_short(exchange, piece.error().message);
      co_return false;
    }
    if (!piece->parts.empty()) {
      std::vector<asio::const_buffer> buffers;
      for (const auto& part : piece->parts) buffers.push_back(asio::buffer(part));
      conn->stream.expires_after(state->options.read_timeout);
      beast::error_code error;
      if (exchange.version >= 11) {
        auto chunk = http::make_chunk(buffers);
        auto [write_error, n] = co_await asio::async_write(conn->stream, chunk, asio::as_tuple(asio::use_awaitable));
        (void)n;
        error = write_error;
      } else {
        auto [write_error, n] = co_await asio::async_write(conn->stream, buffers, asio::as_tuple(asio::use_awaitable));
        (void)n;
        error = write_error;
      }
      if (error) co_return false;
    }
    if (piece->last) break;
  }
  held.release();
  if (exchange.version >= 11) {
    auto last = http::make_chunk_last();
    conn->stream.expires_after(state->options.read_timeout);
    auto [error, n] = co_await asio::async_write(conn->stream, last, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (error) co_return false;
  }
  co_return true;
}

// Ends the connection where its answer stands, on the connection's strand.
void cut_short(Connection& conn, const Exchange& exchange, std::string_view why) {
  if (conn.closed) return;
  log_cut_short(exchange, why);
  conn.close();
}

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// What ends a streamed answer before its last chunk besides a failure of
// its own: its whole-answer time limit, and the loss of the snapshot its
// body is read from (the queue's database being opened again). Either ends
// the connection on its strand, so that no client keeps a snapshot by
// reading slowly, or not at all. Made and destroyed on the connection's
// strand; neither reaches a later answer on the same connection.
class AnswerCutter {
 public:
  AnswerCutter(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& conn, const Exchange& exchange,
               BodyStream& body)
      : conn_(conn) {
    const auto limit = state->options.answer_timeout;
    conn_->answer_limit.expires_after(limit);
    conn_->answer_limit.async_wait(
        [weak = std::weak_ptr<Connection>(conn), live = live_, exchange, limit](beast::error_code error) {
          auto conn = weak.lock();
          if (error || !*live || !conn) return;
          cut_short(*conn, exchange, "answer not finished within its time limit of " + describe_limit(limit));
        });
    // Called from any thread (the queue's recovery): handed to the strand.
    body.on_cut_short([weak = std::weak_ptr<Connection>(conn), live = live_, exchange](const std::string& why) {
      auto conn = weak.lock();
      if (!conn) return;
      auto executor = conn->stream.get_executor();
      asio::post(executor, [conn = std::move(conn), live, exchange, why] {
        if (*live) cut_short(*conn, exchange, why);
      });
    });
  }
  ~AnswerCutter() {
    *live_ = false;
    conn_->answer_limit.cancel();
  }
  AnswerCutter(const AnswerCutter&) = delete;
  AnswerCutter& operator=(const AnswerCutter&) = delete;

 private:
  std::shared_ptr<Connection> conn_;
  // Whether the answer is still being written; read and written only on the
  // connection's strand.
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

// Makes the answer whole where it was deferred, writes it and reports
// whether the connection may serve another request.
asio::awaitable<bool> answer(std::shared_ptr<State> state, std::shared_ptr<Connection> conn, HttpResponse response,
                             Exchange exchange) {
  HeldMemory held(state->memory);
  while (response.deferred) {
    auto deferred = std::move(response.deferred);
    held.release();
    auto charging = charge_memory(state, conn, deferred->charge);
    auto charge = co_await std::move(charging);
    if (charge) held.hold(*charge);
    if (conn->closed) co_return false;
    const bool refused = !charge;
    auto resume = [deferred, refused] {
      return deferred->resume(refused ? std::optional<std::string_view>(kStopping) : std::nullopt);
    };
    response = co_await runtime::run_blocking(std::move(resume));
    if (conn->closed) co_return false;
  }

  const bool keep_alive = exchange.keep_alive && !conn->draining && (exchange.version >= 11 || !response.stream);
  conn->stream.expires_after(state->options.read_timeout);
  if (!response.stream) {
    auto wire = to_wire(std::move(response), exchange.version, keep_alive);
    auto [error, written] = co_await http::async_write(conn->stream, wire, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error && keep_alive;
  }
  AnswerCutter cutter(state, conn, exchange, *response.stream);
  auto head = stream_head(response, exchange.version, keep_alive);
  http::response_serializer<http::empty_body> serializer(head);
  auto [error, written] =
      co_await http::async_write_header(conn->stream, serializer, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (error) co_return false;
  // HEAD: the headers alone; the records are not read.
  if (response.omit_body) co_return keep_alive;
  auto writing = write_stream(state, conn, std::move(response.stream), std::move(exchange));
  const bool finished = co_await std::move(writing);
  const bool again = finished && keep_alive;
  co_return again;
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state, std::shared_ptr<Connection> conn,
                                       runtime::TaskTracker::Token token) {
  (void)token;  // held for the life of the connection
  GaugeGuard active(broker_metrics().http_connections_active);
  auto executor = conn->stream.get_executor();
  auto on_drain = state->draining.on_fire([conn, executor] {
    asio::post(executor, [conn] {
      conn->draining = true;
      conn->memory_wait.cancel();
      if (conn->idle) conn->close();
    });
  });
  auto on_force = state->forced.on_fire([conn, executor] { asio::post(executor, [conn] { conn->close(); }); });

  const auto& options = state->options;
  beast::flat_buffer buffer;
  for (;;) {
    // Idle: wait for the first byte of the next request. A stop closes the
    // connection here at once.
    conn->idle = true;
    if (conn->draining || conn->closed) break;
    if (buffer.size() == 0) {
      conn->stream.expires_after(options.read_timeout);
      auto [error, n] =
          co_await conn->stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (error) break;
      buffer.commit(n);
    }
    conn->idle = false;
    auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
      return static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    };

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    conn->stream.expires_after(options.read_timeout);
    auto [header_error, header_bytes] =
        co_await http::async_read_header(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)header_bytes;
    if (header_error == http::error::header_limit) {
      log_refused("header too large", 431);
      co_await refuse_and_close(conn, 431, "Request header too large", 11);
      break;
    }
    if (header_error == http::error::body_limit) {
      log_refused("body too large", 413);
      co_await refuse_and_close(conn, 413, "Request body too large", parser.get().version());
      break;
    }
    if (header_error) {
      if (header_error != asio::error::operation_aborted && header_error != beast::error::timeout &&
          header_error != http::error::end_of_stream && header_error != asio::error::eof &&
          header_error != asio::error::connection_reset) {
        log_refused(header_error.message(), 400);
        co_await refuse_and_close(conn, 400, "Bad request", 11);
      } else {
        common::log::error(kTarget, "Request failed",
                           {{"error", header_error.message()}, {"latency_ms", elapsed_ms()}});
      }
      break;
    }

    // A client that waits for leave to send its body gets it now; only
    // after the header passed the limits above.
    auto expect = parser.get()[http::field::expect];
    if (beast::iequals(expect, "100-continue") && !parser.is_done()) {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      auto [error, n] = co_await http::async_write(conn->stream, go_on, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (error) break;
    }

    auto [body_error, body_bytes] =
        co_await http::async_read(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)body_bytes;
    if (body_error == http::error::body_limit) {
      log_refused("body too large", 413);
      co_await refuse_and_close(conn, 413, "Request body too large", parser.get().version());
      break;
    }
    if (body_error) {
      common::log::error(kTarget, "Request failed",
                         {{"method", std::string(parser.get().method_string())},
                          {"uri", std::string(parser.get().target())},
                          {"version", describe_version(parser.get().version())},
                          {"error", body_error.message()},
                          {"latency_ms", elapsed_ms()}});
      break;
    }

    auto wire_request = parser.release();
    auto request = to_request(wire_request);
    Exchange exchange{wire_request.version(), wire_request.keep_alive(), request.method, request.target, started};
    auto router = state->router;
    // Handlers block on the storage engine; they run on the blocking pool.
    auto handle = [router, request = std::move(request)] { return router->handle(request); };
    HttpResponse response = co_await runtime::run_blocking(std::move(handle));
    if (conn->closed) break;

    bool again = false;
    auto answering = answer(state, conn, std::move(response), std::move(exchange));
    try {
      again = co_await std::move(answering);
    } catch (...) {
      // A broken invariant while the answer was made ends the connection
      // where the answer stands.
      conn->close();
      throw;
    }
    if (!again || conn->draining) break;
  }
  conn->close();
}

// On the acceptor's strand.
void close_acceptor(const std::shared_ptr<State>& state) {
  beast::error_code ignored;
  state->acceptor.cancel(ignored);
  state->acceptor.close(ignored);
}

asio::awaitable<void> close_acceptor_on_strand(std::shared_ptr<State> state) {
  close_acceptor(state);
  co_return;
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto [error, socket] =
        co_await state->acceptor.async_accept(asio::make_strand(state->io), asio::as_tuple(asio::use_awaitable));
    if (state->draining.fired() || error == asio::error::operation_aborted || !state->acceptor.is_open()) break;
    if (error) {
      if (error == asio::error::connection_aborted || error == asio::error::connection_reset ||
          error == asio::error::connection_refused)
        continue;
      // Out of descriptors, for one: pause rather than spin.
      common::log::error(kTarget, "Failed to accept connection", {{"error", error.message()}});
      co_await state->draining.sleep_for(kAcceptBackoff);
      continue;
    }
    auto token = state->connections.try_enter();
    if (!token) break;  // stopping
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto executor = conn->stream.get_executor();
    asio::co_spawn(executor, serve_connection(state, conn, std::move(*token)), [](std::exception_ptr failure) {
      if (!failure) return;
      // A broken invariant in a handler ends only this connection.
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        common::log::error(kTarget, "API connection failed", {{"error", e.what()}});
      } catch (...) {
        common::log::error(kTarget, "API connection failed", {{"error", "unknown exception"}});
      }
    });
  }
  close_acceptor(state);
}

// The executor under any strands wrapped around `executor`, so connections
// get strands of their own rather than strands nested in the caller's strand
// (which would serialise every connection behind one).
asio::any_io_executor base_executor(asio::any_io_executor executor) {
  for (;;) {
    if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = s->get_inner_executor();
    } else if (auto* t = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = t->get_inner_executor();
    } else {
      return executor;
    }
  }
}

}  // namespace

ApiServer::~ApiServer() = default;

common::Result<std::shared_ptr<ApiServer>> ApiServer::bind(asio::any_io_executor executor, ApiServerOptions options,
                                                           std::shared_ptr<QueueService> queue) {
  const std::string addr = options.host + ":" + std::to_string(options.port);
  auto io = base_executor(executor);

  beast::error_code error;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(options.host, std::to_string(options.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return common::unexpected(common::Error{error.message()});

  auto router_options = options.router;
  auto state = std::make_shared<State>(io, options, nullptr);
  for (const auto& entry : endpoints) {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    error.clear();
    state->acceptor.open(entry.endpoint().protocol(), error);
    if (!error) state->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) state->acceptor.bind(entry.endpoint(), error);
    if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) break;
  }
  if (error || !state->acceptor.is_open()) {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    return common::unexpected(common::Error{error ? error.message() : std::string("no address to bind")});
  }

  auto local = state->acceptor.local_endpoint(error);
  if (error) return common::unexpected(common::Error{error.message()});
  auto server = std::shared_ptr<ApiServer>(new ApiServer());
  server->local_port_ = local.port();
  server->loopback_ = local.address().is_loopback();
  router_options.loopback_only = server->loopback_;
  state->router = std::make_shared<const Router>(std::move(queue), std::move(router_options));
  server->state_ = std::move(state);

  common::log::info(kTarget, "REST API listening on " + addr, {{"addr", addr}});
  return server;
}

bool ApiServer::wait_connections_closed(std::chrono::nanoseconds limit) const {
  return state_->connections.wait_idle_for(limit);
}

asio::awaitable<void> api_shutdown_signal(runtime::StopSignal stop) { co_await stop.wait(); }

asio::awaitable<void> ApiServer::run(runtime::StopSignal stop) {
  auto state = state_;
  ZENDRA_INVARIANT(state != nullptr, "ApiServer::run on a server that was never bound");
  asio::co_spawn(state->acceptor_strand, accept_loop(state), asio::detached);

  co_await api_shutdown_signal(stop);

  // The listener closes at once; no new connection is served.
  state->connections.close();
  auto closing = asio::co_spawn(state->acceptor_strand, close_acceptor_on_strand(state), asio::use_awaitable);
  co_await std::move(closing);
  // Idle connections close now; requests in flight finish with
  // "Connection: close".
  state->draining.fire();
  bool idle = co_await state->connections.wait_idle(state->options.drain_timeout);
  if (!idle) {
    common::log::warn(kTarget, "Closing API connections still busy at shutdown",
                      {{"connections", static_cast<std::uint64_t>(state->connections.active())}});
    state->forced.fire();
    idle = co_await state->connections.wait_idle(kForcedCloseWait);
    if (!idle)
      common::log::warn(kTarget, "API requests still running after shutdown",
                        {{"connections", static_cast<std::uint64_t>(state->connections.active())}});
  }
}

asio::awaitable<common::Result<void>> serve_api(ApiServerOptions options, std::shared_ptr<QueueService> queue,
                                                runtime::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  auto bind = [executor, options, queue] { return ApiServer::bind(executor, options, queue); };
  auto bound = co_await runtime::run_blocking(std::move(bind));
  if (!bound) co_return common::unexpected(std::move(bound).error());
  co_await (*bound)->run(std::move(stop));
  co_return common::ok();
}

asio::awaitable<common::Result<void>> serve_api(std::string host, std::uint16_t port,
                                                std::shared_ptr<QueueService> queue, runtime::StopSignal stop) {
  ApiServerOptions options;
  options.host = std::move(host);
  options.port = port;
  return serve_api(std::move(options), std::move(queue), std::move(stop));
}

}  // namespace zendra::api
