// Reading and writing transactions must not allocate per input or output
// while their scripts fit the 28 inline bytes. The global allocation
// functions of this test binary count while a counter is armed on the
// calling thread.
#include <gtest/gtest.h>
#include <primitives/transaction.h>
#include <primitives/tx_test_util.h>

#include <cstdlib>
#include <new>

// The replacements below pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// GCC loses track of a moved-from inline script here and warns in its
// destructor; the script is inline and frees nothing.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace {

thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;

struct CountAllocations {
    CountAllocations() {
        g_allocations = 0;
        g_counting = true;
    }
    ~CountAllocations() { g_counting = false; }
    size_t Count() const { return g_allocations; }
};

}  // namespace

void* operator new(size_t n) {
    if (g_counting) ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace txtest;

namespace {

// n inputs with 28-byte scripts and n outputs with 25-byte scripts.
Bytes WideTransaction(size_t n) {
    CMutableTransaction tx;
    for (size_t i = 0; i < n; ++i) {
        tx.vin.emplace_back(HashFromByte(static_cast<uint8_t>(i)), static_cast<uint32_t>(i),
                            ScriptOf(Bytes(28, 0x51)));
        tx.vout.emplace_back(1000 + i, ScriptOf(Bytes(25, 0x76)));
    }
    return ToBytes(tx);
}

struct Counts {
    size_t read;
    size_t write;
};

Counts CountFor(const Bytes& bytes) {
    CDataStream s = StreamOf(bytes);
    CTransactionRef tx;
    Counts counts{};
    {
        CountAllocations counter;
        ReadTransactionFromStream(s, tx);
        counts.read = counter.Count();
    }
    for (const CTxIn& in : tx->vin) EXPECT_FALSE(in.scriptSig.IsOnHeap());
    for (const CTxOut& out : tx->vout) EXPECT_FALSE(out.scriptPubKey.IsOnHeap());
    {
        CountAllocations counter;
        EXPECT_EQ(SerializedSize(*tx, VERSION), bytes.size());
        EXPECT_FALSE(HashOfSerialized(*tx, SERIALIZE_TYPE_HASHING, VERSION).IsNull());
        counts.write = counter.Count();
    }
    return counts;
}

}  // namespace

TEST(TransactionAllocation, InlineScriptsCostNoAllocationPerElement) {
    const Counts small = CountFor(WideTransaction(4));
    const Counts large = CountFor(WideTransaction(400));
    // The input vector, the output vector and the shared object, whatever
    // the number of elements.
    EXPECT_EQ(small.read, large.read);
    EXPECT_LE(large.read, 3u);
    EXPECT_EQ(small.write, 0u);
    EXPECT_EQ(large.write, 0u);

    // One byte more moves a script to the heap.
    CMutableTransaction tx;
    tx.vin.emplace_back(HashFromByte(1), 0, ScriptOf(Bytes(29, 0x51)));
    CDataStream s = StreamOf(ToBytes(tx));
    CTransactionRef back;
    ReadTransactionFromStream(s, back);
    EXPECT_TRUE(back->vin[0].scriptSig.IsOnHeap());
}
