// Node formats: golden bytes, reader damage texts, child search, checksums
// and in-place leaf edits against fresh builds.
#include "tree_store/btree_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace lumo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns an owning copy, while `ByteView` only borrows. Tests that pass the bytes on as views
// therefore keep the vector in a local for as long as the views are used.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// No key width selects the text codec, whose compare also checks UTF-8. A fixed width selects a
// plain compare by unsigned bytes, which never answers `Damaged`. The final cast relies on
// `KeyOrder` using -1, 0 and 1 for less, equal and greater.
NodeShape shape_of(std::optional<std::uint32_t> kw, std::optional<std::uint32_t> vw) {
  KeyKind kind = kw ? KeyKind{kw,
                              [](ByteView q, ByteView s) {
                                const int c = std::lexicographical_compare(q.begin(), q.end(), s.begin(), s.end())
                                                  ? -1
                                                  : (std::equal(q.begin(), q.end(), s.begin(), s.end()) ? 0 : 1);
                                return static_cast<KeyOrder>(c);
                              },
                              "is damaged"}
                    : TextCodec::kind();
  return NodeShape{kind, vw};
}

// Pages start as stale bytes: the writers must write every byte themselves.
constexpr std::uint8_t kStale = 0xAB;

// `size` must hold the whole node. The buffer starts as `kStale`, so a byte the writer skipped
// shows up as 0xAB in later comparisons.
Bytes build_leaf(const NodeShape& shape, const std::vector<std::pair<Bytes, Bytes>>& entries, std::size_t size = 4096) {
  Bytes page(size, kStale);
  std::vector<KeyValue> pairs;
  // The binding is by reference on purpose: `pairs` holds views into `entries`, and a copied `k`
  // or `v` would die at the end of each pass and leave them dangling.
  for (const auto& [k, v] : entries) pairs.push_back({k, v});
  write_leaf(page, shape, pairs);
  return page;
}

// The length comes from the node's own count and offsets, so this suits intact leaves only:
// `.value()` is taken without looking for an error first.
std::size_t used_of(const Bytes& page, const NodeShape& shape) {
  return LeafPageReader(page, PageId{}, shape).total_length().value();
}

// `expected` lists the used bytes only; the test checks the rest of the page for zeros separately.
struct LeafGolden {
  const char* name;
  std::optional<std::uint32_t> kw, vw;
  std::vector<std::pair<std::string, std::string>> entries;
  Bytes expected;
};

// In the first case the header takes 4 bytes and the two offset arrays 8 each, so keys start at
// 20. "ab" ends at 22 and "c" at 23, "xyz" ends at 26, and the empty value repeats 26. A fixed
// width drops its array, so with fixed keys the key bytes start at 12 and the values end at 19 and
// 20.
TEST(NodeFormat, LeafGoldenBytesInAllWidthCombinations) {
  const std::vector<LeafGolden> cases = {
      {"variable keys, variable values",
       std::nullopt,
       std::nullopt,
       {{"ab", "xyz"}, {"c", ""}},
       {1, 0, 2, 0, 22, 0, 0, 0, 23, 0, 0, 0, 26, 0, 0, 0, 26, 0, 0, 0, 'a', 'b', 'c', 'x', 'y', 'z'}},
      {"fixed keys, variable values", 2, std::nullopt, {{"ab", "xyz"}, {"cd", "q"}}, {1,   0,   2,   0,   19,  0,   0,
                                                                                      0,   20,  0,   0,   0,   'a', 'b',
                                                                                      'c', 'd', 'x', 'y', 'z', 'q'}},
      {"variable keys, fixed values",
       std::nullopt,
       1,
       {{"ab", "x"}, {"c", "y"}},
       {1, 0, 2, 0, 14, 0, 0, 0, 15, 0, 0, 0, 'a', 'b', 'c', 'x', 'y'}},
      {"fixed keys, fixed values", 2, 1, {{"ab", "x"}, {"cd", "y"}}, {1, 0, 2, 0, 'a', 'b', 'c', 'd', 'x', 'y'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeShape shape = shape_of(c.kw, c.vw);
    std::vector<std::pair<Bytes, Bytes>> entries;
    for (const auto& [k, v] : c.entries) entries.emplace_back(b(k), b(v));
    const Bytes page = build_leaf(shape, entries, 64);
    ASSERT_EQ(used_of(page, shape), c.expected.size());
    EXPECT_EQ(Bytes(page.begin(), page.begin() + static_cast<long>(c.expected.size())), c.expected);
    // The page held 0xAB before the write, so zeros here prove that the writer cleared the tail
    // itself.
    EXPECT_TRUE(
        std::all_of(page.begin() + static_cast<long>(c.expected.size()), page.end(), [](auto x) { return x == 0; }));
    LeafPageReader reader(page, PageId{}, shape);
    ASSERT_EQ(reader.num_pairs(), entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      auto e = reader.entry(i);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(Bytes(e->first.begin(), e->first.end()), entries[i].first);
      EXPECT_EQ(Bytes(e->second.begin(), e->second.end()), entries[i].second);
    }
    // Index 2 is one past the last pair. `entry` refuses it, while `value_start` accepts i = n and
    // answers with the used length.
    EXPECT_FALSE(reader.entry(2).has_value());
    EXPECT_EQ(reader.value_start(2), c.expected.size());
  }
}

// With one key, the checksums fill 8 to 39 and the child ids 40 to 55. A variable key then needs
// its end offset at 56, so "m" sits at 60 and ends at 61. A 16-byte fixed key starts at 56 and
// ends at 72.
TEST(NodeFormat, BranchGoldenBytesForBothKeyKinds) {
  const PageId left{0, 7, 0}, right{3, 5, 2};
  const PageChecksum c0{0x1122334455667788ull, 0x99}, c1 = kPlaceholderChecksum;
  struct Case {
    std::optional<std::uint32_t> kw;
    std::string key;
    std::size_t used;
  };
  for (const Case& c : {Case{std::nullopt, "m", 61}, Case{16, std::string(16, 'k'), 72}}) {
    // A branch stores no values, so both value widths must give the same bytes.
    for (std::optional<std::uint32_t> vw : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{4}}) {
      const NodeShape shape = shape_of(c.kw, vw);
      Bytes page(128, kStale);
      const Bytes key = b(c.key);
      const std::vector<ChildRef> children = {{left, c0}, {right, c1}};
      const std::vector<ByteView> keys = {key};
      write_branch(page, shape, children, keys);
      Bytes expected(c.used, 0);
      expected[0] = 2;
      expected[2] = 1;
      store_u128(expected, 8, c0);
      store_u128(expected, 24, c1);
      store_u64(expected, 40, 7);
      // `PageId{3, 5, 2}` packs its second field into the low bits, its first from bit 20 and its
      // third from bit 59. `left`, with only the second field set, packs to plain 7.
      store_u64(expected, 48, 5ull | (3ull << 20) | (2ull << 59));
      std::size_t key_at = 56;
      if (!c.kw) {
        store_u32(expected, 56, 61);
        key_at = 60;
      }
      std::copy(key.begin(), key.end(), expected.begin() + static_cast<long>(key_at));
      EXPECT_EQ(Bytes(page.begin(), page.begin() + static_cast<long>(c.used)), expected);
      EXPECT_TRUE(std::all_of(page.begin() + static_cast<long>(c.used), page.end(), [](auto x) { return x == 0; }));
      BranchPageReader reader(page, PageId{}, shape);
      EXPECT_EQ(reader.child_page(1), right);
      // Three old entries go in for a node of two children, so the test also shows that
      // `child_pages` shrinks the vector instead of only overwriting its front.
      std::vector<PageId> ids = {right, right, right};
      ASSERT_TRUE(reader.child_pages(ids).has_value());
      EXPECT_EQ(ids, (std::vector<PageId>{left, right}));
      EXPECT_EQ(reader.child_checksum(0), c0);
      EXPECT_FALSE(reader.child_page(2).has_value());
      EXPECT_EQ(branch_page_hash(page, PageId{}, shape).value(), xxh3_128(ByteView(page).first(c.used)));
    }
  }
}

// A separator is the inclusive upper bound of the child to its left. "d" equals key 1 and goes to
// child 1, "e" goes to child 2, and "g" is above the last key and goes to child 3. Each child's
// page number is its index plus one, so a right index paired with a wrong page id is noticed.
TEST(NodeFormat, ChildSearchFollowsTheSeparatorRule) {
  const NodeShape shape = shape_of(std::nullopt, std::nullopt);
  Bytes page(256, 0);
  const Bytes k0 = b("b"), k1 = b("d"), k2 = b("f");
  const std::vector<ChildRef> children = {
      {PageId{0, 1, 0}, {}}, {PageId{0, 2, 0}, {}}, {PageId{0, 3, 0}, {}}, {PageId{0, 4, 0}, {}}};
  const std::vector<ByteView> keys = {k0, k1, k2};
  write_branch(page, shape, children, keys);
  BranchPageReader reader(page, PageId{}, shape);
  const std::vector<std::pair<std::string, std::uint32_t>> probes = {{"a", 0}, {"b", 0}, {"c", 1}, {"d", 1}, {"e", 2},
                                                                     {"f", 2}, {"g", 3}, {"", 0},  {"zz", 3}};
  for (const auto& [q, want] : probes) {
    auto r = reader.child_for_key(b(q));
    ASSERT_TRUE(r.has_value()) << q;
    EXPECT_EQ(r->first, want) << q;
    EXPECT_EQ(r->second, (PageId{0, want + 1, 0})) << q;
  }
}

TEST(NodeFormat, ChecksumCoversUsedBytesOnly) {
  const NodeShape shape = shape_of(std::nullopt, std::nullopt);
  Bytes page = build_leaf(shape, {{b("key"), b("value")}}, 64);
  const std::size_t used = used_of(page, shape);
  // One pair with variable key and value needs a 4-byte header and two 4-byte end offsets, 12
  // bytes, before the 3 key bytes and 5 value bytes.
  EXPECT_EQ(used, 12u + 3 + 5);
  const PageChecksum base = leaf_page_hash(page, PageId{}, shape).value();
  EXPECT_EQ(base, xxh3_128(ByteView(page).first(used)));
  // `page[used]` is the first byte past the last value, so changing it must leave the checksum
  // alone.
  page[used] ^= 0xFF;
  EXPECT_EQ(leaf_page_hash(page, PageId{}, shape).value(), base);
  // Readers ignore byte 1, but it lies inside the used length, so the checksum still covers it.
  page[1] ^= 0x01;
  EXPECT_NE(leaf_page_hash(page, PageId{}, shape).value(), base);
}

// The check of a node read from the file: its checksum against the one its
// reference records, and then (text keys) every stored key once.
TEST(NodeFormat, NodeCheckComparesTheChecksumAndChecksTextKeysOnce) {
  const PageId id{0, 17, 0};
  const NodeShape text = shape_of(std::nullopt, std::nullopt);
  const Bytes good = build_leaf(text, {{b("a"), b("1")}, {b("b"), b("2")}}, 64);
  // 0xFF cannot occur in valid UTF-8. The checksum is later computed over these same bytes and
  // matches, which leaves the key check as the only thing that can fail.
  const Bytes bad_key = build_leaf(text, {{b("a"), b("1")}, {Bytes{'b', 0xFF}, b("2")}}, 64);
  Bytes branch(128, 0);
  const std::vector<ChildRef> children{{PageId{0, 1, 0}, PageChecksum{1, 2}}, {PageId{0, 2, 0}, PageChecksum{3, 4}}};
  const Bytes separator{'m', 0xC3};  // a cut two-byte sequence
  const std::vector<ByteView> keys{separator};
  write_branch(branch, text, children, keys);
  struct Case {
    const char* name;
    // A reference to one of the pages above, which must outlive `cases`.
    const Bytes& page;
    bool leaf;
    bool right_checksum;
    std::string text;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"intact leaf", good, true, true, ""},
      {"leaf with another checksum", good, true, false,
       "DB corrupted: Page r0.17/0 corrupted. Checksum does not match the one its reference records"},
      {"leaf with a key that is not UTF-8", bad_key, true, true,
       "DB corrupted: Page r0.17/0 corrupted. Stored key is not valid UTF-8"},
      {"branch with a key that is not UTF-8", branch, false, true,
       "DB corrupted: Page r0.17/0 corrupted. Stored key is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageChecksum sum = c.leaf ? leaf_page_hash(c.page, id, text).value() : branch_page_hash(c.page, id, text).value();
    // One flipped bit is enough to make the recorded checksum differ from the page's.
    if (!c.right_checksum) sum.low ^= 1;
    // `NodeCheck` keeps a reference to the shape, not a copy, so `text` has to outlive the check.
    const NodeCheck check(id, sum, text);
    ASSERT_NE(check.get(), nullptr);
    auto verified = check.verify(c.page);
    if (c.text.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error().text();
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().text(), c.text);
    }
  }
  // A node this transaction wrote carries the placeholder: nothing to check.
  EXPECT_EQ(NodeCheck(id, kPlaceholderChecksum, text).get(), nullptr);
  // The child form reads the checksum its parent's slot records when asked,
  // not when made; a placeholder there does not apply.
  {
    const PageChecksum sum = leaf_page_hash(good, id, text).value();
    Bytes parent(128, 0);
    // The separator is the damaged one from above. That does no harm here, because `of_child` only
    // takes the address of a checksum slot and the bytes verified are the child's.
    write_branch(parent, text, std::vector<ChildRef>{{PageId{0, 1, 0}, PageChecksum{1, 2}}, {id, sum}}, keys);
    const BranchPageReader reader(parent, PageId{0, 3, 0}, text);
    // The check holds a pointer to slot 1, at byte 8 + 16 = 24 of `parent`. The buffer must stay
    // where it is while `child` is in use.
    const NodeCheck child = NodeCheck::of_child(id, reader, 1, text);
    EXPECT_TRUE(child.applies());
    EXPECT_TRUE(child.verify(good).has_value());
    // Changing the slot after `child` was made is the point: the same object must now compare
    // against the new value.
    store_u128(parent, 8 + 16, PageChecksum{sum.low ^ 1, sum.high});
    EXPECT_FALSE(child.verify(good).has_value());
    store_u128(parent, 8 + 16, kPlaceholderChecksum);
    // `applies` is the test that counts for the child form. `get` returns null only for a check
    // made from a checksum passed in directly, so here it would still return the check.
    EXPECT_FALSE(child.applies());
  }
  // After the check the trees compare without looking at UTF-8 again.
  EXPECT_EQ(text.for_checked_pages().key.compare(b("b"), Bytes{'b', 0xFF}), KeyOrder::Less);
  // The ordinary compare still examines the stored key, its second argument, and reports the
  // damage instead of an order.
  EXPECT_EQ(text.key.compare(b("b"), Bytes{'b', 0xFF}), KeyOrder::Damaged);
}

TEST(NodeFormat, DamagedNodesGiveTheirCorruptedTexts) {
  const PageId id{0, 17, 0};
  const NodeShape var = shape_of(std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    Bytes page;
    bool leaf;
    NodeShape shape;
    std::string text;
  };
  Bytes zero_leaf(32, 0);
  zero_leaf[0] = 1;
  Bytes far_leaf = build_leaf(var, {{b("k"), b("v")}}, 32);
  // With one pair the key's end offset is at 4 and the value's at 8, so this changes the end of
  // the last value and with it the used length.
  store_u32(far_leaf, 8, 1000);  // value end offset beyond the buffer
  Bytes cut_leaf(8, 0);
  cut_leaf[0] = 1;
  // Three pairs need key ends at 4 to 15 and value ends at 16 to 27, but the page stops at 8. The
  // expected text names pair 2 because the used length depends on the last pair.
  cut_leaf[2] = 3;  // three entries claimed, offsets cut off
  Bytes zero_branch(64, 0);
  zero_branch[0] = 2;
  Bytes short_branch(40, 0);
  short_branch[0] = 2;
  // One key puts its end offset at 32 + 24 = 56, well past the 40 bytes this page has.
  short_branch[2] = 1;
  Bytes far_branch(64, 0);
  far_branch[0] = 2;
  far_branch[2] = 1;
  // The offset slot itself, bytes 56 to 59, is inside the 64-byte page; only the end it records is
  // not. That is why this case has a different text from `short_branch`.
  store_u32(far_branch, 56, 500);
  const std::vector<Case> cases = {
      {"leaf count zero", zero_leaf, true, var, "DB corrupted: Leaf page r0.17/0 corrupted. Number of pairs is zero"},
      {"leaf end offset beyond buffer", far_leaf, true, var,
       "DB corrupted: Leaf page r0.17/0 corrupted. Last offset 1000 beyond end of data 32"},
      {"leaf offsets cut off", cut_leaf, true, var,
       "DB corrupted: Leaf page r0.17/0 corrupted. Couldn't find offset for pair 2"},
      {"branch count zero", zero_branch, false, var,
       "DB corrupted: Branch page r0.17/0 corrupted. Number of keys is zero"},
      {"branch key offset outside", short_branch, false, var,
       "DB corrupted: Branch page r0.17/0 corrupted. Can't find offset for key 0"},
      {"branch last offset beyond buffer", far_branch, false, var,
       "DB corrupted: Branch page r0.17/0 corrupted. Last offset 500 beyond end of data 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.leaf ? leaf_page_hash(c.page, id, c.shape) : branch_page_hash(c.page, id, c.shape);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Readers report the same damage instead of reading outside the page.
  LeafPageReader far(far_leaf, id, var);
  // `entry` returns an empty optional without a reason; the damage text comes from the calls that
  // return a `StoreResult`.
  EXPECT_FALSE(far.entry(0).has_value());
  EXPECT_EQ(far.total_length().error().text(),
            "DB corrupted: Leaf page r0.17/0 corrupted. Last offset 1000 beyond end of data 32");
  BranchPageReader branch(far_branch, id, var);
  EXPECT_FALSE(branch.key(0).has_value());
  // The hash described this same page by its last offset. The search needs key 0 and fails on
  // that, so the text depends on which step meets the damage.
  EXPECT_EQ(branch.child_for_key(b("x")).error().text(),
            "DB corrupted: Branch page r0.17/0 corrupted. Can't find offset for key 0");
  // A page cut inside its child ids names the first one it lacks.
  Bytes cut_ids(52, 0);
  cut_ids[0] = 2;
  // One key means two child ids, at 40 to 47 and 48 to 55. A page of 52 bytes holds the first
  // whole and cuts the second.
  cut_ids[2] = 1;
  std::vector<PageId> ids;
  EXPECT_EQ(BranchPageReader(cut_ids, id, var).child_pages(ids).error().text(),
            "DB corrupted: Branch page r0.17/0 corrupted. Can't find page id of child 1");
}

TEST(NodeFormat, SplitPointRules) {
  struct Case {
    std::vector<std::uint64_t> lengths;
    std::size_t left;
  };
  // In {100, 100, 100, 5000} half the total is 2650, which the running sum reaches only at the
  // fourth pair. The left node may not take them all, so it stops at 3. In {3000, 10, 10, 10} half
  // is 1515 and the first pair already passes it. Two empty pairs reach a half of 0 at once and
  // split 1 and 1.
  const std::vector<Case> cases = {
      {{3000, 3000}, 1}, {{100, 100, 100, 5000}, 3}, {{3000, 10, 10, 10}, 1}, {{10, 10, 10, 10}, 2}, {{0, 0}, 1}};
  for (const auto& c : cases) EXPECT_EQ(leaf_split_point(c.lengths), c.left);
  // Zero-byte entries never leave a half with more entries than 16 bits count.
  std::vector<std::uint64_t> zeros(70000, 0);
  // By size alone a total of 0 would split after the first pair and leave 69999 on the right. To
  // keep the right node within 65535, at least 4465 pairs must go left.
  const std::size_t m = leaf_split_point(zeros);
  EXPECT_LE(m, kMaxEntries);
  EXPECT_LE(zeros.size() - m, kMaxEntries);
}

TEST(LeafEditor, RefusesEditsThatWouldOverflowOrMoveMultiPageNodes) {
  const NodeShape shape = shape_of(std::nullopt, std::nullopt);
  const Bytes page = build_leaf(shape, {{b("a"), b("1")}, {b("c"), b("3")}}, 8192);
  // Index 2 equals the pair count, so this is an append, which a two-page node (order 1) allows.
  EXPECT_TRUE(LeafPageEditor::fits_in_place(page, 1, 2, false, shape, b("d"), b("4")));
  EXPECT_FALSE(LeafPageEditor::fits_in_place(page, 1, 0, false, shape, b("0"), b("0")));
  // The same bytes and the same edit as the refusal above: only the order passed in changes, and
  // order 0 permits an insert before existing pairs.
  EXPECT_TRUE(LeafPageEditor::fits_in_place(page, 0, 0, false, shape, b("0"), b("0")));
  // Exactly the free bytes fit; one more does not.
  const std::size_t used = used_of(page, shape);
  // The node uses 4 + 16 + 4 = 24 bytes. The new pair takes 8 for its two end offsets and 1 for
  // the key "d", which leaves 8192 - 24 - 9 = 8159 for the value.
  const Bytes exact(8192 - used - 8 - 1, 'v');
  EXPECT_TRUE(LeafPageEditor::fits_in_place(page, 1, 2, false, shape, b("d"), exact));
  EXPECT_FALSE(LeafPageEditor::fits_in_place(page, 1, 2, false, shape, b("dd"), exact));
  // A leaf already holding 65535 entries takes no more in place.
  const NodeShape zero = shape_of(0, 0);
  Bytes full(64, 0);
  full[0] = 1;
  store_u16(full, 2, 65535);
  EXPECT_FALSE(LeafPageEditor::fits_in_place(full, 0, 0, false, zero, {}, {}));
}

// Every in-place edit must leave exactly the bytes a fresh build of the new
// entry list would have, whatever stale bytes lie after the used length.
// A reserved value (length without bytes) is laid down as zeros by the
// writer and by both in-place edits, whatever the page held before.
TEST(LeafEditor, ReservedValuesAreLaidDownAsZeros) {
  const NodeShape shape = shape_of(std::nullopt, std::nullopt);
  // Copies the value out, so the result does not change when a later edit moves bytes in `page`.
  auto value_of = [&](const Bytes& page, std::uint32_t i) {
    auto e = LeafPageReader(page, PageId{}, shape).entry(i);
    // `EXPECT` rather than `ASSERT`, because a failing `ASSERT` returns without a value and this
    // lambda must return one.
    EXPECT_TRUE(e.has_value());
    return e ? Bytes(e->second.begin(), e->second.end()) : Bytes{};
  };
  Bytes page(256, kStale);
  const Bytes a = b("a"), c = b("c"), e = b("e"), one = b("1");
  // The reserved value is a null pointer with length 6, so the writer must not read through it.
  const std::vector<KeyValue> pairs = {{a, one}, {c, reserved_value(6)}};
  write_leaf(page, shape, pairs);
  EXPECT_EQ(value_of(page, 1), Bytes(6, 0));
  // Make the bytes an insert in the middle moves over stale again.
  const std::size_t used = used_of(page, shape);
  std::fill(page.begin() + static_cast<long>(used), page.end(), kStale);
  LeafPageEditor editor(page, shape);
  const Bytes bk = b("b");
  ASSERT_TRUE(LeafPageEditor::fits_in_place(page, 0, 1, false, shape, bk, reserved_value(9)));
  // Goes in between "a" and "c", so the reserved value of "c" moves to index 2 and must still read
  // as six zeros.
  editor.insert(1, false, bk, reserved_value(9));
  EXPECT_EQ(value_of(page, 1), Bytes(9, 0));
  EXPECT_EQ(value_of(page, 2), Bytes(6, 0));
  // Replaces the one-byte "1" by four bytes, so the values behind it have to shift.
  editor.insert(0, true, a, reserved_value(4));
  EXPECT_EQ(value_of(page, 0), Bytes(4, 0));
  // Index 3 equals the count by now, which makes this an append into bytes that were last filled
  // with `kStale`.
  editor.insert(3, false, e, reserved_value(3));
  EXPECT_EQ(value_of(page, 3), Bytes(3, 0));
}

TEST(LeafEditor, EditsMatchFreshBuildsOnRandomLeaves) {
  struct Widths {
    std::optional<std::uint32_t> kw, vw;
  };
  for (const Widths w :
       {Widths{std::nullopt, std::nullopt}, Widths{3, std::nullopt}, Widths{std::nullopt, 2}, Widths{3, 2}}) {
    const NodeShape shape = shape_of(w.kw, w.vw);
    // Each width combination has its own fixed seed, 12345 to 12348, so a failing round can be
    // repeated.
    std::mt19937_64 rng(12345 + (w.kw ? 1 : 0) + (w.vw ? 2 : 0));
    // Variable lengths run from 0 to `max_len` inclusive, so empty keys and values occur. The
    // bytes are arbitrary: keys may be unsorted, repeated or not UTF-8, which is fine because the
    // edits go by index and nothing here searches by key.
    auto random_bytes = [&](std::optional<std::uint32_t> fixed, std::size_t max_len) {
      const std::size_t len = fixed ? *fixed : rng() % (max_len + 1);
      Bytes out(len);
      for (auto& x : out) x = static_cast<std::uint8_t>(rng());
      return out;
    };
    for (int round = 0; round < 5000; ++round) {
      // A node has 1 to 24 pairs. Even after an insert, 25 pairs of at most 8 + 12 + 40 bytes plus
      // the header make 1504, so every edit fits the 2048-byte page.
      std::vector<std::pair<Bytes, Bytes>> entries(1 + rng() % 24);
      for (auto& e : entries) e = {random_bytes(shape.key_width(), 12), random_bytes(shape.value_width(), 40)};
      Bytes page = build_leaf(shape, entries, 2048);
      const std::size_t used = used_of(page, shape);
      // Random bytes replace the zero tail, so an edit that counted on zeros after the node would
      // be caught.
      for (std::size_t i = used; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(rng());
      const int op = static_cast<int>(rng() % 3);
      LeafPageEditor editor(page, shape);
      if (op == 0) {
        const auto i = static_cast<std::uint32_t>(rng() % (entries.size() + 1));
        auto e = std::make_pair(random_bytes(shape.key_width(), 12), random_bytes(shape.value_width(), 40));
        ASSERT_TRUE(LeafPageEditor::fits_in_place(page, 0, i, false, shape, e.first, e.second));
        editor.insert(i, false, e.first, e.second);
        entries.insert(entries.begin() + i, e);
      } else if (op == 1) {
        const auto i = static_cast<std::uint32_t>(rng() % entries.size());
        Bytes v = random_bytes(shape.value_width(), 40);
        editor.insert(i, true, entries[i].first, v);
        entries[i].second = v;
      } else {
        // Removing the only pair would leave a count of zero, which readers report as damage, so
        // such rounds are skipped.
        if (entries.size() < 2) continue;
        const auto i = static_cast<std::uint32_t>(rng() % entries.size());
        editor.remove(i);
        entries.erase(entries.begin() + i);
      }
      const Bytes fresh = build_leaf(shape, entries, 2048);
      const std::size_t want = used_of(fresh, shape);
      ASSERT_EQ(used_of(page, shape), want) << "round " << round << " op " << op;
      // Only the used prefix is compared: `fresh` ends in zeros, while the edited page still has
      // random bytes behind the node.
      ASSERT_TRUE(std::equal(fresh.begin(), fresh.begin() + static_cast<long>(want), page.begin()))
          << "round " << round << " op " << op;
    }
  }
}

TEST(BranchEditor, SplitChildMatchesFreshBuildsAndRefusesWhatDoesNotFit) {
  for (const std::optional<std::uint32_t> kw : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{5}}) {
    const NodeShape shape = shape_of(kw, std::nullopt);
    std::mt19937_64 rng(777 + (kw ? 1 : 0));
    auto random_key = [&] {
      Bytes out(kw ? *kw : rng() % 9);
      for (auto& x : out) x = static_cast<std::uint8_t>(rng());
      return out;
    };
    auto random_child = [&] {
      return ChildRef{PageId{static_cast<std::uint32_t>(rng() % 50), static_cast<std::uint32_t>(rng() % 1000),
                             static_cast<std::uint8_t>(rng() % 3)},
                      PageChecksum{rng(), rng()}};
    };
    for (int round = 0; round < 3000; ++round) {
      // There are at most 20 keys before the split and 21 after. With variable keys of up to 8
      // bytes that is 32 + 28 * 21 + 8 * 21 = 788 bytes, so the 1024-byte buffers always suffice.
      std::vector<Bytes> keys(1 + rng() % 20);
      for (auto& k : keys) k = random_key();
      std::vector<ChildRef> children(keys.size() + 1);
      for (auto& c : children) c = random_child();
      Bytes old(1024, kStale);
      write_branch(old, shape, children, std::vector<ByteView>(keys.begin(), keys.end()));
      const auto i = static_cast<std::uint32_t>(rng() % children.size());
      const ChildRef left = random_child(), right = random_child();
      const Bytes separator = random_key();

      // `old` is already written, so the lists can now be turned into the expected result: `left`
      // replaces child i, `right` follows it at i + 1, and the separator becomes key i between
      // them.
      children[i] = left;
      children.insert(children.begin() + i + 1, right);
      keys.insert(keys.begin() + i, separator);
      Bytes fresh(1024, kStale);
      write_branch(fresh, shape, children, std::vector<ByteView>(keys.begin(), keys.end()));
      Bytes edited(1024, kStale);
      ASSERT_TRUE(write_branch_split_child(edited, old, shape, i, left, separator, right)) << "round " << round;
      // The whole buffer is compared, not just the used part, so the split must also write the
      // zeros after the node.
      ASSERT_EQ(edited, fresh) << "round " << round << " child " << i;
    }
    // A node that would outgrow the buffer, and damaged key offsets, are
    // left to the key-by-key road.
    const Bytes key = kw ? Bytes(*kw, 'k') : b("kkkk");
    const std::vector<ByteView> keys(12, ByteView(key));
    const std::vector<ChildRef> children(13, ChildRef{PageId{0, 1, 0}, PageChecksum{1, 2}});
    // Twelve keys with their thirteen children take 32 + 24 * 12 bytes, and variable keys 4 more
    // each for the offsets. The total is 416 bytes with 4-byte variable keys and 380 with 5-byte
    // fixed ones, so `tight` has no byte free.
    const std::size_t used = 32 + (kw ? 24 : 28) * 12 + key.size() * 12;
    Bytes tight(used, kStale), out(used, kStale);
    write_branch(tight, shape, children, keys);
    EXPECT_FALSE(write_branch_split_child(out, tight, shape, 3, children[0], key, children[0]));
    // The room test answers exactly what the split would: with `spare`
    // bytes free, a separator fits up to the slot it also needs, not a byte
    // more, and a fixed-width separator only at its width.
    for (const std::size_t spare : {0u, 27u, 28u, 29u, 40u}) {
      Bytes node(used + spare, kStale), target(used + spare, kStale);
      write_branch(node, shape, children, keys);
      std::vector<std::size_t> lengths;
      if (kw) {
        lengths = {*kw - 1, *kw, *kw + 1};
      } else {
        for (std::size_t len = 0; len <= spare + 1; ++len) lengths.push_back(len);
      }
      bool some_fit = false;
      for (const std::size_t len : lengths) {
        const Bytes separator(len, 's');
        const bool fits = write_branch_split_child(target, node, shape, 3, children[0], separator, children[0]);
        EXPECT_EQ(branch_has_room(node, shape, len), fits) << "spare " << spare << " length " << len;
        some_fit = some_fit || fits;
      }
      // Keeps the comparison above from passing when both functions merely refuse everything: a
      // fit must turn up exactly when the smallest legal separator has room.
      EXPECT_EQ(some_fit, spare >= (kw ? 24 + *kw : 28)) << "spare " << spare;
    }
    if (!kw) {
      Bytes roomy(1024, kStale), damaged(1024, kStale), target(1024, kStale);
      // The 1024-byte buffer has plenty of room, so the refusals below can come only from the
      // changed offset.
      write_branch(roomy, shape, children, keys);
      damaged = roomy;
      // The offsets start at 32 + 24 * 12 = 320, so this slot, at 340, is the end of key 5.
      store_u32(damaged, 32 + 24 * 12 + 4 * 5, 2000);  // past the page
      EXPECT_FALSE(write_branch_split_child(target, damaged, shape, 3, children[0], key, children[0]));
      damaged = roomy;
      // Keys start at 368, so key 0 ends at 372 and key 4 at 388. Giving key 5 the end 372 stays
      // inside the page but breaks the ascending order.
      store_u32(damaged, 32 + 24 * 12 + 4 * 5, load_u32(roomy, 32 + 24 * 12));  // before the key ahead of it ends
      EXPECT_FALSE(write_branch_split_child(target, damaged, shape, 3, children[0], key, children[0]));
      // The undamaged node is the control: the same call with the same arguments succeeds.
      EXPECT_TRUE(write_branch_split_child(target, roomy, shape, 3, children[0], key, children[0]));
    }
  }
}

}  // namespace
}  // namespace lumo
