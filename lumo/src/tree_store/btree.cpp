// Tree handles; see btree.hpp.
#include "tree_store/btree.hpp"

#include "common/log.hpp"

namespace lumo {
namespace {

// Stops the program if the mutex cannot be taken, so callers receive a held lock and need no error
// path. The lock lasts as long as the returned guard, which the changes below keep alive for the
// whole mutation.
FreedPages::Guard lock_freed(FreedPages& freed) {
  auto guard = freed.lock();
  ZENDRA_INVARIANT(guard.has_value(), "called `Result::unwrap()` on an `Err` value");
  return std::move(guard).value();
}

// `path` is one vector shared by the whole recursion: the page to walk is its last element, and
// each call leaves it as it found it. The view of a branch stays held while its children are
// walked, because the reader takes the next child id from its bytes.
StoreResult<void> walk_from(PageStore& mem, const NodeShape& shape, std::vector<PageId>& path,
                            const PageVisitor& visitor, std::unordered_set<PageId>& seen) {
  const PageId page = path.back();
  // The root makes the path length 1, so a page at depth d has length d + 1. This is the same
  // limit as `depth > kMaxTreeDepth` in the other descents.
  if (path.size() > static_cast<std::size_t>(kMaxTreeDepth) + 1) return common::unexpected(tree_too_deep(page));
  if (!seen.insert(page).second)
    return common::unexpected(corrupted("Page " + page.to_string() + " corrupted. Reachable twice in one tree"));
  ZENDRA_TRY(visitor(path));
  ZENDRA_TRY_ASSIGN(PageView view, mem.read_page(page));
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(view.bytes(), page));
  if (type == kLeafType) return {};
  if (type != kBranchType) return common::unexpected(unknown_page_type(page, type));
  BranchPageReader reader(view.bytes(), page, shape);
  ZENDRA_TRY(reader.validate());
  for (std::uint32_t i = 0; i < reader.count_children(); ++i) {
    ZENDRA_TRY_ASSIGN(PageId child, reader.child_page_checked(i));
    path.push_back(child);
    // The result is kept until the child has been popped, so the path is restored on an error too.
    auto walked = walk_from(mem, shape, path, visitor, seen);
    path.pop_back();
    ZENDRA_TRY(std::move(walked));
  }
  return {};
}

// Works top down: each page is hashed and compared with the value its parent recorded before its
// children are looked at. `seen` spans the whole tree, so a page reached by two different branches
// also answers false.
StoreResult<bool> check_from(PageStore& mem, const NodeShape& shape, PageId page, PageChecksum expected, int depth,
                             std::unordered_set<PageId>& seen) {
  if (depth > kMaxTreeDepth || !seen.insert(page).second) return false;
  ZENDRA_TRY_ASSIGN(PageView view, mem.read_page(page));
  // A page too short for a node header answers false before its type byte is read.
  if (view.bytes().size() < 4) return false;
  const std::uint8_t type = view.bytes()[0];
  if (type == kLeafType) {
    auto sum = leaf_page_hash(view.bytes(), page, shape);
    return sum.has_value() && *sum == expected;
  }
  if (type != kBranchType) return false;
  auto sum = branch_page_hash(view.bytes(), page, shape);
  // The child ids and checksums used below are therefore taken only from a branch whose own hash
  // matched.
  if (!sum.has_value() || *sum != expected) return false;
  BranchPageReader reader(view.bytes(), page, shape);
  for (std::uint32_t i = 0; i < reader.count_children(); ++i) {
    auto child = reader.child_page(i);
    auto child_sum = reader.child_checksum(i);
    if (!child || !child_sum) return false;
    auto ok = check_from(mem, shape, *child, *child_sum, depth + 1, seen);
    // A child page id outside the file is damage too, not a reason to stop
    // the verification with an error.
    if (!ok.has_value()) {
      if (ok.error().is<StoreError::Corrupted>()) return false;
      return ok;
    }
    if (!*ok) return false;
  }
  return true;
}

// `page` is uncommitted: the caller asked the page store, once per page.
StoreResult<PageChecksum> seal_below(PageStore& mem, const NodeShape& shape, PageId page, int depth) {
  // Works bottom up: a branch's hash can be taken only once the checksums of its uncommitted
  // children are in place, so the recursion finishes those first.
  if (depth > kMaxTreeDepth) return common::unexpected(tree_too_deep(page));
  {
    // A leaf only needs its hash: reading it leaves a page the write buffer
    // already wrote back clean, instead of writing it a second time.
    ZENDRA_TRY_ASSIGN(PageView view, mem.read_page(page));
    ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(view.bytes(), page));
    if (type == kLeafType) return leaf_page_hash(view.bytes(), page, shape);
    if (type != kBranchType) return common::unexpected(unknown_page_type(page, type));
  }
  // The branch is fetched again for writing after the block above has let its read view go. Its
  // type is then checked once more on the bytes that will be edited.
  ZENDRA_TRY_ASSIGN(DirtyPage node, mem.write_page(page));
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(node.bytes(), page));
  if (type != kBranchType) return common::unexpected(unknown_page_type(page, type));
  BranchPageReader reader(node.bytes(), page, shape);
  ZENDRA_TRY(reader.validate());
  struct Sealed {
    std::uint32_t index;
    PageId page;
    PageChecksum checksum;
  };
  // Results are collected first and written after the last child is sealed, so the reader and the
  // editor over the same bytes are not used in turns.
  std::vector<Sealed> sealed;
  std::vector<PageId> children;
  ZENDRA_TRY(reader.child_pages(children));
  std::vector<bool> fresh;
  mem.uncommitted(children, fresh);
  for (std::uint32_t i = 0; i < reader.count_children(); ++i) {
    // A committed child keeps the checksum this branch already records, and its whole subtree is
    // skipped; this relies on copy-on-write leaving no uncommitted page below a committed one.
    // With three children of which only child 1 is fresh, only slot 1 is rewritten.
    if (!fresh[i]) continue;
    ZENDRA_TRY_ASSIGN(PageChecksum sum, seal_below(mem, shape, children[i], depth + 1));
    sealed.push_back({i, children[i], sum});
  }
  BranchPageEditor editor(node.mem());
  for (const auto& s : sealed) editor.write_child(s.index, s.page, s.checksum);
  // Hashing has to follow the writes above, or the result would cover the old placeholders and
  // fail a later verification.
  return branch_page_hash(node.bytes(), page, shape);
}

}  // namespace

// ---- ReadOnlyTree ------------------------------------------------------------------

StoreResult<ReadOnlyTree> ReadOnlyTree::create(std::optional<TreeRoot> root, bool skip_write_buffer, TicketRef ticket,
                                               std::shared_ptr<PageStore> mem, const NodeShape& shape,
                                               BorrowToken borrow) {
  // Stays empty for a tree without a root, which is what `get` and `last` test before they
  // descend. Otherwise the root page is read once here and each descent starts from a copy of the
  // view.
  std::optional<PageView> root_page;
  if (root) {
    ZENDRA_TRY_ASSIGN(PageView page, read_node(*mem, root->root, root->checksum, shape, skip_write_buffer));
    root_page = std::move(page);
  }
  return ReadOnlyTree(root, std::move(root_page), skip_write_buffer, std::move(ticket), std::move(mem), shape,
                      std::move(borrow));
}

// Needs a root page, which the callers check. Each round replaces the current page with one child
// until a leaf is reached, and the depth limit ends the loop when damaged ids form a cycle.
StoreResult<PageView> ReadOnlyTree::descend(std::optional<ByteView> key) const {
  PageView page = root_page_->copy();
  for (int depth = 0;; ++depth) {
    if (depth > kMaxTreeDepth) return common::unexpected(tree_too_deep(page.page_id()));
    ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(page.bytes(), page.page_id()));
    if (type == kLeafType) return page;
    if (type != kBranchType) return common::unexpected(unknown_page_type(page.page_id(), type));
    BranchPageReader reader(page.bytes(), page.page_id(), shape_);
    PageId child;
    std::uint32_t index;
    if (key) {
      ZENDRA_TRY_ASSIGN(auto found, reader.child_for_key(*key));
      index = found.first;
      child = found.second;
    } else {
      ZENDRA_TRY(reader.validate());
      // The last child's index equals the key count, as a branch has one child more than keys:
      // with 3 keys the children are 0 to 3, and index 3 is taken.
      index = reader.num_keys();
      ZENDRA_TRY_ASSIGN(child, reader.child_page_checked(index));
    }
    // `validate` put every child's slots inside the page.
    const NodeCheck check = NodeCheck::of_child(child, reader, index, shape_);
    // The child is read into `next` while the parent's view is still held, because `check` was
    // built from a reader over the parent's bytes. Only then is the parent replaced.
    ZENDRA_TRY_ASSIGN(PageView next, mem_->read_page(child, skip_write_buffer_, check.get()));
    page = std::move(next);
  }
}

StoreResult<std::optional<ValueGuard>> ReadOnlyTree::get(ByteView key) const {
  if (!root_page_) return std::optional<ValueGuard>{};
  ZENDRA_TRY_ASSIGN(PageView leaf, descend(key));
  LeafPageReader reader(leaf.bytes(), leaf.page_id(), shape_);
  ZENDRA_TRY_ASSIGN(auto position, reader.find(key));
  if (!position.second) return std::optional<ValueGuard>{};
  auto range = reader.value_range(position.first);
  if (!range)
    return common::unexpected(corrupted("Leaf page " + leaf.page_id().to_string() +
                                        " corrupted. Couldn't find offset for pair " + std::to_string(position.first)));
  // The guard takes over the leaf's view and gets a start and a length: a value at bytes 40 to 52
  // becomes offset 40, length 12.
  return std::optional<ValueGuard>(
      ValueGuard::shared(std::move(leaf), range->first, range->second - range->first, borrow_));
}

StoreResult<std::optional<std::pair<ValueGuard, ValueGuard>>> ReadOnlyTree::last() const {
  using Pair = std::pair<ValueGuard, ValueGuard>;
  if (!root_page_) return std::optional<Pair>{};
  ZENDRA_TRY_ASSIGN(PageView leaf, descend(std::nullopt));
  LeafPageReader reader(leaf.bytes(), leaf.page_id(), shape_);
  // Called for its check alone. The lines below rely on its success, since they subtract one from
  // the pair count and dereference the ranges without a test.
  ZENDRA_TRY(reader.last_entry());
  auto ranges = reader.entry_ranges(reader.num_pairs() - 1);
  RangeEntry entry{std::move(leaf), *ranges};
  return std::optional<Pair>(std::move(entry).into_guards(borrow_));
}

StoreResult<EntryRangeIter> ReadOnlyTree::range(const RangeBounds& bounds) const {
  return EntryRangeIter::create(root_, bounds, mem_, shape_, borrow_, skip_write_buffer_);
}

StoreResult<void> ReadOnlyTree::walk_pages(PageStore& mem, const NodeShape& shape, PageId root,
                                           const PageVisitor& visitor) {
  std::vector<PageId> path{root};
  std::unordered_set<PageId> seen;
  return walk_from(mem, shape, path, visitor, seen);
}

StoreResult<bool> ReadOnlyTree::check_checksums(PageStore& mem, const NodeShape& shape, PageId root,
                                                PageChecksum expected) {
  std::unordered_set<PageId> seen;
  auto ok = check_from(mem, shape, root, expected, 0, seen);
  // The recursion turns a Corrupted error into false for children only; this does the same for the
  // root page.
  if (!ok.has_value() && ok.error().is<StoreError::Corrupted>()) return false;
  return ok;
}

// ---- MutableTree -------------------------------------------------------------------

MutableTree::MutableTree(std::optional<TreeRoot> root, std::shared_ptr<PageStore> mem, TicketRef ticket,
                         SharedFreedPages freed_pages, SharedPageTracker allocated_pages, const NodeShape& shape)
    : root_(root),
      mem_(std::move(mem)),
      ticket_(std::move(ticket)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)),
      shape_(shape.for_checked_pages()) {}

// The tree itself holds one share of the token, so a single live guard brings the count to 2 and
// trips this. It stops the program instead of returning an error.
void MutableTree::check_not_borrowed() const {
  ZENDRA_INVARIANT(!borrowed(), "a tree was used while a guard, range or writable value of it was still alive");
}

StoreResult<void> MutableTree::check_usable() const {
  check_not_borrowed();
  if (failure_) return common::unexpected(*failure_);
  return {};
}

// The common path of all the inserts. It returns the previous value's guard together with write
// access to the new value, and each caller decides whether to release that access, keep its leaf
// or hand it on.
StoreResult<std::pair<std::optional<ValueGuard>, WritableValue>> MutableTree::insert_locked(ByteView key,
                                                                                            ByteView value) {
  ZENDRA_TRY(check_usable());
  auto freed = lock_freed(*freed_pages_);
  std::optional<ByteView> previous;
  // This is a view into `previous_insert_`, so that buffer may be reassigned only after the
  // mutation has run. Inserting "a" and then "b" passes "a" to the second mutation; the first
  // insert, and one that follows a failed insert, pass none.
  if (has_previous_insert_) previous = ByteView(previous_insert_);
  TreeMutation mutation{root_, *mem_, *freed, *allocated_pages_, true, shape_, previous, &insert_hint_, &held_leaf_};
  auto result = record(mutation.insert(key, value));
  // After a failure the hint may name a page that is no longer part of the tree, so it is dropped
  // and a held leaf goes back.
  if (!result.has_value()) drop_hint();
  has_previous_insert_ = result.has_value();
  if (has_previous_insert_) previous_insert_.assign(key.begin(), key.end());
  return result;
}

StoreResult<std::optional<ValueGuard>> MutableTree::insert(ByteView key, ByteView value) {
  ZENDRA_TRY_ASSIGN(auto result, insert_locked(key, value));
  result.second.release();
  return std::move(result.first);
}

StoreResult<std::optional<ValueGuard>> MutableTree::insert_keeping_leaf(ByteView key, ByteView value) {
  ZENDRA_TRY_ASSIGN(auto result, insert_locked(key, value));
  const PageId page = result.second.page_id();
  // The leaf is kept only when the hint names the very page the pair went to; otherwise the write
  // access is just released, as in `insert`.
  if (insert_hint_.valid && page == insert_hint_.leaf) {
    std::optional<DirtyPage> lent = result.second.take_page();
    if (lent) held_leaf_ = HeldLeaf{page, std::move(*lent)};
  }
  result.second.release();
  return std::move(result.first);
}

// Const because reads need it too, which is why `held_leaf_` is mutable. The member is emptied
// before the page is released, so calling it again does nothing.
void MutableTree::let_go() const {
  if (held_leaf_) std::exchange(held_leaf_, std::nullopt)->page.release();
}

// Changes use this, while reads only call `let_go` and leave the hint valid for the next insert.
void MutableTree::drop_hint() {
  insert_hint_.valid = insert_hint_.parent_valid = false;
  let_go();
}

StoreResult<WritableValue> MutableTree::insert_reserved(ByteView key, std::uint32_t length) {
  ZENDRA_INVARIANT(length >= 8, "assertion failed: data.len() >= 8");
  ZENDRA_TRY_ASSIGN(auto result, insert_for_writing(key, length));
  return std::move(result.second);
}

// The old value's guard is released at once, as only its presence is reported. The borrow token is
// attached last, so from then on the tree refuses use until the caller has let the writable value
// go.
StoreResult<std::pair<bool, WritableValue>> MutableTree::insert_for_writing(ByteView key, std::size_t length) {
  ZENDRA_TRY_ASSIGN(auto result, insert_locked(key, reserved_value(length)));
  const bool replaced = result.first.has_value();
  if (result.first) result.first->release();
  result.second.set_borrow(borrow_);
  return std::make_pair(replaced, std::move(result.second));
}

StoreResult<void> MutableTree::overwrite_value(ByteView key, ByteView value) {
  ZENDRA_TRY(check_usable());
  std::vector<PageId> fake_freed_pages;
  // The mutation gets a local list and a closed tracker in place of the transaction's own, so the
  // shared list's lock is not needed. The list must still be empty afterwards, which confirms that
  // no page was replaced.
  TrackerMutex closed(PageTracker::closed());
  drop_hint();
  TreeMutation mutation{root_, *mem_, fake_freed_pages, closed, true, shape_, std::nullopt};
  ZENDRA_TRY(record(mutation.overwrite_value(key, value)));
  ZENDRA_INVARIANT(fake_freed_pages.empty(), "assertion failed: fake_freed_pages.is_empty()");
  return {};
}

StoreResult<std::optional<ValueGuard>> MutableTree::remove(ByteView key) {
  ZENDRA_TRY(check_usable());
  auto freed = lock_freed(*freed_pages_);
  drop_hint();
  TreeMutation mutation{root_, *mem_, *freed, *allocated_pages_, true, shape_, std::nullopt};
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> removed, record(mutation.remove(key)));
  // The guard of the removed value counts as a borrow, so the caller must drop it before the next
  // change. An absent key gives no guard and leaves no borrow.
  if (removed) removed->set_borrow(borrow_);
  return removed;
}

StoreResult<ReadOnlyTree> MutableTree::view() const {
  ZENDRA_TRY(check_usable());
  // A lent leaf must be back in the write buffer before the page store is asked for pages, since
  // this view reads through that buffer.
  let_go();
  return ReadOnlyTree::create(root_, false, ticket_, mem_, shape_, borrow_);
}

StoreResult<std::optional<ValueGuard>> MutableTree::get(ByteView key) const {
  ZENDRA_TRY_ASSIGN(ReadOnlyTree tree, view());
  // The view ends with this call, but the guard carries its own share of the borrow token and so
  // keeps the tree locked against changes.
  return tree.get(key);
}

StoreResult<std::optional<std::pair<ValueGuard, ValueGuard>>> MutableTree::last_entry() const {
  ZENDRA_TRY_ASSIGN(ReadOnlyTree tree, view());
  return tree.last();
}

StoreResult<EntryRangeIter> MutableTree::range(const RangeBounds& bounds) const {
  ZENDRA_TRY(check_usable());
  let_go();
  return EntryRangeIter::create(root_, bounds, mem_, shape_, borrow_);
}

// Removes nothing by itself: entries go one at a time as `next` is called. The iteration keeps a
// plain pointer to this tree, so the tree must stay in place and outlive it.
StoreResult<ExtractIter> MutableTree::extract_up_to(ByteView end) {
  ZENDRA_TRY(check_usable());
  drop_hint();
  ZENDRA_TRY_ASSIGN(EntryRangeIter range,
                    EntryRangeIter::create(root_, RangeBounds::up_to(end), mem_, shape_, borrow_));
  return ExtractIter(*this, std::move(range));
}

StoreResult<std::optional<TreeRoot>> MutableTree::seal_checksums() {
  ZENDRA_TRY(check_usable());
  drop_hint();
  // An empty tree has nothing to seal, and a committed root already carries its final checksum, so
  // a second call after a commit changes nothing.
  if (!root_ || !mem_->uncommitted(root_->root)) return root_;
  ZENDRA_TRY_ASSIGN(PageChecksum sum, record(seal_checksums_below(*mem_, shape_, root_->root)));
  root_->checksum = sum;
  return root_;
}

StoreResult<PageChecksum> MutableTree::seal_checksums_below(PageStore& mem, const NodeShape& shape, PageId page) {
  // `seal_below` does not ask this about the page it is given, so the starting page has to be
  // checked here.
  ZENDRA_INVARIANT(mem.uncommitted(page), "sealing reached a committed page");
  return seal_below(mem, shape, page, 0);
}

// ---- ExtractIter -------------------------------------------------------------------

ExtractIter::~ExtractIter() {
  // Null after a move or an earlier `release`, when there is nothing left to settle.
  if (!tree_) return;
  // A destructor cannot return the error and must not throw, so both outcomes are logged. A
  // page-store error is also recorded in the tree by `release`, so later operations on it still
  // fail.
  try {
    auto released = release();
    if (!released.has_value())
      common::log::error("lumo::btree", "extraction could not settle its pages", {{"error", released.error().text()}});
  } catch (const std::exception& e) {
    common::log::error("lumo::btree", "extraction release failed", {{"error", e.what()}});
  }
}

StoreResult<std::optional<RangeEntry>> ExtractIter::next() {
  ZENDRA_INVARIANT(tree_ != nullptr, "extraction used after release");
  // The recorded failure is tested directly below, not through `check_usable`, because this
  // iteration's own range holds the borrow token and would trip that check.
  ZENDRA_TRY(tree_->failure_ ? StoreResult<void>(common::unexpected(*tree_->failure_)) : StoreResult<void>());
  ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, range_->next());
  if (!entry) return entry;
  // The removal works from its own copy of the key and does not depend on bytes inside the page
  // the entry holds.
  const std::vector<std::uint8_t> key(entry->key().begin(), entry->key().end());
  TrackerMutex& tracker = *tree_->allocated_pages_;
  tree_->drop_hint();
  // Replaced pages go to `own_freed_`, which needs no lock, so the shared list stays unlocked
  // between calls.
  TreeMutation mutation{tree_->root_, *tree_->mem_, own_freed_, tracker, false, tree_->shape_, std::nullopt};
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> removed, tree_->record(mutation.remove(key)));
  if (!removed) {
    // The key was just read from this tree; not finding it again means the
    // tree is damaged, which is reported, never asserted.
    return tree_->record(StoreResult<std::optional<RangeEntry>>(common::unexpected(corrupted(
        "Extraction could not remove an entry it had just read from page " + entry->page.page_id().to_string()))));
  }
  removed->release();
  return entry;
}

// Sorts the replaced pages into two groups: those this transaction allocated are freed now, and
// the others wait in the shared list.
StoreResult<void> ExtractIter::release() {
  if (!tree_) return {};
  MutableTree* tree = tree_;
  // Cleared before the work starts, so a later call or the destructor does not settle the same
  // pages twice, even when this one fails.
  tree_ = nullptr;
  // The range must go first: it may still hold views of the pages about to be freed, and it holds
  // a borrow of the tree.
  range_.reset();
  auto freed = lock_freed(*tree->freed_pages_);
  auto tracker = lock_tracker(*tree->allocated_pages_);
  std::vector<PageId> pages = std::exchange(own_freed_, {});
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto fresh = tree->mem_->free_if_fresh(pages[i], *tracker);
    if (!fresh.has_value()) {
      // Keep the rest listed so nothing is lost, and fail the tree.
      for (std::size_t j = i; j < pages.size(); ++j) freed->push_back(pages[j]);
      return tree->record(StoreResult<void>(common::unexpected(std::move(fresh).error())));
    }
    if (!*fresh) freed->push_back(pages[i]);
  }
  return {};
}

}  // namespace lumo
