#include "tree_store/page_store/page_set.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/random.hpp"

namespace lumo {
namespace {

// Random inserts and erases over a few key ranges (dense runs make long
// probe chains, whose removals must close their gaps), checked against an
// ordered set after every step, with clears of small and grown tables.
TEST(PageSetTest, AgreesWithAnOrderedSet) {
  common::SeededRandom random(77);
  for (std::uint32_t range : {8u, 300u, 20000u}) {
    SCOPED_TRACE("range " + std::to_string(range));
    PageSet set;
    std::set<PageId> model;
    for (int step = 0; step < 30000; ++step) {
      const PageId page{static_cast<std::uint32_t>(random.below(3)), static_cast<std::uint32_t>(random.below(range)),
                        static_cast<std::uint8_t>(random.below(2))};
      switch (random.below(10)) {
        case 0:
        case 1:
        case 2: ASSERT_EQ(set.erase(page), model.erase(page) == 1); break;
        case 3:
          if (random.below(200) == 0) {
            set.clear();
            model.clear();
          }
          break;
        default: ASSERT_EQ(set.insert(page), model.insert(page).second);
      }
      ASSERT_EQ(set.size(), model.size());
      ASSERT_EQ(set.contains(page), model.count(page) == 1);
    }
    std::set<PageId> listed;
    set.for_each([&](PageId page) { EXPECT_TRUE(listed.insert(page).second); });
    EXPECT_EQ(listed, model);
    for (const PageId& page : model) EXPECT_TRUE(set.contains(page));
  }
}

}  // namespace
}  // namespace lumo
