#include "app/hosting/embedded_service.hpp"

#include <malloc.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/hosting/config_bootstrap.hpp"
#include "common/log.hpp"
#include "platform/dirs.hpp"
#include "zendra/api/api.hpp"
#include "zendra/api/handlers.hpp"
#include "zendra/api/queue_service.hpp"
#include "zendra/intake/mllp_store.hpp"
#include "zendra/memory.hpp"
#include "zendra/metrics.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/server/server.hpp"
#include "zendra/watcher/watcher.hpp"
#include "zendra/worker/pool.hpp"
#include "zendra/worker/sinks.hpp"

namespace app {

namespace asio = boost::asio;
namespace log = common::log;
namespace rt = zendra::runtime;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct RunTaskLink {
  // Fired once `outcome` is set: the queue is open and every enabled
  // listener is bound, or the first of those steps failed.
  rt::StopSignal reported;
  // Fired when the run task has ended.
  rt::StopSignal finished;
  // Fired when the queue was closed (or never opened and the task ended).
  rt::StopSignal queue_closed;

  std::mutex mutex;
  std::optional<common::Result<void>> outcome;  // guarded by mutex
  ListeningPorts ports;                         // guarded by mutex

  void report(common::Result<void> result, ListeningPorts bound = {}) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = std::move(result);
      ports = bound;
    }
    reported.fire();
  }
};

namespace {

constexpr std::string_view kTarget = kEmbeddedServiceTarget;

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

std::string address(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

std::string seconds_text(milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Fires a signal when destroyed: the run task's join handle fires however
// the task's frame ends (returned, threw, or destroyed unrun with the
// runtime).
class FireOnExit {
 public:
  explicit FireOnExit(rt::StopSignal signal) : signal_(std::move(signal)) {}
  // A moved-from guard fires nothing: an optional keeps its moved-from value.
  FireOnExit(FireOnExit&& other) noexcept : signal_(std::exchange(other.signal_, std::nullopt)) {}
  FireOnExit(const FireOnExit&) = delete;
  FireOnExit& operator=(const FireOnExit&) = delete;
  FireOnExit& operator=(FireOnExit&&) = delete;
  ~FireOnExit() {
    if (signal_) signal_->fire();
  }

 private:
  std::optional<rt::StopSignal> signal_;
};

// One part of the running broker: its stop signal and its join handle.
struct Part {
  std::string name;
  rt::StopSignal stop;
  rt::StopSignal done;
};

// Runs `body` and fires `done` when it ends, however it ends.
asio::awaitable<void> part_task(asio::awaitable<void> body, FireOnExit done) {
  // Locals end in reverse order: the body's frame (and what it holds, such
  // as the queue) is destroyed before `done` fires.
  auto fire_last = std::move(done);
  auto work = std::move(body);
  co_await std::move(work);
}

asio::awaitable<void> worker_pool_part(std::shared_ptr<zendra::worker::WorkerPool> pool, rt::StopSignal stop,
                                       rt::StopSignal abandon) {
  co_await zendra::worker::WorkerPool::start(std::move(pool), std::move(stop), std::move(abandon));
}

asio::awaitable<void> mllp_part(std::shared_ptr<zendra::server::MllpServer> server, asio::ip::tcp::acceptor acceptor,
                                rt::StopSignal stop) {
  co_await zendra::server::MllpServer::serve(std::move(server), std::move(acceptor), std::move(stop));
}

asio::awaitable<void> watcher_part(std::shared_ptr<zendra::watcher::FileWatcher> watcher, std::string dir,
                                   rt::StopSignal stop) {
  auto result = co_await zendra::watcher::FileWatcher::run(std::move(watcher), std::move(stop));
  if (!result)
    log::error(kTarget,
               "File watcher failed for '" + dir + "': " + result.error().text() + ". Check directory permissions.");
}

asio::awaitable<void> api_part(std::shared_ptr<zendra::api::ApiServer> server, rt::StopSignal stop) {
  co_await server->run(std::move(stop));
}

// Starts `body` as a part of the broker; the part is its stop signal and
// join handle.
Part start_part(const asio::any_io_executor& executor, std::string name, rt::StopSignal stop,
                asio::awaitable<void> body) {
  Part part{std::move(name), std::move(stop), rt::StopSignal()};
  auto task = part_task(std::move(body), FireOnExit(part.done));
  rt::spawn(executor, part.name, std::move(task));
  return part;
}

// Creates the watch folder (0700, with its missing parents).
common::Result<void> create_watch_dir(const std::filesystem::path& dir) { return platform::create_private_dirs(dir); }

// Waits until `signal` fires or `deadline` passes; true when it fired.
asio::awaitable<bool> wait_until(rt::StopSignal signal, steady_clock::time_point deadline) {
  auto now = steady_clock::now();
  if (signal.fired()) co_return true;
  if (now >= deadline) co_return false;
  bool timed_out = co_await signal.sleep_for(deadline - now);
  co_return !timed_out || signal.fired();
}

// A signal that fires once `earlier` (when given) and `latest` have both
// fired. The queue of a failed start's run may still be open when the next
// start spawns another run, and that run's start may fail too (the file is
// still locked): the service's queue-released signal then waits for both.
rt::StopSignal once_both_fired(const asio::any_io_executor& executor, const std::optional<rt::StopSignal>& earlier,
                               rt::StopSignal latest) {
  if (!earlier || earlier->fired()) return latest;
  rt::StopSignal both;
  auto wait_both = [](rt::StopSignal first, rt::StopSignal second, rt::StopSignal done) -> asio::awaitable<void> {
    co_await first.wait();
    co_await second.wait();
    done.fire();
  };
  rt::spawn(executor, "queue_released", wait_both(*earlier, std::move(latest), both));
  return both;
}

}  // namespace

std::string database_dir_debug_text(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return "None";
  std::string text = "Some(\"";
  for (char c : dir->string()) {
    if (c == '\\') text += '\\';
    text += c;
  }
  text += "\")";
  return text;
}

asio::awaitable<void> update_uptime_metric(steady_clock::time_point start, rt::StopSignal cancel,
                                           milliseconds interval) {
  while (!cancel.fired()) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - start);
    zendra::set_service_uptime(static_cast<std::uint64_t>(elapsed.count()));
    bool whole_pause = co_await cancel.sleep_for(interval);
    if (!whole_pause) break;
  }
}

namespace {

// What the start leaves running, for the stop to end.
struct RunningBroker {
  std::shared_ptr<zendra::MessageQueue> queue;
  // Every task that holds the queue.
  rt::TaskTracker holders;
  // Fired when the last holder has let go of the queue.
  rt::StopSignal queue_closed;
  rt::StopSignal ticker_cancel;
  // Fired at the stop's bound: the deliveries still under way are abandoned.
  rt::StopSignal abandon_deliveries;
  std::vector<Part> parts;
  std::shared_ptr<zendra::api::ApiServer> api_server;
};

// Blocks of a mebibyte or more (frames being read, large records and the
// engine's pages for them) come straight from the kernel and go back to it
// when freed. Left to itself the allocator raises that threshold after the
// first such block is freed and serves the next ones from its heaps, which
// keep the memory long after the message has gone. Set by every program
// that runs the broker (the headless one and the desktop application).
void return_large_blocks_when_freed() { (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

// ---- the steps of the start, in their order ----------------------------------

void start_metrics() {
  zendra::init_metrics();
  log::info(kTarget, "📊 Metrics initialized");
}

void start_uptime_ticker(const asio::any_io_executor& executor, rt::StopSignal cancel, milliseconds interval) {
  auto ticker = update_uptime_metric(steady_clock::now(), std::move(cancel), interval);
  rt::spawn(executor, "uptime_ticker", std::move(ticker));
}

// Opens the queue on the blocking pool. Every holder shares the handle
// returned; when the last one lets go, its deleter closes the queue (and
// with it the database) and fires `queue_closed`, which the stop awaits.
asio::awaitable<common::Result<std::shared_ptr<zendra::MessageQueue>>> open_queue(zendra::LumoConfig lumo,
                                                                                  std::uint32_t max_attempts,
                                                                                  rt::StopSignal queue_closed) {
  log::info(kTarget, "Initializing message queue with lumo...");
  log::info(kTarget, "  Database directory: " + database_dir_debug_text(lumo.data_dir));
  auto open = [lumo = std::move(lumo), max_attempts] { return zendra::MessageQueue::create(lumo, max_attempts); };
  auto created = co_await rt::run_blocking(std::move(open));
  if (!created) {
    co_return fail("Failed to initialize message queue database: " + created.error().text() +
                   ". Check database directory permissions and disk space.");
  }
  auto opened = std::move(created).value();
  auto* raw = opened.get();
  std::shared_ptr<zendra::MessageQueue> queue(raw, [opened, queue_closed](zendra::MessageQueue*) mutable {
    opened.reset();
    queue_closed.fire();
  });
  log::info(kTarget, "✓ Message queue initialized");
  co_return queue;
}

std::vector<std::shared_ptr<zendra::worker::MessageSink>> configure_sinks(
    const std::vector<zendra::SinkConfig>& sinks) {
  log::info(kTarget, "Configuring message sinks...");
  auto made = zendra::worker::create_sinks(sinks);
  log::info(kTarget, "✓ " + std::to_string(made.size()) + " sinks configured");
  return made;
}

// What the parts share: the runtime, the queue, the tracker that every task
// holding the queue enters (worker, connection and file tasks, so that the
// stop can wait for the last holder), and the one budget that bounds what
// large messages hold together, with its gate of large messages, in the
// MLLP intake, the folder intake, the workers and the API's reads alike.
struct PartsShare {
  asio::any_io_executor executor;
  std::shared_ptr<zendra::MessageQueue> queue;
  rt::TaskTracker holders;
  std::shared_ptr<zendra::MessageMemory> memory;
};

Part start_worker_pool(const PartsShare& share, std::vector<std::shared_ptr<zendra::worker::MessageSink>> sinks,
                       const std::optional<zendra::MshOverrides>& msh_overrides, const zendra::WorkerConfig& workers,
                       rt::StopSignal abandon) {
  std::optional<zendra::MshOverrides> overrides;
  if (msh_overrides) overrides = msh_overrides->copy();
  auto pool =
      std::make_shared<zendra::worker::WorkerPool>(std::move(sinks), std::move(overrides), share.queue, workers.count,
                                                   share.holders, zendra::worker::WorkerTiming{}, share.memory);
  rt::StopSignal stop;
  auto part =
      start_part(share.executor, "worker_pool", stop, worker_pool_part(std::move(pool), stop, std::move(abandon)));
  log::info(kTarget, "👷 Worker pool started with " + std::to_string(workers.count) + " threads");
  return part;
}

// A listener's part and the port it is bound to.
struct ListenerPart {
  Part part;
  std::uint16_t port = 0;
};

// Binds the MLLP listener before its serving task starts, so that "listening"
// is logged only after a real bind. A failed bind is logged and returned.
asio::awaitable<common::Result<ListenerPart>> start_mllp_server(PartsShare share, zendra::TcpConfig tcp) {
  const std::string addr = address(tcp.host, tcp.port);
  log::info(kTarget, "Starting TCP server on " + addr + "...");
  zendra::server::MllpLimits limits;
  limits.memory = share.memory;
  auto server = zendra::server::MllpServer::create(tcp, zendra::mllp_store(share.queue), share.holders, limits);
  auto bound = co_await zendra::server::MllpServer::bind(server);
  if (!bound) {
    std::string text = "TCP server failed on " + addr + ": " + bound.error().full_text() +
                       ". Check if port is available or firewall is blocking.";
    log::error(kTarget, text);
    co_return fail(std::move(text));
  }
  boost::system::error_code ignored;
  const std::uint16_t port = bound->local_endpoint(ignored).port();
  rt::StopSignal stop;
  auto part = start_part(share.executor, "mllp_server", stop, mllp_part(std::move(server), std::move(*bound), stop));
  log::info(kTarget, "✓ TCP server listening on " + addr);
  co_return ListenerPart{std::move(part), port};
}

// Creates a missing watch folder first; a folder that cannot be created only
// disables the folder intake (no part then).
asio::awaitable<std::optional<Part>> start_file_watcher(PartsShare share, zendra::WatcherConfig watcher) {
  const std::filesystem::path dir = *watcher.directory;
  const std::string shown = dir.string();
  log::info(kTarget, "Starting file watcher for: " + shown);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    log::warn(kTarget, "Watch directory does not exist, attempting to create: " + shown);
    auto create = [dir] { return create_watch_dir(dir); };
    auto made = co_await rt::run_blocking(std::move(create));
    if (!made) {
      log::error(kTarget, "Failed to create watch directory '" + shown + "': " + made.error().text() +
                              ". File watcher will be disabled.");
      co_return std::nullopt;
    }
    log::info(kTarget, "✓ Created watch directory: " + shown);
  }
  auto file_watcher = zendra::watcher::FileWatcher::create(watcher, share.queue, share.holders, share.memory);
  rt::StopSignal stop;
  auto part = start_part(share.executor, "file_watcher", stop, watcher_part(std::move(file_watcher), shown, stop));
  log::info(kTarget, "✓ File watcher monitoring: " + shown);
  co_return part;
}

// The HTTP API's part, its server (the stop waits for its connections) and
// its bound port.
struct ApiPart {
  ListenerPart listener;
  std::shared_ptr<zendra::api::ApiServer> server;
};

// Binds the API on the blocking pool before its serving task starts. A
// failed bind is logged and returned.
asio::awaitable<common::Result<ApiPart>> start_http_api(PartsShare share, zendra::ApiConfig api) {
  const std::string addr = address(api.host, api.port);
  log::info(kTarget, "Starting REST API on " + addr + "...");
  zendra::api::ApiServerOptions options;
  options.host = api.host;
  options.port = api.port;
  options.memory = share.memory;
  auto service = zendra::api::make_queue_service(share.queue);
  auto bind = [executor = share.executor, options, service] {
    return zendra::api::ApiServer::bind(executor, options, service);
  };
  auto bound = co_await rt::run_blocking(std::move(bind));
  if (!bound) {
    std::string text = "REST API failed on " + addr + ": " + bound.error().text() +
                       ". Check if port is available or firewall is blocking.";
    log::error(kTarget, text);
    co_return fail(std::move(text));
  }
  auto server = std::move(bound).value();
  rt::StopSignal stop;
  auto part = start_part(share.executor, "rest_api", stop, api_part(server, stop));
  log::info(kTarget, "✓ REST API listening on http://" + addr);
  co_return ApiPart{ListenerPart{std::move(part), server->local_port()}, server};
}

// Tells `start` the outcome: ready with the bound ports, or the first
// listener that failed. After a failure the caller stops this task, and the
// parts that did start are stopped in the same orderly way as at a normal
// stop.
void report_start(RunTaskLink& link, const std::optional<common::Error>& first_failure, ListeningPorts ports) {
  if (first_failure) {
    link.report(common::unexpected(*first_failure));
    return;
  }
  log::info(kTarget, "✅ Embedded Zendra is ready and processing messages");
  link.report(common::ok(), ports);
}

// Brings the broker up step by step, in the fixed order, and reports to
// `link` once the queue is open and the enabled listeners are bound. A queue
// that does not open ends the start (nothing but the ticker had started, and
// it is cancelled); a listener that fails to bind is reported while the
// parts already started keep running, so that the caller's stop ends them.
asio::awaitable<common::Result<RunningBroker>> start_embedded_parts(zendra::Config config,
                                                                    std::shared_ptr<RunTaskLink> link,
                                                                    EmbeddedServiceTimings timings) {
  auto executor = rt::unstranded(co_await asio::this_coro::executor);
  RunningBroker broker;
  broker.queue_closed = link->queue_closed;

  return_large_blocks_when_freed();
  start_metrics();
  start_uptime_ticker(executor, broker.ticker_cancel, timings.uptime_interval);
  log::info(kTarget, std::string("🚀 Zendra v") + zendra::api::kVersion + " starting (embedded)");

  auto queue = co_await open_queue(config.lumo, config.workers.max_attempts, broker.queue_closed);
  if (!queue) {
    broker.ticker_cancel.fire();
    broker.queue_closed.fire();
    link->report(common::unexpected(queue.error()));
    co_return common::unexpected(queue.error());
  }
  broker.queue = std::move(*queue);
  const PartsShare share{executor, broker.queue, broker.holders,
                         std::make_shared<zendra::MessageMemory>(config.tcp.frame_memory_budget)};

  auto sinks = configure_sinks(config.sinks);
  broker.parts.push_back(
      start_worker_pool(share, std::move(sinks), config.msh_overrides, config.workers, broker.abandon_deliveries));

  std::optional<common::Error> first_failure;
  ListeningPorts ports;
  if (config.tcp.enabled) {
    auto mllp = co_await start_mllp_server(share, config.tcp);
    if (mllp) {
      ports.tcp = mllp->port;
      broker.parts.push_back(std::move(mllp->part));
    } else {
      first_failure = mllp.error();
    }
  }
  if (config.watcher.enabled && config.watcher.directory) {
    auto watcher = co_await start_file_watcher(share, config.watcher);
    if (watcher) broker.parts.push_back(std::move(*watcher));
  }
  if (config.api.enabled) {
    auto api = co_await start_http_api(share, config.api);
    if (api) {
      ports.api = api->listener.port;
      broker.parts.push_back(std::move(api->listener.part));
      broker.api_server = std::move(api->server);
    } else if (!first_failure) {
      first_failure = api.error();
    }
  }

  report_start(*link, first_failure, ports);
  co_return std::move(broker);
}

// Stops the parts and the ticker and waits for the parts, for every task
// that holds the queue and for the API's connections, then lets go of the
// queue and waits for it to close. Deliveries and requests under way get
// `parts_stop_limit`; the deliveries still under way then are abandoned
// (their requests cancelled, their records back to Pending), and the rest
// of the stop gets `abandon_limit` more, whatever the sinks' time-outs. True
// when everything stopped in time.
asio::awaitable<bool> stop_embedded_parts(RunningBroker broker, EmbeddedServiceTimings timings) {
  const auto bound = steady_clock::now() + timings.parts_stop_limit;
  const auto deadline = bound + timings.abandon_limit;
  for (const auto& part : broker.parts) part.stop.fire();
  broker.ticker_cancel.fire();

  bool in_time = true;
  for (const auto& part : broker.parts) {
    bool ended = co_await wait_until(part.done, bound);
    in_time = in_time && ended;
  }
  // A worker's delivery may wait for its receiver up to the sink's time-out,
  // which has no upper limit: at the bound it is given up, so that the
  // database closes within the stop's bound.
  if (!in_time) broker.abandon_deliveries.fire();
  bool all_stopped = true;
  for (const auto& part : broker.parts) {
    bool ended = co_await wait_until(part.done, deadline);
    all_stopped = all_stopped && ended;
  }
  // The parts' own tasks (connections, files, workers, API requests) hold
  // the queue too; the database closes only after the last of them.
  broker.holders.close();
  {
    auto now = steady_clock::now();
    auto left = deadline > now ? deadline - now : steady_clock::duration::zero();
    bool idle = co_await broker.holders.wait_idle(left);
    all_stopped = all_stopped && idle;
  }
  if (broker.api_server) {
    auto now = steady_clock::now();
    auto left = deadline > now ? deadline - now : steady_clock::duration::zero();
    auto wait_closed = [api_server = broker.api_server, left] { return api_server->wait_connections_closed(left); };
    bool closed = co_await rt::run_blocking(std::move(wait_closed));
    all_stopped = all_stopped && closed;
    broker.api_server.reset();
  }
  broker.parts.clear();
  broker.queue.reset();
  // Detached pieces of the parts (an accept loop ending after its listener
  // closed) may let go of the queue a moment after their part ended.
  bool closed = co_await wait_until(broker.queue_closed, deadline);

  co_return all_stopped&& closed;
}

}  // namespace

asio::awaitable<common::Result<void>> run_embedded_broker(zendra::Config config, rt::StopSignal stop,
                                                          std::shared_ptr<RunTaskLink> link,
                                                          EmbeddedServiceTimings timings) {
  if (!link) link = std::make_shared<RunTaskLink>();
  auto started = co_await start_embedded_parts(std::move(config), link, timings);
  if (!started) co_return common::unexpected(started.error());

  co_await stop.wait();
  log::info(kTarget, "🛑 Shutdown signal received, stopping embedded services...");
  bool all_stopped = co_await stop_embedded_parts(std::move(started).value(), timings);

  if (all_stopped) {
    log::info(kTarget, "All embedded services stopped successfully");
  } else {
    log::warn(kTarget, "Some embedded services did not stop within timeout");
  }
  log::info(kTarget, "👋 Embedded Zendra shutdown complete");
  co_return common::ok();
}

namespace {

asio::awaitable<void> run_task_body(zendra::Config config, rt::StopSignal stop, std::shared_ptr<RunTaskLink> link,
                                    EmbeddedServiceTimings timings) {
  auto result = co_await run_embedded_broker(std::move(config), std::move(stop), link, timings);
  if (!result) log::error(kTarget, "Embedded Zendra service error: " + result.error().text());
}

}  // namespace

asio::awaitable<void> embedded_broker_task(zendra::Config config, rt::StopSignal stop,
                                           std::shared_ptr<RunTaskLink> link, EmbeddedServiceTimings timings) {
  if (!link) link = std::make_shared<RunTaskLink>();
  // The join handle fires when the body's frame, and with it the last
  // reference of the run task to the queue, is gone.
  auto body = run_task_body(std::move(config), std::move(stop), link, timings);
  FireOnExit done(link->finished);
  co_await part_task(std::move(body), std::move(done));
}

EmbeddedZendraService::EmbeddedZendraService(zendra::Config config, EmbeddedServiceTimings timings)
    : config_(std::move(config)), timings_(timings) {}

EmbeddedZendraService::~EmbeddedZendraService() {
  if (!running()) return;
  log::warn(kTarget, "EmbeddedZendraService dropped without proper shutdown");
  if (shutdown_sender_) shutdown_sender_->fire();
}

asio::awaitable<common::Result<void>> EmbeddedZendraService::start() {
  log::info(kTarget, "Starting embedded Zendra service");
  // The probes make blocking socket and file calls.
  auto run_checks = [config = config_] { return preflight_checks(config); };
  auto checks = co_await rt::run_blocking(std::move(run_checks));
  if (!checks) co_return checks;

  // A run task of an earlier start is ended by its signal.
  if (shutdown_sender_) shutdown_sender_->fire();
  shutdown_sender_.reset();
  task_handle_.reset();

  auto executor = rt::unstranded(co_await asio::this_coro::executor);
  rt::StopSignal stop;
  auto link = std::make_shared<RunTaskLink>();
  {
    auto task = embedded_broker_task(config_, stop, link, timings_);
    rt::spawn(executor, "embedded_broker", std::move(task));
  }

  bool timed_out = co_await link->reported.sleep_for(timings_.ready_limit);
  common::Result<void> outcome = common::ok();
  ListeningPorts ports;
  {
    std::lock_guard lock(link->mutex);
    if (link->outcome) {
      outcome = *link->outcome;
      ports = link->ports;
    } else {
      (void)timed_out;
      outcome = fail("Embedded Zendra service did not become ready within " + seconds_text(timings_.ready_limit) +
                     " seconds");
    }
  }
  // An earlier run whose queue is still open (a failed start's run that is
  // still stopping) counts until it lets go as well.
  auto released = once_both_fired(executor, queue_released_, link->queue_closed);
  if (!outcome) {
    // Nothing half-started is left behind: the run task stops what it
    // started and releases the queue before the failure is returned.
    stop.fire();
    bool whole_wait = co_await link->finished.sleep_for(timings_.stop_limit);
    if (whole_wait && !link->finished.fired()) log::warn(kTarget, "Embedded Zendra service stop timed out");
    // The run task may hold its queue for up to its own limit after this
    // wait (a delivery under way when a listener's bind failed). A later
    // reset must not delete the file meanwhile, so the queue-released signal
    // covers this run, and the next stop waits for it while it has not
    // ended, though the service does not count as running.
    if (!link->finished.fired()) failed_run_ = link->finished;
    queue_released_ = std::move(released);
    co_return outcome;
  }

  shutdown_sender_ = stop;
  task_handle_ = link->finished;
  failed_run_.reset();
  queue_released_ = std::move(released);
  listening_ = ports;
  log::info(kTarget, "Embedded Zendra service started");
  co_return common::ok();
}

asio::awaitable<void> EmbeddedZendraService::stop() {
  log::info(kTarget, "Stopping embedded Zendra service");
  if (shutdown_sender_) {
    auto sender = std::move(*shutdown_sender_);
    shutdown_sender_.reset();
    sender.fire();
  }
  // Without a running broker, the run task of a failed start that may
  // still hold the queue is waited for in the same way.
  auto run = task_handle_ ? std::move(task_handle_) : std::move(failed_run_);
  task_handle_.reset();
  failed_run_.reset();
  if (run) {
    auto handle = std::move(*run);
    bool whole_wait = co_await handle.sleep_for(timings_.stop_limit);
    if (!whole_wait || handle.fired())
      log::info(kTarget, "Embedded Zendra service stopped successfully");
    else
      log::warn(kTarget, "Embedded Zendra service stop timed out");
  }
  listening_ = {};
}

}  // namespace app
