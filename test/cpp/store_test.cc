/*
 * Exercises VariableStore directly, with no server in between: creating and replacing values, the
 * limits on names, values and variable count, and the byte budget. The budget tests rest on one
 * rule: bytesHeld() adds up entryBytes(name length, value length) for the variables held. A
 * refused write must leave both that total and the old values alone. The last test holds the
 * charge against what the heap reports as used.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>

#include "wire_status.h"

namespace {

std::string valueOf(const VariableStore& store, const std::string& name) {
  std::string_view value;
  return store.read(name, &value) == TVX_STATUS_OK ? std::string(value) : "<none>";
}

TEST(Store, WriteCreatesThenReplaces) {
  VariableStore store;
  std::string_view value;
  EXPECT_EQ(store.read("speed", &value), TVX_STATUS_NOT_FOUND);
  EXPECT_EQ(store.write("speed", "1"), TVX_STATUS_OK);
  EXPECT_EQ(store.write("speed", "22"), TVX_STATUS_OK);
  EXPECT_EQ(valueOf(store, "speed"), "22");
  EXPECT_EQ(store.size(), 1u);
  // The total covers "speed" (5) and "22" (2) alone; the replaced value no longer counts.
  EXPECT_EQ(store.bytesHeld(), VariableStore::entryBytes(5, 2));
}

TEST(Store, RefusalsLeaveTheStoreUnchanged) {
  // Room for two variables: "a" and the 255-byte name below fill it, so "third" is refused while
  // replacing "a" still works.
  VariableStore store(2);
  ASSERT_EQ(store.write("a", "old"), TVX_STATUS_OK);
  struct Case {
    // An explicit length of 3 keeps the embedded NUL, where a plain literal would end.
    std::string name, value;
    int32_t status;
  } cases[] = {
      {"", "v", TVX_STATUS_INVALID_NAME},
      {std::string("a\0b", 3), "v", TVX_STATUS_INVALID_NAME},
      {std::string(256, 'n'), "v", TVX_STATUS_NAME_TOO_LONG},
      {"a", std::string(4096, 'v'), TVX_STATUS_VALUE_TOO_LONG},
      {"a", std::string("x\0y", 3), TVX_STATUS_INVALID_VALUE},
  };
  size_t held = store.bytesHeld();
  for (const auto& c : cases) EXPECT_EQ(store.write(c.name, c.value), c.status) << c.name;
  EXPECT_EQ(valueOf(store, "a"), "old");
  EXPECT_EQ(store.bytesHeld(), held);
  EXPECT_EQ(store.write(std::string(255, 'n'), std::string(4095, 'v')), TVX_STATUS_OK);
  EXPECT_EQ(store.write("third", "v"), TVX_STATUS_STORE_FULL);
  EXPECT_EQ(store.write("a", "replacing is not growing"), TVX_STATUS_OK);
}

// A store whose budget is exactly two variables "a" and "b" of 20 bytes each
// (long enough to live on the heap, so each byte counts).
TEST(StoreBudget, RefusesPastTheBudgetAndNotBefore) {
  const size_t one = VariableStore::entryBytes(1, 20);
  VariableStore store(VariableStore::kDefaultCapacity, 2 * one);
  const std::string v20(20, 'x'), v19(19, 'y'), v21(21, 'z');
  struct Step {
    const char* what;
    std::string name, value;
    int32_t status;
    // The steps share one store, so each total builds on the last: b shrinking from 20 to 19 bytes
    // frees one byte, a growing to 21 takes it, and b cannot go back to 20.
    size_t held_after;
  } steps[] = {
      {"first variable", "a", v20, TVX_STATUS_OK, one},
      {"second fills the budget exactly", "b", v20, TVX_STATUS_OK, 2 * one},
      {"a third, however small", "c", "", TVX_STATUS_STORE_FULL, 2 * one},
      {"a value one byte longer", "a", v21, TVX_STATUS_STORE_FULL, 2 * one},
      {"the same length again", "a", v19 + "!", TVX_STATUS_OK, 2 * one},
      {"a shorter value gives bytes back", "b", v19, TVX_STATUS_OK, 2 * one - 1},
      {"which the other may take", "a", v21, TVX_STATUS_OK, 2 * one},
      {"but no more", "b", v20, TVX_STATUS_STORE_FULL, 2 * one},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(store.write(s.name, s.value), s.status) << s.what;
    EXPECT_EQ(store.bytesHeld(), s.held_after) << s.what;
  }
  EXPECT_EQ(valueOf(store, "a"), v21);
  EXPECT_EQ(valueOf(store, "b"), v19);
  EXPECT_EQ(valueOf(store, "c"), "<none>");
  EXPECT_EQ(store.size(), 2u);
}

TEST(StoreBudget, AVariableLargerThanTheWholeBudgetIsRefused) {
  // A one-byte budget, then one that is a single byte short of what the variable costs.
  for (size_t budget : {size_t(1), VariableStore::entryBytes(3, 99) - 1}) {
    VariableStore store(VariableStore::kDefaultCapacity, budget);
    EXPECT_EQ(store.write("big", std::string(99, 'v')), TVX_STATUS_STORE_FULL) << budget;
    EXPECT_EQ(store.bytesHeld(), 0u);
    EXPECT_EQ(store.size(), 0u);
  }
}

// The charge is compared with what the heap really gives out for the same
// variables: it may count more, never less, and not much more.
TEST(StoreBudget, TheChargeCoversTheMemoryReallyUsed) {
  struct Case {
    size_t name, value, count;
  } cases[] = {{5, 1, 20000}, {15, 15, 20000}, {16, 16, 20000}, {24, 100, 5000}, {255, 4095, 1000}};
  for (const auto& c : cases) {
    size_t before = mallinfo2().uordblks;
    auto store = std::make_unique<VariableStore>();
    for (size_t i = 0; i < c.count; i++) {
      std::string name = std::to_string(i);
      // Padding gives names of one exact length that still differ: 7 becomes "7nnnn", and 19999
      // just fits in 5.
      name.resize(c.name, 'n');
      ASSERT_EQ(store->write(name, std::string(c.value, 'v')), TVX_STATUS_OK);
    }
    size_t used = mallinfo2().uordblks - before;
    if (used == 0) GTEST_SKIP() << "this allocator does not report its use (a sanitizer build)";
    EXPECT_GE(store->bytesHeld(), used) << c.name << "+" << c.value;
    // Integer form of charge <= 1.25 * used: 1000 bytes used allow a charge of up to 1250.
    EXPECT_LE(store->bytesHeld() * 4, used * 5) << c.name << "+" << c.value;
  }
}

}  // namespace
