// Model-based tests: random inserts, replaces and removes on three key kinds,
// compared with a std::map after every commit, each commit followed by the
// structural check and checksum verification; ranges at random bounds; and
// extraction against the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "lumo/testing/btree_test_support.hpp"

namespace lumo {
namespace {

using testing::Bytes;
using testing::TreeHarness;

// Drives a tree and a std::map through the same random changes and requires them to agree.
// Generators make keys and values from a seeded engine, so a failing seed can be replayed, and
// expect_matches() compares the full contents and checks the structure. The change tests keep two
// models, the last committed state and the current one, so that an abort can be checked by going
// back to the former. The remaining tests compare range walks and extraction with what the map
// yields for the same bounds.
bool full_run() {
  const char* full = std::getenv("ZENDRA_FULL");
  return full != nullptr && std::string(full) == "1";
}

struct KeySpace {
  const char* name;
  NodeShape shape;
  // Draws one key in encoded form, ready to be passed to the tree and to the model.
  Bytes (*random_key)(std::mt19937_64&);
};

// Orders model keys with the tree's own compare.
struct ByKind {
  KeyCompare compare;
  // The model must sort exactly as the tree does, since expect_matches() walks both in step. A
  // plain byte order could differ from the order of an encoded key kind.
  bool operator()(const Bytes& a, const Bytes& b) const { return compare(a, b) == KeyOrder::Less; }
};
using Model = std::map<Bytes, Bytes, ByKind>;

Bytes text_key(std::mt19937_64& rng) {
  static const char alphabet[] = "abcdefgh\xC3\xA9";
  Bytes key;
  // Lengths run from 0 to 9 characters, so the empty key occurs too, in about one draw of ten.
  const std::size_t len = rng() % 10;
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t c = rng() % 9;
    // Both bytes of the two-byte UTF-8 character are added together, so the key is never cut in
    // the middle of a character.
    if (c == 8) {
      key.push_back(0xC3);
      key.push_back(0xA9);
    } else {
      key.push_back(static_cast<std::uint8_t>(alphabet[c]));
    }
  }
  return key;
}

Bytes allocator_key(std::mt19937_64& rng) {
  const std::uint64_t r = rng() % 1000;
  AllocatorStateKey key = AllocatorStateKey::for_region(static_cast<std::uint32_t>(rng() % 3000));
  // Each of the two other tags turns up about once in a thousand draws; the remaining draws give
  // one of 3000 region keys.
  if (r == 0) key = AllocatorStateKey{AllocatorStateKey::Tag::RegionTracker};
  if (r == 1) key = AllocatorStateKey{AllocatorStateKey::Tag::TransactionId};
  auto e = key.encode();
  return Bytes(e.begin(), e.end());
}

Bytes pagination_key(std::mt19937_64& rng) {
  // Braces fix the order of the two draws, so a seed gives the same keys with any compiler. There
  // are 400 * 8 = 3200 possible keys, few enough for replacements to be common.
  auto e = TransactionIdWithPagination{rng() % 400, rng() % 8}.encode();
  return Bytes(e.begin(), e.end());
}

// The order matters: tests pick a kind by its position, and the parameters 0 to 2 of RandomChanges
// index this list. The names become part of test names, so they hold letters only.
std::vector<KeySpace> key_spaces() {
  return {{"text", {TextCodec::kind(), std::nullopt}, &text_key},
          {"AllocatorStateKey", {AllocatorStateKey::kind(), std::nullopt}, &allocator_key},
          {"TransactionIdWithPagination", {TransactionIdWithPagination::kind(), std::nullopt}, &pagination_key}};
}

// Of 100 draws about 85 give 0 to 119 bytes, 12 give 500 to 1999 and 3 give 4000 to 12999. Empty
// values are therefore covered as well.
Bytes random_value(std::mt19937_64& rng) {
  const std::uint64_t r = rng() % 100;
  // Mostly small values, some near a page, a few of several pages.
  std::size_t len = r < 85 ? rng() % 120 : (r < 97 ? 500 + rng() % 1500 : 4000 + rng() % 9000);
  Bytes v(len);
  for (auto& x : v) x = static_cast<std::uint8_t>(rng());
  return v;
}

void expect_matches(TreeHarness& h, const KeySpace& space, const Model& model) {
  auto report = testing::check_tree(h.store(), space.shape, h.tree().root(), h.freed());
  // A fatal assertion leaves only the function it is in, so failures recorded by check_tree() must
  // be looked for here, and callers have to do the same after this function.
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(report.entries, model.size());
  const auto entries = testing::all_entries(h.tree());
  // The sizes are compared first because the loop below advances the model's iterator without
  // testing for its end.
  ASSERT_EQ(entries.size(), model.size());
  auto it = model.begin();
  for (const auto& [k, v] : entries) {
    ASSERT_EQ(k, it->first);
    ASSERT_EQ(v, it->second);
    ++it;
  }
}

// 50 seeds per key kind; 200,000 changes per kind with ZENDRA_FULL=1.
class RandomChanges : public ::testing::TestWithParam<int> {};

TEST_P(RandomChanges, MatchAMapAfterEveryCommit) {
  const int seeds = 50;
  const int ops_per_seed = full_run() ? 4000 : 1000;
  {
    const KeySpace space = key_spaces()[static_cast<std::size_t>(GetParam())];
    for (int seed = 0; seed < seeds; ++seed) {
      SCOPED_TRACE(std::string(space.name) + " seed " + std::to_string(seed));
      // The engine depends on the seed number alone, so the seed named in a failure is enough to
      // repeat its operations.
      std::mt19937_64 rng(static_cast<std::uint64_t>(seed) * 7919 + 17);
      // Seeds 0, 3, 6 and so on use the larger page; the small pages of the others hold fewer
      // entries, which makes splits and merges more frequent.
      const std::uint32_t page_size = seed % 3 == 0 ? 4096 : 1024;
      TreeHarness h(space.shape, page_size);
      Model committed(ByKind{space.shape.key.compare});
      Model model = committed;
      for (int op = 0; op < ops_per_seed; ++op) {
        const std::uint64_t r = rng() % 100;
        // The mix is 60 percent inserts, 35 percent removals, 2 percent aborts and 3 percent
        // commits, so a commit covers about 33 operations on average.
        if (r < 60) {
          Bytes key = space.random_key(rng);
          Bytes value = random_value(rng);
          auto prev = h.tree().insert(key, value);
          ASSERT_TRUE(prev.has_value()) << prev.error().text();
          auto found = model.find(key);
          ASSERT_EQ(prev->has_value(), found != model.end());
          if (*prev) {
            // The old value is compared before the model is updated, since found points at the
            // very entry that the assignment below overwrites.
            ASSERT_EQ(testing::bytes((*prev)->value()), found->second);
          }
          model[key] = value;
        } else if (r < 95) {
          Bytes key = space.random_key(rng);
          // About two of three removals aim at a stored key; the others use a random key and so
          // also cover removing what is absent.
          if (!model.empty() && rng() % 3 != 0) {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            key = it->first;
          }
          // The returned guard may hold the removal back until it is released, so it is confined
          // to this branch and gone before the next operation touches the tree.
          auto removed = h.tree().remove(key);
          ASSERT_TRUE(removed.has_value()) << removed.error().text();
          auto found = model.find(key);
          ASSERT_EQ(removed->has_value(), found != model.end());
          if (*removed) {
            ASSERT_EQ(testing::bytes((*removed)->value()), found->second);
            model.erase(found);
          }
        } else if (r < 97) {
          // An aborted transaction leaves the last commit as it was.
          ASSERT_TRUE(h.abort().has_value());
          model = committed;
          expect_matches(h, space, model);
        } else {
          // The contents are checked before the commit too, so a fault in the uncommitted tree is
          // told apart from one brought in by committing.
          expect_matches(h, space, model);
          ASSERT_FALSE(::testing::Test::HasFailure());
          ASSERT_TRUE(h.commit().has_value());
          committed = model;
          // A tree without entries has no root at all, which is why the checksum check below is
          // conditional.
          ASSERT_EQ(h.tree().root().has_value(), !model.empty());
          if (h.tree().root()) {
            auto ok =
                ReadOnlyTree::check_checksums(h.store(), space.shape, h.tree().root()->root, h.tree().root()->checksum);
            ASSERT_TRUE(ok.has_value() && *ok) << "checksums do not verify after a commit";
          }
          expect_matches(h, space, model);
        }
        // Stopping at the first failing operation keeps its number in the message and spares the
        // later ones, which would fail in its wake.
        ASSERT_FALSE(::testing::Test::HasFailure()) << "op " << op;
      }
      expect_matches(h, space, model);
      ASSERT_TRUE(h.commit().has_value());
    }
  }
}

// The parameter is a position in key_spaces(), and the lambda turns it into the kind's name for
// the test listing.
INSTANTIATE_TEST_SUITE_P(BTreeModel, RandomChanges, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(key_spaces()[info.param].name); });

// Runs of inserts in ascending or descending key order from random places,
// stepping over keys of earlier runs, with replacements, removals inside a
// run, aborts and commits between them: an insert that goes straight to the
// leaf of the previous one must land where a search from the root would.
TEST(BTreeModel, RunsOfInsertsInKeyOrderMatchAMap) {
  const KeySpace space = key_spaces()[0];
  const int seeds = full_run() ? 40 : 10;
  for (int seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed) * 104729 + 3);
    TreeHarness h(space.shape, seed % 2 == 0 ? 4096 : 1024);
    Model committed(ByKind{space.shape.key.compare});
    Model model = committed;
    // Zero padding makes text order equal number order: 42 becomes k00042, which sorts before
    // k00100. A run reaches at most 2999 + 79 * 3 = 3236, so five digits suffice.
    auto key = [](int i) {
      char text[8];
      std::snprintf(text, sizeof text, "k%05d", i);
      return Bytes(text, text + 6);
    };
    for (int run = 0; run < 150; ++run) {
      int at = static_cast<int>(rng() % 3000);
      const int step = (rng() % 2 == 0 ? 1 : -1) * static_cast<int>(1 + rng() % 3);
      const int length = static_cast<int>(1 + rng() % 80);
      // A descending run stops below zero: from 4 with step -3 it inserts 4 and 1, then ends at
      // -2.
      for (int i = 0; i < length && at >= 0; ++i, at += step) {
        if (rng() % 25 == 0) {
          // A removal next to the run, which may merge the leaf it is in.
          const Bytes gone = key(std::max(0, at - step));
          auto removed = h.tree().remove(gone);
          ASSERT_TRUE(removed.has_value()) << removed.error().text();
          // The count returned by erase updates the model and at the same time tells whether the
          // key was there.
          ASSERT_EQ(removed->has_value(), model.erase(gone) == 1);
        }
        const Bytes k = key(at);
        Bytes value = random_value(rng);
        auto prev = h.tree().insert(k, value);
        ASSERT_TRUE(prev.has_value()) << prev.error().text();
        auto found = model.find(k);
        ASSERT_EQ(prev->has_value(), found != model.end());
        if (*prev) {
          ASSERT_EQ(testing::bytes((*prev)->value()), found->second);
        }
        model[k] = std::move(value);
      }
      // One run in ten is followed by an abort and three by a commit. After the other six the
      // changes stay open, so an abort can undo several runs at once.
      const std::uint64_t r = rng() % 10;
      if (r == 0) {
        ASSERT_TRUE(h.abort().has_value());
        model = committed;
      } else if (r < 4) {
        ASSERT_TRUE(h.commit().has_value());
        committed = model;
      }
      expect_matches(h, space, model);
      ASSERT_FALSE(::testing::Test::HasFailure()) << "run " << run;
    }
    ASSERT_TRUE(h.commit().has_value());
    expect_matches(h, space, model);
  }
}

// Ranges of every bound form against the model, at bounds equal to stored
// keys, to separators, in gaps and beyond both ends.
TEST(BTreeModel, RangesMatchTheModelAtRandomBounds) {
  for (const KeySpace& space : key_spaces()) {
    SCOPED_TRACE(space.name);
    std::mt19937_64 rng(99);
    TreeHarness h(space.shape, 1024);
    Model model(ByKind{space.shape.key.compare});
    for (int i = 0; i < 1500; ++i) {
      Bytes key = space.random_key(rng);
      // Parentheses give a length of 0 to 59 bytes all holding the low byte of i; braces would
      // make a list of two bytes.
      Bytes value(rng() % 60, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(h.tree().insert(key, value).has_value());
      model[key] = value;
    }
    ASSERT_TRUE(h.commit().has_value());
    const auto report = testing::check_tree(h.store(), space.shape, h.tree().root(), {});
    // Without enough separators, the bounds picked below would rarely put the two ends of a range
    // in different subtrees.
    ASSERT_GT(report.separators.size(), 3u) << "the tree should have several levels of branches";
    std::vector<Bytes> candidates = report.separators;
    for (const auto& [k, v] : model) candidates.push_back(k);
    // Three draws in ten give a separator, where a descent has to choose the correct side, three
    // give a separator or stored key, one each the first and last key, and two a random key.
    auto pick = [&]() -> Bytes {
      const std::uint64_t r = rng() % 10;
      if (r < 3) return report.separators[rng() % report.separators.size()];
      if (r < 6) return candidates[rng() % candidates.size()];
      if (r == 6) return model.begin()->first;
      if (r == 7) return std::prev(model.end())->first;
      return space.random_key(rng);  // gaps and beyond the ends
    };
    for (int round = 0; round < 2000; ++round) {
      const int form = static_cast<int>(rng() % 4);
      RangeBounds bounds;
      std::vector<Bytes> want;
      if (form == 0) {
        bounds = RangeBounds::all();
        for (const auto& [k, v] : model) want.push_back(k);
      } else if (form == 1) {
        const Bytes end = pick();
        bounds = RangeBounds::up_to(end);
        // lower_bound() stops at the first key not below the end, so a stored key equal to the end
        // is left out, as up_to() requires.
        for (auto it = model.begin(); it != model.lower_bound(end); ++it) want.push_back(it->first);
      } else {
        // The two picks are not sorted, so start may lie after end. No key then passes both tests
        // below, and the tree has to return an empty range as well.
        const Bytes start = pick(), end = pick();
        const bool included = form == 3;
        bounds = RangeBounds::between(start, end, included);
        const ByKind less{space.shape.key.compare};
        for (const auto& [k, v] : model) {
          if (less(k, start)) continue;
          // Without an order test for equality, !less(end, k) lets the key equal to the end
          // through, since larger keys fail it.
          if (less(k, end) || (included && !less(end, k))) want.push_back(k);
        }
      }
      auto range = h.tree().range(bounds);
      ASSERT_TRUE(range.has_value()) << range.error().text();
      std::vector<Bytes> got;
      while (true) {
        auto next = range->next();
        ASSERT_TRUE(next.has_value()) << next.error().text();
        if (!*next) break;
        // The key is copied out because the entry, with its reference to the leaf, is gone after
        // this turn.
        got.push_back(testing::bytes((*next)->key()));
      }
      ASSERT_EQ(got, want) << "round " << round << " form " << form;
      // An exhausted range stays exhausted.
      auto again = range->next();
      ASSERT_TRUE(again.has_value() && !again->has_value());
    }
  }
}

TEST(BTreeModel, ExtractionRemovesEntriesBelowTheBoundInOrder) {
  const KeySpace space = key_spaces()[2];
  std::mt19937_64 rng(5);
  TreeHarness h(space.shape, 1024);
  Model model(ByKind{space.shape.key.compare});
  for (int i = 0; i < 800; ++i) {
    Bytes key = space.random_key(rng);
    Bytes value(8 + rng() % 40, 1);
    ASSERT_TRUE(h.tree().insert(key, value).has_value());
    model[key] = value;
  }
  ASSERT_TRUE(h.commit().has_value());
  // The bounds rise, and each pass works on what the earlier ones left. Going from 50 to 51 takes
  // out a narrow slice, while 401 exceeds 399, the largest first number drawn.
  for (std::uint64_t bound : {50u, 51u, 200u, 401u}) {
    const auto end = TransactionIdWithPagination{bound, 0}.encode();
    std::vector<Bytes> got;
    {
      // The extraction lives in its own block, so it has ended before the tree is checked and
      // committed below.
      auto extract = h.tree().extract_up_to(end);
      ASSERT_TRUE(extract.has_value());
      while (true) {
        auto next = extract->next();
        ASSERT_TRUE(next.has_value()) << next.error().text();
        if (!*next) break;
        got.push_back(testing::bytes((*next)->key()));
      }
      // The explicit release returns a result that can be asserted.
      ASSERT_TRUE(extract->release().has_value());
    }
    std::vector<Bytes> want;
    const Bytes end_key(end.begin(), end.end());
    // Erasing returns the following iterator, so the loop needs no increment. The bound is looked
    // up anew on each turn and is never erased itself, being outside the extracted part.
    for (auto it = model.begin(); it != model.lower_bound(end_key);) {
      want.push_back(it->first);
      it = model.erase(it);
    }
    ASSERT_EQ(got, want) << "bound " << bound;
    // The remaining entries are compared both before and after the commit, so neither the removal
    // nor the commit may disturb what lies past the bound.
    expect_matches(h, space, model);
    ASSERT_TRUE(h.commit().has_value());
    expect_matches(h, space, model);
  }
}

}  // namespace
}  // namespace lumo
