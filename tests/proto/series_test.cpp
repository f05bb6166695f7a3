/*
 * Checks that request headers take their series numbers from one process-wide counter that starts
 * at 1 and is shared by all commands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "proto/header.pb.h"
#include "proto/pdu_header.h"

namespace vantor {
namespace proto {
namespace {

// Only test of this binary: the counter starts with the process.
TEST(SeriesTest, OneCounterPerProcessStartingAtOne) {
  header::RequestHeader tracker, punch;
  BuildReqHeader(&tracker, 0x10001);
  BuildReqHeader(&punch, 0x20001);
  EXPECT_EQ(1u, tracker.series_no());
  EXPECT_EQ(2u, punch.series_no());

  // After the two numbers above, 4 threads making 2000 calls each must yield exactly 3 through
  // 8002, with no gap or duplicate. Each thread has its own header and vector, so only the counter
  // is shared.
  const int kThreads = 4, kEach = 2000;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      header::RequestHeader h;
      for (int i = 0; i < kEach; ++i) {
        BuildReqHeader(&h, 0x30001 + 2 * t);
        seen[t].push_back(h.series_no());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(i + 3, all[i]);
}

}  // namespace
}  // namespace proto
}  // namespace vantor
