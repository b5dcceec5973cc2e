// Range iteration; see btree_iters.hpp.
#include "tree_store/btree_iters.hpp"

#include "tree_store/btree_mutator.hpp"

namespace lumo {
namespace {

// Walks the entries of a B-tree in key order between two cursors. create() reads the root once for
// each cursor and descends to place it; advance() then moves the front through its leaf, up to a
// kept parent and down the next child until it meets the back. A set pending flag means, on the
// front, that its entry is still to be yielded and, on the back, that the entry it stands on
// belongs to the range. next(), next_view() and next_guards() wrap that one step and differ in how
// long the returned bytes stay readable.
StoreError zero_pairs(PageId id) {
  return corrupted("Leaf page " + id.to_string() + " corrupted. Number of pairs is zero");
}

}  // namespace

std::pair<ValueGuard, ValueGuard> RangeEntry::into_guards(const BorrowToken& borrow) && {
  // The key takes a copied reference first, because the value's guard below moves the page out of
  // the entry.
  ValueGuard key = ValueGuard::shared(page.copy(), ranges.key_start, ranges.key_end - ranges.key_start, borrow);
  ValueGuard value =
      ValueGuard::shared(std::move(page), ranges.value_start, ranges.value_end - ranges.value_start, borrow);
  return {std::move(key), std::move(value)};
}

StoreResult<RangeCursor> RangeCursor::from_page(PageView page, std::uint32_t index, std::unique_ptr<RangeCursor> parent,
                                                const NodeShape& shape, int depth) {
  // The depth limit also ends the recursion of to_edge() and seek() when damaged child ids form a
  // loop.
  if (depth > kMaxTreeDepth) return common::unexpected(tree_too_deep(page.page_id()));
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(page.bytes(), page.page_id()));
  if (type == kLeafType) {
    // Refusing an empty leaf here lets to_edge() and seek() compute n - 1 without wrapping below
    // zero.
    if (LeafPageReader(page.bytes(), page.page_id(), shape).num_pairs() == 0)
      return common::unexpected(zero_pairs(page.page_id()));
    return RangeCursor(State::Leaf, index, std::move(parent), std::move(page), shape, depth);
  }
  if (type == kBranchType) {
    ZENDRA_TRY(BranchPageReader(page.bytes(), page.page_id(), shape).validate());
    return RangeCursor(State::Branch, index, std::move(parent), std::move(page), shape, depth);
  }
  return common::unexpected(unknown_page_type(page.page_id(), type));
}

StoreResult<RangeCursor> RangeCursor::at_page(PageId page, const NodeShape& shape, PageStore& mem) {
  // There is no parent reference here, hence no expected checksum to check the page against,
  // unlike the reads that go through read_node().
  ZENDRA_TRY_ASSIGN(PageView view, mem.read_page(page));
  return from_page(std::move(view), 0, nullptr, shape, 0);
}

StoreResult<RangeCursor> RangeCursor::down(std::unique_ptr<RangeCursor> branch, PageStore& mem, bool no_pending_write) {
  BranchPageReader reader(branch->page_.bytes(), branch->page_.page_id(), branch->shape_);
  const std::uint32_t k = reader.num_keys();
  // A branch with k keys has children 0 to k, so an index equal to k is still valid and names the
  // last child.
  if (branch->index_ > k)
    return common::unexpected(corrupted("Branch page " + branch->page_.page_id().to_string() +
                                        " corrupted. Child index " + std::to_string(branch->index_) +
                                        " beyond key count " + std::to_string(k)));
  ZENDRA_TRY_ASSIGN(PageId child, reader.child_page_checked(branch->index_));
  ZENDRA_TRY_ASSIGN(PageChecksum checksum, reader.child_checksum_checked(branch->index_));
  ZENDRA_TRY_ASSIGN(PageView child_page, read_node(mem, child, checksum, branch->shape_, no_pending_write));
  // Depth and shape are copied out while the branch is certain to be there; the moves below give
  // its box away.
  const int depth = branch->depth_ + 1;
  const NodeShape shape = branch->shape_;
  std::unique_ptr<RangeCursor> parent;
  // With k = 3, index 2 leaves child 3 to visit, so the branch is kept with its index raised to 3.
  // At index 3 nothing is left and the grandparent becomes the parent, so a later climb skips the
  // finished branch.
  if (branch->index_ + 1 <= k) {
    // The next child is read after this one: its first bytes are asked for
    // now, so that they arrive while this child is walked.
    if (auto next = reader.child_page(branch->index_ + 1)) mem.prefetch_page(*next);
    // The branch stays the parent, in the box it came in.
    ++branch->index_;
    parent = std::move(branch);
  } else {
    parent = std::move(branch->parent_);
  }
  return from_page(std::move(child_page), 0, std::move(parent), shape, depth);
}

// ---- EntryRangeIter ---------------------------------------------------------------

StoreResult<EntryRangeIter> EntryRangeIter::create(const std::optional<TreeRoot>& root, const RangeBounds& bounds,
                                                   std::shared_ptr<PageStore> mem, const NodeShape& shape,
                                                   BorrowToken borrow, bool skip_write_buffer) {
  EntryRangeIter iter(std::move(mem), shape, std::move(borrow), skip_write_buffer);
  if (!root) {
    iter.done_ = true;
    return iter;
  }
  if (bounds.kind == RangeBounds::Kind::Between) {
    // Reversed or empty bounds must be caught before the cursors are placed. They meet only on the
    // same leaf page, so a front placed in a leaf after the back's would walk on to the end of the
    // tree.
    const KeyOrder order = shape.key.compare(bounds.start, bounds.end);
    if (order == KeyOrder::Damaged) return common::unexpected(corrupted("Range bound is not a valid key"));
    // Equal bounds still cover one possible key when the end is included; when it is excluded the
    // range is empty.
    if (order == KeyOrder::Greater || (order == KeyOrder::Equal && !bounds.end_included)) {
      iter.done_ = true;
      return iter;
    }
  }
  {
    ZENDRA_TRY_ASSIGN(PageView page, iter.read(root->root, root->checksum));
    if (bounds.kind == RangeBounds::Kind::Between) {
      // The start is sought as a lower bound, and the returned flag tells whether the cursor
      // stands on an entry of the range or on one just before it.
      ZENDRA_TRY_ASSIGN(auto placed, iter.seek(std::move(page), bounds.start, true, false, nullptr, 0));
      iter.front_.emplace(std::move(placed.first));
      iter.front_pending_ = placed.second;
    } else {
      ZENDRA_TRY_ASSIGN(RangeCursor front, iter.to_edge(std::move(page), Edge::Front, nullptr, 0));
      iter.front_.emplace(std::move(front));
      iter.front_pending_ = true;
    }
  }
  // The back cursor needs its own view of the root, since the first one was moved into the front's
  // descent.
  ZENDRA_TRY_ASSIGN(PageView page, iter.read(root->root, root->checksum));
  if (bounds.kind == RangeBounds::Kind::All) {
    ZENDRA_TRY_ASSIGN(RangeCursor back, iter.to_edge(std::move(page), Edge::Back, nullptr, 0));
    iter.back_.emplace(std::move(back));
    iter.back_pending_ = true;
  } else {
    ZENDRA_TRY_ASSIGN(auto placed, iter.seek(std::move(page), bounds.end, false, bounds.end_included, nullptr, 0));
    iter.back_.emplace(std::move(placed.first));
    iter.back_pending_ = placed.second;
  }
  return iter;
}

StoreResult<RangeCursor> EntryRangeIter::to_edge(PageView page, Edge edge, std::unique_ptr<RangeCursor> parent,
                                                 int depth) {
  // The cursor is made without its parent, which is attached below only if this page stays in the
  // chain.
  ZENDRA_TRY_ASSIGN(RangeCursor here, RangeCursor::from_page(std::move(page), 0, nullptr, shape_, depth));
  if (here.state_ == RangeCursor::State::Leaf) {
    const std::uint32_t n = LeafPageReader(here.page_.bytes(), here.page_.page_id(), shape_).num_pairs();
    here.index_ = edge == Edge::Front ? 0 : n - 1;
    here.parent_ = std::move(parent);
    return here;
  }
  BranchPageReader reader(here.page_.bytes(), here.page_.page_id(), shape_);
  const std::uint32_t child_index = edge == Edge::Front ? 0 : reader.num_keys();
  ZENDRA_TRY_ASSIGN(PageId child, reader.child_page_checked(child_index));
  ZENDRA_TRY_ASSIGN(PageChecksum checksum, reader.child_checksum_checked(child_index));
  ZENDRA_TRY_ASSIGN(PageView child_page, read(child, checksum));
  // Only the front needs ancestors, because the back never moves. The index is set to 1 since
  // child 0 is being descended into now.
  if (edge == Edge::Front) {
    here.index_ = 1;
    here.parent_ = std::move(parent);
    parent = std::make_unique<RangeCursor>(std::move(here));
  }
  return to_edge(std::move(child_page), edge, std::move(parent), depth + 1);
}

// Descends to the leaf where the key belongs and returns a cursor with its pending flag. Ancestors
// are kept only for a start bound, and only those with children to the right of the path.
StoreResult<std::pair<RangeCursor, bool>> EntryRangeIter::seek(PageView page, ByteView key, bool is_start,
                                                               bool end_included, std::unique_ptr<RangeCursor> parent,
                                                               int depth) {
  ZENDRA_TRY_ASSIGN(RangeCursor here, RangeCursor::from_page(std::move(page), 0, nullptr, shape_, depth));
  if (here.state_ == RangeCursor::State::Leaf) {
    LeafPageReader reader(here.page_.bytes(), here.page_.page_id(), shape_);
    const std::uint32_t n = reader.num_pairs();
    ZENDRA_TRY_ASSIGN(auto position, reader.find(key));
    const auto [h, found] = position;
    // If the key lies past the last entry, h equals n, and the cursor is held on n - 1 so that it
    // names a real entry.
    here.index_ = h < n ? h : n - 1;
    here.parent_ = std::move(parent);
    // Take a leaf with b, d, f. Start c gives index 1, pending; start g gives index 2, not
    // pending, so the walk goes on to the next leaf. End d gives index 1, pending only if
    // included; end e gives index 2, not pending, so f is left out; end g gives index 2, pending,
    // so f is yielded.
    const bool pending = is_start ? h < n : ((found && end_included) || h == n);
    return std::make_pair(std::move(here), pending);
  }
  BranchPageReader reader(here.page_.bytes(), here.page_.page_id(), shape_);
  ZENDRA_TRY_ASSIGN(auto child, reader.child_for_key(key));
  ZENDRA_TRY_ASSIGN(PageChecksum checksum, reader.child_checksum_checked(child.first));
  ZENDRA_TRY_ASSIGN(PageView child_page, read(child.second, checksum));
  if (is_start && child.first < reader.num_keys()) {
    here.index_ = child.first + 1;
    here.parent_ = std::move(parent);
    parent = std::make_unique<RangeCursor>(std::move(here));
  }
  return seek(std::move(child_page), key, is_start, end_included, std::move(parent), depth + 1);
}

// Tells whether the front has reached the back. On equal positions the answer depends on the
// argument: true means the shared entry is still due, false means it was already yielded or lies
// outside the range.
bool EntryRangeIter::at_back(bool require_back_pending) const {
  if (!front_ || !back_ || front_->state_ != RangeCursor::State::Leaf) return false;
  if (front_->page_.page_id() != back_->page_.page_id()) return false;
  if (front_->index_ > back_->index_) return true;
  return front_->index_ == back_->index_ && !require_back_pending;
}

StoreResult<std::optional<EntryRanges>> EntryRangeIter::advance() {
  if (done_) return std::optional<EntryRanges>{};
  // If the front's entry was already yielded, equal positions end the range even when the back is
  // pending. Without this check the front would move off the back's leaf and never meet it again.
  if (at_back(front_pending_ && back_pending_)) {
    done_ = true;
    return std::optional<EntryRanges>{};
  }
  while (true) {
    if (!front_pending_) {
      if (!front_) {
        done_ = true;
        return std::optional<EntryRanges>{};
      }
      // Within a leaf the cursor only moves its index.
      if (front_->state_ == RangeCursor::State::Leaf &&
          front_->index_ + 1 < LeafPageReader(front_->page_.bytes(), front_->page_.page_id(), shape_).num_pairs()) {
        ++front_->index_;
        front_pending_ = true;
        continue;
      }
      // Up to the parent and down its next child. A leaf's parent is
      // reused in the box it has, so going from leaf to leaf allocates
      // nothing.
      std::unique_ptr<RangeCursor> branch = front_->state_ == RangeCursor::State::Leaf
                                                ? std::move(front_->parent_)
                                                : std::make_unique<RangeCursor>(std::move(*front_));
      // The parent or the cursor itself has been moved out by now, so clearing the front loses no
      // part of the path. A missing branch means the last leaf is finished.
      front_.reset();
      if (branch) {
        auto moved = RangeCursor::down(std::move(branch), *mem_, skip_write_buffer_);
        if (!moved) {
          done_ = true;
          return common::unexpected(std::move(moved).error());
        }
        front_.emplace(std::move(*moved));
      }
    }
    if (!front_) {
      done_ = true;
      return std::optional<EntryRanges>{};
    }
    // A branch has no entry to yield, so clearing the flag makes the next turn descend into its
    // current child.
    if (front_->state_ == RangeCursor::State::Branch) {
      front_pending_ = false;
      continue;
    }
    // The front's entry has not been yielded here, so equal positions end the range only if the
    // back's entry is excluded. This stops a front that has just come down to index 0 when the end
    // falls before that leaf's first key.
    if (at_back(back_pending_)) {
      done_ = true;
      return std::optional<EntryRanges>{};
    }
    front_pending_ = false;
    const PageView& page = front_->page_;
    auto ranges = LeafPageReader(page.bytes(), page.page_id(), shape_).entry_ranges(front_->index_);
    if (!ranges) {
      // A position without an entry is damage, not an empty slot: skipping it
      // would silently drop entries from listings, counts and repairs.
      done_ = true;
      return common::unexpected(corrupted("Leaf page " + page.page_id().to_string() +
                                          " corrupted. Couldn't find offset for pair " +
                                          std::to_string(front_->index_)));
    }
    const ByteView key = page.bytes().subspan(ranges->key_start, ranges->key_end - ranges->key_start);
    if (last_page_) {
      const ByteView last =
          last_page_->bytes().subspan(last_ranges_.key_start, last_ranges_.key_end - last_ranges_.key_start);
      // The new key is the stored side, so its codec validates it.
      const KeyOrder order = shape_.key.compare(last, key);
      if (order == KeyOrder::Damaged) {
        done_ = true;
        return common::unexpected(damaged_key(page.page_id(), shape_.key));
      }
      // Equal keys are refused as well as descending ones, so a walk led back to a leaf it has
      // just read ends here.
      if (order != KeyOrder::Less) {
        done_ = true;
        return common::unexpected(
            corrupted("Leaf page " + page.page_id().to_string() + " corrupted. Keys out of order"));
      }
    }
    // The last key is kept by offsets; a new reference only when the leaf
    // changes, so a step within a leaf copies nothing.
    if (!last_page_ || last_page_->bytes().data() != page.bytes().data()) last_page_.emplace(page.copy());
    // These offsets belong to last_page_ and are updated together with it, or the next comparison
    // would read the wrong bytes.
    last_ranges_ = *ranges;
    return std::optional<EntryRanges>(*ranges);
  }
}

StoreResult<std::optional<RangeEntry>> EntryRangeIter::next() {
  ZENDRA_TRY_ASSIGN(std::optional<EntryRanges> ranges, advance());
  if (!ranges) return std::optional<RangeEntry>{};
  // The copied reference keeps the entry readable after the front has moved to another leaf.
  return std::optional<RangeEntry>(RangeEntry{front_->page_.copy(), *ranges});
}

StoreResult<std::optional<std::pair<ByteView, ByteView>>> EntryRangeIter::next_view() {
  using Pair = std::pair<ByteView, ByteView>;
  ZENDRA_TRY_ASSIGN(std::optional<EntryRanges> ranges, advance());
  if (!ranges) return std::optional<Pair>{};
  // No reference is taken, which works because advance() leaves the front on the entry it yielded
  // until the following step.
  const ByteView page = front_->page_.bytes();
  return std::optional<Pair>(Pair{page.subspan(ranges->key_start, ranges->key_end - ranges->key_start),
                                  page.subspan(ranges->value_start, ranges->value_end - ranges->value_start)});
}

StoreResult<std::optional<std::pair<ValueGuard, ValueGuard>>> EntryRangeIter::next_guards() {
  ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, next());
  if (!entry) return std::optional<std::pair<ValueGuard, ValueGuard>>{};
  // The guards also carry the range's borrow token, so a writable tree stays borrowed while either
  // of them lives, even after the iterator is gone.
  return std::optional<std::pair<ValueGuard, ValueGuard>>(std::move(*entry).into_guards(borrow_));
}

}  // namespace lumo
