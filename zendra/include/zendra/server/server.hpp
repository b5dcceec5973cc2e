// The MLLP intake: the broker's TCP listener for HL7 senders.
//
// Each connection carries one message in an MLLP frame. Its task takes four
// steps in order: it reads the frame; admits it (a large message waits for
// its turn, the text is parsed and the header's values logged); has it
// stored through the `StoreMessage` step; and, only once that step has
// reported the message stored (its durable commit included), answers with an
// "AA" acknowledgement in an MLLP frame and closes the connection. A frame
// that cannot be read or parsed, or a message that cannot be stored, gets no
// answer.
//
// The store step is a function object so that the intake does not depend on
// the queue: the broker plugs in `mllp_store` (zendra/intake/mllp_store.hpp),
// which hands the message to the queue's committer. The step only starts
// the store and reports through a callback; the connection waits for it
// without holding a thread and resumes where it ran before.
//
// Threads: with the runtime's lanes (zendra/runtime.hpp) every lane accepts
// on the one listening socket and serves each connection it accepted from
// its accept to its answer; without them (a bare io_context) the accept loop
// and each connection run on a strand of their own.
//
// Limits against hostile or broken peers: a frame's content is capped
// (64 MiB) and a connection that sends nothing for the idle limit (5
// minutes) is closed; both end the connection as a read failure, without an
// answer. After an accept failure for lack of descriptors or buffers the
// accept loop pauses briefly instead of spinning. Listeners set SO_REUSEADDR
// so a restarted broker binds at once.
//
// Memory: the buffers of all frames being read share one byte budget
// (`frame_memory_budget`, 256 MiB by default), which the host may share
// with the workers (`MllpLimits::memory`, zendra/memory.hpp); the store of a
// large message charges its database page there too. A connection charges
// the budget before its buffer grows and gives the charge back once its
// message is stored or refused; when the budget is used up, connections are
// not read until memory is released (back-pressure: the sender's writes
// wait, nothing is answered). A sixteenth of the budget (at most 16 MiB) is
// kept for frames of up to 64 KiB, so a well-behaved sender is served while
// large frames hold the rest. Large messages (`kLargeMessage`, 1 MiB and
// more) are parsed and stored one at a time, through the budget's gate,
// which the folder intake's large files pass too. Every message is parsed into a
// `MessageText`, which keeps its lines in the frame's own buffer and hands
// that buffer on to the store, so a message costs about three copies of
// itself on its way to the store. No socket buffer is held by a connection
// that waits for its peer.
//
// Descriptors: beyond `max_connections` open connections (by default the
// open-file limit less 256, at least 64) the connection that has waited
// longest for its peer is closed, unanswered, before the new one is served,
// so new senders are always answered.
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
#include "zendra/memory.hpp"
#include "zendra/parser/message_text.hpp"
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

// What the store step reports: the new record's id text, or why the message
// was not stored.
using StoreOutcome = common::Result<std::string>;
using StoreDone = std::function<void(StoreOutcome)>;

// The store step: stores `message`, received from `peer_addr`, durably and
// calls `done` once, from any thread, when the message is stored or the
// store has failed. It takes the message (the connection keeps only its
// acknowledgement) and must return at once without blocking: it is called
// on the connection's lane or strand.
using StoreMessage = std::function<void(MessageText message, const std::string& peer_addr, StoreDone done)>;

struct MllpLimits {
  std::size_t max_frame_content = kMaxFrameContent;
  std::chrono::nanoseconds idle_limit = std::chrono::minutes(5);
  // The pause of the accept loop after running out of descriptors or buffers.
  std::chrono::nanoseconds accept_pause = std::chrono::milliseconds(100);
  // The bytes that large messages may hold together: the buffers of all
  // frames being read, the store of a large message and, when the memory
  // is shared with the workers, their large records.
  std::size_t frame_memory_budget = kDefaultFrameMemoryBudget;
  // That budget, when the host shares it with the workers; else the server
  // makes its own of `frame_memory_budget` bytes.
  std::shared_ptr<MessageMemory> memory = nullptr;
  // Open connections before the longest-waiting one is closed for a new
  // one; 0: the open-file limit less 256, at least 64.
  std::size_t max_connections = 0;
};

// The connection cap that `max_connections` 0 stands for.
std::size_t default_max_connections();

namespace detail {
struct ServerState;
struct AcceptTurns;

// A socket's descriptor, closed unless handed on, and its protocol: one the
// accept loop has taken, or a loop's descriptor of the listening socket.
class AcceptedSocket {
 public:
  AcceptedSocket(int descriptor, asio::ip::tcp protocol) : descriptor_(descriptor), protocol_(protocol) {}
  AcceptedSocket(AcceptedSocket&& other) noexcept;
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;
  ~AcceptedSocket();

  asio::ip::tcp protocol() const { return protocol_; }
  int descriptor() const { return descriptor_; }
  // The descriptor, which the caller now closes.
  int release();

 private:
  int descriptor_;
  asio::ip::tcp protocol_;
};
}  // namespace detail

class MllpServer {
 public:
  MllpServer(std::string host, std::uint16_t port, StoreMessage store, runtime::TaskTracker tracker,
             MllpLimits limits = {});

  // The limits' frame memory budget comes from the configuration (unless
  // they bring a shared memory).
  static std::shared_ptr<MllpServer> create(const TcpConfig& config, StoreMessage store, runtime::TaskTracker tracker,
                                            MllpLimits limits = {});

  std::size_t max_connections() const;
  // The bytes of the frame memory budget in use now.
  std::size_t frame_memory_in_use() const;
  const std::shared_ptr<MessageMemory>& memory() const;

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
  static asio::awaitable<common::Result<asio::ip::tcp::acceptor, ServerError>> bind(std::shared_ptr<MllpServer> server);
  static asio::awaitable<void> serve(std::shared_ptr<MllpServer> server, asio::ip::tcp::acceptor acceptor,
                                     runtime::StopSignal stop);

 private:
  // One lane's (or, without lanes, the one strand's) accept loop.
  // With lanes, `turns` is the turn to accept that the lanes' loops pass on.
  static asio::awaitable<void> accept_loop(std::shared_ptr<MllpServer> server, detail::AcceptedSocket listening,
                                           runtime::StopSignal stop, std::shared_ptr<detail::AcceptTurns> turns);
  // One connection: handles it and logs a failure as "Connection handler
  // error"; the socket closes when it ends.
  static asio::awaitable<void> connection_task(std::shared_ptr<MllpServer> server, detail::AcceptedSocket stream,
                                               std::string peer_addr, runtime::StopSignal stop);
  static asio::awaitable<common::Result<void, ServerError>> handle_connection(std::shared_ptr<MllpServer> server,
                                                                              detail::AcceptedSocket stream,
                                                                              std::string peer_addr,
                                                                              runtime::StopSignal stop);
  static asio::awaitable<common::Result<void, ServerError>> handle_on_strand(std::shared_ptr<MllpServer> server,
                                                                             detail::AcceptedSocket stream,
                                                                             std::string peer_addr,
                                                                             runtime::StopSignal stop);

  std::string host_;
  std::uint16_t port_;
  StoreMessage store_;
  runtime::TaskTracker tracker_;
  MllpLimits limits_;
  std::shared_ptr<detail::ServerState> state_;
};

// The peer address as text: "a.b.c.d:port", or "[v6]:port".
std::string peer_address_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace zendra::server
