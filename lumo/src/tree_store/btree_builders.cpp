// Node builders; see btree_builders.hpp.
#include "tree_store/btree_builders.hpp"

#include <limits>

namespace lumo {
namespace {

// Inclusive limit: both `write_node` functions reject with `>`, so a node of exactly 4294967295
// bytes still passes.
constexpr std::uint64_t kMaxNodeBytes = std::numeric_limits<std::uint32_t>::max();

}  // namespace

TrackerMutex::Guard lock_tracker(TrackerMutex& tracker) {
  auto guard = tracker.lock();
  ZENDRA_INVARIANT(guard.has_value(), "called `Result::unwrap()` on an `Err` value");
  // Moving the guard out hands the held lock to the caller, so the tracker stays locked until the
  // returned guard is destroyed.
  return std::move(guard).value();
}

// ---- LeafPageBuilder ------------------------------------------------------------

LeafPageBuilder::LeafPageBuilder(PageStore& mem, TrackerMutex& allocated_pages, std::size_t capacity,
                                 const NodeShape& shape)
    : mem_(mem), allocated_pages_(allocated_pages), shape_(shape) {
  pairs_.reserve(capacity);
}

// Nothing is sorted here, so pairs must arrive in key order: position alone decides which side of
// a split a pair lands on, and the separator is the last key on the left. The running totals let
// `space` answer without walking the pairs.
void LeafPageBuilder::push(ByteView key, ByteView value) {
  pairs_.push_back({key, value});
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

StoreResult<void> LeafPageBuilder::push_all_except(const LeafPageReader& reader, std::optional<std::uint32_t> except) {
  for (std::uint32_t i = 0; i < reader.num_pairs(); ++i) {
    // An `except` at or past `num_pairs()` matches no entry, so every pair is copied.
    if (except && *except == i) continue;
    auto e = reader.entry(i);
    // On this error the pairs pushed so far stay in the builder, which then holds a partial node
    // that must not be built.
    if (!e)
      return common::unexpected(corrupted("Leaf page " + reader.page_id().to_string() +
                                          " corrupted. Couldn't find offset for pair " + std::to_string(i)));
    push(e->first, e->second);
  }
  return {};
}

std::uint64_t LeafPageBuilder::space() const { return leaf_space(shape_, pairs_.size(), key_bytes_, value_bytes_); }

bool LeafPageBuilder::should_split() const {
  // A lone pair cannot be divided, so it stays one node however large it is, and `write_node`
  // requests a bigger allocation for it. The count limit applies even when the bytes would fit.
  return (pairs_.size() >= 2 && space() > mem_.page_size()) || pairs_.size() > kMaxEntries;
}

StoreResult<AllocatedPage> LeafPageBuilder::write_node(std::span<const KeyValue> pairs, PageTracker& tracker) {
  // Summed afresh because a split passes a part of `pairs_`, for which the running totals would be
  // too large.
  std::uint64_t kb = 0, vb = 0;
  for (const auto& p : pairs) {
    kb += p.key.size();
    vb += p.value.size();
  }
  const std::uint64_t need = leaf_space(shape_, pairs.size(), kb, vb);
  // The format's 32-bit end offsets cannot describe a bigger node.
  if (need > kMaxNodeBytes) return common::unexpected(StoreError::value_too_large(need));
  const PageLife life = shape_.long_lived_leaves ? PageLife::Long : PageLife::Commit;
  ZENDRA_TRY_ASSIGN(AllocatedPage page, mem_.allocate(need, tracker, false, life));
  write_leaf(page.page.mem(), shape_, pairs);
  return page;
}

StoreResult<AllocatedPage> LeafPageBuilder::build() {
  ZENDRA_INVARIANT(!pairs_.empty() && pairs_.size() <= kMaxEntries, "leaf build with an entry count out of range");
  auto tracker = lock_tracker(allocated_pages_);
  return write_node(pairs_, *tracker);
}

// Returns how many pairs go left, so `pairs_[m - 1]` is the separator and the result must be at
// least 1. Without a run the choice is `leaf_split_point` alone; with one, that result is the
// fallback when no fuller split fits.
std::size_t LeafPageBuilder::split_point() const {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(pairs_.size());
  for (const auto& p : pairs_) lengths.push_back(p.key.size() + p.value.size());
  std::size_t m = leaf_split_point(lengths);
  if (!run_) return m;
  // The run's next inserts land right after (before) the new pair, so the
  // node on the far side of it is finished once the run moves on. That node
  // keeps the new pair and its neighbour, whose place the run fills next,
  // and every pair up to them; one full page, not half of one. The other
  // node keeps at least one pair, and neither more than one page.
  const std::size_t n = pairs_.size();
  const std::uint64_t page = mem_.page_size();
  // Tests the half-open range [from, to). `lengths` already holds key plus value bytes, so the sum
  // goes in as one figure and the value argument is 0.
  auto fits = [&](std::size_t from, std::size_t to) {
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < to; ++i) bytes += lengths[i];
    return to - from <= kMaxEntries && leaf_space(shape_, to - from, bytes, 0) <= page;
  };
  if (run_->ascending) {
    // With 10 pairs and the new one at index 4, `want` is 6: the left node takes pairs 0 to 5, the
    // new pair and its successor included. At index 9 the cap of n - 1 gives 9, leaving one pair
    // on the right.
    const std::size_t want = std::min(run_->index + 2, n - 1);
    for (std::size_t k = want; k > m; --k)
      if (fits(0, k)) return k;
  } else {
    // Mirror case: with the new pair at index 5, `want` is 4, so the right node starts at its
    // predecessor. Raising the index to at least 2 before subtracting avoids wrapping below zero
    // at index 0 and keeps one pair on the left.
    const std::size_t want = std::max<std::size_t>(run_->index, 2) - 1;
    for (std::size_t k = want; k < m; ++k)
      if (fits(k, n)) return k;
  }
  return m;
}

StoreResult<std::optional<AsideSplit>> LeafPageBuilder::build_split_aside(MutableByteView left) {
  const std::size_t m = split_point();
  const std::span<const KeyValue> all(pairs_);
  std::uint64_t kb = 0, vb = 0;
  for (const auto& p : all.first(m)) {
    kb += p.key.size();
    vb += p.value.size();
  }
  // Checked before the tracker is locked or a page requested, so the caller can fall back to
  // `build_split` with the builder unchanged.
  if (leaf_space(shape_, m, kb, vb) > left.size()) return std::optional<AsideSplit>{};
  std::vector<std::uint8_t> separator(pairs_[m - 1].key.begin(), pairs_[m - 1].key.end());
  auto tracker = lock_tracker(allocated_pages_);
  ZENDRA_TRY_ASSIGN(AllocatedPage right, write_node(all.subspan(m), *tracker));
  // Written after the right node has succeeded, so a failed allocation returns with `left`
  // untouched.
  write_leaf(left, shape_, all.first(m));
  return std::optional<AsideSplit>(AsideSplit{std::move(right), std::move(separator), static_cast<std::uint32_t>(m)});
}

StoreResult<SplitPages> LeafPageBuilder::build_split() {
  const std::size_t m = split_point();
  auto tracker = lock_tracker(allocated_pages_);
  const std::span<const KeyValue> all(pairs_);
  ZENDRA_TRY_ASSIGN(AllocatedPage left, write_node(all.first(m), *tracker));
  ZENDRA_TRY_ASSIGN(AllocatedPage right, write_node(all.subspan(m), *tracker));
  // The separator also stays in the left leaf as its last key, so the left node covers keys up to
  // and including it. It is a view of the pushed key, not of the new page.
  return SplitPages{std::move(left), pairs_[m - 1].key, std::move(right), static_cast<std::uint32_t>(m)};
}

// ---- BranchPageBuilder -------------------------------------------------------------

BranchPageBuilder::BranchPageBuilder(PageStore& mem, TrackerMutex& allocated_pages, std::size_t child_capacity,
                                     const NodeShape& shape)
    : mem_(mem), allocated_pages_(allocated_pages), shape_(shape) {
  children_.reserve(child_capacity);
  // With a capacity of 0 the subtraction would wrap to a huge `size_t` and `reserve` would throw.
  if (child_capacity > 0) keys_.reserve(child_capacity - 1);
}

void BranchPageBuilder::push_child(PageId page, PageChecksum checksum) { children_.push_back({page, checksum}); }

void BranchPageBuilder::push_key(ByteView key) {
  keys_.push_back(key);
  key_bytes_ += key.size();
}

// Appends to what is already gathered. Joining two branches therefore takes a `push_key` between
// two `push_all` calls, since each adds one more child than keys.
StoreResult<void> BranchPageBuilder::push_all(const BranchPageReader& reader) {
  ZENDRA_TRY(reader.validate());
  for (std::uint32_t i = 0; i < reader.count_children(); ++i) {
    ZENDRA_TRY_ASSIGN(PageId page, reader.child_page_checked(i));
    ZENDRA_TRY_ASSIGN(PageChecksum checksum, reader.child_checksum_checked(i));
    push_child(page, checksum);
  }
  for (std::uint32_t i = 0; i < reader.num_keys(); ++i) {
    ZENDRA_TRY_ASSIGN(ByteView key, reader.key_checked(i));
    push_key(key);
  }
  return {};
}

std::uint64_t BranchPageBuilder::space() const { return branch_space(shape_, keys_.size(), key_bytes_); }

bool BranchPageBuilder::should_split() const {
  // A split moves one key up and out of both halves, so three is the smallest count that leaves
  // each half a key.
  return (keys_.size() >= 3 && space() > mem_.page_size()) || keys_.size() > kMaxEntries;
}

StoreResult<AllocatedPage> BranchPageBuilder::write_node(std::span<const ChildRef> children,
                                                         std::span<const ByteView> keys, PageTracker& tracker) {
  std::uint64_t kb = 0;
  for (const auto& k : keys) kb += k.size();
  const std::uint64_t need = branch_space(shape_, keys.size(), kb);
  if (need > kMaxNodeBytes) return common::unexpected(StoreError::value_too_large(need));
  ZENDRA_TRY_ASSIGN(AllocatedPage page, mem_.allocate(need, tracker, false));
  write_branch(page.page.mem(), shape_, children, keys);
  return page;
}

bool BranchPageBuilder::fits_one_page() const { return space() <= mem_.page_size(); }

// Takes no tracker lock and allocates nothing; the caller supplies the page.
void BranchPageBuilder::write_into(MutableByteView page) const {
  ZENDRA_INVARIANT(children_.size() == keys_.size() + 1, "branch build with children != keys + 1");
  ZENDRA_INVARIANT(page.size() >= space(), "branch laid out over a page too small for it");
  write_branch(page, shape_, children_, keys_);
}

StoreResult<AllocatedPage> BranchPageBuilder::build() {
  ZENDRA_INVARIANT(children_.size() == keys_.size() + 1, "branch build with children != keys + 1");
  auto tracker = lock_tracker(allocated_pages_);
  return write_node(children_, keys_, *tracker);
}

StoreResult<SplitPages> BranchPageBuilder::build_split() {
  ZENDRA_INVARIANT(children_.size() == keys_.size() + 1, "branch build with children != keys + 1");
  ZENDRA_INVARIANT(keys_.size() >= 3, "assertion failed: self.keys.len() >= 3");
  const std::size_t k = keys_.size();
  // With 5 keys and 6 children, m is 2: the left node gets keys 0 and 1 with children 0 to 2, key
  // 2 becomes the separator, and the right node gets keys 3 and 4 with children 3 to 5.
  std::size_t m = k / 2;
  // Keep both halves countable even for keys of zero bytes.
  if (m > kMaxEntries) m = kMaxEntries;
  if (k - m - 1 > kMaxEntries) m = k - 1 - kMaxEntries;
  auto tracker = lock_tracker(allocated_pages_);
  const std::span<const ChildRef> children(children_);
  const std::span<const ByteView> keys(keys_);
  ZENDRA_TRY_ASSIGN(AllocatedPage left, write_node(children.first(m + 1), keys.first(m), *tracker));
  // Both halves skip `keys_[m]`, unlike a leaf split, where the separator key remains in the left
  // node. Each half keeps one more child than keys.
  ZENDRA_TRY_ASSIGN(AllocatedPage right, write_node(children.subspan(m + 1), keys.subspan(m + 1), *tracker));
  return SplitPages{std::move(left), keys_[m], std::move(right), static_cast<std::uint32_t>(m)};
}

}  // namespace lumo
