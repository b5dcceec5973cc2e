// Node readers, checksums, writers and editors; see btree_base.hpp.
#include "tree_store/btree_base.hpp"

#include <cstring>
#include <limits>

#include "common/invariant.hpp"
#include "tree_store/page_store/xxh3.hpp"

namespace lumo {

// Reads, checks, builds and edits B-tree nodes, each one flat page of bytes. A leaf holds a 4-byte
// header, end offsets for variable-width keys and values, the keys, then the values. A branch
// holds an 8-byte header, child checksums, child page ids, end offsets for variable-width keys,
// then the keys. Readers turn an index into a byte range by arithmetic on these sections, writers
// lay the sections down in key order, and editors shift them in place. Checksums cover the used
// prefix alone, so readers, writers, editors and hashes must agree on where the last entry ends.
StoreError corrupted(std::string text) { return StoreError::corrupted(std::move(text)); }

StoreError unknown_page_type(PageId page, std::uint8_t type) {
  return corrupted("Page " + page.to_string() + " corrupted. Unknown page type " + std::to_string(type));
}

StoreError damaged_key(PageId page, const KeyKind& kind) {
  return corrupted("Page " + page.to_string() + " corrupted. Stored key " + kind.damage);
}

// Four bytes is the smallest header that holds both the type byte and the 16-bit count. The type
// is returned as found; telling a leaf from a branch or an unknown type is left to the caller.
StoreResult<std::uint8_t> node_type(ByteView page, PageId id) {
  if (page.size() < 4) return common::unexpected(corrupted("Page " + id.to_string() + " corrupted. Page too short"));
  return page[0];
}

namespace {

std::string leaf_prefix(PageId id) { return "Leaf page " + id.to_string() + " corrupted. "; }
std::string branch_prefix(PageId id) { return "Branch page " + id.to_string() + " corrupted. "; }

// The caller must already have checked that len lies within the page, since first() takes it as
// given.
PageChecksum hash_prefix(ByteView page, std::uint64_t len) {
  return xxh3_128(page.first(static_cast<std::size_t>(len)), 0);
}

}  // namespace

// ---- LeafPageReader ---------------------------------------------------------------

LeafPageReader::LeafPageReader(ByteView page, PageId id, const NodeShape& shape)
    : page_(page), id_(id), shape_(shape), n_(page.size() >= 4 ? load_u16(page, 2) : 0) {}

// Working in 64 bits keeps at + 4 from wrapping for any 32-bit index. The number read is whatever
// the page stores, so callers still have to compare it with the page size before using it as a
// position.
std::optional<std::uint64_t> LeafPageReader::offset_at(std::uint64_t at) const {
  if (at + 4 > page_.size()) return std::nullopt;
  return load_u32(page_, static_cast<std::size_t>(at));
}

// Fixed-width keys have no offset array, so the end is computed. With 8-byte keys, variable values
// and 3 pairs, keys start at 4 + 12 = 16 and key 0 ends at 24. Variable-width keys read their end
// from the first array, right after the header.
std::optional<std::uint64_t> LeafPageReader::key_end(std::uint32_t i) const {
  if (i >= n_) return std::nullopt;
  if (auto w = shape_.key_width()) {
    const std::uint64_t s = 4 + (shape_.value_width() ? 0 : 4ull * n_);
    return s + (static_cast<std::uint64_t>(i) + 1) * *w;
  }
  return offset_at(4 + 4ull * i);
}

// Only ends are stored, so a variable-width key starts where the one before it ends, and key 0
// starts right after the offset arrays. With both widths variable and 3 pairs that is 4 + 12 + 12
// = 28.
std::optional<std::uint64_t> LeafPageReader::key_start(std::uint32_t i) const {
  if (i >= n_) return std::nullopt;
  const std::uint64_t s = 4 + (shape_.key_width() ? 0 : 4ull * n_) + (shape_.value_width() ? 0 : 4ull * n_);
  if (i == 0) return s;
  if (auto w = shape_.key_width()) return s + static_cast<std::uint64_t>(i) * *w;
  return key_end(i - 1);
}

// Fixed-width values are counted from the end of the last key, because values follow keys without
// a gap. Variable-width values read the second offset array, which moves up to byte 4 when keys
// are fixed and have no array of their own.
std::optional<std::uint64_t> LeafPageReader::value_end(std::uint32_t i) const {
  if (i >= n_) return std::nullopt;
  if (auto v = shape_.value_width()) {
    auto section = n_ == 0 ? std::optional<std::uint64_t>(4) : key_end(n_ - 1);
    if (!section) return std::nullopt;
    return *section + (static_cast<std::uint64_t>(i) + 1) * *v;
  }
  const std::uint64_t array = 4 + (shape_.key_width() ? 0 : 4ull * n_);
  return offset_at(array + 4ull * i);
}

// Accepts i == n_ as well, which gives the position just past the last value. Value 0 has no
// earlier value to take its start from, so it uses the end of the last key.
std::optional<std::uint64_t> LeafPageReader::value_begin(std::uint32_t i) const {
  if (i > n_) return std::nullopt;
  if (i == 0) {
    if (n_ == 0) return 4;
    return key_end(n_ - 1);
  }
  if (auto v = shape_.value_width()) {
    auto section = key_end(n_ - 1);
    if (!section) return std::nullopt;
    return *section + static_cast<std::uint64_t>(i) * *v;
  }
  return value_end(i - 1);
}

// The four positions may come straight from stored offsets, so order and bounds are both checked
// here before narrowing to size_t. A start beyond its end would otherwise wrap when the length is
// taken by subtraction.
std::optional<EntryRanges> LeafPageReader::entry_ranges(std::uint32_t i) const {
  if (i >= n_) return std::nullopt;
  auto ks = key_start(i), ke = key_end(i), vs = value_begin(i), ve = value_end(i);
  if (!ks || !ke || !vs || !ve) return std::nullopt;
  const std::uint64_t len = page_.size();
  if (*ks > *ke || *ke > len || *vs > *ve || *ve > len) return std::nullopt;
  return EntryRanges{static_cast<std::size_t>(*ks), static_cast<std::size_t>(*ke), static_cast<std::size_t>(*vs),
                     static_cast<std::size_t>(*ve)};
}

// The returned views point into the page itself, so they live no longer than its bytes and change
// when the page is edited.
std::optional<std::pair<ByteView, ByteView>> LeafPageReader::entry(std::uint32_t i) const {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::make_pair(page_.subspan(r->key_start, r->key_end - r->key_start),
                        page_.subspan(r->value_start, r->value_end - r->value_start));
}

StoreError LeafPageReader::pair_error(std::uint32_t i) const {
  return corrupted(leaf_prefix(id_) + "Couldn't find offset for pair " + std::to_string(i));
}

// Checks the key's own range and leaves the value alone, so a search never has to touch the value
// offsets of variable-width entries.
StoreResult<ByteView> LeafPageReader::key(std::uint32_t i) const {
  auto ks = key_start(i), ke = key_end(i);
  if (!ks || !ke || *ks > *ke || *ke > page_.size()) return common::unexpected(pair_error(i));
  return page_.subspan(static_cast<std::size_t>(*ks), static_cast<std::size_t>(*ke - *ks));
}

// For i == n_ on a non-empty leaf this is the end of the last value, the place where an appended
// value would begin before any shifting.
std::optional<std::size_t> LeafPageReader::value_start(std::uint32_t i) const {
  auto v = i == n_ && n_ > 0 ? value_end(n_ - 1) : value_begin(i);
  if (!v || *v > page_.size()) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

std::optional<std::pair<std::size_t, std::size_t>> LeafPageReader::value_range(std::uint32_t i) const {
  auto vs = value_begin(i), ve = value_end(i);
  if (!vs || !ve || *vs > *ve || *ve > page_.size()) return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(*vs), static_cast<std::size_t>(*ve));
}

// The end of the last key doubles as the start of the values. An empty leaf is reported as
// corrupted because there is no last key to ask.
StoreResult<std::size_t> LeafPageReader::value_section_start() const {
  if (n_ == 0) return common::unexpected(corrupted(leaf_prefix(id_) + "Number of pairs is zero"));
  auto v = key_end(n_ - 1);
  if (!v) return common::unexpected(pair_error(n_ - 1));
  if (*v > page_.size())
    return common::unexpected(corrupted(leaf_prefix(id_) + "Last offset " + std::to_string(*v) +
                                        " beyond end of data " + std::to_string(page_.size())));
  return static_cast<std::size_t>(*v);
}

// Sums the half-open range a to b, so a == b gives 0. Offsets are not counted; leaf_space adds
// those.
StoreResult<std::uint64_t> LeafPageReader::length_of_keys(std::uint32_t a, std::uint32_t b) const {
  std::uint64_t total = 0;
  for (std::uint32_t i = a; i < b; ++i) {
    ZENDRA_TRY_ASSIGN(ByteView k, key(i));
    total += k.size();
  }
  return total;
}

StoreResult<std::uint64_t> LeafPageReader::length_of_pairs(std::uint32_t a, std::uint32_t b) const {
  std::uint64_t total = 0;
  for (std::uint32_t i = a; i < b; ++i) {
    auto r = entry_ranges(i);
    if (!r) return common::unexpected(pair_error(i));
    total += (r->key_end - r->key_start) + (r->value_end - r->value_start);
  }
  return total;
}

// The end of the last value is the number of bytes in use, offsets and header included. It is the
// same length that leaf_page_hash covers, and the editors take it as the point after which the
// page is free.
StoreResult<std::size_t> LeafPageReader::total_length() const {
  if (n_ == 0) return common::unexpected(corrupted(leaf_prefix(id_) + "Number of pairs is zero"));
  auto v = value_end(n_ - 1);
  if (!v) return common::unexpected(pair_error(n_ - 1));
  if (*v > page_.size())
    return common::unexpected(corrupted(leaf_prefix(id_) + "Last offset " + std::to_string(*v) +
                                        " beyond end of data " + std::to_string(page_.size())));
  return static_cast<std::size_t>(*v);
}

StoreResult<std::pair<ByteView, ByteView>> LeafPageReader::last_entry() const {
  if (n_ == 0) return common::unexpected(corrupted(leaf_prefix(id_) + "Number of pairs is zero"));
  auto e = entry(n_ - 1);
  if (!e) return common::unexpected(pair_error(n_ - 1));
  return *e;
}

// Binary search over the half-open range lo to hi. On a hit it returns the index and true; on a
// miss it returns the index of the first key greater than the query, which is also where the query
// would be inserted. That index is num_pairs when every key is smaller, and 0 on an empty leaf.
StoreResult<std::pair<std::uint32_t, bool>> LeafPageReader::find(ByteView query) const {
  std::uint32_t lo = 0, hi = n_;
  while (lo < hi) {
    // Shared bits plus half of the differing bits is the average rounded down, without forming lo
    // + hi. For lo = 2 and hi = 7 this is 2 + (5 >> 1) = 4.
    const std::uint32_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    ZENDRA_TRY_ASSIGN(ByteView k, key(mid));
    switch (shape_.key.compare(query, k)) {
      case KeyOrder::Greater: lo = mid + 1; break;
      case KeyOrder::Less: hi = mid; break;
      case KeyOrder::Equal: return std::make_pair(mid, true);
      case KeyOrder::Damaged: return common::unexpected(damaged_key(id_, shape_.key));
    }
  }
  return std::make_pair(lo, false);
}

// ---- BranchPageReader -------------------------------------------------------------

BranchPageReader::BranchPageReader(ByteView page, PageId id, const NodeShape& shape)
    : page_(page), id_(id), shape_(shape), k_(page.size() >= 4 ? load_u16(page, 2) : 0) {}

// Returns nothing for a bad index or a range outside the page; key_checked turns that into an
// error that names the page.
std::optional<ByteView> BranchPageReader::key(std::uint32_t i) const {
  if (i >= k_) return std::nullopt;
  std::uint64_t start, end;
  // The header takes 8 bytes and the k_ + 1 children take 16 + 8 bytes each, so 8 + 24 * (k_ + 1)
  // = 32 + 24 * k_ is where the key ends, or the fixed-width keys, begin.
  const std::uint64_t base = 32 + 24ull * k_;
  if (auto w = shape_.key_width()) {
    start = base + static_cast<std::uint64_t>(i) * *w;
    end = start + *w;
  } else {
    auto read = [&](std::uint32_t j) -> std::optional<std::uint64_t> {
      const std::uint64_t at = base + 4ull * j;
      if (at + 4 > page_.size()) return std::nullopt;
      return load_u32(page_, static_cast<std::size_t>(at));
    };
    auto e = read(i);
    if (!e) return std::nullopt;
    end = *e;
    if (i == 0) {
      start = base + 4ull * k_;
    } else {
      auto s = read(i - 1);
      if (!s) return std::nullopt;
      start = *s;
    }
  }
  if (start > end || end > page_.size()) return std::nullopt;
  return page_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// A branch has one child more than keys, so i == k_ is valid here and in child_page.
std::optional<PageChecksum> BranchPageReader::child_checksum(std::uint32_t i) const {
  if (i > k_) return std::nullopt;
  const std::uint64_t at = 8 + 16ull * i;
  if (at + 16 > page_.size()) return std::nullopt;
  return load_u128(page_, static_cast<std::size_t>(at));
}

// Page ids follow the whole checksum array. With 3 keys there are 4 checksums, so the ids start at
// 8 + 64 = 72 and child 2 is at 88.
std::optional<PageId> BranchPageReader::child_page(std::uint32_t i) const {
  if (i > k_) return std::nullopt;
  const std::uint64_t at = 8 + 16ull * (k_ + 1) + 8ull * i;
  if (at + 8 > page_.size()) return std::nullopt;
  return PageId::unpack(load_u64(page_, static_cast<std::size_t>(at)));
}

StoreResult<void> BranchPageReader::validate() const {
  // A branch with no key would have a single child and nothing to choose by; the writer refuses to
  // build one, so a zero count means damage.
  if (k_ == 0) return common::unexpected(corrupted(branch_prefix(id_) + "Number of keys is zero"));
  // The last page id slot must lie inside the page; key offsets are checked
  // as keys are read.
  if (32 + 24ull * k_ > page_.size())
    return common::unexpected(corrupted(branch_prefix(id_) + "Last offset " + std::to_string(32 + 24ull * k_) +
                                        " beyond end of data " + std::to_string(page_.size())));
  return {};
}

StoreResult<ByteView> BranchPageReader::key_checked(std::uint32_t i) const {
  auto k = key(i);
  if (!k) return common::unexpected(corrupted(branch_prefix(id_) + "Can't find offset for key " + std::to_string(i)));
  return *k;
}

StoreResult<PageId> BranchPageReader::child_page_checked(std::uint32_t i) const {
  auto p = child_page(i);
  if (!p) return common::unexpected(corrupted(branch_prefix(id_) + "Can't find page id of child " + std::to_string(i)));
  return *p;
}

// Reuses the caller's vector. It is resized before the bounds check, so after an error its
// contents must not be used.
StoreResult<void> BranchPageReader::child_pages(std::vector<PageId>& out) const {
  out.resize(count_children());
  // The ids lie back to back, so all of them are inside the page when the
  // last one is.
  const std::uint64_t first = 8 + 16ull * (k_ + 1);
  if (first + 8ull * count_children() > page_.size()) {
    // One lies outside: the first such names the damage.
    for (std::uint32_t i = 0; i < count_children(); ++i) {
      ZENDRA_TRY_ASSIGN(out[i], child_page_checked(i));
    }
  }
  for (std::uint32_t i = 0; i < count_children(); ++i)
    out[i] = PageId::unpack(load_u64(page_, static_cast<std::size_t>(first + 8ull * i)));
  return {};
}

StoreResult<PageChecksum> BranchPageReader::child_checksum_checked(std::uint32_t i) const {
  auto c = child_checksum(i);
  if (!c)
    return common::unexpected(corrupted(branch_prefix(id_) + "Can't find checksum of child " + std::to_string(i)));
  return *c;
}

// Binary search for the child that may hold the query. Key i is the upper bound of child i,
// inclusive: with keys 10 and 20, a query of 20 goes to child 1 and 21 goes to child 2. The
// prefetches only affect speed, and each key and page id is still bounds-checked when it is read.
StoreResult<std::pair<std::uint32_t, PageId>> BranchPageReader::child_for_key(ByteView query) const {
  ZENDRA_TRY(validate());
  // The search reads most of the key end offsets: asking for all their
  // cache lines at once spares a miss per probe on a page not in cache.
  if (!shape_.key_width()) {
    // The end is capped at the page size because validate does not vouch for the offset array, and
    // the count may promise more offsets than the page holds.
    const std::uint64_t from = 32 + 24ull * k_, to = std::min<std::uint64_t>(from + 4ull * k_, page_.size());
    for (std::uint64_t at = from; at < to; at += 64) __builtin_prefetch(page_.data() + at);
  }
  std::uint32_t lo = 0, hi = k_;
  if (!shape_.key_width() && k_ >= 8) {
    // The keys of the first three probes are known as soon as the offsets
    // are: asking for their cache lines together turns three misses in a row
    // into about one.
    const std::uint64_t base = 32 + 24ull * k_;
    auto prefetch_key = [&](std::uint32_t i) {
      const std::uint64_t at = i == 0 ? base + 4ull * k_ : base + 4ull * (i - 1);
      if (i == 0) {
        if (at < page_.size()) __builtin_prefetch(page_.data() + at);
      } else if (at + 4 <= page_.size()) {
        const std::uint32_t start = load_u32(page_, static_cast<std::size_t>(at));
        if (start < page_.size()) __builtin_prefetch(page_.data() + start);
      }
    };
    // These are the midpoints the loop below would compute on its first three levels, one, two and
    // four of them. For k_ = 8 they are 4, then 2 and 6, then 1, 3, 5 and 7. They must follow the
    // loop's own rounding, or the wrong keys are fetched; at least 8 keys keep all of them in
    // range.
    const std::uint32_t m = k_ / 2, left = m / 2, right = m + 1 + (k_ - m - 1) / 2;
    prefetch_key(m);
    prefetch_key(left);
    prefetch_key(right);
    prefetch_key(left / 2);
    prefetch_key(left + 1 + (m - left - 1) / 2);
    prefetch_key(m + 1 + (right - m - 1) / 2);
    prefetch_key(right + 1 + (k_ - right - 1) / 2);
  }
  const std::uint64_t ids = 8 + 16ull * (k_ + 1);
  bool ids_asked = false;
  std::uint32_t answer = 0;
  bool done = false;
  while (lo < hi) {
    if (!ids_asked && hi - lo <= 8) {
      // The child's page id lies in one or two cache lines from here on.
      ids_asked = true;
      // Child index hi is still a possible answer, since the search can end with lo == hi, so the
      // slot at hi has to be inside the page too.
      if (ids + 8ull * hi + 8 <= page_.size()) {
        __builtin_prefetch(page_.data() + ids + 8ull * lo);
        __builtin_prefetch(page_.data() + ids + 8ull * hi);
      }
    }
    const std::uint32_t mid = lo + (hi - lo) / 2;
    ZENDRA_TRY_ASSIGN(ByteView k, key_checked(mid));
    const KeyOrder order = shape_.key.compare(query, k);
    if (order == KeyOrder::Damaged) return common::unexpected(damaged_key(id_, shape_.key));
    if (order == KeyOrder::Greater) {
      lo = mid + 1;
    } else if (order == KeyOrder::Less) {
      hi = mid;
    } else {
      // An equal key belongs to the child on its left, so the index of the key is the index of the
      // child.
      answer = mid;
      done = true;
      break;
    }
  }
  // Without a match, lo is the first key greater than the query, or k_ when there is none, which
  // selects the last child.
  if (!done) answer = lo;
  ZENDRA_TRY_ASSIGN(PageId child, child_page_checked(answer));
  return std::make_pair(answer, child);
}

// ---- Checksums -----------------------------------------------------------------------

StoreResult<PageChecksum> leaf_page_hash(ByteView page, PageId id, const NodeShape& shape) {
  if (page.size() < 4) return common::unexpected(corrupted(leaf_prefix(id) + "Number of pairs is zero"));
  const std::uint64_t n = load_u16(page, 2);
  if (n == 0) return common::unexpected(corrupted(leaf_prefix(id) + "Number of pairs is zero"));
  auto read_at = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
    if (at + 4 > page.size()) return std::nullopt;
    return load_u32(page, static_cast<std::size_t>(at));
  };
  std::optional<std::uint64_t> last;
  const auto kw = shape.key_width();
  const auto vw = shape.value_width();
  if (!vw) {
    // Finds the slot of the last value end. With 3 pairs it is at 4 + 8 = 12 when keys are fixed,
    // and at 4 + 12 + 8 = 24 when the key ends come first.
    last = read_at(kw ? 4 + 4 * (n - 1) : 4 + 4 * n + 4 * (n - 1));
  } else if (kw) {
    // With both widths fixed nothing is stored: 3 pairs of 8-byte keys and 4-byte values end at 4
    // + 24 + 12 = 40.
    last = 4 + n * *kw + n * *vw;
  } else {
    auto key_last = read_at(4 + 4 * (n - 1));
    if (key_last) last = *key_last + n * *vw;
  }
  if (!last)
    return common::unexpected(corrupted(leaf_prefix(id) + "Couldn't find offset for pair " + std::to_string(n - 1)));
  if (*last > page.size())
    return common::unexpected(corrupted(leaf_prefix(id) + "Last offset " + std::to_string(*last) +
                                        " beyond end of data " + std::to_string(page.size())));
  return hash_prefix(page, *last);
}

// The same idea for a branch: the hashed prefix stops at the end of the last key, which is the
// last section of the page.
StoreResult<PageChecksum> branch_page_hash(ByteView page, PageId id, const NodeShape& shape) {
  if (page.size() < 4) return common::unexpected(corrupted(branch_prefix(id) + "Number of keys is zero"));
  const std::uint64_t k = load_u16(page, 2);
  if (k == 0) return common::unexpected(corrupted(branch_prefix(id) + "Number of keys is zero"));
  std::uint64_t last;
  if (auto w = shape.key_width()) {
    last = 32 + k * (24 + *w);
  } else {
    if (28 * k + 32 > page.size())
      return common::unexpected(corrupted(branch_prefix(id) + "Can't find offset for key " + std::to_string(k - 1)));
    // The slot of the last key end is 32 + 24 * k + 4 * (k - 1), which simplifies to 28 * (k + 1).
    // The check above covers its four bytes, as they end at 28 * k + 32.
    last = load_u32(page, static_cast<std::size_t>(28 * (k + 1)));
  }
  if (last > page.size())
    return common::unexpected(corrupted(branch_prefix(id) + "Last offset " + std::to_string(last) +
                                        " beyond end of data " + std::to_string(page.size())));
  return hash_prefix(page, last);
}

// Picks the hash by the type byte and compares it with the checksum the node's reference carries.
// The order matters: keys are examined only after the sum matches, and only for key kinds that
// supply a validity test.
StoreResult<void> NodeCheck::verify(std::span<const std::uint8_t> bytes) const {
  const PageChecksum expected = this->expected();
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(bytes, id_));
  PageChecksum sum;
  if (type == kLeafType) {
    ZENDRA_TRY_ASSIGN(sum, leaf_page_hash(bytes, id_, shape_));
  } else if (type == kBranchType) {
    ZENDRA_TRY_ASSIGN(sum, branch_page_hash(bytes, id_, shape_));
  } else {
    return common::unexpected(unknown_page_type(id_, type));
  }
  if (sum != expected)
    return common::unexpected(
        corrupted("Page " + id_.to_string() + " corrupted. Checksum does not match the one its reference records"));
  if (shape_.key.stored_key_valid != nullptr) {
    // The page is what was written; its keys are checked once here so that
    // lookups compare without checking them again.
    if (type == kLeafType) {
      LeafPageReader reader(bytes, id_, shape_);
      for (std::uint32_t i = 0; i < reader.num_pairs(); ++i) {
        ZENDRA_TRY_ASSIGN(ByteView key, reader.key(i));
        if (!shape_.key.stored_key_valid(key)) return common::unexpected(damaged_key(id_, shape_.key));
      }
    } else {
      BranchPageReader reader(bytes, id_, shape_);
      for (std::uint32_t i = 0; i < reader.num_keys(); ++i) {
        ZENDRA_TRY_ASSIGN(ByteView key, reader.key_checked(i));
        if (!shape_.key.stored_key_valid(key)) return common::unexpected(damaged_key(id_, shape_.key));
      }
    }
  }
  return {};
}

// ---- Sizes and split rules -----------------------------------------------------------

std::uint64_t leaf_space(const NodeShape& shape, std::uint64_t n, std::uint64_t key_bytes, std::uint64_t value_bytes) {
  return 4 + (shape.key_width() ? 0 : 4 * n) + (shape.value_width() ? 0 : 4 * n) + key_bytes + value_bytes;
}

// Each key brings 24 bytes for its right-hand child, plus 4 for its end offset when keys vary in
// width. The 32 covers the header and the first child. Three variable-width keys of 30 bytes in
// all need 32 + 84 + 30 = 146.
std::uint64_t branch_space(const NodeShape& shape, std::uint64_t k, std::uint64_t key_bytes) {
  return 32 + (shape.key_width() ? 24 : 28) * k + key_bytes;
}

// Returns how many entries go to the left half, at least 1 and at most n - 1. The entry that
// reaches half of the bytes stays on the left: lengths 10, 10, 30, 10 have a half of 30, the
// running sum reaches 50 at the third entry, and the split is 3 and 1.
std::size_t leaf_split_point(std::span<const std::uint64_t> lengths) {
  const std::size_t n = lengths.size();
  ZENDRA_INVARIANT(n >= 2, "a leaf split needs at least two pairs");
  std::uint64_t total = 0;
  for (auto l : lengths) total += l;
  const std::uint64_t half = total / 2;
  std::size_t m = n - 1;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += lengths[i];
    if (sum >= half) {
      m = i + 1;
      break;
    }
  }
  // A large last entry can be the one that reaches the half. For lengths 5 and 100 the loop gives
  // 2, and this brings it back to 1 so that the right half is not empty.
  if (m > n - 1) m = n - 1;
  // Neither half may hold more entries than the 16-bit count can say. Zero-
  // byte entries (fixed widths of 0) are the only way to get there.
  if (m > kMaxEntries) m = kMaxEntries;
  if (n - m > kMaxEntries) m = n - kMaxEntries;
  return m;
}

// ---- Writers -------------------------------------------------------------------------

namespace {

// A value without bytes (`reserved_value`) is laid down as zeros.
void copy_or_zero(std::uint8_t* to, ByteView value) {
  if (value.empty()) return;
  if (value.data() == nullptr) {
    std::memset(to, 0, value.size());
  } else {
    std::memcpy(to, value.data(), value.size());
  }
}

}  // namespace

// The count and the total key length have to be known up front, because together they fix where
// the keys and the values start. The pairs can then be appended in one pass with two cursors, and
// finish must be called at the end.
LeafPageWriter::LeafPageWriter(MutableByteView page, const NodeShape& shape, std::uint32_t num_pairs,
                               std::uint64_t provisioned_key_bytes)
    : page_(page), shape_(shape), n_(num_pairs), provisioned_(provisioned_key_bytes) {
  ZENDRA_INVARIANT(num_pairs >= 1 && num_pairs <= kMaxEntries, "leaf entry count out of range");
  page_[0] = kLeafType;
  store_u16(page_, 2, static_cast<std::uint16_t>(num_pairs));
  section_start_ = 4 + (shape_.key_width() ? 0 : 4ull * n_) + (shape_.value_width() ? 0 : 4ull * n_);
  key_cursor_ = section_start_;
  // Values begin after the space reserved for all keys, so finish insists that the keys filled it
  // exactly. A gap would break the readers, which take the end of the last key as the start of the
  // values.
  value_cursor_ = section_start_ + provisioned_;
}

// Appends in the order given and does not compare keys, so the caller must pass them sorted for
// find to work. The checks come before the first store, and the 32-bit limit is there because ends
// are stored as u32.
void LeafPageWriter::append(ByteView key, ByteView value) {
  ZENDRA_INVARIANT(written_ < n_, "more pairs appended than provisioned");
  if (auto w = shape_.key_width()) ZENDRA_INVARIANT(key.size() == *w, "key length differs from the fixed width");
  if (auto v = shape_.value_width()) ZENDRA_INVARIANT(value.size() == *v, "value length differs from the fixed width");
  const std::uint64_t key_end = key_cursor_ + key.size();
  ZENDRA_INVARIANT(key_end - section_start_ <= provisioned_,
                   "assertion failed: written_key_len <= self.provisioned_key_bytes");
  const std::uint64_t value_end = value_cursor_ + value.size();
  ZENDRA_INVARIANT(value_end <= page_.size() && value_end <= std::numeric_limits<std::uint32_t>::max(),
                   "leaf bytes exceed the node");
  // Ends are positions from the start of the page, not lengths, which is why a reader needs just
  // one slot to find an end.
  if (!shape_.key_width()) store_u32(page_, 4 + 4ull * written_, static_cast<std::uint32_t>(key_end));
  if (!shape_.value_width()) {
    const std::uint64_t array = 4 + (shape_.key_width() ? 0 : 4ull * n_);
    store_u32(page_, array + 4ull * written_, static_cast<std::uint32_t>(value_end));
  }
  if (!key.empty()) std::memcpy(page_.data() + key_cursor_, key.data(), key.size());
  copy_or_zero(page_.data() + value_cursor_, value);
  key_cursor_ = key_end;
  value_cursor_ = value_end;
  ++written_;
}

// Clears the flag byte and the unused tail, so no earlier content of the buffer stays in the page.
void LeafPageWriter::finish() {
  ZENDRA_INVARIANT(written_ == n_, "leaf finished with fewer pairs than its count");
  ZENDRA_INVARIANT(section_start_ + provisioned_ == key_cursor_, "leaf key bytes differ from the provisioned bytes");
  page_[1] = 0;
  std::memset(page_.data() + value_cursor_, 0, page_.size() - value_cursor_);
}

// Only the key count is needed in advance, as keys are the last section and can grow towards the
// end of the page. Call write_first_child once, write_nth_key for 0 up to num_keys - 1 in order,
// then finish.
BranchPageWriter::BranchPageWriter(MutableByteView page, const NodeShape& shape, std::uint32_t num_keys)
    : page_(page), shape_(shape), k_(num_keys) {
  ZENDRA_INVARIANT(num_keys > 0, "assertion failed: num_keys > 0");
  ZENDRA_INVARIANT(num_keys <= kMaxEntries, "branch key count out of range");
  page_[0] = kBranchType;
  page_[1] = 0;
  store_u16(page_, 2, static_cast<std::uint16_t>(num_keys));
  store_u32(page_, 4, 0);
  key_cursor_ = 32 + (shape_.key_width() ? 24ull : 28ull) * k_;
}

// Child 0 has no key to its left, so it is written apart from the key and child pairs. finish
// counts keys alone, so this call is the caller's duty.
void BranchPageWriter::write_first_child(PageId child, PageChecksum checksum) {
  store_u128(page_, 8, checksum);
  store_u64(page_, 8 + 16ull * (k_ + 1), child.pack());
}

// Writes key n together with the child to its right, child n + 1. Keys must come in order because
// each is placed where the previous one ended.
void BranchPageWriter::write_nth_key(ByteView key, PageId child, PageChecksum checksum, std::uint32_t n) {
  ZENDRA_INVARIANT(n < k_, "assertion failed: n < self.num_keys");
  ZENDRA_INVARIANT(n == written_, "branch keys written out of order");
  if (auto w = shape_.key_width()) ZENDRA_INVARIANT(key.size() == *w, "key length differs from the fixed width");
  store_u128(page_, 8 + 16ull * (n + 1), checksum);
  store_u64(page_, 8 + 16ull * (k_ + 1) + 8ull * (n + 1), child.pack());
  const std::uint64_t end = key_cursor_ + key.size();
  ZENDRA_INVARIANT(end <= page_.size() && end <= std::numeric_limits<std::uint32_t>::max(),
                   "branch bytes exceed the node");
  if (!shape_.key_width()) store_u32(page_, 32 + 24ull * k_ + 4ull * n, static_cast<std::uint32_t>(end));
  if (!key.empty()) std::memcpy(page_.data() + key_cursor_, key.data(), key.size());
  key_cursor_ = end;
  ++written_;
}

void BranchPageWriter::finish() {
  ZENDRA_INVARIANT(written_ == k_, "branch finished with fewer keys than its count");
  std::memset(page_.data() + key_cursor_, 0, page_.size() - key_cursor_);
}

// The first pass adds up the key bytes because the writer needs their exact total before the first
// append. An empty list is refused by the writer.
void write_leaf(MutableByteView page, const NodeShape& shape, std::span<const KeyValue> pairs) {
  std::uint64_t key_bytes = 0;
  for (const auto& p : pairs) key_bytes += p.key.size();
  LeafPageWriter writer(page, shape, static_cast<std::uint32_t>(pairs.size()), key_bytes);
  for (const auto& p : pairs) writer.append(p.key, p.value);
  writer.finish();
}

// keys[j - 1] separates children[j - 1] from children[j], so each key goes in with the child on
// its right.
void write_branch(MutableByteView page, const NodeShape& shape, std::span<const ChildRef> children,
                  std::span<const ByteView> keys) {
  ZENDRA_INVARIANT(children.size() == keys.size() + 1, "a branch needs one child more than keys");
  BranchPageWriter writer(page, shape, static_cast<std::uint32_t>(keys.size()));
  writer.write_first_child(children[0].page, children[0].checksum);
  for (std::size_t j = 1; j <= keys.size(); ++j)
    writer.write_nth_key(keys[j - 1], children[j].page, children[j].checksum, static_cast<std::uint32_t>(j - 1));
  writer.finish();
}

// Tells whether one more key and child fit without splitting the branch. It returns false for
// malformed input too, so a false result means only that the short path cannot be taken.
bool branch_has_room(ByteView node, const NodeShape& shape, std::size_t separator_length) {
  if (node.size() < 4) return false;
  const std::uint64_t k = load_u16(node, 2);
  if (k == 0 || k + 1 > kMaxEntries) return false;
  const std::optional<std::uint32_t> width = shape.key_width();
  if (width && separator_length != *width) return false;
  const std::uint64_t slot = width ? 24 : 28;
  const std::uint64_t old_keys = 32 + slot * k;
  std::uint64_t end;  // where the last key ends
  if (width) {
    end = old_keys + std::uint64_t{*width} * k;
  } else {
    const std::uint64_t at = 32 + 24 * k + 4 * (k - 1);
    if (at + 4 > node.size()) return false;
    end = load_u32(node, static_cast<std::size_t>(at));
    // The keys cannot end before their section starts, so a smaller offset is damage and must not
    // pass for free space.
    if (end < old_keys) return false;
  }
  // Needs room for the new child and offset slot as well as the separator. For 3 variable-width
  // keys of 30 bytes, used space is 146, and a 10-byte separator requires a page of at least 146 +
  // 28 + 10 = 184 bytes.
  return end + slot + separator_length <= node.size();
}

// Copies the branch into out with child i replaced by left and right and the separator inserted as
// key i. All checks come before the first write, so on false out is untouched. The two buffers
// must not overlap, since memcpy is used and old offsets are read after out has been filled in.
bool write_branch_split_child(MutableByteView out, ByteView old, const NodeShape& shape, std::uint32_t i, ChildRef left,
                              ByteView separator, ChildRef right) {
  const std::uint64_t k = load_u16(old, 2);
  if (k == 0 || i > k || k + 1 > kMaxEntries || out.size() < old.size()) return false;
  const std::optional<std::uint32_t> width = shape.key_width();
  if (width && separator.size() != *width) return false;
  const std::uint64_t slot = width ? 24 : 28;
  const std::uint64_t old_keys = 32 + slot * k, new_keys = old_keys + slot;
  if (old_keys > old.size()) return false;
  // Where key j ends in `old`, relative to the start of its keys.
  std::uint64_t before = 0;  // key bytes of keys 0..i-1
  std::uint64_t total = 0;
  if (width) {
    before = std::uint64_t{*width} * i;
    total = std::uint64_t{*width} * k;
  } else {
    std::uint64_t last = old_keys;
    // Walks all ends once to prove that they never decrease and stay inside the page; the copies
    // below rely on that for their lengths.
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint64_t end = load_u32(old, static_cast<std::size_t>(32 + 24 * k + 4 * j));
      if (end < last || end > old.size()) return false;
      // The end of key i - 1 is where the separator goes in. For i == 0 this never matches and
      // before stays 0.
      if (j + 1 == i) before = end - old_keys;
      last = end;
    }
    total = last - old_keys;
  }
  if (old_keys + total > old.size()) return false;
  // Every size is settled here, in 64 bits, before the result is compared with the page and with
  // what a u32 offset can hold.
  const std::uint64_t used = new_keys + total + separator.size();
  if (used > out.size() || used > std::numeric_limits<std::uint32_t>::max()) return false;

  std::uint8_t* to = out.data();
  const std::uint8_t* from = old.data();
  to[0] = kBranchType;
  to[1] = 0;
  store_u16(out, 2, static_cast<std::uint16_t>(k + 1));
  store_u32(out, 4, 0);
  // Checksums: 0..i-1, left, right, i+1..k.
  std::memcpy(to + 8, from + 8, 16 * i);
  store_u128(out, 8 + 16ull * i, left.checksum);
  store_u128(out, 8 + 16ull * (i + 1), right.checksum);
  // The k + 1 old checksums lose number i, which leaves k - i after it. With k = 3 and i = 1, old
  // 2 and 3 land in slots 3 and 4. For i == k the length is 0.
  std::memcpy(to + 8 + 16 * (i + 2), from + 8 + 16 * (i + 1), 16 * (k - i));
  // Page ids, the same way.
  const std::uint64_t old_ids = 8 + 16 * (k + 1), new_ids = 8 + 16 * (k + 2);
  std::memcpy(to + new_ids, from + old_ids, 8 * i);
  store_u64(out, new_ids + 8ull * i, left.page.pack());
  store_u64(out, new_ids + 8ull * (i + 1), right.page.pack());
  std::memcpy(to + new_ids + 8 * (i + 2), from + old_ids + 8 * (i + 1), 8 * (k - i));
  if (!width) {
    // Key ends move with the key section; those after the new key move by
    // its length too.
    const std::uint64_t old_ends = 32 + 24 * k, new_ends = 32 + 24 * (k + 1);
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint64_t end = load_u32(old, static_cast<std::size_t>(old_ends + 4 * j)) + slot;
      // Slot i is left open for the separator, so ends from i onwards shift by one slot.
      const std::uint64_t at = new_ends + 4 * (j < i ? j : j + 1);
      store_u32(out, static_cast<std::size_t>(at), static_cast<std::uint32_t>(j < i ? end : end + separator.size()));
    }
    store_u32(out, static_cast<std::size_t>(new_ends + 4ull * i),
              static_cast<std::uint32_t>(new_keys + before + separator.size()));
  }
  // The keys before the separator, the separator, and the keys after it fill the key section
  // without gaps.
  std::memcpy(to + new_keys, from + old_keys, before);
  if (!separator.empty()) std::memcpy(to + new_keys + before, separator.data(), separator.size());
  std::memcpy(to + new_keys + before + separator.size(), from + old_keys + before, total - before);
  std::memset(to + used, 0, out.size() - used);
  return true;
}

BranchPageEditor::BranchPageEditor(MutableByteView page) : page_(page) {
  ZENDRA_INVARIANT(page_.size() >= 4 && page_[0] == kBranchType,
                   "BranchPageEditor opened on a page that is not a branch");
}

// Redirects one child in place, as when the child has moved to another page. Count, keys and
// offsets stay as they are, so the node keeps its length, but its own checksum changes and has to
// be taken again.
void BranchPageEditor::write_child(std::uint32_t i, PageId page, PageChecksum checksum) {
  const std::uint32_t k = load_u16(page_, 2);
  ZENDRA_INVARIANT(i <= k, "branch child index out of range");
  store_u128(page_, 8 + 16ull * i, checksum);
  store_u64(page_, 8 + 16ull * (k + 1) + 8ull * i, page.pack());
}

// ---- LeafPageEditor ------------------------------------------------------------------

struct LeafPageEditor::Layout {
  std::uint64_t n, K, V, keys_start, used;
  LeafPageReader reader;
};

LeafPageEditor::LeafPageEditor(MutableByteView page, const NodeShape& shape) : page_(page), shape_(shape) {
  ZENDRA_INVARIANT(page_.size() >= 4 && page_[0] == kLeafType, "LeafPageEditor opened on a page that is not a leaf");
}

// Decides whether insert can work within the page. It only reads, and gives false for a leaf whose
// offsets do not check out, so it should be asked before insert, which treats the same conditions
// as broken invariants.
bool LeafPageEditor::fits_in_place(ByteView page, std::uint8_t order, std::uint32_t i, bool replacing,
                                   const NodeShape& shape, ByteView key, ByteView value) {
  LeafPageReader reader(page, PageId{}, shape);
  auto used = reader.total_length();
  if (!used) return false;
  const std::uint64_t free = page.size() - *used;
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  if (!replacing) {
    const std::uint32_t n = reader.num_pairs();
    // On a page of order above 0, a new entry is accepted only at the end, where no existing key
    // or value has to be moved past it.
    if (order > 0 && i < n) return false;
    if (n >= kMaxEntries) return false;
    // A new entry costs its own bytes plus one 4-byte end for each variable-width side. A 3-byte
    // key with a 5-byte value needs 16 bytes when both vary.
    const std::uint64_t need = key.size() + value.size() + (shape.key_width() ? 0 : 4) + (shape.value_width() ? 0 : 4);
    return free >= need && *used + need <= limit;
  }
  auto r = reader.entry_ranges(i);
  if (!r) return false;
  const std::uint64_t old_len = (r->key_end - r->key_start) + (r->value_end - r->value_start);
  const std::uint64_t new_len = key.size() + value.size();
  // An entry that does not grow fits even when the page has no free bytes.
  if (new_len <= old_len) return true;
  return free >= new_len - old_len && *used + (new_len - old_len) <= limit;
}

// Replaces the value of entry i, or opens a gap and inserts a new pair before entry i. Positions
// are read before any byte changes, because afterwards the old count and offsets no longer
// describe the page. The key and value must not point into this page, as the moves would overwrite
// them. A leaf without pairs is refused, since total_length fails on it.
void LeafPageEditor::insert(std::uint32_t i, bool replacing, ByteView key, ByteView value) {
  LeafPageReader reader(page_, PageId{}, shape_);
  const std::uint64_t n = reader.num_pairs();
  const std::uint64_t K = shape_.key_width() ? 0 : 4;
  const std::uint64_t V = shape_.value_width() ? 0 : 4;
  auto used_r = reader.total_length();
  ZENDRA_INVARIANT(used_r.has_value(), "in-place edit of a damaged leaf");
  const std::uint64_t used = *used_r;
  std::uint8_t* p = page_.data();
  auto move = [&](std::uint64_t from, std::uint64_t to, std::uint64_t len) {
    if (len > 0) std::memmove(p + to, p + from, static_cast<std::size_t>(len));
  };

  if (replacing) {
    ZENDRA_INVARIANT(i < n, "replaced entry out of range");
    auto vr = reader.value_range(i);
    ZENDRA_INVARIANT(vr.has_value(), "in-place edit of a damaged leaf");
    const std::uint64_t vs = vr->first, ve = vr->second;
    // Signed, because the new value may be shorter. The key argument is not read on this path: the
    // stored key stays in place.
    const std::int64_t delta = static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(ve - vs);
    ZENDRA_INVARIANT(static_cast<std::int64_t>(used) + delta <= static_cast<std::int64_t>(page_.size()),
                     "replaced value does not fit the leaf");
    // Ends from entry i onwards shift by the change in length, while key ends and earlier values
    // are unaffected. Fixed-width values have no ends to adjust, so there the new value must have
    // the same width as the old.
    if (V) {
      const std::uint64_t array = 4 + K * n;
      for (std::uint64_t j = i; j < n; ++j) {
        const std::uint64_t at = array + 4 * j;
        store_u32(page_, at, static_cast<std::uint32_t>(static_cast<std::int64_t>(load_u32(page_, at)) + delta));
      }
    }
    // The later values move before the new one is written; a longer value written first would
    // overwrite their start.
    move(ve, static_cast<std::uint64_t>(static_cast<std::int64_t>(ve) + delta), used - ve);
    copy_or_zero(p + vs, value);
    return;
  }

  ZENDRA_INVARIANT(i <= n, "inserted entry out of range");
  ZENDRA_INVARIANT(n + 1 <= kMaxEntries, "leaf entry count out of range");
  const std::uint64_t kl = key.size(), vl = value.size();
  // The total growth of the page. K and V are the 4-byte end slots of the new pair, 0 for a side
  // with fixed width.
  const std::uint64_t d = K + V + kl + vl;
  ZENDRA_INVARIANT(used + d <= page_.size(), "inserted entry does not fit the leaf");
  // Old positions of key i and value i (for i = n: the end of the keys and
  // the end of the used bytes).
  auto vsec = reader.value_section_start();
  ZENDRA_INVARIANT(vsec.has_value(), "in-place edit of a damaged leaf");
  std::uint64_t ks_i, vs_i;
  if (i < n) {
    auto r = reader.entry_ranges(i);
    ZENDRA_INVARIANT(r.has_value(), "in-place edit of a damaged leaf");
    ks_i = r->key_start;
    vs_i = r->value_start;
  } else {
    ks_i = *vsec;
    vs_i = used;
  }
  // End offsets of the existing entries, adjusted where they stand.
  const std::uint64_t value_array = 4 + K * n;
  // Each end grows by what is inserted ahead of it: the new slots for every entry, the key bytes
  // for later keys and all values, and the value bytes for later values. Inserting a 1-byte key
  // and 2-byte value at index 1 of 2 turns key ends 21, 23 into 29, 32 and value ends 24, 25 into
  // 33, 36.
  for (std::uint64_t j = 0; j < n; ++j) {
    if (K) {
      const std::uint64_t at = 4 + 4 * j;
      store_u32(page_, at, static_cast<std::uint32_t>(load_u32(page_, at) + (j < i ? K + V : K + V + kl)));
    }
    if (V) {
      const std::uint64_t at = value_array + 4 * j;
      store_u32(page_, at, static_cast<std::uint32_t>(load_u32(page_, at) + (j < i ? K + V + kl : d)));
    }
  }
  store_u16(page_, 2, static_cast<std::uint16_t>(n + 1));
  // Byte moves, back to front.
  move(vs_i, vs_i + d, used - vs_i);
  copy_or_zero(p + vs_i + K + V + kl, value);
  // This block holds the keys from i on and the values before i. It moves by the new slots and key
  // only, since the new value lies behind it. Going from the back, each block lands on space whose
  // content has already moved on.
  move(ks_i, ks_i + K + V + kl, vs_i - ks_i);
  if (kl) std::memcpy(p + ks_i + K + V, key.data(), kl);
  // From this slot to ks_i lie the value ends from i on and the keys before i; they make way for
  // both new slots.
  const std::uint64_t old_value_slot_i = 4 + K * n + V * i;
  move(old_value_slot_i, old_value_slot_i + K + V, ks_i - old_value_slot_i);
  // The slot is found with n + 1 because the key ends before it now number one more. In the
  // example above the new value ends at 24 + 11 = 35.
  if (V) store_u32(page_, 4 + K * (n + 1) + 4 * i, static_cast<std::uint32_t>(vs_i + d));
  // Last come the key ends from i on and the value ends before i, which move by the one key slot.
  move(4 + K * i, 4 + K * i + K, old_value_slot_i - (4 + K * i));
  if (K) store_u32(page_, 4 + 4 * i, static_cast<std::uint32_t>(ks_i + K + V + kl));
}

// The reverse of insert: closes the gaps left by entry i. The bytes freed at the end keep their
// old content, which lies outside the range that leaf_page_hash covers.
void LeafPageEditor::remove(std::uint32_t i) {
  LeafPageReader reader(page_, PageId{}, shape_);
  const std::uint64_t n = reader.num_pairs();
  ZENDRA_INVARIANT(i < n, "assertion failed: i < num_pairs");
  // The last pair cannot be removed here, because a leaf with a count of zero is read as
  // corrupted. The caller has to drop the whole page instead.
  ZENDRA_INVARIANT(n > 1, "assertion failed: num_pairs > 1");
  const std::uint64_t K = shape_.key_width() ? 0 : 4;
  const std::uint64_t V = shape_.value_width() ? 0 : 4;
  auto used_r = reader.total_length();
  auto r = reader.entry_ranges(i);
  ZENDRA_INVARIANT(used_r.has_value() && r.has_value(), "in-place edit of a damaged leaf");
  const std::uint64_t used = *used_r;
  const std::uint64_t kl = r->key_end - r->key_start, vl = r->value_end - r->value_start;
  const std::uint64_t ks_i = r->key_start, ke_i = r->key_end, vs_i = r->value_start, ve_i = r->value_end;
  std::uint8_t* p = page_.data();
  auto move = [&](std::uint64_t from, std::uint64_t to, std::uint64_t len) {
    if (len > 0) std::memmove(p + to, p + from, static_cast<std::size_t>(len));
  };
  const std::uint64_t value_array = 4 + K * n;
  // Ends are lowered where they stand, before the slots move. The amounts mirror those in insert:
  // later values lose the slots, the key and the value, while earlier keys lose just the slots.
  for (std::uint64_t j = 0; j < n; ++j) {
    // The end of the removed entry is not adjusted, since the moves below overwrite its slot or
    // leave it behind.
    if (j == i) continue;
    if (K) {
      const std::uint64_t at = 4 + 4 * j;
      store_u32(page_, at, static_cast<std::uint32_t>(load_u32(page_, at) - (j < i ? K + V : K + V + kl)));
    }
    if (V) {
      const std::uint64_t at = value_array + 4 * j;
      store_u32(page_, at, static_cast<std::uint32_t>(load_u32(page_, at) - (j < i ? K + V + kl : K + V + kl + vl)));
    }
  }
  store_u16(page_, 2, static_cast<std::uint16_t>(n - 1));
  // Byte moves, front to back.
  const std::uint64_t a = 4 + K * (i + 1);
  const std::uint64_t b = 4 + K * n + V * i;
  // Blocks move towards the front, so they go in the opposite order to insert: the first fills the
  // removed key slot, and each later one moves further by what was dropped just before it.
  // Starting at the back would overwrite bytes not yet moved.
  move(a, a - K, b - a);
  const std::uint64_t c = 4 + K * n + V * (i + 1);
  move(c, c - (K + V), ks_i - c);
  move(ke_i, ke_i - (K + V + kl), vs_i - ke_i);
  move(ve_i, ve_i - (K + V + kl + vl), used - ve_i);
}

}  // namespace lumo
