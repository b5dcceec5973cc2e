#include "zendra/watcher/watcher.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "zendra/metrics.hpp"
#include "zendra/parser/text.hpp"

namespace zendra::watcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "zendra::watcher";

common::Error os_error(int code) { return common::Error{platform::IoError::from_errno(code, "").text()}; }

// What lstat says about `path`: none when it does not exist.
std::optional<mode_t> entry_type(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

// An entry the intake takes in: not a folder, named *.hl7.
bool wanted(const fs::path& path) {
  auto type = entry_type(path);
  return type && *type != S_IFDIR && FileWatcher::is_hl7_file(path);
}

// The longest pause between two looks at the folder while the store fails.
constexpr std::chrono::nanoseconds kMaxStoreRetry = std::chrono::seconds(30);

// Where a file's handling failed; a store failure leaves the file in place.
enum class Step : std::uint8_t { Read, Parse, Store };

struct StepError {
  Step step;
  common::Error error;
  // The file held more than the read was to take: it has grown since its
  // size was seen, and is looked at again.
  bool larger = false;
};

const char* reason_label(Step step) {
  switch (step) {
    case Step::Read: return "read";
    case Step::Parse: return "parse";
    case Step::Store: return "store";
  }
  return "store";
}

// The room a file's text is read with beyond its size. The parse keeps the
// lines in the text's buffer, and the store puts the header's encoding back
// in front of them there; a header that the parse completed (a control id
// written into an empty MSH-10, missing fields and encoding characters) is
// up to 49 bytes longer than its line, and without this room the store
// would copy the whole message into a buffer twice as large.
constexpr std::size_t kHeaderRoom = 64;

common::Error too_large(std::uint64_t max_size) {
  return common::Error{fmt::format("File larger than {} bytes", max_size)};
}

// The text of a failed read (or size check) of a file of at most `max_size`
// bytes.
common::Error read_error(const platform::IoError& error, std::uint64_t max_size) {
  switch (error.kind) {
    case platform::IoErrorKind::IsADirectory:
    case platform::IoErrorKind::NotRegularFile: return common::Error{"Not a regular file"};
    case platform::IoErrorKind::FileTooLarge: return too_large(max_size);
    default: return os_error(error.os_code.value_or(EIO));
  }
}

// Reads at most `cap` bytes of a file the intake takes when it holds at most
// `max_size`: one over `cap` but within `max_size` is `larger`.
common::Result<std::string, StepError> read_text(const fs::path& path, std::uint64_t cap, std::uint64_t max_size) {
  // A link planted in the folder must not make us read (and forward) a file
  // it points to; a FIFO or a device is not read at all.
  auto text = platform::read_whole_file(path, cap, platform::Links::DoNotFollow, kHeaderRoom);
  if (!text) {
    const bool larger = text.error().kind == platform::IoErrorKind::FileTooLarge && cap < max_size;
    return common::unexpected(StepError{Step::Read, read_error(text.error(), max_size), larger});
  }
  if (!is_valid_utf8(*text)) {
    return common::unexpected(StepError{Step::Read, common::Error{"stream did not contain valid UTF-8"}});
  }
  return std::move(text).value();
}

// Reads (at most `cap` bytes), parses and stores one file; the record's id.
// Blocks.
common::Result<common::Uuid, StepError> take_in(const fs::path& path, const std::string& details, std::uint64_t cap,
                                                std::uint64_t max_size, const FileWatcher::StoreFile& store) {
  ZENDRA_TRY_ASSIGN(auto text, read_text(path, cap, max_size));
  auto message = MessageText::parse(std::move(text));
  if (!message) return common::unexpected(StepError{Step::Parse, std::move(message).error()});
  auto id = store(std::move(*message), details);
  if (!id) return common::unexpected(StepError{Step::Store, std::move(id).error()});
  return *id;
}

// A large file's turn: the gate of large messages and what its text and
// its store hold of the memory, given back when the turn ends, however it
// ends.
struct LargeTurn {
  explicit LargeTurn(std::shared_ptr<MessageMemory> m) : memory(std::move(m)) {}
  LargeTurn(const LargeTurn&) = delete;
  LargeTurn& operator=(const LargeTurn&) = delete;
  ~LargeTurn() { end(); }
  void end() {
    if (!entered) return;
    entered = false;
    memory->release(held);
    memory->leave_large();
  }
  std::shared_ptr<MessageMemory> memory;
  MessageMemory::Charge held;
  bool entered = false;
};

// Waits until `turn` has the gate and `text` and `page` charged (true), or
// `stop` fires (false). It waits in the memory's line, in turn with the
// other files and the record charges, and is woken once, when it has them;
// no thread waits meanwhile.
asio::awaitable<bool> wait_for_turn(std::shared_ptr<LargeTurn> turn, std::size_t text, std::size_t page,
                                    runtime::StopSignal stop) {
  auto memory = turn->memory;
  auto wait = std::make_shared<MessageMemory::Wait>();
  if (stop.fired()) co_return false;
  if (!memory->ask({MessageMemory::Ask::File, text, page}, turn->held, *wait)) {
    auto arm = [memory, wait](std::function<void()> wake) { memory->on_grant(*wait, std::move(wake)); };
    // Named first (GCC 12: see zendra/runtime.hpp).
    auto sleeping = stop.sleep_until_woken(std::chrono::nanoseconds::max(), std::move(arm));
    (void)co_await std::move(sleeping);
    // Granted as the stop came, it has its turn all the same.
    if (!memory->take(*wait, turn->held) && !memory->withdraw(*wait, turn->held)) co_return false;
  }
  turn->entered = true;
  co_return true;
}

// Reads, parses and stores one file, and reports how. A smaller file is read
// at once. A large one is read once it holds the gate of large messages (one
// at a time, from a file or a frame) and the memory its text and its store
// will hold (the parse keeps the lines in the text's own buffer): its size
// is seen before the read, which takes no more than that, and a file that
// has grown since is looked at again. None when `stop` ended the wait.
asio::awaitable<std::optional<common::Result<common::Uuid, StepError>>> take_in_when_allowed(
    fs::path path, std::string details, std::uint64_t max_size, std::shared_ptr<MessageMemory> memory,
    runtime::StopSignal stop, FileWatcher::StoreFile store) {
  std::optional<std::uint64_t> large_size;
  for (;;) {
    std::uint64_t cap = std::min<std::uint64_t>(kLargeMessage - 1, max_size);
    std::shared_ptr<LargeTurn> turn;
    if (large_size) {
      if (*large_size > max_size) co_return common::unexpected(StepError{Step::Read, too_large(max_size)});
      cap = *large_size;
      const auto size = static_cast<std::size_t>(cap);
      turn = std::make_shared<LargeTurn>(memory);
      auto waiting = wait_for_turn(turn, size + kHeaderRoom, MessageMemory::page_for(size + details.size()), stop);
      if (!co_await std::move(waiting)) co_return std::nullopt;
    }
    auto attempt = [path, details, cap, max_size, store] { return take_in(path, details, cap, max_size, store); };
    auto taken = co_await runtime::run_blocking(std::move(attempt));
    // The message is stored (or refused): what it held is let go now.
    if (turn) turn->end();
    if (taken || !taken.error().larger) co_return std::move(taken);
    auto look = [path] { return platform::regular_file_size(path, platform::Links::DoNotFollow); };
    auto size = co_await runtime::run_blocking(std::move(look));
    if (!size) co_return common::unexpected(StepError{Step::Read, read_error(size.error(), max_size)});
    large_size = *size;
  }
}

// Makes `folder` with mode 0700 unless it exists: the folders of the intake
// hold patient data like every other folder of the broker.
common::Result<void> make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return common::unexpected(os_error(errno));
  return {};
}

// The log's words for how a watched folder went away, by the notifier's
// change; none for the changes of entries.
std::optional<std::string> loss_cause(platform::NotifyChange change) {
  switch (change) {
    case platform::NotifyChange::FolderDeleted: return "it was removed";
    case platform::NotifyChange::FolderMoved: return "it was moved or renamed";
    case platform::NotifyChange::FolderUnmounted: return "its file system was unmounted";
    default: return std::nullopt;
  }
}

}  // namespace

FileWatcher::FileWatcher(std::optional<fs::path> directory, std::shared_ptr<MessageQueue> queue,
                         runtime::TaskTracker tracker, std::uint64_t max_file_size,
                         std::shared_ptr<MessageMemory> memory)
    : directory_(std::move(directory)),
      queue_(std::move(queue)),
      // The memory of large messages, shared with the MLLP intake and the
      // workers when the host made it; else the folder intake's own.
      memory_(memory ? std::move(memory) : std::make_shared<MessageMemory>(kDefaultFrameMemoryBudget)),
      tracker_(std::move(tracker)),
      max_file_size_(max_file_size) {
  store_ = [queue = queue_](MessageText message, std::string details) -> common::Result<common::Uuid> {
    auto id = queue->enqueue(std::move(message), MessagePriority::Normal,
                             MessageSource{SourceType::File, std::move(details)});
    if (!id) return common::unexpected(common::Error{id.error().text()});
    return *id;
  };
}

void FileWatcher::set_store_for_test(StoreFile store, std::chrono::nanoseconds first_retry) {
  store_ = std::move(store);
  first_retry_ = first_retry;
  next_retry_ = first_retry;
}

void FileWatcher::schedule_store_retry(const asio::any_io_executor& executor) {
  std::chrono::nanoseconds pause;
  {
    std::lock_guard lock(mutex_);
    if (retry_scheduled_) return;
    retry_scheduled_ = true;
    pause = next_retry_;
    next_retry_ = std::min(next_retry_ * 2, kMaxStoreRetry);
  }
  common::log::warn(kTarget, fmt::format("Store failing; looking at the folder again in {} ms",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()));
  if (!runtime::spawn(runtime::unstranded(executor), tracker_, "watcher store retry",
                      store_retry_task(shared_from_this(), pause))) {
    std::lock_guard lock(mutex_);
    retry_scheduled_ = false;
  }
}

asio::awaitable<void> FileWatcher::store_retry_task(std::shared_ptr<FileWatcher> watcher,
                                                    std::chrono::nanoseconds pause) {
  const bool slept = co_await watcher->stop_.sleep_for(pause);
  {
    std::lock_guard lock(watcher->mutex_);
    watcher->retry_scheduled_ = false;
  }
  // Stopped: the files stay in the folder and are taken in at the next start.
  if (!slept || watcher->stop_.fired()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto rescan = [watcher] { return watcher->scan(); };
  for (const auto& path : co_await runtime::run_blocking(rescan)) watcher->dispatch(executor, path);
}

std::shared_ptr<FileWatcher> FileWatcher::create(const WatcherConfig& config, std::shared_ptr<MessageQueue> queue,
                                                 runtime::TaskTracker tracker, std::shared_ptr<MessageMemory> memory) {
  return std::make_shared<FileWatcher>(config.directory, std::move(queue), std::move(tracker), kMaxFileSize,
                                       std::move(memory));
}

bool FileWatcher::is_hl7_file(const fs::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(extension[0]) == 'h' && lower(extension[1]) == 'l' && extension[2] == '7';
}

void forward_watch_event(const EventChannel& channel,
                         common::Result<platform::NotifyEvent, platform::NotifyError> event) {
  if (!event) return;
  (void)channel.blocking_send(std::move(event).value());
}

common::Result<std::string> read_hl7_file(const fs::path& path, std::uint64_t max_size) {
  auto text = read_text(path, max_size, max_size);
  if (!text) return common::unexpected(std::move(text).error().error);
  return std::move(text).value();
}

common::Result<fs::path> move_without_replacing(const fs::path& path, const fs::path& folder) {
  const auto name = path.filename();
  const auto stem = name.stem().string();
  const auto extension = name.extension().string();
  for (std::uint64_t n = 0;; ++n) {
    auto target = folder / (n == 0 ? name.string() : fmt::format("{}-{}{}", stem, n, extension));
    auto moved = platform::rename_no_replace(path, target);
    if (moved) {
      // The move is what tells a restarted broker that the file was taken
      // in; losing it in a crash would enqueue the file a second time.
      (void)platform::sync_directory(folder);
      (void)platform::sync_directory(path.parent_path());
      return target;
    }
    if (moved.error().kind == platform::IoErrorKind::AlreadyExists) continue;
    return common::unexpected(os_error(moved.error().os_code.value_or(EIO)));
  }
}

std::vector<fs::path> FileWatcher::scan() const {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(*directory_, error), end; !error && it != end; it.increment(error)) {
    if (wanted(it->path())) found.push_back(it->path());
  }
  return found;
}

void FileWatcher::dispatch(const asio::any_io_executor& executor, const fs::path& path) {
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = in_flight_.try_emplace(path, false);
    if (!inserted) {
      it->second = true;
      return;
    }
  }
  if (!runtime::spawn(runtime::unstranded(executor), tracker_, "file " + path.string(),
                      file_task(shared_from_this(), path))) {
    // The broker is stopping; the file is taken in at the next start.
    std::lock_guard lock(mutex_);
    in_flight_.erase(path);
  }
}

asio::awaitable<void> FileWatcher::file_task(std::shared_ptr<FileWatcher> watcher, fs::path path) {
  for (;;) {
    co_await process_file(watcher, path);
    std::lock_guard lock(watcher->mutex_);
    auto it = watcher->in_flight_.find(path);
    if (it == watcher->in_flight_.end() || !it->second) {
      if (it != watcher->in_flight_.end()) watcher->in_flight_.erase(it);
      co_return;
    }
    // Another event arrived while the file was handled: a new file of the
    // same name may have been put there since.
    it->second = false;
  }
}

asio::awaitable<void> FileWatcher::process_file(std::shared_ptr<FileWatcher> watcher, fs::path path) {
  auto exists = [path] { return entry_type(path).has_value(); };
  // A repeated event for a file this watcher has already moved.
  if (!co_await runtime::run_blocking(std::move(exists))) co_return;

  auto& metrics = broker_metrics();
  const auto started = std::chrono::steady_clock::now();
  // Linux file names may hold any bytes; the record and the log keep UTF-8.
  const auto shown = escape_invalid_utf8(path.native());
  common::log::info(kTarget, fmt::format("Processing file: {}", shown));
  auto taking = take_in_when_allowed(path, "file:" + shown, watcher->max_file_size_, watcher->memory_, watcher->stop_,
                                     watcher->store_);
  auto taken_or_stopped = co_await std::move(taking);
  // Stopped while waiting for its turn: the file stays in the folder and is
  // taken in at the next start.
  if (!taken_or_stopped) co_return;
  auto& taken = *taken_or_stopped;

  const bool ok = taken.has_value();
  if (ok) {
    metrics.messages_received_total.with_labels({"file"}).inc();
    common::log::info(kTarget, fmt::format("Enqueued message {} from {}", taken->to_string(), shown));
  } else {
    const Step step = taken.error().step;
    metrics.messages_failed_total.with_labels({"file", reason_label(step)}).inc();
    common::log::error(kTarget, fmt::format("Failed to process {}: {}", shown, taken.error().error.text()));
    if (step == Step::Store) {
      // The file is fine; the store is not. It stays where it is and is
      // taken in once the store works again.
      metrics.files_processed_total.with_labels({"deferred"}).inc();
      watcher->schedule_store_retry(co_await asio::this_coro::executor);
      co_return;
    }
  }
  const char* outcome = ok ? "processed" : "failed";
  const char* result = ok ? "success" : "failure";
  metrics.files_processed_total.with_labels({result}).inc();
  metrics.file_processing_duration.with_labels({result}).observe(std::chrono::steady_clock::now() - started);
  if (ok) {
    std::lock_guard lock(watcher->mutex_);
    watcher->next_retry_ = watcher->first_retry_;
  }
  auto move = [path, folder = *watcher->directory_ / outcome] { return move_without_replacing(path, folder); };
  auto moved = co_await runtime::run_blocking(std::move(move));
  if (!moved) {
    common::log::error(kTarget, fmt::format("Failed to move {} to {}: {}", shown, outcome, moved.error().text()));
  } else {
    metrics.files_moved_total.with_labels({outcome}).inc();
  }
}

asio::awaitable<common::Result<void>> FileWatcher::run(std::shared_ptr<FileWatcher> watcher, runtime::StopSignal stop) {
  if (!watcher->directory_) co_return common::unexpected(common::Error{"Watch directory not configured"});
  const fs::path directory = *watcher->directory_;
  watcher->stop_ = stop;

  auto make_folders = [directory]() -> common::Result<void> {
    for (const char* name : {"processed", "failed"}) {
      std::error_code error;
      fs::create_directories(directory, error);
      if (error) return common::unexpected(os_error(error.value()));
      ZENDRA_TRY(make_private_folder(directory / name));
    }
    return {};
  };
  auto made = co_await runtime::run_blocking(std::move(make_folders));
  if (!made) co_return common::unexpected(std::move(made).error());
  common::log::info(kTarget, fmt::format("Watching directory: {}", directory.string()));

  auto executor = co_await asio::this_coro::executor;
  EventChannel channel(executor, kEventChannelCapacity);
  auto notifier =
      platform::FolderNotifier::create([channel](common::Result<platform::NotifyEvent, platform::NotifyError> event) {
        forward_watch_event(channel, std::move(event));
      });
  if (!notifier) co_return common::unexpected(common::Error{notifier.error().text()});
  std::shared_ptr<platform::FolderNotifier> active(std::move(notifier).value());
  // Ends the notifier's thread; its callback is unblocked first by closing
  // the channel. Joining a thread blocks, so it runs on the blocking pool.
  auto stop_notifier = [channel, active] {
    channel.close();
    active->stop();
  };
  auto watch = [watcher, active] { return watcher->watch_folder(*active); };
  auto watched = co_await runtime::run_blocking(std::move(watch));
  if (!watched) {
    co_await runtime::run_blocking(stop_notifier);
    co_return common::unexpected(std::move(watched).error());
  }
  {
    std::lock_guard lock(watcher->mutex_);
    watcher->watching_ = *watched;
  }

  // Closing the channel on stop ends the loop below and drops what is
  // still queued in it.
  auto registration = stop.on_fire([channel] { channel.close(); });

  auto rescan = [watcher] { return watcher->scan(); };
  // Files that arrived while the broker was not running. The watch is
  // already set up, so nothing falls between the scan and the events.
  for (const auto& path : co_await runtime::run_blocking(rescan)) watcher->dispatch(executor, path);

  // The events, and beside them the upkeep of the folder's watch; both end
  // when the stop fires.
  using namespace asio::experimental::awaitable_operators;
  // Named first (GCC 12: see zendra/runtime.hpp).
  auto both = read_events(watcher, channel, stop) && keep_watching(watcher, active, stop);
  co_await std::move(both);
  co_await runtime::run_blocking(stop_notifier);
  co_return common::ok();
}

asio::awaitable<void> FileWatcher::read_events(std::shared_ptr<FileWatcher> watcher, EventChannel channel,
                                               runtime::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  auto rescan = [watcher] { return watcher->scan(); };
  while (!stop.fired()) {
    auto event = co_await channel.receive();
    if (!event) break;
    if (auto cause = loss_cause(event->change)) {
      watcher->lose(event->watch, *cause);
      continue;
    }
    if (event->is_directory) continue;
    switch (event->change) {
      case platform::NotifyChange::Overflow:
        // The kernel dropped events: look at the folder afresh.
        for (const auto& path : co_await runtime::run_blocking(rescan)) watcher->dispatch(executor, path);
        break;
      case platform::NotifyChange::ClosedWrite:
      case platform::NotifyChange::MovedIn:
        for (const auto& path : event->paths) {
          if (is_hl7_file(path)) watcher->dispatch(executor, path);
        }
        break;
      case platform::NotifyChange::Created:
        // A regular file is read once its writer closes it; anything else
        // (a link, a FIFO) is never written through this folder, so it is
        // handled now and ends in "failed".
        // The type is looked up on the blocking pool: a folder on a share
        // that stops answering must not stall a runtime thread.
        for (const auto& path : event->paths) {
          if (!is_hl7_file(path)) continue;
          auto look = [path] { return entry_type(path); };
          auto type = co_await runtime::run_blocking(std::move(look));
          if (type && *type != S_IFREG && *type != S_IFDIR) watcher->dispatch(executor, path);
        }
        break;
      default: break;
    }
  }
}

asio::awaitable<void> FileWatcher::keep_watching(std::shared_ptr<FileWatcher> watcher,
                                                 std::shared_ptr<platform::FolderNotifier> notifier,
                                                 runtime::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  while (co_await stop.sleep_for(watcher->upkeep_.check)) {
    auto look = [watcher, notifier] { return watcher->look_after_folder(*notifier); };
    auto found = co_await runtime::run_blocking(std::move(look));
    // Stopped meanwhile: the files are taken in at the next start.
    if (stop.fired()) break;
    for (const auto& path : found) watcher->dispatch(executor, path);
  }
}

common::Result<FileWatcher::FolderIdentity> FileWatcher::identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::unexpected(os_error(errno));
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

common::Result<FileWatcher::ActiveWatch> FileWatcher::watch_folder(platform::FolderNotifier& notifier) const {
  const fs::path& directory = *directory_;
  // The watch follows whatever folder the path names when it is set up; the
  // path is looked at before and after, so that the identity kept is the
  // watched folder's. Only a folder replaced over and over gets no watch.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto before = identity_of(directory);
    if (!before) return common::unexpected(std::move(before).error());
    auto watch = notifier.watch(directory);
    if (!watch) return common::unexpected(common::Error{watch.error().text()});
    auto after = identity_of(directory);
    if (after && *after == *before) return ActiveWatch{*watch, *before};
    notifier.unwatch(*watch);
  }
  return common::unexpected(common::Error{"it was replaced again while its watch was set up"});
}

common::Result<FileWatcher::ActiveWatch> FileWatcher::watch_again(platform::FolderNotifier& notifier,
                                                                  bool may_make) const {
  const fs::path& directory = *directory_;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return common::unexpected(common::Error{"it cannot be reached: " + os_error(errno).text()});
    const auto parent = directory.parent_path();
    std::error_code error;
    if (!fs::is_directory(parent, error)) {
      return common::unexpected(common::Error{fmt::format("its parent folder {} does not exist", parent.string())});
    }
    if (!may_make) return common::unexpected(common::Error{"it does not exist"});
    // One level only: a missing parent may be a file system not mounted
    // yet, which the broker must not stand in for.
    auto made = make_private_folder(directory);
    if (!made) return common::unexpected(common::Error{"it cannot be made again: " + made.error().text()});
  } else if (!S_ISDIR(st.st_mode)) {
    return common::unexpected(common::Error{"its path names something that is not a folder"});
  }
  for (const char* name : {"processed", "failed"}) {
    auto made = make_private_folder(directory / name);
    if (!made) {
      return common::unexpected(
          common::Error{fmt::format("{} cannot be made: {}", (directory / name).string(), made.error().text())});
    }
  }
  return watch_folder(notifier);
}

std::optional<std::string> FileWatcher::departure(const FolderIdentity& watched) const {
  struct stat st {};
  if (::stat(directory_->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "it is no longer at that path";
    return "it cannot be reached: " + os_error(errno).text();
  }
  if (FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == watched) {
    return std::nullopt;
  }
  return S_ISDIR(st.st_mode) ? "it was replaced by another folder"
                             : "it was replaced by something that is not a folder";
}

bool FileWatcher::lose(platform::WatchId watch, const std::string& cause) {
  {
    std::lock_guard lock(mutex_);
    if (!watching_ || watching_->watch != watch) return false;
    watching_.reset();
    lost_at_ = last_reminder_ = std::chrono::steady_clock::now();
  }
  common::log::error(kTarget, fmt::format("Stopped watching directory {}: {}", directory_->string(), cause));
  return true;
}

std::vector<fs::path> FileWatcher::look_after_folder(platform::FolderNotifier& notifier) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<ActiveWatch> watching;
  std::chrono::steady_clock::time_point lost_at;
  {
    std::lock_guard lock(mutex_);
    watching = watching_;
    lost_at = lost_at_;
  }
  if (watching) {
    // The notifier reports a folder removed, moved or unmounted; a folder
    // replaced at its path (a parent moved, a link or a mount changed)
    // raises nothing on the watched one, so the path is compared. Only a
    // second look that finds it so counts, which leaves the notifier's
    // report, which names the cause, the time to arrive first.
    auto cause = departure(watching->identity);
    const bool confirmed = cause && departed_;
    departed_ = cause && !confirmed;
    if (confirmed && lose(watching->watch, *cause)) notifier.unwatch(watching->watch);
    return {};
  }
  departed_ = false;
  auto watched = watch_again(notifier, now - lost_at >= upkeep_.remake_after);
  if (!watched) {
    bool remind = false;
    {
      std::lock_guard lock(mutex_);
      if (now - last_reminder_ >= upkeep_.reminder) {
        last_reminder_ = now;
        remind = true;
      }
    }
    if (remind) {
      common::log::warn(
          kTarget, fmt::format("Still not watching directory {}: {}", directory_->string(), watched.error().text()));
    }
    return {};
  }
  {
    std::lock_guard lock(mutex_);
    watching_ = *watched;
  }
  common::log::info(kTarget, fmt::format("Watching directory again: {}", directory_->string()));
  // As at the start: the watch is set up first, so nothing falls between
  // the scan and the events.
  return scan();
}

}  // namespace zendra::watcher
