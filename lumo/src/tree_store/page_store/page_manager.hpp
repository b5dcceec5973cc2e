// PageStore: the single owner of the database file.
//
// One page store per open database, shared (by `std::shared_ptr`) by every
// transaction and tree. It opens or creates the file, recovers the header
// after an unclean close, hands out and takes back pages, gives read-only
// and writable views of them through the page cache, and commits: the
// durable commit writes the new roots into the secondary commit slot and
// makes it primary with one header write (one-phase) or two (two-phase); the
// non-durable commit only flushes. The clean close runs when the last owner
// lets go.
//
// Every page id that may have come from file bytes is checked against the
// current layout before it addresses the file or an allocator; a bad one is
// `StoreError` `Corrupted`, never an out-of-range access.
//
// After a failed file operation every later file operation fails with
// `PreviousIo`; after a failed durable commit or file growth
// `needs_recovery` is set and commits and aborts are refused (with
// `PreviousIo`) until the database is opened again.
//
// Thread-safety: every method may be called from any thread; only one write
// transaction at a time may allocate, free, commit or discard (the
// transaction registry admits one writer). Lock order, everywhere:
//   the caller's PageTracker -> state_ (header, allocators) ->
//   uncommitted_ -> the page cache's write buffer -> one read-cache stripe.
// `commit` writes and syncs from a private copy of the header without the
// state lock, so readers keep reading the old active slot until it ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/invariant.hpp"
#include "common/mutex.hpp"
#include "common/result.hpp"
#include "lumo/backing_store.hpp"
#include "lumo/error.hpp"
#include "tree_store/page_store/base.hpp"
#include "tree_store/page_store/cached_file.hpp"
#include "tree_store/page_store/header.hpp"
#include "tree_store/page_store/layout.hpp"
#include "tree_store/page_store/page_set.hpp"
#include "tree_store/page_store/page_tracker.hpp"
#include "tree_store/page_store/region.hpp"

namespace lumo {

// A read-only page: its id and its shared bytes. The bytes stay readable
// while any reference lives, also after the page has been freed.
class PageView {
 public:
  PageView(PageId id, PageBuffer buffer) : id_(id), buffer_(std::move(buffer)) {}

  PageId page_id() const { return id_; }
  std::span<const std::uint8_t> bytes() const { return buffer_.bytes(); }
  std::size_t size() const { return buffer_.size(); }
  const PageBuffer& buffer() const { return buffer_; }
  // A new reference to the same bytes.
  PageView copy() const { return *this; }

 private:
  PageId id_;
  PageBuffer buffer_;
};

// A page just allocated: its id and its writable bytes (all zero, unless
// allocated without zeroing).
struct AllocatedPage {
  PageId id;
  DirtyPage page;
};

// What the caller knows of how long a new page will stay in use. Only where
// the page store places a single page depends on it.
enum class PageLife : std::uint8_t {
  // Replaced again within a few commits: branches, roots, the engine's own
  // trees (table directory, freed pages).
  Commit,
  // Mostly stays in use for many commits once written: a leaf of a user
  // table whose records are changed all over it.
  Long,
};

// What `PageStore::open` is given; the database handle fills it from its
// settings.
struct PageStoreOptions {
  bool allow_create = true;
  std::uint32_t page_size = 4096;
  std::optional<std::uint64_t> region_size;
  std::uint64_t read_cache_bytes = 966367638;
  std::uint64_t write_cache_bytes = 107374182;
  // A new file gets commit-slot format version 3 instead of 2.
  bool format_version_3 = false;
};

class PageStore {
 public:
  static common::Result<std::shared_ptr<PageStore>, OpenError> open(std::unique_ptr<BackingStore> backend,
                                                                    const PageStoreOptions& options);
  // What `open_read_only` gives: the store, or why the file was not opened.
  struct ReadOnlyOpened {
    std::shared_ptr<PageStore> store;
    WriteAtOpen write_needed = WriteAtOpen::Nothing;
  };
  // Opens the file as `open` does, with the same reads and checks, and
  // writes nothing to it, ever. A file that `open` would write to before
  // using it (create a database in it, or rewrite its header after an
  // unclean close or a cut length change) is not opened: the answer names
  // that write. A file `open` would refuse, even after such a write, is
  // refused with the same error. The store serves reads only: it claims
  // nothing, never commits, and its close writes nothing.
  static common::Result<ReadOnlyOpened, OpenError> open_read_only(std::unique_ptr<BackingStore> backend,
                                                                  const PageStoreOptions& options);
  // The clean close (`release`).
  ~PageStore();
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // --- Opening and repair -------------------------------------------------

  // Marks the file as in use (sets `recovery_required` in the file).
  common::Result<void, StoreError> claim_for_writing();
  // The header's `recovery_required` bit.
  bool recovery_flag();
  // The header's `two_phase_commit` bit.
  bool last_commit_was_two_phase();
  // Makes the other commit slot primary, in memory only.
  void flip_primary();
  // Every page of the current layout free.
  common::Result<void, StoreError> reset_allocators_for_repair();
  // Records a page found by the repair as allocated. Marking the same block
  // twice is one marking; an overlap with another block is `Corrupted`.
  common::Result<void, StoreError> mark_in_use(PageId page);
  // Writes `header` with magic into bytes 0-319 through the page cache; no flush.
  common::Result<void, StoreError> store_header(const FileHeader& header);
  // Ends a full repair: writes the rebuilt state (format 2), clears
  // `recovery_required`, writes the header, flushes and syncs, and clears
  // `needs_recovery`.
  common::Result<void, StoreError> finish_repair();
  // Format 2: makes sure the region-tracker page is allocated and large
  // enough for the current free index.
  common::Result<void, StoreError> ensure_region_tracker_page();

  // --- Pages --------------------------------------------------------------

  // A zeroed page of the smallest order that holds `size` bytes, growing the
  // file when no region has room. Recorded in `uncommitted_pages` and in a
  // Tracking tracker. Without `zeroed` its bytes are undefined: for callers
  // that write every byte (the node builders). `life` chooses where a
  // single page goes (see the page store's README).
  common::Result<AllocatedPage, StoreError> allocate(std::uint64_t size, PageTracker& tracker, bool zeroed = true,
                                                     PageLife life = PageLife::Commit);
  // Returns a page no longer used by the next commit (fresh or committed).
  // `Corrupted`, with nothing changed, when the page lies outside the layout
  // or is not allocated.
  common::Result<void, StoreError> free(PageId page, PageTracker& tracker);
  // Frees the page only when it was allocated since the last commit.
  common::Result<bool, StoreError> free_if_fresh(PageId page, PageTracker& tracker);
  // Returns a page to its region allocator without touching
  // `uncommitted_pages` (pages no reader can see any more). Checked as `free`.
  common::Result<void, StoreError> release_page(PageId page, PageTracker& tracker);
  bool uncommitted(PageId page);
  // `uncommitted` for each page, in one hold of the lock: out[i] for
  // pages[i]. A large set misses the CPU's caches at every search, and the
  // searches of one call wait for memory together.
  void uncommitted(std::span<const PageId> pages, std::vector<bool>& out);

  // With `check`, a page that comes from the file passes it before its
  // first use (see `PageCheck`).
  common::Result<PageView, StoreError> read_page(PageId page, bool no_pending_write = false,
                                                 const PageCheck* check = nullptr);
  // Asks for the first bytes of a page that will be read soon (a scan's
  // next leaf), when the file map serves it checked; otherwise nothing.
  void prefetch_page(PageId page);
  // The page for changes in place, existing contents kept.
  common::Result<DirtyPage, StoreError> write_page(PageId page);
  std::uint32_t page_size() const { return page_size_; }

  // --- Commit slots -------------------------------------------------------

  // Roots and id of the active slot: the secondary after `commit_in_memory`,
  // else the primary.
  std::optional<TreeRoot> user_root();
  std::optional<TreeRoot> system_root();
  std::optional<TreeRoot> freed_tree_root();
  common::Result<TransactionId, StoreError> last_committed_id();

  // Durable commit. A failure while the header is written or synced sets
  // `needs_recovery` and is returned; once the new header is durable the
  // commit stands, even if cutting the file afterwards fails.
  common::Result<void, StoreError> commit(std::optional<TreeRoot> user_root, std::optional<TreeRoot> system_root,
                                          std::optional<TreeRoot> freed_tree_root, TransactionId transaction_id,
                                          bool eventual, bool two_phase);
  // Non-durable commit: flushes without a sync, and makes the secondary slot
  // active in memory. The next durable commit writes a slot that carries it;
  // until then the file's primary slot still names the last durable commit,
  // so a crash loses the non-durable ones but never breaks the file.
  common::Result<void, StoreError> commit_in_memory(std::optional<TreeRoot> user_root,
                                                    std::optional<TreeRoot> system_root,
                                                    std::optional<TreeRoot> freed_tree_root,
                                                    TransactionId transaction_id);
  // The id of the first non-durable commit since the last durable one, if
  // any. Pages that such a commit (or a later one) stopped using may still
  // be named by the durable commit on disk, so they are not reused before a
  // durable commit has carried it.
  std::optional<TransactionId> oldest_unsynced_commit();
  // Makes the latest commit durable, and with it every non-durable one
  // before it: writes the header that names it, then syncs. It needs no
  // writer, so a write transaction may run meanwhile on another thread (its
  // pages are none of those the commits on disk name); commits that return
  // while it syncs stay non-durable. Without a non-durable commit it does
  // nothing. A failure sets `needs_recovery` and is returned.
  common::Result<void, StoreError> sync_commits();
  // Abort: gives back every page allocated since the last commit.
  common::Result<void, StoreError> discard_fresh_pages();

  // --- State for the saved allocation state and tests ----------------------

  std::uint8_t format_version() const { return format_version_; }
  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  void clear_needs_recovery() { needs_recovery_.store(false, std::memory_order_release); }
  // Runs `fn(FileHeader&, AllocatorSet&)` under the state lock. `fn` must not
  // call back into the page store.
  template <typename Fn>
  decltype(auto) with_state(Fn&& fn) {
    auto state = lock_state();
    state->check_all_released = true;
    return std::forward<Fn>(fn)(state->header, state->allocators);
  }
  BufferedPageFile& file() { return *file_; }

  // --- Saved allocation state and repair support ---------------------------
  //
  // The byte side of the "allocator_state" table: the database layer
  // reserves and fills the table's entries and hands the bytes back here.

  // The serialised lengths of every region's allocator (region order) and of
  // the region free index, under the state lock.
  struct AllocatorStateLengths {
    std::vector<std::size_t> regions;
    std::size_t region_tracker = 0;
    bool operator==(const AllocatorStateLengths&) const = default;
  };
  AllocatorStateLengths allocator_state_lengths();
  // The serialised allocators and free index, taken in one hold of the state
  // lock, or none when their lengths differ from `reserved` (the reserving
  // inserts grew the file). In format 2 the region-tracker page is shown as
  // free, since a restore allocates it anew.
  struct AllocatorStateBytes {
    std::vector<std::vector<std::uint8_t>> regions;
    std::vector<std::uint8_t> region_tracker;
  };
  std::optional<AllocatorStateBytes> allocator_state_bytes(const AllocatorStateLengths& reserved);
  // Replaces the allocation state by decoded saved bytes, fits it to the
  // current layout, makes sure the region-tracker page is allocated
  // (format 2) and clears the recovery marks in memory. Damaged bytes are
  // `Corrupted` and change nothing.
  common::Result<void, StoreError> restore_allocator_state(const std::vector<std::span<const std::uint8_t>>& regions,
                                                           std::span<const std::uint8_t> region_tracker);
  // Marks the allocation state in memory as not matching the file (a commit
  // or a tree change failed part-way): commits and aborts are refused, the
  // clean close writes nothing and the next open repairs.
  void mark_needs_recovery() { needs_recovery_.store(true, std::memory_order_release); }
  // Whether the commit slot that is not active passed its own checksum when
  // the header was read at open; the repair falls back only to such a slot.
  bool inactive_slot_verified();
  // Whether the primary commit slot passed its own checksum at open.
  bool primary_slot_verified();
  // Whether the store was opened by `open_read_only`.
  bool read_only() const { return read_only_; }

 private:
  struct FirstPage {
    std::optional<PageId> page;
    bool came_back = false;
  };
  static constexpr std::size_t kFirstPagesKept = 8;
  struct ReleasedPage {
    PageId page;
    std::uint64_t number;
  };
  struct State {
    FileHeader header;
    AllocatorSet allocators;
    std::optional<TransactionId> oldest_unsynced;
    // The page after the last single page allocated: taken first when free,
    // so that a commit's pages lie side by side and reach the file in few
    // writes. Cleared at each commit (the next transaction starts in pages
    // written before), and never followed into the free pages at the end of
    // the last region: those stay free, so the pages in use gather below
    // them and the end of the file can still be cut.
    std::optional<PageId> next_adjacent;
    // Single pages this transaction allocated and freed again, reused first.
    std::vector<PageId> recycled;
    // Committed single pages given back lately: pages the file holds
    // written, in the runs the commits that wrote them laid down. Kept in
    // page order (a page given back twice is there twice), each with the
    // number of the release that noted it, so that the oldest makes room
    // when `kMaxReleased` are kept; the searches for runs read them in
    // that order without sorting them at every single page.
    std::vector<ReleasedPage> released = {};
    std::uint64_t releases = 0;
    // Blocks taken from the allocators since the released pages were last
    // checked, and whether anything else they rely on changed meanwhile (the
    // layout, the allocators replaced or changed from outside, more blocks
    // than `kMaxTakenKept`): then every released page is checked again.
    // Otherwise a released page that was free is still free unless a block
    // taken since holds it, and the free end is looked at again.
    std::vector<PageId> taken = {};
    bool check_all_released = true;
    // Single pages allocated since the last commit (less those freed again),
    // and how many the last commit kept: the run a commit's first page
    // looks for. Where long-lived pages are kept apart (see `PageLife`),
    // only the others count.
    std::uint32_t single_pages = 0;
    std::uint32_t last_commit_pages = 0;
    // Long-lived single pages this transaction placed apart from its run,
    // and whether its first single page has been noted.
    std::uint32_t long_lived_pages = 0;
    bool first_noted = false;
    // The first single page of each of the last transactions, and whether
    // it has been given back since.
    std::array<FirstPage, kFirstPagesKept> first_pages = {};
    std::size_t next_first = 0;
    // While `sync_commits` makes a commit durable: that commit, and the
    // first commit that returned after it began.
    std::optional<TransactionId> syncing = {};
    std::optional<TransactionId> unsynced_after_syncing = {};
  };
  struct FreeRun {
    PageId start;
    std::uint32_t length;
  };
  // The longest run a transaction looks for, and the most released pages
  // remembered to find runs among.
  static constexpr std::uint32_t kMaxRun = 32;
  static constexpr std::size_t kMaxReleased = 64;
  // Notes a committed page just given back.
  static void note_released(State& state, PageId page);
  // Notes a block taken from the allocators, for the check of the released
  // pages.
  static void note_taken(State& state, PageId block);
  static constexpr std::size_t kMaxTakenKept = 64;
  // The longest run of released pages that are still free (at most
  // `kMaxRun` long), forgetting those that are not; none when no released
  // page is free.
  std::optional<FreeRun> longest_free_run(State& state) const;
  // Forgets the released pages that are no longer free (or lie in the free
  // end of the file) and puts the others, in page order, into `sorted`;
  // answers how many. A page released twice is there twice.
  using ReleasedPages = std::array<PageId, kMaxReleased>;
  std::size_t sorted_released(State& state, ReleasedPages& sorted) const;
  // Notes the first single page of a transaction.
  static void note_first_page(State& state, PageId page);
  // Whether at least half of the last transactions' first pages have been
  // given back: they change at every commit rather than stay in use.
  static bool first_pages_come_back(const State& state);
  // The first page of a run that holds as many single pages as the last
  // commit kept, taken: among the released pages, else at the start of a
  // free block below the free end. None when there is no such run.
  std::optional<PageId> take_run_for_commit(State& state);
  // A single page for a long-lived page while commits change records all
  // over the table, kept out of the transaction's run: a released page with
  // no released page beside it, else the first of the allocator's first
  // choices whose neighbours are in use (a hole), else its first choice.
  common::Result<PageId, StoreError> take_hole(State& state);
  // How many candidates `take_hole` looks at.
  static constexpr std::size_t kHoleCandidates = 8;
  // A transaction keeps its long-lived pages apart only while it has taken
  // fewer single pages than this: a large one (a bulk load) lays its pages
  // down in long runs anyway, and looking for a hole for each of its leaves
  // cost a quarter of its time.
  static constexpr std::uint32_t kMaxPagesApart = 64;
  static constexpr std::size_t kMaxRecycled = 64;
  // Pages from a block taken for a whole commit whose holes get storage.
  static constexpr std::uint32_t kFilledAhead = 64;
  // Notes a fresh page just freed for reuse by this transaction.
  static void recycle(State& state, PageId page);

  PageStore(std::unique_ptr<BufferedPageFile> file, FileHeader header, AllocatorSet allocators,
            const FileLayout& layout, std::uint8_t format_version, bool needs_recovery);
  static common::Result<ReadOnlyOpened, OpenError> open_with(std::unique_ptr<BackingStore> backend,
                                                             const PageStoreOptions& options, bool read_only);

  using StateGuard = common::PoisonableMutex<State>::Guard;
  StateGuard lock_state();
  common::PoisonableMutex<PageSet>::Guard lock_uncommitted();

  // `Corrupted` unless the page lies inside the current layout.
  common::Result<void, StoreError> check_page(PageId page) const;
  // Whether it does, without the error: what most checks need to know.
  // Inline: the placement of a single page asks it of every page it
  // remembers.
  bool in_layout(PageId page) const {
    const std::uint64_t shape = layout_shape_.load(std::memory_order_acquire);
    const auto full = static_cast<std::uint32_t>(shape >> 32);
    const auto trailing_pages = static_cast<std::uint32_t>(shape);
    if (page.order > max_order_) return false;
    if (page.region >= std::uint64_t{full} + (trailing_pages != 0 ? 1 : 0)) return false;
    const std::uint32_t pages = page.region < full ? full_region_.num_pages() : trailing_pages;
    return page.end_base_page() <= pages;
  }
  PageSpan span_of(PageId page) const;
  // Publishes the layout for the lock-free page checks of readers.
  void publish_layout(const FileLayout& layout);
  // A free block of `order`, growing the file when no region has one. Runs
  // under the state lock.
  common::Result<PageId, StoreError> allocate_block(State& state, std::uint8_t order);
  // Under the state lock: `Corrupted` unless the page is inside the layout
  // and allocated.
  common::Result<void, StoreError> check_allocated(State& state, PageId page) const;
  // Takes a checked page back: read-cache copy and pending write dropped,
  // allocator and free index updated.
  common::Result<void, StoreError> release_locked(State& state, PageId page);
  // The shrink rule of a durable commit; applies a smaller layout in memory.
  std::optional<FileLayout> shrink_if_possible(State& state);
  const CommitSlot& active_slot(const State& state) const;
  void release();

  std::unique_ptr<BufferedPageFile> file_;
  // Held while a header is written and synced (a durable commit, or
  // `sync_commits`), so that two never interleave.
  std::mutex durable_;
  common::PoisonableMutex<State> state_;
  common::PoisonableMutex<PageSet> uncommitted_;
  const std::uint64_t region_bytes_;
  const std::uint64_t region_header_bytes_;
  const std::uint32_t page_size_;
  const RegionLayout full_region_;
  // The highest order a page id may have.
  const std::uint8_t max_order_;
  std::atomic<bool> needs_recovery_;
  std::atomic<bool> read_from_secondary_{false};
  const std::uint8_t format_version_;
  // Full-region count (high 32 bits) and trailing data pages (low 32 bits)
  // of the current layout, so that readers check page ids without the
  // state lock.
  std::atomic<std::uint64_t> layout_shape_{0};
  // Whether each commit slot (by index) passed its checksum at open.
  std::array<bool, 2> slot_verified_{true, true};
  // Set at open, before the store is shared.
  bool read_only_ = false;
};

}  // namespace lumo
