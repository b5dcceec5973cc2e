/*
 * Takes an update from the manifest to the restart. A DesktopApp's settings are turned into an
 * Updater, whose check tries the endpoints and yields an offer only for a newer release with a
 * valid signed comment. Once the user accepts, download_and_install repeats the signature checks,
 * takes the install lock, stores the package, verifies it and puts the files in place. The
 * coroutines at the end drive this with dialogs and console output, and move the blocking calls to
 * threads of their own. Recovery of an interrupted install stands apart and uses the same lock.
 */
#include "app/updater/updater.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log.hpp"
#include "context/semver.hpp"
#include "fetch.hpp"
#include "install.hpp"
#include "minisign.hpp"
#include "package.hpp"
#include "platform/process.hpp"
#include "platform/restart.hpp"
#include "release.hpp"

namespace app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "app_lib::updater";

common::Error err(std::string text) { return common::Error{std::move(text)}; }

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs `work` on a thread of its own and resumes the awaiting task on its
// executor with the result, so blocking network and file work never holds
// a thread of the runtime.
template <typename T>
boost::asio::awaitable<T> off_runtime(std::function<T()> work) {
  // `work` has to report failure through T: an exception that left the thread's function would end
  // the process.
  auto executor = co_await boost::asio::this_coro::executor;
  auto operation = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [](auto handler, std::function<T()> work, boost::asio::any_io_executor executor) {
        // While the thread works, the executor may have nothing else to do. The guard counts as
        // outstanding work, so an io_context's run() does not return before the result is posted.
        auto guard = boost::asio::make_work_guard(executor);
        std::thread([handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
          T result = work();
          // Prefers the executor tied to the handler and falls back to the awaiting task's own.
          auto ex = boost::asio::get_associated_executor(handler, guard.get_executor());
          // Posting, rather than calling the handler here, makes the coroutine resume on its
          // executor and not on this thread.
          boost::asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          // Released only after the post, which leaves no moment in which the executor has no
          // work.
          guard.reset();
        }).detach();
      },
      boost::asio::use_awaitable, std::move(work), executor);
  T result = co_await std::move(operation);
  co_return result;
}

// A null member counts as missing. A missing optional member gives an empty text, but one of
// another type is an error even when optional.
common::Result<std::string> text_member(const nlohmann::json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    if (required) return common::unexpected(err(std::string("the manifest has no \"") + key + "\""));
    return std::string();
  }
  if (!it->is_string()) return common::unexpected(err(std::string("the manifest's \"") + key + "\" is not a text"));
  return it->get<std::string>();
}

// The release the signature vouches for may be installed: its trusted
// comment is signed by the key, and it describes the version the manifest
// offers, for this program's target and arch, newer than the running one.
// The signed release, or why not.
common::Result<updater::SignedRelease> check_signed_release(const UpdaterSettings& settings,
                                                            const updater::PublicKey& key,
                                                            const updater::Signature& signature,
                                                            std::string_view manifest_version) {
  // This must precede the parsing, so that the version, target and arch compared below come from
  // text the key has signed. The package's own bytes are not covered here; they are verified after
  // the download.
  ZENDRA_TRY(updater::verify_trusted_comment(key, signature));
  ZENDRA_TRY_ASSIGN(auto release, updater::parse_release_comment(signature.trusted_comment));
  ZENDRA_TRY(
      updater::check_release(release, manifest_version, {settings.target, settings.arch, settings.current_version}));
  return release;
}

std::string progress_json(const DownloadProgress::Report& r) {
  nlohmann::ordered_json j;
  j["percentage"] = r.percentage;
  j["downloaded"] = r.downloaded;
  // An unknown total is written as 0.
  j["total"] = r.total.value_or(0);
  return j.dump();
}

}  // namespace

// Adds a chunk and returns a report only when it is worth showing. With a known total, reports
// come at steps of five points or more: after one at 5, 9 is held back and 10 goes out. Without a
// total, each chunk is reported, with percentage 0, and the last reported value stays as it was.
std::optional<DownloadProgress::Report> DownloadProgress::on_chunk(std::uint64_t length,
                                                                   std::optional<std::uint64_t> total) {
  std::uint64_t downloaded;
  {
    // The sum is copied while the lock is held, so the rest works on one consistent value even if
    // another chunk is added meanwhile.
    std::lock_guard lock(downloaded_mutex_);
    downloaded_ += length;
    downloaded = downloaded_;
  }
  if (!total) return Report{0, downloaded, std::nullopt};
  double exact = static_cast<double>(downloaded) * 100.0 / static_cast<double>(*total);
  // A zero total gives infinity (held at 255) or, for nothing downloaded,
  // not-a-number, which counts as 0.
  std::uint8_t percentage = 0;
  // Clamping comes before the cast, because casting a double outside the target's range is
  // undefined. Truncation turns 99.9 into 99, so 100 is not reached early.
  if (!std::isnan(exact)) percentage = static_cast<std::uint8_t>(std::clamp(std::trunc(exact), 0.0, 255.0));
  std::lock_guard lock(reported_mutex_);
  // 100 is exempt from the step, so the end is reported even after a report at 98.
  if (percentage == 100 || static_cast<unsigned>(percentage) >= static_cast<unsigned>(last_reported_) + 5) {
    last_reported_ = percentage;
    return Report{percentage, downloaded, total};
  }
  return std::nullopt;
}

// Completes and checks the settings once, so that an Updater has at least one endpoint, filled-in
// and checked URLs, a key that parses and an install folder. The first problem found is returned
// instead.
common::Result<Updater> Updater::build(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return common::unexpected(err("no update endpoint is configured"));
  for (auto& endpoint : settings.endpoints) {
    // The placeholders are filled in place before the check, so check_url sees the address that
    // will be fetched.
    endpoint = replace_all(replace_all(endpoint, "{{target}}", settings.target), "{{arch}}", settings.arch);
    ZENDRA_TRY(updater::check_url(endpoint, settings.allow_loopback_http));
  }
  // The parsed key is dropped; this only makes a bad key fail now instead of at the first check.
  // It is parsed again where it is used.
  ZENDRA_TRY(updater::parse_public_key(settings.pubkey));
  if (!context::parse_semantic_version(settings.current_version))
    return common::unexpected(err("the running version is not a semantic version"));
  // With no folder configured, the update goes where the running program lies.
  if (settings.install_dir.empty()) {
    auto own = platform::own_executable_path();
    if (!own) return common::unexpected(own.error());
    settings.install_dir = own->parent_path();
  }
  return Updater(std::move(settings));
}

// Only a failed fetch moves on to the next endpoint. The first manifest that arrives settles the
// result, be it an offer, no update or an error, and later endpoints are not asked.
common::Result<std::optional<AvailableUpdate>> Updater::check() const {
  common::Error last{"no update endpoint is configured"};
  for (const auto& endpoint : settings_.endpoints) {
    updater::FetchLimits limits{settings_.manifest_limit, settings_.manifest_timeout, settings_.allow_loopback_http,
                                "manifest"};
    auto body = updater::fetch(endpoint, limits);
    if (!body) {
      last = body.error();
      common::log::warn(kTarget, "Update endpoint failed", {{"endpoint", endpoint}, {"error", last.text()}});
      continue;
    }
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return common::unexpected(err("the manifest is not a JSON object"));
    ZENDRA_TRY_ASSIGN(std::string version, text_member(doc, "version", true));
    // Tested before the other members are read, so a manifest without a newer version means no
    // update even if its url or signature is missing.
    if (!context::is_strictly_newer(version, settings_.current_version)) {
      // An equal, older or unreadable version is no update: a replayed old
      // manifest must never take the program back.
      if (!context::parse_semantic_version(version))
        common::log::warn(kTarget, "The manifest's version is not a semantic version", {{"version", version}});
      return std::optional<AvailableUpdate>();
    }
    AvailableUpdate update;
    update.current_version = settings_.current_version;
    update.version = version;
    ZENDRA_TRY_ASSIGN(update.package_url, text_member(doc, "url", true));
    ZENDRA_TRY_ASSIGN(update.signature, text_member(doc, "signature", true));
    ZENDRA_TRY_ASSIGN(update.notes, text_member(doc, "notes", false));
    ZENDRA_TRY_ASSIGN(update.date, text_member(doc, "pub_date", false));
    // A refused package address is found here, before the user is asked anything.
    ZENDRA_TRY(updater::check_url(update.package_url, settings_.allow_loopback_http));
    // The manifest is not signed, its signature's trusted comment is: only
    // a release that it describes as this version is offered at all.
    ZENDRA_TRY_ASSIGN(auto key, updater::parse_public_key(settings_.pubkey));
    ZENDRA_TRY_ASSIGN(auto signature, updater::parse_signature(update.signature));
    ZENDRA_TRY(check_signed_release(settings_, key, signature, update.version));
    return std::optional<AvailableUpdate>(std::move(update));
  }
  // Reached when no endpoint could be fetched; the error is that of the last one, while the
  // earlier ones are only in the log.
  return common::unexpected(last);
}

// Blocks until the install is done or has failed, so callers on the runtime go through
// off_runtime. The order is part of the contract: signed comment, lock, download, verification,
// install, record. An error at any step returns before the later ones run.
common::Result<void> Updater::download_and_install(const AvailableUpdate& update, const OnChunk& on_chunk,
                                                   const std::function<void()>& on_complete) const {
  // Nothing is carried over from check(): key, signature and release are derived again from the
  // settings and the given update.
  ZENDRA_TRY_ASSIGN(auto key, updater::parse_public_key(settings_.pubkey));
  ZENDRA_TRY_ASSIGN(auto signature, updater::parse_signature(update.signature));
  ZENDRA_TRY_ASSIGN(auto release, check_signed_release(settings_, key, signature, update.version));
  // One install at a time, in this process and in any other.
  ZENDRA_TRY_ASSIGN(auto lock, updater::InstallLock::acquire(settings_.install_dir));
  // The running version stays what it was until the restart: the release
  // must also be newer than one this process already installed here, or a
  // second offer accepted in this run could take the folder back.
  if (auto installed = updater::installed_in_this_run(lock))
    ZENDRA_TRY(updater::check_newer_than_installed(release, *installed));
  // The package goes to a private file as it arrives, and is verified and
  // installed from there.
  ZENDRA_TRY_ASSIGN(auto package, updater::PackageFile::create(lock));
  updater::FetchLimits limits{settings_.package_limit, settings_.package_timeout, settings_.allow_loopback_http,
                              "package"};
  updater::BodySink store = [&package](std::string_view piece) { return package.append(piece); };
  ZENDRA_TRY(updater::fetch_into(update.package_url, limits, store,
                                 [&](std::uint64_t length, std::optional<std::uint64_t> total) {
                                   if (on_chunk) on_chunk(length, total);
                                 }));
  // Tells only that the bytes have arrived; the package can still be refused below.
  if (on_complete) on_complete();
  ZENDRA_TRY_ASSIGN(auto prehash, package.prehash());
  // Must stay ahead of read_package and install_package, so that neither works on bytes the
  // signature does not cover.
  ZENDRA_TRY(updater::verify(key, signature, prehash));
  // Only headers are read here; the result says where in the stored package each executable lies,
  // and install_package gets these places.
  ZENDRA_TRY_ASSIGN(auto entries,
                    updater::read_package(package.size(), [&package](std::uint64_t offset, std::span<char> out) {
                      return package.read_at(offset, out);
                    }));
  ZENDRA_TRY(updater::install_package(lock, package, entries));
  // Committed: recorded while the lock is still held.
  updater::record_installed(lock, release.version);
  return common::ok();
}

// Coming back at all means that the restart did not happen, so the result is an error text and
// there is no value for success.
std::string restart_application(const fs::path& executable) {
  return "cannot run " + executable.string() + ": " + platform::restart_as(executable).text();
}

// Problems are logged and not returned, so the caller can carry on either way. An empty folder
// stands for the one the program runs from, as in Updater::build.
void recover_interrupted_update(fs::path install_dir) {
  if (install_dir.empty()) {
    auto own = platform::own_executable_path();
    if (!own) {
      common::log::warn(kTarget, "Cannot look for an interrupted update", {{"error", own.error().text()}});
      return;
    }
    install_dir = own->parent_path();
  }
  // Looked up without the lock, so a start with nothing left behind does not have to acquire it.
  if (!updater::has_install_leftovers(install_dir)) return;
  const common::log::Fields where{{"folder", install_dir.string()}};
  // Recovery changes the same folder as an install, so it takes the same lock and steps back when
  // it cannot get it.
  auto lock = updater::InstallLock::acquire(install_dir);
  if (!lock) {
    common::log::warn(kTarget, "An interrupted update is left for later",
                      {{"folder", install_dir.string()}, {"error", lock.error().text()}});
    return;
  }
  auto recovered = updater::recover_install(*lock);
  if (!recovered) {
    common::log::error(kTarget, "An interrupted update could not be finished or undone",
                       {{"folder", install_dir.string()}, {"error", recovered.error().text()}});
    return;
  }
  switch (*recovered) {
    case updater::Recovery::NothingToDo: break;
    case updater::Recovery::LeftoversRemoved:
      common::log::info(kTarget, "Removed what an interrupted update left behind", where);
      break;
    case updater::Recovery::Completed: common::log::info(kTarget, "Finished an interrupted update", where); break;
    case updater::Recovery::RolledBack: common::log::warn(kTarget, "Rolled back an interrupted update", where); break;
  }
}

// Each awaited operation is named first (GCC 12: see zendra/runtime.hpp).
boost::asio::awaitable<void> check_for_updates(DesktopApp app, bool show_dialogs) {
  // The app is a by-value parameter and so lives in the coroutine's frame, which keeps it valid
  // across each co_await; the console reference below points into it.
  auto built = Updater::build(app.updater);
  if (!built) {
    // Without an updater there is nothing to say, even to the menu check.
    common::log::debug(kTarget, "No updater", {{"error", built.error().text()}});
    co_return;
  }
  // Shared with the work functions, which run on other threads and hold their own reference to it.
  auto updater = std::make_shared<Updater>(std::move(*built));
  const Console& console = app.console;

  // The type is spelled out because off_runtime deduces T from a std::function; a bare lambda
  // would not match.
  std::function<common::Result<std::optional<AvailableUpdate>>()> check_work = [updater] { return updater->check(); };
  auto check_op = off_runtime(std::move(check_work));
  auto checked = co_await std::move(check_op);
  if (!checked) {
    console.eprint("Failed to check for updates: " + checked.error().text());
    // The flag silences only a failed check and the lack of an update. An offer, and what follows
    // once it is accepted, is shown in dialogs in both modes.
    if (show_dialogs) {
      {
        auto dialog_op =
            show_dialog(app.handle, "Update Check Error", "Failed to check for updates: " + checked.error().text(),
                        DialogKind::Error, DialogButtons::Ok);
        co_await std::move(dialog_op);
      }
    }
    co_return;
  }
  if (!checked->has_value()) {
    console.print("No updates available");
    if (show_dialogs) {
      {
        auto dialog_op = show_dialog(app.handle, "No Updates Available",
                                     "You're running the latest version (v" + app.updater.current_version + ").",
                                     DialogKind::Info, DialogButtons::Ok);
        co_await std::move(dialog_op);
      }
    }
    co_return;
  }
  // The first star opens the result and the second the optional; both were tested above.
  AvailableUpdate update = std::move(**checked);
  console.print("Update available: " + update.current_version + " -> " + update.version);
  auto accepted_op = show_dialog(app.handle, "Update Available",
                                 "Update v" + update.version + " is available. Would you like to install it now?",
                                 DialogKind::Info, DialogButtons::YesNo);
  bool accepted = co_await std::move(accepted_op);
  if (!accepted) {
    console.print("User declined update");
    co_return;
  }
  console.print("User confirmed update, downloading and installing...");
  // Made anew for each accepted offer, so the byte count and the last reported percentage start
  // over.
  auto progress = std::make_shared<DownloadProgress>();
  // The outer lambda holds copies, so the worker thread does not depend on this coroutine's frame.
  // The callbacks inside refer to those copies.
  std::function<common::Result<void>()> install_work = [updater, update, progress, app] {
    return updater->download_and_install(
        update,
        [&](std::uint64_t length, std::optional<std::uint64_t> total) {
          auto report = progress->on_chunk(length, total);
          if (!report) return;
          // Without a total there is no percentage to show, so the console gets the byte count and
          // no event is emitted.
          if (!report->total) {
            app.console.print("Downloaded: " + std::to_string(report->downloaded) + " bytes");
            return;
          }
          app.console.print("Download progress: " + std::to_string(report->percentage) + "% (" +
                            std::to_string(report->downloaded) + "/" + std::to_string(*report->total) + ")");
          if (app.emit_json) app.emit_json("update-download-progress", progress_json(*report));
        },
        [&] { app.console.print("Update download completed, installing..."); });
  };
  auto install_op = off_runtime(std::move(install_work));
  auto installed = co_await std::move(install_op);
  // The dialog appears even for a check made at startup, since the user has accepted the install
  // by now.
  if (!installed) {
    console.eprint("Failed to download and install update: " + installed.error().text());
    {
      auto dialog_op = show_dialog(app.handle, "Update Error", "Failed to install update: " + installed.error().text(),
                                   DialogKind::Error, DialogButtons::Ok);
      co_await std::move(dialog_op);
    }
    co_return;
  }
  // The new files are in place, but this process still runs the old program until the restart.
  console.print("Update installed successfully, preparing to restart...");
  {
    auto dialog_op = show_dialog(app.handle, "Update Complete",
                                 "Update downloaded and installed successfully. The application will restart to apply "
                                 "the update.",
                                 DialogKind::Info, DialogButtons::Ok);
    co_await std::move(dialog_op);
  }
  console.print("Restarting application...");
  // Built from the updater's folder and not from the app's settings, where it may be empty; build
  // has filled it in.
  fs::path executable = updater->install_dir() / updater::kDesktopExecutable;
  // A restart function supplied by the app takes precedence. Whichever runs, returning counts as
  // failure, and its text is logged and printed below.
  std::string failure = app.restart ? app.restart(executable) : restart_application(executable);
  common::log::error(kTarget, "Restart failed", {{"error", failure}});
  console.eprint("Failed to restart: " + failure);
}

// A quiet check: the user hears of it only if there is an update to offer.
boost::asio::awaitable<void> startup_update_check(DesktopApp app) {
  auto run = check_for_updates(std::move(app), false);
  co_await std::move(run);
}

// The user asked for this check, so a failed check or the lack of an update is answered with a
// dialog too.
boost::asio::awaitable<void> menu_update_check(DesktopApp app) {
  auto run = check_for_updates(std::move(app), true);
  co_await std::move(run);
}

}  // namespace app
