#include "zendra/server/server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <vector>

#include "common/log.hpp"

namespace zendra::server {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kServer = "zendra::server";
constexpr std::string_view kMllp = "zendra::server::mllp";

// Bytes asked for per read. Small enough that a thousand idle connections
// cost little, large enough that a big frame takes few reads.
constexpr std::size_t kReadChunk = 16 * 1024;

// One connection's socket and its idle watchdog. Only the connection's
// strand touches it: the task itself, the watchdog's handler and the stop
// callback's posted cancel.
struct Connection {
  Connection(tcp::socket s, const asio::any_io_executor& strand) : socket(std::move(s)), idle(strand) {}

  tcp::socket socket;
  asio::steady_timer idle;
  // Each arming of the watchdog gets a new generation, so an expiry that was
  // already queued when the socket became active again is ignored.
  std::uint64_t generation = 0;
  bool timed_out = false;
  bool stopping = false;

  void arm(std::shared_ptr<Connection> self, std::chrono::nanoseconds limit) {
    auto armed = ++generation;
    idle.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
    idle.async_wait([self = std::move(self), armed](error_code error) {
      if (error || self->generation != armed) return;
      self->timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  void disarm() {
    ++generation;
    idle.cancel();
  }

  // The text of a failed socket operation, naming our own cancellations.
  std::string failure_text(const error_code& error, std::chrono::nanoseconds limit) const {
    if (timed_out) {
      return fmt::format("Connection idle for longer than {} ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    if (stopping) return "Broker is stopping";
    return error.message();
  }
};

bool out_of_resources(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

asio::awaitable<common::Result<std::string>> read_mllp_message(std::shared_ptr<Connection> connection,
                                                               MllpLimits limits) {
  MllpFrameReader reader(limits.max_frame_content);
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    if (connection->stopping) co_return common::unexpected(common::Error{"Broker is stopping"});
    connection->arm(connection, limits.idle_limit);
    auto [error, count] =
        co_await connection->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    connection->disarm();
    if (error == asio::error::eof) co_return common::unexpected(reader.end_of_stream());
    if (error) co_return common::unexpected(common::Error{connection->failure_text(error, limits.idle_limit)});
    auto step = reader.feed(std::string_view(chunk.data(), count));
    if (step.status == FrameStatus::Complete) co_return reader.take_message();
    if (step.status == FrameStatus::Error) co_return common::unexpected(reader.error());
  }
}

asio::awaitable<common::Result<void>> write_mllp_message(std::shared_ptr<Connection> connection,
                                                         std::string text, MllpLimits limits) {
  auto frame = mllp_frame(text);
  common::log::trace(kMllp, "Sending MLLP-framed message",
                     {{"message_length", text.size()}, {"frame_length", frame.size()}});
  connection->arm(connection, limits.idle_limit);
  auto [error, written] =
      co_await asio::async_write(connection->socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  connection->disarm();
  (void)written;
  if (error) co_return common::unexpected(common::Error{connection->failure_text(error, limits.idle_limit)});
  co_return common::ok();
}

}  // namespace

std::string ServerError::full_text() const { return cause.empty() ? message : message + ": " + cause; }

std::string peer_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

MllpServer::MllpServer(std::string host, std::uint16_t port, StoreMessage store, runtime::TaskTracker tracker,
                       MllpLimits limits)
    : host_(std::move(host)),
      port_(port),
      store_(std::move(store)),
      tracker_(std::move(tracker)),
      limits_(limits) {}

std::shared_ptr<MllpServer> MllpServer::create(const TcpConfig& config, StoreMessage store,
                                               runtime::TaskTracker tracker, MllpLimits limits) {
  return std::make_shared<MllpServer>(config.host, config.port, std::move(store), std::move(tracker), limits);
}

std::string MllpServer::listen_address() const { return fmt::format("{}:{}", host_, port_); }

asio::awaitable<common::Result<tcp::acceptor, ServerError>> MllpServer::bind(std::shared_ptr<MllpServer> server) {
  auto executor = co_await asio::this_coro::executor;
  auto failed = [&](const std::string& cause) {
    return common::unexpected(ServerError{"Failed to bind TCP server to " + server->listen_address(), cause});
  };
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(
      server->host_, std::to_string(server->port_), tcp::resolver::passive | tcp::resolver::numeric_service,
      asio::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return failed(resolve_error.message());
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(executor);
    error_code error;
    if (acceptor.open(entry.endpoint().protocol(), error); error) {
      last = error;
      continue;
    }
    // SO_REUSEADDR lets a restarted broker bind while old connections sit in
    // TIME_WAIT. SO_REUSEPORT is never set: it would let a second process
    // share the port and take half of the senders.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error) {
      last = error;
      continue;
    }
    if (acceptor.bind(entry.endpoint(), error); error) {
      last = error;
      continue;
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) {
      last = error;
      continue;
    }
    auto bound = acceptor.local_endpoint(error);
    common::log::info(kServer, "TCP server listening",
                      {{"host", server->host_}, {"port", error ? server->port_ : bound.port()}});
    co_return std::move(acceptor);
  }
  co_return failed(last.message());
}

// The accept loop and each connection run on a strand of their own whoever
// started them, so the stop callbacks they post never race their own use of
// the listener or the socket.
asio::awaitable<void> MllpServer::serve(std::shared_ptr<MllpServer> server, tcp::acceptor acceptor,
                                        runtime::StopSignal stop) {
  auto strand = asio::make_strand(runtime::unstranded(co_await asio::this_coro::executor));
  auto body = serve_on_strand(std::move(server), std::move(acceptor), std::move(stop));
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> MllpServer::serve_on_strand(std::shared_ptr<MllpServer> server, tcp::acceptor acceptor,
                                                  runtime::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto registration = stop.on_fire([listener, executor] {
    asio::post(executor, [listener] {
      error_code ignored;
      listener->close(ignored);
    });
  });
  while (!stop.fired()) {
    auto [error, stream] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (stop.fired()) break;
    if (error) {
      common::log::error(kServer, "Failed to accept connection", {{"error", error.message()}});
      // Out of descriptors or buffers the next accept fails at once; a short
      // pause lets connections end instead of spinning a thread.
      if (out_of_resources(error) && !co_await stop.sleep_for(server->limits_.accept_pause)) break;
      continue;
    }
    error_code peer_error;
    auto peer = stream.remote_endpoint(peer_error);
    if (peer_error) continue;  // the peer is already gone; closing the stream is all there is to do
    auto task = connection_task(server, std::move(stream), peer_address_text(peer), stop);
    // A closed tracker means the broker is stopping: the stream closes unanswered.
    (void)runtime::spawn(executor, server->tracker_, "mllp connection", std::move(task));
  }
  error_code ignored;
  listener->close(ignored);
}

asio::awaitable<common::Result<void, ServerError>> MllpServer::run(std::shared_ptr<MllpServer> server,
                                                                   runtime::StopSignal stop) {
  auto bound = co_await bind(server);
  if (!bound) co_return common::unexpected(std::move(bound).error());
  co_await serve(server, std::move(bound).value(), stop);
  co_return common::ok<ServerError>();
}

asio::awaitable<void> MllpServer::connection_task(std::shared_ptr<MllpServer> server, tcp::socket stream,
                                                  std::string peer_addr, runtime::StopSignal stop) {
  auto result = co_await handle_connection(server, std::move(stream), peer_addr, stop);
  if (!result) {
    common::log::error(kServer, "Connection handler error",
                       {{"remote_addr", peer_addr}, {"error", result.error().text()}});
  }
}

asio::awaitable<common::Result<void, ServerError>> MllpServer::handle_connection(std::shared_ptr<MllpServer> server,
                                                                                 tcp::socket stream,
                                                                                 std::string peer_addr,
                                                                                 runtime::StopSignal stop) {
  auto strand = asio::make_strand(runtime::unstranded(co_await asio::this_coro::executor));
  auto body = handle_on_strand(std::move(server), std::move(stream), std::move(peer_addr), std::move(stop));
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

asio::awaitable<common::Result<void, ServerError>> MllpServer::handle_on_strand(std::shared_ptr<MllpServer> server,
                                                                                tcp::socket stream,
                                                                                std::string peer_addr,
                                                                                runtime::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(std::move(stream), executor);
  // A stop closes a connection that is still waiting for its frame; one that
  // is storing its message goes on to answer it.
  auto registration = stop.on_fire([connection, executor] {
    asio::post(executor, [connection] {
      connection->stopping = true;
      error_code ignored;
      connection->socket.cancel(ignored);
    });
  });
  common::log::debug(kServer, "Accepted new connection", {{"remote_addr", peer_addr}});

  auto read_failed = [](std::string cause) {
    return common::unexpected(ServerError{"Failed to read MLLP message", std::move(cause)});
  };
  auto text = co_await read_mllp_message(connection, server->limits_);
  if (!text) co_return read_failed(text.error().text());
  auto parsed = Hl7Message::parse(*text);
  if (!parsed) co_return read_failed(parsed.error().text());
  const Hl7Message& message = *parsed;
  auto control_id = message.control_id();
  common::log::info(kServer, "Received HL7 message",
                    {{"remote_addr", peer_addr},
                     {"message_type", message.message_type()},
                     {"trigger_event", message.trigger_event()},
                     {"message_id", control_id},
                     {"sending_app", message.sending_application()},
                     {"sending_facility", message.sending_facility()}});

  // The store is one durable write transaction; it blocks, so it runs on the
  // blocking pool. The acknowledgement below is written only after it returned.
  auto store_step = [store = server->store_, message, peer_addr] { return store(message, peer_addr); };
  auto stored = co_await runtime::run_blocking(std::move(store_step));
  if (!stored) co_return common::unexpected(ServerError{"Failed to enqueue message", stored.error().text()});
  common::log::debug(kServer, "Message enqueued", {{"queue_id", *stored}, {"remote_addr", peer_addr}});

  auto ack = message.create_ack().encode();
  auto sent = co_await write_mllp_message(connection, std::move(ack), server->limits_);
  if (!sent) co_return common::unexpected(ServerError{"Failed to send ACK", sent.error().text()});
  common::log::info(kServer, "Sent ACK response", {{"remote_addr", peer_addr}, {"message_id", control_id}});

  error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
  co_return common::ok<ServerError>();
}

}  // namespace zendra::server
