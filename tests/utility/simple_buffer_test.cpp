#include "utility/simple_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// The allocation-failure test asks for more memory than exists; sanitizer
// runtimes abort on that unless told to let the allocator return null, which
// is what the production code relies on.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTOR_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTOR_UNDER_SANITIZER 1
#endif
#endif
#ifdef VANTOR_UNDER_SANITIZER
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace vantor {
namespace utility {
namespace {

std::string Content(SimpleBuffer& b) { return std::string(b.GetData(), b.GetDataSize()); }

TEST(SimpleBufferTest, StartsWithoutStorage) {
  SimpleBuffer b;
  EXPECT_EQ(nullptr, b.GetData());
  EXPECT_EQ(0u, b.GetDataSize());
  EXPECT_EQ(0u, b.GetAllocSize());
  EXPECT_EQ(nullptr, b.AppendBack(nullptr, 5));
  EXPECT_EQ(nullptr, b.AppendBack("abc", 0));
  EXPECT_EQ(0u, b.GetAllocSize());
  EXPECT_EQ(nullptr, b.Shift(3));
}

TEST(SimpleBufferTest, AppendGrowsToTwiceTheNeedAndShiftMovesTheRest) {
  SimpleBuffer b;
  char* first = b.AppendBack("0123456789", 10);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(20u, b.GetAllocSize());
  EXPECT_EQ(first, b.AppendBack("abcde", 5));  // 15 < 20: in place
  EXPECT_EQ("0123456789abcde", Content(b));

  EXPECT_EQ(first, b.Shift(12));
  EXPECT_EQ("cde", Content(b));
  EXPECT_EQ(20u, b.GetAllocSize());

  // Filling exactly to the capacity is not "below" it: new storage of 2 x 20.
  ASSERT_NE(nullptr, b.AppendBack("FGHIJKLMNOPQRSTUV", 17));
  EXPECT_EQ(40u, b.GetAllocSize());
  EXPECT_EQ("cdeFGHIJKLMNOPQRSTUV", Content(b));

  b.Shift(20);
  EXPECT_EQ(0u, b.GetDataSize());
  b.AppendBack("xy", 2);
  b.Shift(1000);
  EXPECT_EQ(0u, b.GetDataSize());
  EXPECT_EQ(40u, b.GetAllocSize());
}

TEST(SimpleBufferTest, AppendOfItsOwnBytes) {
  SimpleBuffer b;
  b.AppendBack("abcd", 4);                             // capacity 8
  ASSERT_NE(nullptr, b.AppendBack(b.GetData(), 3));   // in place
  EXPECT_EQ("abcdabc", Content(b));
  ASSERT_NE(nullptr, b.AppendBack(b.GetData(), 7));   // into new storage
  EXPECT_EQ("abcdabcabcdabc", Content(b));
}

TEST(SimpleBufferTest, AllocKeepsOrReplacesStorage) {
  SimpleBuffer b;
  char* scratch = b.Alloc(8);
  ASSERT_NE(nullptr, scratch);
  EXPECT_EQ(16u, b.GetAllocSize());
  EXPECT_EQ(0u, b.GetDataSize());

  b.AppendBack("hello", 5);
  EXPECT_EQ(scratch, b.Alloc(16));  // capacity suffices: storage and data stay
  EXPECT_EQ("hello", Content(b));

  ASSERT_NE(nullptr, b.Alloc(17));  // too small: new storage, data dropped
  EXPECT_EQ(34u, b.GetAllocSize());
  EXPECT_EQ(0u, b.GetDataSize());
}

TEST(SimpleBufferTest, ClearKeepsStorage) {
  SimpleBuffer b;
  char* storage = b.AppendBack("abc", 3);
  b.Clear();
  EXPECT_EQ(0u, b.GetDataSize());
  EXPECT_EQ(6u, b.GetAllocSize());
  EXPECT_EQ(storage, b.AppendBack("z", 1));
  EXPECT_EQ("z", Content(b));
}

TEST(SimpleBufferTest, FailedAllocationEmptiesTheBuffer) {
  const size_t impossible[] = {SIZE_MAX, SIZE_MAX / 2 + 1, size_t{1} << 62};
  for (size_t size : impossible) {
    SimpleBuffer b;
    b.AppendBack("data", 4);
    EXPECT_EQ(nullptr, b.Alloc(size)) << size;
    EXPECT_EQ(nullptr, b.GetData());
    EXPECT_EQ(0u, b.GetDataSize());
    EXPECT_EQ(0u, b.GetAllocSize());
    // Usable again afterwards.
    ASSERT_NE(nullptr, b.AppendBack("ok", 2));
    EXPECT_EQ("ok", Content(b));
  }

  // AppendBack whose new size cannot be allocated: everything is dropped. The
  // bytes are never read on that path, so a short source is enough.
  SimpleBuffer b;
  b.AppendBack("data", 4);
  EXPECT_EQ(nullptr, b.AppendBack("x", SIZE_MAX / 2));
  EXPECT_EQ(nullptr, b.GetData());
  EXPECT_EQ(0u, b.GetDataSize());
  EXPECT_EQ(0u, b.GetAllocSize());
}

}  // namespace
}  // namespace utility
}  // namespace vantor
