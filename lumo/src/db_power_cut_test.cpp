// Power cuts at any moment: every write and sync of a write load (many
// commits, commits without sync made durable together, restarts on the
// same file after a clean close, a kill or a power cut, growth and shrink,
// the repair after an unclean end, and the creation of the file) is
// journalled, and the files a power cut would leave are rebuilt at many
// points of it: at every point of each open and of each end (the closing
// commit and the clean close), around every change of the file's length
// and at random, each in every form a disk may leave its
// unsynced writes in. Every such file opens on the first try with what the
// last completed sync made durable (or the change in flight, whole), passes
// the consistency check, takes new commits, and opens again after a clean
// close with all of it.
//
// `ZENDRA_FULL=1` runs the full count (ten runs of seven sessions, about
// 11,000 files); CI runs two of three sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "lumo/testing/db_test_support.hpp"

namespace lumo::testing {
namespace {

std::string value_of(std::uint64_t seed, std::size_t size) {
  std::string v(size, 'a');
  for (std::size_t j = 0; j < size; ++j) v[j] = static_cast<char>('a' + (seed * 7 + j * 13 + j / 97) % 26);
  return v;
}

// What a durable step made durable, and the journal's length when it
// returned.
struct Point {
  std::size_t at;
  Content content;
};

enum class End : std::uint8_t { Clean, Kill, PowerCut };

struct Session {
  std::vector<std::uint8_t> start;
  std::vector<JournalEntry> journal;
  // The journal's length when the open returned.
  std::size_t opened_at = 0;
  std::vector<Point> points;
  // Where the session ended: the journal's length, or the point of the
  // power cut that ended it.
  std::size_t end_cut = 0;
};

DatabaseSettings settings_for(bool format3) {
  DatabaseSettings settings = small_settings();
  settings.format3_for_new_files = format3;
  return settings;
}

class PowerCutLoad {
 public:
  PowerCutLoad(std::uint64_t seed, bool format3) : random_(seed), seed_(seed), format3_(format3) {}

  // Runs one session on `start`, which holds `content` (as far as the test
  // knows: after a power cut, the open tells which of two it is), and ends
  // it as `end` says; the file the next session starts on is `next`.
  void run(Session& session, Content& content, const std::vector<Content>& possible, End end,
           std::vector<std::uint8_t>& next) {
    auto disk = std::make_shared<SimulatedDisk>(session.start);
    disk->keep_journal();
    std::optional<DatabaseHandle> db;
    {
      auto opened = open_on(disk, settings_for(format3_));
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      db.emplace(std::move(opened).value());
    }
    session.opened_at = disk->journal_size();
    content = read_all(*db);
    ASSERT_TRUE(std::find(possible.begin(), possible.end(), content) != possible.end())
        << "the session began on content no durable step left";
    session.points.push_back({0, content});

    const int steps = 12 + static_cast<int>(random_.below(12));
    for (int step = 0; step < steps; ++step) {
      const std::uint64_t kind = random_.below(10);
      if (kind < 6) {
        put(*db, change(content));
        if (::testing::Test::HasFatalFailure()) return;
      } else if (kind < 8) {
        // Commits without sync, made durable together (the queue's shared
        // commits).
        const int n = 1 + static_cast<int>(random_.below(4));
        for (int i = 0; i < n; ++i) {
          put(*db, change(content), false);
          if (::testing::Test::HasFatalFailure()) return;
        }
        auto synced = db->sync_commits();
        ASSERT_TRUE(synced.has_value()) << synced.error().text();
      } else if (kind == 8) {
        // A large value grows the file.
        Content large;
        large["large" + std::to_string(random_.below(4))] =
            value_of(seed_ + static_cast<std::uint64_t>(step), 100000 + random_.below(700000));
        for (auto& [k, v] : large) content[k] = v;
        put(*db, large);
        if (::testing::Test::HasFatalFailure()) return;
      } else {
        // Removing the large values lets a commit shrink the file.
        auto txn = db->begin_write();
        ASSERT_TRUE(txn.has_value()) << txn.error().text();
        {
          auto table = txn->open_table(messages());
          ASSERT_TRUE(table.has_value()) << table.error().text();
          for (int i = 0; i < 4; ++i) {
            const std::string key = "large" + std::to_string(i);
            ASSERT_TRUE(table->remove(key).has_value());
            content.erase(key);
          }
        }
        auto committed = txn->commit();
        ASSERT_TRUE(committed.has_value()) << committed.error().text();
      }
      session.points.push_back({disk->journal_size(), content});
    }

    // A kill leaves every write made, in order, and no closing commit; a
    // power cut only some of the writes.
    if (end != End::Clean) disk->crash_after_changes(0);
    db.reset();
    session.journal = disk->take_journal();
    session.end_cut = session.journal.size();
    next = disk->current();
    if (end == End::PowerCut) {
      PowerCuts cuts(session.start, session.journal);
      session.end_cut = session.opened_at + random_.below(cuts.size() - session.opened_at + 1);
      next = cuts.image(session.end_cut, kCutForms[random_.below(kCutForms.size())], random_.below(1u << 30));
    }
  }

 private:
  // Up to 12 inserts and removals among 80 keys, applied to `content`.
  Content change(Content& content) {
    Content pairs;
    const int keys = 1 + static_cast<int>(random_.below(12));
    for (int k = 0; k < keys; ++k) {
      const std::string key = "k" + std::to_string(random_.below(80));
      pairs[key] = value_of(seed_ * 1000 + random_.below(100000), 1 + random_.below(1200));
    }
    for (auto& [k, v] : pairs) content[k] = v;
    return pairs;
  }

  common::SeededRandom random_;
  std::uint64_t seed_;
  bool format3_;
};

// How many entries at a session's end hold the closing commit and the
// clean close (after a kill or a power cut, the last commits).
constexpr std::size_t kCloseEntries = 14;

// The points of a session's journal to cut at: every point of its open and
// of its end, the points around each change of the file's length, and
// `extra` more at random.
std::vector<std::size_t> cut_points(const Session& session, common::SeededRandom& random, std::size_t extra) {
  std::vector<std::size_t> points;
  for (std::size_t i = 0; i <= session.opened_at; ++i) points.push_back(i);
  const std::size_t size = session.journal.size();
  for (std::size_t i = size > kCloseEntries ? size - kCloseEntries : 0; i <= size; ++i) points.push_back(i);
  for (std::size_t i = 0; i < session.journal.size(); ++i) {
    if (session.journal[i].kind != JournalEntry::Kind::SetLen) continue;
    for (std::size_t j = i > 2 ? i - 2 : 0; j <= std::min(session.journal.size(), i + 3); ++j) points.push_back(j);
  }
  for (std::size_t i = 0; i < extra; ++i) points.push_back(random.below(session.journal.size() + 1));
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

// The content a cut after the first `cut` entries may leave: what the last
// durable step before it made durable, or what the step in flight makes
// durable.
std::vector<Content> possible_at(const Session& session, std::size_t cut) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < session.points.size(); ++i)
    if (session.points[i].at <= cut) last = i;
  std::vector<Content> out{session.points[last].content};
  if (last + 1 < session.points.size()) out.push_back(session.points[last + 1].content);
  return out;
}

// A durable commit of `pairs`; the error's text when it fails.
std::optional<std::string> commit_pairs(DatabaseHandle& db, const Content& pairs) {
  auto txn = db.begin_write();
  if (!txn) return "begin_write: " + txn.error().text();
  {
    auto table = txn->open_table(messages());
    if (!table) return "open_table: " + table.error().text();
    for (const auto& [k, v] : pairs) {
      auto inserted = table->insert(k, bytes_of(v));
      if (!inserted) return "insert: " + inserted.error().text();
    }
  }
  auto committed = txn->commit();
  if (!committed) return "commit: " + committed.error().text();
  return std::nullopt;
}

std::optional<std::string> consistency_problem(DatabaseHandle& db) {
  auto report = check_consistency(db.page_store_for_tool());
  if (!report) return "the consistency check failed: " + report.error().text();
  if (report->ok()) return std::nullopt;
  return "inconsistent: leaked " + std::to_string(report->leaked.size()) + ", doubly used " +
         std::to_string(report->doubly_used.size()) + ", reachable but free " +
         std::to_string(report->reachable_but_free.size());
}

// Opens the file a cut left, checks it and works on it; what went wrong, if
// anything.
std::optional<std::string> check_image(const std::vector<std::uint8_t>& image, const std::vector<Content>& possible,
                                       bool format3) {
  auto disk = std::make_shared<SimulatedDisk>(image);
  Content content;
  {
    auto db = open_on(disk, settings_for(format3));
    if (!db) return "the first open failed: " + db.error().text();
    content = read_all(*db);
    if (std::find(possible.begin(), possible.end(), content) == possible.end()) {
      return "the file holds " + std::to_string(content.size()) + " records, which no durable step left (the last " +
             "one left " + std::to_string(possible.front().size()) + ")";
    }
    if (auto problem = consistency_problem(*db)) return "after the open, " + *problem;
    for (int i = 0; i < 2; ++i) {
      Content more{{"after-cut-" + std::to_string(i), value_of(static_cast<std::uint64_t>(i), 300)}};
      if (auto failed = commit_pairs(*db, more)) return "commit " + std::to_string(i + 1) + " failed: " + *failed;
      for (auto& [k, v] : more) content[k] = v;
    }
    if (read_all(*db) != content) return "the commits after the open are not all there";
  }
  auto again = open_on(disk, settings_for(format3));
  if (!again) return "the open after a clean close failed: " + again.error().text();
  if (read_all(*again) != content) return "a clean close and open lost records";
  if (auto problem = consistency_problem(*again)) return "after the second open, " + *problem;
  return std::nullopt;
}

TEST(PowerCut, EveryCutOfEveryOpenRepairGrowthAndCommitOpensWithWhatWasDurable) {
  const int runs = full_run() ? 10 : 2;
  std::size_t images = 0;
  std::size_t failures = 0;
  std::map<std::string, std::pair<std::size_t, std::string>> kinds;
  for (int run = 0; run < runs; ++run) {
    const bool format3 = run % 2 == 1;
    PowerCutLoad load(static_cast<std::uint64_t>(run) + 1, format3);
    common::SeededRandom random(static_cast<std::uint64_t>(run) + 1000);
    std::vector<std::uint8_t> file;
    std::vector<Content> possible{Content{}};
    const int sessions = full_run() ? 7 : 3;
    for (int s = 0; s < sessions; ++s) {
      Session session;
      session.start = file;
      Content content;
      const End end = s == 0 ? End::Kill : static_cast<End>(random.below(3));
      {
        SCOPED_TRACE("session " + std::to_string(s));
        load.run(session, content, possible, end, file);
      }
      if (::testing::Test::HasFatalFailure()) break;

      PowerCuts cuts(session.start, session.journal);
      for (std::size_t cut : cut_points(session, random, full_run() ? 40 : 10)) {
        // Every form at the points of the open (and, in the full run, of
        // the end), one at random elsewhere.
        std::vector<CutForm> forms(kCutForms.begin(), kCutForms.end());
        const bool at_end = full_run() && cut + kCloseEntries >= cuts.size();
        if (cut > session.opened_at && !at_end) forms = {kCutForms[random.below(kCutForms.size())]};
        for (CutForm form : forms) {
          const std::uint64_t seed = random.below(1u << 30);
          ++images;
          auto failed = check_image(cuts.image(cut, form, seed), possible_at(session, cut), format3);
          if (!failed) continue;
          ++failures;
          // Failures are grouped by their text with the numbers left out.
          std::string kind = *failed;
          for (char& c : kind)
            if (c >= '0' && c <= '9') c = '#';
          auto& [count, example] = kinds[kind];
          if (count++ == 0) {
            example = *failed + "\n  first at run " + std::to_string(run) + ", session " + std::to_string(s) +
                      ", cut after " + std::to_string(cut) + " of " + std::to_string(cuts.size()) +
                      " journal entries (its open ends at " + std::to_string(session.opened_at) + "), " +
                      cut_form_name(form) + ", seed " + std::to_string(seed);
          }
        }
      }
      // The next session begins on what this one's end left.
      possible = possible_at(session, session.end_cut);
    }
  }
  std::cout << "power-cut images checked: " << images << ", failed: " << failures << "\n";
  for (const auto& [kind, seen] : kinds) ADD_FAILURE() << seen.first << " images: " << seen.second;
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace lumo::testing
