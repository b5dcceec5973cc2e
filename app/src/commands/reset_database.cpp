// Resetting the embedded broker's queue database.
//
// The service's lock is held across stop, deletion and start. The file is
// deleted only once the stopped broker has closed its queue (the service's
// queue-released signal): on Linux an open file can be unlinked, and the
// broker that still holds it would go on writing to a file nobody sees
// while the restarted one creates a second; later two writers would share
// the folder. So a queue that is still open fails the reset and leaves the
// broker stopped. After the deletion the folder is synced, so the deletion
// is durable before the new queue is created.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/commands.hpp"
#include "common/log.hpp"
#include "platform/files.hpp"
#include "zendra/runtime.hpp"

namespace app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

constexpr std::string_view kDatabaseFileName = "queue.lumo";

}  // namespace

asio::awaitable<common::Result<void>> reset_zendra_database(EmbeddedServiceState state, Console console) {
  if (state.empty()) co_return fail("Cannot reset database: embedded service not available");
  auto locked = state.service;
  auto service = co_await locked->lock();

  co_await service->stop();

  const auto& released = service->queue_released();
  if (released && !released->fired()) co_return fail("Failed to delete database file: database is still in use");

  fs::path folder = service->config().lumo.data_dir.value_or(fs::path());
  fs::path file = folder / std::string(kDatabaseFileName);
  auto removal = [file, folder]() -> common::Result<bool> {
    if (::unlink(file.c_str()) != 0) {
      if (errno == ENOENT) return false;
      return fail(std::error_code(errno, std::generic_category()).message());
    }
    if (auto synced = platform::sync_directory(folder.empty() ? fs::path(".") : folder); !synced)
      common::log::warn(kCommandsTarget, "Failed to sync the database folder", {{"error", synced.error().text()}});
    return true;
  };
  auto removed = co_await zendra::runtime::run_blocking(std::move(removal));
  if (!removed) co_return fail("Failed to delete database file: " + removed.error().text());
  if (*removed) console.print("Database file deleted: " + file.string());

  auto started = co_await service->start();
  if (!started) co_return fail("Failed to restart service: " + started.error().text());

  console.print("Zendra database reset successfully");
  co_return common::ok();
}

}  // namespace app
