#include "tree_store/page_store/cached_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "lumo/testing/fault_injection.hpp"
#include "tree_store/page_store/file_backend/linux.hpp"
#include "tree_store/page_store/lru_cache.hpp"

namespace lumo {
namespace {

constexpr std::uint64_t kPage = 4096;

std::size_t count_ops(const SimulatedDisk& disk, DiskOp op) {
  auto log = disk.log();
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.op == op; }));
}

struct Fixture {
  explicit Fixture(std::uint64_t read_budget = 1 << 20, std::uint64_t write_budget = 1 << 20, std::size_t pages = 8) {
    std::vector<std::uint8_t> image(pages * kPage);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i / kPage + 1);
    disk = std::make_shared<SimulatedDisk>(std::move(image));
    file = std::make_unique<BufferedPageFile>(std::make_unique<FaultInjectingBackend>(disk), kPage, read_budget,
                                              write_budget);
  }
  std::shared_ptr<SimulatedDisk> disk;
  std::unique_ptr<BufferedPageFile> file;
};

TEST(LruPageCacheTest, SecondChanceEvictsOldestUnusedAndKeepsQueueBounded) {
  LruPageCache<int> cache;
  for (std::uint64_t k = 0; k < 4; ++k) EXPECT_FALSE(cache.insert(k, static_cast<int>(k), 1).has_value());
  ASSERT_NE(cache.get_mut(0), nullptr);  // key 0 gets a second chance
  auto popped = cache.pop_lowest_priority();
  ASSERT_TRUE(popped.has_value());
  EXPECT_EQ(popped->first, 1u);
  // Replacing keeps the queue position and gives back the old value.
  auto old = cache.insert(2, 20, 1);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->value, 2);

  for (std::uint64_t k = 100; k < 200; ++k) (void)cache.insert(k, 0, 1);
  for (std::uint64_t k = 100; k < 199; ++k) (void)cache.remove(k);
  EXPECT_LE(cache.queue_length(), 2 * cache.size() + 2);
  std::vector<std::uint64_t> order;
  while (auto p = cache.pop_lowest_priority()) order.push_back(p->first);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 2, 3, 199}));
  EXPECT_FALSE(cache.pop_lowest_priority().has_value());
}

TEST(BufferedPageFileTest, ReadsAreCachedEvenWithZeroBudget) {
  Fixture f;
  auto a = f.file->read(kPage, kPage, false);
  auto b = f.file->read(kPage, kPage, false);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(count_ops(*f.disk, DiskOp::Read), 1u);
  EXPECT_EQ(a->bytes()[0], 2);

  Fixture zero(0);
  for (int i = 0; i < 3; ++i) {
    auto page = zero.file->read(2 * kPage, kPage, false);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->bytes()[kPage - 1], 3);
  }
  EXPECT_EQ(count_ops(*zero.disk, DiskOp::Read), 3u);
  EXPECT_EQ(zero.file->read_cache_bytes(), 0u);
}

TEST(BufferedPageFileTest, WriteStartsFromCachedBytesAndFlushRecachesNewBytes) {
  Fixture f;
  ASSERT_TRUE(f.file->read(kPage, kPage, false).has_value());
  {
    auto page = f.file->write(kPage, kPage, false);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->bytes()[0], 2);  // from the read cache, not the disk
    page->mem()[0] = 0xAB;
  }
  EXPECT_EQ(count_ops(*f.disk, DiskOp::Read), 1u);
  // The pending write is what readers see before the flush.
  EXPECT_EQ(f.file->read(kPage, kPage, false)->bytes()[0], 0xAB);
  ASSERT_TRUE(f.file->flush().has_value());
  EXPECT_EQ(f.disk->current()[kPage], 0xAB);
  EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
  f.disk->clear_log();
  EXPECT_EQ(f.file->read(kPage, kPage, true)->bytes()[0], 0xAB);
  EXPECT_EQ(count_ops(*f.disk, DiskOp::Read), 0u);

  // Overwrite of an uncached page starts from zeros without reading.
  auto fresh = f.file->write(3 * kPage, kPage, true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(std::all_of(fresh->bytes().begin(), fresh->bytes().end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(count_ops(*f.disk, DiskOp::Read), 0u);
  fresh->release();
  f.file->cancel_write(3 * kPage);
  f.file->cancel_write(5 * kPage);  // nothing pending: no effect
  EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
  ASSERT_TRUE(f.file->flush().has_value());
  EXPECT_EQ(f.disk->current()[3 * kPage], 4);
}

// Each cache remembers the most it held, also once it has emptied.
TEST(BufferedPageFileTest, TheCachesKeepTheirPeaks) {
  Fixture f(2 * kPage);
  for (std::uint64_t page = 0; page < 4; ++page) ASSERT_TRUE(f.file->read(page * kPage, kPage, false).has_value());
  EXPECT_LE(f.file->read_cache_bytes(), 2 * kPage);
  EXPECT_GE(f.file->read_cache_peak(), 2 * kPage);
  EXPECT_LE(f.file->read_cache_peak(), 3 * kPage);
  EXPECT_EQ(f.file->write_buffer_peak(), 0u);
  for (std::uint64_t page = 4; page < 6; ++page) ASSERT_TRUE(f.file->write(page * kPage, kPage, true).has_value());
  EXPECT_EQ(f.file->write_buffer_peak(), 2 * kPage);
  ASSERT_TRUE(f.file->flush().has_value());
  EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
  EXPECT_EQ(f.file->write_buffer_peak(), 2 * kPage);
}

TEST(BufferedPageFileTest, EvictionWritesBackButSkipsLentOutPages) {
  Fixture f(1 << 20, 2 * kPage);
  auto lent = f.file->write(0, kPage, true);
  ASSERT_TRUE(lent.has_value());
  lent->mem()[0] = 0x11;
  ASSERT_TRUE(f.file->write(kPage, kPage, true).has_value());  // released at once
  auto third = f.file->write(2 * kPage, kPage, true);
  ASSERT_TRUE(third.has_value());
  // Page 1 was written back; the lent-out page 0 stayed in the buffer.
  auto log = f.disk->log();
  ASSERT_EQ(count_ops(*f.disk, DiskOp::Write), 1u);
  EXPECT_EQ(std::find_if(log.begin(), log.end(), [](auto& r) { return r.op == DiskOp::Write; })->offset, kPage);
  EXPECT_EQ(lent->bytes()[0], 0x11);
  lent->release();
  third->release();
  ASSERT_TRUE(f.file->flush().has_value());
  EXPECT_EQ(f.disk->current()[0], 0x11);
}

TEST(BufferedPageFileTest, MismatchedCachedLengthIsCorruptionNotAnOverread) {
  Fixture f;
  ASSERT_TRUE(f.file->read(kPage, kPage, false).has_value());
  // A damaged address asking for a longer page at a cached offset.
  auto longer = f.file->read(kPage, 2 * kPage, false);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().text(), "DB corrupted: cache inconsistency 8192 != 4096 for offset 4096");
  auto write = f.file->write(kPage, 2 * kPage, false);
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().is<StoreError::Corrupted>());
  EXPECT_FALSE(f.file->invalidate(kPage, 2 * kPage).has_value());
  // Nothing changed: the cached page is still served and can be dropped.
  EXPECT_EQ(f.file->read(kPage, kPage, false)->bytes()[0], 2);
  EXPECT_TRUE(f.file->invalidate(kPage, kPage).has_value());
  EXPECT_EQ(f.file->read_cache_bytes(), 0u);

  // The same for a pending write.
  (void)f.file->write(0, kPage, true);
  EXPECT_FALSE(f.file->read(0, 2 * kPage, false).has_value());
}

TEST(BufferedPageFileTest, FailedBackendCallMakesEveryLaterCallPreviousIo) {
  Fixture f;
  ASSERT_TRUE(f.file->read(0, kPage, false).has_value());
  (void)f.file->write(kPage, kPage, true);
  f.disk->fail_operation(1);
  auto failed = f.file->flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StoreError::Io>());
  EXPECT_TRUE(f.file->io_failed());

  const std::string previous = "Previous I/O error occurred. Please close and re-open the database.";
  f.disk->clear_log();
  // Cached pages are still served.
  EXPECT_TRUE(f.file->read(0, kPage, false).has_value());
  EXPECT_EQ(f.file->flush().error().text(), previous);
  EXPECT_EQ(f.file->read(4 * kPage, kPage, false).error().text(), previous);
  EXPECT_EQ(f.file->write(5 * kPage, kPage, false).error().text(), previous);
  EXPECT_EQ(f.file->set_len(kPage).error().text(), previous);
  EXPECT_EQ(f.file->flush_and_sync(false).error().text(), previous);
  EXPECT_EQ(f.file->raw_file_len().error().text(), previous);
  EXPECT_EQ(f.file->read_direct(0, 9).error().text(), previous);
  EXPECT_TRUE(f.disk->log().empty());  // the backend was not called again
}

// Four readers of pages 0 to pages / 2 - 1 beside a writer that rewrites
// the other half for 200 rounds, flushing every tenth and calling
// `after_round`; each read (`read` gives the buffer or none) must see a
// whole page as it was last written. Gives the number of bad reads.
int bad_reads_beside_a_writer(BufferedPageFile& file, std::size_t pages,
                              const std::function<std::optional<PageBuffer>(std::uint64_t, int)>& read,
                              const std::function<void(int)>& after_round) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      common::SeededRandom random(t);
      while (!stop.load()) {
        const std::uint64_t page = random.below(pages / 2);
        auto buffer = read(page, t);
        if (!buffer) {
          ++bad;
          continue;
        }
        auto b = buffer->bytes();
        if (b[0] != page + 1 || b[kPage - 1] != page + 1) ++bad;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t page = pages / 2 + round % (pages / 2);
    {
      auto dirty = file.write(page * kPage, kPage, false);
      EXPECT_TRUE(dirty.has_value());
      if (dirty) std::fill(dirty->mem().begin(), dirty->mem().end(), static_cast<std::uint8_t>(round));
    }
    if (round % 10 == 0) {
      EXPECT_TRUE(file.flush().has_value());
    }
    after_round(round);
  }
  stop = true;
  for (auto& r : readers) r.join();
  return bad.load();
}

// Readers of many stripes under eviction pressure beside a writer that
// flushes: every read sees a whole page as it was last written.
TEST(BufferedPageFileTest, ConcurrentReadersAndAWriterSeeWholePages) {
  constexpr std::size_t kPages = 64;
  Fixture f(8 * kPage, 4 * kPage, kPages);
  auto read = [&](std::uint64_t page, int) -> std::optional<PageBuffer> {
    auto buffer = f.file->read(page * kPage, kPage, false);
    if (!buffer) return std::nullopt;
    return std::move(buffer).value();
  };
  EXPECT_EQ(bad_reads_beside_a_writer(*f.file, kPages, read, [](int) {}), 0);
}

// A check that counts its calls and passes unless told to fail.
class CountingCheck final : public PageCheck {
 public:
  explicit CountingCheck(bool pass) : pass_(pass) {}
  common::Result<void, StoreError> verify(std::span<const std::uint8_t>) const override {
    ++calls;
    if (pass_) return {};
    return common::unexpected(StoreError::corrupted("Page r0.1/0 corrupted. Checksum does not match"));
  }
  mutable int calls = 0;

 private:
  bool pass_;
};

// A page that fails its check is handed out to nobody and checked again
// at its next read.
void expect_refused_twice(BufferedPageFile& file, const CountingCheck& failing) {
  for (int i = 0; i < 2; ++i) {
    auto read = file.read(kPage, kPage, true, &failing);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().is<StoreError::Corrupted>()) << read.error().text();
  }
  EXPECT_EQ(failing.calls, 2);
}

TEST(BufferedPageFileTest, BytesFromTheFilePassTheirCheckOnceBeforeUse) {
  Fixture f;
  CountingCheck failing(false);
  expect_refused_twice(*f.file, failing);
  // Read first without a check (a page walk), then with one: checked once.
  ASSERT_TRUE(f.file->read(2 * kPage, kPage, true).has_value());
  CountingCheck passing(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.file->read(2 * kPage, kPage, true, &passing).has_value());
  EXPECT_EQ(passing.calls, 1);
  // A cached copy that came from the file unchecked still fails its check.
  ASSERT_TRUE(f.file->read(3 * kPage, kPage, true).has_value());
  EXPECT_FALSE(f.file->read(3 * kPage, kPage, true, &failing).has_value());
  // Bytes this process wrote are trusted: the flush caches them checked.
  {
    auto page = f.file->write(4 * kPage, kPage, true);
    ASSERT_TRUE(page.has_value());
    page->mem()[0] = 7;
  }
  ASSERT_TRUE(f.file->flush().has_value());
  EXPECT_TRUE(f.file->read(4 * kPage, kPage, true, &failing).has_value());
  EXPECT_EQ(failing.calls, 3);
}

// A cache over a real file of `pages` pages (page i filled with i + 1),
// whose clean pages come from the map of the file.
struct MappedFixture {
  explicit MappedFixture(std::size_t pages, std::uint64_t map_reserve = BufferedPageFile::kMapReserve) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumo-map-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::vector<char> image(pages * kPage);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i / kPage + 1);
    std::ofstream(dir / "db.lumo", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    auto backend = FileBackend::open(dir / "db.lumo");
    EXPECT_TRUE(backend.has_value());
    file = std::make_unique<BufferedPageFile>(std::move(backend).value(), kPage, 1 << 20, 1 << 20, map_reserve);
  }
  ~MappedFixture() {
    file.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<BufferedPageFile> file;
};

TEST(BufferedPageFileTest, MappedPagesPassTheirCheckOnceAtTheSizeTheyWereCheckedAt) {
  MappedFixture f(8);
  CountingCheck failing(false);
  expect_refused_twice(*f.file, failing);

  CountingCheck passing(true);
  for (int i = 0; i < 3; ++i) {
    auto read = f.file->read(2 * kPage, kPage, true, &passing);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->in_file_map());
    EXPECT_EQ(read->bytes()[kPage - 1], 3);
  }
  EXPECT_EQ(passing.calls, 1);
  // A reference that names the same offset with another size (only damage
  // can) is checked again, and its failure is not remembered as a pass.
  EXPECT_FALSE(f.file->read(2 * kPage, 2 * kPage, true, &failing).has_value());
  EXPECT_TRUE(f.file->read(2 * kPage, kPage, true, &failing).has_value());
  // A freed page is checked again at its next use.
  ASSERT_TRUE(f.file->invalidate(2 * kPage, kPage).has_value());
  EXPECT_FALSE(f.file->read(2 * kPage, kPage, true, &failing).has_value());

  // Pages this process wrote are trusted, read from the map with their new
  // bytes, and the read cache holds nothing.
  {
    auto page = f.file->write(4 * kPage, kPage, true);
    ASSERT_TRUE(page.has_value());
    page->mem()[0] = 77;
  }
  ASSERT_TRUE(f.file->flush().has_value());
  auto written = f.file->read(4 * kPage, kPage, true, &failing);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->in_file_map());
  EXPECT_EQ(written->bytes()[0], 77);
  EXPECT_EQ(written->bytes()[1], 0);
  EXPECT_EQ(f.file->read_cache_bytes(), 0u);
  // A rewrite starts from the file's bytes.
  {
    auto page = f.file->write(5 * kPage, kPage, false);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->bytes()[10], 6);
  }
}

TEST(BufferedPageFileTest, MappedViewsOutliveGrowthPastTheReservationAndACut) {
  // A reservation of four pages: growing to 64 pages needs a new map.
  MappedFixture f(2, 4 * kPage);
  CountingCheck passing(true);
  auto early = f.file->read(kPage, kPage, true, &passing);
  ASSERT_TRUE(early.has_value());
  ASSERT_TRUE(early->in_file_map());

  ASSERT_TRUE(f.file->set_len(64 * kPage).has_value());
  {
    auto page = f.file->write(40 * kPage, kPage, true);
    ASSERT_TRUE(page.has_value());
    page->mem()[5] = 9;
  }
  ASSERT_TRUE(f.file->flush().has_value());
  auto grown = f.file->read(40 * kPage, kPage, true);
  ASSERT_TRUE(grown.has_value());
  EXPECT_TRUE(grown->in_file_map());
  EXPECT_EQ(grown->bytes()[5], 9);
  EXPECT_EQ(early->bytes()[0], 2);
  auto again = f.file->read(kPage, kPage, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes()[kPage - 1], 2);

  // Cut below the page: a read of it is past the end of the file, and the
  // view that outlived it reads zeros instead of faulting.
  ASSERT_TRUE(f.file->set_len(8 * kPage).has_value());
  auto cut = f.file->read(40 * kPage, kPage, true);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is<StoreError::Io>()) << cut.error().text();
  EXPECT_EQ(grown->bytes()[5], 0);
}

// Another program cuts the file while it is open (or the disk cannot read
// a page back): a read through the map faults. It reads zeros instead of
// ending the process, and the file then refuses further use.
TEST(BufferedPageFileTest, AFileCutByAnotherProgramFailsInsteadOfFaulting) {
  MappedFixture f(16);
  CountingCheck passing(true);
  std::vector<PageBuffer> views;
  for (std::uint64_t page = 0; page < 16; ++page) {
    auto read = f.file->read(page * kPage, kPage, true, &passing);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->in_file_map());
    views.push_back(std::move(read).value());
  }
  ASSERT_EQ(::truncate((f.dir / "db.lumo").c_str(), 4 * kPage), 0);
  EXPECT_EQ(views[12].bytes()[0], 0);
  EXPECT_EQ(views[12].bytes()[kPage - 1], 0);
  EXPECT_EQ(views[2].bytes()[0], 3);
  for (std::uint64_t page : {2, 13}) {
    auto read = f.file->read(page * kPage, kPage, true, &passing);
    ASSERT_FALSE(read.has_value()) << page;
    EXPECT_TRUE(read.error().is<StoreError::PreviousIo>()) << read.error().text();
  }
  EXPECT_TRUE(f.file->io_failed());
  EXPECT_FALSE(f.file->write(2 * kPage, kPage, false).has_value());
}

// A fault of memory that is not a map of the engine still ends the process.
TEST(BufferedPageFileDeathTest, AFaultOutsideTheMapsStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MappedFixture f(2);
  const auto other = f.dir / "other";
  std::ofstream(other, std::ios::binary).write(std::string(2 * kPage, 'x').data(), 2 * kPage);
  EXPECT_DEATH(
      {
        const int descriptor = ::open(other.c_str(), O_RDONLY);
        void* bytes = ::mmap(nullptr, 2 * kPage, PROT_READ, MAP_SHARED, descriptor, 0);
        if (bytes == MAP_FAILED || ::truncate(other.c_str(), 0) != 0) std::_Exit(0);
        std::printf("%d\n", static_cast<volatile const char*>(bytes)[kPage]);
        std::_Exit(0);
      },
      "");
}

TEST(BufferedPageFileTest, AfterAFailedCallOnlyCheckedMappedPagesAreServed) {
  MappedFixture f(8);
  CountingCheck passing(true);
  ASSERT_TRUE(f.file->read(kPage, kPage, true, &passing).has_value());
  // A read past the end of the file fails in the backend.
  ASSERT_FALSE(f.file->read(100 * kPage, kPage, true).has_value());
  ASSERT_TRUE(f.file->io_failed());
  EXPECT_TRUE(f.file->read(kPage, kPage, true, &passing).has_value());
  auto unchecked = f.file->read(3 * kPage, kPage, true, &passing);
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_TRUE(unchecked.error().is<StoreError::PreviousIo>()) << unchecked.error().text();
  EXPECT_FALSE(f.file->write(3 * kPage, kPage, false).has_value());
}

// Readers of mapped pages beside a writer that rewrites other pages and
// grows the file past the map's reservation again and again.
TEST(BufferedPageFileTest, ConcurrentReadersOfMappedPagesBesideAGrowingFile) {
  constexpr std::size_t kPages = 64;
  MappedFixture f(kPages, 4 * kPage);
  // One check per reader (a check counts its calls); odd readers read
  // unchecked, from the map once a checked read has marked the page, else
  // through the caches.
  const CountingCheck passing[] = {CountingCheck(true), CountingCheck(true), CountingCheck(true), CountingCheck(true)};
  auto read = [&](std::uint64_t page, int reader) -> std::optional<PageBuffer> {
    auto buffer = f.file->read(page * kPage, kPage, true, reader % 2 == 0 ? &passing[reader] : nullptr);
    if (!buffer || (reader % 2 == 0 && !buffer->in_file_map())) return std::nullopt;
    return std::move(buffer).value();
  };
  std::uint64_t length = kPages * kPage;
  auto grow = [&](int round) {
    if (round % 50 != 0) return;
    length *= 2;
    EXPECT_TRUE(f.file->set_len(length).has_value());
  };
  EXPECT_EQ(bad_reads_beside_a_writer(*f.file, kPages, read, grow), 0);
}

TEST(BufferedPageFileTest, FlushWritesEachRunOfAdjacentPagesOnceInAscendingOrder) {
  Fixture f(1 << 20, 1 << 20, 12);
  for (std::uint64_t p : std::vector<std::uint64_t>{9, 2, 0, 1, 5, 10}) {
    auto page = f.file->write(p * kPage, kPage, true);
    ASSERT_TRUE(page.has_value());
    page->mem()[0] = static_cast<std::uint8_t>(100 + p);
  }
  f.disk->clear_log();
  ASSERT_TRUE(f.file->flush().has_value());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
  for (const DiskOpRecord& r : f.disk->log())
    if (r.op == DiskOp::Write) writes.emplace_back(r.offset / kPage, r.length / kPage);
  EXPECT_EQ(writes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {5, 1}, {9, 2}}));
  const std::vector<std::uint8_t> now = f.disk->current();
  for (std::uint64_t p : std::vector<std::uint64_t>{0, 1, 2, 5, 9, 10})
    EXPECT_EQ(now[p * kPage], 100 + p) << "page " << p;
  EXPECT_EQ(now[3 * kPage], 4) << "a page that was not written changed";
}

// Past its budget the write buffer writes back a batch of pages in
// ascending order, one vectored write per adjacent run; when that write
// fails, every page of the batch stays pending, so nothing written is lost.
TEST(BufferedPageFileTest, EvictionWritesABatchInAdjacentRunsAndKeepsItWhenTheWriteFails) {
  for (const bool fail : {false, true}) {
    Fixture f(1 << 20, 5 * kPage, 12);
    const std::vector<std::uint64_t> pages = {7, 3, 4, 0, 5};
    for (std::uint64_t p : pages) {
      auto page = f.file->write(p * kPage, kPage, true);
      ASSERT_TRUE(page.has_value());
      page->mem()[0] = static_cast<std::uint8_t>(100 + p);
    }
    f.disk->clear_log();
    if (fail) f.disk->fail_operation(1);
    auto sixth = f.file->write(10 * kPage, kPage, true);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
    for (const DiskOpRecord& r : f.disk->log())
      if (r.op == DiskOp::Write) writes.emplace_back(r.offset / kPage, r.length / kPage);
    if (!fail) {
      ASSERT_TRUE(sixth.has_value());
      EXPECT_EQ(writes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {3, 3}, {7, 1}}));
      for (std::uint64_t p : pages) EXPECT_EQ(f.disk->current()[p * kPage], 100 + p) << "page " << p;
      continue;
    }
    ASSERT_FALSE(sixth.has_value());
    EXPECT_TRUE(sixth.error().is<StoreError::Io>());
    for (std::uint64_t p : pages) {
      auto page = f.file->read(p * kPage, kPage, false);
      ASSERT_TRUE(page.has_value()) << "page " << p;
      EXPECT_EQ(page->bytes()[0], 100 + p) << "page " << p;
    }
  }
}

// With a budget far above what a transaction needs, the write buffer writes
// back from a lower limit while the pages it wrote back stay done with (new
// pages one after another), and takes more of its budget once they are
// changed again.
TEST(BufferedPageFileTest, WriteBackStartsBelowALargeBudgetUntilPagesComeBack) {
  constexpr std::uint64_t kLimitPages = BufferedPageFile::kFirstWriteBackLimit / kPage;
  constexpr std::uint64_t kPages = 2 * kLimitPages;
  Fixture f(1 << 20, std::uint64_t{1} << 30, 1);
  std::uint64_t most_held = 0;
  for (std::uint64_t p = 0; p < kPages; ++p) {
    auto page = f.file->write(p * kPage, kPage, true);
    ASSERT_TRUE(page.has_value());
    page->mem()[0] = static_cast<std::uint8_t>(p);
    page->release();
    most_held = std::max(most_held, f.file->write_buffer_bytes());
  }
  EXPECT_LE(most_held, BufferedPageFile::kFirstWriteBackLimit + BufferedPageFile::kEvictionBatch * kPage);
  EXPECT_GE(f.disk->current().size(), kLimitPages * kPage) << "nothing was written back before the flush";
  for (std::uint64_t p = 0; p < kPages; ++p) {
    auto page = f.file->write(p * kPage, kPage, false);
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->bytes()[0], static_cast<std::uint8_t>(p)) << "page " << p;
    page->mem()[1] = 1;
    page->release();
    most_held = std::max(most_held, f.file->write_buffer_bytes());
  }
  EXPECT_GT(most_held, BufferedPageFile::kFirstWriteBackLimit + BufferedPageFile::kEvictionBatch * kPage);
  ASSERT_TRUE(f.file->flush().has_value());
  for (std::uint64_t p = 0; p < kPages; p += 997) {
    EXPECT_EQ(f.disk->current()[p * kPage], static_cast<std::uint8_t>(p)) << "page " << p;
    EXPECT_EQ(f.disk->current()[p * kPage + 1], 1) << "page " << p;
  }
}

TEST(SimulatedDiskTest, CrashKeepsSyncedBytesAndChosenPendingWrites) {
  auto disk = std::make_shared<SimulatedDisk>();
  FaultInjectingBackend backend(disk);
  std::vector<std::uint8_t> a(100, 0xAA), b(100, 0xBB);
  ASSERT_TRUE(backend.write(0, a).has_value());
  ASSERT_TRUE(backend.sync_data(false).has_value());
  ASSERT_TRUE(backend.write(0, b).has_value());
  EXPECT_EQ(disk->crash_image(CrashMode::DropAll, 1), std::vector<std::uint8_t>(100, 0xAA));
  EXPECT_EQ(disk->crash_image(CrashMode::KeepAll, 1), std::vector<std::uint8_t>(100, 0xBB));
  bool saw_torn = false;
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    auto image = disk->crash_image(CrashMode::RandomSubsetTearOne, seed);
    ASSERT_EQ(image.size(), 100u);
    auto split = std::find(image.begin(), image.end(), 0xAA);
    // Whatever survives is a prefix of the new write over the old bytes.
    EXPECT_TRUE(std::all_of(image.begin(), split, [](auto v) { return v == 0xBB; }));
    EXPECT_TRUE(std::all_of(split, image.end(), [](auto v) { return v == 0xAA; }));
    saw_torn |= split != image.begin() && split != image.end();
  }
  EXPECT_TRUE(saw_torn);

  disk->crash_after_changes(1);
  EXPECT_TRUE(backend.write(0, a).has_value());
  EXPECT_FALSE(backend.sync_data(false).has_value());
  EXPECT_TRUE(disk->crashed());
  std::vector<std::uint8_t> out(1);
  EXPECT_FALSE(backend.read(0, out).has_value());
}

}  // namespace
}  // namespace lumo
