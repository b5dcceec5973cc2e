/*
 * Runs FileWatcher on real folders with a queue behind it, and checks which dropped files become
 * records and in which folder the files end up. A typical test sets the fixture's options, calls
 * start(), drops files, polls for the outcome, calls stop() and only then checks the totals,
 * because files are taken in asynchronously. The sentinel that start() drops is stored too, so
 * expected record counts include it. Further fixtures add a store step that can be held, to watch
 * the memory charges, and a table of ways in which the watched folder can vanish.
 */
#include "zendra/watcher/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>

#include "common/log.hpp"
#include "zendra/testing/queue_test_support.hpp"

namespace zendra::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zendra::testing::eventually;
using zendra::testing::hl7_text;

// Truncates or creates the file in place. The stream's destructor flushes and closes it on return,
// so a watcher of close events sees one finished write. Binary mode keeps the bytes exactly as
// given.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A leading dot alone makes no extension, so ".hl7" is refused, and a trailing slash leaves an
// empty file name. The name with a two-byte UTF-8 letter has as many bytes as ".hl7" plus one, and
// checks that odd bytes are simply no match. Its literal is split because "\xA97" would be read as
// one hex escape.
TEST(IsHl7File, ExtensionRules) {
  struct Case {
    const char* path;
    bool expected;
  } cases[] = {
      {"/in/x.hl7", true},
      {"/in/x.HL7", true},
      {"/in/x.Hl7", true},
      {"/in/a.b.hl7", true},
      {"/in/x.txt", false},
      {"/in/hl7", false},
      {"/in/.hl7", false},
      {"/in/x.hl7x", false},
      {"/in/x.hl", false},
      {"/in/x.", false},
      {"/in/x.hl7/", false},
      {"/in/x.h"
       "\xC3\xA9"
       "7",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileWatcher::is_hl7_file(c.path), c.expected) << c.path;
}

// Holds one watcher, its queue and the runtime it runs on. Options such as max_file_size_, memory_
// and before_run_ are read by start(), so a test has to set them before that call.
class WatcherTest : public zendra::testing::QueueFixture {
 protected:
  // Both folders lie under the same temporary folder, so a rename from outside_ to watch_ is a
  // plain move. Only outside_ is made here; watch_ is left to start() so that a test can fill it
  // first or choose another path.
  WatcherTest() : watch_(dir_.path() / "in"), outside_(dir_.path() / "outside") {
    queue_ = open_queue();
    fs::create_directories(outside_);
  }
  // Covers tests that return early on a failed ASSERT: the run is ended before the members it uses
  // are destroyed. After a normal stop() this call does nothing.
  ~WatcherTest() override { stop(); }

  // Starts the watcher; a file already in the folder proves that the watch
  // is set up before the test goes on.
  void start() {
    // Does nothing if the folder exists, so files that a test put there beforehand stay.
    fs::create_directories(watch_);
    write_file(watch_ / "sentinel.hl7", hl7_text("SENTINEL"));
    watcher_ = std::make_shared<FileWatcher>(watch_, queue_, tracker_, max_file_size_, memory_);
    // The hook has to run before the coroutine is spawned, since from then on the runtime may
    // already be using the watcher.
    if (before_run_) before_run_(*watcher_);
    ended_ = asio::co_spawn(runtime_.context(), FileWatcher::run(watcher_, stop_), asio::use_future);
    ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / "sentinel.hl7"); }));
  }
  void stop() {
    // The future is valid only between start() and the get() below, which makes a second stop(),
    // or one without a start(), a no-op.
    if (!ended_.valid()) return;
    stop_.fire();
    // The time limit comes before get(), which would otherwise block for good on a run that does
    // not end.
    ASSERT_EQ(ended_.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended_.get());
    // The end of the run does not by itself mean that the tasks for single files are done. Once
    // the tracker is idle no more records are added, so counts taken after stop() are final.
    EXPECT_TRUE(tracker_.wait_idle_for(10s));
  }

  // Nothing in these tests takes records out of the queue, so the pending count is the number of
  // records stored.
  std::uint64_t records() { return queue_->storage()->count_by_state()->pending; }
  std::vector<QueuedMessage> all() { return queue_->storage()->list(std::nullopt, 1000, 0)->messages; }
  // True for either outcome, so a wait on it ends promptly even when the file was wrongly
  // rejected; the checks that follow tell the two apart.
  bool settled(const fs::path& name) {
    return fs::exists(watch_ / "processed" / name) || fs::exists(watch_ / "failed" / name);
  }

  fs::path watch_, outside_;
  runtime::Runtime runtime_;
  runtime::TaskTracker tracker_;
  runtime::StopSignal stop_;
  std::shared_ptr<MessageQueue> queue_;
  std::shared_ptr<FileWatcher> watcher_;
  // Set by start() and used up by stop(); its validity tells stop() whether a run is under way.
  std::future<common::Result<void>> ended_;
  std::function<void(FileWatcher&)> before_run_;
  // Small enough that a test can exceed it with a few thousand bytes.
  std::uint64_t max_file_size_ = 4096;
  // Null unless a test sets it before start().
  std::shared_ptr<MessageMemory> memory_;
};

// Covers three ways for a file to arrive: written in place, moved in from another folder, and
// renamed from a name that is not taken to one that is.
TEST_F(WatcherTest, CopyMoveAndWriteThenRenameEachGiveOneRecord) {
  start();
  // The path leads through outside_ and back to the archived sentinel. The copy has the same text
  // as a message already stored, yet it must give a record of its own.
  fs::copy_file(outside_ / ".." / "in" / "processed" / "sentinel.hl7", watch_ / "copied.hl7");
  write_file(outside_ / "moved.hl7", hl7_text("MOVED"));
  fs::rename(outside_ / "moved.hl7", watch_ / "moved.hl7");
  write_file(watch_ / "renamed.tmp", hl7_text("RENAMED"));
  fs::rename(watch_ / "renamed.tmp", watch_ / "renamed.hl7");
  // Four are the sentinel and the three files. A record can be there before its file has been
  // moved, so the loop below still polls for each move.
  ASSERT_TRUE(eventually([&] { return records() == 4; }));
  for (const char* name : {"copied.hl7", "moved.hl7", "renamed.hl7"}) {
    EXPECT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / name); })) << name;
    EXPECT_FALSE(fs::exists(watch_ / name)) << name;
  }
  stop();
  // Counted again after the stop, to catch a second record that a late event might have added.
  EXPECT_EQ(records(), 4u);
  bool found = false;
  for (const auto& r : all()) {
    EXPECT_EQ(r.source.source_type, SourceType::File);
    EXPECT_EQ(r.priority, MessagePriority::Normal);
    // The details name the path where the file was dropped, not the one in "processed" where it
    // lies by now.
    if (r.source.details == "file:" + (watch_ / "moved.hl7").string()) {
      found = true;
      EXPECT_EQ(r.content, hl7_text("MOVED"));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(WatcherTest, ASlowWriterGivesOneWholeRecord) {
  start();
  // The filler and the segment start are 512 bytes, so with the header the loop needs at least six
  // writes of up to 100 bytes, and the file stays incomplete for 100 ms or more.
  const std::string text = hl7_text("SLOW") + "\rOBX|1|TX|||" + std::string(500, 'a');
  // A plain descriptor sends each piece to the file at once, where a stream could keep the pieces
  // in its buffer until the close.
  int fd = ::open((watch_ / "slow.hl7").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  for (std::size_t at = 0; at < text.size(); at += 100) {
    ASSERT_GT(::write(fd, text.data() + at, std::min<std::size_t>(100, text.size() - at)), 0);
    // Gives a watcher that reads on create or modify the chance to take the
    // file half written.
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return settled("slow.hl7"); }));
  stop();
  // Two are the sentinel and the slow file. A file taken half written would show as a further
  // record, a cut text or a missing one.
  ASSERT_EQ(records(), 2u);
  for (const auto& r : all()) {
    if (r.content.find("SLOW") != std::string::npos) {
      EXPECT_EQ(r.content, text);
    }
  }
}

TEST_F(WatcherTest, SeveralEventsForOnePathGiveOneRecord) {
  start();
  write_file(watch_ / "again.hl7", hl7_text("AGAIN"));
  for (int i = 0; i < 5; ++i) {
    // Each open for writing and close is another IN_CLOSE_WRITE.
    int fd = ::open((watch_ / "again.hl7").c_str(), O_WRONLY);
    // The open fails once the watcher has moved the file away, which is an expected outcome of
    // this race and no error.
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return settled("again.hl7"); }));
  stop();
  EXPECT_EQ(records(), 2u);
  // An event that is handled after the file has gone must not count as a failed file.
  EXPECT_FALSE(fs::exists(watch_ / "failed" / "again.hl7"));
}

TEST_F(WatcherTest, OnlyHl7NamesAreTakenAndFilesPresentAtStartAreToo) {
  fs::create_directories(watch_);
  // Written before the watch exists, so no event announces it; the watcher has to find it by
  // looking through the folder at its start.
  write_file(watch_ / "early.HL7", hl7_text("EARLY"));
  start();
  EXPECT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / "early.HL7"); }));
  for (const char* name : {"x.txt", "hl7", ".hl7", "x.hl7x"}) write_file(watch_ / name, hl7_text("IGNORED"));
  // Dropped after the names to be ignored, so once it is settled the watcher has had the chance to
  // act on those too.
  write_file(watch_ / "last.hl7", hl7_text("LAST"));
  ASSERT_TRUE(eventually([&] { return settled("last.hl7"); }));
  stop();
  EXPECT_EQ(records(), 3u);
  for (const char* name : {"x.txt", "hl7", ".hl7", "x.hl7x"}) EXPECT_TRUE(fs::exists(watch_ / name)) << name;
}

TEST_F(WatcherTest, BadFilesGoToFailedWithoutReplacingEachOther) {
  common::log::CaptureSink log;
  start();
  write_file(watch_ / "bad.hl7", "first bad file");
  // The wait is needed before the name is used again; otherwise the second write could overwrite
  // the first file where it lies, and only one bad file would exist.
  ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "failed" / "bad.hl7"); }));
  write_file(watch_ / "bad.hl7", "second bad file");
  ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "failed" / "bad-1.hl7"); }));
  // The text starts as a message should, so only its last byte is at fault: 0xE9 opens a
  // multi-byte UTF-8 sequence that never follows.
  write_file(watch_ / "latin1.hl7", "MSH|^~\\&|\xE9");
  // 5000 filler bytes exceed the limit of 4096 on their own, whatever the length of the header.
  write_file(watch_ / "big.hl7", hl7_text("BIG") + std::string(5000, 'x'));
  ASSERT_TRUE(eventually([&] { return settled("latin1.hl7") && settled("big.hl7"); }));
  stop();
  EXPECT_EQ(read_file(watch_ / "failed" / "bad.hl7"), "first bad file");
  EXPECT_EQ(read_file(watch_ / "failed" / "bad-1.hl7"), "second bad file");
  EXPECT_TRUE(fs::exists(watch_ / "failed" / "latin1.hl7"));
  EXPECT_TRUE(fs::exists(watch_ / "failed" / "big.hl7"));
  EXPECT_EQ(records(), 1u);
  auto path = (watch_ / "bad.hl7").string();
  EXPECT_FALSE(
      log.find("Failed to process " + path + ": Message must start with MSH segment", "zendra::watcher").empty());
  EXPECT_FALSE(
      log.find("Failed to process " + (watch_ / "latin1.hl7").string() + ": stream did not contain valid UTF-8")
          .empty());
  EXPECT_FALSE(
      log.find("Failed to process " + (watch_ / "big.hl7").string() + ": File larger than 4096 bytes").empty());
}

TEST_F(WatcherTest, ASuccessfulFileNeverReplacesAnEarlierOne) {
  start();
  write_file(watch_ / "same.hl7", hl7_text("ONE"));
  ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / "same.hl7"); }));
  // The first file has left the folder by now, so this makes a new file of the same name, which
  // must be archived as "same-1.hl7" beside the first.
  write_file(watch_ / "same.hl7", hl7_text("TWO"));
  ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / "same-1.hl7"); }));
  stop();
  EXPECT_EQ(read_file(watch_ / "processed" / "same.hl7"), hl7_text("ONE"));
  EXPECT_EQ(read_file(watch_ / "processed" / "same-1.hl7"), hl7_text("TWO"));
}

// Following a link would store a file from outside the folder as a message, and a plain open of a
// FIFO for reading blocks until a writer comes. Both must end up in "failed" unread.
TEST_F(WatcherTest, ALinkOrAFifoNeitherLeaksNorHangs) {
  write_file(outside_ / "secret.hl7", hl7_text("SECRET"));
  start();
  fs::create_symlink(outside_ / "secret.hl7", watch_ / "link.hl7");
  ASSERT_EQ(::mkfifo((watch_ / "fifo.hl7").c_str(), 0600), 0);
  // A link and a FIFO renamed in from elsewhere, too.
  fs::create_symlink(outside_ / "secret.hl7", outside_ / "link2.hl7");
  fs::rename(outside_ / "link2.hl7", watch_ / "link2.hl7");
  ASSERT_EQ(::mkfifo((outside_ / "fifo2.hl7").c_str(), 0600), 0);
  fs::rename(outside_ / "fifo2.hl7", watch_ / "fifo2.hl7");
  for (const char* name : {"link.hl7", "fifo.hl7", "link2.hl7", "fifo2.hl7"}) {
    // symlink_status looks at the entry itself; a plain exists() would follow the link and report
    // on its target.
    EXPECT_TRUE(eventually([&] { return fs::exists(fs::symlink_status(watch_ / "failed" / name)); })) << name;
  }
  stop();
  EXPECT_EQ(records(), 1u);  // the sentinel only
  EXPECT_EQ(read_file(outside_ / "secret.hl7"), hl7_text("SECRET"));
}

TEST_F(WatcherTest, WithoutADirectoryTheRunFails) {
  // Made without start(), so ended_ stays invalid and the fixture's destructor has no run to stop.
  auto watcher = std::make_shared<FileWatcher>(std::nullopt, queue_);
  auto result = runtime_.block_on(FileWatcher::run(watcher, stop_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Watch directory not configured");
}

TEST_F(WatcherTest, AMissingDirectoryIsCreatedWithItsSubfolders) {
  common::log::CaptureSink log;
  // The run is spawned by hand because start() would create the folder first. Neither "a" nor "b"
  // exists, so the watcher has to make the parents too.
  auto deep = dir_.path() / "a" / "b";
  auto watcher = std::make_shared<FileWatcher>(deep, queue_);
  auto ended = asio::co_spawn(runtime_.context(), FileWatcher::run(watcher, stop_), asio::use_future);
  ASSERT_TRUE(eventually([&] { return log.contains("Watching directory: " + deep.string(), "zendra::watcher"); }));
  EXPECT_TRUE(fs::is_directory(deep / "processed"));
  EXPECT_TRUE(fs::is_directory(deep / "failed"));
  // The fixture's stop() knows nothing of this run, so the test ends it and waits for it here.
  stop_.fire();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

TEST_F(WatcherTest, WhileTheStoreFailsFilesStayInTheFolderAndAreTakenLater) {
  // The store refuses everything after the sentinel until it is mended.
  std::atomic<bool> broken{false};
  std::atomic<int> refused{0};
  before_run_ = [&](FileWatcher& w) {
    auto queue = queue_;
    w.set_store_for_test(
        [&, queue](MessageText m, std::string details) -> common::Result<common::Uuid> {
          if (broken) {
            ++refused;
            return common::unexpected(common::Error{"Storage error: disk full"});
          }
          auto id = queue->enqueue(std::move(m), MessagePriority::Normal,
                                   MessageSource{SourceType::File, std::move(details)});
          if (!id) return common::unexpected(common::Error{id.error().text()});
          return *id;
        },
        20ms);
  };
  start();
  // Set only after start() has returned, since start() waits for the sentinel to be archived and
  // that needs a working store.
  broken = true;
  write_file(watch_ / "during.hl7", hl7_text("DURING"));
  write_file(watch_ / "also.hl7", hl7_text("ALSO"));
  // Two files refused once each would give two; four means that at least one of them was tried
  // again.
  ASSERT_TRUE(eventually([&] { return refused >= 4; })) << "refused, then looked at again";
  EXPECT_TRUE(fs::exists(watch_ / "during.hl7"));
  EXPECT_TRUE(fs::exists(watch_ / "also.hl7"));
  // A failing store is not the fault of the file, so the file must not be filed as bad.
  EXPECT_TRUE(fs::is_empty(watch_ / "failed"));
  broken = false;
  ASSERT_TRUE(eventually([&] { return settled("during.hl7") && settled("also.hl7"); }));
  stop();
  EXPECT_TRUE(fs::exists(watch_ / "processed" / "during.hl7"));
  EXPECT_TRUE(fs::exists(watch_ / "processed" / "also.hl7"));
  EXPECT_EQ(records(), 3u);
}

constexpr std::size_t MiB = 1024 * 1024;

// The folder intake under a test budget of large messages, with a store step
// that stores into the queue but holds each large message until the test
// lets it go, noting what the memory held when it came.
class LargeFileTest : public WatcherTest {
 protected:
  LargeFileTest() {
    // Far above the default, so that the size limit lets files of several MiB through and only the
    // memory budget decides when they go in.
    max_file_size_ = 8 * MiB;
    before_run_ = [this](FileWatcher& w) {
      w.set_store_for_test(
          [this](MessageText m, std::string details) -> common::Result<common::Uuid> {
            if (m.body.size() >= kLargeMessage) {
              // Noted before the counter goes up, so a test that has seen large_stores_ reach 1
              // reads the value that belongs to that message.
              held_at_store_ = memory_->in_use();
              ++large_stores_;
              // Holds the message at the store step, which gives the test a steady state to
              // inspect. After release() the future stays ready, so later large messages pass at
              // once, also after a second start().
              released_.wait();
            }
            auto id = queue_->enqueue(std::move(m), MessagePriority::Normal,
                                      MessageSource{SourceType::File, std::move(details)});
            if (!id) return common::unexpected(common::Error{id.error().text()});
            return *id;
          },
          20ms);
    };
  }
  // The release has to come first, as stop() waits for the tasks and one of them may be held at
  // the store step. Stopping here and not only in the base class also keeps that step from using
  // this class's members after they are gone.
  ~LargeFileTest() override {
    release();
    stop();
  }
  void release() {
    // A promise can be set only once and would throw the second time; the flag lets both a test
    // and the destructor call release().
    if (!let_go_) go_.set_value();
    let_go_ = true;
  }
  // A message of about `size` bytes.
  static std::string large_text(const std::string& id, std::size_t size) {
    return hl7_text(id) + "\rOBX|1|ED|||" + std::string(size, 'x');
  }
  // What a file of `text` at `name` charges: its text with the room its
  // header may take, and its store's page.
  std::size_t charge_of(const std::string& text, const std::string& name) const {
    // Built the same way as the details that are stored with the record, because their length
    // counts towards the page. For a text of T bytes and details of D bytes the charge is T + 64 +
    // page_for(T + D).
    const std::string details = "file:" + (watch_ / name).string();
    return text.size() + 64 + MessageMemory::page_for(text.size() + details.size());
  }
  bool in(const fs::path& folder, const std::string& name) { return fs::exists(folder / name); }

  std::promise<void> go_;
  std::shared_future<void> released_ = go_.get_future().share();
  bool let_go_ = false;
  std::atomic<std::size_t> held_at_store_{0};
  std::atomic<int> large_stores_{0};
};

TEST_F(LargeFileTest, ALargeFileWaitsForTheGateAndChargesItsTextAndPageWhileSmallerOnesPass) {
  memory_ = std::make_shared<MessageMemory>(16 * MiB);
  start();
  // An MLLP message holds the gate.
  ASSERT_TRUE(memory_->try_enter_large());
  // 3 * MiB / 2 is 1.5 MiB, which fits the budget of 16 MiB easily, so it is the gate and not the
  // budget that makes the file wait.
  const std::string big = large_text("BIG", 3 * MiB / 2);
  write_file(watch_ / "big.hl7", big);
  EXPECT_TRUE(eventually([&] { return memory_->waiters() == 1; })) << "the large file waits for its turn";
  ASSERT_EQ(large_stores_.load(), 0) << "it is not read while the gate is held";
  write_file(watch_ / "small.hl7", hl7_text("SMALL"));
  ASSERT_TRUE(eventually([&] { return in(watch_ / "processed", "small.hl7"); })) << "a smaller file passes it";
  EXPECT_TRUE(in(watch_, "big.hl7"));
  EXPECT_EQ(memory_->in_use(), 0u) << "a waiting file holds nothing";

  // Lets the waiting file in. It then stops at the store step until release(), so the checks in
  // between see it charged and still in the folder.
  memory_->leave_large();
  ASSERT_TRUE(eventually([&] { return large_stores_ == 1; }));
  EXPECT_EQ(held_at_store_.load(), charge_of(big, "big.hl7")) << "charged before it was read";
  EXPECT_FALSE(memory_->try_enter_large()) << "the file holds the gate while it is taken in";
  write_file(watch_ / "small2.hl7", hl7_text("SMALL2"));
  ASSERT_TRUE(eventually([&] { return in(watch_ / "processed", "small2.hl7"); })) << "nor waits behind it then";
  EXPECT_TRUE(in(watch_, "big.hl7"));

  release();
  ASSERT_TRUE(eventually([&] { return in(watch_ / "processed", "big.hl7"); }));
  EXPECT_EQ(memory_->in_use(), 0u) << "given back once stored";
  // A successful try takes the gate, so it has to be given back on the next line.
  ASSERT_TRUE(memory_->try_enter_large()) << "and the gate let go";
  memory_->leave_large();
  stop();
  // The sentinel, both small files and the large one.
  EXPECT_EQ(records(), 4u);
  bool found = false;
  for (const auto& r : all()) found = found || r.content == big;
  EXPECT_TRUE(found);
}

TEST_F(LargeFileTest, AFileLargerThanTheBudgetGoesInOnceNothingElseHoldsAny) {
  // The text of 3 MiB alone is above this budget. If the file had to fit, it would wait for ever;
  // instead it may go in once nothing else is charged.
  memory_ = std::make_shared<MessageMemory>(2 * MiB);
  start();
  // A worker holds a large record.
  MessageMemory::Charge worker;
  ASSERT_TRUE(memory_->try_charge_record(MiB / 2, worker));
  const std::string big = large_text("HUGE", 3 * MiB);
  write_file(watch_ / "huge.hl7", big);
  EXPECT_TRUE(eventually([&] { return memory_->waiters() == 1; })) << "it waits for the worker";
  ASSERT_EQ(large_stores_.load(), 0) << "it is not read while the worker holds its record";
  EXPECT_TRUE(in(watch_, "huge.hl7"));
  // Brings the memory in use down to nothing, which is what the waiting file needs.
  memory_->release(worker);
  ASSERT_TRUE(eventually([&] { return large_stores_ == 1; }));
  EXPECT_EQ(held_at_store_.load(), charge_of(big, "huge.hl7"));
  EXPECT_GT(held_at_store_.load(), memory_->budget());
  release();
  ASSERT_TRUE(eventually([&] { return in(watch_ / "processed", "huge.hl7"); }));
  EXPECT_EQ(memory_->in_use(), 0u);
  stop();
  EXPECT_EQ(records(), 2u);
}

TEST_F(LargeFileTest, AStopDuringTheWaitLeavesTheFileForTheNextStart) {
  memory_ = std::make_shared<MessageMemory>(16 * MiB);
  start();
  ASSERT_TRUE(memory_->try_enter_large());
  write_file(watch_ / "big.hl7", large_text("BIG", 2 * MiB));
  EXPECT_TRUE(eventually([&] { return memory_->waiters() == 1; })) << "it waits for the gate";
  ASSERT_EQ(large_stores_.load(), 0) << "it is not read while the gate is held";
  // The gate is still held here, so the run can end in time only if the stop also wakes the
  // waiting file.
  stop();
  EXPECT_TRUE(in(watch_, "big.hl7"));
  EXPECT_FALSE(in(watch_ / "processed", "big.hl7"));
  EXPECT_FALSE(in(watch_ / "failed", "big.hl7"));
  EXPECT_EQ(large_stores_.load(), 0);
  EXPECT_EQ(records(), 1u);

  memory_->leave_large();
  // Without this the store step would hold the file in the second run and it would never reach
  // "processed".
  release();
  // The old signal has been fired, so the second run gets a fresh one.
  stop_ = runtime::StopSignal();
  start();
  ASSERT_TRUE(eventually([&] { return in(watch_ / "processed", "big.hl7"); })) << "taken in at the next start";
  stop();
  EXPECT_EQ(records(), 3u) << "the sentinel of each start and the file";
}

TEST_F(WatcherTest, ANameThatIsNotUtf8IsStoredEscapedAndReadsBack) {
  start();
  // 0xFF occurs nowhere in UTF-8, and 0xC3 needs a continuation byte but is followed by a dot, so
  // neither byte can be decoded.
  const std::string raw = std::string("bad\xFF\xC3") + ".hl7";
  write_file(watch_ / raw, hl7_text("LATIN"));
  ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / raw); }));
  stop();
  // The raw bytes stay in the file's name on disk but must not reach the stored details, where
  // they could make the whole list unreadable.
  auto listed = queue_->storage()->list(std::nullopt, 1000, 0);
  ASSERT_TRUE(listed) << "the list decodes every record";
  ASSERT_TRUE(queue_->storage()->count_by_state());
  bool found = false;
  for (const auto& r : listed->messages) {
    if (r.content.find("LATIN") == std::string::npos) continue;
    found = true;
    // Each bad byte is stored as four plain characters: a backslash, an x and two hex digits.
    EXPECT_EQ(r.source.details, "file:" + (watch_ / "bad\\xFF\\xC3.hl7").string());
  }
  EXPECT_TRUE(found);
}

// Under a umask of 022 a folder made with the usual mode 0777 would come out as 0755, so 0700
// shows that the watcher asks for the tighter mode itself.
TEST_F(WatcherTest, TheArchiveFoldersAreOwnerOnly) {
  ::umask(022);
  start();
  stop();
  for (const char* name : {"processed", "failed"}) {
    struct stat st {};
    ASSERT_EQ(::stat((watch_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
}

// The events of `log` at `level` whose message begins with `prefix`.
std::vector<common::log::Event> logged(const common::log::CaptureSink& log, common::log::Level level,
                                       const std::string& prefix) {
  std::vector<common::log::Event> out;
  for (auto& e : log.events()) {
    if (e.level == level && e.target == "zendra::watcher" && e.message.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// Reduces events to their texts, so that one comparison checks both how many there are and what
// they say.
std::vector<std::string> messages(const std::vector<common::log::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.message);
  return out;
}

// One way for the watched folder to go away. The folder is "site/in".
struct Departure {
  const char* name;
  // Takes the folder away (and may put one back).
  std::function<void(const fs::path& site, const fs::path& in, const common::log::CaptureSink& log)> take_away;
  // What the loss's event says after the folder's path.
  const char* cause;
  // A folder that once was the watched one and still exists elsewhere.
  const char* old_folder;
  FileWatcher::FolderUpkeep upkeep;
  // A file that `take_away` put into the folder, to be taken in too.
  const char* meanwhile = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Departure. Without it a failure would print the parameter as raw bytes.
void PrintTo(const Departure& d, std::ostream* out) { *out << d.name; }

// Looks twice a tenth of a second, and never makes the folder itself, so that
// a test that makes it again cannot race the watcher.
constexpr FileWatcher::FolderUpkeep kPromptLooks{100ms, 1h, 1h};

const Departure kDepartures[] = {
    {"RemovedAndMadeAgain",
     [](const fs::path&, const fs::path& in, const common::log::CaptureSink&) {
       fs::remove_all(in);
       fs::create_directory(in);
     },
     "it was removed", nullptr, kPromptLooks},
    {"MovedAwayAndANewOneMade",
     [](const fs::path& site, const fs::path& in, const common::log::CaptureSink&) {
       fs::rename(in, site / "away");
       fs::create_directory(in);
     },
     "it was moved or renamed", "site/away", kPromptLooks},
    // A file put into the folder while it is away is taken in once it is back.
    {"MovedAwayAndBack",
     [](const fs::path& site, const fs::path& in, const common::log::CaptureSink&) {
       fs::rename(in, site / "away");
       write_file(site / "away" / "meanwhile.hl7", hl7_text("MEANWHILE"));
       fs::rename(site / "away", in);
     },
     "it was moved or renamed", nullptr, kPromptLooks, "meanwhile.hl7"},
    // With the real pace: the watcher makes the folder again itself.
    {"RemovedAndLeftMissing",
     [](const fs::path&, const fs::path& in, const common::log::CaptureSink&) { fs::remove_all(in); }, "it was removed",
     nullptr, FileWatcher::FolderUpkeep{}},
    // The watched folder itself is not moved, so only the path tells.
    {"ReplacedWithItsParent",
     [](const fs::path& site, const fs::path& in, const common::log::CaptureSink&) {
       // Only the parent is renamed. The old folder lives on as "site.old/in", and a new one takes
       // over its path.
       fs::rename(site, site.string() + ".old");
       fs::create_directories(in);
     },
     "it was replaced by another folder", "site.old/in", kPromptLooks},
    // The watcher waits for the parent, saying so now and then (twice here,
    // which takes two reminder intervals but ten looks).
    {"RemovedWithItsParentForAWhile",
     [](const fs::path& site, const fs::path& in, const common::log::CaptureSink& log) {
       fs::remove_all(site);
       const std::string reminder =
           "Still not watching directory " + in.string() + ": its parent folder " + site.string() + " does not exist";
       // The parent is made again only after two reminders, which proves that the watcher goes on
       // waiting and does not give up after the first.
       ASSERT_TRUE(eventually([&] { return log.find(reminder, "zendra::watcher").size() >= 2; }));
       fs::create_directory(site);
     },
     // Not made again at once, which would race the removal of its parent.
     "it was removed", nullptr, FileWatcher::FolderUpkeep{20ms, 300ms, 200ms}},
};

class FolderDepartureTest : public WatcherTest, public ::testing::WithParamInterface<Departure> {};

TEST_P(FolderDepartureTest, TheFolderIsWatchedAgainAndAFileDroppedThenIsTakenIn) {
  const Departure& departure = GetParam();
  common::log::CaptureSink log;
  const auto site = dir_.path() / "site";
  // Changed before start(), which then creates "site" along with the folder itself.
  watch_ = site / "in";
  before_run_ = [&](FileWatcher& w) { w.set_folder_upkeep_for_test(departure.upkeep); };
  start();

  // Taken before the folder goes, so the measured time covers the whole outage and gives a true
  // upper bound for the reminders.
  const auto gone = std::chrono::steady_clock::now();
  departure.take_away(site, watch_, log);
  const std::string back = "Watching directory again: " + watch_.string();
  ASSERT_TRUE(eventually([&] { return log.contains(back, "zendra::watcher"); }));
  const auto elapsed = std::chrono::steady_clock::now() - gone;
  for (const char* name : {"processed", "failed"}) {
    struct stat st {};
    ASSERT_EQ(::stat((watch_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }

  // Dropped before "after.hl7", so a watcher still attached to the old folder would have had its
  // chance to take it by the time the other file is archived.
  if (departure.old_folder) write_file(dir_.path() / departure.old_folder / "stray.hl7", hl7_text("STRAY"));
  write_file(watch_ / "after.hl7", hl7_text("AFTER"));
  ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / "after.hl7"); }));
  if (departure.meanwhile) {
    EXPECT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / departure.meanwhile); }));
  }
  stop();
  EXPECT_EQ(records(), departure.meanwhile ? 3u : 2u) << "the sentinel and the files dropped since";
  bool found = false;
  for (const auto& r : all()) found = found || r.source.details == "file:" + (watch_ / "after.hl7").string();
  EXPECT_TRUE(found);
  if (departure.old_folder) {
    EXPECT_TRUE(fs::exists(dir_.path() / departure.old_folder / "stray.hl7")) << "the old folder is left alone";
  }

  const std::string dir = watch_.string();
  // Comparing the whole list also checks that the loss was reported exactly once.
  EXPECT_EQ(messages(logged(log, common::log::Level::Error, "Stopped watching directory ")),
            std::vector<std::string>{"Stopped watching directory " + dir + ": " + departure.cause});
  EXPECT_EQ(logged(log, common::log::Level::Info, back).size(), 1u);
  // At most one reminder per interval while it could not watch.
  const auto reminders = logged(log, common::log::Level::Warn, "Still not watching directory " + dir + ": ");
  // The division counts whole intervals. With a reminder every 200 ms and an outage of 650 ms it
  // gives 3, so up to 4 reminders are accepted.
  EXPECT_LE(reminders.size(), 1 + static_cast<std::size_t>(elapsed / departure.upkeep.reminder));
}

// The lambda puts the entry's name into the test's name in place of an index, so the names in the
// table must be unique and of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Departures, FolderDepartureTest, ::testing::ValuesIn(kDepartures),
                         [](const auto& info) { return std::string(info.param.name); });

// The watch folder on a file system of its own, which is unmounted. Mounting
// needs root and a mount namespace of the test's own: the test runs itself
// again inside one.
TEST_F(WatcherTest, AFolderWhoseFileSystemIsUnmountedIsMadeAgainOnTheOneBeneath) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // The variable marks the inner run. Without it the child would start a child of its own, and so
  // on.
  if (!std::getenv("ZENDRA_WATCHER_OWN_MOUNTS")) {
    platform::testing::ScopedEnv own("ZENDRA_WATCHER_OWN_MOUNTS", "1");
    // Has to match this test's own name, so that the child runs this test and no other.
    std::string filter = "--gtest_filter=WatcherTest.AFolderWhoseFileSystemIsUnmountedIsMadeAgainOnTheOneBeneath";
    // The link is resolved here because in another process "/proc/self/exe" names that process's
    // own program.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // Private propagation keeps the mount made by the inner run from spreading to the rest of the
    // system.
    std::vector<std::string> args = {"unshare", "--mount", "--propagation", "private", self, filter};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // null pointer after them ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child exited by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in its own mount namespace failed; see its output above";
    return;
  }
  common::log::CaptureSink log;
  const auto site = dir_.path() / "site";
  fs::create_directories(site);
  // Covers "site" with an empty file system. The folder beneath still exists, so after the unmount
  // the parent is there and only "in" is missing.
  ASSERT_EQ(::mount("zendra-test", site.c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
  watch_ = site / "in";
  before_run_ = [](FileWatcher& w) { w.set_folder_upkeep_for_test({100ms, 0ms, 1h}); };
  start();
  // The sentinel's task may still hold the folder open to sync it.
  ASSERT_TRUE(tracker_.wait_idle_for(10s));
  // An unmount is refused while a file on it is open, so it is tried until it succeeds.
  ASSERT_TRUE(eventually([&] { return ::umount2(site.c_str(), 0) == 0; })) << std::strerror(errno);
  const std::string dir = watch_.string();
  ASSERT_TRUE(eventually([&] { return log.contains("Watching directory again: " + dir, "zendra::watcher"); }));
  write_file(watch_ / "after.hl7", hl7_text("AFTER"));
  ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / "after.hl7"); }));
  stop();
  // The sentinel from the unmounted file system and the file dropped into the folder made again
  // beneath it.
  EXPECT_EQ(records(), 2u);
  EXPECT_EQ(messages(logged(log, common::log::Level::Error, "Stopped watching directory ")),
            std::vector<std::string>{"Stopped watching directory " + dir + ": its file system was unmounted"});
}

}  // namespace
}  // namespace zendra::watcher
