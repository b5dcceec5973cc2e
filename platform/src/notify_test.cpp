/*
 * Exercises the folder notifier against the real kernel: the tests change files in temporary
 * folders and check what reaches the callback. A recorder links two threads, as the notifier's
 * thread appends changes and errors under a mutex while the test thread waits for a condition or
 * takes copies. Delivery is asynchronous, so a test that compares a whole sequence first makes one
 * last marker change and waits until it is seen. The recorder is declared before the notifier in
 * each test, because the callback points into it until the notifier's destructor has joined the
 * thread.
 */
#include "platform/notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "platform/testing/test_support.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects what the notifier reports and lets the test wait for a change.
class Recorder {
 public:
  NotifyCallback callback() {
    return [this](common::Result<NotifyEvent, NotifyError> result) {
      // Blocks before the mutex is taken, so a held callback does not stop the test from reading
      // what is recorded so far.
      if (gate_) gate_->wait();
      std::lock_guard lock(mutex_);
      if (result) {
        events_.push_back(*result);
      } else {
        errors_.push_back(result.error().text());
      }
      changed_.notify_all();
    };
  }

  // Waits until `pred(events, errors)` holds; false after 10 s.
  template <typename Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock and is tried before the first wait, so a change recorded
    // earlier counts too.
    return changed_.wait_for(lock, 10s, [&] { return pred(events_, errors_); });
  }

  std::vector<NotifyEvent> events() {
    std::lock_guard lock(mutex_);
    // A copy, since the notifier's thread may append while the test walks the list.
    return events_;
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

  // Makes every callback wait until the returned promise is set.
  std::promise<void> hold() {
    std::promise<void> release;
    // The callback reads the gate without the lock, so this has to be called before the notifier
    // starts its thread. The future is shared because each later callback waits on it again, and
    // passes at once when the promise is set.
    gate_ = release.get_future().share();
    return release;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NotifyEvent> events_;
  std::vector<std::string> errors_;
  std::optional<std::shared_future<void>> gate_;
};

// The stream closes on return, which gives the ClosedWrite change. With an empty text no bytes are
// written, so a new file gives Created and ClosedWrite but no Modified.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool saw(const std::vector<NotifyEvent>& events, NotifyChange change, const fs::path& path) {
  for (const auto& e : events) {
    // An overflow carries no path, so the list is checked before its first element is read.
    if (e.change == change && !e.paths.empty() && e.paths[0] == path) return true;
  }
  return false;
}

TEST(FolderNotifier, ReportsTheFoldersOwnEntriesInOrder) {
  testing::TempDir dir, elsewhere;
  // Made before the watch starts, so its own creation is not among the changes.
  fs::create_directory(dir.path() / "processed");
  Recorder recorder;
  auto notifier = FolderNotifier::create(recorder.callback());
  ASSERT_TRUE(notifier) << notifier.error().text();
  ASSERT_TRUE((*notifier)->watch(dir.path()));

  write_file(dir.path() / "a.hl7", "MSH|");  // created, modified, closed
  write_file(elsewhere.path() / "b.hl7", "MSH|");
  fs::rename(elsewhere.path() / "b.hl7", dir.path() / "b.hl7");          // moved in
  fs::rename(dir.path() / "b.hl7", dir.path() / "processed" / "b.hl7");  // moved out
  write_file(dir.path() / "processed" / "c.hl7", "MSH|");                // inside a subfolder: not reported
  fs::remove(dir.path() / "a.hl7");                                      // deleted
  write_file(dir.path() / "zz", "");                                     // the last change

  auto marker = dir.path() / "zz";
  ASSERT_TRUE(recorder.wait_until([&](auto& events, auto&) { return saw(events, NotifyChange::ClosedWrite, marker); }));
  std::vector<std::pair<NotifyChange, std::string>> got;
  for (const auto& e : recorder.events()) {
    ASSERT_EQ(e.paths.size(), 1u);
    EXPECT_EQ(e.paths[0].parent_path(), dir.path());
    EXPECT_EQ(e.kind, notify_kind(e.change));
    got.emplace_back(e.change, e.paths[0].filename().string());
  }
  // The move into the subfolder shows up only as MovedOut, because the watch does not reach into
  // subfolders.
  const std::vector<std::pair<NotifyChange, std::string>> expected = {
      {NotifyChange::Created, "a.hl7"}, {NotifyChange::Modified, "a.hl7"}, {NotifyChange::ClosedWrite, "a.hl7"},
      {NotifyChange::MovedIn, "b.hl7"}, {NotifyChange::MovedOut, "b.hl7"}, {NotifyChange::Deleted, "a.hl7"},
      {NotifyChange::Created, "zz"},    {NotifyChange::ClosedWrite, "zz"},
  };
  EXPECT_EQ(got, expected);
}

TEST(FolderNotifier, ReportsAnOverflowWhenTheConsumerFallsBehind) {
  testing::TempDir dir;
  Recorder recorder;
  auto release = recorder.hold();
  auto notifier = FolderNotifier::create(recorder.callback());
  ASSERT_TRUE(notifier);
  ASSERT_TRUE((*notifier)->watch(dir.path()));
  // Two changes per file; the kernel queues 16384 events by default, and
  // the notifier's thread may have read up to 2048 of them (a 64 KiB buffer
  // of 32-byte events) before its first callback blocks.
  for (int i = 0; i < 10000; ++i) write_file(dir.path() / ("f" + std::to_string(i)), "");
  // By now 20000 changes were made, against at most 16384 queued plus 2048 already read, 18432 in
  // all, so at least 1568 did not fit.
  release.set_value();
  // The kernel puts a single overflow entry at the end of a full queue and drops what follows. No
  // file is touched after the release, so that entry stays the last one.
  EXPECT_TRUE(recorder.wait_until(
      [](auto& events, auto&) { return !events.empty() && events.back().change == NotifyChange::Overflow; }));
  auto events = recorder.events();
  EXPECT_TRUE(events.back().paths.empty());
  EXPECT_EQ(events.back().kind, NotifyKind::Other);
}

TEST(FolderNotifier, ErrorsOfWatchingAndAFolderThatGoesAway) {
  testing::TempDir dir;
  Recorder recorder;
  auto notifier = FolderNotifier::create(recorder.callback());
  ASSERT_TRUE(notifier);
  auto missing = (*notifier)->watch(dir.path() / "missing");
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the system's error wording open.
  EXPECT_EQ(missing.error().text().rfind("Failed to watch " + (dir.path() / "missing").string() + ": ", 0), 0u);
  write_file(dir.path() / "plain", "");
  // IN_ONLYDIR in the watch mask makes the kernel refuse it.
  EXPECT_FALSE((*notifier)->watch(dir.path() / "plain"));  // not a folder

  auto doomed = dir.path() / "doomed";
  fs::create_directory(doomed);
  ASSERT_TRUE((*notifier)->watch(doomed));
  fs::remove(doomed);
  // The error stems from the kernel's IN_IGNORED, which follows the FolderDeleted change.
  EXPECT_TRUE(recorder.wait_until([&](auto&, auto& errors) {
    return !errors.empty() && errors.back() == "Watched folder " + doomed.string() + " went away";
  }));
  // Stopping twice, then destroying, is fine.
  (*notifier)->stop();
  (*notifier)->stop();
}

TEST(FolderNotifier, ReportsTheLossOfAWatchedFolderOnceAndNothingOfItAfterwards) {
  struct Case {
    const char* name;
    // Takes the folder away; writes a file into it wherever it is now.
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> take_away;
    // Empty for the case that calls unwatch first and expects neither a change nor an error.
    std::optional<NotifyChange> reported;
  } cases[] = {
      {"removed",
       [](const fs::path& folder, const fs::path&) {
         // The kernel watches the folder itself and not its path, so the new folder of the same
         // name is not covered by the old watch.
         fs::remove_all(folder);
         fs::create_directory(folder);
         write_file(folder / "new.hl7", "MSH|");
       },
       NotifyChange::FolderDeleted},
      {"moved",
       [](const fs::path& folder, const fs::path& elsewhere) {
         // The kernel's watch follows the folder to its new place, so the late file could be
         // reported under the old path if the notifier did not end the watch.
         fs::rename(folder, elsewhere / "moved");
         write_file(elsewhere / "moved" / "late.hl7", "MSH|");
       },
       NotifyChange::FolderMoved},
      {"renamed in place",
       [](const fs::path& folder, const fs::path&) {
         fs::rename(folder, folder.string() + ".old");
         write_file(folder.string() + ".old/late.hl7", "MSH|");
       },
       NotifyChange::FolderMoved},
      {"unwatched", [](const fs::path& folder, const fs::path&) { write_file(folder / "late.hl7", "MSH|"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir, elsewhere;
    const auto folder = dir.path() / "in";
    // A separate watch that survives the loss of the first; both share one kernel queue, which
    // keeps their changes in order.
    const auto marker = dir.path() / "marker";
    fs::create_directory(folder);
    fs::create_directory(marker);
    Recorder recorder;
    auto notifier = FolderNotifier::create(recorder.callback());
    ASSERT_TRUE(notifier);
    auto watch = (*notifier)->watch(folder);
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*notifier)->watch(marker));
    if (!c.reported) (*notifier)->unwatch(*watch);
    c.take_away(folder, elsewhere.path());
    // The notifier reports in order: once the marker's change is seen, all
    // that the folder's watch would report is seen too.
    write_file(marker / "zz", "");
    ASSERT_TRUE(recorder.wait_until(
        [&](auto& events, auto&) { return saw(events, NotifyChange::ClosedWrite, marker / "zz"); }));
    std::vector<NotifyEvent> of_folder;
    for (const auto& e : recorder.events()) {
      if (e.watch == *watch) of_folder.push_back(e);
    }
    if (!c.reported) {
      EXPECT_TRUE(of_folder.empty());
      // Unwatching also queues an IN_IGNORED, ahead of the marker's changes, so a wrongly reported
      // error would be here by now.
      EXPECT_TRUE(recorder.errors().empty()) << "an unwatched folder's end is not an error";
      continue;
    }
    ASSERT_EQ(of_folder.size(), 1u) << "the loss, and nothing of the folder afterwards";
    EXPECT_EQ(of_folder[0].change, *c.reported);
    EXPECT_EQ(of_folder[0].kind, NotifyKind::Other);
    EXPECT_EQ(of_folder[0].paths, std::vector<fs::path>{folder});
    // Waits again, because after a move the notifier's own thread removes the watch, and the
    // resulting IN_IGNORED may be queued behind the marker's changes.
    EXPECT_TRUE(recorder.wait_until([&](auto&, auto& errors) {
      return errors == std::vector<std::string>{"Watched folder " + folder.string() + " went away"};
    }));
    // A folder at the path again gets a watch of its own.
    fs::create_directories(folder);
    auto again = (*notifier)->watch(folder);
    ASSERT_TRUE(again);
    // Changes are matched to folders by this id, so a new one keeps leftovers of the old watch
    // apart.
    EXPECT_NE(*again, *watch);
    write_file(folder / "again.hl7", "MSH|");
    EXPECT_TRUE(recorder.wait_until(
        [&](auto& events, auto&) { return saw(events, NotifyChange::ClosedWrite, folder / "again.hl7"); }));
  }
}

}  // namespace
}  // namespace platform
