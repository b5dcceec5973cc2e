// Test harness and structural checker; see btree_test_support.hpp.
#include "lumo/testing/btree_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace lumo::testing {

// Opens a page store over a disk object that the harness shares with the backend, then starts the
// first round. `store_` has to be set before `begin`, which builds the tree on it.
TreeHarness::TreeHarness(const NodeShape& shape, std::uint32_t page_size)
    : shape_(shape), disk_(std::make_shared<SimulatedDisk>()), freed_(std::make_shared<FreedPages>()) {
  PageStoreOptions options;
  options.page_size = page_size;
  // 1 << 22 bytes are 4 MiB for each of the two caches.
  options.read_cache_bytes = 1 << 22;
  options.write_cache_bytes = 1 << 22;
  auto store = PageStore::open(std::make_unique<FaultInjectingBackend>(disk_), options);
  // A constructor has no result to return, so a failed open stops the test here.
  ZENDRA_INVARIANT(store.has_value(), "test page store could not be opened");
  store_ = *store;
  begin();
}

// Starts a round: a fresh tracker and a tree on the last committed root. The freed list is carried
// over rather than replaced, so `commit` and `abort` empty it before calling this.
void TreeHarness::begin() {
  tracker_ = make_shared_tracker(PageTracker::tracking());
  tree_.reset();
  tree_.emplace(committed_, store_, nullptr, freed_, tracker_, shape_);
}

// Returns a copy made under the list's lock, which is held until the end of the statement; later
// frees do not show in it.
std::vector<PageId> TreeHarness::freed() const { return *freed_->lock().value(); }

StoreResult<void> TreeHarness::commit() {
  // Sealing comes first because it yields the root, with its checksums, that the store is asked to
  // commit.
  ZENDRA_TRY_ASSIGN(std::optional<TreeRoot> root, tree_->seal_checksums());
  ZENDRA_TRY(store_->commit(root, std::nullopt, std::nullopt, TransactionId{next_txn_++}, false, false));
  // No reader outlives a commit here, so the replaced pages go back at once.
  std::vector<PageId> pages = std::exchange(*freed_->lock().value(), {});
  // These releases belong to no round's allocations, so they are passed a tracker that records
  // nothing.
  PageTracker none = PageTracker::not_tracking();
  for (PageId page : pages) ZENDRA_TRY(store_->release_page(page, none));
  // Moves only after the store has accepted the root, since `begin` builds the next tree from it
  // and `abort` falls back to it.
  committed_ = root;
  begin();
  return {};
}

StoreResult<void> TreeHarness::abort() {
  // The tree goes first, so nothing refers to the fresh pages when the store discards them.
  tree_.reset();
  ZENDRA_TRY(store_->discard_fresh_pages());
  // Pages listed as freed in this round still belong to the committed tree, so the list is cleared
  // without releasing them.
  freed_->lock().value()->clear();
  begin();
  return {};
}

namespace {

// Walks a tree depth first and carries `seen`, `leaf_depth` and `report` across the recursion, as
// these checks span the whole tree. The store and shape are held by reference and must outlive the
// checker.
struct Checker {
  PageStore& store;
  const NodeShape& shape;
  std::unordered_set<PageId> seen;
  std::unordered_set<PageId> freed;
  // Set by the first leaf reached; the other leaves must match it.
  std::optional<int> leaf_depth;
  TreeShapeReport report;

  // `Damaged` gives false just as `Equal` does, so the strict order checks fail on duplicates and
  // on unreadable keys alike.
  bool less(ByteView a, ByteView b) { return shape.key.compare(a, b) == KeyOrder::Less; }

  // Keys of the subtree must satisfy lo < K <= hi.
  void visit(PageId page, int depth, std::optional<Bytes> lo, std::optional<Bytes> hi) {
    // Finds pages shared by two parents, and also ends the recursion if the pages form a cycle.
    ASSERT_TRUE(seen.insert(page).second) << "page reachable twice: " << page.to_string();
    ASSERT_FALSE(freed.count(page)) << "freed page reachable: " << page.to_string();
    ASSERT_FALSE(store.with_state([&](FileHeader&, AllocatorSet& a) { return a.is_free(page); }))
        << "reachable page is free: " << page.to_string();
    report.pages.push_back(page);
    auto view = store.read_page(page);
    ASSERT_TRUE(view.has_value()) << view.error().text();
    const ByteView b = view->bytes();
    ASSERT_GE(b.size(), 4u);
    if (b[0] == kLeafType) {
      if (leaf_depth) {
        ASSERT_EQ(*leaf_depth, depth) << "leaves at different depths";
      } else {
        leaf_depth = depth;
      }
      LeafPageReader reader(b, page, shape);
      // An empty tree is a missing root, so a leaf without entries is an error.
      ASSERT_GT(reader.num_pairs(), 0u);
      std::optional<Bytes> prev;
      for (std::uint32_t i = 0; i < reader.num_pairs(); ++i) {
        auto e = reader.entry(i);
        ASSERT_TRUE(e.has_value()) << page.to_string() << " entry " << i;
        const Bytes key = bytes(e->first);
        if (prev) {
          ASSERT_TRUE(less(*prev, key)) << "leaf keys out of order in " << page.to_string();
        }
        if (lo) {
          ASSERT_TRUE(less(*lo, key)) << "key not above its lower separator in " << page.to_string();
        }
        // The upper bound is inclusive, so the test is that `hi` is not below the key: with
        // separator "m", the key "m" belongs to the left child and "n" to the right.
        if (hi) {
          ASSERT_FALSE(less(*hi, key)) << "key above its upper separator in " << page.to_string();
        }
        if (auto w = shape.key_width()) {
          ASSERT_EQ(key.size(), *w);
        }
        if (auto w = shape.value_width()) {
          ASSERT_EQ(e->second.size(), *w);
        }
        prev = key;
        ++report.entries;
      }
      return;
    }
    ASSERT_EQ(b[0], kBranchType) << page.to_string();
    BranchPageReader reader(b, page, shape);
    ASSERT_GT(reader.num_keys(), 0u);
    std::vector<Bytes> keys;
    for (std::uint32_t i = 0; i < reader.num_keys(); ++i) {
      auto k = reader.key(i);
      ASSERT_TRUE(k.has_value());
      keys.push_back(bytes(*k));
      if (i > 0) {
        ASSERT_TRUE(less(keys[i - 1], keys[i])) << "separators out of order in " << page.to_string();
      }
      report.separators.push_back(keys.back());
    }
    // n separators divide n + 1 children, hence the `<=`.
    for (std::uint32_t i = 0; i <= reader.num_keys(); ++i) {
      auto child = reader.child_page(i);
      ASSERT_TRUE(child.has_value());
      // Child i covers keys above separator i - 1 up to and including separator i; the outermost
      // children inherit the parent's bounds. With separators d and m the ranges are (lo, d], (d,
      // m] and (m, hi].
      std::optional<Bytes> child_lo = i == 0 ? lo : std::optional<Bytes>(keys[i - 1]);
      std::optional<Bytes> child_hi = i == reader.num_keys() ? hi : std::optional<Bytes>(keys[i]);
      visit(*child, depth + 1, child_lo, child_hi);
      // A fatal assertion returns only from the call it is in, so each level has to stop by
      // itself.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

}  // namespace

TreeShapeReport check_tree(PageStore& store, const NodeShape& shape, const std::optional<TreeRoot>& root,
                           const std::vector<PageId>& freed) {
  Checker checker{store, shape, {}, {freed.begin(), freed.end()}, std::nullopt, {}};
  // Without a root there is nothing to visit and the report stays empty.
  if (!root) return checker.report;
  checker.visit(root->root, 0, std::nullopt, std::nullopt);
  // Non-fatal, so the caller still receives the report.
  EXPECT_EQ(checker.report.entries, root->length) << "root entry count differs from the entries";
  return checker.report;
}

// Collects every entry in range order as copies, so the result does not depend on the entry
// handles or on later changes to the tree.
std::vector<std::pair<Bytes, Bytes>> all_entries(const MutableTree& tree) {
  std::vector<std::pair<Bytes, Bytes>> out;
  auto range = tree.range(RangeBounds::all());
  EXPECT_TRUE(range.has_value()) << range.error().text();
  // `EXPECT_TRUE` records the failure but carries on, so the missing range must be caught here
  // before it is used.
  if (!range) return out;
  while (true) {
    auto next = range->next();
    EXPECT_TRUE(next.has_value()) << next.error().text();
    // Stops on a read error, already reported above, as well as at the normal end, where the
    // result holds no entry.
    if (!next || !*next) break;
    out.emplace_back(bytes((*next)->key()), bytes((*next)->value()));
  }
  return out;
}

}  // namespace lumo::testing
