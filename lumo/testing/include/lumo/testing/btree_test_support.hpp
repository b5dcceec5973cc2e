// Test support for the B-tree layer: a harness that owns a page store over a
// simulated disk, a freed-page list and a page tracker, and commits a tree's
// root through the page store the way the write transaction does (seal,
// commit, release the freed pages, fresh tracker), so the trees are tested
// before the transaction layer exists. Also a structural checker that every
// scenario ends with.
//
// Test code only; single-threaded.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumo/testing/fault_injection.hpp"
#include "tree_store/btree.hpp"

namespace lumo::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes bytes(ByteView s) { return Bytes(s.begin(), s.end()); }

class TreeHarness {
 public:
  explicit TreeHarness(const NodeShape& shape, std::uint32_t page_size = 4096);

  MutableTree& tree() { return *tree_; }
  PageStore& store() { return *store_; }
  const std::shared_ptr<PageStore>& store_ptr() const { return store_; }
  const std::shared_ptr<SimulatedDisk>& disk() const { return disk_; }
  const std::optional<TreeRoot>& committed_root() const { return committed_; }
  std::vector<PageId> freed() const;
  const SharedPageTracker& tracker() const { return tracker_; }

  // Seals the tree, commits its root durably, releases the pages replaced
  // since the last commit and starts the next transaction.
  StoreResult<void> commit();
  // Gives back every page allocated since the last commit.
  StoreResult<void> abort();

 private:
  void begin();

  NodeShape shape_;
  std::shared_ptr<SimulatedDisk> disk_;
  std::shared_ptr<PageStore> store_;
  SharedFreedPages freed_;
  SharedPageTracker tracker_;
  std::optional<MutableTree> tree_;
  std::optional<TreeRoot> committed_;
  std::uint64_t next_txn_ = 1;
};

struct TreeShapeReport {
  std::uint64_t entries = 0;
  std::vector<PageId> pages;
  std::vector<Bytes> separators;
};

// Checks sorted keys, separators bounding their subtrees, equal leaf depth,
// the root's entry count, no page reachable twice, no page of `freed`
// reachable and every reachable page allocated. Fails the running test and
// returns what it found.
TreeShapeReport check_tree(PageStore& store, const NodeShape& shape, const std::optional<TreeRoot>& root,
                           const std::vector<PageId>& freed);

// Every entry of the tree in order, through a whole-tree range.
std::vector<std::pair<Bytes, Bytes>> all_entries(const MutableTree& tree);

}  // namespace lumo::testing
