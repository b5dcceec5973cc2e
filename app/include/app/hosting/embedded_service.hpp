// The embedded broker: the whole broker run as tasks of this process.
//
// `EmbeddedZendraService` is the handle of one embedded broker. `start` runs
// the pre-flight checks, spawns the run task and returns only once the run
// task has opened the queue and bound every enabled listener (MLLP and HTTP
// API), or with the failure that stopped it; a broker that reports "ready"
// is therefore really reachable. `stop` fires the run task's stop signal and
// waits for it, bounded (10 s by default).
//
// The run task (`run_embedded_broker`) brings the parts up in a fixed order:
// metrics and the uptime ticker, the message queue, the sinks, the worker
// pool, the MLLP server, the folder watcher, the HTTP API. When its stop
// signal fires it stops them all and waits, bounded (30 s by default), for
// them and for every task that still holds the queue (connection, file and
// worker tasks, API requests), so that the database is closed when the run
// task ends. Deliveries still under way at that bound are abandoned: their
// requests are cancelled and their records go back to Pending, to be
// delivered after the next start, so a receiver that does not answer (a
// sink's time-out may be of any length) never keeps the database open; the
// rest of the stop then gets a few seconds more (5 s by default). A part
// that does not end even then is left to finish on its own and a warning
// says so.
//
// Log events carry the target "app_lib::embedded_service".
//
// Thread-safety: `start` and `stop` are awaited on the broker's runtime by
// one owner at a time (the caller holds the service exclusively and keeps it
// alive until the awaited call completes). Everything the run task shares
// with its parts is reference counted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "zendra/config.hpp"
#include "zendra/runtime.hpp"

namespace app {

struct EmbeddedServiceTimings {
  // How long `start` waits for the queue to open and the listeners to bind.
  // Opening a queue whose file needs a full repair takes the longest.
  std::chrono::milliseconds ready_limit{60'000};
  // How long `stop` waits for the run task.
  std::chrono::milliseconds stop_limit{10'000};
  // How long the run task waits for its parts after the stop signal; at
  // its end, the deliveries still under way are abandoned.
  std::chrono::milliseconds parts_stop_limit{30'000};
  // How long the run task then waits for the workers to end and the queue
  // to close. Shorter than `stop_limit`, so that a process that waits
  // `stop_limit` and then `parts_stop_limit` for the queue sees it closed.
  std::chrono::milliseconds abandon_limit{5'000};
  // The interval of the uptime gauge.
  std::chrono::milliseconds uptime_interval{10'000};
};

// The ports the listeners of a started broker are bound to (the configured
// ones, or the system's choice for port 0); absent for a disabled listener.
struct ListeningPorts {
  std::optional<std::uint16_t> tcp;
  std::optional<std::uint16_t> api;
};

// What the run task reports to `start` once its listeners are up (or it
// failed), and the signal that it has ended. Shared between the service and
// its run task.
struct RunTaskLink;

class EmbeddedZendraService {
 public:
  explicit EmbeddedZendraService(zendra::Config config, EmbeddedServiceTimings timings = {});
  EmbeddedZendraService(const EmbeddedZendraService&) = delete;
  EmbeddedZendraService& operator=(const EmbeddedZendraService&) = delete;
  // Releasing a running service logs a warning and acts as its stop signal;
  // the run task then shuts down with nobody waiting for it.
  ~EmbeddedZendraService();

  const zendra::Config& config() const { return config_; }
  // True from a successful start until the next stop.
  bool running() const { return shutdown_sender_.has_value() || task_handle_.has_value(); }
  // The bound ports after a successful start.
  const ListeningPorts& listening() const { return listening_; }
  // Fires once the last run task's queue, and with it the database, is
  // closed: after every holder let go, which may be later than the end of
  // `stop` when a part did not end within the limits. The last run task is
  // also that of a failed start, whose stop may outlast the start; an
  // earlier run whose queue was still open then counts too. A process that
  // is about to exit waits on it, so the next start needs no repair, and
  // the database reset waits on it before it deletes the file.
  const std::optional<zendra::runtime::StopSignal>& queue_released() const { return queue_released_; }
  const EmbeddedServiceTimings& timings() const { return timings_; }

  // Pre-flight checks, then the run task; success once the queue is open
  // and the enabled listeners are bound. A failure stops what the run task
  // had started and leaves the service not running. When the failure came
  // from the run task, that task may still be stopping (and hold its queue)
  // when `start` returns: `queue_released` is then its signal, and the next
  // `stop` waits for it.
  boost::asio::awaitable<common::Result<void>> start();

  // Signals the run task and waits for it at most `stop_limit` (also for
  // the run task of a failed start that had not ended). Never fails.
  boost::asio::awaitable<void> stop();

 private:
  zendra::Config config_;
  EmbeddedServiceTimings timings_;
  // The run task's stop signal: fired by `stop` (and by the destructor).
  std::optional<zendra::runtime::StopSignal> shutdown_sender_;
  // Fires when the run task has ended: its join handle.
  std::optional<zendra::runtime::StopSignal> task_handle_;
  // The join handle of a failed start's run task that had not ended when
  // the start returned; it does not make the service running.
  std::optional<zendra::runtime::StopSignal> failed_run_;
  ListeningPorts listening_;
  std::optional<zendra::runtime::StopSignal> queue_released_;
};

// The run task's body: starts the parts in order, waits for `stop`, stops
// them. An error when the queue cannot be opened. When `link` is given, the
// task reports to it whether the queue and listeners came up.
boost::asio::awaitable<common::Result<void>> run_embedded_broker(zendra::Config config,
                                                                 zendra::runtime::StopSignal stop,
                                                                 std::shared_ptr<RunTaskLink> link = nullptr,
                                                                 EmbeddedServiceTimings timings = {});

// The spawned task: `run_embedded_broker`, logging its failure as
// "Embedded Zendra service error: {error}".
boost::asio::awaitable<void> embedded_broker_task(zendra::Config config, zendra::runtime::StopSignal stop,
                                                  std::shared_ptr<RunTaskLink> link, EmbeddedServiceTimings timings);

// Sets the uptime gauge to the whole seconds since `start` at once and then
// every `interval`, until `cancel` fires.
boost::asio::awaitable<void> update_uptime_metric(std::chrono::steady_clock::time_point start,
                                                  zendra::runtime::StopSignal cancel,
                                                  std::chrono::milliseconds interval);

// "Some(\"{path}\")" with each backslash doubled, or "None": how the
// database folder appears in the start-up log.
std::string database_dir_debug_text(const std::optional<std::filesystem::path>& dir);

}  // namespace app
