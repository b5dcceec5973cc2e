// Crash safety: every commit that returned survives, and the commit in
// flight is all or nothing, whether the process is killed or the disk loses
// unsynced, partly written or torn writes; damaged and cut files give an
// error or a repaired open, never a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include "common/random.hpp"
#include "lumo/testing/db_test_support.hpp"

namespace lumo::testing {
namespace {

std::string value_for(std::uint64_t seed, int i, std::size_t size) {
  std::string v(size, 'a');
  for (std::size_t j = 0; j < size; ++j)
    v[j] = static_cast<char>('a' + (seed + static_cast<std::uint64_t>(i) * 31 + j) % 26);
  return v;
}

// Up to 20 random inserts and removals among 60 keys, applied to `txn`
// and to `next`; false once the table or a change fails (after a crash).
bool change_at_random(WritableTransaction& txn, common::SeededRandom& random, int seed, int c, Content& next) {
  auto table = txn.open_table(messages());
  if (!table) return false;
  const int keys = 1 + static_cast<int>(random.below(20));
  for (int k = 0; k < keys; ++k) {
    const std::string key = "k" + std::to_string(random.below(60));
    bool changed;
    if (random.below(4) == 0) {
      changed = table->remove(key).has_value();
      next.erase(key);
    } else {
      const std::string value = value_for(seed, c * 100 + k, 1 + random.below(1500));
      changed = table->insert(key, bytes_of(value)).has_value();
      next[key] = value;
    }
    if (!changed) return false;
  }
  return true;
}

// A crash at a random write or sync of a commit, under each way a power loss
// can leave the disk.
TEST(Crash, PowerLossDuringACommitKeepsTheLastCommitOrTheNewOne) {
  const int seeds = full_run() ? 1000 : 80;
  int fallbacks = 0;
  for (int seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    common::SeededRandom random(static_cast<std::uint64_t>(seed));
    auto disk = std::make_shared<SimulatedDisk>();
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    Content committed;
    const int base = 1 + static_cast<int>(random.below(6));
    for (int c = 0; c < base; ++c) {
      Content change;
      const int keys = 1 + static_cast<int>(random.below(40));
      for (int k = 0; k < keys; ++k)
        change["k" + std::to_string(random.below(200))] = value_for(seed, c * 100 + k, 1 + random.below(900));
      put(*db, change);
      for (auto& [k, v] : change) committed[k] = v;
    }
    Content next = committed;
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(messages());
      const int keys = 1 + static_cast<int>(random.below(60));
      for (int k = 0; k < keys; ++k) {
        const std::string key = "k" + std::to_string(random.below(300));
        if (random.below(5) == 0) {
          ASSERT_TRUE(table->remove(key).has_value());
          next.erase(key);
        } else {
          const std::string value = value_for(seed, 10000 + k, 1 + random.below(2000));
          ASSERT_TRUE(table->insert(key, bytes_of(value)).has_value());
          next[key] = value;
        }
      }
    }
    disk->crash_after_changes(random.below(30));
    const bool returned = txn->commit().has_value();
    const auto mode = static_cast<CrashMode>(seed % 4);
    const std::vector<std::uint8_t> image = disk->crash_image(mode, static_cast<std::uint64_t>(seed));

    auto crashed = std::make_shared<SimulatedDisk>(image);
    std::vector<double> progress;
    DatabaseSettings settings = small_settings();
    settings.on_repair = [&](RepairProgress& p) { progress.push_back(p.fraction_done); };
    auto reopened = open_on(crashed, settings);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    const Content content = read_all(*reopened);
    const bool fell_back = std::find(progress.begin(), progress.end(), 0.3) != progress.end();
    if (returned) {
      EXPECT_EQ(content, next) << "a commit that returned was lost";
      EXPECT_FALSE(fell_back);
    } else if (fell_back) {
      ++fallbacks;
      EXPECT_EQ(content, committed) << "the fallback must land on the last returned commit";
    } else {
      EXPECT_TRUE(content == committed || content == next) << "the commit in flight was applied in part";
    }
    expect_consistent(*reopened);
    if (::testing::Test::HasFailure()) return;
  }
  // Torn and partial writes of the header's new slot make some opens fall
  // back; none at all would mean the scenario never reaches that path.
  EXPECT_GT(fallbacks, 0);
}

// Commits without sync among durable ones, then a power loss at a random
// write or sync: the file comes back at the last durable commit that
// returned (or the durable one in flight), never at a non-durable one and
// never damaged, however many non-durable commits reused pages before it.
TEST(Crash, PowerLossAmongCommitsWithoutSyncKeepsTheLastDurableCommit) {
  const int seeds = full_run() ? 1000 : 80;
  for (int seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    common::SeededRandom random(static_cast<std::uint64_t>(seed) + 7000);
    auto disk = std::make_shared<SimulatedDisk>();
    // Both file formats: their freed-page lists differ.
    DatabaseSettings settings = small_settings();
    settings.format3_for_new_files = seed % 2 == 1;
    auto db = open_on(disk, settings);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    Content durable_state;
    Content state;
    std::optional<Content> in_flight;
    disk->crash_after_changes(random.below(400));
    const int commits = 4 + static_cast<int>(random.below(30));
    for (int c = 0; c < commits && !disk->crashed(); ++c) {
      const bool durable = random.below(4) == 0;
      Content next = state;
      auto txn = db->begin_write();
      if (!txn) break;
      if (!change_at_random(*txn, random, seed, c, next)) break;
      const bool returned = (durable ? txn->commit() : txn->commit_without_sync()).has_value();
      if (!returned) {
        if (durable) in_flight = next;
        break;
      }
      state = next;
      if (durable) durable_state = state;
    }
    const auto mode = static_cast<CrashMode>(seed % 4);
    const std::vector<std::uint8_t> image = disk->crash_image(mode, static_cast<std::uint64_t>(seed));
    auto reopened = open_on(std::make_shared<SimulatedDisk>(image));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    const Content content = read_all(*reopened);
    EXPECT_TRUE(content == durable_state || (in_flight && content == *in_flight))
        << "the file came back at neither the last durable commit nor the one in flight";
    expect_consistent(*reopened);
    if (::testing::Test::HasFailure()) return;
  }
}

// Commits without sync on one thread while another makes them durable with
// `sync_commits`, each sync beside the next transaction, then a power loss
// at a random write or sync: the file comes back at one of the commits, no
// older than the last that returned before a sync that returned, whole and
// consistent.
TEST(Crash, PowerLossWhileSyncsRunBesideTheNextTransactionKeepsEverySyncedCommit) {
  const int seeds = full_run() ? 1000 : 60;
  for (int seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    common::SeededRandom random(static_cast<std::uint64_t>(seed) + 9000);
    auto disk = std::make_shared<SimulatedDisk>();
    DatabaseSettings settings = small_settings();
    settings.format3_for_new_files = seed % 2 == 1;
    auto db = open_on(disk, settings);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    // The content of each commit tried, in order: the file may come back
    // at any of them from the last synced on.
    std::vector<Content> states{Content{}};
    std::atomic<std::size_t> returned{0};
    std::atomic<bool> writing{true};
    std::size_t synced = 0;
    disk->crash_after_changes(random.below(600));
    std::thread syncer([&] {
      for (;;) {
        const bool last = !writing.load();
        const std::size_t before = returned.load();
        if (!db->sync_commits().has_value()) return;
        synced = std::max(synced, before);
        if (last) return;
      }
    });
    const int commits = 4 + static_cast<int>(random.below(40));
    Content state;
    for (int c = 0; c < commits && !disk->crashed(); ++c) {
      Content next = state;
      auto txn = db->begin_write();
      if (!txn) break;
      if (!change_at_random(*txn, random, seed, c, next)) break;
      states.push_back(next);
      const bool durable = random.below(8) == 0;
      if (!(durable ? txn->commit() : txn->commit_without_sync()).has_value()) break;
      state = next;
      returned = states.size() - 1;
    }
    writing = false;
    syncer.join();
    const auto mode = static_cast<CrashMode>(seed % 4);
    const std::vector<std::uint8_t> image = disk->crash_image(mode, static_cast<std::uint64_t>(seed));
    auto reopened = open_on(std::make_shared<SimulatedDisk>(image));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    const Content content = read_all(*reopened);
    bool found = false;
    for (std::size_t at = synced; at < states.size() && !found; ++at) found = content == states[at];
    EXPECT_TRUE(found) << "the file came back at no commit from the last synced one (" << synced << " of "
                       << states.size() - 1 << ")";
    expect_consistent(*reopened);
    if (::testing::Test::HasFailure()) return;
  }
}

// Damage anywhere in a file that was not closed cleanly: each page of the
// file in turn gets one flipped byte.
TEST(Crash, FlippedBytesGiveTheLastTwoCommitsOrAnError) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  Content previous;
  Content last;
  for (int c = 0; c < 40; ++c) {
    Content change;
    for (int k = 0; k < 20; ++k) change["key" + std::to_string(c * 7 + k)] = value_for(3, c * 20 + k, 1500);
    put(*db, change);
    previous = last;
    for (auto& [k, v] : change) last[k] = v;
  }
  const std::vector<std::uint8_t> image = disk->current();
  const std::size_t page = 4096;
  const std::size_t pages = image.size() / page;
  ASSERT_GE(pages, 300u);
  common::SeededRandom random(11);
  int opened = 0;
  for (std::size_t p = 0; p < pages; ++p) {
    std::vector<std::uint8_t> damaged = image;
    const std::size_t at = p * page + random.below(page);
    damaged[at] ^= static_cast<std::uint8_t>(1 + random.below(255));
    auto copy = std::make_shared<SimulatedDisk>(damaged);
    auto reopened = open_on(copy);
    if (reopened.has_value()) {
      ++opened;
      const Content content = read_all(*reopened);
      EXPECT_TRUE(content == last || content == previous) << "page " << p << " byte " << at;
    } else {
      const std::string text = reopened.error().text();
      EXPECT_TRUE(text.rfind("DB corrupted: ", 0) == 0 || text.rfind("I/O error: ", 0) == 0)
          << "page " << p << ": " << text;
    }
  }
  EXPECT_GT(opened, 0);

  // Cut and lengthened files.
  for (std::size_t length :
       {std::size_t{0}, std::size_t{5}, std::size_t{320}, page, page * 3 + 17, image.size() / 2, image.size() - 1}) {
    auto copy = std::make_shared<SimulatedDisk>(std::vector<std::uint8_t>(image.begin(), image.begin() + length));
    DatabaseSettings settings = small_settings();
    auto reopened = DatabaseHandle::open(std::make_unique<FaultInjectingBackend>(copy), false, settings);
    if (reopened.has_value()) {
      const Content content = read_all(*reopened);
      EXPECT_TRUE(content == last || content == previous) << "cut at " << length;
    }
  }
  for (std::size_t extra : {std::size_t{1}, page, page * 5 + 3}) {
    std::vector<std::uint8_t> longer = image;
    longer.resize(image.size() + extra, 0x5A);
    auto copy = std::make_shared<SimulatedDisk>(longer);
    auto reopened = open_on(copy);
    if (!reopened.has_value()) {
      EXPECT_EQ(reopened.error().text().rfind("DB corrupted: ", 0), 0u) << reopened.error().text();
      continue;
    }
    EXPECT_EQ(read_all(*reopened), last) << "appended " << extra;
    expect_consistent(*reopened);
  }
}

// A child commits one key per transaction and reports each returned commit
// on a pipe; it is killed at a random moment.
TEST(Crash, KilledWriterLosesNoReturnedCommit) {
  const int rounds = full_run() ? 300 : 12;
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-kill-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "queue.lumo";
  common::SeededRandom random(2024);
  std::uint64_t next_key = 0;
  std::map<std::uint64_t, std::string> reported;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::uint64_t first = next_key;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto db = DatabaseHandle::open_file(path, small_settings());
      if (!db) ::_exit(3);
      for (std::uint64_t key = first;; ++key) {
        auto txn = db->begin_write();
        if (!txn) ::_exit(4);
        {
          auto table = txn->open_table(messages());
          if (!table || !table->insert("key" + std::to_string(key), bytes_of(value_for(key, 0, 64 + key % 700))))
            ::_exit(5);
        }
        if (!txn->commit()) ::_exit(6);
        if (::write(fds[1], &key, sizeof key) != sizeof key) ::_exit(7);
      }
    }
    ::close(fds[1]);
    const std::uint64_t kill_after = 1 + random.below(25);
    std::uint64_t seen = 0;
    std::uint64_t key = 0;
    while (seen < kill_after && ::read(fds[0], &key, sizeof key) == sizeof key) {
      reported[key] = value_for(key, 0, 64 + key % 700);
      ++seen;
    }
    ::kill(child, SIGKILL);
    while (::read(fds[0], &key, sizeof key) == sizeof key) reported[key] = value_for(key, 0, 64 + key % 700);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);

    auto db = DatabaseHandle::open_file(path, small_settings());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    const Content content = read_all(*db);
    for (const auto& [k, v] : reported) {
      auto it = content.find("key" + std::to_string(k));
      ASSERT_NE(it, content.end()) << "reported commit of key " << k << " was lost";
      EXPECT_EQ(it->second, v);
    }
    // At most one commit of this round returned without being reported.
    std::size_t unreported = 0;
    for (const auto& [k, v] : content) {
      const std::uint64_t n = std::stoull(k.substr(3));
      if (n >= first && reported.count(n) == 0) ++unreported;
    }
    EXPECT_LE(unreported, 1u);
    expect_consistent(*db);
    next_key = reported.empty() ? 0 : reported.rbegin()->first + 2;
    if (::testing::Test::HasFailure()) break;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumo::testing
