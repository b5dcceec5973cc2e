// The database handle and transactions: lifecycle, durability, tables,
// abort, and the refusals that keep a failed writer from doing harm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "lumo/testing/db_test_support.hpp"
#include "platform/testing/test_support.hpp"
#include "tree_store/page_store/file_backend/linux.hpp"
#include "tree_store/page_store/savepoint.hpp"
#include "tree_store/table_tree.hpp"
#include "tree_store/table_tree_base.hpp"

namespace lumo::testing {
namespace {

TEST(Database, CommitsAreDurableAndAbortsLeaveNoTrace) {
  auto disk = std::make_shared<SimulatedDisk>();
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_TRUE(read_all(*db).empty());
    put(*db, {{"a", "1"}, {"b", "2"}});
    put(*db, {{"b", "22"}, {"c", "3"}});
    {
      // Abort, explicit and implicit.
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(messages());
        ASSERT_TRUE(table.has_value());
        ASSERT_TRUE(table->insert("d", bytes_of("4")).has_value());
        ASSERT_TRUE(table->remove("a").has_value());
      }
      ASSERT_TRUE(txn->abort().has_value());
    }
    {
      auto txn = db->begin_write();
      auto table = txn->open_table(messages());
      ASSERT_TRUE(table->insert("e", bytes_of("5")).has_value());
    }
    EXPECT_EQ(read_all(*db), (Content{{"a", "1"}, {"b", "22"}, {"c", "3"}}));
    expect_consistent(*db);
  }
  RepairProgress seen{-1.0, false};
  DatabaseSettings settings = small_settings();
  settings.on_repair = [&](RepairProgress& p) { seen = p; };
  auto db = open_on(disk, settings);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(seen.fraction_done, -1.0) << "a clean close must reopen without a repair";
  EXPECT_EQ(read_all(*db), (Content{{"a", "1"}, {"b", "22"}, {"c", "3"}}));
  expect_consistent(*db);
}

TEST(Database, TablesWithinOneTransaction) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.has_value());
  auto first = txn->open_table(messages());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->insert("k", bytes_of("v")).has_value());
  auto second = txn->open_table(messages());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<TableError::TableAlreadyOpen>());
  EXPECT_EQ(second.error().text().rfind("Table 'messages' already opened at: ", 0), 0u) << second.error().text();
  EXPECT_NE(second.error().text().find("db_test.cpp:"), std::string::npos);

  // Commit and abort refuse while the handle is open, and the transaction
  // stays usable.
  auto refused = txn->commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("'messages'"), std::string::npos) << refused.error().text();
  EXPECT_FALSE(txn->abort().has_value());

  first->release();
  {
    auto again = txn->open_table(messages());
    ASSERT_TRUE(again.has_value());
    auto value = again->get("k");
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->has_value());
    EXPECT_EQ(text_of(**value), "v");
    EXPECT_EQ(again->len(), 1u);
  }
  // A table of other types under the same name is refused.
  auto mismatch = txn->open_table(TableSpec::of<TextCodec, TextCodec>("messages"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().is<TableError::TableTypeMismatch>()) << mismatch.error().text();
  ASSERT_TRUE(txn->commit().has_value());
  EXPECT_EQ(read_all(*db), (Content{{"k", "v"}}));
}

// A run of inserts keeps the leaf it fills lent out of the write buffer
// between inserts. Whatever the transaction does next with the table (or
// with the transaction), the leaf must be back first: reading or flushing a
// lent page is a broken invariant, and a change it missed would be lost.
TEST(Database, EveryUseAfterARunOfInsertsSeesTheRunsLeaf) {
  struct Case {
    const char* name;
    // Runs on the open table after the run; may change `model`.
    std::function<void(WritableTable&, Content&)> then;
  };
  auto key = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%06d", i);
    return std::string(buf);
  };
  const std::string value(300, 'v');
  const std::vector<Case> cases = {
      {"get of the last key",
       [&](WritableTable& t, Content&) {
         auto got = t.get(key(199));
         ASSERT_TRUE(got.has_value() && got->has_value());
         EXPECT_EQ(text_of(**got), value);
       }},
      {"iteration",
       [&](WritableTable& t, Content& model) {
         auto it = t.iter();
         ASSERT_TRUE(it.has_value());
         std::size_t n = 0;
         while (true) {
           auto e = it->next();
           ASSERT_TRUE(e.has_value());
           if (!*e) break;
           ++n;
         }
         EXPECT_EQ(n, model.size());
       }},
      {"removal of the last key",
       [&](WritableTable& t, Content& model) {
         ASSERT_TRUE(t.remove(key(199)).value_or(false));
         model.erase(key(199));
       }},
      {"value written in place into the run's leaf",
       [&](WritableTable& t, Content& model) {
         ASSERT_TRUE(t.insert_in_place(bytes_of(key(200)), 3, [](std::span<std::uint8_t> out) {
                        std::memcpy(out.data(), "new", 3);
                      }).has_value());
         model[key(200)] = "new";
       }},
      {"insert far from the run, then back into it",
       [&](WritableTable& t, Content& model) {
         ASSERT_TRUE(t.insert("a", bytes_of("first")).has_value());
         ASSERT_TRUE(t.insert(key(200), bytes_of("back")).has_value());
         model["a"] = "first";
         model[key(200)] = "back";
       }},
      {"refused commit while the table is open", [&](WritableTable&, Content&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<SimulatedDisk>();
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value());
    Content model;
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(messages());
        ASSERT_TRUE(table.has_value());
        // Past the small write buffer, so that write-back runs while the
        // leaf is lent out.
        for (int i = 0; i < 20000; ++i) {
          ASSERT_TRUE(table->insert(key(i % 200 == 199 ? 199 : i), bytes_of(value)).has_value());
          model[key(i % 200 == 199 ? 199 : i)] = value;
        }
        c.then(*table, model);
        EXPECT_EQ(table->len(), model.size());
        EXPECT_FALSE(txn->commit().has_value());
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    EXPECT_EQ(read_all(*db), model);
    expect_consistent(*db);
  }
  // An abort after a run gives every page back.
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  put(*db, {{"x", "1"}});
  {
    auto txn = db->begin_write();
    {
      auto table = txn->open_table(messages());
      for (int i = 0; i < 5000; ++i) ASSERT_TRUE(table->insert(key(i), bytes_of(value)).has_value());
    }
    ASSERT_TRUE(txn->abort().has_value());
  }
  EXPECT_EQ(read_all(*db), (Content{{"x", "1"}}));
  expect_consistent(*db);
}

TEST(Database, TransactionIdsFollowTheLastCommit) {
  auto disk = std::make_shared<SimulatedDisk>();
  std::uint64_t last = 0;
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value());
    put(*db, {{"x", "1"}});
    auto txn = db->begin_write();
    last = txn->id();
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  // The clean close committed last + 1; the registry counts on from there,
  // and the savepoint restore at open took and aborted the first id.
  auto txn = db->begin_write();
  EXPECT_EQ(txn->id(), last + 4);
  auto read = db->begin_read();
  EXPECT_EQ(read->id(), last + 1);
}

TEST(Database, ReadersSeeTheirSnapshot) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  auto before = db->begin_read();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->open_table(messages()).error().is<TableError::TableDoesNotExist>());
  put(*db, {{"a", "1"}});
  auto reader = db->begin_read();
  auto table = reader->open_table(messages());
  ASSERT_TRUE(table.has_value());
  for (int i = 0; i < 50; ++i)
    put(*db, {{"a", std::to_string(i + 2)}, {"n" + std::to_string(i), std::string(300, 'x')}});
  // The reader's table outlives its transaction and still sees its snapshot.
  { ReadTransaction gone = std::move(*reader); }
  auto value = table->get("a");
  ASSERT_TRUE(value.has_value() && value->has_value());
  EXPECT_EQ(text_of(**value), "1");
  EXPECT_EQ(table->len(), 1u);
  EXPECT_TRUE(before->open_table(messages()).error().is<TableError::TableDoesNotExist>());
  expect_consistent(*db);
}

// A database over a simulated disk, or over a real file, whose clean pages
// are read in place from a map of the file.
class OnDiskOrFile {
 public:
  explicit OnDiskOrFile(bool file) : file_(file) {
    if (!file_) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "lumo-db-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  ~OnDiskOrFile() {
    if (file_) std::filesystem::remove_all(dir_);
  }
  // A database over `image` (a fresh one when empty).
  common::Result<DatabaseHandle, OpenError> open(const std::vector<std::uint8_t>& image = {}) {
    if (!file_) return open_on(std::make_shared<SimulatedDisk>(image));
    const auto path = dir_ / ("db" + std::to_string(opened_++) + ".lumo");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return DatabaseHandle::open_file(path, small_settings());
  }
  const char* name() const { return file_ ? "mapped file" : "simulated disk"; }

 private:
  bool file_;
  std::filesystem::path dir_;
  int opened_ = 0;
};

TEST(Database, AValueViewStaysReadableAfterItsSnapshotAndLaterCommits) {
  for (bool file : {false, true}) {
    OnDiskOrFile where(file);
    SCOPED_TRACE(where.name());
    auto db = where.open();
    ASSERT_TRUE(db.has_value());
    Content many;
    for (int i = 0; i < 300; ++i) many["k" + std::to_string(i)] = std::string(300, static_cast<char>('a' + i % 26));
    put(*db, many);
    std::optional<ValueView> view;
    {
      auto txn = db->begin_read();
      ASSERT_TRUE(txn.has_value());
      auto table = txn->open_table(messages());
      ASSERT_TRUE(table.has_value());
      auto missing = table->get_view("nope");
      ASSERT_TRUE(missing.has_value());
      EXPECT_FALSE(missing->has_value());
      auto found = table->get_view("k7");
      ASSERT_TRUE(found.has_value() && found->has_value());
      view = std::move(**found);
    }
    // The snapshot is gone and the page is replaced and freed; the view keeps
    // the bytes it showed.
    for (int round = 0; round < 3; ++round) put(*db, {{"k7", "new"}, {"k8", std::string(2000, 'z')}});
    // Enough rewrites that freed pages are taken again and the file is cut.
    for (int round = 0; round < 20; ++round) {
      Content rewrite;
      for (int i = 1; i < 300; i += 3) rewrite["k" + std::to_string(i)] = std::to_string(round);
      put(*db, rewrite);
    }
    EXPECT_EQ(text_of(view->bytes()), std::string(300, 'h'));
    EXPECT_EQ(read_all(*db)["k7"], "19");
    // Closing the database leaves the view's bytes addressable.
    { DatabaseHandle closing = std::move(*db); }
    EXPECT_EQ(text_of(view->bytes()), std::string(300, 'h'));
  }
}

// Another program cuts the file while the database is open: reads through
// the file's map fault. Every read then gives an error or the stored value,
// and writes are refused; the process goes on.
TEST(Database, AFileCutWhileOpenGivesErrorsInsteadOfACrash) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumo-db-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const auto path = dir / "cut.lumo";
  Content all;
  for (int i = 0; i < 2000; ++i) all["key" + std::to_string(10000 + i)] = std::string(600, 'a' + i % 26);
  {
    auto db = DatabaseHandle::open_file(path, small_settings());
    ASSERT_TRUE(db.has_value());
    put(*db, all);
  }
  {
    // Opened again, so that the pages are read from the file and then
    // through its map.
    auto db = DatabaseHandle::open_file(path, small_settings());
    ASSERT_TRUE(db.has_value());
    ASSERT_EQ(read_all(*db).size(), all.size());
    std::filesystem::resize_file(path, 16 * 4096);
    std::vector<StoreError> errors;
    {
      auto txn = db->begin_read();
      if (!txn) {
        ASSERT_NE(txn.error().get_if<TxnError::Storage>(), nullptr) << txn.error().text();
        errors.push_back(txn.error().get_if<TxnError::Storage>()->error);
      }
      auto table = txn ? txn->open_table(messages()) : common::unexpected(TableError(StoreError::previous_io()));
      if (txn && !table) {
        ASSERT_NE(table.error().get_if<TableError::Storage>(), nullptr) << table.error().text();
        errors.push_back(table.error().get_if<TableError::Storage>()->error);
      }
      for (const auto& [key, value] : all) {
        if (!table) break;
        auto found = table->get(key);
        if (!found) {
          errors.push_back(found.error());
        } else {
          EXPECT_EQ(found->has_value() ? std::string(text_of(**found)) : "", value) << key;
        }
      }
    }
    ASSERT_FALSE(errors.empty());
    for (const auto& error : errors) {
      EXPECT_TRUE(error.is<StoreError::Corrupted>() || error.is<StoreError::Io>() || error.is<StoreError::PreviousIo>())
          << error.text();
    }
    auto writer = db->begin_write();
    if (writer) {
      {
        auto written = writer->open_table(messages());
        if (written) (void)written->insert("after", bytes_of(std::string_view("the cut")));
      }
      EXPECT_FALSE(writer->commit().has_value());
    }
  }
  std::filesystem::remove_all(dir);
}

// Values written in place: small ones into a shared leaf, and one of
// several megabytes into a leaf of its own; replacing says so, the bytes
// start as zeros, and the insert limits hold before anything is written.
TEST(Database, ValuesWrittenInPlaceReadBackAndReplace) {
  for (bool file : {false, true}) {
    OnDiskOrFile where(file);
    SCOPED_TRACE(where.name());
    auto db = where.open();
    ASSERT_TRUE(db.has_value());
    const std::size_t large = (5 << 20) + 123;
    auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 4096); };
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(messages());
        ASSERT_TRUE(table.has_value());
        ASSERT_TRUE(table->insert("a", bytes_of("before")).has_value());
        auto replaced = table->insert_in_place(bytes_of("a"), 5, [](std::span<std::uint8_t> out) {
          ASSERT_EQ(out.size(), 5u);
          EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto x) { return x == 0; }));
          std::memcpy(out.data(), "after", 5);
        });
        ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
        EXPECT_TRUE(*replaced);
        auto added = table->insert_in_place(bytes_of("big"), large, [&](std::span<std::uint8_t> out) {
          ASSERT_EQ(out.size(), large);
          EXPECT_EQ(out[large - 1], 0);
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern(i);
        });
        ASSERT_TRUE(added.has_value()) << added.error().text();
        EXPECT_FALSE(*added);
        ASSERT_TRUE(table->insert_in_place(bytes_of("zeros"), 3, [](std::span<std::uint8_t>) {}).has_value());

        bool called = false;
        auto too_large = table->insert_in_place(bytes_of("x"), std::size_t{4} << 30, [&](auto) { called = true; });
        ASSERT_FALSE(too_large.has_value());
        EXPECT_TRUE(too_large.error().is<StoreError::ValueTooLarge>()) << too_large.error().text();
        const std::uint8_t bad_key[] = {0xff, 0xfe};
        EXPECT_FALSE(table->insert_in_place(ByteView(bad_key, 2), 1, [&](auto) { called = true; }).has_value());
        EXPECT_FALSE(called);
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    auto txn = db->begin_read();
    ASSERT_TRUE(txn.has_value());
    auto table = txn->open_table(messages());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(text_of(table->get("a")->value()), "after");
    EXPECT_EQ(table->get("zeros")->value(), Bytes(3, 0));
    auto big = table->get_view("big");
    ASSERT_TRUE(big.has_value() && big->has_value());
    ASSERT_EQ((*big)->size(), large);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < large; ++i) wrong += (*big)->bytes()[i] != pattern(i);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(table->len(), 3u);
  }
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A new file is made under a name of its own and renamed into place once
// whole, so a power cut leaves no file or a whole one: what it leaves under
// another name is never opened (the next open removes it). An existing file
// that holds a commit is never made anew, whatever state it is in.
TEST(Database, ANewFileAppearsWholeAndAFileThatHeldACommitIsNeverMadeAnew) {
  platform::testing::TempDir dir;
  const auto path = dir.path() / "queue.lumo";
  // What a cut before the rename leaves: a temporary file, whatever its state.
  write_bytes(dir.path() / "queue.lumo.new-1-0", std::vector<std::uint8_t>(5000, 0x5a));
  {
    auto db = DatabaseHandle::open_file(path, small_settings());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    put(*db, {{"a", "1"}});
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"queue.lumo"}));
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Damaged at its start, or cut to nothing but its first page, a file
  // with a commit is refused and left as it is.
  const auto whole = file_bytes(path);
  auto without_magic = whole;
  std::fill(without_magic.begin(), without_magic.begin() + 9, 0);
  auto first_page = without_magic;
  first_page.resize(4096);
  for (const auto& damaged : {without_magic, first_page}) {
    write_bytes(path, damaged);
    auto db = DatabaseHandle::open_file(path, small_settings());
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().text(), "I/O error: invalid data");
    EXPECT_EQ(file_bytes(path), damaged);
  }
  write_bytes(path, whole);
  auto db = DatabaseHandle::open_file(path, small_settings());
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(read_all(*db), (Content{{"a", "1"}}));
}

// Once it holds the database's lock, an open removes what cut-short
// creations left beside it (`<name>.new-*`), each with one warning, and
// nothing else: no other name, nothing but a regular file, and no file a
// creation may still be writing (one it holds locked, or an empty one whose
// creator may be between its open and its lock).
TEST(Database, AnOpenRemovesTheLeftoversOfCutShortCreationsAndNothingElse) {
  platform::testing::TempDir dir;
  const auto path = dir.path() / "queue.lumo";
  {
    auto db = DatabaseHandle::open_file(path, small_settings());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    put(*db, {{"a", "1"}});
  }
  const std::string own = std::to_string(::getpid());
  const std::vector<std::pair<std::string, std::size_t>> removed = {
      {"queue.lumo.new-1-0", 5000},               // its creator is done with it
      {"queue.lumo.new-" + own + "-3", 1589248},  // an earlier process of this id
      {"queue.lumo.new-999999999-0", 0},          // empty, and its creator is gone
      {"queue.lumo.new-x", 0},                    // no creation's name, whatever it holds
      {"queue.lumo.new-", 12},
  };
  const std::vector<std::pair<std::string, std::size_t>> kept_files = {
      {"queue.lumo.new", 100},
      {"queue.lumo.old-1-0", 100},
      {"other.lumo.new-1-0", 100},
      {"queue.lumo.new-held", 5000},        // a creation holds it
      {"queue.lumo.new-" + own + "-4", 0},  // a creation of this process, before its lock
      {"queue.lumo.new-1-5", 0},            // the same in a live process
      {"target", 100},
  };
  for (const auto& [name, size] : removed) write_bytes(dir.path() / name, std::vector<std::uint8_t>(size, 0x5a));
  for (const auto& [name, size] : kept_files) write_bytes(dir.path() / name, std::vector<std::uint8_t>(size, 0x33));
  std::filesystem::create_directory(dir.path() / "queue.lumo.new-dir");
  write_bytes(dir.path() / "queue.lumo.new-dir" / "inside", {1});
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "queue.lumo.new-link");
  ASSERT_EQ(::mkfifo((dir.path() / "queue.lumo.new-fifo").c_str(), 0600), 0);
  std::optional<platform::File> creator;
  {
    auto opened = platform::File::open(dir.path() / "queue.lumo.new-held", platform::OpenMode::ReadWrite);
    ASSERT_TRUE(opened.has_value());
    creator.emplace(std::move(opened).value());
  }
  ASSERT_TRUE(creator->try_lock_exclusive().has_value());
  const std::set<std::string> before = names_in(dir.path());
  const std::string warning = "removed a file left by a cut-short creation of the database file";

  common::log::CaptureSink log;
  {
    auto db = DatabaseHandle::open_file(path, small_settings());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(read_all(*db), (Content{{"a", "1"}}));
  }
  std::set<std::string> expected = before;
  std::set<std::string> warned;
  for (const auto& [name, size] : removed) {
    expected.erase(name);
    warned.insert((dir.path() / name).string());
  }
  EXPECT_EQ(names_in(dir.path()), expected);
  std::set<std::string> named;
  for (const auto& event : log.find(warning, "lumo::db")) {
    EXPECT_EQ(event.level, common::log::Level::Warn);
    named.insert(*event.field("file"));
  }
  EXPECT_EQ(named, warned);
  EXPECT_EQ(log.find(warning).size(), removed.size()) << "one warning each";
  for (const auto& [name, size] : kept_files)
    EXPECT_EQ(file_bytes(dir.path() / name), std::vector<std::uint8_t>(size, 0x33)) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "queue.lumo.new-link"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "queue.lumo.new-dir" / "inside"));

  // Once its creator lets go, the next open removes it.
  creator.reset();
  log.clear();
  { ASSERT_TRUE(DatabaseHandle::open_file(path, small_settings()).has_value()); }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "queue.lumo.new-held"));
  EXPECT_EQ(log.find(warning).size(), 1u);
}

// Opens racing to create one database: each makes its own file, one rename
// wins, and the opens that clean the folder meanwhile never remove a file
// another is still writing (its rename would then fail). Each open either
// gets the database or finds it held; nothing is left beside it.
TEST(Database, RacingCreationsOfOneFileLeaveOneDatabaseAndNoLeftover) {
  platform::testing::TempDir dir;
  const int rounds = full_run() ? 200 : 20;
  for (int round = 0; round < rounds; ++round) {
    const auto path = dir.path() / ("queue" + std::to_string(round) + ".lumo");
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
      threads.emplace_back([&, t] {
        auto db = DatabaseHandle::open_file(path, small_settings());
        if (!db && !db.error().is<OpenError::DatabaseAlreadyOpen>()) failures[t] = db.error().text();
      });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
  }
  std::set<std::string> expected;
  for (int round = 0; round < rounds; ++round) expected.insert("queue" + std::to_string(round) + ".lumo");
  EXPECT_EQ(names_in(dir.path()), expected);
}

// The read-only open reads what the writable open reads, refuses what it
// refuses, and writes nothing: beside other readers, never beside a writer.
TEST(Database, AReadOnlyOpenReadsAndRefusesAsTheOpenDoesAndWritesNothing) {
  platform::testing::TempDir dir;
  for (bool format3 : {false, true}) {
    SCOPED_TRACE(format3 ? "format 3" : "format 2");
    DatabaseSettings settings = small_settings();
    settings.format3_for_new_files = format3;
    const auto path = dir.path() / (format3 ? "format3.lumo" : "format2.lumo");
    Content content;
    {
      auto db = DatabaseHandle::open_file(path, settings);
      ASSERT_TRUE(db.has_value()) << db.error().text();
      for (int i = 0; i < 40; ++i) {
        content["k" + std::to_string(i % 25)] = std::string(300 + i, 'a' + i % 26);
        put(*db, content);
      }
    }
    const auto bytes = file_bytes(path);
    {
      auto opened = DatabaseHandle::open_read_only(path, settings);
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      ASSERT_TRUE(opened->handle.has_value()) << write_at_open_text(opened->write_needed);
      DatabaseHandle& db = *opened->handle;
      EXPECT_EQ(read_all(db), content);
      expect_consistent(db);
      auto write = db.begin_write();
      ASSERT_FALSE(write.has_value());
      EXPECT_NE(write.error().text().find("read-only"), std::string::npos) << write.error().text();
      auto beside = DatabaseHandle::open_read_only(path, settings);
      EXPECT_TRUE(beside.has_value() && beside->handle.has_value());
      auto writer = DatabaseHandle::open_file(path, settings);
      ASSERT_FALSE(writer.has_value());
      EXPECT_TRUE(writer.error().is<OpenError::DatabaseAlreadyOpen>());
    }
    EXPECT_EQ(file_bytes(path), bytes);
    {
      auto writer = DatabaseHandle::open_file(path, settings);
      ASSERT_TRUE(writer.has_value()) << writer.error().text();
      auto reader = DatabaseHandle::open_read_only(path, settings);
      ASSERT_FALSE(reader.has_value());
      EXPECT_TRUE(reader.error().is<OpenError::DatabaseAlreadyOpen>());
    }
  }

  // A record the open checks, damaged: a format-3 file whose commit names a
  // legacy freed-page tree. Both opens refuse it with the same error.
  const auto path = dir.path() / "format3.lumo";
  auto bytes = file_bytes(path);
  auto decoded = FileHeader::decode(std::span<const std::uint8_t>(bytes.data(), DB_HEADER_SIZE));
  ASSERT_TRUE(decoded.has_value());
  decoded->header.primary_slot().freed_tree_root = TreeRoot{PageId{0, 5, 0}, Hash128{1, 2}, 1};
  const auto header = decoded->header.encode(true);
  std::copy(header.begin(), header.end(), bytes.begin());
  write_bytes(path, bytes);
  auto reader = DatabaseHandle::open_read_only(path, small_settings());
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().text(), "DB corrupted: The legacy freed-page tree of a format-3 file is not empty");
  EXPECT_EQ(file_bytes(path), bytes);
  auto writer = DatabaseHandle::open_file(path, small_settings());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().text(), reader.error().text());
}

TEST(Database, SecondOpenOfALockedFileIsRefused) {
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-db-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto first = DatabaseHandle::open_file(dir / "queue.lumo", small_settings());
    ASSERT_TRUE(first.has_value()) << first.error().text();
    auto second = DatabaseHandle::open_file(dir / "queue.lumo", small_settings());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
  }
  std::filesystem::remove_all(dir);
}

TEST(Database, AFailedCommitRefusesWritesUntilReopened) {
  auto disk = std::make_shared<SimulatedDisk>();
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value());
    put(*db, {{"kept", "1"}});
    auto txn = db->begin_write();
    {
      auto table = txn->open_table(messages());
      ASSERT_TRUE(table->insert("lost", bytes_of("2")).has_value());
    }
    disk->fail_next(DiskOp::Sync);
    auto committed = txn->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().text().rfind("I/O error: ", 0), 0u) << committed.error().text();
    auto again = db->begin_write();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "Previous I/O error occurred. Please close and re-open the database.");
  }
  std::vector<double> fractions;
  DatabaseSettings settings = small_settings();
  settings.on_repair = [&](RepairProgress& p) { fractions.push_back(p.fraction_done); };
  auto db = open_on(disk, settings);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  ASSERT_FALSE(fractions.empty()) << "the next open repairs";
  const Content content = read_all(*db);
  EXPECT_TRUE(content == (Content{{"kept", "1"}}) || content == (Content{{"kept", "1"}, {"lost", "2"}}));
  expect_consistent(*db);
}

TEST(Database, AFailedTreeChangeRefusesWritesAndAbortSaysSo) {
  auto disk = std::make_shared<SimulatedDisk>();
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value());
    Content many;
    for (int i = 0; i < 400; ++i) many.emplace("key" + std::to_string(i), std::string(100, 'v'));
    put(*db, many);
  }
  DatabaseSettings cold = small_settings();
  auto db = open_on(disk, cold);
  ASSERT_TRUE(db.has_value());
  auto txn = db->begin_write();
  auto table = txn->open_table(messages());
  ASSERT_TRUE(table.has_value());
  disk->fail_next(DiskOp::Read);
  auto inserted = table->insert("key200", bytes_of("new"));
  ASSERT_FALSE(inserted.has_value());
  table->release();
  auto aborted = txn->abort();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().is<StoreError::PreviousIo>()) << aborted.error().text();
  EXPECT_FALSE(db->begin_write().has_value());
  { DatabaseHandle gone = std::move(*db); }
  auto reopened = open_on(disk);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ(read_all(*reopened).size(), 400u);
  expect_consistent(*reopened);
}

std::size_t syncs_in(const std::vector<DiskOpRecord>& log) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [](const DiskOpRecord& r) { return r.op == DiskOp::Sync; }));
}

TEST(Database, CommitsWithoutSyncAreSeenAtOnceAndCarriedByTheNextDurableCommit) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  put(*db, {{"a", "1"}});
  disk->clear_log();
  put(*db, {{"b", "2"}}, false);
  EXPECT_EQ(syncs_in(disk->log()), 0u) << "a commit without sync synced";
  EXPECT_EQ(read_all(*db), (Content{{"a", "1"}, {"b", "2"}}));
  {
    // A power loss now brings back the durable commit, whatever reached the disk.
    for (CrashMode mode : {CrashMode::DropAll, CrashMode::KeepAll, CrashMode::RandomSubsetTearOne}) {
      auto crashed = open_on(std::make_shared<SimulatedDisk>(disk->crash_image(mode, 5)));
      ASSERT_TRUE(crashed.has_value()) << crashed.error().text();
      EXPECT_EQ(read_all(*crashed), (Content{{"a", "1"}}));
      expect_consistent(*crashed);
    }
  }
  put(*db, {{"c", "3"}});
  {
    auto crashed = open_on(std::make_shared<SimulatedDisk>(disk->crash_image(CrashMode::DropAll, 1)));
    ASSERT_TRUE(crashed.has_value()) << crashed.error().text();
    EXPECT_EQ(read_all(*crashed), (Content{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    expect_consistent(*crashed);
  }

  // Churn that replaces the same pages over and over, with a durable commit
  // now and then: pages are reused, never lost or shared.
  Content expected = read_all(*db);
  for (int i = 0; i < 300; ++i) {
    Content change{{"k" + std::to_string(i % 37), std::string(200 + i % 900, static_cast<char>('a' + i % 26))}};
    put(*db, change, i % 10 == 9);
    for (auto& [k, v] : change) expected[k] = v;
  }
  const std::size_t length_after_churn = disk->current().size();
  for (int i = 0; i < 300; ++i) put(*db, {{"k" + std::to_string(i % 37), std::string(500, 'z')}}, i % 10 == 9);
  for (int i = 0; i < 37; ++i) expected["k" + std::to_string(i)] = std::string(500, 'z');
  EXPECT_LE(disk->current().size(), length_after_churn) << "pages of non-durable commits were never reused";
  EXPECT_EQ(read_all(*db), expected);
  expect_consistent(*db);

  // The last commit is not durable; the clean close carries it.
  put(*db, {{"last", "x"}}, false);
  expected["last"] = "x";
  { DatabaseHandle gone = std::move(*db); }
  RepairProgress seen{-1.0, false};
  DatabaseSettings settings = small_settings();
  settings.on_repair = [&](RepairProgress& p) { seen = p; };
  auto reopened = open_on(std::make_shared<SimulatedDisk>(disk->crash_image(CrashMode::DropAll, 2)), settings);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ(seen.fraction_done, -1.0) << "a clean close must reopen without a repair";
  EXPECT_EQ(read_all(*reopened), expected);
  expect_consistent(*reopened);
}

// `sync_commits` makes the commits before it durable with one sync, while
// the next write transaction is live (here on the same thread), and leaves
// that one out; with nothing to carry it writes nothing; a failed sync makes
// the handle refuse writes and loses nothing that was durable.
TEST(Database, SyncCommitsCarriesTheCommitsBeforeItBesideALiveTransaction) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  put(*db, {{"a", "1"}});
  disk->clear_log();
  ASSERT_TRUE(db->sync_commits().has_value());
  EXPECT_TRUE(disk->log().empty()) << "a sync with nothing to carry touched the file";

  auto crash_content = [&](CrashMode mode) {
    auto crashed = open_on(std::make_shared<SimulatedDisk>(disk->crash_image(mode, 3)));
    EXPECT_TRUE(crashed.has_value()) << crashed.error().text();
    if (!crashed) return Content{};
    expect_consistent(*crashed);
    return read_all(*crashed);
  };
  Content expected{{"a", "1"}};
  for (int round = 0; round < 3; ++round) {
    const std::string key = "b" + std::to_string(round);
    put(*db, {{key, std::string(3000, 'b')}}, false);
    expected[key] = std::string(3000, 'b');
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(messages());
      // Enough to reach the file before the commit.
      for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(table->insert("live" + std::to_string(i), bytes_of(std::string(2000, 'l'))).has_value());
    }
    disk->clear_log();
    ASSERT_TRUE(db->sync_commits().has_value());
    EXPECT_EQ(syncs_in(disk->log()), 1u);
    EXPECT_EQ(crash_content(CrashMode::DropAll), expected);
    EXPECT_EQ(crash_content(CrashMode::KeepAll), expected);
    ASSERT_TRUE(txn->abort().has_value());
  }
  // A commit that returns after the sync began is not carried by it; the
  // next sync carries it, and readers saw it all along.
  put(*db, {{"c", "3"}}, false);
  EXPECT_EQ(crash_content(CrashMode::DropAll), expected);
  expected["c"] = "3";
  EXPECT_EQ(read_all(*db), expected);
  ASSERT_TRUE(db->sync_commits().has_value());
  EXPECT_EQ(crash_content(CrashMode::DropAll), expected);

  put(*db, {{"d", "4"}}, false);
  disk->fail_next(DiskOp::Sync);
  auto failed = db->sync_commits();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text().rfind("I/O error: ", 0), 0u) << failed.error().text();
  EXPECT_FALSE(db->begin_write().has_value());
  EXPECT_TRUE(db->sync_commits().error().is<StoreError::PreviousIo>());
  { DatabaseHandle gone = std::move(*db); }
  auto reopened = open_on(disk);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  const Content content = read_all(*reopened);
  Content with_d = expected;
  with_d["d"] = "4";
  EXPECT_TRUE(content == expected || content == with_d);
  expect_consistent(*reopened);
}

// Pages a commit takes next to its others never spread into the free pages
// at the end of the file, which the shrink rule needs to stay free.
TEST(Database, CommitsKeepOutOfTheFreeEndOfTheFile) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  const std::shared_ptr<PageStore>& store = db->page_store_for_tool();
  auto free_end = [&] {
    return store->with_state([](FileHeader& h, AllocatorSet& a) {
      const RegionPageAllocator& last = a.region_allocators().back();
      const std::uint32_t free_pages = last.trailing_free_pages();
      if (free_pages == 0) return std::make_pair(std::uint64_t{0}, free_pages);
      const PageId first_free{a.num_regions() - 1, last.len() - free_pages, 0};
      return std::make_pair(h.layout()->page_offset(first_free).offset, free_pages);
    });
  };
  // Grow the file until its end holds many pages never used.
  Content big;
  for (int i = 0; free_end().second < 500; ++i) {
    ASSERT_LT(i, 100);
    Content more;
    for (int k = 0; k < 100; ++k) more["big" + std::to_string(i * 100 + k)] = std::string(1000, 'b');
    put(*db, more);
  }
  const auto [end_offset, free_pages] = free_end();
  disk->clear_log();
  for (int i = 0; i < 3000; ++i)
    put(*db, {{"big" + std::to_string(i % 500), std::string(300 + i % 700, 'a' + i % 26)}}, i % 3 != 0);
  std::uint64_t highest = 0;
  for (const DiskOpRecord& r : disk->log())
    if (r.op == DiskOp::Write) highest = std::max(highest, r.offset + r.length);
  // When no other page is free the lowest free page may be one of them; a
  // commit never walks on into them.
  EXPECT_LE(highest, end_offset + 16 * 4096)
      << "commits spread into the " << free_pages << " free pages at the end of the file";
  expect_consistent(*db);
}

// A backend over a real file that notes every page it writes.
class NotingWrites final : public BackingStore {
 public:
  explicit NotingWrites(std::unique_ptr<BackingStore> inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return inner_->debug(); }
  IoResult<std::uint64_t> len() override { return inner_->len(); }
  IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override { return inner_->read(offset, out); }
  IoResult<void> set_len(std::uint64_t length) override { return inner_->set_len(length); }
  IoResult<void> sync_data(bool eventual) override {
    ++syncs_;
    return inner_->sync_data(eventual);
  }
  IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    ++writes_;
    note(offset, data.size());
    return inner_->write(offset, data);
  }
  IoResult<void> write_vectored(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override {
    ++writes_;
    std::uint64_t length = 0;
    for (auto piece : pieces) length += piece.size();
    note(offset, length);
    return inner_->write_vectored(offset, pieces);
  }
  // Pages written for the first time since the last call.
  std::uint64_t take_fresh() { return std::exchange(fresh_, 0); }
  // Write calls (one per run of adjacent pages) and syncs since the last
  // call.
  std::pair<std::uint64_t, std::uint64_t> take_writes_and_syncs() {
    return {std::exchange(writes_, 0), std::exchange(syncs_, 0)};
  }

 private:
  void note(std::uint64_t offset, std::uint64_t length) {
    for (std::uint64_t page = offset / 4096; page * 4096 < offset + length; ++page)
      fresh_ += written_.insert(page).second ? 1 : 0;
  }

  std::unique_ptr<BackingStore> inner_;
  std::set<std::uint64_t> written_;
  std::uint64_t fresh_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t syncs_ = 0;
};

// A database over a real file whose writes are noted, holding `batches`
// thousand records "r0", "r1", ... of `value_bytes` each.
struct NotedDatabase {
  NotedDatabase(int batches, std::size_t value_bytes) {
    auto backend = FileBackend::open(dir.path() / "queue.lumo");
    EXPECT_TRUE(backend.has_value()) << backend.error().text();
    auto owned = std::make_unique<NotingWrites>(std::move(*backend));
    noted = owned.get();
    auto opened = DatabaseHandle::open(std::move(owned), true, small_settings());
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    db.emplace(std::move(*opened));
    for (int i = 0; i < batches; ++i) {
      Content more;
      for (int k = 0; k < 1000; ++k) more["r" + std::to_string(i * 1000 + k)] = std::string(value_bytes, 'r');
      put(*db, more);
    }
  }
  platform::testing::TempDir dir;
  NotingWrites* noted = nullptr;
  std::optional<DatabaseHandle> db;
};

// Steady single-record commits write again over pages that earlier commits
// wrote and freed: a page never written since the file grew costs the file
// system a block allocation at the next sync, which doubles its cost. The
// file is large enough (60 MB) for a full region with unwritten free pages.
TEST(Database, SteadyCommitsReuseWrittenPagesInsteadOfFreshOnes) {
  NotedDatabase noted_db(20, 3000);
  auto& db = noted_db.db;
  NotingWrites& noted = *noted_db.noted;
  for (int i = 0; i < 200; ++i) put(*db, {{"r" + std::to_string(i * 7 % 20000), std::string(3000, 'a' + i % 26)}});
  noted.take_fresh();
  for (int i = 0; i < 1000; ++i) put(*db, {{"r" + std::to_string(i * 13 % 20000), std::string(3000, 'b' + i % 20)}});
  const std::uint64_t fresh = noted.take_fresh();
  EXPECT_LT(fresh, 100u) << "1,000 commits of one changed record wrote " << fresh << " pages never written before";
  expect_consistent(*db);
}

// A single-record commit changes a leaf and the path above it, the table
// directory and the freed-page lists, about six pages. Each run of adjacent
// pages is one write, and one write costs the disk about as much as a
// page: a commit placed on the lone free pages the allocator finds first
// makes four or five runs besides the header, one that goes on in the free
// run of an earlier commit two or three.
TEST(Database, SteadyCommitsWriteTheirPagesInFewRuns) {
  NotedDatabase noted_db(10, 500);
  auto& db = noted_db.db;
  NotingWrites& noted = *noted_db.noted;
  for (int i = 0; i < 200; ++i) put(*db, {{"n" + std::to_string(i), std::string(500, 'a')}});
  noted.take_writes_and_syncs();
  noted.take_fresh();
  for (int i = 0; i < 500; ++i) {
    // New records and changed ones, as a queue has.
    if (i % 2 == 0) {
      put(*db, {{"n" + std::to_string(1000 + i), std::string(500, 'b')}});
    } else {
      put(*db, {{"r" + std::to_string(i * 13 % 10000), std::string(500, 'c')}});
    }
  }
  const auto [writes, syncs] = noted.take_writes_and_syncs();
  ASSERT_EQ(syncs, 500u);
  const double per_commit = static_cast<double>(writes) / static_cast<double>(syncs);
  EXPECT_LE(per_commit, 4.3) << "a commit took " << per_commit << " writes, the header's included";
  EXPECT_LT(noted.take_fresh(), 100u);
  expect_consistent(*db);
}

// Where each commit adds a record after the last one (a queue's new
// records), the leaf it changes is freed again by the next commit like the
// rest of its pages, and the commit writes the header and one run. Where
// each commit changes a record somewhere in the table, the new copy of the
// leaf stays in use for long and goes to a hole of its own, which keeps the
// runs of the other pages whole: that stays at two runs. Neither walks
// into pages never written before more than the new leaves need.
TEST(Database, SteadyCommitsOfOrderedRecordsWriteTheHeaderAndOneRun) {
  struct Case {
    const char* name;
    bool ordered;
    double most_writes_per_commit;
  };
  for (const Case& c : {Case{"ordered additions", true, 2.5}, Case{"changes spread over the table", false, 3.6}}) {
    SCOPED_TRACE(c.name);
    NotedDatabase noted_db(10, 500);
    auto& db = noted_db.db;
    NotingWrites& noted = *noted_db.noted;
    auto record = [&](int i) {
      if (!c.ordered) return "r" + std::to_string(i * 7919 % 10000);
      std::string n = std::to_string(i);
      return "s" + std::string(6 - n.size(), '0') + n;
    };
    for (int i = 0; i < 100; ++i) put(*db, {{record(i), std::string(500, 'a')}});
    noted.take_writes_and_syncs();
    noted.take_fresh();
    for (int i = 100; i < 600; ++i) put(*db, {{record(i), std::string(500, 'b')}});
    const auto [writes, syncs] = noted.take_writes_and_syncs();
    ASSERT_EQ(syncs, 500u);
    const double per_commit = static_cast<double>(writes) / static_cast<double>(syncs);
    const std::uint64_t fresh = noted.take_fresh();
    EXPECT_LE(per_commit, c.most_writes_per_commit) << "the header's write included";
    EXPECT_LT(fresh, 200u) << "pages never written before";
    expect_consistent(*db);
  }
}

// A commit that changes several records spread over the table (a queue's
// committer gathers a few at a time) writes a new copy of each of their
// leaves, which then stays in use for long, and the branches, the root, the
// table directory and the freed-page lists above them, which are replaced
// again within a few commits. Laid out in one run with the leaves, those
// come back as single pages between leaves still in use, and every later
// commit scatters over such pages; with the leaves in holes of their own,
// the others go on in runs that come back whole. Neither way grows the file.
TEST(Database, BatchedCommitsOfSpreadRecordsKeepTheirOtherPagesInRuns) {
  NotedDatabase noted_db(10, 500);
  auto& db = noted_db.db;
  NotingWrites& noted = *noted_db.noted;
  std::uint64_t state = 12345;
  auto batch = [&](char fill) {
    Content content;
    for (int k = 0; k < 8; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      content["r" + std::to_string((state >> 33) % 10000)] = std::string(500, fill);
    }
    return content;
  };
  for (int i = 0; i < 200; ++i) put(*db, batch('a'));
  noted.take_writes_and_syncs();
  const auto path = noted_db.dir.path() / "queue.lumo";
  const std::uintmax_t length = std::filesystem::file_size(path);
  for (int i = 0; i < 1000; ++i) put(*db, batch(static_cast<char>('b' + i % 20)));
  const auto [writes, syncs] = noted.take_writes_and_syncs();
  ASSERT_EQ(syncs, 1000u);
  const double per_commit = static_cast<double>(writes) / static_cast<double>(syncs);
  EXPECT_LE(per_commit, 14.0) << "a commit of eight records took " << per_commit << " writes, the header's included";
  EXPECT_LE(std::filesystem::file_size(path), length) << "the file grew from " << length << " bytes";
  expect_consistent(*db);
}

// A backend over a real file whose syncs fail on command.
class FailingSyncs final : public BackingStore {
 public:
  FailingSyncs(std::unique_ptr<BackingStore> inner, std::shared_ptr<std::atomic<bool>> fail)
      : inner_(std::move(inner)), fail_(std::move(fail)) {}
  std::string debug() const override { return inner_->debug(); }
  IoResult<std::uint64_t> len() override { return inner_->len(); }
  IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override { return inner_->read(offset, out); }
  IoResult<void> set_len(std::uint64_t length) override { return inner_->set_len(length); }
  IoResult<void> sync_data(bool eventual) override {
    if (fail_->load()) return common::unexpected(IoError{IoErrorKind::Other, 28, "No space left on device"});
    return inner_->sync_data(eventual);
  }
  IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write(offset, data);
  }

 private:
  std::unique_ptr<BackingStore> inner_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

TEST(Database, AHandleThatRefusesWritesClosesAndTheFileReopens) {
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-reopen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "queue.lumo";
  auto fail = std::make_shared<std::atomic<bool>>(false);
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "without sync");
    std::filesystem::remove(path);
    {
      auto backend = FileBackend::open(path);
      ASSERT_TRUE(backend.has_value()) << backend.error().text();
      fail->store(false);
      auto db = DatabaseHandle::open(std::make_unique<FailingSyncs>(std::move(*backend), fail), true, small_settings());
      ASSERT_TRUE(db.has_value()) << db.error().text();
      put(*db, {{"kept", "1"}});
      put(*db, {{"maybe", "2"}}, durable);
      fail->store(true);
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(messages());
        ASSERT_TRUE(table->insert("lost", bytes_of("3")).has_value());
      }
      ASSERT_FALSE(txn->commit().has_value());
      auto refused = db->begin_write();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().text(), "Previous I/O error occurred. Please close and re-open the database.");
      // A reader still open while the handle closes keeps the file until it ends.
      auto reader = db->begin_read();
      ASSERT_TRUE(reader.has_value());
      { DatabaseHandle gone = std::move(*db); }
    }
    auto reopened = DatabaseHandle::open_file(path, small_settings());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    const Content content = read_all(*reopened);
    EXPECT_EQ(content.count("kept"), 1u);
    if (durable) {
      EXPECT_EQ(content.count("maybe"), 1u);
    }
    put(*reopened, {{"after", "4"}});
    expect_consistent(*reopened);
  }
  std::filesystem::remove_all(dir);
}

// One live page of a cleanly closed file, and where its used bytes end.
struct LivePage {
  std::string what;
  PageId id;
  std::uint64_t offset = 0;
  std::size_t used = 0;
};

// The first leaf and the root branch of the table "messages", the leaf of
// the table directory and the root of the system directory.
std::vector<LivePage> live_pages(DatabaseHandle& db) {
  const std::shared_ptr<PageStore>& store = db.page_store_for_tool();
  std::vector<LivePage> out;
  auto place = [&](std::string what, PageId id) {
    auto view = store->read_page(id);
    EXPECT_TRUE(view.has_value());
    if (!view) return;
    const NodeShape shape = what.rfind("table", 0) == 0 ? spec_shape(messages()) : text_table_shape();
    std::size_t used = 0;
    if (view->bytes()[0] == kLeafType) {
      used = *LeafPageReader(view->bytes(), id, shape).total_length();
    } else {
      BranchPageReader branch(view->bytes(), id, shape);
      const ByteView last = *branch.key(branch.num_keys() - 1);
      used = static_cast<std::size_t>(last.data() + last.size() - view->bytes().data());
    }
    const std::uint64_t offset =
        store->with_state([&](FileHeader& h, AllocatorSet&) { return h.layout()->page_offset(id).offset; });
    out.push_back({std::move(what), id, offset, used});
  };
  auto directory = ReadOnlyTree::create(store->user_root(), false, nullptr, store, text_table_shape());
  EXPECT_TRUE(directory.has_value());
  auto def = lookup_table(*directory, "messages", TableKind::Normal, &messages());
  EXPECT_TRUE(def.has_value() && def->has_value());
  const TreeRoot root = *(**def).root;
  std::optional<PageId> leaf;
  auto walked = ReadOnlyTree::walk_pages(*store, spec_shape(messages()), root.root, [&](std::span<const PageId> path) {
    if (path.size() == 2 && !leaf) leaf = path.back();
    return StoreResult<void>{};
  });
  EXPECT_TRUE(walked.has_value());
  place("table leaf", *leaf);
  place("table root branch", root.root);
  place("table directory", store->user_root()->root);
  place("system directory", store->system_root()->root);
  return out;
}

// A cleanly closed file opens without a repair, so nothing checks its pages
// at open: the first read of a damaged page must.
TEST(Database, AFlippedBitInALivePageIsCorruptedAtTheReadThatMeetsIt) {
  auto disk = std::make_shared<SimulatedDisk>();
  Content all;
  std::vector<LivePage> pages;
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value());
    for (int i = 0; i < 2000; ++i) all["key" + std::to_string(10000 + i)] = std::string(600, 'a' + i % 26);
    put(*db, all);
  }
  const std::vector<std::uint8_t> image = disk->current();
  {
    // The closing commit moved the system directory; the pages are those of
    // the file as it was closed.
    auto db = open_on(std::make_shared<SimulatedDisk>(image));
    ASSERT_TRUE(db.has_value());
    pages = live_pages(*db);
  }
  ASSERT_EQ(pages.size(), 4u);
  for (bool file : {false, true}) {
    OnDiskOrFile where(file);
    for (const LivePage& page : pages) {
      for (std::size_t back : {std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(page.what + ", byte " + std::to_string(back) + " before the end of its used bytes, " +
                     where.name());
        const std::string named = "Page " + page.id.to_string() + " corrupted";
        std::vector<std::uint8_t> damaged = image;
        damaged[page.offset + page.used - back] ^= 0x04;
        auto db = where.open(damaged);
        if (!db) {
          // Only the system directory is read while opening.
          EXPECT_EQ(page.what, "system directory");
          EXPECT_NE(db.error().text().find(named), std::string::npos) << db.error().text();
          continue;
        }
        auto reader = db->begin_read();
        if (!reader) {
          // A read transaction begins at the table directory's root.
          EXPECT_EQ(page.what, "table directory");
          EXPECT_NE(reader.error().text().find(named), std::string::npos) << reader.error().text();
          continue;
        }
        auto table = reader->open_table(messages());
        if (page.what == "table root branch") {
          // Opening a table reads its root.
          ASSERT_FALSE(table.has_value());
          EXPECT_NE(table.error().text().find(named), std::string::npos) << table.error().text();
          continue;
        }
        ASSERT_TRUE(table.has_value()) << table.error().text();
        if (page.what == "system directory") {
          // Readers never touch it; the next commit does.
          EXPECT_EQ(table->get("key10000")->value_or(Bytes{}).size(), 600u);
          auto txn = db->begin_write();
          ASSERT_TRUE(txn.has_value());
          auto committed = txn->commit();
          ASSERT_FALSE(committed.has_value());
          EXPECT_NE(committed.error().text().find(named), std::string::npos) << committed.error().text();
          continue;
        }
        // Every key the damaged page leads to fails; a scan stops there.
        auto got = table->get("key10000");
        ASSERT_FALSE(got.has_value()) << "damaged bytes were handed out";
        EXPECT_NE(got.error().text().find(named), std::string::npos) << got.error().text();
        auto again = table->get("key10000");
        EXPECT_FALSE(again.has_value()) << "a page that failed its check was served from the cache";
        auto it = table->iter();
        bool failed = !it.has_value();
        while (!failed) {
          auto entry = it->next();
          if (!entry) failed = true;
          if (!entry || !*entry) break;
        }
        EXPECT_TRUE(failed) << "a scan read past the damaged page";
        // A writer meets it too, instead of copying the damage into a new page.
        auto txn = db->begin_write();
        ASSERT_TRUE(txn.has_value());
        auto writable = txn->open_table(messages());
        ASSERT_TRUE(writable.has_value());
        auto inserted = writable->insert("key10000", bytes_of("new"));
        ASSERT_FALSE(inserted.has_value());
        EXPECT_NE(inserted.error().text().find(named), std::string::npos) << inserted.error().text();
      }
    }
  }
}

TEST(Database, ClosingOnTheWritersThreadSkipsTheClosingCommit) {
  auto disk = std::make_shared<SimulatedDisk>();
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value());
    put(*db, {{"a", "1"}});
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    // Returns instead of waiting for itself; the transaction still holds
    // the page store and ends without harm.
    { DatabaseHandle gone = std::move(*db); }
  }
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(read_all(*db), (Content{{"a", "1"}}));
  expect_consistent(*db);
}

TEST(Database, AWaitingWriterBeginsFromTheNewCommit) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db.has_value());
  auto first = db->begin_write();
  ASSERT_TRUE(first.has_value());
  std::optional<std::uint64_t> second_id;
  std::optional<Content> second_saw;
  std::thread other([&] {
    auto second = db->begin_write();
    ASSERT_TRUE(second.has_value());
    second_id = second->id();
    auto table = second->open_table(messages());
    auto value = table->get("a");
    second_saw = Content{};
    if (value.has_value() && value->has_value()) second_saw->emplace("a", std::string(text_of(**value)));
  });
  {
    auto table = first->open_table(messages());
    ASSERT_TRUE(table->insert("a", bytes_of("1")).has_value());
  }
  const std::uint64_t first_id = first->id();
  ASSERT_TRUE(first->commit().has_value());
  other.join();
  EXPECT_EQ(second_id, first_id + 1);
  EXPECT_EQ(second_saw, (Content{{"a", "1"}}));
}

TEST(Database, InsertSizeLimits) {
  // The limits are checked before the tree is touched, so no huge buffer is
  // needed: a view of the right length over a small one would be read, so
  // only lengths past the limit are tried, on a fake span.
  auto disk = std::make_shared<SimulatedDisk>();
  auto db = open_on(disk);
  auto txn = db->begin_write();
  auto table = txn->open_table(messages());
  static const std::uint8_t byte = 0;
  const ByteView too_long(&byte, std::size_t{3221225473});
  auto refused = table->insert(ByteView(&byte, 1), too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  auto not_text = table->insert(ByteView(reinterpret_cast<const std::uint8_t*>("\xff"), 1), bytes_of("v"));
  EXPECT_FALSE(not_text.has_value());
  table->release();
  EXPECT_TRUE(txn->commit().has_value()) << "a refused insert changes nothing and poisons nothing";
}

TEST(Database, Format3FilesReopenCleanlyAndAfterACrash) {
  auto disk = std::make_shared<SimulatedDisk>();
  DatabaseSettings settings = small_settings();
  settings.format3_for_new_files = true;
  int repairs = 0;
  settings.on_repair = [&](RepairProgress& p) { repairs += p.fraction_done == 0.0; };
  {
    auto db = open_on(disk, settings);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    // A new format-3 file has no saved state yet and is repaired (empty).
    repairs = 0;
    for (int i = 0; i < 20; ++i) put(*db, {{"k" + std::to_string(i % 5), std::string(500, 'a' + i % 26)}});
    expect_consistent(*db);
  }
  {
    auto db = open_on(disk, settings);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(repairs, 0) << "a format-3 file closed cleanly restores its saved state";
    EXPECT_EQ(read_all(*db).size(), 5u);
    expect_consistent(*db);
    put(*db, {{"after", "x"}});
    // A crash: only what was synced survives.
    auto image = disk->crash_image(CrashMode::DropAll, 1);
    auto crashed = std::make_shared<SimulatedDisk>(image);
    auto reopened = open_on(crashed, settings);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    EXPECT_EQ(repairs, 1);
    EXPECT_EQ(read_all(*reopened).count("after"), 1u);
    expect_consistent(*reopened);
  }
}

TEST(Database, AfterTheClosingCommitACrashTakesTheQuickPath) {
  auto disk = std::make_shared<SimulatedDisk>();
  std::vector<std::uint8_t> image;
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db.has_value());
    put(*db, {{"a", "1"}, {"b", "2"}});
    // A reader keeps the page store open past the handle's closing commit.
    auto reader = db->begin_read();
    { DatabaseHandle gone = std::move(*db); }
    image = disk->crash_image(CrashMode::DropAll, 7);
  }
  auto crashed = std::make_shared<SimulatedDisk>(image);
  bool repaired = false;
  DatabaseSettings settings = small_settings();
  settings.on_repair = [&](RepairProgress&) { repaired = true; };
  auto db = open_on(crashed, settings);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_FALSE(repaired);
  EXPECT_EQ(read_all(*db), (Content{{"a", "1"}, {"b", "2"}}));
  expect_consistent(*db);
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

Bytes savepoint_record(std::uint8_t version, std::uint8_t user_present, std::uint32_t n, std::uint32_t l,
                       std::size_t extra = 0) {
  Bytes b(version == 3 ? 50 : 124, 0);
  b[0] = version;
  b[1] = 7;   // savepoint 7
  b[9] = 42;  // transaction 42
  b[17] = user_present;
  if (version == 2) {
    for (int i = 0; i < 4; ++i) b[116 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    for (int i = 0; i < 4; ++i) b[120 + i] = static_cast<std::uint8_t>(l >> (8 * i));
    b.resize(b.size() + std::size_t{n} * l, 0xAB);
  }
  b.resize(b.size() + extra, 0);
  return b;
}

TEST(StoredRecords, SavepointRecordsAreCheckedBeforeUse) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  Bytes bad_presence = savepoint_record(3, 1, 0, 0);
  bad_presence[17] = 2;
  Bytes huge = savepoint_record(2, 0, 0, 0);
  huge[116] = huge[117] = huge[118] = huge[119] = 0xFF;  // n = 2^32 - 1
  huge[120] = 0xFF;                                      // L = 255: far past the record
  Bytes version4 = savepoint_record(3, 0, 0, 0);
  version4[0] = 4;
  const Bytes two_states = savepoint_record(2, 0, 2, 3);
  Bytes many_empty = savepoint_record(2, 0, 0, 0);
  many_empty[118] = 0xFF;  // 16 million states of no bytes
  const std::vector<Case> cases = {
      {"version 3, exactly 50 bytes", savepoint_record(3, 1, 0, 0), true},
      {"version 3, one byte more", savepoint_record(3, 1, 0, 0, 1), false},
      {"version 2, two states of 3 bytes", savepoint_record(2, 0, 2, 3), true},
      {"version 2, one byte short", Bytes(two_states.begin(), two_states.end() - 1), false},
      {"version 1", Bytes{1}, false},
      {"version 4", version4, false},
      {"presence byte 2", bad_presence, false},
      {"state sizes past the record", huge, false},
      {"absurd number of empty states", many_empty, false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) {
    auto decoded = decode_serialized_savepoint(c.bytes);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.what;
    if (!decoded) {
      EXPECT_TRUE(decoded.error().is<StoreError::Corrupted>()) << c.what;
    }
  }
  auto two = decode_serialized_savepoint(savepoint_record(2, 0, 2, 3));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->savepoint_id, 7u);
  EXPECT_EQ(two->transaction_id.value, 42u);
  EXPECT_FALSE(two->user_root.has_value());
  EXPECT_EQ(two->regional_allocators, (std::vector<Bytes>{{0xAB, 0xAB, 0xAB}, {0xAB, 0xAB, 0xAB}}));
}

TEST(StoredRecords, PageListsSplitFromTheEndAndRefuseCountsPastTheirBytes) {
  std::vector<PageId> list;
  for (std::uint32_t i = 0; i < 401; ++i) list.push_back(PageId{0, i, 0});
  const std::vector<PageId> first = take_page_list_chunk(list, kDataPageListCapacity);
  ASSERT_EQ(first.size(), 400u);
  EXPECT_EQ(first.front().index, 1u);
  EXPECT_EQ(list, (std::vector<PageId>{PageId{0, 0, 0}}));

  Bytes value(page_list_length(kLegacyPageListCapacity), 0);
  fill_page_list(value, std::vector<PageId>{PageId{1, 2, 3}, PageId{0, 5, 0}});
  EXPECT_EQ(value.size(), 802u);
  EXPECT_EQ(value[0], 2);
  EXPECT_TRUE(std::all_of(value.begin() + 18, value.end(), [](std::uint8_t b) { return b == 0; }));
  auto decoded = decode_page_list(value);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::vector<PageId>{PageId{1, 2, 3}, PageId{0, 5, 0}}));

  value[0] = 0xFF;
  value[1] = 0xFF;
  EXPECT_FALSE(decode_page_list(value).has_value());
  EXPECT_FALSE(decode_page_list(Bytes{1}).has_value());
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder for the files of a test, and lumo-tool run with a temporary
// folder of its own there (`tmp`), to see that it leaves nothing in it.
class Tool : public ::testing::Test {
 protected:
  Tool() { std::filesystem::create_directories(tmp); }

  ToolRun run_tool(const std::string& args) const { return run_tool(args, tmp); }
  ToolRun run_tool(const std::string& args, const std::filesystem::path& tmpdir) const {
    const std::string line = "TMPDIR=" + tmpdir.string() + " " + LUMO_TOOL_PATH + " " + args + " > " +
                             (dir.path() / "out").string() + " 2> " + (dir.path() / "err").string();
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text_file(dir.path() / "out"), text_file(dir.path() / "err")};
  }

  platform::testing::TempDir dir;
  const std::filesystem::path tmp = dir.path() / "tmp";
};

// A database of 300 records, closed cleanly.
void make_database(const std::filesystem::path& path, DatabaseSettings settings = small_settings()) {
  auto db = DatabaseHandle::open_file(path, std::move(settings));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  Content pairs;
  for (int i = 0; i < 300; ++i) pairs["id" + std::to_string(i)] = std::string(90, 'q');
  put(*db, pairs);
}

std::size_t primary_slot_offset(const std::vector<std::uint8_t>& bytes) { return (bytes[9] & 1) != 0 ? 192 : 64; }
std::size_t inactive_slot_offset(const std::vector<std::uint8_t>& bytes) { return (bytes[9] & 1) != 0 ? 64 : 192; }

// The bytes of the database at `path` taken while a handle holds it, after
// one more commit: a backup copied beside a running broker, which needs a
// repair.
std::vector<std::uint8_t> held_copy(const std::filesystem::path& path) {
  auto db = DatabaseHandle::open_file(path, small_settings());
  EXPECT_TRUE(db.has_value()) << db.error().text();
  if (!db) return {};
  put(*db, {{"zz", "last"}});
  return file_bytes(path);
}

TEST_F(Tool, ChecksAFileTheEngineWrote) {
  const auto path = dir.path() / "queue.lumo";
  make_database(path);
  const auto bytes = file_bytes(path);
  for (const char* command : {"fsck", "verify", "header", "system", "tables"}) {
    const ToolRun run = run_tool(std::string(command) + " " + path.string());
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    EXPECT_EQ(run.err, "") << command;
  }
  EXPECT_EQ(run_tool("verify " + path.string()).out, "checksums match\n");
  const ToolRun dumped = run_tool("dump " + path.string() + " messages");
  EXPECT_EQ(dumped.status, 0);
  EXPECT_EQ(std::count(dumped.out.begin(), dumped.out.end(), '\n'), 300);
  EXPECT_EQ(file_bytes(path), bytes) << "a clean file was changed";
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // A path that names nothing is an error, and nothing is made there.
  const auto missing = dir.path() / "missing.lumo";
  EXPECT_EQ(run_tool("verify " + missing.string()).status, 1);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // So is anything but a regular file (a FIFO would hold a read up).
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  for (const auto& other : {dir.path(), dir.path() / "fifo"}) {
    const ToolRun run = run_tool("verify " + other.string());
    EXPECT_EQ(run.status, 1) << other;
    EXPECT_EQ(run.err, other.string() + " is not a regular file\n");
  }

  // Usage errors have a status of their own.
  for (const std::string& args : std::vector<std::string>{
           "", "verify", "check " + path.string(), "dump " + path.string(), "verify " + path.string() + " extra"}) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 64) << args;
    EXPECT_EQ(run.err.rfind("usage: lumo-tool", 0), 0u) << args;
  }
}

// The tool never changes the file it reads. A file the broker's open would
// write to first is named in one line, and every command runs on a repaired
// private copy that is gone afterwards: 2 when the command passes there;
// damage is 1, found as it is or through the repair; a file another process
// holds is refused.
TEST_F(Tool, NeverChangesTheFileAndChecksWhatTheRepairWouldGive) {
  const auto source = dir.path() / "source.lumo";
  make_database(source);
  const auto clean = file_bytes(source);

  // A copy taken while the file was held, as a backup taken beside a
  // running broker, after one more commit.
  std::vector<std::uint8_t> held_copy;
  {
    auto db = DatabaseHandle::open_file(source, small_settings());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    put(*db, {{"zz", "last"}});
    held_copy = file_bytes(source);
  }
  ASSERT_NE(held_copy[9] & 2, 0) << "the copy is marked in use";
  auto torn = held_copy;
  torn[primary_slot_offset(torn) + 104] ^= 1;
  auto both_torn = torn;
  both_torn[(primary_slot_offset(torn) == 64 ? 192 : 64) + 104] ^= 1;
  auto longer = clean;
  longer.resize(clean.size() + 4096);
  // A format-3 file whose last commit saved no allocation state: closed
  // without its closing commit.
  const auto format3 = dir.path() / "format3.lumo";
  {
    DatabaseSettings settings = small_settings();
    settings.format3_for_new_files = true;
    auto db = DatabaseHandle::open_file(format3, settings);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    put(*db, {{"a", "1"}});
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    { DatabaseHandle gone = std::move(*db); }
  }
  // A leaf that both commit slots of the held copy reach, damaged: the
  // repair has no intact commit to go back to.
  auto damaged_leaf = clean;
  const std::string records(90, 'q');
  const auto leaf = std::search(damaged_leaf.begin(), damaged_leaf.end(), records.begin(), records.end());
  ASSERT_NE(leaf, damaged_leaf.end());
  *leaf = 'r';
  auto damaged_held = held_copy;
  damaged_held[leaf - damaged_leaf.begin()] = 'r';

  const std::string not_clean = write_at_open_text(WriteAtOpen::NotClosedCleanly) + "\n";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int status;
    // The one line on standard error, or the start of the error for 1.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"clean", clean, 0, ""},
      {"copied while held", held_copy, 2, not_clean},
      {"its last commit torn", torn, 2, write_at_open_text(WriteAtOpen::PrimarySlotFails) + "\n"},
      {"longer than its layout", longer, 2, write_at_open_text(WriteAtOpen::LengthDiffers) + "\n"},
      {"a format-3 file without its saved state", file_bytes(format3), 2,
       write_at_open_text(WriteAtOpen::AllocatorStateStale) + "\n"},
      {"empty", {}, 2, write_at_open_text(WriteAtOpen::Creation) + "\n"},
      {"its creation cut short", std::vector<std::uint8_t>(8192, 0), 2,
       write_at_open_text(WriteAtOpen::Creation) + "\n"},
      {"both commit slots torn", both_torn, 1, "DB corrupted: Both commit slots are corrupted"},
      {"shorter than its layout", std::vector<std::uint8_t>(clean.begin(), clean.begin() + 8192), 1,
       "DB corrupted: the file is shorter"},
      {"not a database", std::vector<std::uint8_t>(5, 'x'), 1, "I/O error: invalid data"},
      {"copied while held, then damaged", damaged_held, 1,
       not_clean + "the repair a broker would make fails: DB corrupted: Failed to repair database. All roots are "
                   "corrupted"},
  };
  const auto path = dir.path() / "queue.lumo";
  for (const Case& c : cases) {
    write_bytes(path, c.bytes);
    for (const char* command : {"verify", "fsck", "header", "tables", "system", "dump"}) {
      std::string args = std::string(command) + " " + path.string();
      if (std::string_view(command) == "dump") args += " messages";
      const ToolRun run = run_tool(args);
      const std::string what = std::string(c.name) + ", " + command;
      // A file without records has no table to dump.
      const bool no_table = std::string_view(command) == "dump" && c.status == 2 && c.bytes.size() <= 8192;
      EXPECT_EQ(run.status, no_table ? 1 : c.status) << what << ": " << run.err;
      if (c.status == 1) {
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << what << ": " << run.err;
      } else if (!no_table) {
        EXPECT_EQ(run.err, c.err) << what;
      }
      if (std::string_view(command) == "verify" && c.status != 1) {
        EXPECT_EQ(run.out, "checksums match\n") << what;
      }
      EXPECT_EQ(file_bytes(path), c.bytes) << what << ": the file was changed";
      EXPECT_TRUE(std::filesystem::is_empty(tmp)) << what << ": the private copy was left";
    }
  }
  std::filesystem::remove(path);

  // A damaged leaf, or a damaged primary commit slot, in a clean file: the
  // check finds it.
  auto torn_clean = clean;
  torn_clean[primary_slot_offset(clean) + 104] ^= 1;
  for (const auto& [damaged_bytes, found] :
       {std::pair{damaged_leaf, "checksum mismatch\n"}, {torn_clean, "the primary commit slot fails its checksum\n"}}) {
    write_bytes(path, damaged_bytes);
    const ToolRun damaged = run_tool("verify " + path.string());
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.out, found);
    EXPECT_EQ(file_bytes(path), damaged_bytes);
  }

  // A file that a process holds under the engine's lock is refused, not
  // read under it.
  write_bytes(path, clean);
  auto holder = DatabaseHandle::open_file(path, small_settings());
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  const auto held = file_bytes(path);
  for (const char* command : {"verify", "header"}) {
    const ToolRun run = run_tool(std::string(command) + " " + path.string());
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.err.find("held by another process"), std::string::npos) << command << ": " << run.err;
    EXPECT_EQ(file_bytes(path), held) << command;
  }
}

// A cleanly closed file is read through its primary commit slot, checksum
// or not, so a slot that fails it is damage every command names, with the
// status `verify` gives it; what the others show is otherwise unchanged. A
// torn inactive slot is read by nothing: `header` marks it, and nothing
// fails.
TEST_F(Tool, EveryCommandNamesAPrimaryCommitSlotThatFailsItsChecksum) {
  const auto path = dir.path() / "queue.lumo";
  make_database(path);
  const auto clean = file_bytes(path);
  const std::string fails = "the primary commit slot fails its checksum\n";
  const int primary = (clean[9] & 1) != 0 ? 1 : 0;
  const auto slot_line = [](const std::string& out, int slot) {
    const std::string start = "slot " + std::to_string(slot) + ": ";
    const auto at = out.find(start);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  const auto marked = [](const std::string& line) { return line.ends_with(" (fails its checksum)"); };

  auto torn_primary = clean;
  torn_primary[primary_slot_offset(clean) + 104] ^= 1;
  auto torn_inactive = clean;
  torn_inactive[inactive_slot_offset(clean) + 104] ^= 1;

  for (const std::string command : {"header", "tables", "system", "fsck", "dump", "verify"}) {
    const std::string args = command + " " + path.string() + (command == "dump" ? " messages" : "");
    write_bytes(path, clean);
    const ToolRun before = run_tool(args);
    ASSERT_EQ(before.status, 0) << command << ": " << before.err;

    write_bytes(path, torn_primary);
    const ToolRun torn = run_tool(args);
    EXPECT_EQ(torn.status, 1) << command;
    if (command == "verify") {
      EXPECT_EQ(torn.out, fails);
      EXPECT_EQ(torn.err, "");
    } else {
      EXPECT_EQ(torn.err, fails) << command;
    }
    if (command == "header") {
      EXPECT_TRUE(marked(slot_line(torn.out, primary))) << torn.out;
      EXPECT_FALSE(marked(slot_line(torn.out, 1 - primary))) << torn.out;
    } else if (command != "verify") {
      EXPECT_EQ(torn.out, before.out) << command;
    }
    EXPECT_EQ(file_bytes(path), torn_primary) << command;

    write_bytes(path, torn_inactive);
    const ToolRun inactive = run_tool(args);
    EXPECT_EQ(inactive.status, 0) << command;
    EXPECT_EQ(inactive.err, "") << command;
    if (command == "header") {
      EXPECT_FALSE(marked(slot_line(inactive.out, primary))) << inactive.out;
      EXPECT_TRUE(marked(slot_line(inactive.out, 1 - primary))) << inactive.out;
    } else {
      EXPECT_EQ(inactive.out, before.out) << command;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// The private copy that a file needing a repair is checked on is a whole
// copy of the queue. It never has a name in the temporary folder, not even
// while the tool runs, and whatever signal ends the tool, nothing of it is
// left there. The dump's output goes into a pipe of one page that nobody
// reads, so the tool waits in a write with its repaired copy open until it
// is killed; the test waits for the first output, which comes only after
// the copy was made and repaired.
TEST_F(Tool, ThePrivateCopyHasNoNameAndGoesWithTheToolHoweverItEnds) {
  const auto source = dir.path() / "source.lumo";
  make_database(source);
  const auto path = dir.path() / "queue.lumo";
  const auto held = held_copy(source);
  write_bytes(path, held);
  const std::string tool = LUMO_TOOL_PATH;
  const std::string tmpdir = "TMPDIR=" + tmp.string();
  const std::string err_path = (dir.path() / "err").string();
  const std::string folder = std::filesystem::canonical(tmp).string() + "/";

  for (const int signal_number :
       {SIGKILL, SIGABRT, SIGSEGV, SIGUSR1, SIGXFSZ, SIGALRM, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(::strsignal(signal_number));
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) std::filesystem::remove_all(entry.path());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(out[0], F_SETPIPE_SZ, 4096), 0);
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("dump"), const_cast<char*>(path.c_str()),
                            const_cast<char*>("messages"), nullptr};
    // A sanitizer's runtime would catch SIGSEGV and exit instead; the tool
    // is to end as an uninstrumented one does.
    std::vector<char*> envp{const_cast<char*>(tmpdir.c_str()), const_cast<char*>("ASAN_OPTIONS=handle_segv=0"),
                            nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls here. The signal ends the tool as it
      // would by default (an ignored or blocked one would stay so across
      // the exec), and leaves no core file.
      ::signal(signal_number, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (::dup2(out[1], 1) < 0 || err < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::execve(tool.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    pollfd readable{out[0], POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, -1), 1);
    EXPECT_TRUE(readable.revents & POLLIN) << "the dump ended before any output: " << text_file(err_path);

    // The copy, seen through the tool's own descriptors.
    int copies = 0;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (ec || !target.starts_with(folder)) continue;
      ++copies;
      struct stat status {};
      if (::stat(entry.path().c_str(), &status) != 0) {
        ADD_FAILURE() << "stat " << target << ": " << std::strerror(errno);
        continue;
      }
      EXPECT_TRUE(S_ISREG(status.st_mode)) << target;
      EXPECT_EQ(status.st_mode & 0777, 0600u) << target;
      EXPECT_EQ(status.st_nlink, 0u) << target << " has a name";
    }
    EXPECT_GT(copies, 0) << "no private copy is open";
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the private copy has a name while the tool runs";

    ASSERT_EQ(::kill(pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the private copy was left";
  }
  EXPECT_EQ(file_bytes(path), held);
}

// The temporary folder is needed only for a file that needs a repair; one
// that cannot hold the copy is named, and the status is 1.
TEST_F(Tool, ATemporaryFolderThatCannotHoldTheCopyIsNamed) {
  const auto source = dir.path() / "source.lumo";
  make_database(source);
  const auto clean = dir.path() / "clean.lumo";
  write_bytes(clean, file_bytes(source));
  const auto held = dir.path() / "held.lumo";
  write_bytes(held, held_copy(source));
  write_bytes(dir.path() / "a-file", {1});

  for (const auto& [folder, error] :
       {std::pair{dir.path() / "missing", std::string("open(O_TMPFILE): No such file or directory (os error 2)")},
        {dir.path() / "a-file", "open(O_TMPFILE): Not a directory (os error 20)"}}) {
    const ToolRun needs_copy = run_tool("verify " + held.string(), folder);
    EXPECT_EQ(needs_copy.status, 1) << folder;
    EXPECT_EQ(needs_copy.err, write_at_open_text(WriteAtOpen::NotClosedCleanly) +
                                  "\ncannot make a private copy to repair in the temporary folder " + folder.string() +
                                  ": " + error + "\n");
    const ToolRun no_copy = run_tool("verify " + clean.string(), folder);
    EXPECT_EQ(no_copy.status, 0) << folder << ": " << no_copy.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace lumo::testing
