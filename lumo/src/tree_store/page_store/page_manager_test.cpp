/*
 * Runs PageStore over an in-memory SimulatedDisk and checks it both through its interface and
 * through the raw bytes it leaves. The disk is shared and outlives the store, so a test can close
 * a store, copy or damage the image and open that again. The tests go from the created layout
 * through refusals, read-only opening, allocation and commits to closing and repair. The crash
 * tests let a set number of disk changes through and then reopen the images a power loss could
 * leave. Order matters: a store must be destroyed before its disk shows what the close wrote, and
 * a log is cleared just before the step it measures.
 */
#include "tree_store/page_store/page_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "lumo/testing/fault_injection.hpp"
#include "tree_store/page_store/xxh3.hpp"

namespace lumo {
namespace {

// The byte offsets and file sizes written out below assume this page size, so changing it means
// working them out again.
constexpr std::uint32_t kPage = 4096;
// Compared as whole text after a failure, so the wording is part of what these tests hold fixed.
const std::string kPreviousIo = "Previous I/O error occurred. Please close and re-open the database.";
const std::string kInvalidData = "I/O error: invalid data";

// Both caches get 16 MiB (1 << 24 bytes). Creation is left at the default, which the tests rely on
// when they open an empty disk; those that need it refused set allow_create themselves.
PageStoreOptions options(bool format3 = false) {
  PageStoreOptions o;
  o.page_size = kPage;
  o.read_cache_bytes = 1 << 24;
  o.write_cache_bytes = 1 << 24;
  o.format_version_3 = format3;
  return o;
}

// The store owns the backend made here but shares the disk with the test, so closing the store
// leaves the bytes and the operation log readable.
common::Result<std::shared_ptr<PageStore>, OpenError> open_disk(const std::shared_ptr<SimulatedDisk>& disk,
                                                                PageStoreOptions o = options()) {
  return PageStore::open(std::make_unique<FaultInjectingBackend>(disk), o);
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function that returns void. A
// failed open is recorded and gives nullptr, so call it just where the open has to succeed.
std::shared_ptr<PageStore> open_ok(const std::shared_ptr<SimulatedDisk>& disk, PageStoreOptions o = options()) {
  auto store = open_disk(disk, o);
  EXPECT_TRUE(store.has_value()) << store.error().text();
  return store.has_value() ? *store : nullptr;
}

// Derives every part of the root from the id, so two ids never compare equal: id 2 gives page
// index 2, hash halves 6 and 10, and 14 as the last field. The tests compare such roots but never
// follow them, so no tree has to exist behind them.
TreeRoot root_for(std::uint64_t id) {
  return TreeRoot{PageId{0, static_cast<std::uint32_t>(id), 0}, Hash128{id * 3, id * 5}, id * 7};
}

// The top byte is widened before its shift because a plain int would overflow into the sign bit
// for values from 0x80 up. Bytes 00 10 00 00 give 4096. Nothing checks bounds: the caller must
// have four bytes from `at` on.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// A decoder written from the byte tables, independent of FileHeader::decode.
TEST(PageStoreCreateTest, NewFileHasTheGoldenLayoutHeaderAndSlots) {
  // The inner block destroys the store, so the image read next includes what the close wrote.
  auto disk = std::make_shared<SimulatedDisk>();
  { auto store = open_ok(disk); }
  const auto bytes = disk->durable();
  // 388 pages of 4096 bytes: one for the file header, 130 for the region header and 257 of data.
  // The ASSERT also guards the fixed offsets read below, which would run past a shorter image.
  ASSERT_EQ(bytes.size(), 1589248u);
  ASSERT_EQ(bytes.size(), 4096u * (1 + 130 + 257));

  const std::vector<std::uint8_t> magic{'l', 'u', 'm', 'o', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  EXPECT_TRUE(std::equal(magic.begin(), magic.end(), bytes.begin()));
  EXPECT_EQ(bytes[9], 0x04);  // primary 0, recovery clear, two-phase set
  EXPECT_EQ(bytes[10] | bytes[11], 0);
  EXPECT_EQ(le32(bytes, 12), 4096u);     // page size
  EXPECT_EQ(le32(bytes, 16), 130u);      // region header pages
  EXPECT_EQ(le32(bytes, 20), 1048576u);  // full-region data pages
  EXPECT_EQ(le32(bytes, 24), 0u);        // full regions
  EXPECT_EQ(le32(bytes, 28), 257u);      // trailing region data pages
  // The region tracker is the lowest free order-0 block: r0.256/0, since
  // pages 0-255 form one order-8 block.
  EXPECT_EQ(le64(bytes, 32), (PageId{0, 256, 0}.pack()));
  EXPECT_TRUE(std::all_of(bytes.begin() + 40, bytes.begin() + 64, [](auto b) { return b == 0; }));
  // The two commit slots are 128 bytes each, at 64 and 192. The first 112 bytes are hashed and the
  // 16-byte hash follows, low half first. No commit has been made, so both slots hold the same
  // content: a version byte and zeros.
  for (std::size_t slot : {64u, 192u}) {
    EXPECT_EQ(bytes[slot], 2) << slot;  // format version 2
    EXPECT_TRUE(std::all_of(bytes.begin() + slot + 1, bytes.begin() + slot + 112, [](auto b) { return b == 0; }));
    Hash128 sum = xxh3_128(std::span<const std::uint8_t>(bytes.data() + slot, 112), 0);
    EXPECT_EQ(le64(bytes, slot + 112), sum.low);
    EXPECT_EQ(le64(bytes, slot + 120), sum.high);
  }
  // Region 0's header: version 1, allocator length, then the allocator with
  // max order 20 managing 257 pages.
  EXPECT_EQ(bytes[4096], 1);
  // The allocator state starts 8 bytes into the region header, so 8 + 529312 = 529320 bytes are
  // needed. That is more than 129 pages (528384 bytes), which is why the header takes 130.
  const std::uint32_t m = le32(bytes, 4096 + 4);
  EXPECT_EQ(m, 529312u);
  EXPECT_EQ(bytes[4096 + 8], 20);
  EXPECT_EQ(le32(bytes, 4096 + 12), 257u);
  // The region-tracker page: 21 orders of 156 bytes.
  const std::size_t tracker = 4096u * (1 + 130 + 256);
  EXPECT_EQ(le32(bytes, tracker), 21u);
  EXPECT_EQ(le32(bytes, tracker + 4), 156u);

  // Opening the same disk again shows that the decoder agrees with the bytes just checked and that
  // a clean close leaves nothing to recover.
  auto store = open_ok(disk);
  EXPECT_FALSE(store->recovery_flag());
  EXPECT_FALSE(store->needs_recovery());
  EXPECT_TRUE(store->last_commit_was_two_phase());
  EXPECT_EQ(store->format_version(), 2);
  EXPECT_EQ(store->last_committed_id()->value, 0u);
  EXPECT_FALSE(store->user_root().has_value());
}

// Whole writes only: the header lies in one sector, which a disk writes
// whole or not at all (the power-cut test tears at sectors).
TEST(PageStoreCreateTest, CrashDuringCreationLeavesAFileThatOpensAsANewOne) {
  // Each round starts from an empty disk and lets k changes through before the power fails. The
  // loop ends with the first k at which creation succeeds, so every earlier cut has been tried;
  // the limit of 40 stops a creation that never finishes from looping forever.
  for (std::uint64_t k = 0;; ++k) {
    auto disk = std::make_shared<SimulatedDisk>();
    disk->crash_after_changes(k);
    bool finished = false;
    { finished = open_disk(disk).has_value(); }
    // k doubles as the seed, so the random mode keeps a different choice of writes in each round.
    for (CrashMode mode : {CrashMode::DropAll, CrashMode::KeepAll, CrashMode::RandomSubset}) {
      auto image = disk->crash_image(mode, k);
      auto reopened = open_disk(std::make_shared<SimulatedDisk>(image));
      ASSERT_TRUE(reopened.has_value()) << "crash after " << k << ": " << reopened.error().text();
      EXPECT_EQ((*reopened)->last_committed_id()->value, 0u);
    }
    if (finished) break;
    ASSERT_LT(k, 40u);
  }
}

TEST(PageStoreOpenTest, ForeignShortAndMismatchedFilesAreRefused) {
  auto good = std::make_shared<SimulatedDisk>();
  { auto store = open_ok(good); }
  const auto image = good->durable();

  // error_prefix has to match the start of the message, so a case can fix the kind of error
  // without repeating all of its text.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool allow_create;
    std::string error_prefix;
  };
  // Returns a copy with one byte replaced, leaving the good image for the other cases. Byte 3 lies
  // in the magic. Byte 22 is the one non-zero byte of the full-region page count (1048576 is 00 00
  // 10 00 on disk), so clearing it makes the count 0.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = image;
    b[at] = value;
    return b;
  };
  std::vector<Case> cases = {
      {"empty without create", {}, false, kInvalidData},
      {"eight bytes", std::vector<std::uint8_t>(image.begin(), image.begin() + 8), true, kInvalidData},
      {"foreign magic", with(3, 'x'), true, kInvalidData},
      {"truncated header", std::vector<std::uint8_t>(image.begin(), image.begin() + 100), true, "I/O error"},
      {"shorter than layout", std::vector<std::uint8_t>(image.begin(), image.end() - 4096), true, "DB corrupted"},
      {"bad region data pages", with(22, 0), true, "DB corrupted"},
  };
  // The 100 extra bytes do not fill a page, so no layout of whole pages can have this length.
  auto partial = image;
  partial.resize(image.size() + 100);  // a partial page at the end
  cases.push_back({"partial page at the end", partial, true, "DB corrupted"});

  for (const auto& c : cases) {
    PageStoreOptions o = options();
    o.allow_create = c.allow_create;
    auto store = open_disk(std::make_shared<SimulatedDisk>(c.bytes), o);
    ASSERT_FALSE(store.has_value()) << c.name;
    // rfind with position 0 can match at the very start and nowhere else, which makes this a
    // starts-with test.
    EXPECT_EQ(store.error().text().rfind(c.error_prefix, 0), 0u) << c.name << ": " << store.error().text();
  }

  // The file itself is sound here and was made with 4096-byte pages. The refusal has to name the
  // size that was asked for, so that the caller can see which option disagrees.
  PageStoreOptions other = options();
  other.page_size = 8192;
  auto mismatched = open_disk(std::make_shared<SimulatedDisk>(image), other);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().text().find("8192"), std::string::npos);
}

TEST(PageStoreOpenTest, UncleanCloseAndWrongLengthGoThroughRecovery) {
  auto disk = std::make_shared<SimulatedDisk>();
  {
    auto store = open_ok(disk);
    ASSERT_TRUE(store->claim_for_writing().has_value());
    // Copied while the store is still open, so the image is what a crash after the claim would
    // leave. The claim must already have made the recovery bit durable, or the copy would look
    // cleanly closed.
    auto crashed = std::make_shared<SimulatedDisk>(disk->durable());
    auto reopened = open_ok(crashed);
    EXPECT_TRUE(reopened->recovery_flag());
    EXPECT_TRUE(reopened->needs_recovery());
  }
  // A whole extra region's worth of bytes left by an interrupted shrink.
  auto longer = disk->durable();
  // 131 pages are the 130 of a region header plus one data page. The store above has closed
  // cleanly by now, so the length is the one thing wrong with this image.
  longer.resize(longer.size() + 4096 * 131);
  auto longer_disk = std::make_shared<SimulatedDisk>(longer);
  auto grown = open_ok(longer_disk);
  EXPECT_TRUE(grown->needs_recovery());
  // The rewritten header names the longer layout, which the region state on
  // disk does not describe, so it marks the file for recovery.
  EXPECT_TRUE(grown->recovery_flag());
  // Byte 9 of the header holds the flags: 0x01 picks the primary slot, 0x02 asks for recovery and
  // 0x04 marks a two-phase commit. The bit has to be durable straight after the open, before any
  // commit, or a second crash would hide the mismatch.
  EXPECT_EQ(longer_disk->durable()[9] & 0x02, 0x02);
}

// A file that a crash left during its creation, before the header's magic
// was durable, never held a commit and is made anew in place; any other file
// without the magic, or any such file where creation is not allowed, is
// refused and left as it is.
TEST(PageStoreOpenTest, AFileWhoseCreationWasCutShortIsMadeAnewAndOthersWithoutMagicAreRefused) {
  auto fresh = std::make_shared<SimulatedDisk>();
  { auto store = open_ok(fresh); }
  const auto created = fresh->durable();
  auto committed_disk = std::make_shared<SimulatedDisk>(created);
  {
    auto store = open_ok(committed_disk);
    ASSERT_TRUE(store->commit(root_for(1), std::nullopt, std::nullopt, TransactionId{1}, false, false).has_value());
  }
  // Takes the image by value, so the caller's copy keeps its magic. Just the nine magic bytes are
  // cleared; flags, layout and slots stay, and those are what tells a cut-short creation from a
  // file that held data.
  auto without_magic = [](std::vector<std::uint8_t> bytes) {
    std::fill(bytes.begin(), bytes.begin() + 9, 0);
    return bytes;
  };

  // `opens` is the expected outcome; allow_create defaults to true so that just the two cases
  // about forbidden creation have to set it.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool opens;
    bool allow_create = true;
  };
  auto zeros = std::vector<std::uint8_t>(created.size(), 0);
  auto longer = without_magic(created);
  // Three extra pages must not survive: the check after the loop's reopen wants the length of a
  // newly created file again.
  longer.resize(created.size() + 3 * kPage);
  auto torn_slot = without_magic(created);
  // Byte 84 lies within the 112 hashed bytes of the first slot, so flipping one bit there makes
  // the stored hash disagree. Such a slot cannot prove that no commit was made, and the file has
  // to be refused rather than made anew.
  torn_slot[64 + 20] ^= 1;
  const std::vector<Case> cases = {
      {"the length reached the disk, nothing else", zeros, true},
      {"the header without its magic and the region state", without_magic(created), true},
      {"the same, longer", longer, true},
      {"the same, without creation", without_magic(created), false, false},
      {"zeros, without creation", zeros, false, false},
      {"a committed file without its magic", without_magic(committed_disk->durable()), false},
      {"a slot that fails its checksum", torn_slot, false},
  };
  for (const Case& c : cases) {
    auto disk = std::make_shared<SimulatedDisk>(c.bytes);
    PageStoreOptions o = options();
    o.allow_create = c.allow_create;
    auto store = open_disk(disk, o);
    if (!c.opens) {
      ASSERT_FALSE(store.has_value()) << c.name;
      EXPECT_EQ(store.error().text(), kInvalidData) << c.name;
      // Compares the current content, not the durable one, so that a write that was never synced
      // counts as a change too.
      EXPECT_EQ(disk->current(), c.bytes) << c.name << ": a refused file was changed";
      continue;
    }
    ASSERT_TRUE(store.has_value()) << c.name << ": " << store.error().text();
    EXPECT_FALSE((*store)->user_root().has_value()) << c.name;
    EXPECT_EQ((*store)->last_committed_id().value().value, 0u) << c.name;
    // This resets the shared_ptr inside the result, not something on the store. It drops the last
    // reference and so closes the store, which has to happen before the durable bytes are read.
    store->reset();
    const auto bytes = disk->durable();
    EXPECT_EQ(bytes.size(), created.size()) << c.name;
    EXPECT_TRUE(std::equal(created.begin(), created.begin() + 9, bytes.begin())) << c.name;
  }
}

// The read-only open goes as far as the writable one without a single
// write, length change or sync (also at its close), and stops where the
// writable open would first write, naming that write; what the writable
// open refuses it refuses with the same error.
TEST(PageStoreOpenTest, AReadOnlyOpenWritesNothingAndNamesWhatTheOpenWouldWrite) {
  // Builds an image by opening a new file, applying `change` and closing. The bytes are taken
  // after the inner block, so they include the close unless `change` marked the store for
  // recovery.
  auto make = [](bool format3, auto&& change) {
    auto disk = std::make_shared<SimulatedDisk>();
    {
      auto store = open_ok(disk, options(format3));
      change(*store);
    }
    return disk->durable();
  };
  auto nothing = [](PageStore&) {};
  auto committed = [](PageStore& store) {
    ASSERT_TRUE(store.commit(root_for(1), std::nullopt, std::nullopt, TransactionId{1}, false, false).has_value());
  };
  // Gives back a callback for `make`. The flag is captured by value because the callback outlives
  // this call.
  auto claimed = [](bool two_phase) {
    return [two_phase](PageStore& store) {
      ASSERT_TRUE(store.claim_for_writing().has_value());
      ASSERT_TRUE(
          store.commit(root_for(2), std::nullopt, std::nullopt, TransactionId{2}, false, two_phase).has_value());
      store.mark_needs_recovery();  // as a crash: the close writes nothing
    };
  };
  const auto clean = make(false, committed);
  const auto in_use = make(false, claimed(false));
  auto torn = in_use;
  // Flips a bit inside the hashed part of whichever slot the header names as primary: byte 296 if
  // bit 0 of the flags is set, else byte 168. After a one-phase commit the other slot can take
  // over, which needs a write; after a two-phase commit the same damage is refused.
  torn[(in_use[9] & 1) != 0 ? 192 + 104 : 64 + 104] ^= 1;
  auto torn_two_phase = make(false, claimed(true));
  torn_two_phase[(torn_two_phase[9] & 1) != 0 ? 192 + 104 : 64 + 104] ^= 1;
  auto longer = clean;
  longer.resize(clean.size() + kPage * 131);

  // A non-empty `error` means that the open must be refused. The loop looks at it first, so
  // `expected` has no effect in those rows.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    WriteAtOpen expected;
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"clean, format 2", clean, WriteAtOpen::Nothing},
      {"clean, format 3", make(true, nothing), WriteAtOpen::Nothing},
      {"empty", {}, WriteAtOpen::Creation},
      {"creation cut short", std::vector<std::uint8_t>(clean.size(), 0), WriteAtOpen::Creation},
      {"not closed cleanly", in_use, WriteAtOpen::NotClosedCleanly},
      {"last commit torn", torn, WriteAtOpen::PrimarySlotFails},
      {"longer than its layout", longer, WriteAtOpen::LengthDiffers},
      {"last two-phase commit torn", torn_two_phase, WriteAtOpen::Nothing,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {"shorter than its layout", std::vector<std::uint8_t>(clean.begin(), clean.end() - kPage), WriteAtOpen::Nothing,
       "DB corrupted: the file is shorter"},
      {"foreign", std::vector<std::uint8_t>(clean.size(), 'x'), WriteAtOpen::Nothing, kInvalidData},
  };
  // The store is handed out exactly when no write is needed. In the other accepted cases the
  // caller gets just the reason, with a null store.
  for (const Case& c : cases) {
    auto disk = std::make_shared<SimulatedDisk>(c.bytes);
    {
      auto opened = PageStore::open_read_only(std::make_unique<FaultInjectingBackend>(disk), options());
      if (!c.error.empty()) {
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error().text().rfind(c.error, 0), 0u) << c.name << ": " << opened.error().text();
        // The writable open refuses it too.
        EXPECT_FALSE(open_disk(std::make_shared<SimulatedDisk>(c.bytes)).has_value()) << c.name;
      } else {
        ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().text();
        EXPECT_EQ(opened->write_needed, c.expected) << c.name;
        EXPECT_EQ(opened->store != nullptr, c.expected == WriteAtOpen::Nothing) << c.name;
        if (opened->store) {
          EXPECT_TRUE(opened->store->read_only()) << c.name;
          // The clean format 2 image holds commit 1; the format 3 image was closed without a
          // commit and still has id 0.
          EXPECT_EQ(opened->store->last_committed_id().value().value, c.bytes == clean ? 1u : 0u) << c.name;
        }
      }
    }
    // Read after the block above has ended, so that the close is covered as well. Length queries
    // and reads are the only operations allowed.
    for (const DiskOpRecord& op : disk->log())
      EXPECT_TRUE(op.op == DiskOp::Len || op.op == DiskOp::Read) << c.name << ": a change reached the file";
    EXPECT_EQ(disk->current(), c.bytes) << c.name;
  }
}

// The order is the smallest whose block, 4096 << order, holds the size: 4097 bytes need order 1
// (8192) and 12288 bytes need order 2 (16384). The page handed out has the full block size and is
// zeroed, not cut to what was asked for.
TEST(PageStoreAllocTest, OrdersFollowSizesAndGrowthAtLeastDoublesALoneRegion) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto store = open_ok(disk);
  PageTracker tracker = PageTracker::tracking();
  struct Case {
    std::uint64_t size;
    std::uint8_t order;
  };
  for (Case c : {Case{1, 0}, Case{4096, 0}, Case{4097, 1}, Case{3 * 4096, 2}}) {
    auto page = store->allocate(c.size, tracker);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->id.order, c.order) << c.size;
    EXPECT_TRUE(std::all_of(page->page.bytes().begin(), page->page.bytes().end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(page->page.size(), std::size_t{4096} << c.order);
    EXPECT_TRUE(store->uncommitted(page->id));
  }
  EXPECT_EQ(tracker.pages().size(), 4u);

  // Region 0 holds 257 pages and the small pages above split its only
  // order-8 block, so no block of order 8 fits: the file grows to max(2 × 257, 257 + 2 × 256) pages.
  auto big = store->allocate(256 * 4096, tracker);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->id.order, 8);
  // max(514, 769) is 769 data pages. They still lie in region 0, so there is one region header and
  // the file has 900 pages.
  EXPECT_EQ(disk->current().size(), 4096u * (1 + 130 + 769));

  // A block larger than a region can never be given.
  auto huge = store->allocate((std::uint64_t{1} << 21) * 4096, tracker);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().is<StoreError::ValueTooLarge>());
}

TEST(PageStoreAllocTest, FreeingChecksPagesFromTheFile) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto store = open_ok(disk);
  PageTracker tracker = PageTracker::tracking();
  auto a = store->allocate(1, tracker);
  auto b = store->allocate(1, tracker);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The ids are copied out first because the handles are given up before the pages are freed.
  const PageId pa = a->id, pb = b->id;
  a->page.release();
  b->page.release();

  // outside_layout marks ids that name no place in the file: region 5 of a one-region file, page
  // 300 of 257, order 21 above the maximum of 20. Reading or writing these must fail too. The
  // other two lie inside the file, and here just freeing them is checked.
  struct Case {
    const char* name;
    PageId page;
    bool outside_layout;
  };
  for (Case c :
       {Case{"never allocated", PageId{0, 200, 0}, false}, Case{"wrong order", PageId{pa.region, pa.index, 1}, false},
        Case{"beyond the regions", PageId{5, 0, 0}, true}, Case{"beyond the region's pages", PageId{0, 300, 0}, true},
        Case{"order too high", PageId{0, 0, 21}, true}}) {
    auto freed = store->free(c.page, tracker);
    ASSERT_FALSE(freed.has_value()) << c.name;
    EXPECT_TRUE(freed.error().is<StoreError::Corrupted>()) << c.name;
    EXPECT_FALSE(store->release_page(c.page, tracker).has_value()) << c.name;
    if (c.outside_layout) {
      auto read = store->read_page(c.page);
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_TRUE(read.error().is<StoreError::Corrupted>()) << c.name;
      EXPECT_FALSE(store->write_page(c.page).has_value()) << c.name;
    }
  }
  // The refused calls must leave the tracker as it was, still holding both allocated pages.
  EXPECT_EQ(tracker.pages().size(), 2u);

  // Freeing a fresh page takes it out of the tracker and off the uncommitted set, so a second free
  // finds nothing allocated and reports corruption instead of freeing twice.
  ASSERT_TRUE(store->free(pa, tracker).has_value());
  EXPECT_FALSE(store->uncommitted(pa));
  EXPECT_EQ(tracker.pages().count(pa), 0u);
  auto twice = store->free(pa, tracker);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().is<StoreError::Corrupted>());

  // The commit ends the freshness of pb. From here free_if_fresh returns false for it and leaves
  // it allocated, while pc, allocated afterwards, is really freed and leaves its tracker empty.
  ASSERT_TRUE(store->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, false).has_value());
  PageTracker fresh = PageTracker::tracking();
  // pb is committed now: not fresh, nothing changes.
  EXPECT_FALSE(store->free_if_fresh(pb, fresh).value());
  EXPECT_TRUE(store->with_state([&](FileHeader&, AllocatorSet& set) { return set.is_allocated(pb); }));
  auto c = store->allocate(1, fresh);
  ASSERT_TRUE(c.has_value());
  PageId pc = c->id;
  c->page.release();
  EXPECT_TRUE(store->free_if_fresh(pc, fresh).value());
  EXPECT_TRUE(fresh.is_empty());
}

// Where records change all over a table, the new copy of a leaf stays in
// use for long. It takes a lone released page, not the page the run of its
// transaction goes on at, so the pages around it stay side by side.
TEST(PageStoreAllocTest, LongLivedPagesTakeLoneHolesAndLeaveTheRunWhole) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto store = open_ok(disk);
  PageTracker none = PageTracker::not_tracking();
  // The handle is released at once because the test needs just the position, and the page is freed
  // later by its id. A failed allocation is recorded and gives a default id.
  auto take = [&](PageLife life) {
    auto page = store->allocate(kPage, none, true, life);
    EXPECT_TRUE(page.has_value());
    if (!page.has_value()) return PageId{};
    page->page.release();
    return page->id;
  };
  std::vector<PageId> pages;
  for (int i = 0; i < 12; ++i) pages.push_back(take(PageLife::Commit));
  for (int i = 1; i < 12; ++i) ASSERT_EQ(pages[i].index, pages[0].index + i) << "a first commit in one run";
  ASSERT_TRUE(store->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, false).has_value());
  // Given back: a run of three pages and a lone one between pages in use.
  for (int i : {5, 6, 7, 9}) ASSERT_TRUE(store->free(pages[i], none).has_value());

  // Free are 5, 6, 7 and 9, with 8 and 10 in use around the lone page. The transaction starts at
  // 5, the long-lived leaf goes to 9, and 6 and 7 follow. Had the leaf taken 6, the transaction's
  // pages would no longer lie side by side.
  const PageId first = take(PageLife::Commit);
  EXPECT_EQ(first, pages[5]) << "the lowest free page";
  const PageId leaf = take(PageLife::Long);
  const PageId second = take(PageLife::Commit);
  const PageId third = take(PageLife::Commit);
  EXPECT_EQ(leaf, pages[9]) << "the lone page given back, not the run's next";
  EXPECT_EQ(second, pages[6]);
  EXPECT_EQ(third, pages[7]);
}

// The caller's tracker records nothing here, so the store has to know its fresh pages by itself.
// The sizes cycle through one, two and three pages, giving orders 0, 1 and 2, and each page is
// written to so that there is buffered data to drop.
TEST(PageStoreAllocTest, AbortGivesBackEveryFreshPage) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto store = open_ok(disk);
  PageTracker none = PageTracker::not_tracking();
  std::vector<PageId> pages;
  for (int i = 0; i < 10; ++i) {
    auto p = store->allocate(4096 * (i % 3 + 1), none);
    ASSERT_TRUE(p.has_value());
    p->page.mem()[0] = 1;
    pages.push_back(p->id);
  }
  ASSERT_TRUE(store->discard_fresh_pages().has_value());
  for (PageId p : pages) {
    EXPECT_FALSE(store->uncommitted(p));
    EXPECT_FALSE(store->with_state([&](FileHeader&, AllocatorSet& set) { return set.is_allocated(p); }));
  }
  // Discarded pages must leave the write buffer as well, or a later flush would write data for
  // pages that are free again.
  EXPECT_EQ(store->file().write_buffer_bytes(), 0u);
}

TEST(PageStoreCommitTest, OnePhaseWritesTheHeaderOnceAndTwoPhaseTwice) {
  for (bool two_phase : {false, true}) {
    auto disk = std::make_shared<SimulatedDisk>();
    auto store = open_ok(disk);
    // The claim changes the header on its own. It is made before the log is cleared, so the counts
    // below belong to the commit alone.
    ASSERT_TRUE(store->claim_for_writing().has_value());
    disk->clear_log();
    ASSERT_TRUE(store->commit(root_for(1), std::nullopt, root_for(11), TransactionId{1}, false, two_phase).has_value());
    auto log = disk->log();
    // The file header is at offset 0, so a write there is a header write. A one-phase commit makes
    // one such write and one sync, a two-phase commit two of each.
    auto header_writes =
        std::count_if(log.begin(), log.end(), [](auto& r) { return r.op == DiskOp::Write && r.offset == 0; });
    auto syncs = std::count_if(log.begin(), log.end(), [](auto& r) { return r.op == DiskOp::Sync; });
    EXPECT_EQ(header_writes, two_phase ? 2 : 1);
    EXPECT_EQ(syncs, two_phase ? 2 : 1);
    EXPECT_EQ(store->last_commit_was_two_phase(), two_phase);
    EXPECT_EQ(store->user_root(), root_for(1));
    EXPECT_EQ(store->freed_tree_root(), root_for(11));
  }
}

TEST(PageStoreCommitTest, InMemoryCommitIsActiveUntilTheNextDurableOne) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto store = open_ok(disk);
  ASSERT_TRUE(store->claim_for_writing().has_value());
  ASSERT_TRUE(store->commit(root_for(1), std::nullopt, std::nullopt, TransactionId{1}, false, false).has_value());
  disk->clear_log();
  ASSERT_TRUE(store->commit_in_memory(root_for(2), root_for(22), std::nullopt, TransactionId{2}).has_value());
  EXPECT_EQ(store->last_committed_id()->value, 2u);
  EXPECT_EQ(store->system_root(), root_for(22));
  auto log = disk->log();
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](auto& r) { return r.op == DiskOp::Sync; }));
  // A crash now finds commit 1.
  {
    // Keeps even the writes that were never synced and still finds commit 1, so the in-memory
    // commit cannot have put its header on the disk.
    auto crashed = open_ok(std::make_shared<SimulatedDisk>(disk->crash_image(CrashMode::KeepAll, 0)));
    EXPECT_EQ(crashed->last_committed_id()->value, 1u);
  }
  ASSERT_TRUE(store->commit(root_for(3), std::nullopt, std::nullopt, TransactionId{3}, false, false).has_value());
  EXPECT_EQ(store->last_committed_id()->value, 3u);
  // The opposite extreme: whatever was not synced is lost, so commit 3 is found only if it was
  // durable when the call returned.
  auto crashed = open_ok(std::make_shared<SimulatedDisk>(disk->crash_image(CrashMode::DropAll, 0)));
  EXPECT_EQ(crashed->last_committed_id()->value, 3u);
  EXPECT_EQ(crashed->user_root(), root_for(3));
}

// Runs commit 2 with a power loss after every possible number of backend
// changes and checks every crash image: the reopened header holds commit 1
// or commit 2, whole, and nothing else.
// `grow`: the transaction also grows the file, so a crash may keep the
// header of the commit without the new length unless that was durable first.
void crash_at_every_point(bool two_phase, bool grow = false) {
  // A new disk for each k, with the same steps before the cut, so that the rounds differ in
  // nothing but the point of the power loss.
  for (std::uint64_t k = 0;; ++k) {
    auto disk = std::make_shared<SimulatedDisk>();
    bool finished = false;
    {
      auto store = open_ok(disk);
      ASSERT_TRUE(store->claim_for_writing().has_value());
      // User root, system root and id belong together: 1 and 101 for commit 1, 2 and 102 for
      // commit 2. A reopened header that mixes the two commits fails one of the comparisons.
      ASSERT_TRUE(
          store->commit(root_for(1), root_for(101), std::nullopt, TransactionId{1}, false, two_phase).has_value());
      PageTracker none = PageTracker::not_tracking();
      for (int i = 0; i < 3; ++i) {
        auto page = store->allocate(4096, none);
        ASSERT_TRUE(page.has_value());
        page->page.mem()[0] = static_cast<std::uint8_t>(i + 1);
      }
      if (grow) {
        const std::size_t before = disk->current().size();
        // The three small pages have split the order-8 block, so this one cannot fit and the file
        // must grow. The check after it makes sure that it did; without growth the case would test
        // no more than the plain one.
        auto large = store->allocate(256 * 4096, none);
        ASSERT_TRUE(large.has_value());
        large->page.mem()[0] = 7;
        ASSERT_GT(disk->current().size(), before);
      }
      // Armed after the setup, so k counts from the start of commit 2. The loop stops at the first
      // k that lets the commit finish, which leaves no change for the close; the recovery mark
      // therefore stays in that round too.
      disk->crash_after_changes(k);
      finished =
          store->commit(root_for(2), root_for(102), std::nullopt, TransactionId{2}, false, two_phase).has_value();
    }
    const std::vector<CrashMode> modes = {CrashMode::DropAll, CrashMode::KeepAll, CrashMode::RandomSubset,
                                          CrashMode::RandomSubsetTearOne};
    for (CrashMode mode : modes) {
      // Relies on the order of the enumerators: the random modes come from RandomSubset on and get
      // eight seeds each, the two fixed modes one. That makes 18 images per k.
      for (std::uint64_t seed = 0; seed < (mode >= CrashMode::RandomSubset ? 8u : 1u); ++seed) {
        auto store = open_disk(std::make_shared<SimulatedDisk>(disk->crash_image(mode, seed)));
        ASSERT_TRUE(store.has_value()) << "k=" << k << ": " << store.error().text();
        auto id = (*store)->last_committed_id()->value;
        ASSERT_TRUE(id == 1 || id == 2) << "k=" << k;
        EXPECT_EQ((*store)->user_root(), root_for(id));
        EXPECT_EQ((*store)->system_root(), root_for(100 + id));
        EXPECT_TRUE((*store)->needs_recovery());
      }
    }
    if (finished) {
      // The finished commit must survive a crash that drops nothing synced.
      auto store = open_ok(std::make_shared<SimulatedDisk>(disk->crash_image(CrashMode::DropAll, 0)));
      EXPECT_EQ(store->last_committed_id()->value, 2u);
      break;
    }
    ASSERT_LT(k, 40u);
  }
}

TEST(PageStoreCommitTest, CrashAtEveryPointOfAOnePhaseCommit) { crash_at_every_point(false); }
TEST(PageStoreCommitTest, CrashAtEveryPointOfATwoPhaseCommit) { crash_at_every_point(true); }
TEST(PageStoreCommitTest, CrashAtEveryPointOfACommitThatGrewTheFile) {
  // A fatal assertion in the helper ends just that call, so the two-phase run still takes place
  // after a failed one-phase run.
  crash_at_every_point(false, true);
  crash_at_every_point(true, true);
}

TEST(PageStoreCommitTest, AfterAnIoErrorEveryFileOperationIsPreviousIo) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto store = open_ok(disk);
  ASSERT_TRUE(store->claim_for_writing().has_value());
  PageTracker none = PageTracker::not_tracking();
  ASSERT_TRUE(store->allocate(4096, none).has_value());
  // Fails a single sync; later operations would succeed on the disk itself. The errors below
  // therefore come from what the store remembers, not from the backend.
  disk->fail_next(DiskOp::Sync);
  auto failed = store->commit(root_for(1), std::nullopt, std::nullopt, TransactionId{1}, false, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StoreError::Io>());
  EXPECT_TRUE(store->needs_recovery());

  EXPECT_EQ(store->commit(root_for(2), std::nullopt, std::nullopt, TransactionId{2}, false, true).error().text(),
            kPreviousIo);
  EXPECT_EQ(store->commit_in_memory(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}).error().text(),
            kPreviousIo);
  EXPECT_EQ(store->discard_fresh_pages().error().text(), kPreviousIo);
  // Pages 100 and 101 lie within the 257 of the region, so the layout check has no reason to
  // refuse them and the remembered error is what shows.
  EXPECT_EQ(store->read_page(PageId{0, 100, 0}).error().text(), kPreviousIo);
  EXPECT_EQ(store->write_page(PageId{0, 101, 0}).error().text(), kPreviousIo);
  EXPECT_EQ(store->finish_repair().error().text(), kPreviousIo);
  EXPECT_EQ(store->file().flush_and_sync(false).error().text(), kPreviousIo);
  // The failed commit did not take effect in memory.
  EXPECT_EQ(store->last_committed_id()->value, 0u);
}

TEST(PageStoreCommitTest, ShrinksAFreeTailAndStandsWhenCuttingTheFileFails) {
  auto disk = std::make_shared<SimulatedDisk>();
  auto store = open_ok(disk);
  ASSERT_TRUE(store->claim_for_writing().has_value());
  // Grow the file with a second large block and free both again: the commit
  // removes half of the free tail (the region tracker sits at page 256).
  PageTracker none = PageTracker::not_tracking();
  std::vector<PageId> big;
  for (int i = 0; i < 2; ++i) {
    auto page = store->allocate(256 * 4096, none);
    ASSERT_TRUE(page.has_value());
    big.push_back(page->id);
  }
  ASSERT_EQ(disk->current().size(), 4096u * (1 + 130 + 769));
  for (PageId p : big) ASSERT_TRUE(store->free(p, none).has_value());
  ASSERT_TRUE(store->commit(root_for(1), std::nullopt, std::nullopt, TransactionId{1}, false, false).has_value());
  // The free tail is pages 257 to 768, 512 pages. Half of it goes, which leaves 769 - 256 = 513
  // data pages. The tail is still free after that, so the next commit tries to cut again.
  EXPECT_EQ(disk->current().size(), 4096u * (1 + 130 + 513));

  common::log::CaptureSink sink;
  // Makes that second cut fail. The commit is already durable by then, so it must report success;
  // the length mismatch is logged and left to recovery.
  disk->fail_next(DiskOp::SetLen);
  auto committed = store->commit(root_for(2), std::nullopt, std::nullopt, TransactionId{2}, false, false);
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
  EXPECT_TRUE(sink.contains("could not shrink the database file after a commit"));
  EXPECT_TRUE(store->needs_recovery());
  EXPECT_EQ(store->last_committed_id()->value, 2u);

  // The header is durable; the next open repairs the length mismatch.
  auto reopened = open_ok(std::make_shared<SimulatedDisk>(disk->crash_image(CrashMode::KeepAll, 0)));
  EXPECT_EQ(reopened->last_committed_id()->value, 2u);
  EXPECT_TRUE(reopened->needs_recovery());
}

TEST(PageStoreCloseTest, CleanCloseKeepsAllocationsOfAFormatTwoFile) {
  auto disk = std::make_shared<SimulatedDisk>();
  std::vector<PageId> pages;
  {
    auto store = open_ok(disk);
    ASSERT_TRUE(store->claim_for_writing().has_value());
    PageTracker none = PageTracker::not_tracking();
    // 200 pages get distinct first bytes, as the values stay below 256, so a page read back from
    // the wrong place shows as a wrong byte.
    for (int i = 0; i < 200; ++i) {
      auto page = store->allocate(4096, none);
      ASSERT_TRUE(page.has_value());
      page->page.mem()[0] = static_cast<std::uint8_t>(i);
      pages.push_back(page->id);
    }
    ASSERT_TRUE(store->commit(root_for(1), std::nullopt, std::nullopt, TransactionId{1}, false, false).has_value());
  }
  auto store = open_ok(std::make_shared<SimulatedDisk>(disk->durable()));
  EXPECT_FALSE(store->recovery_flag());
  EXPECT_FALSE(store->needs_recovery());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_TRUE(store->with_state([&](FileHeader&, AllocatorSet& set) { return set.is_allocated(pages[i]); }));
    EXPECT_EQ(store->read_page(pages[i])->bytes()[0], static_cast<std::uint8_t>(i));
  }

  // Format 3 never reads its region headers: the allocators start empty and
  // the database handle restores or repairs them.
  auto disk3 = std::make_shared<SimulatedDisk>();
  { auto created = open_ok(disk3, options(true)); }
  auto store3 = open_ok(disk3, options(true));
  EXPECT_EQ(store3->format_version(), 3);
  EXPECT_FALSE(store3->needs_recovery());
}

TEST(PageStoreRepairTest, RepairRebuildsTheStateAndClearsTheMarks) {
  auto disk = std::make_shared<SimulatedDisk>();
  std::vector<PageId> pages;
  {
    auto store = open_ok(disk);
    ASSERT_TRUE(store->claim_for_writing().has_value());
    PageTracker none = PageTracker::not_tracking();
    // 8192 bytes give order 1 blocks, which the overlap check further down relies on.
    for (int i = 0; i < 5; ++i) pages.push_back(store->allocate(8192, none)->id);
    ASSERT_TRUE(store->commit(root_for(1), std::nullopt, std::nullopt, TransactionId{1}, false, true).has_value());
  }
  auto crashed = std::make_shared<SimulatedDisk>(disk->durable());
  // Crashed before close: the durable image still has the recovery bit set.
  auto image = crashed->durable();
  // The close above cleared the bit, so it is set by hand. The slot hashes start at byte 64 and do
  // not cover the flags, so nothing has to be hashed again.
  image[9] |= 0x02;
  auto repaired_disk = std::make_shared<SimulatedDisk>(image);
  auto store = open_ok(repaired_disk);
  ASSERT_TRUE(store->needs_recovery());
  // Repair has a fixed order: empty the allocators, mark each page that is in use, then finish. A
  // page left unmarked would count as free.
  ASSERT_TRUE(store->reset_allocators_for_repair().has_value());
  for (PageId p : pages) {
    ASSERT_TRUE(store->mark_in_use(p).has_value());
    ASSERT_TRUE(store->mark_in_use(p).has_value());  // twice is once
  }
  // An index counts blocks of its own order, so the order 1 block i covers order 0 pages 2i and 2i
  // + 1. This names the first half of a marked block: the same id twice is accepted, but an
  // overlap under another order is corruption.
  auto overlap = store->mark_in_use(PageId{pages[0].region, pages[0].index * 2, 0});
  ASSERT_FALSE(overlap.has_value());
  EXPECT_TRUE(overlap.error().is<StoreError::Corrupted>());
  repaired_disk->clear_log();
  ASSERT_TRUE(store->finish_repair().has_value());
  EXPECT_FALSE(store->needs_recovery());
  EXPECT_FALSE(store->recovery_flag());
  // The rebuilt region state is synced before the header that lets a clean
  // open read it is written.
  const auto log = repaired_disk->log();
  // Finds the last header write, then walks the log up to it. A write elsewhere clears `synced`
  // and a sync sets it again, so it ends true only if no state write was still pending when the
  // header went out. Counting the state writes keeps the check from passing on an empty log.
  std::size_t header = 0;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].op == DiskOp::Write && log[i].offset == 0) header = i;
  bool synced = true;
  std::size_t state_writes = 0;
  for (std::size_t i = 0; i < header; ++i) {
    if (log[i].op == DiskOp::Write && log[i].offset != 0) {
      synced = false;
      ++state_writes;
    }
    if (log[i].op == DiskOp::Sync) synced = true;
  }
  EXPECT_GT(state_writes, 0u);
  EXPECT_TRUE(synced) << "the header was written before the region state was durable";
  // The header write needs its own sync at the end, or the cleared recovery mark could still be
  // lost.
  EXPECT_EQ(log.back().op, DiskOp::Sync);
  ASSERT_TRUE(store->claim_for_writing().has_value());
  // The repaired state hands out none of the marked pages.
  PageTracker tracker = PageTracker::tracking();
  // The requests have the same order as the marked pages, so a block handed out twice would have
  // an equal id and comparing ids is enough.
  for (int i = 0; i < 20; ++i) {
    auto page = store->allocate(8192, tracker);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(std::count(pages.begin(), pages.end(), page->id), 0);
  }
}

}  // namespace
}  // namespace lumo
