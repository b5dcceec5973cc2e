// The save command's file steps, with the two that tests cannot make fail on
// a healthy disk (writing a temporary file, a rename) replaceable. Both the
// backup and the configuration file go through them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/commands/embedded_service_state.hpp"
#include "app/hosting/service_mode.hpp"
#include "common/result.hpp"

namespace app::detail {

struct SaveFileOps {
  // Creates `path` afresh (a file left there is removed first; mode 0600),
  // writes `text` and syncs it. The error is the system's text.
  std::function<common::Result<void>(const std::filesystem::path& path, std::string_view text)> write_synced;
  // Replaces `to` by `from`. The error is the system's text.
  std::function<common::Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;

  static SaveFileOps real();
};

boost::asio::awaitable<common::Result<void>> save_configuration_with(
    nlohmann::json config, ServiceMode mode, std::function<common::Result<std::filesystem::path>()> config_path,
    SaveFileOps ops);

}  // namespace app::detail
