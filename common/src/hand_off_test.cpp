#include "common/hand_off.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace common {
namespace {

TEST(HandOffBatch, DeliversEachTargetsShareOnceAtTheEnd) {
  std::string ran;
  std::vector<std::size_t> delivered;  // items per deliver call
  int a = 0, b = 0;
  auto deliver = [&] {
    return [&](std::vector<HandOffBatch::Work>& work) {
      delivered.push_back(work.size());
      auto items = std::move(work);
      work.clear();
      for (auto& item : items) item();
    };
  };
  EXPECT_EQ(HandOffBatch::current(), nullptr);
  {
    HandOffBatch batch;
    ASSERT_EQ(HandOffBatch::current(), &batch);
    batch.add(&a, deliver, [&] { ran += "a1 "; });
    batch.add(&b, deliver, [&] { ran += "b1 "; });
    batch.add(&a, deliver, [&] { ran += "a2 "; });
    {
      // A batch opened inside another delivers at its own end and gives
      // the outer one back.
      HandOffBatch inner;
      inner.add(&a, deliver, [&] { ran += "inner "; });
    }
    EXPECT_EQ(HandOffBatch::current(), &batch);
    EXPECT_EQ(ran, "inner ");
  }
  EXPECT_EQ(HandOffBatch::current(), nullptr);
  EXPECT_EQ(ran, "inner a1 a2 b1 ");
  EXPECT_EQ(delivered, (std::vector<std::size_t>{1, 2, 1}));
}

TEST(HandOffBatch, WorkADeliverDidNotTakeRunsHere) {
  // A hand-off that fails, before or after taking part of the work, loses
  // nothing and runs nothing twice.
  std::vector<int> ran;
  int target = 0;
  {
    HandOffBatch batch;
    auto failing = [] {
      return [](std::vector<HandOffBatch::Work>& work) {
        work.front()();
        work.erase(work.begin());
        throw std::runtime_error("out of memory");
      };
    };
    for (int i = 0; i < 3; ++i) batch.add(&target, failing, [&ran, i] { ran.push_back(i); });
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace common
