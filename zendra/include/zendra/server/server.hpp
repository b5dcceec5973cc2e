// The MLLP intake: the broker's TCP listener for HL7 senders.
//
// Each connection carries one message in an MLLP frame. The connection task
// reads the frame, parses it, has it stored through the `StoreMessage` step
// and only after that step has returned (the durable commit included) answers
// with an "AA" acknowledgement in an MLLP frame; then it closes the
// connection. A frame that cannot be read or parsed, or a message that cannot
// be stored, gets no answer.
//
// The store step is a function object so that the intake does not depend on
// the queue: the broker plugs `MessageQueue::enqueue` (priority Normal,
// source Tcp with the peer address) into it. It blocks its thread for one
// write transaction, so the server always runs it on the blocking pool.
//
// Limits against hostile or broken peers: a frame's content is capped
// (64 MiB) and a connection that sends nothing for the idle limit (5
// minutes) is closed; both end the connection as a read failure, without an
// answer. After an accept failure for lack of descriptors or buffers the
// accept loop pauses briefly instead of spinning. Listeners set SO_REUSEADDR
// so a restarted broker binds at once.
//
// Every connection task is tracked by the server's `TaskTracker`, so a stop
// can wait for every holder of the store. When the stop signal fires, the
// accept loop ends and connections still waiting for bytes are closed
// unanswered; a connection whose message is being stored finishes and sends
// its acknowledgement.
//
// Thread-safety: the server is immutable after creation and shared by
// reference count between the accept loop and the connection tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "zendra/config.hpp"
#include "zendra/parser/message.hpp"
#include "zendra/runtime.hpp"
#include "zendra/server/mllp.hpp"

namespace zendra::server {

namespace asio = boost::asio;

// An error whose outer text names the failed step; `cause` is the failure
// beneath it. Logs show only the outer text.
struct ServerError {
  std::string message;
  std::string cause;

  const std::string& text() const { return message; }
  // "{message}: {cause}", or the message alone when there is no cause.
  std::string full_text() const;
};

// Stores `message`, received from `peer_addr`, durably; returns the new
// record's id text. Called on the blocking pool; it may block.
using StoreMessage =
    std::function<common::Result<std::string>(const Hl7Message& message, const std::string& peer_addr)>;

struct MllpLimits {
  std::size_t max_frame_content = kMaxFrameContent;
  std::chrono::nanoseconds idle_limit = std::chrono::minutes(5);
  // The pause of the accept loop after running out of descriptors or buffers.
  std::chrono::nanoseconds accept_pause = std::chrono::milliseconds(100);
};

class MllpServer {
 public:
  MllpServer(std::string host, std::uint16_t port, StoreMessage store, runtime::TaskTracker tracker,
             MllpLimits limits = {});

  static std::shared_ptr<MllpServer> create(const TcpConfig& config, StoreMessage store,
                                            runtime::TaskTracker tracker, MllpLimits limits = {});

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // host ":" port.
  std::string listen_address() const;
  const runtime::TaskTracker& tracker() const { return tracker_; }

  // Binds, then accepts until `stop` fires: success when stopped, "Failed to
  // bind TCP server to {host}:{port}" when no address binds.
  static asio::awaitable<common::Result<void, ServerError>> run(std::shared_ptr<MllpServer> server,
                                                                runtime::StopSignal stop);

  // The two halves of `run`, for callers that need the bound port (port 0).
  static asio::awaitable<common::Result<asio::ip::tcp::acceptor, ServerError>> bind(
      std::shared_ptr<MllpServer> server);
  static asio::awaitable<void> serve(std::shared_ptr<MllpServer> server, asio::ip::tcp::acceptor acceptor,
                                     runtime::StopSignal stop);

  // One connection: handles it and logs a failure as "Connection handler
  // error"; the stream closes when it ends.
  static asio::awaitable<void> connection_task(std::shared_ptr<MllpServer> server, asio::ip::tcp::socket stream,
                                               std::string peer_addr, runtime::StopSignal stop);

  static asio::awaitable<common::Result<void, ServerError>> handle_connection(
      std::shared_ptr<MllpServer> server, asio::ip::tcp::socket stream, std::string peer_addr,
      runtime::StopSignal stop);

 private:
  static asio::awaitable<void> serve_on_strand(std::shared_ptr<MllpServer> server, asio::ip::tcp::acceptor acceptor,
                                               runtime::StopSignal stop);
  static asio::awaitable<common::Result<void, ServerError>> handle_on_strand(std::shared_ptr<MllpServer> server,
                                                                             asio::ip::tcp::socket stream,
                                                                             std::string peer_addr,
                                                                             runtime::StopSignal stop);

  std::string host_;
  std::uint16_t port_;
  StoreMessage store_;
  runtime::TaskTracker tracker_;
  MllpLimits limits_;
};

// The peer address as text: "a.b.c.d:port", or "[v6]:port".
std::string peer_address_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace zendra::server
