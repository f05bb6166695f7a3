/*
 * Checks that AddAndFetch adds a delta to an int32_t through a pointer and returns the updated
 * value, both in single calls and when eight threads increment one shared counter at the same
 * time.
 */
#include "utility/atomic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace vantor {
namespace atomic {
namespace {

TEST(AtomicTest, ReturnsTheNewValue) {
  int32_t v = 0;
  EXPECT_EQ(1, AddAndFetch(&v, 1));
  EXPECT_EQ(6, AddAndFetch(&v, 5));
  EXPECT_EQ(-4, AddAndFetch(&v, -10));
  EXPECT_EQ(-4, v);
  int32_t top = INT32_MAX;
  EXPECT_EQ(INT32_MIN, AddAndFetch(&top, 1));  // wraps, no undefined behaviour
}

TEST(AtomicTest, ConcurrentIncrementsHandOutEveryValueOnce) {
  int32_t counter = 0;
  const int kThreads = 8, kEach = 5000;
  std::vector<std::vector<int32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(AddAndFetch(&counter, 1));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int32_t> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  // After sorting, the 40000 returned values must be exactly 1, 2, ..., 40000, so a lost or
  // doubled update would show as a repeated value and a gap.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(static_cast<int32_t>(i + 1), all[i]);
}

}  // namespace
}  // namespace atomic
}  // namespace vantor
