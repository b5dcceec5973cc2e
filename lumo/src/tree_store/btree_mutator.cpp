// Insert, removal and in-place overwrite; see btree_mutator.hpp.
#include "tree_store/btree_mutator.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace lumo {
namespace {

// Changes a copy-on-write B+ tree of leaf and branch pages: a change descends from the root to one
// leaf, and the result travels back up level by level. On the way up, a step tells the parent
// which page and checksum now stand in the child's slot, plus a split to absorb on insert, or an
// underfull, emptied or collapsed child to repair on removal. Pages that this transaction wrote
// may be edited where they are if modify_uncommitted is set; other pages are replaced by new ones
// and their ids are freed or queued in freed_pages. Inserts may skip the descent through a hint
// that remembers the last leaf, its parent and the key bounds around them. A page's read view is
// dropped before the same page is opened for writing or freed, so whatever is needed from it is
// read or copied first.
std::vector<std::uint8_t> copy_of(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

StoreError leaf_pair_error(PageId id, std::uint32_t i) {
  return corrupted("Leaf page " + id.to_string() + " corrupted. Couldn't find offset for pair " + std::to_string(i));
}

// Writes a merged node, as two with a separator when it outgrows a page.
template <typename Builder>
StoreResult<std::vector<ChildRef>> build_merged(Builder& builder, std::vector<std::uint8_t>& separator) {
  // The separator is filled in on this path alone; callers tell the cases apart by the size of the
  // result, two refs in left-to-right order or a single one.
  if (builder.should_split()) {
    ZENDRA_TRY_ASSIGN(SplitPages split, builder.build_split());
    separator = copy_of(split.separator);
    return std::vector<ChildRef>{{split.left.id, kPlaceholderChecksum}, {split.right.id, kPlaceholderChecksum}};
  }
  ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
  return std::vector<ChildRef>{{page.id, kPlaceholderChecksum}};
}

StoreError wrong_partner(PageId id) {
  return corrupted("Page " + id.to_string() + " corrupted. Sibling is not of the same node kind");
}

}  // namespace

StoreError tree_too_deep(PageId page) {
  return corrupted("Page " + page.to_string() + " corrupted. Tree deeper than " + std::to_string(kMaxTreeDepth) +
                   " levels");
}

StoreResult<void> TreeMutation::free_or_defer(PageId page) {
  // Without modify_uncommitted nothing is handed back at once: the id just joins freed_pages.
  if (!modify_uncommitted) {
    freed_pages.push_back(page);
    return {};
  }
  auto tracker = lock_tracker(allocated_pages);
  // A page that the store does not report as freed here still has to be given up, so it joins the
  // deferred list instead of being lost.
  ZENDRA_TRY_ASSIGN(bool freed, mem.free_if_fresh(page, *tracker));
  if (!freed) freed_pages.push_back(page);
  return {};
}

StoreResult<void> TreeMutation::dispose(PageId page, bool uncommitted) {
  // Unlike free_or_defer, this relies on the caller's word that the page is uncommitted. The
  // callers look that up before they drop their view of the page.
  if (modify_uncommitted && uncommitted) {
    auto tracker = lock_tracker(allocated_pages);
    return mem.free(page, *tracker);
  }
  freed_pages.push_back(page);
  return {};
}

StoreResult<WritableValue> TreeMutation::writable_value(AllocatedPage page, std::uint32_t index) {
  // The range is kept as offsets, not as a view, so it stays usable after the page is moved into
  // the returned value.
  auto range = LeafPageReader(page.page.bytes(), page.id, shape).value_range(index);
  ZENDRA_INVARIANT(range.has_value(), "a freshly built leaf lacks its entry");
  return WritableValue(page.id, std::move(page.page), range->first, range->second - range->first);
}

// ---- Insert --------------------------------------------------------------------------

StoreResult<std::pair<std::optional<ValueGuard>, WritableValue>> TreeMutation::insert(ByteView key, ByteView value) {
  // An empty tree has no page at all, so the first pair creates a leaf that is the root. The root
  // is set last: if building the leaf fails, the tree still counts as empty.
  if (!root) {
    LeafPageBuilder builder(mem, allocated_pages, 1, shape);
    builder.push(key, value);
    ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
    const PageId id = page.id;
    ZENDRA_TRY_ASSIGN(WritableValue written, writable_value(std::move(page), 0));
    root = TreeRoot{id, kPlaceholderChecksum, 1};
    return std::make_pair(std::optional<ValueGuard>{}, std::move(written));
  }
  std::optional<HeldLeaf> held;
  // The held leaf is taken out of the caller's slot at once, so the slot is empty whichever path
  // the insert then follows.
  if (held_leaf != nullptr) held = std::exchange(*held_leaf, std::nullopt);
  // Three routes are tried from cheapest to dearest: the remembered leaf, its remembered parent,
  // then the full descent. The first two return an empty optional when they do not apply, and they
  // have changed no page by then.
  if (hint != nullptr && (hint->valid || hint->parent_valid)) {
    std::optional<InsertStep> hinted;
    if (hint->valid) {
      ZENDRA_TRY_ASSIGN(hinted, insert_by_hint(key, value, held));
    }
    // Not taken: back into the write buffer before anything reads it.
    if (held) std::exchange(held, std::nullopt)->page.release();
    if (!hinted && hint->parent_valid) {
      ZENDRA_TRY_ASSIGN(hinted, insert_by_parent_hint(key, value));
    }
    // A hinted insert leaves the root page and its checksum as they were, so the length is the one
    // root field to update, and it grows only if no earlier value was replaced.
    if (hinted) {
      if (!hinted->previous) ++root->length;
      return std::make_pair(std::move(hinted->previous), std::move(hinted->written));
    }
  }
  if (held) std::exchange(held, std::nullopt)->page.release();
  // The descent gathers the key bounds as it goes, so it has to start with none; bounds left from
  // an earlier key would describe another leaf.
  if (hint != nullptr) reset_hint();
  ZENDRA_TRY_ASSIGN(PageView node, read_node(mem, root->root, root->checksum, shape));
  ZENDRA_TRY_ASSIGN(InsertStep step, insert_at(std::move(node), root->checksum, key, value));
  // The hint is kept only if the root stayed on its page, did not split, and bore the placeholder
  // checksum both before and after. Otherwise the slots above the leaf changed, and a later insert
  // that skips them would miss that.
  if (hint != nullptr && !step.split && step.page == root->root && step.checksum == kPlaceholderChecksum &&
      root->checksum == kPlaceholderChecksum) {
    hint->valid = hint->path_unchanged;
    hint->parent_valid = hint->parent_kept;
    hint->root = root->root;
  }
  PageId new_root = step.page;
  PageChecksum checksum = step.checksum;
  // A split that reaches the root adds a level: a new branch takes the two halves as its children,
  // with one separator between them.
  if (step.split) {
    BranchPageBuilder builder(mem, allocated_pages, 2, shape);
    builder.push_child(step.page, step.checksum);
    builder.push_key(step.split->separator);
    builder.push_child(step.split->right, step.split->right_checksum);
    ZENDRA_TRY_ASSIGN(AllocatedPage branch, builder.build());
    new_root = branch.id;
    checksum = kPlaceholderChecksum;
  }
  // Replacing a value leaves the count alone. With 7 entries, a new key gives 8 and an existing
  // key stays at 7.
  const std::uint64_t count = root->length + (step.previous ? 0 : 1);
  root = TreeRoot{new_root, checksum, count};
  return std::make_pair(std::move(step.previous), std::move(step.written));
}

void TreeMutation::reset_hint() {
  // The parent's id and bounds, the leaf id and the remembered root are left as they are.
  // insert_by_parent_hint depends on this, since it restores the bounds from the parent's after
  // the reset.
  hint->valid = false;
  hint->parent_valid = false;
  hint->has_lower = false;
  hint->has_upper = false;
  hint->path_unchanged = false;
  hint->parent_kept = false;
  hint->split_pending = false;
  hint->leaf_depth = -1;
}

StoreResult<std::optional<InsertStep>> TreeMutation::insert_by_parent_hint(ByteView key, ByteView value) {
  // Cleared before the checks, so each early return leaves the parent hint off until a successful
  // insert sets it again.
  hint->parent_valid = false;
  const PageId id = hint->parent;
  // The order must be 0 because insert_above lays a split into a node in place only for pages of
  // that order.
  if (!modify_uncommitted || !root || root->root != hint->root || root->checksum != kPlaceholderChecksum ||
      id.order != 0)
    return std::optional<InsertStep>{};
  // A separator is the inclusive upper bound of the child on its left. With bounds 10 and 20 the
  // parent covers 11 to 20: key 10 belongs to the subtree before it and is refused, while 20 is
  // accepted.
  if (hint->parent_has_lower && shape.key.compare(key, hint->parent_lower) != KeyOrder::Greater)
    return std::optional<InsertStep>{};
  if (hint->parent_has_upper) {
    const KeyOrder order = shape.key.compare(key, hint->parent_upper);
    if (order != KeyOrder::Less && order != KeyOrder::Equal) return std::optional<InsertStep>{};
  }
  if (!mem.uncommitted(id)) return std::optional<InsertStep>{};
  ZENDRA_TRY_ASSIGN(PageView node, read_node(mem, id, kPlaceholderChecksum, shape));
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(node.bytes(), id));
  if (type != kBranchType) return std::optional<InsertStep>{};
  BranchPageReader reader(node.bytes(), id, shape);
  ZENDRA_TRY_ASSIGN(auto child, reader.child_for_key(key));
  const auto [i, child_id] = child;
  ZENDRA_TRY_ASSIGN(PageChecksum child_checksum, reader.child_checksum_checked(i));
  ZENDRA_TRY_ASSIGN(PageView child_page, read_node(mem, child_id, child_checksum, shape));
  ZENDRA_TRY_ASSIGN(std::uint8_t child_type, node_type(child_page.bytes(), child_id));
  if (child_type != kLeafType) return std::optional<InsertStep>{};
  // A split of the leaf sends up one of its keys or the new one: the parent
  // must have room for the longest of them, so that it takes the split
  // where it is and nothing above it changes.
  LeafPageReader leaf(child_page.bytes(), child_id, shape);
  // Starts at the new key's length, as the new key may itself become the separator. With stored
  // keys of 5 and 9 bytes and a new one of 7, the branch needs room for 9.
  std::size_t longest = key.size();
  for (std::uint32_t k = 0; k < leaf.num_pairs(); ++k) {
    ZENDRA_TRY_ASSIGN(ByteView stored, leaf.key(k));
    longest = std::max(longest, stored.size());
  }
  if (!branch_has_room(node.bytes(), shape, longest)) return std::optional<InsertStep>{};

  // From here on the descent is the full one's, bounds and all, starting
  // with the parent's own.
  const bool has_lower = hint->parent_has_lower, has_upper = hint->parent_has_upper;
  reset_hint();
  // The bounds restart from the parent's own range, and narrow_hint then tightens them to the
  // chosen child.
  hint->parent = id;
  hint->parent_has_lower = hint->has_lower = has_lower;
  hint->parent_has_upper = hint->has_upper = has_upper;
  if (has_lower) hint->lower = hint->parent_lower;
  if (has_upper) hint->upper = hint->parent_upper;
  ZENDRA_TRY(narrow_hint(reader, i));
  // Depth restarts at 0 here, so the leaf is recorded at depth 1. That is what insert_below
  // compares with to see that this node is the leaf's parent.
  ZENDRA_TRY_ASSIGN(InsertStep step,
                    insert_below(std::move(node), i, child_id, child_checksum, std::move(child_page), key, value, 0));
  // No level above is visited on this route, so nobody would store a new page id, a split or
  // another checksum. The room check ruled these out, and meeting one is reported as corruption.
  if (step.page != id || step.split || step.checksum != kPlaceholderChecksum)
    return common::unexpected(
        corrupted("Branch page " + id.to_string() + " corrupted. It could not take a split it had room for"));
  // Both flags were set anew by the descent below, so the hint can serve the next insert too.
  hint->valid = hint->path_unchanged;
  hint->parent_valid = hint->parent_kept;
  return std::optional<InsertStep>(std::move(step));
}

StoreResult<std::optional<InsertStep>> TreeMutation::insert_by_hint(ByteView key, ByteView value,
                                                                    std::optional<HeldLeaf>& held) {
  // The leaf hint is off while the checks run and is set again only after the edit has succeeded.
  hint->valid = false;
  if (!modify_uncommitted || !root || root->root != hint->root || root->checksum != kPlaceholderChecksum)
    return std::optional<InsertStep>{};
  // The same half-open range as for the parent: the key must be greater than the lower bound and
  // at most the upper one, or it belongs in another leaf.
  if (hint->has_lower && shape.key.compare(key, hint->lower) != KeyOrder::Greater) return std::optional<InsertStep>{};
  if (hint->has_upper) {
    const KeyOrder order = shape.key.compare(key, hint->upper);
    if (order != KeyOrder::Less && order != KeyOrder::Equal) return std::optional<InsertStep>{};
  }
  const PageId id = hint->leaf;
  if (!mem.uncommitted(id)) return std::optional<InsertStep>{};
  // Written by this transaction and named by the placeholder: not checked,
  // as the descent would not check it either.
  std::optional<DirtyPage> lent;
  // The caller may still hold this very leaf for writing. It is then used directly; another held
  // leaf is released first, and the hinted page is opened afresh.
  if (held && held->id == id) {
    lent = std::move(std::exchange(held, std::nullopt)->page);
  } else {
    if (held) std::exchange(held, std::nullopt)->page.release();
    ZENDRA_TRY_ASSIGN(lent, mem.write_page(id));
  }
  DirtyPage page = std::move(*lent);
  LeafPageReader reader(page.bytes(), id, shape);
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(page.bytes(), id));
  if (type != kLeafType) return common::unexpected(corrupted("Page " + id.to_string() + " corrupted. Not a leaf"));
  ZENDRA_TRY_ASSIGN(std::size_t used, reader.total_length());
  ZENDRA_TRY_ASSIGN(auto position, reader.find(key));
  const auto [pos, found] = position;
  // Both cases need more than an edit in place: an oversized single entry gets a neighbour leaf,
  // and a full leaf must be rebuilt or split. Neither can be done without the parent, so the
  // caller goes on to a longer route.
  if ((reader.num_pairs() == 1 && !found && used >= mem.page_size()) ||
      !LeafPageEditor::fits_in_place(page.bytes(), id.order, pos, found, shape, key, value))
    return std::optional<InsertStep>{};
  std::optional<ValueGuard> previous;
  if (found) {
    auto old = reader.value_range(pos);
    if (!old) return common::unexpected(leaf_pair_error(id, pos));
    // The old value is copied out because the edit below changes the page that holds it.
    previous = ValueGuard::owned(copy_of(page.bytes().subspan(old->first, old->second - old->first)));
  }
  LeafPageEditor(page.mem(), shape).insert(pos, found, key, value);
  // The range is looked up again after the edit, since inserting a pair can move offsets.
  auto range = LeafPageReader(page.bytes(), id, shape).value_range(pos);
  ZENDRA_INVARIANT(range.has_value(), "an edited leaf lacks its entry");
  WritableValue written(id, std::move(page), range->first, range->second - range->first);
  // Leaf, bounds and root are what they were, so a run of keys for one leaf can go through here
  // again and again.
  hint->valid = true;
  return std::optional<InsertStep>(
      InsertStep{std::move(previous), std::move(written), id, kPlaceholderChecksum, std::nullopt});
}

StoreResult<InsertStep> TreeMutation::insert_at(PageView node, PageChecksum checksum, ByteView key, ByteView value,
                                                int depth) {
  // Bounds the recursion, so that pages that refer back to one of their ancestors end in an error
  // instead of endless descent.
  if (depth > kMaxTreeDepth) return common::unexpected(tree_too_deep(node.page_id()));
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(node.bytes(), node.page_id()));
  if (type == kLeafType) {
    // insert_below compares this depth with its own on the way back up to find the leaf's direct
    // parent.
    if (hint != nullptr) hint->leaf_depth = depth;
    return insert_leaf(std::move(node), checksum, key, value);
  }
  if (type == kBranchType) return insert_branch(std::move(node), key, value, depth);
  return common::unexpected(unknown_page_type(node.page_id(), type));
}

StoreResult<InsertStep> TreeMutation::insert_leaf(PageView node, PageChecksum checksum, ByteView key, ByteView value) {
  // The cases run from least to most work: a leaf of its own beside an oversized entry, an edit in
  // place, a split that reuses this page as the left half, and last a rebuild on new pages.
  const PageId id = node.page_id();
  LeafPageReader reader(node.bytes(), id, shape);
  const std::uint32_t n = reader.num_pairs();
  ZENDRA_TRY_ASSIGN(std::size_t used, reader.total_length());
  ZENDRA_TRY_ASSIGN(auto position, reader.find(key));
  const auto [pos, found] = position;

  // A leaf of one entry of a page or more is never copied to make room for a
  // neighbour: the new pair gets a leaf of its own.
  if (n == 1 && !found && used >= mem.page_size()) {
    LeafPageBuilder builder(mem, allocated_pages, 1, shape);
    builder.push(key, value);
    ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
    const PageId new_id = page.id;
    ZENDRA_TRY_ASSIGN(WritableValue written, writable_value(std::move(page), 0));
    // The new leaf goes on the side where its key sorts, and the separator is the greatest key on
    // the left. Next to a leaf that holds just "m", inserting "c" gives position 0, separator "c"
    // and the old leaf on the right; inserting "x" gives separator "m" and the old leaf on the
    // left.
    if (pos == 0)
      return InsertStep{std::nullopt, std::move(written), new_id, kPlaceholderChecksum,
                        InsertSplit{copy_of(key), id, checksum}};
    ZENDRA_TRY_ASSIGN(ByteView only_key, reader.key(0));
    return InsertStep{std::nullopt, std::move(written), id, checksum,
                      InsertSplit{copy_of(only_key), new_id, kPlaceholderChecksum}};
  }

  // Looked up while the leaf is still in place; the in-place paths and the final dispose both use
  // this answer.
  const bool uncommitted = mem.uncommitted(id);
  if (uncommitted && modify_uncommitted &&
      LeafPageEditor::fits_in_place(node.bytes(), id.order, pos, found, shape, key, value)) {
    std::optional<ValueGuard> previous;
    if (found) {
      auto old = reader.value_range(pos);
      if (!old) return common::unexpected(leaf_pair_error(id, pos));
      // An owned copy, since the page is about to be overwritten. The rebuild path further down
      // can share the old page's bytes instead.
      previous = ValueGuard::owned(copy_of(node.bytes().subspan(old->first, old->second - old->first)));
    }
    { PageView drop = std::move(node); }
    // The read view is gone by now, so the reader above must not be used from here on; the new
    // range comes from a fresh reader over the edited page.
    ZENDRA_TRY_ASSIGN(DirtyPage page, mem.write_page(id));
    LeafPageEditor(page.mem(), shape).insert(pos, found, key, value);
    auto range = LeafPageReader(page.bytes(), id, shape).value_range(pos);
    ZENDRA_INVARIANT(range.has_value(), "an edited leaf lacks its entry");
    WritableValue written(id, std::move(page), range->first, range->second - range->first);
    if (hint != nullptr) {
      // Claims that the path is unchanged. Each branch on the way up withdraws the claim if it has
      // to write a slot or move.
      hint->leaf = id;
      hint->path_unchanged = true;
    }
    return InsertStep{std::move(previous), std::move(written), id, kPlaceholderChecksum, std::nullopt};
  }

  LeafPageBuilder builder(mem, allocated_pages, n + 1, shape);
  // Merges the new pair into key order. With entries a, c, d and position 1, a new b gives a, b,
  // c, d; if the key was found at position 1, the new pair takes the place of c and the result
  // still has three pairs.
  for (std::uint32_t k = 0; k < n; ++k) {
    if (k == pos) builder.push(key, value);
    if (k == pos && found) continue;
    auto e = reader.entry(k);
    if (!e) return common::unexpected(leaf_pair_error(id, k));
    builder.push(e->first, e->second);
  }
  // A key greater than the stored ones never meets its position inside the loop, so it is appended
  // here.
  if (pos == n) builder.push(key, value);
  if (!found && previous_insert && builder.should_split()) {
    // Looks for the previously inserted key right beside the new one, compared byte for byte. Just
    // before it means that keys arrive in ascending order, just after it in descending order, and
    // the builder is told which before it splits. A key that cannot be read counts as no match.
    auto equals_previous = [&](std::uint32_t k) {
      auto stored = reader.key(k);
      return stored.has_value() && std::ranges::equal(*stored, *previous_insert);
    };
    if (pos > 0 && equals_previous(pos - 1)) {
      builder.continues_run(pos, true);
    } else if (pos < n && equals_previous(pos)) {
      builder.continues_run(pos, false);
    }
  }

  if (builder.should_split() && !found && uncommitted && modify_uncommitted && id.order == 0) {
    // Only this transaction sees the leaf: its left half is laid out over
    // it, so the split allocates only the right half. The pairs point into
    // the leaf, so the left half is put together aside first.
    const auto left = std::make_unique_for_overwrite<std::uint8_t[]>(node.bytes().size());
    const MutableByteView aside(left.get(), node.bytes().size());
    // An empty result means that the split could not be laid out this way. The leaf is still
    // untouched then, and the general path below takes over.
    ZENDRA_TRY_ASSIGN(std::optional<AsideSplit> split, builder.build_split_aside(aside));
    if (split) {
      { PageView drop = std::move(node); }
      ZENDRA_TRY_ASSIGN(DirtyPage page, mem.write_page(id));
      std::memcpy(page.mem().data(), aside.data(), aside.size());
      InsertSplit up{std::move(split->separator), split->right.id, kPlaceholderChecksum};
      if (hint != nullptr) {
        // The path counts as kept only if the parent can take the split where it is. insert_above
        // settles that, so the separator and the side the key went to are noted for it here.
        hint->split_pending = true;
        hint->split_went_right = pos >= split->left_count;
        hint->leaf = hint->split_went_right ? split->right.id : id;
        hint->split_separator = up.separator;
      }
      // Positions count through both halves. With 5 pairs on the left, position 3 is the left
      // page's entry 3, and position 7 is the right page's entry 2.
      if (pos < split->left_count) {
        auto range = LeafPageReader(page.bytes(), id, shape).value_range(pos);
        ZENDRA_INVARIANT(range.has_value(), "a split leaf lacks its entry");
        WritableValue written(id, std::move(page), range->first, range->second - range->first);
        return InsertStep{std::nullopt, std::move(written), id, kPlaceholderChecksum, std::move(up)};
      }
      // The value lies in the right half, so the finished left page is given back here rather than
      // handed to the caller.
      page.release();
      ZENDRA_TRY_ASSIGN(WritableValue written, writable_value(std::move(split->right), pos - split->left_count));
      return InsertStep{std::nullopt, std::move(written), id, kPlaceholderChecksum, std::move(up)};
    }
  }

  std::optional<InsertStep> step;
  if (builder.should_split()) {
    // Both halves go to new pages and the old leaf is retired below. The left half's id takes over
    // the child's slot in the parent, and the right half travels up as the split.
    ZENDRA_TRY_ASSIGN(SplitPages split, builder.build_split());
    InsertSplit up{copy_of(split.separator), split.right.id, kPlaceholderChecksum};
    const PageId left_id = split.left.id;
    if (pos < split.left_count) {
      ZENDRA_TRY_ASSIGN(WritableValue written, writable_value(std::move(split.left), pos));
      step.emplace(InsertStep{std::nullopt, std::move(written), left_id, kPlaceholderChecksum, std::move(up)});
    } else {
      ZENDRA_TRY_ASSIGN(WritableValue written, writable_value(std::move(split.right), pos - split.left_count));
      step.emplace(InsertStep{std::nullopt, std::move(written), left_id, kPlaceholderChecksum, std::move(up)});
    }
  } else {
    ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
    const PageId new_id = page.id;
    ZENDRA_TRY_ASSIGN(WritableValue written, writable_value(std::move(page), pos));
    step.emplace(InsertStep{std::nullopt, std::move(written), new_id, kPlaceholderChecksum, std::nullopt});
  }

  // The old value is shared from the old page, not copied: the guard takes its own view of the
  // page before this one is dropped and the page is disposed of.
  if (found) {
    auto old = reader.value_range(pos);
    if (!old) return common::unexpected(leaf_pair_error(id, pos));
    step->previous = ValueGuard::shared(node.copy(), old->first, old->second - old->first);
    { PageView drop = std::move(node); }
    ZENDRA_TRY(dispose(id, uncommitted));
  } else {
    { PageView drop = std::move(node); }
    ZENDRA_TRY(free_or_defer(id));
  }
  return std::move(*step);
}

StoreResult<InsertStep> TreeMutation::insert_branch(PageView node, ByteView key, ByteView value, int depth) {
  const PageId id = node.page_id();
  BranchPageReader reader(node.bytes(), id, shape);
  ZENDRA_TRY_ASSIGN(auto child, reader.child_for_key(key));
  const auto [i, child_id] = child;
  ZENDRA_TRY_ASSIGN(PageChecksum child_checksum, reader.child_checksum_checked(i));
  ZENDRA_TRY_ASSIGN(PageView child_page, read_node(mem, child_id, child_checksum, shape));
  if (hint != nullptr) {
    // The parent's bounds must be saved before narrow_hint runs, because that call narrows the
    // shared bounds to the single child.
    if (!child_page.bytes().empty() && child_page.bytes()[0] == kLeafType) {
      // This node is the leaf's parent: it covers the keys of the bounds
      // met so far, before its own separators narrow them.
      hint->parent = id;
      hint->parent_has_lower = hint->has_lower;
      hint->parent_has_upper = hint->has_upper;
      if (hint->has_lower) hint->parent_lower = hint->lower;
      if (hint->has_upper) hint->parent_upper = hint->upper;
    }
    ZENDRA_TRY(narrow_hint(reader, i));
  }
  return insert_below(std::move(node), i, child_id, child_checksum, std::move(child_page), key, value, depth);
}

StoreResult<void> TreeMutation::narrow_hint(const BranchPageReader& reader, std::uint32_t i) {
  // The separators around the child bound the keys below it; deeper levels
  // overwrite these with closer ones.
  if (i > 0) {
    // With separators 10, 20, 30, child 2 gets the bounds 20 and 30. Child 0 has no separator
    // before it and child 3 none after it, so that side keeps the bound met higher up, or none.
    // The bytes are copied because the hint outlives the view of this page.
    ZENDRA_TRY_ASSIGN(ByteView below, reader.key_checked(i - 1));
    hint->lower.assign(below.begin(), below.end());
    hint->has_lower = true;
  }
  if (i < reader.num_keys()) {
    ZENDRA_TRY_ASSIGN(ByteView above, reader.key_checked(i));
    hint->upper.assign(above.begin(), above.end());
    hint->has_upper = true;
  }
  return {};
}

StoreResult<InsertStep> TreeMutation::insert_below(PageView node, std::uint32_t i, PageId child_id,
                                                   PageChecksum child_checksum, PageView child_page, ByteView key,
                                                   ByteView value, int depth) {
  // The child is finished first, then insert_above fits the result into this node. The node's own
  // view stays open meanwhile, as its bytes are the source for that.
  ZENDRA_TRY_ASSIGN(InsertStep step, insert_at(std::move(child_page), child_checksum, key, value, depth + 1));
  const PageId id = node.page_id();
  // True just for the node directly above the leaf. That node and those above it then withdraw the
  // flag if they moved, split or ended up without the placeholder checksum, so it survives only
  // when the whole path stayed put.
  if (hint != nullptr && hint->leaf_depth == depth + 1) hint->parent_kept = true;
  ZENDRA_TRY_ASSIGN(InsertStep done, insert_above(std::move(node), i, child_id, child_checksum, std::move(step)));
  if (hint != nullptr && (done.page != id || done.split || done.checksum != kPlaceholderChecksum))
    hint->parent_kept = false;
  return done;
}

StoreResult<InsertStep> TreeMutation::insert_above(PageView node, std::uint32_t i, PageId child_id,
                                                   PageChecksum child_checksum, InsertStep step) {
  const PageId id = node.page_id();
  BranchPageReader reader(node.bytes(), id, shape);
  // The cases are ordered by cost: nothing to write, one slot written, a split laid into the node,
  // a byte copy with one slot changed, and last a full rebuild. The first three need a node that
  // this transaction may edit.
  if (!step.split && modify_uncommitted && mem.uncommitted(id)) {
    // A child changed in place already has its slot: nothing to write.
    if (step.page == child_id && step.checksum == child_checksum) {
      step.page = id;
      step.checksum = kPlaceholderChecksum;
      return step;
    }
    if (hint != nullptr) hint->path_unchanged = hint->split_pending = false;
    { PageView drop = std::move(node); }
    ZENDRA_TRY_ASSIGN(DirtyPage page, mem.write_page(id));
    BranchPageEditor(page.mem()).write_child(i, step.page, step.checksum);
    page.release();
    step.page = id;
    step.checksum = kPlaceholderChecksum;
    return step;
  }

  // Lays `bytes` over the node, which only this transaction sees, and
  // reports the node itself as the changed child.
  auto lay_over = [&](ByteView bytes) -> StoreResult<InsertStep> {
    if (hint != nullptr) hint->path_unchanged = hint->split_pending = false;
    { PageView drop = std::move(node); }
    ZENDRA_TRY_ASSIGN(DirtyPage page, mem.write_page(id));
    // The bytes must come from outside the node, whose view was dropped above; both callers lay
    // them out in a buffer of their own.
    std::memcpy(page.mem().data(), bytes.data(), bytes.size());
    page.release();
    step.page = id;
    step.checksum = kPlaceholderChecksum;
    step.split.reset();
    return std::move(step);
  };
  if (step.split && modify_uncommitted && id.order == 0 && mem.uncommitted(id)) {
    // The split child's new key and sibling go into the node where it is,
    // laid out aside first (the node's own bytes are the source).
    const auto aside = std::make_unique_for_overwrite<std::uint8_t[]>(node.bytes().size());
    const MutableByteView out(aside.get(), node.bytes().size());
    if (write_branch_split_child(out, node.bytes(), shape, i, ChildRef{step.page, step.checksum}, step.split->separator,
                                 ChildRef{step.split->right, step.split->right_checksum})) {
      // Remembered beforehand, because lay_over clears split_pending.
      const bool leaf_split = hint != nullptr && hint->split_pending;
      ZENDRA_TRY_ASSIGN(InsertStep laid, lay_over(out));
      if (leaf_split) {
        // The leaf's split went into this node where it is: the path stays,
        // and the new separator bounds the half the key went to.
        hint->split_pending = false;
        // With separator "m", a key "p" went right, so "m" becomes the lower bound; a key "d" went
        // left, so "m" becomes the upper bound. Without this the hint would accept keys that now
        // belong to the other half.
        if (hint->split_went_right) {
          hint->lower = std::move(hint->split_separator);
          hint->has_lower = true;
        } else {
          hint->upper = std::move(hint->split_separator);
          hint->has_upper = true;
        }
        hint->path_unchanged = true;
      }
      return laid;
    }
  }

  // From here on the node is moved or rebuilt, so the remembered path no longer holds.
  if (hint != nullptr) hint->path_unchanged = hint->split_pending = false;
  if (!step.split && id.order == 0 && node.bytes().size() == mem.page_size()) {
    // Only the child's slot changes: the new copy of the node is its bytes
    // with that slot written, as a rebuild would lay them out. (A committed
    // node on most commits of changes spread over a table: its root and
    // branches are copied at every commit.)
    PageId copy_id;
    {
      // The inner block ends before free_or_defer, which may ask for the tracker itself.
      auto tracker = lock_tracker(allocated_pages);
      ZENDRA_TRY_ASSIGN(AllocatedPage copy, mem.allocate(mem.page_size(), *tracker, false));
      std::memcpy(copy.page.mem().data(), node.bytes().data(), node.bytes().size());
      BranchPageEditor(copy.page.mem()).write_child(i, step.page, step.checksum);
      copy.page.release();
      copy_id = copy.id;
    }
    step.page = copy_id;
    step.checksum = kPlaceholderChecksum;
    { PageView drop = std::move(node); }
    ZENDRA_TRY(free_or_defer(id));
    return step;
  }
  const std::uint32_t k = reader.num_keys();
  // The node has k + 1 children, and a split of one of them adds another.
  BranchPageBuilder builder(mem, allocated_pages, k + 2, shape);
  // Separator j - 1 goes in before child j. If B in A k0 B k1 C split into B1 and B2 around s, the
  // result is A k0 B1 s B2 k1 C.
  for (std::uint32_t j = 0; j <= k; ++j) {
    if (j > 0) {
      ZENDRA_TRY_ASSIGN(ByteView sep, reader.key_checked(j - 1));
      builder.push_key(sep);
    }
    if (j == i) {
      builder.push_child(step.page, step.checksum);
      if (step.split) {
        builder.push_key(step.split->separator);
        builder.push_child(step.split->right, step.split->right_checksum);
      }
    } else {
      ZENDRA_TRY_ASSIGN(PageId page, reader.child_page_checked(j));
      ZENDRA_TRY_ASSIGN(PageChecksum sum, reader.child_checksum_checked(j));
      builder.push_child(page, sum);
    }
  }
  if (modify_uncommitted && id.order == 0 && !builder.should_split() && builder.fits_one_page() &&
      mem.uncommitted(id)) {
    // Only this transaction sees the node: lay the grown node out over it
    // instead of moving it to a new page. The keys point into the node, so
    // the new bytes are put together aside first.
    std::vector<std::uint8_t> laid_out(node.bytes().size(), 0);
    builder.write_into(laid_out);
    return lay_over(laid_out);
  }

  std::optional<InsertSplit> up;
  PageId new_id;
  if (builder.should_split()) {
    ZENDRA_TRY_ASSIGN(SplitPages split, builder.build_split());
    // The separator is copied because it must outlive this node's view, which is dropped below,
    // until the level above has placed it.
    up = InsertSplit{copy_of(split.separator), split.right.id, kPlaceholderChecksum};
    new_id = split.left.id;
  } else {
    ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
    new_id = page.id;
  }
  // Only the fields meant for the parent are replaced; the previous value and the writable one
  // pass up unchanged.
  step.page = new_id;
  step.checksum = kPlaceholderChecksum;
  step.split = std::move(up);
  { PageView drop = std::move(node); }
  ZENDRA_TRY(free_or_defer(id));
  return step;
}

// ---- Removal -------------------------------------------------------------------------

StoreResult<std::optional<ValueGuard>> TreeMutation::remove(ByteView key) {
  // An empty tree has nothing to remove, which is a success without a value, not an error.
  if (!root) return std::optional<ValueGuard>{};
  ZENDRA_TRY_ASSIGN(PageView node, read_node(mem, root->root, root->checksum, shape));
  ZENDRA_TRY_ASSIGN(RemovalStep step, delete_at(std::move(node), root->checksum, key));
  const bool removed = step.removed.has_value();
  // Guards the subtraction below: the count is unsigned and would wrap around from 0.
  if (removed && root->length == 0)
    return common::unexpected(corrupted("Tree rooted at " + root->root.to_string() +
                                        " corrupted. Entry removed from a tree that counts no entries"));
  const std::uint64_t count = root->length - (removed ? 1 : 0);
  switch (step.outcome.kind) {
    case RemovalOutcome::Kind::Rebuilt:
    case RemovalOutcome::Kind::UnderfullBranch:
    // The root has no siblings to merge with, so an underfull branch is accepted as it is. A
    // branch left with one child is skipped and that child becomes the root, which makes the tree
    // one level lower. A key that was not found also lands in this group, with the root's own page
    // and checksum.
    case RemovalOutcome::Kind::SingleChild: root = TreeRoot{step.outcome.page, step.outcome.checksum, count}; break;
    // delete_leaf has already disposed of the last page, so an empty tree is again one without a
    // root.
    case RemovalOutcome::Kind::EmptyLeaf: root.reset(); break;
    case RemovalOutcome::Kind::UnderfullLeaf: {
      const PageView& leaf = *step.outcome.leaf;
      LeafPageReader reader(leaf.bytes(), leaf.page_id(), shape);
      // An underfull leaf comes this far only when the root itself is a leaf, so it holds the
      // whole tree. The removed entry is still in it: 3 pairs must match a new count of 2.
      if (reader.num_pairs() - 1 != count)
        return common::unexpected(corrupted("Leaf page " + leaf.page_id().to_string() + " corrupted. Root holds " +
                                            std::to_string(reader.num_pairs()) + " entries but the tree counts " +
                                            std::to_string(count + 1)));
      LeafPageBuilder builder(mem, allocated_pages, reader.num_pairs(), shape);
      // delete_leaf left the rebuild to whoever could merge the leaf. Here there is no sibling, so
      // it is written anew without the removed entry, however small.
      ZENDRA_TRY(builder.push_all_except(reader, step.outcome.removed_index));
      ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
      root = TreeRoot{page.id, kPlaceholderChecksum, count};
      break;
    }
  }
  return std::move(step.removed);
}

StoreResult<RemovalStep> TreeMutation::delete_at(PageView node, PageChecksum checksum, ByteView key, int depth) {
  if (depth > kMaxTreeDepth) return common::unexpected(tree_too_deep(node.page_id()));
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(node.bytes(), node.page_id()));
  if (type == kLeafType) return delete_leaf(std::move(node), checksum, key);
  if (type == kBranchType) return delete_branch(std::move(node), checksum, key, depth);
  return common::unexpected(unknown_page_type(node.page_id(), type));
}

StoreResult<RemovalStep> TreeMutation::delete_leaf(PageView node, PageChecksum checksum, ByteView key) {
  const PageId id = node.page_id();
  LeafPageReader reader(node.bytes(), id, shape);
  const std::uint32_t n = reader.num_pairs();
  ZENDRA_TRY_ASSIGN(auto position, reader.find(key));
  const auto [i, found] = position;
  // The page and checksum go back untouched, and the missing value tells the branches above to
  // leave their slots alone.
  if (!found) return RemovalStep{RemovalOutcome::rebuilt(id, checksum), std::nullopt};

  ZENDRA_TRY_ASSIGN(std::uint64_t all_pairs, reader.length_of_pairs(0, n));
  ZENDRA_TRY_ASSIGN(std::uint64_t this_pair, reader.length_of_pairs(i, i + 1));
  const std::uint64_t variable_sides = (shape.key_width() ? 0 : 1) + (shape.value_width() ? 0 : 1);
  // A fixed 4 bytes, 4 more per remaining pair for each side of variable width, and the remaining
  // pair data. With 10 pairs, both sides variable, 500 bytes of pairs and 50 in the removed one: 4
  // + 4 * 9 * 2 + 450 = 526.
  const std::uint64_t size_after = 4 + 4 * (static_cast<std::uint64_t>(n) - 1) * variable_sides + all_pairs - this_pair;
  const std::uint64_t page_size = mem.page_size();
  auto range = reader.value_range(i);
  if (!range) return common::unexpected(leaf_pair_error(id, i));
  const std::size_t start = range->first, length = range->second - range->first;
  const bool uncommitted = mem.uncommitted(id);

  // With a page size of 4096, an editable leaf left with 2048 bytes or more stays where it is. One
  // left with 1365 to 2047 is rebuilt on a new page, and below 1365 it goes up to be merged. A
  // leaf that may not be edited is rebuilt from 1365 upwards.
  if (uncommitted && modify_uncommitted && n >= 2 && size_after >= page_size / 2) {
    { PageView drop = std::move(node); }
    ZENDRA_TRY_ASSIGN(DirtyPage page, mem.write_page(id));
    // The entry is still on the page at this point, so the caller can read the removed value. The
    // guard takes the writable page along with the index of the entry to remove.
    return RemovalStep{RemovalOutcome::rebuilt(id, kPlaceholderChecksum),
                       ValueGuard::removing(std::move(page), start, length, shape, i)};
  }

  RemovalOutcome outcome;
  if (n == 1) {
    outcome.kind = RemovalOutcome::Kind::EmptyLeaf;
  } else if (size_after < page_size / 3) {
    // No page is written for the small leaf. The parent gets the old leaf and the index to skip,
    // and writes the merged result once.
    outcome.kind = RemovalOutcome::Kind::UnderfullLeaf;
    outcome.page = id;
    outcome.leaf = node.copy();
    outcome.removed_index = i;
  } else {
    LeafPageBuilder builder(mem, allocated_pages, n - 1, shape);
    ZENDRA_TRY(builder.push_all_except(reader, i));
    ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
    outcome = RemovalOutcome::rebuilt(page.id, kPlaceholderChecksum);
  }
  ValueGuard removed = ValueGuard::shared(std::move(node), start, length);
  // Runs for the emptied, underfull and rebuilt cases alike, so the code above must not free this
  // leaf a second time.
  ZENDRA_TRY(dispose(id, uncommitted));
  return RemovalStep{std::move(outcome), std::move(removed)};
}

StoreResult<RemovalOutcome> TreeMutation::finish_branch(BranchPageBuilder& builder) {
  // A branch with one child has no separator and gets no page of its own; the child is passed up
  // for the level above to place.
  if (builder.children() == 1)
    return RemovalOutcome{RemovalOutcome::Kind::SingleChild, builder.child(0).page, builder.child(0).checksum,
                          std::nullopt, 0};
  const std::uint64_t used = builder.space();
  ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
  // The page is written even when it is underfull, because the level above reads it back to merge
  // it. With a page size of 4096, less than 1365 bytes used counts as underfull.
  const auto kind = used < mem.page_size() / 3 ? RemovalOutcome::Kind::UnderfullBranch : RemovalOutcome::Kind::Rebuilt;
  return RemovalOutcome{kind, page.id, kPlaceholderChecksum, std::nullopt, 0};
}

StoreResult<RemovalStep> TreeMutation::delete_branch(PageView node, PageChecksum checksum, ByteView key, int depth) {
  const PageId id = node.page_id();
  BranchPageReader reader(node.bytes(), id, shape);
  ZENDRA_TRY_ASSIGN(auto child, reader.child_for_key(key));
  const auto [c, child_id] = child;
  ZENDRA_TRY_ASSIGN(PageChecksum child_checksum, reader.child_checksum_checked(c));
  ZENDRA_TRY_ASSIGN(PageView child_page, read_node(mem, child_id, child_checksum, shape));
  ZENDRA_TRY_ASSIGN(RemovalStep step, delete_at(std::move(child_page), child_checksum, key, depth + 1));
  // The key was not there, so nothing below changed and this node keeps its page and checksum.
  if (!step.removed) return RemovalStep{RemovalOutcome::rebuilt(id, checksum), std::nullopt};

  const std::uint32_t n = reader.num_keys();
  const RemovalOutcome& out = step.outcome;

  // Every child but c with its checksum, and the keys, into `builder`, with
  // `at_partner` pushing the merged node(s) in the partner's place.
  auto push_child_of = [&](BranchPageBuilder& builder, std::uint32_t j) -> StoreResult<void> {
    ZENDRA_TRY_ASSIGN(PageId page, reader.child_page_checked(j));
    ZENDRA_TRY_ASSIGN(PageChecksum sum, reader.child_checksum_checked(j));
    builder.push_child(page, sum);
    return {};
  };
  auto push_key_of = [&](BranchPageBuilder& builder, std::uint32_t j) -> StoreResult<void> {
    ZENDRA_TRY_ASSIGN(ByteView k, reader.key_checked(j));
    builder.push_key(k);
    return {};
  };

  // The child is still large enough, so its slot is the one thing that changes: written in place
  // if the node may be edited, otherwise as part of a new copy.
  if (out.kind == RemovalOutcome::Kind::Rebuilt) {
    if (modify_uncommitted && mem.uncommitted(id)) {
      { PageView drop = std::move(node); }
      ZENDRA_TRY_ASSIGN(DirtyPage page, mem.write_page(id));
      BranchPageEditor(page.mem()).write_child(c, out.page, out.checksum);
      page.release();
      return RemovalStep{RemovalOutcome::rebuilt(id, kPlaceholderChecksum), std::move(step.removed)};
    }
    BranchPageBuilder builder(mem, allocated_pages, n + 1, shape);
    for (std::uint32_t j = 0; j <= n; ++j) {
      if (j > 0) ZENDRA_TRY(push_key_of(builder, j - 1));
      if (j == c) {
        builder.push_child(out.page, out.checksum);
      } else {
        ZENDRA_TRY(push_child_of(builder, j));
      }
    }
    ZENDRA_TRY_ASSIGN(AllocatedPage page, builder.build());
    const PageId new_id = page.id;
    { PageView drop = std::move(node); }
    ZENDRA_TRY(free_or_defer(id));
    return RemovalStep{RemovalOutcome::rebuilt(new_id, kPlaceholderChecksum), std::move(step.removed)};
  }

  BranchPageBuilder builder(mem, allocated_pages, n + 2, shape);
  // Freeing waits until the new branch is built, because its separators may still point into the
  // old pages.
  std::vector<PageId> dispose_after;
  // Keeps partner pages and their builders alive until the branch is built.
  std::optional<PageView> partner_view, underfull_view;
  std::optional<LeafPageBuilder> leaf_merge;
  std::optional<BranchPageBuilder> branch_merge;
  // Declared out here because the separator pushed into the builder must stay alive until
  // finish_branch has written the page.
  std::vector<std::uint8_t> merged_separator;

  if (out.kind == RemovalOutcome::Kind::EmptyLeaf) {
    for (std::uint32_t j = 0; j <= n; ++j)
      if (j != c) ZENDRA_TRY(push_child_of(builder, j));
    // One separator goes with the child: the one to its right, or for the last child the one to
    // its left. From A k0 B k1 C, dropping B leaves A k0 C, and dropping C leaves A k0 B.
    const std::uint32_t dropped = c == n ? n - 1 : c;
    for (std::uint32_t j = 0; j < n; ++j)
      if (j != dropped) ZENDRA_TRY(push_key_of(builder, j));
  } else {
    // The left neighbour is preferred; the first child has none and takes the right one. The two
    // are adjacent, so separator number lo is the one between them.
    const std::uint32_t partner = c == 0 ? 1 : c - 1;
    const std::uint32_t lo = std::min(c, partner), hi = std::max(c, partner);
    ZENDRA_TRY_ASSIGN(PageId partner_id, reader.child_page_checked(partner));
    ZENDRA_TRY_ASSIGN(PageChecksum partner_checksum, reader.child_checksum_checked(partner));
    ZENDRA_TRY_ASSIGN(PageView partner_page, read_node(mem, partner_id, partner_checksum, shape));
    partner_view = std::move(partner_page);
    ZENDRA_TRY_ASSIGN(std::uint8_t partner_type, node_type(partner_view->bytes(), partner_id));
    ZENDRA_TRY_ASSIGN(ByteView middle_key, reader.key_checked(lo));

    // The merged node(s) standing where the two children stood.
    std::vector<ChildRef> merged;
    if (out.kind == RemovalOutcome::Kind::UnderfullLeaf) {
      if (partner_type != kLeafType) return common::unexpected(wrong_partner(partner_id));
      LeafPageReader old_leaf(out.leaf->bytes(), out.leaf->page_id(), shape);
      LeafPageReader partner_leaf(partner_view->bytes(), partner_id, shape);
      ZENDRA_TRY_ASSIGN(std::size_t partner_used, partner_leaf.total_length());
      leaf_merge.emplace(mem, allocated_pages, old_leaf.num_pairs() + partner_leaf.num_pairs(), shape);
      if (partner_leaf.num_pairs() == 1 && partner_used >= mem.page_size()) {
        // A partner of one entry of a page or more is left alone; the
        // underfull leaf is rebuilt where it stands.
        partner_view.reset();
        ZENDRA_TRY(leaf_merge->push_all_except(old_leaf, out.removed_index));
        ZENDRA_TRY_ASSIGN(AllocatedPage page, leaf_merge->build());
        for (std::uint32_t j = 0; j <= n; ++j) {
          if (j > 0) ZENDRA_TRY(push_key_of(builder, j - 1));
          if (j == c) {
            builder.push_child(page.id, kPlaceholderChecksum);
          } else {
            ZENDRA_TRY(push_child_of(builder, j));
          }
        }
        ZENDRA_TRY_ASSIGN(RemovalOutcome outcome, finish_branch(builder));
        { PageView drop = std::move(node); }
        ZENDRA_TRY(free_or_defer(id));
        return RemovalStep{std::move(outcome), std::move(step.removed)};
      }
      // The lower child's pairs go in first to keep the merged keys in order. The separator
      // between two leaves is dropped rather than merged, as it bounds leaves and carries no
      // value.
      if (c < partner) {
        ZENDRA_TRY(leaf_merge->push_all_except(old_leaf, out.removed_index));
        ZENDRA_TRY(leaf_merge->push_all_except(partner_leaf, std::nullopt));
      } else {
        ZENDRA_TRY(leaf_merge->push_all_except(partner_leaf, std::nullopt));
        ZENDRA_TRY(leaf_merge->push_all_except(old_leaf, out.removed_index));
      }
      ZENDRA_TRY_ASSIGN(merged, build_merged(*leaf_merge, merged_separator));
      // Just the partner is listed: delete_leaf has already disposed of the underfull leaf.
      dispose_after.push_back(partner_id);
    } else {
      if (partner_type != kBranchType) return common::unexpected(wrong_partner(partner_id));
      BranchPageReader partner_branch(partner_view->bytes(), partner_id, shape);
      branch_merge.emplace(mem, allocated_pages, 2 * (partner_branch.count_children() + 1), shape);
      std::optional<BranchPageReader> underfull;
      // The underfull branch was written to a page one level down, so it is read back here. A
      // collapsed child has no such page and is a bare reference.
      if (out.kind == RemovalOutcome::Kind::UnderfullBranch) {
        ZENDRA_TRY_ASSIGN(PageView page, read_node(mem, out.page, out.checksum, shape));
        underfull_view = std::move(page);
        underfull.emplace(underfull_view->bytes(), out.page, shape);
      }
      auto push_own = [&]() -> StoreResult<void> {
        if (underfull) return branch_merge->push_all(*underfull);
        branch_merge->push_child(out.page, out.checksum);
        return {};
      };
      if (c < partner) {
        ZENDRA_TRY(push_own());
        // Unlike with leaves, the separator comes down between the two sets of children, which
        // need a key between them. A partner A 10 B, middle key 20 and a lone child C give A 10 B
        // 20 C.
        branch_merge->push_key(middle_key);
        ZENDRA_TRY(branch_merge->push_all(partner_branch));
      } else {
        ZENDRA_TRY(branch_merge->push_all(partner_branch));
        branch_merge->push_key(middle_key);
        ZENDRA_TRY(push_own());
      }
      ZENDRA_TRY_ASSIGN(merged, build_merged(*branch_merge, merged_separator));
      dispose_after.push_back(partner_id);
      // The small branch served just to carry its children up; they are now in the merged node, so
      // its page goes too.
      if (out.kind == RemovalOutcome::Kind::UnderfullBranch) dispose_after.push_back(out.page);
    }

    // The merged result stands in the partner's place, child c is skipped, and separator lo
    // disappears. For A k0 B k1 C k2 D with B merged into A, the result is M k1 C k2 D. If the
    // merge gave two pages, the new separator stands between them.
    for (std::uint32_t j = 0; j <= n; ++j) {
      if (j == c) continue;
      if (j == partner) {
        builder.push_child(merged[0].page, merged[0].checksum);
        if (merged.size() == 2) {
          builder.push_key(merged_separator);
          builder.push_child(merged[1].page, merged[1].checksum);
        }
        if (hi < n) ZENDRA_TRY(push_key_of(builder, hi));
        continue;
      }
      ZENDRA_TRY(push_child_of(builder, j));
      if (j < n) ZENDRA_TRY(push_key_of(builder, j));
    }
  }

  // The branch is built first, then the views are released, then the old pages are freed. The
  // result may itself be underfull or down to one child, which the next level up repairs in the
  // same way.
  ZENDRA_TRY_ASSIGN(RemovalOutcome outcome, finish_branch(builder));
  partner_view.reset();
  underfull_view.reset();
  for (PageId page : dispose_after) ZENDRA_TRY(free_or_defer(page));
  { PageView drop = std::move(node); }
  ZENDRA_TRY(free_or_defer(id));
  return RemovalStep{std::move(outcome), std::move(step.removed)};
}

// ---- In-place overwrite ------------------------------------------------------------------

StoreResult<void> TreeMutation::overwrite_value(ByteView key, ByteView value) {
  ZENDRA_INVARIANT(modify_uncommitted, "assertion failed: self.modify_uncommitted");
  ZENDRA_INVARIANT(root.has_value(), "Key not found (tree is empty)");
  ZENDRA_TRY_ASSIGN(DirtyPage page, mem.write_page(root->root));
  ZENDRA_TRY(overwrite_at(root->root, page, key, value));
  page.release();
  // The root's bytes changed, so its stored checksum no longer applies. The entry count stays the
  // same, because no key is added.
  root->checksum = kPlaceholderChecksum;
  return {};
}

StoreResult<void> TreeMutation::overwrite_at(PageId id, DirtyPage& node, ByteView key, ByteView value, int depth) {
  // The whole path is edited in place, so each page on it must belong to this transaction; a
  // committed page may not be touched here.
  ZENDRA_INVARIANT(mem.uncommitted(id), "assertion failed: self.mem.uncommitted(page.get_page_number())");
  ZENDRA_INVARIANT(depth <= kMaxTreeDepth, "in-place overwrite descended past the depth limit");
  const std::uint8_t type = node.bytes().size() >= 4 ? node.bytes()[0] : 0;
  if (type == kLeafType) {
    LeafPageReader reader(node.bytes(), id, shape);
    ZENDRA_TRY_ASSIGN(auto position, reader.find(key));
    ZENDRA_INVARIANT(position.second, "assertion failed: found");
    auto entry = reader.entry(position.first);
    if (!entry) return common::unexpected(leaf_pair_error(id, position.first));
    // A value of equal or smaller size fits in the old one's space, so the overwrite never needs a
    // split or a new page.
    ZENDRA_INVARIANT(value.size() <= entry->second.size(), "assertion failed: value.len() <= old_len");
    LeafPageEditor(node.mem(), shape).insert(position.first, true, key, value);
    return {};
  }
  ZENDRA_INVARIANT(type == kBranchType, "internal error: entered unreachable code");
  BranchPageReader reader(node.bytes(), id, shape);
  ZENDRA_TRY_ASSIGN(auto child, reader.child_for_key(key));
  ZENDRA_TRY_ASSIGN(DirtyPage child_page, mem.write_page(child.second));
  ZENDRA_TRY(overwrite_at(child.second, child_page, key, value, depth + 1));
  child_page.release();
  // The child kept its page but its bytes changed, so its slot gets the placeholder instead of the
  // old checksum. This repeats at each branch on the way back up.
  BranchPageEditor(node.mem()).write_child(child.first, child.second, kPlaceholderChecksum);
  return {};
}

}  // namespace lumo
