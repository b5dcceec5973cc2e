// Fuzz target: arbitrary bytes as a node page, read by every reader, the
// child search and both checksums, under every width combination. Damage
// must come back as the fixed "DB corrupted: ..." texts, never as a crash or
// an out-of-bounds read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tree_store/btree_base.hpp"

namespace {

using namespace lumo;

void require_corrupted(const StoreError& e) {
  if (!e.is<StoreError::Corrupted>() || e.text().rfind("DB corrupted: ", 0) != 0) std::abort();
}

template <typename T>
void consume(const StoreResult<T>& r) {
  if (!r.has_value()) require_corrupted(r.error());
}

void run(ByteView page, const NodeShape& shape, ByteView query) {
  const PageId id{1, 2, 0};
  consume(leaf_page_hash(page, id, shape));
  consume(branch_page_hash(page, id, shape));
  consume(node_type(page, id));
  LeafPageReader leaf(page, id, shape);
  const std::uint32_t n = std::min<std::uint32_t>(leaf.num_pairs(), 64);
  for (std::uint32_t i = 0; i <= n; ++i) {
    if (auto e = leaf.entry(i)) {
      volatile std::uint8_t sink = 0;
      for (auto b : e->first) sink = sink ^ b;
      for (auto b : e->second) sink = sink ^ b;
    }
    (void)leaf.value_start(i);
    (void)leaf.value_range(i);
    consume(leaf.key(i));
  }
  consume(leaf.total_length());
  consume(leaf.value_section_start());
  consume(leaf.last_entry());
  consume(leaf.length_of_pairs(0, n));
  consume(leaf.find(query));
  BranchPageReader branch(page, id, shape);
  const std::uint32_t k = std::min<std::uint32_t>(branch.num_keys(), 64);
  for (std::uint32_t i = 0; i <= k + 1; ++i) {
    (void)branch.key(i);
    (void)branch.child_page(i);
    (void)branch.child_checksum(i);
  }
  consume(branch.child_for_key(query));
  consume(branch.validate());
  std::vector<PageId> ids;
  consume(branch.child_pages(ids));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the widths, the next up to 16 bytes a query key;
  // the rest is the page.
  const std::uint8_t pick = data[0];
  const std::size_t query_len = std::min<std::size_t>(data[1] % 17, size - 2);
  const ByteView query(data + 2, query_len);
  const ByteView page(data + 2 + query_len, size - 2 - query_len);
  const std::optional<std::uint32_t> widths[] = {std::nullopt, 0, 5, 16};
  KeyKind key = (pick & 3) == 0   ? TextCodec::kind()
                : (pick & 3) == 1 ? UnitCodec::kind()
                : (pick & 3) == 2 ? AllocatorStateKey::kind()
                                  : TransactionIdWithPagination::kind();
  NodeShape shape{key, widths[(pick >> 2) & 3]};
  run(page, shape, query);
  // A copy with nothing after it, so reads past the end would be caught.
  std::vector<std::uint8_t> exact(page.begin(), page.end());
  run(exact, shape, query);
  return 0;
}
