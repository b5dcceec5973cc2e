// Tree operations at their edges: copy-on-write and in-place paths, guards
// and the borrow rule, failed trees, in-place overwrite and reserving insert,
// sealing and walks, and trees whose page bytes are damaged at random.
#include "tree_store/btree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "lumo/testing/btree_test_support.hpp"
#include "tree_store/table_tree.hpp"

namespace lumo {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::TreeHarness;

const NodeShape kText = text_table_shape();

// An absent key and a failed lookup both come back as empty bytes, so a stored empty value can't
// be told from a missing one. The guard is local and goes away on return, so the tree is not left
// borrowed for the next operation.
Bytes value_of(MutableTree& tree, std::string_view key) {
  auto got = tree.get(bytes_of(key));
  EXPECT_TRUE(got.has_value());
  if (!got || !*got) return {};
  return bytes((*got)->value());
}

TEST(BTree, FirstInsertMakesAPlaceholderRootThatTheCommitSeals) {
  TreeHarness h(kText);
  auto prev = h.tree().insert(bytes_of("k"), bytes_of("v"));
  ASSERT_TRUE(prev.has_value() && !prev->has_value());
  ASSERT_TRUE(h.tree().root().has_value());
  EXPECT_EQ(h.tree().root()->checksum, kPlaceholderChecksum);
  EXPECT_EQ(h.tree().root()->length, 1u);
  ASSERT_TRUE(h.commit().has_value());
  auto page = h.store().read_page(h.tree().root()->root);
  // The seal covers only the part of the page the node uses: 12 bytes beside the one-byte key and
  // the one-byte value, 14 in all. Hashing the whole page would give a different checksum.
  EXPECT_EQ(h.tree().root()->checksum, xxh3_128(page->bytes().first(12 + 1 + 1)));
  // A committed root is sealed again without reading anything.
  auto resealed = h.tree().seal_checksums();
  EXPECT_EQ(*resealed, h.committed_root());
}

TEST(BTree, CommittedNodesAreCopiedOnceAndFreshOnesEditedInPlace) {
  TreeHarness h(kText);
  // The values alone take 200 * 40 = 8000 bytes, so the tree needs several leaves under a branch.
  // The check for two freed pages below relies on that.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(h.tree().insert(bytes_of("key" + std::to_string(i)), Bytes(40, 1)).has_value());
  ASSERT_TRUE(h.commit().has_value());
  const TreeRoot before = *h.tree().root();

  auto prev = h.tree().insert(bytes_of("key7"), Bytes(40, 2));
  ASSERT_TRUE(prev.has_value() && prev->has_value());
  EXPECT_EQ(bytes((*prev)->value()), Bytes(40, 1));  // read from the old leaf
  // The guard borrows the tree, so it must go before the next insert, which would otherwise throw.
  prev->reset();
  const TreeRoot after_first = *h.tree().root();
  EXPECT_NE(after_first.root, before.root);
  // This is a copy of the list, so comparing it after the second insert shows whether that insert
  // added anything.
  const auto freed_once = h.freed();
  EXPECT_GE(freed_once.size(), 2u);  // the old leaf and every branch on its path
  EXPECT_NE(std::find(freed_once.begin(), freed_once.end(), before.root), freed_once.end());

  // The second change of the same leaf edits the fresh copy in place.
  auto again = h.tree().insert(bytes_of("key7"), Bytes(40, 3));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(bytes((*again)->value()), Bytes(40, 2));
  again->reset();
  // The new value is as long as the old one, so it fits where that stood. No node moves, the root
  // keeps its page, and nothing more is listed as freed.
  EXPECT_EQ(h.tree().root()->root, after_first.root);
  EXPECT_EQ(h.freed(), freed_once);
  EXPECT_EQ(h.tree().root()->length, 200u);
  EXPECT_EQ(value_of(h.tree(), "key7"), Bytes(40, 3));
}

TEST(BTree, LoneOversizedLeafGetsItsNeighbourInANewLeaf) {
  TreeHarness h(kText);
  // The value is big enough to crowd a leaf by itself. The keys on either side of "m" then try
  // both directions: "z" needs a new leaf to its right and "a" one to its left.
  ASSERT_TRUE(h.tree().insert(bytes_of("m"), Bytes(4096, 7)).has_value());
  ASSERT_TRUE(h.commit().has_value());
  const TreeRoot big = *h.tree().root();
  ASSERT_TRUE(h.tree().insert(bytes_of("z"), bytes_of("small")).has_value());
  ASSERT_TRUE(h.tree().insert(bytes_of("a"), bytes_of("small")).has_value());
  // The big leaf is still referenced with its committed checksum.
  auto root = h.store().read_page(h.tree().root()->root);
  BranchPageReader reader(root->bytes(), h.tree().root()->root, kText);
  bool found_big = false;
  // A branch with n keys has n + 1 children, hence `<=`: two separators mean children 0, 1 and 2.
  for (std::uint32_t i = 0; i <= reader.num_keys(); ++i)
    if (reader.child_page(i) == big.root) found_big = reader.child_checksum(i) == big.checksum;
  EXPECT_TRUE(found_big);
  // The committed leaf was never replaced, and a branch made since the commit is freed at once
  // when replaced, so neither reaches the list.
  EXPECT_TRUE(h.freed().empty());
  ASSERT_TRUE(h.commit().has_value());
  testing::check_tree(h.store(), kText, h.tree().root(), {});
}

TEST(BTree, InPlaceRemovalTakesEffectWhenTheGuardIsReleased) {
  TreeHarness h(kText);
  // About 40 * 60 = 2400 bytes of values stay in a single leaf, so the root is that leaf. It was
  // never committed, which is what allows removal in place.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(h.tree().insert(bytes_of("k" + std::to_string(i)), Bytes(60, 5)).has_value());
  const PageId leaf = h.tree().root()->root;
  auto removed = h.tree().remove(bytes_of("k3"));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_TRUE((*removed)->removes_on_release());
  EXPECT_EQ(bytes((*removed)->value()), Bytes(60, 5));
  EXPECT_EQ(h.tree().root()->root, leaf);
  // The count drops as soon as `remove` returns, while the entry's bytes stay readable through the
  // guard until it is released.
  EXPECT_EQ(h.tree().root()->length, 39u);
  // The guard borrows the tree: any other operation is a broken invariant.
  EXPECT_THROW((void)h.tree().insert(bytes_of("x"), bytes_of("y")), common::InvariantViolation);
  removed->reset();
  EXPECT_TRUE(value_of(h.tree(), "k3").empty());
  EXPECT_EQ(testing::all_entries(h.tree()).size(), 39u);
  ASSERT_TRUE(h.commit().has_value());
  testing::check_tree(h.store(), kText, h.tree().root(), {});
}

TEST(BTree, GuardsRangesAndWritableValuesBorrowTheTree) {
  TreeHarness h(NodeShape{TransactionIdWithPagination::kind(), std::nullopt});
  const auto key = TransactionIdWithPagination{1, 0}.encode();
  {
    auto reserved = h.tree().insert_reserved(key, 20);
    ASSERT_TRUE(reserved.has_value());
    // A reserved value starts out zeroed, so a caller that fills only part of it leaves zeros in
    // the rest.
    EXPECT_EQ(bytes(reserved->value()), Bytes(20, 0));
    // Sealing now would hash bytes that the holder of the reserved value may still change.
    EXPECT_THROW((void)h.tree().seal_checksums(), common::InvariantViolation);
    // These writes go straight into the leaf; the later `get` sees 0xAB without a second insert.
    // The block's end releases the borrow.
    std::fill(reserved->mem().begin(), reserved->mem().end(), 0xAB);
  }
  {
    auto range = h.tree().range(RangeBounds::all());
    ASSERT_TRUE(range.has_value());
    EXPECT_THROW((void)h.tree().remove(key), common::InvariantViolation);
  }
  auto got = h.tree().get(key);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(bytes((*got)->value()), Bytes(20, 0xAB));
  // Commit seals the tree, which a live guard forbids.
  got->reset();
  ASSERT_TRUE(h.commit().has_value());
  EXPECT_TRUE(h.tree().root().has_value());
}

TEST(BTree, OverwriteValueRewritesInPlaceWithoutAllocating) {
  TreeHarness h(NodeShape{AllocatorStateKey::kind(), std::nullopt});
  // 300 * 30 = 9000 bytes of values put branches above the leaves, so the overwrite has a path to
  // descend. Nothing is committed here, since every node on that path must be uncommitted.
  for (std::uint32_t r = 0; r < 300; ++r) {
    const auto key = AllocatorStateKey::for_region(r).encode();
    ASSERT_TRUE(h.tree().insert(key, Bytes(30, 0)).has_value());
  }
  const TreeRoot before = *h.tree().root();
  // `auto` copies the page set, and the tracker's lock is released at the end of the statement,
  // before the overwrites run.
  const auto tracked = h.tracker()->lock().value()->pages();
  const auto key = AllocatorStateKey::for_region(150).encode();
  ASSERT_TRUE(h.tree().overwrite_value(key, Bytes(30, 9)).has_value());
  // A shorter value must also shorten the recorded length: region 151 goes from 30 to 10 bytes and
  // must read back as exactly 10, with its neighbour 150 unharmed.
  ASSERT_TRUE(h.tree().overwrite_value(AllocatorStateKey::for_region(151).encode(), Bytes(10, 8)).has_value());
  EXPECT_EQ(h.tree().root()->root, before.root);
  EXPECT_EQ(h.tree().root()->length, before.length);
  EXPECT_EQ(h.tracker()->lock().value()->pages(), tracked);
  EXPECT_TRUE(h.freed().empty());
  EXPECT_EQ(bytes(h.tree().get(key)->value().value()), Bytes(30, 9));
  EXPECT_EQ(bytes(h.tree().get(AllocatorStateKey::for_region(151).encode())->value().value()), Bytes(10, 8));
  // A longer value breaks the caller's contract.
  EXPECT_THROW((void)h.tree().overwrite_value(key, Bytes(31, 1)), common::InvariantViolation);
}

TEST(BTree, AFailedChangeFailsTheTreeUntilAbort) {
  TreeHarness h(kText);
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(h.tree().insert(bytes_of("key" + std::to_string(i)), Bytes(50, 1)).has_value());
  ASSERT_TRUE(h.commit().has_value());
  // Damage one committed leaf (its type byte) the way a bad disk would.
  auto root = h.store().read_page(h.tree().root()->root);
  BranchPageReader reader(root->bytes(), h.tree().root()->root, kText);
  // Child 0 covers the lowest keys, and "key0" sorts first of all, so inserting it must read this
  // page. "key99" sorts last and descends elsewhere, so its error can only be the remembered one.
  const PageId victim = *reader.child_page(0);
  {
    auto page = h.store().write_page(victim);
    page->mem()[0] = 9;
  }
  auto first = h.tree().insert(bytes_of("key0"), bytes_of("v"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "DB corrupted: Page " + victim.to_string() + " corrupted. Unknown page type 9");
  // Changes elsewhere, and the commit's sealing, give the first error back.
  EXPECT_EQ(h.tree().insert(bytes_of("key99"), bytes_of("v")).error(), first.error());
  EXPECT_EQ(h.tree().seal_checksums().error(), first.error());
  ASSERT_TRUE(h.abort().has_value());
  EXPECT_FALSE(h.tree().failure().has_value());
}

TEST(BTree, WalkVisitsEveryPageOnceDepthFirst) {
  TreeHarness h(kText, 1024);
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(h.tree().insert(bytes_of("k" + std::to_string(i)), Bytes(20, 1)).has_value());
  ASSERT_TRUE(h.commit().has_value());
  std::vector<std::vector<PageId>> paths;
  // The span owns nothing, so each path is copied to outlast the callback. A path runs from the
  // root down to the page being visited.
  ASSERT_TRUE(ReadOnlyTree::walk_pages(h.store(), kText, h.tree().root()->root, [&](std::span<const PageId> path) {
                paths.emplace_back(path.begin(), path.end());
                return StoreResult<void>();
              }).has_value());
  const auto report = testing::check_tree(h.store(), kText, h.tree().root(), {});
  ASSERT_EQ(paths.size(), report.pages.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i].front(), h.tree().root()->root);
    EXPECT_EQ(paths[i].back(), report.pages[i]);  // the checker also visits pre-order
  }
  // Three levels mean a root, a branch and a leaf; a flatter tree would hardly test the
  // depth-first order.
  EXPECT_GE(std::max_element(paths.begin(), paths.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size(),
            3u);
}

// Seven entries fill a page. A leaf that overflows in a run of inserts in
// key order leaves the side the run has passed full; halving it would leave
// every such leaf half empty for good, and random inserts still split evenly.
TEST(BTree, LeafSplitsInARunOfInsertsLeavePassedLeavesFull) {
  constexpr int kEntries = 700;
  // Zero padding makes byte order equal number order, which the final comparison with `key(i)`
  // relies on. "k", five digits and the terminator take 7 of the 8 bytes.
  auto key = [](int i) {
    char text[8];
    std::snprintf(text, sizeof text, "k%05d", i);
    return std::string(text);
  };
  std::vector<int> ascending(kEntries);
  for (int i = 0; i < kEntries; ++i) ascending[i] = i;
  std::vector<int> descending(ascending.rbegin(), ascending.rend());
  // Every tenth key first, then the rest in order between them: the run
  // keeps meeting keys of an earlier pass.
  std::vector<int> between;
  // This puts in 70 keys, 0 to 690, before the other 630 fill the gaps.
  for (int i = 0; i < kEntries; i += 10) between.push_back(i);
  for (int i = 0; i < kEntries; ++i)
    if (i % 10 != 0) between.push_back(i);
  std::vector<int> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
  struct Case {
    const char* name;
    const std::vector<int>& order;
    // Full leaves need 700 / 7 = 100 pages, and 3 more are allowed: 103. An eighth entry splits a
    // leaf evenly into 4 and 4, so random order may take 700 / 4 + 3 = 178. Keys between earlier
    // ones get 1400 / 9 = 155.
    std::size_t most_pages;  // leaves and branches
  };
  const Case cases[] = {
      {"ascending", ascending, kEntries / 7 + 3},
      {"descending", descending, kEntries / 7 + 3},
      {"between earlier keys", between, kEntries * 2 / 9},
      {"random", shuffled, kEntries / 4 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeHarness h(kText);
    for (int i : c.order) ASSERT_TRUE(h.tree().insert(bytes_of(key(i)), Bytes(500, 1)).has_value());
    ASSERT_TRUE(h.commit().has_value());
    const auto report = testing::check_tree(h.store(), kText, h.tree().root(), {});
    EXPECT_EQ(report.entries, static_cast<std::uint64_t>(kEntries));
    EXPECT_LE(report.pages.size(), c.most_pages);
    const auto entries = testing::all_entries(h.tree());
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(entries[i].first, bytes(bytes_of(key(i))));
  }
}

// Random damage to committed pages gives errors or checksum mismatches:
// never a crash, a hang or a sanitizer report.
TEST(BTree, FlippedPageBytesGiveErrorsNeverCrashes) {
  // The fixed seed repeats the same sequence of numbers, so a failing round can be run again.
  std::mt19937_64 rng(2024);
  const int rounds = 60;
  for (int round = 0; round < rounds; ++round) {
    // Each round needs a fresh store, since the damage stays in the pages. Small pages spread the
    // entries over more nodes.
    TreeHarness h(kText, 1024);
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(h.tree().insert(bytes_of("k" + std::to_string(rng() % 1000)), Bytes(rng() % 80, 1)).has_value());
    ASSERT_TRUE(h.commit().has_value());
    const auto pages = testing::check_tree(h.store(), kText, h.tree().root(), {}).pages;
    // The bound is drawn again before each pass. The first pass always runs and a seventh never
    // does, so a round makes 1 to 6 changes.
    for (int flip = 0; flip < 1 + static_cast<int>(rng() % 6); ++flip) {
      auto page = h.store().write_page(pages[rng() % pages.size()]);
      // Staying within the first 200 bytes keeps the damage near the type byte at offset 0 instead
      // of spending it on a page's unused tail.
      const std::size_t at = rng() % std::min<std::size_t>(page->size(), 200);
      // The mask is 1 to 255, never 0, so each change really alters the byte, though a later one
      // may undo it.
      page->mem()[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    const TreeRoot root = *h.tree().root();
    // Only the call itself must succeed. What it found is not asserted, because changes can cancel
    // out or land outside the hashed bytes.
    auto ok = ReadOnlyTree::check_checksums(h.store(), kText, root.root, root.checksum);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    (void)ReadOnlyTree::walk_pages(h.store(), kText, root.root,
                                   [](std::span<const PageId>) { return StoreResult<void>(); });
    {
      auto range = h.tree().range(RangeBounds::all());
      if (range) {
        // At most 400 entries went in, so the cap leaves ample room while still ending a scan that
        // damaged links keep going.
        for (int steps = 0; steps < 100000; ++steps) {
          auto next = range->next();
          if (!next || !*next) break;
        }
      }
    }
    // Once the tree has failed, further changes only repeat the first error, so the round ends.
    // Results are dropped at the end of each statement, so no guard is still borrowing the tree at
    // the next one.
    for (int op = 0; op < 50 && !h.tree().failure(); ++op) {
      const std::string key = "k" + std::to_string(rng() % 1000);
      if (rng() % 2) {
        (void)h.tree().insert(bytes_of(key), Bytes(rng() % 80, 2));
      } else {
        (void)h.tree().remove(bytes_of(key));
      }
      (void)h.tree().get(bytes_of(key));
    }
  }
}

}  // namespace
}  // namespace lumo
