// The page cache's table: agreement with an ordered map under random changes
// (keys crowd a small range so that probe runs form, wrap and close), and the
// ascending walk that flushes rely on. The eviction order is pinned beside
// the buffered file's tests.
#include "tree_store/page_store/lru_cache.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/random.hpp"

namespace lumo {
namespace {

TEST(LruPageCacheTest, AgreesWithAnOrderedMap) {
  common::SeededRandom random(5);
  for (std::uint64_t range : {3u, 40u, 1000u}) {
    LruPageCache<int> cache;
    std::map<std::uint64_t, std::pair<int, std::uint64_t>> model;
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t key = random.below(range) * 4096;
      const int value = static_cast<int>(random.below(1000000));
      switch (random.below(5)) {
        case 0:
        case 1: {
          auto old = cache.insert(key, value, key + 1);
          auto it = model.find(key);
          ASSERT_EQ(old.has_value(), it != model.end());
          if (old) {
            EXPECT_EQ(old->value, it->second.first);
          }
          model[key] = {value, key + 1};
          break;
        }
        case 2: {
          auto removed = cache.remove(key);
          auto it = model.find(key);
          ASSERT_EQ(removed.has_value(), it != model.end());
          if (removed) {
            EXPECT_EQ(removed->value, it->second.first);
            model.erase(it);
          }
          break;
        }
        case 3: {
          auto popped = cache.pop_lowest_priority();
          ASSERT_EQ(popped.has_value(), !model.empty());
          if (popped) {
            auto it = model.find(popped->first);
            ASSERT_NE(it, model.end());
            EXPECT_EQ(popped->second.value, it->second.first);
            EXPECT_EQ(popped->second.len, it->second.second);
            model.erase(it);
          }
          break;
        }
        default: {
          const auto* entry = cache.get_shared(key);
          auto it = model.find(key);
          ASSERT_EQ(entry != nullptr, it != model.end());
          if (entry) {
            EXPECT_EQ(entry->value, it->second.first);
          }
        }
      }
      ASSERT_EQ(cache.size(), model.size());
      // Stale keys in the eviction queue are dropped as they pile up.
      ASSERT_LE(cache.queue_length(), 3 * model.size() + 16);
    }
    for (const auto& [key, v] : model) {
      const auto* entry = cache.peek(key);
      ASSERT_NE(entry, nullptr) << key;
      EXPECT_EQ(entry->value, v.first);
    }
  }
}

TEST(LruPageCacheTest, WalksInAscendingKeyOrder) {
  LruPageCache<int> cache;
  common::SeededRandom random(9);
  for (int i = 0; i < 500; ++i) cache.insert(random.below(1u << 30) * 4096, i, 4096);
  std::uint64_t last = 0;
  bool first = true;
  std::size_t seen = 0;
  cache.for_each([&](std::uint64_t key, auto&) {
    if (!first) {
      EXPECT_LT(last, key);
    }
    first = false;
    last = key;
    ++seen;
  });
  EXPECT_EQ(seen, cache.size());
}

}  // namespace
}  // namespace lumo
