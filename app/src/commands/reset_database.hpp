// The reset command's deletion of the database file, replaceable so that
// tests can make the one step fail that a healthy disk never fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>

#include "app/commands/commands.hpp"
#include "common/result.hpp"

namespace app::detail {

// Deletes `file` and syncs its folder: true when it was deleted, false when
// there was none. The error is the system's text.
using RemoveDatabaseFile = std::function<common::Result<bool>(const std::filesystem::path& file)>;

common::Result<bool> remove_database_file(const std::filesystem::path& file);

boost::asio::awaitable<common::Result<void>> reset_database_with(EmbeddedServiceState state, Console console,
                                                                 RemoveDatabaseFile remove);

}  // namespace app::detail
