#include "tree_store/page_store/cached_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/invariant.hpp"
#include "common/log.hpp"
#include "tree_store/page_store/page_pool.hpp"

namespace lumo {

namespace {

constexpr std::string_view kLogTarget = "lumo::tree_store::page_store::cached_file";

// A poisoned write buffer means a holder unwound from a broken invariant in
// the middle of changing it; going on would hand out half-changed state.
auto lock_write_buffer(WriteBuffer& buffer) {
  auto guard = buffer.cache.lock();
  ZENDRA_INVARIANT(guard.has_value(), "write buffer lock poisoned");
  return std::move(guard).value();
}

StoreError cache_inconsistency(std::uint64_t asked, std::uint64_t cached, std::uint64_t offset) {
  return StoreError::corrupted("cache inconsistency " + std::to_string(asked) + " != " + std::to_string(cached) +
                               " for offset " + std::to_string(offset));
}

}  // namespace

PageBuffer PageBuffer::zeroed(std::size_t length) {
  PageBuffer buffer;
  buffer.data_ = std::allocate_shared<std::uint8_t[]>(PagePoolAllocator<std::uint8_t>(), length);
  buffer.size_ = length;
  return buffer;
}

PageBuffer PageBuffer::mapped(const std::shared_ptr<const void>& keeper, const std::uint8_t* bytes,
                              std::size_t length) {
  PageBuffer buffer;
  auto* start = const_cast<std::uint8_t*>(bytes);
  if (length > BufferedPageFile::kLargestCachedPage) {
    // A large page (a large value) is read once or twice and then not for
    // long: its bytes leave the process's memory when the last reference
    // goes, instead of staying resident as long as the map lives. The file's
    // pages stay in the kernel's cache, and a later read maps them again.
    buffer.data_ = std::shared_ptr<std::uint8_t[]>(start, [keeper, length](std::uint8_t* at) {
      const auto os_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const auto begin = (reinterpret_cast<std::uintptr_t>(at) + os_page - 1) / os_page * os_page;
      const auto end = (reinterpret_cast<std::uintptr_t>(at) + length) / os_page * os_page;
      if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    });
  } else {
    // Shares the map's count; the bytes are never written through it.
    buffer.data_ = std::shared_ptr<std::uint8_t[]>(keeper, start);
  }
  buffer.size_ = length;
  buffer.in_file_map_ = true;
  return buffer;
}

PageBuffer PageBuffer::uninitialised(std::size_t length) {
  PageBuffer buffer;
  buffer.data_ = std::allocate_shared_for_overwrite<std::uint8_t[]>(PagePoolAllocator<std::uint8_t>(), length);
  buffer.size_ = length;
  return buffer;
}

DirtyPage::DirtyPage(DirtyPage&& other) noexcept
    : owner_(std::move(other.owner_)), offset_(other.offset_), buffer_(std::move(other.buffer_)) {}

DirtyPage& DirtyPage::operator=(DirtyPage&& other) noexcept {
  if (this != &other) {
    release_quietly();
    owner_ = std::move(other.owner_);
    offset_ = other.offset_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

DirtyPage::~DirtyPage() { release_quietly(); }

void DirtyPage::release() {
  if (!owner_) return;
  auto owner = std::move(owner_);
  auto guard = lock_write_buffer(*owner);
  auto* entry = guard->get_mut(offset_);
  ZENDRA_INVARIANT(entry != nullptr && !entry->value.has_value(),
                   "assertion failed: self.cache.get_mut(key).unwrap().replace(value).is_none()");
  entry->value = std::move(buffer_);
  buffer_ = PageBuffer();
}

void DirtyPage::release_quietly() noexcept {
  if (!owner_) return;
  try {
    release();
  } catch (const std::exception& e) {
    // A destructor cannot let the failure through; the page's changes are
    // lost, which only an engine defect can cause.
    common::log::error(kLogTarget, "dirty page could not be returned to the write buffer",
                       {{"offset", offset_}, {"error", e.what()}});
    owner_.reset();
    buffer_ = PageBuffer();
  }
}

BufferedPageFile::BufferedPageFile(std::unique_ptr<BackingStore> backend, std::uint64_t page_size,
                                   std::uint64_t read_cache_budget, std::uint64_t write_buffer_budget,
                                   std::uint64_t map_reserve)
    : backend_(std::move(backend)),
      stripes_(std::make_unique<Stripe[]>(kStripes)),
      write_buffer_(std::make_shared<WriteBuffer>()),
      page_size_(page_size),
      read_cache_budget_(read_cache_budget),
      write_buffer_budget_(write_buffer_budget),
      write_back_limit_(std::min(write_buffer_budget, kFirstWriteBackLimit)) {
  const int descriptor = backend_->map_descriptor();
  if (descriptor < 0) return;
  auto length = backend_->len();
  if (!length.has_value()) return;
  // Room to grow without moving: the file may grow to the reservation
  // before a larger one is made. The reservation is address space only.
  if (auto map = FileMap::create(descriptor, *length, page_size_, std::max(map_reserve, 4 * *length))) {
    map_.store(map.get(), std::memory_order_release);
    maps_.push_back(std::move(map));
  }
}

void BufferedPageFile::follow_length(std::uint64_t length) {
  FileMap* current = map();
  if (current == nullptr || current->resize(length)) return;
  // Outgrown: a larger map takes over; the old one stays, since views of
  // its pages may still be alive.
  auto bigger = FileMap::create(backend_->map_descriptor(), length, page_size_, 2 * length);
  if (!bigger) {
    common::log::warn(kLogTarget,
                      "the file could not be mapped again; pages past the old length are read through the cache",
                      {{"length", length}});
    return;
  }
  map_.store(bigger.get(), std::memory_order_release);
  maps_.push_back(std::move(bigger));
}

FileMap* BufferedPageFile::usable_map() {
  FileMap* current = map();
  if (current == nullptr || !current->faulted()) return current;
  if (!io_failed_.exchange(true, std::memory_order_acq_rel)) {
    common::log::error(kLogTarget,
                       "a page of the file could not be read through its map (the file was cut by another program, "
                       "or the disk could not read it); the file is not used any further");
  }
  return nullptr;
}

bool BufferedPageFile::written_through_map(std::uint64_t offset, std::uint64_t length) {
  FileMap* current = usable_map();
  if (current == nullptr || current->at(offset, length) == nullptr) return false;
  current->mark_verified(offset, length);
  return true;
}

template <typename Fn>
auto BufferedPageFile::backend_call(Fn&& fn) -> common::Result<typename decltype(fn())::value_type, StoreError> {
  if (io_failed()) return common::unexpected(StoreError::previous_io());
  auto result = fn();
  if (!result.has_value()) {
    io_failed_.store(true, std::memory_order_release);
    return common::unexpected(StoreError(std::move(result).error()));
  }
  if constexpr (std::is_void_v<typename decltype(fn())::value_type>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

common::Result<void, StoreError> BufferedPageFile::read_backend(std::uint64_t offset, std::span<std::uint8_t> out) {
  return backend_call([&] { return backend_->read(offset, out); });
}

common::Result<void, StoreError> BufferedPageFile::write_backend(std::uint64_t offset,
                                                                 std::span<const std::uint8_t> data) {
  return backend_call([&] { return backend_->write(offset, data); });
}

common::Result<std::uint64_t, StoreError> BufferedPageFile::raw_file_len() {
  return backend_call([&] { return backend_->len(); });
}

common::Result<PageBuffer, StoreError> BufferedPageFile::read(std::uint64_t offset, std::uint64_t length,
                                                              bool no_pending_write, const PageCheck* check) {
  if (!no_pending_write) {
    auto guard = lock_write_buffer(*write_buffer_);
    if (auto* entry = guard->get_mut(offset)) {
      ZENDRA_INVARIANT(entry->value.has_value(), "a page lent out for writing is being read");
      // Pages are keyed by offset alone. A pending page shorter than the
      // read can only come from a damaged page address; handing it out would
      // let the caller read past its end.
      if (entry->len < length) return common::unexpected(cache_inconsistency(length, entry->len, offset));
      return entry->value->copy();
    }
  }

  // Only marked pages are read through the map: their bytes are known to
  // be in the file (they passed a check on a copy read from it, or this
  // process wrote them). A page the file has no storage for (a hole, say,
  // of a write that failed on a full disk) is never touched through the
  // map, where some file systems (tmpfs) would answer with SIGBUS instead
  // of zeros.
  if (FileMap* current = usable_map()) {
    if (const std::uint8_t* bytes = current->at(offset, length)) {
      if (current->verified(offset, length)) {
        // The caller reads the node's header next, and in a leaf the key
        // offsets and the first keys right after it: asking for their
        // lines together spares the misses one after another.
        for (std::uint64_t at = 0; at < std::min<std::uint64_t>(length, 256); at += 64) __builtin_prefetch(bytes + at);
        return PageBuffer::mapped(current->keeper(), bytes, length);
      }
      if (check != nullptr && !check->applies()) check = nullptr;
      if (check != nullptr) {
        // First use: read and checked as a copy, served from the map after.
        PageBuffer copy = PageBuffer::uninitialised(length);
        ZENDRA_TRY(read_backend(offset, {copy.mutable_data(), copy.size()}));
        ZENDRA_TRY(check->verify(copy.bytes()));
        current->mark_verified(offset, length);
        return PageBuffer::mapped(current->keeper(), bytes, length);
      }
      // Unchecked reads of unmarked pages (page walks) use the caches.
    }
  }

  if (check != nullptr && !check->applies()) check = nullptr;
  Stripe& stripe = stripe_of(offset);
  {
    std::shared_lock lock(stripe.lock);
    if (const auto* entry = stripe.cache.get_shared(offset)) {
      if (entry->len < length) return common::unexpected(cache_inconsistency(length, entry->len, offset));
      if (check != nullptr && !entry->verified.load(std::memory_order_acquire)) {
        // Cached from the file without a check (a page walk, say): checked
        // now, once. Concurrent readers may both check; both agree.
        ZENDRA_TRY(check->verify(entry->value.bytes()));
        entry->verified.store(true, std::memory_order_release);
      }
      return entry->value.copy();
    }
  }

  PageBuffer buffer = PageBuffer::uninitialised(length);
  ZENDRA_TRY(read_backend(offset, {buffer.mutable_data(), buffer.size()}));
  if (check != nullptr) ZENDRA_TRY(check->verify(buffer.bytes()));

  admit_to_read_cache(offset, buffer.copy(), length, check != nullptr);
  return buffer;
}

void BufferedPageFile::admit_to_read_cache(std::uint64_t offset, PageBuffer buffer, std::uint64_t length,
                                           bool verified) {
  if (length > kLargestCachedPage) return;
  Stripe& stripe = stripe_of(offset);
  raise_peak(read_cache_peak_, read_cache_bytes_.fetch_add(length) + length);
  std::unique_lock lock(stripe.lock);
  if (auto replaced = stripe.cache.insert(offset, std::move(buffer), length, verified)) {
    // Another thread loaded the same page meanwhile.
    read_cache_bytes_.fetch_sub(replaced->len);
  }
  if (length != 0 && read_cache_bytes_.load() > read_cache_budget_) {
    std::uint64_t evicted = 0;
    while (evicted < length) {
      auto popped = stripe.cache.pop_lowest_priority();
      if (!popped) break;
      evicted += popped->second.len;
    }
    read_cache_bytes_.fetch_sub(evicted);
  }
}

common::Result<std::vector<std::uint8_t>, StoreError> BufferedPageFile::read_direct(std::uint64_t offset,
                                                                                    std::uint64_t length) {
  std::vector<std::uint8_t> out(length);
  ZENDRA_TRY(read_backend(offset, out));
  return out;
}

common::Result<DirtyPage, StoreError> BufferedPageFile::write(std::uint64_t offset, std::uint64_t length,
                                                              bool overwrite, bool zeroed) {
  const bool zero = overwrite && zeroed;
  ZENDRA_INVARIANT(offset % page_size_ == 0, "page offset is not a multiple of the page size");
  auto guard = lock_write_buffer(*write_buffer_);

  ZENDRA_TRY_ASSIGN(std::optional<PageBuffer> from_read_cache, take_from_read_cache(offset, length));

  auto lend = [&](LruPageCache<std::optional<PageBuffer>>::Entry& entry) {
    PageBuffer buffer = std::move(*entry.value);
    entry.value.reset();
    if (zero) std::memset(buffer.mutable_data(), 0, buffer.size());
    return DirtyPage(write_buffer_, offset, std::move(buffer));
  };

  if (auto* entry = guard->get_mut(offset)) {
    ZENDRA_INVARIANT(entry->value.has_value(), "a page lent out for writing is being written again");
    // A pending write is newer than any read-cache copy, which is dropped.
    return lend(*entry);
  }

  if (!overwrite) {
    // A page wanted with its contents that is not pending was written back
    // (or is read for a change): one more reason to keep pages longer.
    changed_again_ += length;
    if (write_back_limit_ < write_buffer_budget_ && written_back_ >= write_back_limit_ / 8 &&
        changed_again_ * 4 > written_back_) {
      write_back_limit_ = std::min(write_buffer_budget_, 2 * write_back_limit_);
      written_back_ = 0;
      changed_again_ = 0;
    }
  }
  raise_peak(write_buffer_->peak, write_buffer_->bytes.fetch_add(length) + length);
  if (length != 0 && write_buffer_->bytes.load() > write_back_limit_) {
    // Past the limit, the least recently used pages are written back, a
    // batch at a time (at least this page's length), in ascending offset
    // order with one vectored write per run of adjacent pages. The limit
    // starts below the budget: a large transaction whose pages are done
    // with once written (keys in order, say) then reuses a few buffers
    // instead of filling the whole budget with memory never used before,
    // which costs the kernel more to hand out than the write costs. When a
    // quarter of what was written back (an eighth of the limit at least) is
    // changed again, the limit doubles, up to the budget.
    struct Victim {
      std::uint64_t offset;
      PageBuffer buffer;
      std::uint64_t len;
    };
    std::vector<Victim> victims;
    std::uint64_t chosen = 0;
    std::size_t pops_left = guard->size();
    while ((chosen < length || victims.size() < kEvictionBatch) && pops_left-- > 0) {
      auto popped = guard->pop_lowest_priority();
      if (!popped) break;
      auto& [key, removed] = *popped;
      if (!removed.value.has_value()) {
        // Lent out as a DirtyPage: it stays, unchanged.
        guard->insert(key, std::nullopt, removed.len);
        continue;
      }
      chosen += removed.len;
      victims.push_back(Victim{key, std::move(*removed.value), removed.len});
    }
    std::sort(victims.begin(), victims.end(), [](const Victim& a, const Victim& b) { return a.offset < b.offset; });
    common::Result<void, StoreError> written;
    std::vector<std::span<const std::uint8_t>> run;
    for (std::size_t at = 0; at < victims.size() && written.has_value();) {
      std::size_t end = at;
      std::uint64_t next = victims[at].offset;
      run.clear();
      while (end < victims.size() && victims[end].offset == next) {
        run.push_back(victims[end].buffer.bytes());
        next += victims[end].len;
        ++end;
      }
      const std::uint64_t start = victims[at].offset;
      written = run.size() == 1 ? write_backend(start, run[0])
                                : backend_call([&] { return backend_->write_vectored(start, run); });
      at = end;
    }
    if (!written.has_value()) {
      // Every victim stays pending (one written already is only written
      // again later).
      for (Victim& v : victims) guard->insert(v.offset, std::move(v.buffer), v.len);
      write_buffer_->bytes.fetch_sub(length);
      return common::unexpected(std::move(written).error());
    }
    for (Victim& v : victims) {
      write_buffer_->bytes.fetch_sub(v.len);
      written_back_ += v.len;
      // The page is clean now; keeping it in the read cache (unless the map
      // serves it) spares a read from the file when the transaction or a
      // later reader needs it.
      if (!written_through_map(v.offset, v.len)) admit_to_read_cache(v.offset, std::move(v.buffer), v.len, true);
    }
  }

  PageBuffer buffer;
  if (from_read_cache) {
    buffer = std::move(*from_read_cache);
    if (zero) std::memset(buffer.mutable_data(), 0, buffer.size());
  } else if (overwrite) {
    buffer = zero ? PageBuffer::zeroed(length) : PageBuffer::uninitialised(length);
  } else {
    buffer = PageBuffer::uninitialised(length);
    FileMap* current = usable_map();
    const std::uint8_t* mapped = current != nullptr && !io_failed() ? current->at(offset, length) : nullptr;
    if (mapped != nullptr && !current->verified(offset, length)) mapped = nullptr;
    auto read = mapped != nullptr ? common::Result<void, StoreError>{}
                                  : read_backend(offset, {buffer.mutable_data(), buffer.size()});
    if (mapped != nullptr) {
      std::memcpy(buffer.mutable_data(), mapped, length);
      // The copy may hold zero pages put in for pages that faulted.
      if (usable_map() == nullptr)
        read = common::unexpected(StoreError(IoError::from_errno(EIO, "read through the file's map")));
    }
    if (!read.has_value()) {
      write_buffer_->bytes.fetch_sub(length);
      return common::unexpected(std::move(read).error());
    }
  }

  auto previous = guard->insert(offset, std::move(buffer), length);
  ZENDRA_INVARIANT(!previous.has_value(), "assertion failed: self.cache.insert(key, Some(value)).is_none()");
  auto* entry = guard->get_mut(offset);
  PageBuffer out = std::move(*entry->value);
  entry->value.reset();
  return DirtyPage(write_buffer_, offset, std::move(out));
}

common::Result<void, StoreError> BufferedPageFile::flush() {
  auto guard = lock_write_buffer(*write_buffer_);
  // The walk goes in ascending offset order; each run of adjacent pages is
  // one vectored write.
  common::Result<void, StoreError> failure;
  std::vector<std::span<const std::uint8_t>> run;
  std::uint64_t run_start = 0;
  std::uint64_t run_end = 0;
  auto write_run = [&] {
    if (run.empty() || !failure.has_value()) return;
    failure = backend_call([&] { return backend_->write_vectored(run_start, run); });
    run.clear();
  };
  guard->for_each([&](std::uint64_t key, auto& entry) {
    if (!failure.has_value()) return;
    ZENDRA_INVARIANT(entry.value.has_value(), "a page lent out for writing is being flushed");
    if (run.empty() || key != run_end) {
      write_run();
      run_start = key;
      run_end = key;
    }
    run.push_back(entry.value->bytes());
    run_end += entry.value->size();
  });
  write_run();
  ZENDRA_TRY(std::move(failure));

  bool moving = true;
  while (moving) {
    auto popped = guard->pop_lowest_priority();
    if (!popped) break;
    auto& [key, removed] = *popped;
    if (written_through_map(key, removed.len) || removed.len > kLargestCachedPage) continue;
    std::uint64_t total = read_cache_bytes_.fetch_add(removed.len) + removed.len;
    raise_peak(read_cache_peak_, total);
    if (total > read_cache_budget_) {
      // The read cache is full: this page and the rest are dropped.
      read_cache_bytes_.fetch_sub(removed.len);
      moving = false;
      continue;
    }
    Stripe& stripe = stripe_of(key);
    std::unique_lock lock(stripe.lock);
    if (auto replaced = stripe.cache.insert(key, std::move(*removed.value), removed.len, true))
      read_cache_bytes_.fetch_sub(replaced->len);
  }
  write_buffer_->bytes.store(0);
  guard->clear();
  return {};
}

common::Result<void, StoreError> BufferedPageFile::flush_and_sync(bool eventual) {
  ZENDRA_TRY(flush());
  return backend_call([&] { return backend_->sync_data(eventual); });
}

common::Result<void, StoreError> BufferedPageFile::write_through(std::uint64_t offset,
                                                                 std::span<const std::uint8_t> data) {
  ZENDRA_TRY(invalidate(offset, data.size()));
  return write_backend(offset, data);
}

common::Result<void, StoreError> BufferedPageFile::sync_backend() {
  return backend_call([&] { return backend_->sync_data(false); });
}

common::Result<void, StoreError> BufferedPageFile::set_len(std::uint64_t length) {
  // The map never covers bytes past the end of the file: it is cut before
  // the file and grown after it.
  FileMap* current = map();
  const bool growing = current == nullptr || length >= current->length();
  if (!growing) follow_length(length);
  ZENDRA_TRY(backend_call([&] { return backend_->set_len(length); }));
  if (growing) follow_length(length);
  return {};
}

void BufferedPageFile::cancel_write(std::uint64_t offset) {
  ZENDRA_INVARIANT(offset % page_size_ == 0, "page offset is not a multiple of the page size");
  if (FileMap* current = map()) current->clear_mark(offset);
  auto guard = lock_write_buffer(*write_buffer_);
  if (auto removed = guard->remove(offset)) {
    ZENDRA_INVARIANT(removed->value.has_value(), "assertion failed: value.is_some()");
    write_buffer_->bytes.fetch_sub(removed->len);
  }
}

common::Result<std::optional<PageBuffer>, StoreError> BufferedPageFile::take_from_read_cache(std::uint64_t offset,
                                                                                             std::uint64_t length) {
  // Every copy is counted before it goes in and uncounted after it comes
  // out, so a count of zero means no stripe holds a copy (one going in
  // meanwhile races with this call as it would past the stripe's lock).
  // With the file map the read cache mostly stays empty, and a writer then
  // takes no stripe lock per page.
  if (read_cache_bytes_.load() == 0) return std::optional<PageBuffer>();
  Stripe& stripe = stripe_of(offset);
  std::unique_lock lock(stripe.lock);
  const auto* cached = stripe.cache.peek(offset);
  if (cached == nullptr) return std::optional<PageBuffer>();
  // Only damaged page addresses can ask for another length at a cached
  // offset; nothing is changed then.
  if (cached->len != length) return common::unexpected(cache_inconsistency(length, cached->len, offset));
  auto removed = stripe.cache.remove(offset);
  read_cache_bytes_.fetch_sub(removed->len);
  return std::optional<PageBuffer>(std::move(removed->value));
}

common::Result<void, StoreError> BufferedPageFile::invalidate(std::uint64_t offset, std::uint64_t length) {
  if (FileMap* current = map()) current->clear_mark(offset);
  ZENDRA_TRY(take_from_read_cache(offset, length));
  return {};
}

void BufferedPageFile::clear_read_cache() {
  for (std::uint64_t i = 0; i < kStripes; ++i) {
    Stripe& stripe = stripes_[i];
    std::unique_lock lock(stripe.lock);
    while (auto popped = stripe.cache.pop_lowest_priority()) read_cache_bytes_.fetch_sub(popped->second.len);
  }
}

}  // namespace lumo
