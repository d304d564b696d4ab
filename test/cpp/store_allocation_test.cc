// The store when the heap fails it: each request that needs memory it cannot
// get is refused as store full, and the store is left as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "failing_new.h"
#include "store.h"
#include "wire_status.h"

namespace {

// Runs `f` with only `n` allocations granted.
template <typename F>
auto withAllocations(long n, F&& f) {
  failing_new::granted = n;
  failing_new::countThisThread(true);
  auto result = f();
  failing_new::countThisThread(false);
  failing_new::granted = -1;
  return result;
}

TEST(StoreWithoutMemory, AFailedAllocationRefusesTheWriteAndChangesNothing) {
  const std::string long_name(200, 'n'), long_value(3000, 'v');
  struct Case {
    const char* what;
    std::string name, value;
  } cases[] = {
      {"a new short variable", "fresh", "1"},
      {"a new variable with heap-sized name and value", long_name, long_value},
      {"a longer value for an existing one", "kept", long_value},
  };
  for (const auto& c : cases) {
    // Each allocation the write makes is failed in turn, until it needs none.
    for (long granted = 0;; granted++) {
      VariableStore store;
      ASSERT_EQ(store.write("kept", "old"), TVX_STATUS_OK);
      size_t held = store.bytesHeld(), size = store.size();
      int32_t status = withAllocations(granted, [&] { return store.write(c.name, c.value); });
      if (status == TVX_STATUS_OK) {
        EXPECT_GT(granted, 0) << c.what << ": it needs memory";
        break;
      }
      ASSERT_EQ(status, TVX_STATUS_STORE_FULL) << c.what << ", " << granted << " granted";
      std::string_view value;
      EXPECT_EQ(store.read("kept", &value), TVX_STATUS_OK) << c.what;
      EXPECT_EQ(value, "old") << c.what;
      EXPECT_EQ(store.bytesHeld(), held) << c.what;
      EXPECT_EQ(store.size(), size) << c.what;
      ASSERT_LT(granted, 10) << c.what << ": more allocations than expected";
    }
  }
}

TEST(StoreWithoutMemory, ReadingNeedsNoMemory) {
  VariableStore store;
  const std::string name(255, 'n'), missing(255, 'm');
  ASSERT_EQ(store.write(name, "value"), TVX_STATUS_OK);
  std::string_view value;
  EXPECT_EQ(withAllocations(0, [&] { return store.read(name, &value); }), TVX_STATUS_OK);
  EXPECT_EQ(value, "value");
  EXPECT_EQ(withAllocations(0, [&] { return store.read(missing, &value); }), TVX_STATUS_NOT_FOUND);
}

}  // namespace
