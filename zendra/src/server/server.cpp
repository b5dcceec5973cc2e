#include "zendra/server/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <deque>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "zendra/metrics.hpp"

namespace zendra::server {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kServer = "zendra::server";
constexpr std::string_view kMllp = "zendra::server::mllp";

// The most bytes taken from the socket per read. A read takes only what the
// socket holds, into the thread's scratch buffer, so a waiting connection
// holds no buffer.
constexpr std::size_t kReadChunk = 64 * 1024;
// Descriptors kept beside the MLLP connections for the API, the database,
// the folder intake and the webhook connections.
constexpr std::size_t kDescriptorReserve = 256;

// The buffer a read lands in before its bytes are copied into the frame's
// own, one per thread (a lane's, or a runtime thread's without lanes): the
// copy comes before the connection lets the thread go.
char* read_scratch() {
  thread_local std::vector<char> scratch(kReadChunk);
  return scratch.data();
}

// The error of the system call that just failed.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

bool would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace detail {

// One connection's socket and its idle watchdog. Only the connection's
// strand touches the socket and the timer: the task itself, the watchdog's
// handler, the stop callback's and the eviction's posted cancel. The atomics
// are read by the accept loops when they look for a connection to close.
//
// Reads and writes that complete at once go straight to the descriptor; the
// socket is registered with the reactor (`watched`) only once the
// connection has to wait for it, so a sender whose frame is there at the
// accept costs the reactor nothing.
struct Connection {
  Connection(AcceptedSocket s, const asio::any_io_executor& strand)
      : protocol(s.protocol()), descriptor(s.release()), idle(strand), budget_wait(strand), executor(strand) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  tcp protocol;
  int descriptor;
  // The reactor's view of `descriptor`, made by the first wait; it then owns
  // the descriptor.
  std::optional<tcp::socket> socket;
  asio::steady_timer idle;
  asio::steady_timer budget_wait;
  asio::any_io_executor executor;
  // The idle watchdog. Arming only moves the deadline and disarming only
  // clears `watching`: the one wait on `idle` runs to the deadline it was
  // set to and then looks again, so a connection's many short waits cost
  // neither a cancelled timer nor a handler each. `finish` cancels it.
  std::chrono::steady_clock::time_point deadline{};
  bool watching = false;
  bool timer_waiting = false;
  bool timed_out = false;
  bool stopping = false;
  bool evicted = false;
  // Waiting for the peer (eligible for eviction), and since when.
  std::atomic<bool> waiting_for_peer{false};
  std::atomic<std::int64_t> waiting_since{0};

  // The socket registered with the reactor, for a wait; null when it cannot
  // be (`error` says why).
  tcp::socket* watched(error_code& error) {
    if (!socket) {
      socket.emplace(executor);
      if (socket->assign(protocol, descriptor, error); error) {
        socket.reset();
        return nullptr;
      }
    }
    return &*socket;
  }

  // Ends the socket's waits (the stop, the eviction, the watchdog).
  void cancel() {
    error_code ignored;
    if (socket) socket->cancel(ignored);
  }

  // The bytes the socket holds; 0 when it cannot tell.
  std::size_t available() const {
    int count = 0;
    if (::ioctl(descriptor, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
  }

  void close() {
    if (descriptor < 0) return;
    error_code ignored;
    if (socket) {
      socket->close(ignored);
    } else {
      ::close(descriptor);
    }
    descriptor = -1;
  }

  void arm(std::shared_ptr<Connection> self, std::chrono::nanoseconds limit) {
    deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    watching = true;
    if (!timer_waiting) wait_for_deadline(std::move(self));
  }

  void disarm() { watching = false; }

  // At the end of the connection: the watchdog's wait no longer holds it.
  void finish() {
    watching = false;
    idle.cancel();
    budget_wait.cancel();
  }

  void wait_for_deadline(std::shared_ptr<Connection> self) {
    timer_waiting = true;
    idle.expires_at(deadline);
    idle.async_wait([self = std::move(self)](error_code error) {
      self->timer_waiting = false;
      if (error || !self->watching) return;
      if (std::chrono::steady_clock::now() < self->deadline) return self->wait_for_deadline(self);
      self->timed_out = true;
      self->cancel();
    });
  }

  bool ending() const { return timed_out || stopping || evicted; }

  // The text of a failed socket operation, naming our own cancellations.
  std::string failure_text(const error_code& error, std::chrono::nanoseconds limit) const {
    if (timed_out) {
      return fmt::format("Connection idle for longer than {} ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    if (stopping) return "Broker is stopping";
    if (evicted) return "Connection closed to make room for a new sender";
    return error.message();
  }
};

// What all connections of one server share: the message memory (the
// frame budget and the gate of large messages, which the workers and the
// folder intake may share) and the set of open connections.
struct ServerState {
  ServerState(std::shared_ptr<MessageMemory> m, std::size_t cap) : memory(std::move(m)), max_connections(cap) {}

  const std::shared_ptr<MessageMemory> memory;
  const std::size_t max_connections;

  // The end of the accept loops' pause after running out of descriptors or
  // buffers (monotonic nanoseconds): the loop that meets the shortage first
  // logs it, and every loop that meets it waits until then.
  std::atomic<std::int64_t> accept_paused_until{0};

  // Starts the pause when none runs: true for the loop that started it.
  // `left` is what remains of the pause that runs.
  bool pause_accepts(std::chrono::nanoseconds pause, std::chrono::nanoseconds& left) {
    const std::int64_t now = monotonic_ns();
    std::int64_t until = accept_paused_until.load();
    bool started = false;
    if (until <= now) {
      const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now;
      const std::int64_t next = now + std::min<std::int64_t>(pause.count(), room);
      started = accept_paused_until.compare_exchange_strong(until, next);
      if (started) until = next;
    }
    left = std::chrono::nanoseconds(std::max<std::int64_t>(0, until - now));
    return started;
  }

  std::mutex mutex;  // guards everything below
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> open;

  // Has `request` for `held`, waiting in the memory's line on the
  // connection's strand while it cannot be had: the grant wakes it. False
  // when the connection ended first (`held` then holds what it held
  // before); one that waits longer than `limit` ends as if idle.
  asio::awaitable<bool> charge(std::shared_ptr<Connection> connection, std::chrono::nanoseconds limit,
                               MessageMemory::Request request, MessageMemory::Charge& held) {
    MessageMemory::Wait wait;
    if (connection->ending()) co_return false;
    if (memory->ask(request, held, wait)) co_return true;
    memory->on_grant(wait, [weak = std::weak_ptr<Connection>(connection)] {
      if (auto woken = weak.lock()) asio::post(woken->executor, [woken] { woken->budget_wait.cancel(); });
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (memory->take(wait, held)) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) connection->timed_out = true;
      if (connection->ending()) break;
      // The stop and the eviction cancel this wait too.
      connection->budget_wait.expires_at(deadline);
      (void)co_await connection->budget_wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Granted meanwhile, it is had all the same (the gate included).
    co_return memory->withdraw(wait, held);
  }

  // The stop of one connection, posted to its strand: one still waiting for
  // its frame ends; one that is storing its message goes on to answer it.
  static void stop(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->executor, [connection] {
      connection->stopping = true;
      connection->cancel();
      connection->budget_wait.cancel();
    });
  }

  // The stop of every open connection (a connection that enters after it
  // finds the signal fired). The posts come after the registry is let go.
  void stop_all() {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(mutex);
      live.reserve(open.size());
      for (auto& [id, weak] : open) {
        if (auto connection = weak.lock()) live.push_back(std::move(connection));
      }
    }
    for (const auto& connection : live) stop(connection);
  }

  std::uint64_t enter(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    auto id = next_id++;
    open.emplace(id, connection);
    return id;
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex);
    open.erase(id);
  }

  // At the cap: the open connection that has waited longest for its peer.
  std::shared_ptr<Connection> eviction_victim() {
    std::lock_guard lock(mutex);
    if (open.size() < max_connections) return nullptr;
    std::shared_ptr<Connection> victim;
    std::int64_t oldest = 0;
    for (auto& [id, weak] : open) {
      auto connection = weak.lock();
      if (!connection || !connection->waiting_for_peer.load()) continue;
      auto since = connection->waiting_since.load();
      if (!victim || since < oldest) {
        victim = std::move(connection);
        oldest = since;
      }
    }
    return victim;
  }
};

// The turn to accept, which one lane's loop holds at a time: only the holder
// waits for the listening socket, so a new connection wakes one lane rather
// than every one, and the turn goes on to the least busy lane before the
// holder serves what it accepted (that lane takes the next connection). Each
// lane's flag and timer are touched on that lane only.
struct AcceptTurns {
  AcceptTurns(runtime::Lanes& l, std::size_t loops) : lanes(l) {
    for (std::size_t lane = 0; lane < loops; ++lane) {
      wake.emplace_back(lanes.executor(lane));
      holds.push_back(lane == 0 ? 1 : 0);
      offered.push_back(0);
    }
  }

  runtime::Lanes& lanes;
  // A lane waiting for the turn waits on its timer, which the hand-over
  // cancels.
  std::deque<asio::steady_timer> wake;
  std::vector<char> holds;
  // A lane without the turn looks once, without a wait, for a queued
  // connection whenever one of its own connections ends: under load the
  // lanes that come free take what waits, and the turn's hand-overs set no
  // pace.
  std::vector<char> offered;

  // At the end of a connection on `lane`.
  static void offer(const std::shared_ptr<AcceptTurns>& turns, std::size_t lane) {
    if (turns->holds[lane]) return;
    turns->offered[lane] = 1;
    turns->wake[lane].cancel();
  }

  // Hands the turn of `lane`, which holds it, to the least busy lane with a
  // loop (or keeps it when `lane` is no busier than any); true when handed.
  static bool pass_on(const std::shared_ptr<AcceptTurns>& turns, std::size_t lane) {
    std::size_t next = lane;
    std::size_t lowest = turns->lanes.load(lane);
    for (std::size_t other = 0; other < turns->holds.size(); ++other) {
      if (const auto load = turns->lanes.load(other); load < lowest) {
        next = other;
        lowest = load;
      }
    }
    if (next == lane) return false;
    turns->holds[lane] = 0;
    asio::post(turns->lanes.executor(next), [turns, next] {
      turns->holds[next] = 1;
      turns->wake[next].cancel();
    });
    return true;
  }
};

// One accept loop's descriptor of the listening socket. It is registered
// with the loop's reactor only while the loop holds the turn and has had to
// wait, so new connections never wake a lane that does not accept them.
struct LoopListener {
  LoopListener(AcceptedSocket s, const asio::any_io_executor& executor)
      : protocol(s.protocol()), descriptor(s.release()), watched(executor) {}
  LoopListener(const LoopListener&) = delete;
  LoopListener& operator=(const LoopListener&) = delete;
  ~LoopListener() { close(); }

  tcp protocol;
  int descriptor;
  // The reactor's view of `descriptor` while it is registered.
  tcp::acceptor watched;

  tcp::acceptor* watch(error_code& error) {
    error = {};
    if (!watched.is_open()) watched.assign(protocol, descriptor, error);
    return error ? nullptr : &watched;
  }

  void unwatch() {
    error_code ignored;
    if (watched.is_open()) (void)watched.release(ignored);
  }

  void close() {
    if (descriptor < 0) return;
    error_code ignored;
    if (watched.is_open()) {
      watched.close(ignored);
    } else {
      ::close(descriptor);
    }
    descriptor = -1;
  }
};

}  // namespace detail

namespace {

using detail::AcceptedSocket;
using detail::AcceptTurns;
using detail::Connection;
using detail::LoopListener;
using detail::ServerState;

bool out_of_resources(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

// The frame read and the budget it holds; the charge goes back when the
// read (and the store after it) is over, however it ends.
struct FrameCharge {
  explicit FrameCharge(std::shared_ptr<ServerState> s) : state(std::move(s)) {}
  std::shared_ptr<ServerState> state;
  MessageMemory::Charge held;
  bool large_gate = false;

  FrameCharge(const FrameCharge&) = delete;
  FrameCharge& operator=(const FrameCharge&) = delete;
  ~FrameCharge() { give_back(); }
  void give_back() {
    if (held.total() != 0 || held.overcommit) state->memory->release(held);
    if (large_gate) state->memory->leave_large();
    large_gate = false;
  }
};

// Waits until the socket has bytes (or its end) for us, with the idle
// watchdog armed; the connection counts as waiting for its peer meanwhile.
asio::awaitable<error_code> wait_readable(std::shared_ptr<Connection> connection, MllpLimits limits) {
  connection->waiting_since.store(monotonic_ns());
  connection->waiting_for_peer.store(true);
  connection->arm(connection, limits.idle_limit);
  error_code error;
  if (auto* socket = connection->watched(error)) {
    auto [wait_error] = co_await socket->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    error = wait_error;
  }
  connection->disarm();
  connection->waiting_for_peer.store(false);
  co_return error;
}

// What the steps of one connection share, on its strand: its socket and
// watchdog, the server's shared state, the limits, the peer's address, and
// the budget its frame holds until the message is stored or refused.
struct Exchange {
  Exchange(std::shared_ptr<Connection> c, std::shared_ptr<ServerState> s, MllpLimits l, std::string peer)
      : connection(std::move(c)), state(std::move(s)), limits(l), peer_addr(std::move(peer)), charge(state) {}

  std::shared_ptr<Connection> connection;
  std::shared_ptr<ServerState> state;
  MllpLimits limits;
  std::string peer_addr;
  FrameCharge charge;

  // The text of a wait that ended without its resource (the connection went
  // idle, was evicted or the broker stops).
  std::string ended_text() const { return connection->failure_text({}, limits.idle_limit); }
};

asio::awaitable<common::Result<std::string>> read_mllp_message(std::shared_ptr<Exchange> exchange,
                                                               Counter bytes_received) {
  auto connection = exchange->connection;
  auto& state = exchange->state;
  auto& charge = exchange->charge;
  const MllpLimits limits = exchange->limits;
  MllpFrameReader reader(limits.max_frame_content);
  for (;;) {
    if (connection->stopping) co_return common::unexpected(common::Error{"Broker is stopping"});
    // Bytes already there (a sender writes its frame right after its
    // connect) are read without a wait; else the socket's readiness is
    // awaited, and its end is read as a byte would be.
    std::size_t ready = connection->available();
    if (ready == 0) {
      auto error = co_await wait_readable(connection, limits);
      if (error) co_return common::unexpected(common::Error{connection->failure_text(error, limits.idle_limit)});
      ready = connection->available();
    }
    std::size_t want = std::clamp<std::size_t>(ready, 1, kReadChunk);

    // Charge the budget before the buffer grows; wait while it is used up.
    // While a large buffer grows the old one is copied into the new one, so
    // both are charged until the old one has gone.
    const std::size_t capacity = reader.capacity_for(want);
    if (capacity > charge.held.total()) {
      auto& memory = *state->memory;
      const std::size_t old = reader.capacity() > MessageMemory::kSmallFrame ? reader.capacity() : 0;
      const std::size_t growing = capacity + old;
      bool charged =
          co_await state->charge(connection, limits.idle_limit, {MessageMemory::Ask::Frame, growing}, charge.held);
      if (!charged) co_return common::unexpected(common::Error{exchange->ended_text()});
      reader.reserve(capacity);
      if (old != 0) memory.trim_frame(charge.held, capacity);
    }

    // The socket does not block: readiness reported with nothing to read
    // (an edge-triggered event already consumed by the last read) only
    // sends the loop back to its watched wait.
    char* scratch = read_scratch();
    const ssize_t got = ::recv(connection->descriptor, scratch, want, 0);
    if (got == 0) co_return common::unexpected(reader.end_of_stream());
    if (got < 0) {
      const error_code read_error = last_error();
      if (would_block(read_error) || read_error == asio::error::interrupted) continue;
      co_return common::unexpected(common::Error{connection->failure_text(read_error, limits.idle_limit)});
    }
    const auto count = static_cast<std::size_t>(got);
    bytes_received.inc(count);
    auto step = reader.feed(std::string_view(scratch, count));
    if (step.status == FrameStatus::Complete) co_return reader.take_message();
    if (step.status == FrameStatus::Error) co_return common::unexpected(reader.error());
  }
}

asio::awaitable<common::Result<void>> write_mllp_message(std::shared_ptr<Connection> connection, std::string text,
                                                         MllpLimits limits) {
  auto frame = mllp_frame(text);
  if (common::log::wanted(common::log::Level::Trace)) {
    common::log::trace(kMllp, "Sending MLLP-framed message",
                       {{"message_length", text.size()}, {"frame_length", frame.size()}});
  }
  // An acknowledgement fits the socket's buffer nearly always: it is
  // written at once, and only what the socket does not take is awaited,
  // with the idle watchdog armed.
  error_code error;
  std::size_t written = 0;
  for (;;) {
    const ssize_t sent = ::send(connection->descriptor, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      written = static_cast<std::size_t>(sent);
    } else if (error = last_error(); error == asio::error::interrupted) {
      continue;
    } else if (would_block(error)) {
      error = {};
    }
    break;
  }
  if (!error && written < frame.size()) {
    connection->arm(connection, limits.idle_limit);
    if (auto* socket = connection->watched(error)) {
      auto [rest_error, rest] =
          co_await asio::async_write(*socket, asio::buffer(frame) + written, asio::as_tuple(asio::use_awaitable));
      (void)rest;
      error = rest_error;
    }
    connection->disarm();
  }
  if (error) co_return common::unexpected(common::Error{connection->failure_text(error, limits.idle_limit)});
  co_return common::ok();
}

// A connection on a lane, then the lane's look for a queued connection.
asio::awaitable<void> then_offer_turn(asio::awaitable<void> task, std::shared_ptr<AcceptTurns> turns,
                                      std::size_t lane) {
  co_await std::move(task);
  AcceptTurns::offer(turns, lane);
}

// The steps of one connection, in their order. A step that fails counts the
// refusal (`zendra_messages_failed_total{source="tcp",reason}`) and returns
// the error that names it; nothing is answered then.

constexpr const char* kReadFailed = "Failed to read MLLP message";

common::Unexpected<ServerError> refused(std::string_view reason, const char* failed, std::string cause) {
  broker_metrics().messages_failed_total.with_labels({"tcp", reason}).inc();
  return common::unexpected(ServerError{failed, std::move(cause)});
}

// 1. Reads the frame, charging the budget as its buffer grows.
asio::awaitable<common::Result<std::string, ServerError>> read_frame(std::shared_ptr<Exchange> exchange,
                                                                     Counter bytes_received) {
  auto text = co_await read_mllp_message(exchange, bytes_received);
  if (!text) co_return refused("read", kReadFailed, text.error().text());
  co_return std::move(text).value();
}

// A message let in and parsed: what the store and the answer need.
struct Admitted {
  MessageText message;
  std::string control_id;
  // The encoded acknowledgement.
  std::string ack;
  // The database page the store of a large message charges, or 0.
  std::size_t store_page = 0;
};

// 2. Admits the frame's text: a large message waits for its turn at the
// gate, then the text is parsed over its own buffer and its header logged.
asio::awaitable<common::Result<Admitted, ServerError>> admit(std::shared_ptr<Exchange> exchange, std::string text) {
  auto& state = *exchange->state;
  // Large messages are parsed and stored one at a time: each costs a few
  // copies of itself on its way to the store.
  const bool large = text.size() >= kLargeMessage;
  if (large) {
    bool entered = co_await state.charge(exchange->connection, exchange->limits.idle_limit, {MessageMemory::Ask::Enter},
                                         exchange->charge.held);
    if (!entered) co_return refused("read", kReadFailed, exchange->ended_text());
    exchange->charge.large_gate = true;
  }
  Admitted admitted;
  // The database writes the stored form of a large message into a page of
  // its own while the frame's buffer still holds the message.
  admitted.store_page = large ? MessageMemory::page_for(text.size()) : 0;
  auto parsed = MessageText::parse(std::move(text));
  if (!parsed) co_return refused("parse", kReadFailed, parsed.error().text());
  admitted.control_id = parsed->control_id();
  common::log::info(kServer, "Received HL7 message",
                    {{"remote_addr", exchange->peer_addr},
                     {"message_type", parsed->message_type()},
                     {"trigger_event", parsed->trigger_event()},
                     {"message_id", admitted.control_id},
                     {"sending_app", parsed->sending_application()},
                     {"sending_facility", parsed->sending_facility()}});
  // The acknowledgement needs only the header; it is built now so that the
  // message can go to the store without a copy and be freed after it.
  admitted.ack = parsed->create_ack().encode();
  admitted.message = std::move(parsed).value();
  co_return std::move(admitted);
}

// 3. Stores the message through the store step, once the budget holds the
// page of a large one, and gives the frame's budget back; the new record's
// id text.
asio::awaitable<common::Result<std::string, ServerError>> store(std::shared_ptr<Exchange> exchange, StoreMessage step,
                                                                MessageText message, std::size_t store_page) {
  if (store_page != 0) {
    auto& state = *exchange->state;
    bool charged = co_await state.charge(exchange->connection, exchange->limits.idle_limit,
                                         {MessageMemory::Ask::Store, store_page}, exchange->charge.held);
    if (!charged) co_return refused("read", kReadFailed, exchange->ended_text());
  }
  // The store is one durable write transaction. The step resumes this task
  // once the commit holding the message has returned; the acknowledgement
  // is written only after that.
  auto start = [step = std::move(step), message = std::move(message), peer_addr = exchange->peer_addr](
                   StoreDone done) mutable { step(std::move(message), peer_addr, std::move(done)); };
  auto stored = co_await runtime::await_completion<StoreOutcome>(std::move(start));
  if (!stored) co_return refused("store", "Failed to enqueue message", stored.error().text());
  broker_metrics().messages_received_total.with_labels({"tcp"}).inc();
  if (common::log::wanted(common::log::Level::Debug)) {
    common::log::debug(kServer, "Message enqueued", {{"queue_id", *stored}, {"remote_addr", exchange->peer_addr}});
  }
  // The budget goes back before the answer: the message is stored.
  exchange->charge.give_back();
  co_return std::move(stored).value();
}

// 4. Answers with the acknowledgement and closes the connection.
asio::awaitable<common::Result<void, ServerError>> answer(std::shared_ptr<Exchange> exchange, std::string ack,
                                                          std::string control_id) {
  auto& connection = *exchange->connection;
  auto sent = co_await write_mllp_message(exchange->connection, std::move(ack), exchange->limits);
  if (!sent) co_return refused("ack", "Failed to send ACK", sent.error().text());
  broker_metrics().tcp_acks_sent_total.with_labels({"AA"}).inc();
  common::log::info(kServer, "Sent ACK response", {{"remote_addr", exchange->peer_addr}, {"message_id", control_id}});
  ::shutdown(connection.descriptor, SHUT_RDWR);
  connection.close();
  co_return common::ok<ServerError>();
}

}  // namespace

namespace detail {

AcceptedSocket::AcceptedSocket(AcceptedSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), protocol_(other.protocol_) {}

AcceptedSocket::~AcceptedSocket() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int AcceptedSocket::release() { return std::exchange(descriptor_, -1); }

}  // namespace detail

std::string ServerError::full_text() const { return cause.empty() ? message : message + ": " + cause; }

std::string peer_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_v4()) {
    // Every connection names its peer: written by hand, as inet_ntop and
    // fmt would.
    char text[sizeof "255.255.255.255:65535"];
    char* out = text;
    const auto bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) *out++ = '.';
      out = std::to_chars(out, std::end(text), bytes[i]).ptr;
    }
    *out++ = ':';
    out = std::to_chars(out, std::end(text), endpoint.port()).ptr;
    return std::string(text, out);
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

MllpServer::MllpServer(std::string host, std::uint16_t port, StoreMessage store, runtime::TaskTracker tracker,
                       MllpLimits limits)
    : host_(std::move(host)), port_(port), store_(std::move(store)), tracker_(std::move(tracker)), limits_(limits) {
  // The memory of large messages, shared with the workers when the host
  // made it; else the intake's own.
  auto memory = limits_.memory ? limits_.memory : std::make_shared<MessageMemory>(limits_.frame_memory_budget);
  limits_.memory = memory;
  limits_.frame_memory_budget = memory->budget();
  // A frame never needs more than the budget can give it.
  limits_.max_frame_content = std::min(limits_.max_frame_content, memory->max_frame_content());
  state_ = std::make_shared<ServerState>(std::move(memory),
                                         limits_.max_connections ? limits_.max_connections : default_max_connections());
}

std::shared_ptr<MllpServer> MllpServer::create(const TcpConfig& config, StoreMessage store,
                                               runtime::TaskTracker tracker, MllpLimits limits) {
  limits.frame_memory_budget = config.frame_memory_budget;
  return std::make_shared<MllpServer>(config.host, config.port, std::move(store), std::move(tracker), limits);
}

std::size_t MllpServer::max_connections() const { return state_->max_connections; }

std::size_t MllpServer::frame_memory_in_use() const { return state_->memory->in_use(); }

const std::shared_ptr<MessageMemory>& MllpServer::memory() const { return state_->memory; }

std::size_t default_max_connections() {
  rlimit limit{};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) soft = limit.rlim_cur;
  if (limit.rlim_cur == RLIM_INFINITY) soft = 1u << 20;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(64, soft > kDescriptorReserve ? soft - kDescriptorReserve : 0));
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

// With the runtime's lanes every lane accepts on the one listening socket,
// each through a descriptor of its own in its own reactor, and serves each
// connection it accepts from its accept to its answer, so no lane hands
// connections to the others and accepts spread over the lanes. Without lanes
// (a bare io_context) the accept loop and each connection run on a strand
// of their own. Either way the stop callbacks they post never race their
// own use of the listener or the socket.
asio::awaitable<void> MllpServer::serve(std::shared_ptr<MllpServer> server, tcp::acceptor acceptor,
                                        runtime::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  // The stop closes the listeners (each loop's own callback) and ends the
  // open connections that still wait for their frames.
  auto registration = stop.on_fire([state = server->state_] { state->stop_all(); });
  auto* lanes = runtime::lanes_for(executor);
  error_code error;
  const auto protocol = acceptor.local_endpoint(error).protocol();
  AcceptedSocket listening(acceptor.release(error), protocol);
  if (!lanes) {
    auto strand = asio::make_strand(runtime::unstranded(executor));
    auto body = accept_loop(std::move(server), std::move(listening), std::move(stop), nullptr);
    co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
    co_return;
  }
  // Short of descriptors, fewer lanes accept.
  const int shared = listening.descriptor();
  std::vector<AcceptedSocket> listeners;
  listeners.push_back(std::move(listening));
  for (std::size_t lane = 1; lane < lanes->size(); ++lane) {
    const int own = ::fcntl(shared, F_DUPFD_CLOEXEC, 0);
    if (own < 0) break;
    listeners.emplace_back(own, protocol);
  }
  auto turns = std::make_shared<AcceptTurns>(*lanes, listeners.size());
  using Loop = decltype(asio::co_spawn(lanes->executor(0), accept_loop(server, std::move(listeners[0]), stop, turns),
                                       asio::deferred));
  std::vector<Loop> loops;
  for (std::size_t lane = 0; lane < listeners.size(); ++lane) {
    loops.push_back(asio::co_spawn(lanes->executor(lane), accept_loop(server, std::move(listeners[lane]), stop, turns),
                                   asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(loops))
                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, failures] = co_await std::move(group);
  (void)order;
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

asio::awaitable<void> MllpServer::accept_loop(std::shared_ptr<MllpServer> server, AcceptedSocket listening,
                                              runtime::StopSignal stop, std::shared_ptr<detail::AcceptTurns> turns) {
  auto executor = co_await asio::this_coro::executor;
  auto* lanes = runtime::lanes_for(executor);
  const auto lane = turns ? lanes->lane_of(executor) : std::nullopt;
  const auto protocol = listening.protocol();
  auto listener = std::make_shared<LoopListener>(std::move(listening), executor);
  auto registration = stop.on_fire([listener, executor, turns, lane] {
    asio::post(executor, [listener, turns, lane] {
      listener->close();
      if (lane) turns->wake[*lane].cancel();
    });
  });
  auto& state = *server->state_;
  // Connections already waiting are taken without a wait while there are
  // some: the listening socket does not block (its descriptors on the other
  // lanes share that setting).
  if (const int flags = ::fcntl(listener->descriptor, F_GETFL); flags >= 0) {
    (void)::fcntl(listener->descriptor, F_SETFL, flags | O_NONBLOCK);
  }
  while (!stop.fired()) {
    const bool holder = !lane || turns->holds[*lane];
    if (!holder) {
      if (!turns->offered[*lane]) {
        auto& wake = turns->wake[*lane];
        wake.expires_at(asio::steady_timer::time_point::max());
        auto [wake_error] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)wake_error;
        continue;
      }
      turns->offered[*lane] = 0;
    }
    int accepted = ::accept4(listener->descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      error_code error = last_error();
      if (would_block(error) && !holder) continue;
      if (would_block(error)) {
        // The stop closes the listener, which ends this wait.
        if (auto* watched = listener->watch(error)) {
          auto [wait_error] =
              co_await watched->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
          (void)wait_error;
          continue;
        }
      }
      // A peer that gave up while waiting in the queue is no failure.
      if (error == asio::error::interrupted || error == asio::error::connection_aborted || error.value() == EPROTO) {
        continue;
      }
      // Out of descriptors or buffers the next accept fails at once; a short
      // pause lets connections end instead of spinning a thread. Every lane
      // meets the shortage at once, and the first logs it.
      std::chrono::nanoseconds left{};
      const bool shortage = out_of_resources(error);
      if (!shortage || state.pause_accepts(server->limits_.accept_pause, left)) {
        common::log::error(kServer, "Failed to accept connection", {{"error", error.message()}});
      }
      if (shortage && !co_await stop.sleep_for(left)) break;
      continue;
    }
    AcceptedSocket stream(accepted, protocol);
    if (lane && holder && AcceptTurns::pass_on(turns, *lane)) listener->unwatch();
    // The peer's address, which a peer already gone (reset while it waited
    // in the queue) no longer has: closing the stream is all there is to do.
    tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(accepted, peer.data(), &length) != 0) continue;
    peer.resize(length);
    broker_metrics().tcp_connections_total.with_labels({"accepted"}).inc();
    // At the cap, the connection that has waited longest for its peer makes
    // room: a new sender is always served.
    if (auto victim = state.eviction_victim()) {
      broker_metrics().tcp_connections_total.with_labels({"evicted"}).inc();
      asio::post(victim->executor, [victim] {
        victim->evicted = true;
        victim->cancel();
        victim->budget_wait.cancel();
      });
    }
    // A closed tracker means the broker is stopping: the stream closes unanswered.
    auto task = connection_task(server, std::move(stream), peer_address_text(peer), stop);
    if (lane) {
      task = then_offer_turn(std::move(task), turns, *lane);
      (void)runtime::spawn_on_lane(*lanes, *lane, server->tracker_, "mllp connection", std::move(task));
    } else {
      (void)runtime::spawn(executor, server->tracker_, "mllp connection", std::move(task));
    }
  }
  listener->close();
}

asio::awaitable<common::Result<void, ServerError>> MllpServer::run(std::shared_ptr<MllpServer> server,
                                                                   runtime::StopSignal stop) {
  auto bound = co_await bind(server);
  if (!bound) co_return common::unexpected(std::move(bound).error());
  co_await serve(server, std::move(bound).value(), stop);
  co_return common::ok<ServerError>();
}

asio::awaitable<void> MllpServer::connection_task(std::shared_ptr<MllpServer> server, AcceptedSocket stream,
                                                  std::string peer_addr, runtime::StopSignal stop) {
  GaugeGuard active(broker_metrics().tcp_connections_active);
  auto result = co_await handle_connection(server, std::move(stream), peer_addr, stop);
  if (!result) {
    common::log::error(kServer, "Connection handler error",
                       {{"remote_addr", peer_addr}, {"error", result.error().text()}});
  }
}

asio::awaitable<common::Result<void, ServerError>> MllpServer::handle_connection(std::shared_ptr<MllpServer> server,
                                                                                 AcceptedSocket stream,
                                                                                 std::string peer_addr,
                                                                                 runtime::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  auto body = handle_on_strand(std::move(server), std::move(stream), std::move(peer_addr), std::move(stop));
  // A task spawned by the accept loop already runs on a lane or a strand of
  // its own.
  auto* lanes = runtime::lanes_for(executor);
  if (runtime::unstranded(executor) != executor || (lanes && lanes->lane_of(executor))) {
    co_return co_await std::move(body);
  }
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

asio::awaitable<common::Result<void, ServerError>> MllpServer::handle_on_strand(std::shared_ptr<MllpServer> server,
                                                                                AcceptedSocket stream,
                                                                                std::string peer_addr,
                                                                                runtime::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  // Reads and the answer are tried at once and never block the thread (the
  // socket was accepted not to block); what cannot be done yet is awaited.
  auto connection = std::make_shared<Connection>(std::move(stream), executor);
  auto state = server->state_;
  const auto id = state->enter(connection);
  struct Leave {
    Leave(std::shared_ptr<ServerState> s, std::uint64_t i, std::shared_ptr<Connection> c)
        : state(std::move(s)), id(i), connection(std::move(c)) {}
    ~Leave() {
      connection->finish();
      state->leave(id);
    }
    std::shared_ptr<ServerState> state;
    std::uint64_t id;
    std::shared_ptr<Connection> connection;
  } leave(state, id, connection);
  // The stop reaches the connections in the registry (`serve`); one that
  // entered after it stops here.
  if (stop.fired()) ServerState::stop(connection);
  if (common::log::wanted(common::log::Level::Debug)) {
    common::log::debug(kServer, "Accepted new connection", {{"remote_addr", peer_addr}});
  }

  auto exchange = std::make_shared<Exchange>(connection, state, server->limits_, peer_addr);
  // One series per listener, whatever the number of connections.
  Counter bytes_received = broker_metrics().tcp_bytes_received_total.with_labels({server->listen_address()});
  auto text = co_await read_frame(exchange, bytes_received);
  if (!text) co_return common::unexpected(std::move(text).error());
  auto admitted = co_await admit(exchange, std::move(text).value());
  if (!admitted) co_return common::unexpected(std::move(admitted).error());
  auto stored = co_await store(exchange, server->store_, std::move(admitted->message), admitted->store_page);
  if (!stored) co_return common::unexpected(std::move(stored).error());
  co_return co_await answer(exchange, std::move(admitted->ack), std::move(admitted->control_id));
}

}  // namespace zendra::server
