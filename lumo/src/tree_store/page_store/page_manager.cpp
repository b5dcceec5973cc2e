#include "tree_store/page_store/page_manager.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "common/log.hpp"

namespace lumo {

namespace {

constexpr std::string_view kLogTarget = "lumo::tree_store::page_store::page_manager";
constexpr std::uint64_t kDefaultRegionSize = 4294967296ULL;
constexpr std::uint32_t kTrackedRegionsAtCreation = 1000;

StoreError invalid_data() { return StoreError(IoError::invalid_data()); }

StoreError layout_mismatch(std::uint64_t file_length, std::uint64_t layout_length) {
  return StoreError::corrupted("the file is shorter than its header's layout or the layout is invalid (file " +
                               std::to_string(file_length) + " bytes, layout " + std::to_string(layout_length) +
                               " bytes)");
}

// Smallest order whose 2^order pages hold `size` bytes.
std::uint8_t order_for_size(std::uint64_t size, std::uint32_t page_size) {
  std::uint64_t pages = size / page_size + (size % page_size != 0 ? 1 : 0);
  if (pages <= 1) return 0;
  return static_cast<std::uint8_t>(std::bit_width(pages - 1));
}

std::uint64_t shape_of(const FileLayout& layout) {
  std::uint64_t trailing = layout.trailing_region() ? layout.trailing_region()->num_pages() : 0;
  return (static_cast<std::uint64_t>(layout.num_full_regions()) << 32) | trailing;
}

// Writes the 320 header bytes at offset 0 through the page cache; the rest
// of the first page is never touched by header writes. No flush.
common::Result<void, StoreError> write_header(BufferedPageFile& file, const FileHeader& header, bool with_magic) {
  ZENDRA_TRY_ASSIGN(DirtyPage page, file.write(0, DB_HEADER_SIZE, true));
  auto bytes = header.encode(with_magic);
  std::memcpy(page.mem().data(), bytes.data(), bytes.size());
  page.release();
  return {};
}

RegionPageWriter region_writer_for(BufferedPageFile& file) {
  return [&file](std::uint64_t offset, std::uint64_t length,
                 const std::function<void(std::span<std::uint8_t>)>& fill) -> common::Result<void, StoreError> {
    ZENDRA_TRY_ASSIGN(DirtyPage page, file.write(offset, length, false));
    fill(page.mem());
    page.release();
    return {};
  };
}

RegionPageReader region_reader_for(BufferedPageFile& file) {
  return [&file](std::uint64_t offset, std::uint64_t length) { return file.read_direct(offset, length); };
}

template <typename T>
auto lock_or_die(common::PoisonableMutex<T>& mutex, const char* what) {
  auto guard = mutex.lock();
  ZENDRA_INVARIANT(guard.has_value(), what);
  return std::move(guard).value();
}

}  // namespace

PageStore::PageStore(std::unique_ptr<BufferedPageFile> file, FileHeader header, AllocatorSet allocators,
                     const FileLayout& layout, std::uint8_t format_version, bool needs_recovery)
    : file_(std::move(file)),
      state_(State{std::move(header), std::move(allocators), std::nullopt, std::nullopt, {}}),
      region_bytes_(layout.full_region_layout().len()),
      region_header_bytes_(layout.full_region_layout().data_section_offset()),
      page_size_(layout.page_size()),
      full_region_(layout.full_region_layout()),
      max_order_(max_order_for_capacity(layout.full_region_layout().num_pages())),
      needs_recovery_(needs_recovery),
      format_version_(format_version) {
  publish_layout(layout);
}

PageStore::~PageStore() {
  try {
    release();
  } catch (const std::exception& e) {
    // Closing has no caller to tell; the next open recovers.
    common::log::error(kLogTarget, "clean close failed", {{"error", e.what()}});
  }
}

PageStore::StateGuard PageStore::lock_state() { return lock_or_die(state_, "page store state lock poisoned"); }

common::PoisonableMutex<PageSet>::Guard PageStore::lock_uncommitted() {
  return lock_or_die(uncommitted_, "uncommitted page set lock poisoned");
}

void PageStore::publish_layout(const FileLayout& layout) {
  layout_shape_.store(shape_of(layout), std::memory_order_release);
}

common::Result<void, StoreError> PageStore::check_page(PageId page) const {
  // The layout's own check below words the error.
  if (in_layout(page)) return {};
  std::uint64_t shape = layout_shape_.load(std::memory_order_acquire);
  auto full = static_cast<std::uint32_t>(shape >> 32);
  auto trailing_pages = static_cast<std::uint32_t>(shape);
  std::optional<RegionLayout> trailing;
  if (trailing_pages != 0) trailing.emplace(trailing_pages, full_region_.header_pages(), page_size_);
  return FileLayout(full_region_, full, trailing).check_page(page);
}

PageSpan PageStore::span_of(PageId page) const {
  return page_offset(page, page_size_, region_bytes_, region_header_bytes_);
}

// ---------------------------------------------------------------------------
// Opening and creating
// ---------------------------------------------------------------------------

common::Result<std::shared_ptr<PageStore>, OpenError> PageStore::open(std::unique_ptr<BackingStore> backend,
                                                                      const PageStoreOptions& options) {
  ZENDRA_TRY_ASSIGN(ReadOnlyOpened opened, open_with(std::move(backend), options, false));
  return std::move(opened.store);
}

common::Result<PageStore::ReadOnlyOpened, OpenError> PageStore::open_read_only(std::unique_ptr<BackingStore> backend,
                                                                               const PageStoreOptions& options) {
  return open_with(std::move(backend), options, true);
}

// The read-only open goes the same way and stops where the writable open
// would first write, naming that write.
common::Result<PageStore::ReadOnlyOpened, OpenError> PageStore::open_with(std::unique_ptr<BackingStore> backend,
                                                                          const PageStoreOptions& options,
                                                                          bool read_only) {
  const std::uint32_t page_size = options.page_size;
  ZENDRA_INVARIANT(std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE,
                   "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  std::uint64_t region_size = static_cast<std::uint64_t>(page_size) << 20;
  region_size = std::min(region_size, options.region_size.value_or(kDefaultRegionSize));
  ZENDRA_INVARIANT(std::has_single_bit(region_size), "assertion failed: region_size.is_power_of_two()");
  ZENDRA_INVARIANT(region_size >= page_size, "region size below the page size");
  const auto region_max_pages = static_cast<std::uint32_t>(region_size / page_size);

  const std::string described = backend->debug();
  auto file = std::make_unique<BufferedPageFile>(std::move(backend), page_size, options.read_cache_bytes,
                                                 options.write_cache_bytes);

  ZENDRA_TRY_ASSIGN(std::uint64_t file_length, file->raw_file_len());
  bool create = false;
  if (file_length < kMagicNumber.size()) {
    if (file_length != 0 || !options.allow_create) return common::unexpected(OpenError(invalid_data()));
    if (read_only) return ReadOnlyOpened{nullptr, WriteAtOpen::Creation};
    create = true;
  } else {
    ZENDRA_TRY_ASSIGN(auto magic, file->read_direct(0, kMagicNumber.size()));
    if (!std::equal(magic.begin(), magic.end(), kMagicNumber.begin())) {
      // A file whose creation a crash cut short holds nothing: it is made
      // anew in place. Any other file without the magic is refused.
      if (!options.allow_create || file_length < DB_HEADER_SIZE) return common::unexpected(OpenError(invalid_data()));
      ZENDRA_TRY_ASSIGN(auto first, file->read_direct(0, DB_HEADER_SIZE));
      if (!FileHeader::never_committed(first)) return common::unexpected(OpenError(invalid_data()));
      if (read_only) return ReadOnlyOpened{nullptr, WriteAtOpen::Creation};
      common::log::warn(kLogTarget, "the database file's creation was cut short; creating a new database in it",
                        {{"file", described}});
      create = true;
    }
  }
  if (create) {
    // A new file. The header is first written without magic and the magic
    // follows once everything else is durable, so a crash before that
    // leaves a file that the next open makes anew (see above).
    const std::uint64_t tracker_bytes = RegionFreeIndex::serialized_len_for(kTrackedRegionsAtCreation);
    const std::uint64_t tracker_pages = (tracker_bytes + page_size - 1) / page_size;
    const std::uint64_t min_usable = std::max<std::uint64_t>(1048576, 10ULL * page_size) + tracker_pages * page_size;
    FileLayout layout = FileLayout::for_usable_size(min_usable, region_max_pages, page_size);
    if (file_length != layout.len()) ZENDRA_TRY(file->set_len(layout.len()));

    AllocatorSet allocators(layout);
    const std::uint64_t n = (allocators.region_tracker_len() + page_size - 1) / page_size;
    const auto tracker_order = static_cast<std::uint8_t>(n <= 1 ? 0 : std::bit_width(n - 1));
    auto tracker_index = allocators.region_allocators()[0].alloc(tracker_order);
    ZENDRA_INVARIANT(tracker_index.has_value(), "a new region has no room for the region-tracker page");
    PageId tracker{0, *tracker_index, tracker_order};

    CommitSlot slot;
    slot.version = options.format_version_3 ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2;
    FileHeader header(layout, tracker, slot);
    header.set_primary_index(0);
    header.set_recovery_required(false);
    header.set_two_phase_commit(true);

    ZENDRA_TRY(write_header(*file, header, false));
    ZENDRA_TRY(allocators.write_region_state(region_writer_for(*file), layout, tracker));
    ZENDRA_TRY(file->flush_and_sync(false));
    ZENDRA_TRY(write_header(*file, header, true));
    ZENDRA_TRY(file->flush_and_sync(false));
    ZENDRA_TRY_ASSIGN(file_length, file->raw_file_len());
  }

  ZENDRA_TRY_ASSIGN(auto header_bytes, file->read_direct(0, DB_HEADER_SIZE));
  ZENDRA_TRY_ASSIGN(FileHeader::Decoded decoded, FileHeader::decode(header_bytes));
  FileHeader header = std::move(decoded.header);

  if (header.layout_words().page_size != page_size) {
    return common::unexpected(
        OpenError(StoreError::corrupted("the file's page size " + std::to_string(header.layout_words().page_size) +
                                        " differs from the configured page size " + std::to_string(page_size))));
  }
  ZENDRA_TRY_ASSIGN(FileLayout layout, header.layout());
  if (file_length < layout.len()) return common::unexpected(OpenError(layout_mismatch(file_length, layout.len())));

  // Which slots passed their checksums, by slot index, before any choice of
  // primary below.
  std::array<bool, 2> slot_verified{true, true};
  slot_verified[header.primary_index()] = !decoded.repair_info.primary_corrupted;
  slot_verified[header.secondary_index()] = !decoded.repair_info.secondary_corrupted;

  bool needs_recovery = false;
  if (header.recovery_required() || file_length != layout.len()) {
    ZENDRA_TRY_ASSIGN(FileLayout recovered,
                      FileLayout::from_file_length(file_length, layout.full_region_layout().header_pages(),
                                                   layout.full_region_layout().num_pages(), page_size));
    header.replace_layout(recovered);
    ZENDRA_INVARIANT(!decoded.repair_info.invalid_magic_number, "assertion failed: !repair_info.invalid_magic_number");
    const bool was_marked = header.recovery_required();
    ZENDRA_TRY(header.choose_primary_after_crash(decoded.repair_info));
    if (read_only) {
      // The writable open would rewrite the header here; what it would
      // refuse afterwards is refused as it would be.
      ZENDRA_TRY_ASSIGN(FileLayout rewritten, header.layout());
      if (file_length != rewritten.len())
        return common::unexpected(OpenError(layout_mismatch(file_length, rewritten.len())));
      if (decoded.repair_info.primary_corrupted) return ReadOnlyOpened{nullptr, WriteAtOpen::PrimarySlotFails};
      return ReadOnlyOpened{nullptr, was_marked ? WriteAtOpen::NotClosedCleanly : WriteAtOpen::LengthDiffers};
    }
    // The rewritten header names the file's length, which the region state
    // on disk may not describe: it keeps the file marked, so that no open
    // reads that state before a repair or restore has written it anew.
    header.set_recovery_required(true);
    ZENDRA_TRY(write_header(*file, header, true));
    ZENDRA_TRY(file->flush_and_sync(false));
    needs_recovery = true;
    ZENDRA_TRY_ASSIGN(layout, header.layout());
  }
  if (file_length != layout.len()) return common::unexpected(OpenError(layout_mismatch(file_length, layout.len())));

  const std::uint8_t format_version = header.primary_slot().version;
  common::Result<AllocatorSet, StoreError> allocators = AllocatorSet(layout);
  // A file that needs recovery gets its allocation state restored or
  // repaired later; its region headers may describe another length (a crash
  // during growth or shrinking), so they are not read.
  if (format_version <= FILE_FORMAT_VERSION2 && !header.recovery_required() && !needs_recovery) {
    allocators = AllocatorSet::read_region_state(region_reader_for(*file), layout, header.region_tracker());
    if (!allocators.has_value()) return common::unexpected(OpenError(std::move(allocators).error()));
  }

  std::shared_ptr<PageStore> store(new PageStore(std::move(file), std::move(header), std::move(allocators).value(),
                                                 layout, format_version, needs_recovery));
  store->slot_verified_ = slot_verified;
  store->read_only_ = read_only;
  return ReadOnlyOpened{std::move(store), WriteAtOpen::Nothing};
}

common::Result<void, StoreError> PageStore::claim_for_writing() {
  ZENDRA_INVARIANT(!read_only_, "a read-only page store was claimed for writing");
  auto state = lock_state();
  ZENDRA_INVARIANT(!state->header.recovery_required(), "assertion failed: !state.header.recovery_required");
  state->header.set_recovery_required(true);
  ZENDRA_TRY(store_header(state->header));
  return file_->flush_and_sync(false);
}

bool PageStore::recovery_flag() { return lock_state()->header.recovery_required(); }

bool PageStore::last_commit_was_two_phase() { return lock_state()->header.two_phase_commit(); }

void PageStore::flip_primary() { lock_state()->header.flip_primary(); }

common::Result<void, StoreError> PageStore::reset_allocators_for_repair() {
  auto state = lock_state();
  ZENDRA_TRY_ASSIGN(FileLayout layout, state->header.layout());
  state->allocators = AllocatorSet(layout);
  state->check_all_released = true;
  return {};
}

common::Result<void, StoreError> PageStore::mark_in_use(PageId page) {
  auto state = lock_state();
  state->check_all_released = true;
  return state->allocators.record_alloc(page);
}

common::Result<void, StoreError> PageStore::store_header(const FileHeader& header) {
  return write_header(*file_, header, true);
}

// ---------------------------------------------------------------------------
// Allocation and freeing
// ---------------------------------------------------------------------------

common::Result<PageId, StoreError> PageStore::allocate_block(State& state, std::uint8_t order) {
  if (auto page = state.allocators.allocate(order)) {
    note_taken(state, *page);
    return *page;
  }

  // No region has room: grow the file in large steps, so that growth (which
  // resizes the allocators and the file) stays rare.
  ZENDRA_TRY_ASSIGN(FileLayout layout, state.header.layout());
  const std::uint64_t p = page_size_;
  const std::uint64_t h = layout.full_region_layout().num_pages();
  const std::uint64_t f = layout.num_full_regions();
  const std::uint64_t g = layout.trailing_region() ? layout.trailing_region()->num_pages() : 0;
  const std::uint64_t o = p << order;
  std::uint64_t wanted;
  if (f == 0) {
    wanted = std::max(2 * g * p, g * p + 2 * o);
  } else if (g == 0) {
    wanted = (f + 1) * h * p;
  } else {
    wanted = 2 * o >= (h - g) * p ? (f + 2) * h * p : (f + 1) * h * p;
  }
  FileLayout grown = FileLayout::for_usable_size(wanted, static_cast<std::uint32_t>(h), page_size_);
  ZENDRA_INVARIANT(grown.len() >= layout.len(), "assertion failed: new_layout.len() >= layout.len()");

  // The new length is made durable before any header can name it: a crash
  // could otherwise keep a header whose layout is longer than the file,
  // which no open accepts.
  auto resized = file_->set_len(grown.len());
  if (resized.has_value()) resized = file_->sync_backend();
  if (!resized.has_value()) {
    needs_recovery_.store(true, std::memory_order_release);
    return common::unexpected(std::move(resized).error());
  }
  state.allocators.resize_to(grown);
  state.check_all_released = true;
  state.header.replace_layout(grown);
  publish_layout(grown);

  auto page = state.allocators.allocate(order);
  ZENDRA_INVARIANT(page.has_value(), "no free block after growing the file");
  return *page;
}

namespace {

// Whether a page lies below the free pages at the end of the last region,
// which stay free so that the pages in use gather below them (and the end
// of the file can be cut) and so that commits do not write where the file
// holds no written blocks yet.
//
// Finding the free end walks the last region's allocator, so a search that
// asks about many pages finds it once (`FreeEnd`).
class FreeEnd {
 public:
  explicit FreeEnd(const AllocatorSet& allocators) {
    const auto& regions = allocators.region_allocators();
    if (regions.empty()) return;
    last_region_ = regions.size() - 1;
    const RegionPageAllocator& last = regions[*last_region_];
    start_ = std::uint64_t{last.len()} - last.trailing_free_pages();
  }

  bool below(PageId page) const {
    if (page.region != last_region_) return true;
    return ((std::uint64_t{page.index} + 1) << page.order) <= start_;
  }

 private:
  std::optional<std::size_t> last_region_;
  std::uint64_t start_ = 0;
};

bool below_free_end(const AllocatorSet& allocators, PageId page) { return FreeEnd(allocators).below(page); }

}  // namespace

void PageStore::note_released(State& state, PageId page) {
  if (page.order != 0) return;
  for (FirstPage& first : state.first_pages) {
    if (first.page == page) first.came_back = true;
  }
  std::vector<ReleasedPage>& released = state.released;
  if (released.size() >= kMaxReleased) {
    released.erase(std::min_element(released.begin(), released.end(),
                                    [](const auto& a, const auto& b) { return a.number < b.number; }));
  }
  const auto at = std::upper_bound(released.begin(), released.end(), page,
                                   [](PageId p, const ReleasedPage& r) { return p < r.page; });
  released.insert(at, ReleasedPage{page, state.releases++});
}

void PageStore::note_taken(State& state, PageId block) {
  if (state.check_all_released) return;
  if (state.taken.size() >= kMaxTakenKept) {
    state.check_all_released = true;
    state.taken.clear();
    return;
  }
  state.taken.push_back(block);
}

void PageStore::note_first_page(State& state, PageId page) {
  state.first_pages[state.next_first] = FirstPage{page, false};
  state.next_first = (state.next_first + 1) % kFirstPagesKept;
}

bool PageStore::first_pages_come_back(const State& state) {
  std::size_t back = 0;
  for (const FirstPage& first : state.first_pages) back += first.came_back ? 1 : 0;
  return back * 2 >= kFirstPagesKept;
}

std::optional<PageId> PageStore::take_run_for_commit(State& state) {
  const std::uint32_t wanted = state.last_commit_pages;
  if (wanted < 2 || wanted > kMaxRun) return std::nullopt;
  auto run = longest_free_run(state);
  // The released pages are checked again only where blocks were taken
  // since; a page is checked free here too, as `record_alloc` takes a page
  // already in use as the same claim.
  if (run && run->length >= wanted && state.allocators.is_free(run->start) &&
      state.allocators.record_alloc(run->start).has_value()) {
    note_taken(state, run->start);
    return run->start;
  }
  // Else a free block that holds the whole commit, below the free end of
  // the file; its pages are taken one by one as the transaction goes on.
  // Such blocks are mostly past the pages the file has written since it
  // grew, where every sync that writes a page for the first time pays the
  // file system's block allocation (about what the run saves). So the
  // holes of the block and of the free pages after it are given storage at
  // once (`kFilledAhead`), and the next blocks taken there, the new leaves
  // of a growing table included, find it.
  const auto block_order = static_cast<std::uint8_t>(std::bit_width(wanted - 1));
  std::optional<PageId> block = state.allocators.allocate(block_order);
  if (!block) return std::nullopt;
  note_taken(state, *block);
  auto freed = state.allocators.free(*block);
  ZENDRA_INVARIANT(freed.has_value(), "a block just taken could not be given back");
  // Asked while the block is free again: taken, it would no longer count
  // as part of the free end.
  if (!below_free_end(state.allocators, *block)) return std::nullopt;
  const PageId first{block->region, block->index << block_order, 0};
  if (!state.allocators.record_alloc(first).has_value()) return std::nullopt;
  note_taken(state, first);
  const RegionPageAllocator& region = state.allocators.region_allocators()[first.region];
  const std::uint64_t end =
      std::min<std::uint64_t>(region.len() - region.trailing_free_pages(), std::uint64_t{first.index} + kFilledAhead);
  if (end > first.index) file_->fill_holes(span_of(first).offset, (end - first.index) * page_size_);
  return first;
}

common::Result<PageId, StoreError> PageStore::take_hole(State& state) {
  // A free page whose neighbours are free too belongs to a run that the
  // pages of later commits can use whole, and the page the run of this
  // transaction goes on at is wanted by the run itself. So the allocator's
  // first choices are taken one after another until a lone hole turns up,
  // and all but the page chosen are given back.
  std::array<PageId, kHoleCandidates> candidates;
  std::size_t taken = 0;
  std::optional<std::size_t> chosen;
  auto lone = [&](PageId page) {
    if (state.next_adjacent && page == *state.next_adjacent) return false;
    const RegionPageAllocator& region = state.allocators.region_allocators()[page.region];
    auto free_at = [&](std::uint64_t index) {
      return index < region.len() &&
             state.allocators.is_free(PageId{page.region, static_cast<std::uint32_t>(index), 0});
    };
    return !(page.index > 0 && free_at(page.index - 1)) && !free_at(std::uint64_t{page.index} + 1);
  };
  // Committed pages given back lately are written pages, in the runs the
  // commits that wrote them laid down. One that is a run of its own (mostly
  // the old copy of a leaf) comes first, since the allocator's first choice
  // may be a page the file has no storage for yet.
  // In page order (each page once), a page's released neighbours are the
  // entries beside it; the lowest page without one is taken.
  ReleasedPages sorted;
  const std::size_t count = sorted_released(state, sorted);
  const std::size_t distinct = static_cast<std::size_t>(
      std::unique(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count)) - sorted.begin());
  auto follows = [](PageId a, PageId b) { return a.region == b.region && std::uint64_t{a.index} + 1 == b.index; };
  std::optional<PageId> single;
  for (std::size_t i = 0; i < distinct && !single; ++i) {
    const PageId page = sorted[i];
    if (page == state.next_adjacent) continue;
    if (i > 0 && follows(sorted[i - 1], page)) continue;
    if (i + 1 < distinct && follows(page, sorted[i + 1])) continue;
    single = page;
  }
  if (single && state.allocators.is_free(*single) && state.allocators.record_alloc(*single).has_value()) {
    note_taken(state, *single);
    return *single;
  }
  common::Result<void, StoreError> failed;
  while (taken < kHoleCandidates) {
    // Only the first candidate may grow the file, as any page would.
    common::Result<PageId, StoreError> page = common::unexpected(StoreError::previous_io());
    if (taken == 0) {
      page = allocate_block(state, 0);
    } else if (auto more = state.allocators.allocate(0)) {
      note_taken(state, *more);
      page = *more;
    } else {
      break;
    }
    if (!page.has_value()) {
      failed = common::unexpected(std::move(page).error());
      break;
    }
    candidates[taken++] = *page;
    if (lone(*page)) {
      chosen = taken - 1;
      break;
    }
  }
  if (!chosen && taken > 0) chosen = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    if (i == chosen) continue;
    auto freed = state.allocators.free(candidates[i]);
    ZENDRA_INVARIANT(freed.has_value(), "a page just taken could not be given back");
  }
  if (!chosen) return common::unexpected(std::move(failed).error());
  return candidates[*chosen];
}

std::size_t PageStore::sorted_released(State& state, ReleasedPages& sorted) const {
  const FreeEnd free_end(state.allocators);
  std::vector<ReleasedPage>& released = state.released;
  if (state.check_all_released) {
    std::erase_if(released, [&](const ReleasedPage& r) {
      return !in_layout(r.page) || !state.allocators.is_free(r.page) || !free_end.below(r.page);
    });
  } else {
    // Each was inside the layout, free and below the free end when it was
    // checked or noted: only a block taken since can hold it, and only a
    // free end that moved down can reach it.
    for (PageId block : state.taken) {
      const PageId first{block.region, static_cast<std::uint32_t>(block.first_base_page()), 0};
      auto from = std::lower_bound(released.begin(), released.end(), first,
                                   [](const ReleasedPage& r, PageId p) { return r.page < p; });
      auto to = from;
      while (to != released.end() && to->page.region == block.region && to->page.index < block.end_base_page()) ++to;
      released.erase(std::remove_if(from, to, [&](const ReleasedPage& r) { return !state.allocators.is_free(r.page); }),
                     to);
    }
    // In page order the pages of the last region come last.
    while (!released.empty() && !free_end.below(released.back().page)) released.pop_back();
  }
  state.taken.clear();
  state.check_all_released = false;
  const std::size_t count = std::min(state.released.size(), sorted.size());
  for (std::size_t i = 0; i < count; ++i) sorted[i] = state.released[i].page;
  return count;
}

std::optional<PageStore::FreeRun> PageStore::longest_free_run(State& state) const {
  ReleasedPages sorted;
  const std::size_t count = sorted_released(state, sorted);
  std::optional<FreeRun> best;
  for (std::size_t i = 0; i < count;) {
    std::size_t j = i + 1;
    while (j < count && j - i < kMaxRun && sorted[j].region == sorted[i].region &&
           sorted[j].index == sorted[j - 1].index + 1)
      ++j;
    if (!best || j - i > best->length) best = FreeRun{sorted[i], static_cast<std::uint32_t>(j - i)};
    // Duplicates (a page released, taken and released again) end a run.
    i = j;
  }
  return best;
}

common::Result<AllocatedPage, StoreError> PageStore::allocate(std::uint64_t size, PageTracker& tracker, bool zeroed,
                                                              PageLife life) {
  ZENDRA_INVARIANT(tracker.state() != PageTracker::State::Closed, "Page tracker is closed");
  const std::uint8_t order = order_for_size(size, page_size_);
  // A block larger than a region can never be handed out, however far the
  // file grows; refuse it instead of growing without end.
  if (order > max_order_for_capacity(full_region_.num_pages()))
    return common::unexpected(StoreError::value_too_large(size));

  auto state = lock_state();
  // A single page goes where this transaction's pages already are: first a
  // page it allocated and freed again, then the page after its last one.
  std::optional<PageId> adjacent;
  auto take = [&](PageId candidate) {
    if (!in_layout(candidate) || !state->allocators.is_free(candidate) ||
        !state->allocators.record_alloc(candidate).has_value())
      return false;
    note_taken(*state, candidate);
    return true;
  };
  // Where records change all over a table, the new copy of a leaf stays in
  // use for long, while the branches, the root and the engine's own trees
  // above it are replaced again within a few commits. In one run with them
  // it would cut that run when it comes back; so such a page takes a lone
  // hole (mostly an old copy of a leaf) and the others go on in the run.
  const bool apart = order == 0 && life == PageLife::Long &&
                     state->single_pages + state->long_lived_pages < kMaxPagesApart && !first_pages_come_back(*state);
  if (apart) {
    ZENDRA_TRY_ASSIGN(PageId hole, take_hole(*state));
    adjacent = hole;
  } else if (order == 0) {
    while (!adjacent && !state->recycled.empty()) {
      const PageId candidate = state->recycled.back();
      state->recycled.pop_back();
      if (take(candidate)) adjacent = candidate;
    }
    const std::optional<PageId>& next = state->next_adjacent;
    if (!adjacent && next && below_free_end(state->allocators, *next) && take(*next)) adjacent = next;
    // Where the run breaks, the transaction goes on in the longest free run
    // that earlier commits wrote rather than in the allocator's lowest free
    // page: a commit's pages are freed together by a later one, so such
    // runs come back, while the lowest free pages are mostly lone holes
    // (old copies of leaves).
    //
    // Where this transaction keeps its long-lived pages apart, its first
    // other page starts in such a run too: the lowest free page is mostly
    // the hole the long-lived ones are for.
    if (!adjacent && (next || state->long_lived_pages != 0)) {
      auto run = longest_free_run(*state);
      if (run && take(run->start)) adjacent = run->start;
    }
    // The first page is mostly the new copy of a leaf. Where such leaves
    // stay in use for long (records spread over the table), it takes the
    // lowest free page: in a run it would cut a page off the run at every
    // commit, and taking it from a hole keeps the runs whole for the pages
    // that come and go with every commit. Where the first pages come back
    // within a few commits (the same leaf changes at every commit, as when
    // records are added in key order), the whole commit goes into one run:
    // a free run of released pages as long as the last commit, or else a
    // free block that holds it, which then comes back whole.
    if (!adjacent && !next && first_pages_come_back(*state)) adjacent = take_run_for_commit(*state);
  }
  PageId page;
  if (adjacent) {
    page = *adjacent;
  } else {
    ZENDRA_TRY_ASSIGN(page, allocate_block(*state, order));
  }
  if (order == 0) {
    if (!state->first_noted) {
      note_first_page(*state, page);
      state->first_noted = true;
    }
    if (apart) {
      ++state->long_lived_pages;
    } else {
      state->next_adjacent = PageId{page.region, page.index + 1, 0};
      ++state->single_pages;
    }
  }
  lock_uncommitted()->insert(page);
  PageSpan span = span_of(page);
  auto dirty = file_->write(span.offset, span.length, true, zeroed);
  if (!dirty.has_value()) {
    // Nothing refers to the page yet: give it back.
    lock_uncommitted()->erase(page);
    (void)state->allocators.free(page);
    return common::unexpected(std::move(dirty).error());
  }
  tracker.record(page);
  return AllocatedPage{page, std::move(dirty).value()};
}

common::Result<void, StoreError> PageStore::check_allocated(State& state, PageId page) const {
  ZENDRA_TRY(check_page(page));
  if (!state.allocators.is_allocated(page))
    return common::unexpected(StoreError::corrupted("page " + page.to_string() + " is freed but not allocated"));
  return {};
}

common::Result<void, StoreError> PageStore::release_locked(State& state, PageId page) {
  PageSpan span = span_of(page);
  ZENDRA_TRY(file_->invalidate(span.offset, span.length));
  ZENDRA_TRY(state.allocators.free(page));
  file_->cancel_write(span.offset);
  return {};
}

common::Result<void, StoreError> PageStore::free(PageId page, PageTracker& tracker) {
  auto state = lock_state();
  ZENDRA_TRY(check_allocated(*state, page));
  const bool fresh = lock_uncommitted()->erase(page);
  tracker.forget(page);
  ZENDRA_TRY(release_locked(*state, page));
  if (fresh) {
    recycle(*state, page);
  } else {
    note_released(*state, page);
  }
  return {};
}

common::Result<bool, StoreError> PageStore::free_if_fresh(PageId page, PageTracker& tracker) {
  auto state = lock_state();
  {
    auto uncommitted = lock_uncommitted();
    if (!uncommitted->contains(page)) return false;
  }
  ZENDRA_TRY(check_allocated(*state, page));
  lock_uncommitted()->erase(page);
  tracker.forget(page);
  ZENDRA_TRY(release_locked(*state, page));
  recycle(*state, page);
  return true;
}

void PageStore::recycle(State& state, PageId page) {
  if (page.order != 0) return;
  if (state.single_pages != 0) --state.single_pages;
  if (state.recycled.size() < kMaxRecycled) state.recycled.push_back(page);
}

common::Result<void, StoreError> PageStore::release_page(PageId page, PageTracker& tracker) {
  auto state = lock_state();
  ZENDRA_TRY(check_allocated(*state, page));
  tracker.forget(page);
  ZENDRA_TRY(release_locked(*state, page));
  note_released(*state, page);
  return {};
}

bool PageStore::uncommitted(PageId page) { return lock_uncommitted()->contains(page); }

void PageStore::uncommitted(std::span<const PageId> pages, std::vector<bool>& out) {
  out.assign(pages.size(), false);
  auto set = lock_uncommitted();
  for (PageId page : pages) set->prefetch(page);
  for (std::size_t i = 0; i < pages.size(); ++i) out[i] = set->contains(pages[i]);
}

common::Result<PageView, StoreError> PageStore::read_page(PageId page, bool no_pending_write, const PageCheck* check) {
  ZENDRA_TRY(check_page(page));
  PageSpan span = span_of(page);
  ZENDRA_TRY_ASSIGN(PageBuffer buffer, file_->read(span.offset, span.length, no_pending_write, check));
  return PageView(page, std::move(buffer));
}

void PageStore::prefetch_page(PageId page) {
  if (!check_page(page).has_value()) return;
  const PageSpan span = span_of(page);
  file_->prefetch(span.offset, span.length);
}

common::Result<DirtyPage, StoreError> PageStore::write_page(PageId page) {
  ZENDRA_TRY(check_page(page));
  PageSpan span = span_of(page);
  return file_->write(span.offset, span.length, false);
}

// ---------------------------------------------------------------------------
// Commit slots and commits
// ---------------------------------------------------------------------------

const CommitSlot& PageStore::active_slot(const State& state) const {
  return read_from_secondary_.load(std::memory_order_acquire) ? state.header.secondary_slot()
                                                              : state.header.primary_slot();
}

std::optional<TreeRoot> PageStore::user_root() { return active_slot(*lock_state()).user_root; }
std::optional<TreeRoot> PageStore::system_root() { return active_slot(*lock_state()).system_root; }
std::optional<TreeRoot> PageStore::freed_tree_root() { return active_slot(*lock_state()).freed_tree_root; }

common::Result<TransactionId, StoreError> PageStore::last_committed_id() {
  auto state = state_.lock();
  if (!state.has_value()) return common::unexpected(StoreError::lock_poisoned());
  return active_slot(**state).transaction_id;
}

std::optional<FileLayout> PageStore::shrink_if_possible(State& state) {
  // A commit made while the file is not marked in use (the one that ends a
  // repair, before the claim) keeps the layout: a clean open reads the
  // region state on disk, which describes the current one.
  if (!state.header.recovery_required()) return std::nullopt;
  auto current = state.header.layout();
  ZENDRA_INVARIANT(current.has_value(), "the live header's layout became invalid");
  const FileLayout& layout = *current;
  const std::uint32_t last = layout.num_regions() - 1;
  const RegionPageAllocator& allocator = state.allocators.region_allocators()[last];
  const std::uint32_t n = layout.layout_of(last).num_pages();
  const std::uint32_t t = allocator.trailing_free_pages();
  if (t < n / 2) return std::nullopt;
  const std::uint32_t removed = (t == n && layout.num_regions() >= 2) ? t : t / 2;
  if (removed == 0) return std::nullopt;

  const RegionLayout& full = layout.full_region_layout();
  std::uint32_t full_regions = layout.num_full_regions();
  std::optional<RegionLayout> trailing;
  if (layout.trailing_region()) {
    const std::uint32_t pages = layout.trailing_region()->num_pages();
    ZENDRA_INVARIANT(removed <= pages, "pages <= trailing.num_pages");
    if (pages - removed > 0) trailing.emplace(pages - removed, full.header_pages(), full.page_size());
  } else {
    full_regions -= 1;
    if (full.num_pages() - removed > 0)
      trailing.emplace(full.num_pages() - removed, full.header_pages(), full.page_size());
  }
  FileLayout smaller(full, full_regions, trailing);
  ZENDRA_INVARIANT(smaller.len() <= layout.len(), "assertion failed: new_layout.len() <= layout.len()");
  state.allocators.resize_to(smaller);
  state.check_all_released = true;
  state.header.replace_layout(smaller);
  publish_layout(smaller);
  return smaller;
}

common::Result<void, StoreError> PageStore::commit(std::optional<TreeRoot> user_root,
                                                   std::optional<TreeRoot> system_root,
                                                   std::optional<TreeRoot> freed_tree_root,
                                                   TransactionId transaction_id, bool eventual, bool two_phase) {
  ZENDRA_INVARIANT(!read_only_, "a read-only page store was asked to commit");
  if (needs_recovery()) {
    // After a failed file operation the state in memory cannot be trusted;
    // the caller gets the sticky I/O error instead of a commit. Without an
    // I/O failure this is a caller that commits before restoring or
    // repairing the allocation state.
    ZENDRA_INVARIANT(file_->io_failed(), "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
    return common::unexpected(StoreError::previous_io());
  }

  std::lock_guard durable_lock(durable_);
  std::optional<FileLayout> shrunk;
  std::optional<FileHeader> copy;
  {
    auto state = lock_state();
    shrunk = shrink_if_possible(*state);
    copy.emplace(state->header);
  }
  FileHeader& header = *copy;
  CommitSlot& slot = header.secondary_slot();
  const TransactionId previous_secondary = slot.transaction_id;
  slot.version = format_version_;
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.freed_tree_root = freed_tree_root;
  slot.transaction_id = transaction_id;

  auto durable = [&]() -> common::Result<void, StoreError> {
    ZENDRA_TRY(store_header(header));
    // Two-phase: the new slot is durable while the old primary still rules.
    if (two_phase) ZENDRA_TRY(file_->flush_and_sync(eventual));
    header.flip_primary();
    header.set_two_phase_commit(two_phase);
    ZENDRA_TRY(store_header(header));
    return file_->flush_and_sync(eventual);
  }();
  if (!durable.has_value()) {
    needs_recovery_.store(true, std::memory_order_release);
    return durable;
  }

  if (shrunk) {
    // The commit is durable: a failure to cut the file does not undo it. The
    // header now describes a shorter layout than the file, which the next
    // open detects and repairs.
    file_->clear_read_cache();
    auto cut = file_->set_len(shrunk->len());
    if (!cut.has_value()) {
      needs_recovery_.store(true, std::memory_order_release);
      common::log::error(kLogTarget, "could not shrink the database file after a commit",
                         {{"error", cut.error().text()}, {"length", shrunk->len()}});
    }
  }

  lock_uncommitted()->clear();
  auto state = lock_state();
  ZENDRA_INVARIANT(state->header.secondary_slot().transaction_id == previous_secondary,
                   "another commit ran during this commit");
  state->header = std::move(header);
  state->oldest_unsynced.reset();
  state->recycled.clear();
  state->last_commit_pages = std::exchange(state->single_pages, 0);
  state->long_lived_pages = 0;
  state->first_noted = false;
  // The next transaction starts where the allocator finds the first free
  // page, usually one an earlier commit wrote and freed: following on from
  // this commit's last page would walk into parts of the file never
  // written since it grew, and each sync would pay for their blocks.
  state->next_adjacent.reset();
  read_from_secondary_.store(false, std::memory_order_release);
  return {};
}

common::Result<void, StoreError> PageStore::commit_in_memory(std::optional<TreeRoot> user_root,
                                                             std::optional<TreeRoot> system_root,
                                                             std::optional<TreeRoot> freed_tree_root,
                                                             TransactionId transaction_id) {
  if (needs_recovery()) {
    ZENDRA_INVARIANT(file_->io_failed(), "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
    return common::unexpected(StoreError::previous_io());
  }
  lock_uncommitted()->clear();
  ZENDRA_TRY(file_->flush());
  auto state = lock_state();
  CommitSlot& slot = state->header.secondary_slot();
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.freed_tree_root = freed_tree_root;
  slot.transaction_id = transaction_id;
  if (!state->oldest_unsynced) state->oldest_unsynced = transaction_id;
  if (state->syncing && !state->unsynced_after_syncing) state->unsynced_after_syncing = transaction_id;
  state->recycled.clear();
  state->last_commit_pages = std::exchange(state->single_pages, 0);
  state->long_lived_pages = 0;
  state->first_noted = false;
  state->next_adjacent.reset();
  read_from_secondary_.store(true, std::memory_order_release);
  return {};
}

std::optional<TransactionId> PageStore::oldest_unsynced_commit() { return lock_state()->oldest_unsynced; }

common::Result<void, StoreError> PageStore::sync_commits() {
  std::lock_guard durable_lock(durable_);
  if (needs_recovery()) return common::unexpected(StoreError::previous_io());
  // The header as a durable commit of the latest commit would write it. Its
  // pages are in the file already: a non-durable commit writes them before
  // it returns. A transaction running meanwhile only grows the layout, and
  // the file's new length is durable before the layout names it.
  std::optional<FileHeader> copy;
  TransactionId target;
  {
    auto state = lock_state();
    if (!state->oldest_unsynced) return {};
    copy.emplace(state->header);
    target = state->header.secondary_slot().transaction_id;
    state->syncing = target;
    state->unsynced_after_syncing.reset();
  }
  FileHeader& header = *copy;
  header.flip_primary();
  header.set_two_phase_commit(false);
  const auto bytes = header.encode(true);
  auto synced = file_->write_through(0, bytes);
  if (synced.has_value()) synced = file_->sync_backend();

  auto state = lock_state();
  state->syncing.reset();
  if (!synced.has_value()) {
    needs_recovery_.store(true, std::memory_order_release);
    return synced;
  }
  // The file's primary slot now names `target`. In memory the slot that
  // holds it on disk becomes primary; a commit that returned meanwhile
  // wrote that slot in memory, and moves to the other one.
  FileHeader& current = state->header;
  const CommitSlot latest = current.secondary_slot();
  current.set_slot(header.primary_index(), header.primary_slot());
  current.set_primary_index(header.primary_index());
  current.set_two_phase_commit(false);
  state->oldest_unsynced = std::exchange(state->unsynced_after_syncing, std::nullopt);
  if (state->oldest_unsynced) {
    ZENDRA_INVARIANT(latest.transaction_id != target, "a commit after the synced one left no slot");
    current.set_slot(header.secondary_index(), latest);
  } else {
    read_from_secondary_.store(false, std::memory_order_release);
  }
  return {};
}

common::Result<void, StoreError> PageStore::discard_fresh_pages() {
  if (needs_recovery()) {
    // The allocation state is rebuilt at the next open anyway.
    ZENDRA_INVARIANT(file_->io_failed(), "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
    return common::unexpected(StoreError::previous_io());
  }
  auto state = lock_state();
  state->next_adjacent.reset();
  state->recycled.clear();
  state->single_pages = 0;
  state->long_lived_pages = 0;
  state->first_noted = false;
  auto uncommitted = lock_uncommitted();
  uncommitted->for_each([&](PageId page) {
    PageSpan span = span_of(page);
    // These pages were handed out by this store, so freeing them cannot
    // fail; a mismatched cached copy is only logged.
    auto invalidated = file_->invalidate(span.offset, span.length);
    if (!invalidated.has_value())
      common::log::warn(kLogTarget, "discarding a fresh page", {{"error", invalidated.error().text()}});
    auto freed = state->allocators.free(page);
    ZENDRA_INVARIANT(freed.has_value(), "a fresh page could not be given back");
    file_->cancel_write(span.offset);
  });
  uncommitted->clear();
  return {};
}

// ---------------------------------------------------------------------------
// Repair and close
// ---------------------------------------------------------------------------

common::Result<void, StoreError> PageStore::ensure_region_tracker_page() {
  std::uint64_t length;
  {
    auto state = lock_state();
    ZENDRA_INVARIANT(state->header.primary_slot().version != FILE_FORMAT_VERSION3,
                     "region-tracker page of a format-3 file");
    length = state->allocators.region_tracker_len();
    PageId tracker = state->header.region_tracker();
    if (check_page(tracker).has_value() && state->allocators.is_free(tracker) &&
        (static_cast<std::uint64_t>(page_size_) << tracker.order) >= length) {
      state->check_all_released = true;
      return state->allocators.record_alloc(tracker);
    }
  }
  auto state = lock_state();
  ZENDRA_TRY_ASSIGN(PageId page, allocate_block(*state, order_for_size(length, page_size_)));
  state->header.set_region_tracker(page);
  ZENDRA_TRY(store_header(state->header));
  return file_->flush_and_sync(false);
}

common::Result<void, StoreError> PageStore::finish_repair() {
  if (format_version_ == FILE_FORMAT_VERSION2) ZENDRA_TRY(ensure_region_tracker_page());
  auto state = lock_state();
  if (format_version_ == FILE_FORMAT_VERSION2) {
    ZENDRA_TRY_ASSIGN(FileLayout layout, state->header.layout());
    ZENDRA_TRY(state->allocators.write_region_state(region_writer_for(*file_), layout, state->header.region_tracker()));
  }
  // The rebuilt state is durable before the header that lets a clean open
  // read it: flushed together, the header (at offset 0) would go first.
  ZENDRA_TRY(file_->flush_and_sync(false));
  state->header.set_recovery_required(false);
  ZENDRA_TRY(store_header(state->header));
  auto synced = file_->flush_and_sync(false);
  needs_recovery_.store(false, std::memory_order_release);
  return synced;
}

void PageStore::release() {
  if (read_only_) return;
  if (std::uncaught_exceptions() > 0 || common::invariant_unwinding() || needs_recovery()) return;
  // A non-durable commit that no durable one carried: the allocation state
  // in memory does not match the file's primary slot, so the file is left
  // marked in use and the next open repairs it.
  if (read_from_secondary_.load(std::memory_order_acquire)) return;
  if (format_version_ == FILE_FORMAT_VERSION2) {
    PageTracker none = PageTracker::not_tracking();
    PageId tracker = lock_state()->header.region_tracker();
    if (!free(tracker, none).has_value()) return;
    if (!ensure_region_tracker_page().has_value()) return;
  }
  auto state = lock_state();
  if (format_version_ == FILE_FORMAT_VERSION2) {
    auto layout = state->header.layout();
    if (!layout.has_value()) return;
    if (!state->allocators.write_region_state(region_writer_for(*file_), *layout, state->header.region_tracker())
             .has_value())
      return;
  }
  if (!file_->flush_and_sync(false).has_value()) return;
  if (needs_recovery()) return;
  state->header.set_recovery_required(false);
  if (!store_header(state->header).has_value()) return;
  (void)file_->flush_and_sync(false);
}

// ---------------------------------------------------------------------------
// Saved allocation state and repair support
// ---------------------------------------------------------------------------

PageStore::AllocatorStateLengths PageStore::allocator_state_lengths() {
  auto state = lock_state();
  AllocatorStateLengths lengths;
  for (const RegionPageAllocator& allocator : state->allocators.region_allocators())
    lengths.regions.push_back(allocator.serialized_len());
  lengths.region_tracker = state->allocators.region_tracker_len();
  return lengths;
}

std::optional<PageStore::AllocatorStateBytes> PageStore::allocator_state_bytes(const AllocatorStateLengths& reserved) {
  auto state = lock_state();
  state->check_all_released = true;
  AllocatorSet& allocators = state->allocators;
  if (allocators.num_regions() != reserved.regions.size() || allocators.region_tracker_len() != reserved.region_tracker)
    return std::nullopt;
  for (std::uint32_t r = 0; r < allocators.num_regions(); ++r) {
    if (allocators.region_allocators()[r].serialized_len() != reserved.regions[r]) return std::nullopt;
  }
  // Format 2 keeps the region tracker on a page of its own, which the clean
  // close rewrites; a restore allocates it again, so the saved state shows
  // it free. Freeing and marking it again under one hold of the lock leaves
  // the live state as it was.
  std::optional<PageId> tracker;
  if (format_version_ == FILE_FORMAT_VERSION2 && allocators.is_allocated(state->header.region_tracker())) {
    tracker = state->header.region_tracker();
    auto freed = allocators.free(*tracker);
    ZENDRA_INVARIANT(freed.has_value(), "the region-tracker page could not be freed for saving");
  }
  AllocatorStateBytes bytes;
  for (const RegionPageAllocator& allocator : allocators.region_allocators())
    bytes.regions.push_back(allocator.to_bytes());
  bytes.region_tracker = allocators.free_index().to_bytes();
  if (tracker) {
    auto marked = allocators.record_alloc(*tracker);
    ZENDRA_INVARIANT(marked.has_value(), "the region-tracker page could not be marked again after saving");
  }
  return bytes;
}

common::Result<void, StoreError> PageStore::restore_allocator_state(
    const std::vector<std::span<const std::uint8_t>>& regions, std::span<const std::uint8_t> region_tracker) {
  auto damaged = [](const std::string& what) {
    return common::unexpected(StoreError::corrupted("Saved allocator state is damaged: " + what));
  };
  if (regions.empty()) return damaged("it holds no region");
  ZENDRA_TRY_ASSIGN(RegionFreeIndex index, RegionFreeIndex::from_bytes(region_tracker));
  std::vector<RegionPageAllocator> allocators;
  allocators.reserve(regions.size());
  for (std::span<const std::uint8_t> bytes : regions) {
    ZENDRA_TRY_ASSIGN(RegionPageAllocator allocator, RegionPageAllocator::from_bytes(bytes));
    allocators.push_back(std::move(allocator));
  }
  {
    auto state = lock_state();
    ZENDRA_TRY_ASSIGN(FileLayout layout, state->header.layout());
    const auto saved = static_cast<std::uint32_t>(allocators.size());
    const std::uint32_t capacity = layout.full_region_layout().num_pages();
    // Everything `AllocatorSet::resize_to` and the allocator rely on is
    // checked here, so saved bytes can only be refused, never trip them.
    if (index.capacity() < saved) return damaged("its free index tracks fewer regions than it saves");
    for (const LevelBitmap& order : index.order_trackers()) {
      for (std::uint32_t r = saved; r < order.len(); ++r) {
        if (!order.get(r)) return damaged("its free index marks region " + std::to_string(r) + " that it lacks");
      }
    }
    const std::uint32_t kept = std::min(saved, layout.num_regions());
    for (std::uint32_t r = 0; r < saved; ++r) {
      const RegionPageAllocator& allocator = allocators[r];
      if (allocator.bitmap_capacity() != capacity || allocator.len() > capacity)
        return damaged("region " + std::to_string(r) + " has another capacity than the file's regions");
      if (r >= kept) continue;
      const std::uint32_t pages = layout.layout_of(r).num_pages();
      if (r + 1 < kept && allocator.len() != pages)
        return damaged("region " + std::to_string(r) + " does not match the file's layout");
      if (r + 1 == kept && allocator.len() > pages && allocator.trailing_free_pages() < allocator.len() - pages)
        return damaged("region " + std::to_string(r) + " uses pages past the end of the file");
    }
    state->allocators = AllocatorSet(std::move(index), std::move(allocators));
    state->allocators.resize_to(layout);
    state->check_all_released = true;
  }
  if (format_version_ == FILE_FORMAT_VERSION2) ZENDRA_TRY(ensure_region_tracker_page());
  lock_state()->header.set_recovery_required(false);
  needs_recovery_.store(false, std::memory_order_release);
  return {};
}

bool PageStore::inactive_slot_verified() {
  auto state = lock_state();
  return slot_verified_[state->header.secondary_index()];
}

bool PageStore::primary_slot_verified() {
  auto state = lock_state();
  return slot_verified_[state->header.primary_index()];
}

}  // namespace lumo
