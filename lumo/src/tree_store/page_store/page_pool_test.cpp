// The pool's large blocks: a freed one serves the next block of its size,
// newest first, and never one of another size.
#include "tree_store/page_store/page_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace lumo {
namespace {

constexpr std::size_t kOneMiB = std::size_t{1} << 20;

TEST(PagePoolTest, FreedLargeBlocksServeTheNextOfTheirSize) {
  if (!PagePool::pooling()) GTEST_SKIP() << "every buffer is its own allocation in this build";
  const std::size_t two = 2 * kOneMiB + 47;
  const std::size_t one = kOneMiB + 47;
  void* a = PagePool::allocate(two);
  void* b = PagePool::allocate(one);
  std::memset(a, 1, two);
  PagePool::release(a, two);
  PagePool::release(b, one);
  // Both are kept, so a block of a third size is neither of them.
  void* other = PagePool::allocate(one + 1);
  EXPECT_NE(other, a);
  EXPECT_NE(other, b);
  PagePool::release(other, one + 1);  // the oldest, `a`, leaves
  void* again = PagePool::allocate(one);
  EXPECT_EQ(again, b);
  void* third = PagePool::allocate(one + 1);
  EXPECT_EQ(third, other);
  PagePool::release(again, one);
  PagePool::release(third, one + 1);
}

TEST(PagePoolTest, BlocksOutsideTheKeptSizesAreNotKept) {
  if (!PagePool::pooling()) GTEST_SKIP() << "every buffer is its own allocation in this build";
  for (std::size_t bytes : {PagePool::kSmallestKept - 1, PagePool::kLargestKept + 1}) {
    SCOPED_TRACE(bytes);
    void* kept = PagePool::allocate(PagePool::kSmallestKept);
    PagePool::release(kept, PagePool::kSmallestKept);
    void* block = PagePool::allocate(bytes);
    EXPECT_NE(block, kept);
    PagePool::release(block, bytes);
    // Still kept: a block that is not kept does not push it out.
    EXPECT_EQ(PagePool::allocate(PagePool::kSmallestKept), kept);
    PagePool::release(kept, PagePool::kSmallestKept);
  }
}

}  // namespace
}  // namespace lumo
