// Update check and install.
//
// `check_for_updates` asks the release manifest whether a strictly newer
// version exists, and offers it only when the trusted comment of its
// minisign signature, which the configured key signed, describes that very
// version for this program's target and arch. It then downloads the package
// into a private file with progress lines and `update-download-progress`
// events, verifies its signature against the key, installs the two
// executables and restarts into the new `zendra-desktop`. Nothing
// downloaded is written over an executable before the signature has
// verified. One install runs at a time in an install folder, and one that
// was interrupted is finished or undone by `recover_interrupted_update` at
// the next start. The manifest, the trusted comment, the package and the
// install are described in app/src/updater/README.md.
//
// The network and file work of the updater blocks; `check_for_updates`
// runs it on a thread of its own and awaits it, and it awaits every dialog
// through `app::ask`, so a run never holds a thread of the runtime.
//
// Thread-safety: runs may overlap (each stands alone, and a second install
// while one runs fails with "another update is being installed"); `Updater`
// objects are used by one run at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/updater/desktop_app.hpp"
#include "common/result.hpp"

namespace app {

struct AvailableUpdate {
  std::string current_version;
  std::string version;
  std::string package_url;
  std::string signature;  // the package's minisign signature file, as text
  std::string notes;
  std::string date;
};

// The progress of one download with the 5-point reporting rule: a chunk is
// reported when the truncated percentage (held to 0..255) is exactly 100 or
// at least 5 above the last reported one. Without a total every chunk is
// reported as a byte count only.
class DownloadProgress {
 public:
  struct Report {
    std::uint8_t percentage = 0;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // nullopt: no total was announced
  };
  // Adds `length` bytes; the report to print (and, with a total, to emit),
  // or nullopt when this chunk is not reported.
  std::optional<Report> on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  // Each value has its own lock, taken for one callback (the two are never
  // held in the opposite order).
  std::mutex downloaded_mutex_;
  std::uint64_t downloaded_ = 0;
  std::mutex reported_mutex_;
  std::uint8_t last_reported_ = 0;
};

class Updater {
 public:
  using OnChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

  // Fails when the settings cannot make an updater (no endpoint, an address
  // that is not https, a public key that is not a minisign key).
  static common::Result<Updater> build(UpdaterSettings settings);

  // No update (nullopt), an update that is strictly newer and signed as
  // such, or an error text.
  common::Result<std::optional<AvailableUpdate>> check() const;

  // Checks the signed release again, takes the install folder's lock,
  // refuses a release that is not newer than one this process already
  // installed into that folder (the running version stays the same until
  // the restart), downloads, verifies and installs. `on_complete` runs once
  // after the last chunk, before verification and install.
  common::Result<void> download_and_install(const AvailableUpdate& update, const OnChunk& on_chunk,
                                            const std::function<void()>& on_complete) const;

  // The folder the executables are installed in.
  const std::filesystem::path& install_dir() const { return settings_.install_dir; }

 private:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  UpdaterSettings settings_;
};

// Replaces this process with `executable`, given the arguments this process
// was started with, through the one restart of the tree
// (`platform::restart_as`). Returns only when the exec failed, with the
// reason.
std::string restart_application(const std::filesystem::path& executable);

// Finishes or rolls back an install that was interrupted in `install_dir`
// (empty: the folder of this process's executable), so that `zendra-desktop`
// and `zendra` there are of one release again, and logs what it did. Start-up
// calls it before the broker starts. It only lists the folder when no
// install left anything there, and leaves the folder alone while another
// install runs.
void recover_interrupted_update(std::filesystem::path install_dir = {});

boost::asio::awaitable<void> check_for_updates(DesktopApp app, bool show_dialogs);
boost::asio::awaitable<void> startup_update_check(DesktopApp app);
boost::asio::awaitable<void> menu_update_check(DesktopApp app);

}  // namespace app
