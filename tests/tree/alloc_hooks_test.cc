/*
 * Installs and removes allocator pairs through the serial and the tree entry points and compares
 * the four global function pointers after the calls. The slots are shared by the whole process, so
 * the fixture empties them between tests. The serial functions can pass a request on to the tree
 * engine, and the tests pin down the state left when one side accepts and the other refuses.
 */
#include <gtest/gtest.h>

#include "common/counting_alloc.h"
#include "serial/alloc_hooks.h"
#include "tree/tree.h"

namespace {

void* OtherAlloc(uint32_t) { return nullptr; }
uint32_t OtherFree(void*) { return 0; }

// Every test starts and ends with all four slots empty.
class AllocHooks : public ::testing::Test {
 protected:
  void SetUp() override { ExpectSlots(nullptr, nullptr, nullptr, nullptr); }
  void TearDown() override {
    // Written directly, because a test may stop at a failed assertion with any mix of slots
    // filled.
    serial_alloc = nullptr;
    serial_free = nullptr;
    tree_alloc = nullptr;
    tree_free = nullptr;
  }
  static void ExpectSlots(TreeAllocFn sa, TreeFreeFn sf, TreeAllocFn ta, TreeFreeFn tf) {
    EXPECT_EQ(serial_alloc, sa);
    EXPECT_EQ(serial_free, sf);
    EXPECT_EQ(tree_alloc, ta);
    EXPECT_EQ(tree_free, tf);
  }
  static constexpr TreeAllocFn A = CountingAlloc::Alloc;
  static constexpr TreeFreeFn F = CountingAlloc::Free;
};

TEST_F(AllocHooks, SamePairTwiceSucceedsButADifferentPairLeavesTheFirstInAllSlots) {
  EXPECT_EQ(SerialInstallHooks(A, F), 1);
  EXPECT_EQ(SerialInstallHooks(A, F), 1);
  ExpectSlots(A, F, A, F);
  // One half differs at a time, which shows that both pointers are compared.
  EXPECT_EQ(SerialInstallHooks(OtherAlloc, F), 0);
  EXPECT_EQ(SerialInstallHooks(A, OtherFree), 0);
  EXPECT_EQ(SerialInstallHooks(OtherAlloc, OtherFree), 0);
  ExpectSlots(A, F, A, F);
}

TEST_F(AllocHooks, NullRoutineFillsNoSlot) {
  EXPECT_EQ(SerialInstallHooks(A, nullptr), 0);
  EXPECT_EQ(SerialInstallHooks(nullptr, F), 0);
  ExpectSlots(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(TreeSetAllocator(A, nullptr), 0);
  EXPECT_EQ(TreeSetAllocator(nullptr, F), 0);
  ExpectSlots(nullptr, nullptr, nullptr, nullptr);
}

TEST_F(AllocHooks, RemoveEmptiesAllFourSlotsOnceOnly) {
  ASSERT_EQ(SerialInstallHooks(A, F), 1);
  EXPECT_EQ(SerialRemoveHooks(1), 1);
  ExpectSlots(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(SerialRemoveHooks(1), 0);
}

TEST_F(AllocHooks, RemoveOnEmptySerialSlotsDoesNotTouchTheTreeSlots) {
  ASSERT_EQ(TreeSetAllocator(A, F), 1);
  // With nothing to remove on the serial side the call yields 0 and leaves the tree pair alone,
  // even though pass-on is requested.
  EXPECT_EQ(SerialRemoveHooks(1), 0);
  ExpectSlots(nullptr, nullptr, A, F);
}

TEST_F(AllocHooks, WithoutPassOnOnlyTheSerialSlotsChange) {
  EXPECT_EQ(SerialSetAllocator(A, F, 0), 1);
  ExpectSlots(A, F, nullptr, nullptr);
  EXPECT_EQ(SerialClearAllocator(0), 1);
  ExpectSlots(nullptr, nullptr, nullptr, nullptr);
}

TEST_F(AllocHooks, TreeRefusalUnderPassOnReportsZeroButKeepsSerialSlots) {
  ASSERT_EQ(TreeSetAllocator(OtherAlloc, OtherFree), 1);
  // The serial pair stays stored although the tree engine refuses, so 0 here does not mean that
  // nothing changed.
  EXPECT_EQ(SerialInstallHooks(A, F), 0);
  ExpectSlots(A, F, OtherAlloc, OtherFree);
  // Clearing passes on the tree engine's result, which succeeds here.
  EXPECT_EQ(SerialRemoveHooks(1), 1);
  ExpectSlots(nullptr, nullptr, nullptr, nullptr);
}

TEST_F(AllocHooks, TreeSecondPairRefusedUntilCleared) {
  ASSERT_EQ(TreeSetAllocator(A, F), 1);
  EXPECT_EQ(TreeSetAllocator(OtherAlloc, OtherFree), 0);
  ExpectSlots(nullptr, nullptr, A, F);
  EXPECT_EQ(TreeClearAllocator(), 1);
  EXPECT_EQ(TreeSetAllocator(OtherAlloc, OtherFree), 1);
  EXPECT_EQ(TreeClearAllocator(), 1);
  EXPECT_EQ(TreeClearAllocator(), 0);
}

TEST_F(AllocHooks, EngineWithoutAllocatorFailsInsteadOfCrashing) {
  // The value and length fit this id, so the null result comes from the empty slots.
  EXPECT_EQ(TreeCreateNode(nullptr, nullptr, 0x09000001, 1, 4), nullptr);
}

}  // namespace
