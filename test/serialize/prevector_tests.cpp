/*
 * Pins how prevector stores its elements: up to N sit inside the object and more go to the heap.
 * Growing by push_back or insert reserves half again as much room, while Resize, copying and
 * SetCapacity allocate exactly. Resize, erase and pop_back keep the heap block when the size
 * drops, and SetCapacity can bring the elements back inline. The tests build contents with Filled
 * and then look at size, capacity and IsOnHeap.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <prevector.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using Script = prevector<28, unsigned char>;
using Addr = prevector<16, unsigned char>;

// Holds start, start + 1 and so on, wrapping after 255. Building from a range allocates exactly,
// so Filled(100) has capacity 100.
Script Filled(uint32_t n, unsigned char start = 0) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), start);
    return Script(v.begin(), v.end());
}

// Bytes currently handed out by the C allocator.
size_t HeapInUse() { return mallinfo2().uordblks; }

TEST(Prevector, SizeOfTheObject) {
    // 28 inline bytes plus 4 for the size. The 20 bytes of Addr are not a multiple of 8, so the
    // object cannot demand 8-byte alignment, even though its heap form needs a pointer.
    EXPECT_EQ(sizeof(Script), 32u);
    EXPECT_EQ(sizeof(Addr), 20u);
}

TEST(Prevector, StaysInlineUpToNWithoutAllocating) {
    const size_t before = HeapInUse();
    {
        Script s;
        for (int i = 0; i < 28; ++i) s.push_back(static_cast<unsigned char>(i));
        Script copy(s);
        Script assigned;
        assigned = copy;
        // Erasing one and inserting one ends at exactly 28 again, so an insert that just fills the
        // inline space must not allocate.
        assigned.erase(assigned.begin());
        assigned.insert(assigned.begin(), s.begin(), s.begin() + 1);
        EXPECT_FALSE(s.IsOnHeap());
        EXPECT_FALSE(copy.IsOnHeap());
        EXPECT_FALSE(assigned.IsOnHeap());
        EXPECT_EQ(s.capacity(), 28u);
        EXPECT_EQ(s.HeapBytes(), 0u);
        // Read while the vectors are still alive; after the scope ends, freed blocks would hide an
        // allocation.
        EXPECT_EQ(HeapInUse(), before);
        EXPECT_EQ(assigned, s);
    }
    Addr a(16);
    EXPECT_FALSE(a.IsOnHeap());
    EXPECT_EQ(HeapInUse(), before);
}

TEST(Prevector, AppendingPastNMovesToTheHeapWithHalfAgainOfRoom) {
    Script s = Filled(28);
    s.push_back(0xAA);
    EXPECT_TRUE(s.IsOnHeap());
    EXPECT_EQ(s.size(), 29u);
    // The new size plus half of it, rounded down: 29 + 14 = 43.
    EXPECT_EQ(s.capacity(), 43u);
    EXPECT_EQ(s[27], 27);
    EXPECT_EQ(s[28], 0xAA);
    // The right side has capacity 29, so equality must ignore spare room.
    EXPECT_EQ(s, Script(s.begin(), s.end()));
}

TEST(Prevector, InsertGrowsLikeAppend) {
    const std::vector<unsigned char> ten(10, 0xEE);
    Script s = Filled(20);
    s.insert(s.begin() + 5, ten.begin(), ten.end());
    EXPECT_EQ(s.size(), 30u);
    EXPECT_EQ(s.capacity(), 45u);
    EXPECT_TRUE(s.IsOnHeap());
    // Elements 0 to 4 stay, the ten new bytes take 5 to 14, and the old elements 5 to 19 move up
    // by ten.
    EXPECT_EQ(s[4], 4);
    EXPECT_EQ(s[5], 0xEE);
    EXPECT_EQ(s[14], 0xEE);
    EXPECT_EQ(s[15], 5);
    EXPECT_EQ(s[29], 19);

    Script t = Filled(20);
    t.insert(t.end(), ten.begin(), ten.begin() + 8);
    EXPECT_EQ(t.size(), 28u);
    EXPECT_FALSE(t.IsOnHeap());

    Script u = Filled(3);
    u.InsertAt(u.begin() + 1, 0x99);
    EXPECT_EQ(u, Script({0, 0x99, 1, 2}));
}

TEST(Prevector, InsertingItsOwnBytesCopiesThemFirst) {
    Script s = Filled(20);
    // The source range lies in the storage being replaced, so reading it after the move would give
    // wrong bytes.
    s.insert(s.begin(), s.begin(), s.end());  // moves to the heap meanwhile
    ASSERT_EQ(s.size(), 40u);
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(s[i], i % 20) << i;
}

TEST(Prevector, ResizeAllocatesExactlyAndShrinkingKeepsTheStorage) {
    Script s;
    s.Resize(40);
    EXPECT_TRUE(s.IsOnHeap());
    EXPECT_EQ(s.capacity(), 40u);
    EXPECT_EQ(s, Script(40, 0));
    s.Resize(0);
    EXPECT_TRUE(s.IsOnHeap());
    EXPECT_EQ(s.capacity(), 40u);
    EXPECT_EQ(s, Script());  // an empty heap vector equals an empty inline one

    Script big = Filled(100);
    big.Resize(10);
    EXPECT_TRUE(big.IsOnHeap());
    EXPECT_EQ(big.capacity(), 100u);
    // The copy picks its storage by size, not by the source's capacity, so ten elements go inline.
    const Script copy(big);
    EXPECT_FALSE(copy.IsOnHeap());
    EXPECT_EQ(copy, Filled(10));

    big.Resize(12);  // regrowth within capacity zeroes the new elements
    // Index 11 held the value 11 before the shrink, so a stale byte would show.
    EXPECT_EQ(big[11], 0);
}

TEST(Prevector, CopiesAllocateExactlyAndAssignmentKeepsRoom) {
    const Script s29 = Filled(29);
    const Script copy(s29);
    EXPECT_TRUE(copy.IsOnHeap());
    EXPECT_EQ(copy.capacity(), 29u);
    EXPECT_EQ(copy.HeapBytes(), 29u);
    EXPECT_NE(copy.data(), s29.data());

    Script heap = Filled(100);
    const Script five = Filled(5);
    // The existing heap block is reused, although five elements would fit inline.
    heap = five;
    EXPECT_TRUE(heap.IsOnHeap());
    EXPECT_EQ(heap.capacity(), 100u);
    EXPECT_EQ(heap, Filled(5));

    Script inline_target = Filled(3);
    // Assignment that needs more room allocates exactly 29, without the half again that push_back
    // adds.
    inline_target = s29;
    EXPECT_EQ(inline_target.capacity(), 29u);
    EXPECT_EQ(inline_target, s29);

    Script self = Filled(30);
    // With 30 elements on the heap, self-assignment must not release or overwrite the contents
    // before reading them.
    self = *&self;
    EXPECT_EQ(self, Filled(30));

    Script moved(std::move(self));
    EXPECT_EQ(moved, Filled(30));
}

TEST(Prevector, SetCapacityMovesBetweenInlineAndHeap) {
    Script s = Filled(10);
    s.SetCapacity(50);
    EXPECT_TRUE(s.IsOnHeap());
    EXPECT_EQ(s.capacity(), 50u);
    s.SetCapacity(60);
    EXPECT_EQ(s.capacity(), 60u);
    // 28 equals N, so the ten elements move back into the object.
    s.SetCapacity(28);
    EXPECT_FALSE(s.IsOnHeap());
    EXPECT_EQ(s, Filled(10));
}

// Length decides first, unlike std::vector: one 0xFF sorts before two zero bytes. Equal lengths
// compare as unsigned, since as signed bytes 0x80 would be -128 and sort before 0x7F.
TEST(Prevector, OrdersShorterFirstThenByUnsignedBytes) {
    const struct {
        Script a;
        Script b;
    } less[] = {
        {Script({0xFF}), Script({0x00, 0x00})},
        {Script({0x7F}), Script({0x80})},
        {Script(), Script({0x00})},
        {Filled(30, 0), Filled(30, 1)},
    };
    for (const auto& c : less) {
        EXPECT_TRUE(c.a < c.b);
        EXPECT_FALSE(c.b < c.a);
        EXPECT_NE(c.a, c.b);
    }
    EXPECT_FALSE(Filled(5) < Filled(5));
}

TEST(Prevector, EraseAndPopBackKeepTheStorage) {
    Script s = Filled(40);
    const uint32_t cap = s.capacity();
    // Removes indices 1 to 38, so the last element closes up behind the first.
    s.erase(s.begin() + 1, s.begin() + 39);
    EXPECT_EQ(s, Script({0, 39}));
    s.pop_back();
    EXPECT_EQ(s, Script({0}));
    EXPECT_EQ(s.capacity(), cap);
}

}  // namespace
