// Resetting the embedded broker's queue database.
//
// The service's lock is held across stop, deletion and start. The file is
// deleted only once the stopped broker has closed its queue (the service's
// queue-released signal, which may fire a moment after the stop returns
// when a part let go of the queue late; the stop and this wait share the
// stop's limit): on Linux an open file can be unlinked, and the broker that
// still holds it would go on writing to a file nobody sees while the
// restarted one creates a second; later two writers would share the folder.
// After the deletion the folder is synced, so the deletion is durable before
// the new queue is created.
//
// Whatever fails after the stop (the queue still open, the file that cannot
// be deleted), the broker is started again on the database it had, and the
// reply says what failed and whether the broker runs again. A failed start
// is itself the reset's failure.
#include "reset_database.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "zendra/runtime.hpp"

namespace app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

constexpr std::string_view kDatabaseFileName = "queue.lumo";

// Waits until the queue of the stopped run task is closed, or `deadline`
// passes; true when it is closed (or there never was one).
asio::awaitable<bool> wait_queue_released(std::optional<zendra::runtime::StopSignal> released,
                                          std::chrono::steady_clock::time_point deadline) {
  if (!released || released->fired()) co_return true;
  auto now = std::chrono::steady_clock::now();
  if (now < deadline) co_await released->sleep_for(deadline - now);
  co_return released->fired();
}

// After `failure`, which came after the stop: the broker is started again
// on the database it has, and the reply says whether it runs.
asio::awaitable<common::Result<void>> start_again_after(EmbeddedZendraService* service, std::string failure) {
  auto started = co_await service->start();
  if (started) co_return fail(failure + "; the broker was started again with its old database");
  co_return fail(failure + "; the broker could not be started again: " + started.error().text());
}

}  // namespace

namespace detail {

common::Result<bool> remove_database_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(std::error_code(errno, std::generic_category()).message());
  }
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (auto synced = platform::sync_directory(folder); !synced)
    common::log::warn(kCommandsTarget, "Failed to sync the database folder", {{"error", synced.error().text()}});
  return true;
}

asio::awaitable<common::Result<void>> reset_database_with(EmbeddedServiceState state, Console console,
                                                          RemoveDatabaseFile remove) {
  if (state.empty()) co_return fail("Cannot reset database: embedded service not available");
  auto locked = state.service;
  auto service = co_await locked->lock();

  const auto deadline = std::chrono::steady_clock::now() + service->timings().stop_limit;
  co_await service->stop();
  if (!co_await wait_queue_released(service->queue_released(), deadline))
    co_return co_await start_again_after(&*service, "Failed to delete database file: database is still in use");

  fs::path file = service->config().lumo.data_dir.value_or(fs::path()) / std::string(kDatabaseFileName);
  auto removal = [remove = std::move(remove), file] { return remove(file); };
  auto removed = co_await zendra::runtime::run_blocking(std::move(removal));
  if (!removed)
    co_return co_await start_again_after(&*service, "Failed to delete database file: " + removed.error().text());
  if (*removed) console.print("Database file deleted: " + file.string());

  auto started = co_await service->start();
  if (!started) co_return fail("Failed to restart service: " + started.error().text());

  console.print("Zendra database reset successfully");
  co_return common::ok();
}

}  // namespace detail

asio::awaitable<common::Result<void>> reset_zendra_database(EmbeddedServiceState state, Console console) {
  // Named first (GCC 12: see zendra/runtime.hpp).
  detail::RemoveDatabaseFile remove = detail::remove_database_file;
  co_return co_await detail::reset_database_with(std::move(state), std::move(console), std::move(remove));
}

}  // namespace app
