// The compact-block records: short ids, the wire forms with their limits and
// the extension block, and the rebuild of a block from a pool.
#include <blockencodings.h>
#include <chainparams.h>
#include <crypto/siphash.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/hex.h>
#include <openssl/sha.h>
#include <primitives/tx_test_util.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>

#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using txtest::Bytes;

// Default stream version of Written(). A row that needs a peer without the extension block ORs
// SERIALIZE_NO_MWEB into this same number, so the flag travels inside the version.
constexpr int VERSION = 70017;

// Under the keys of FixedHeader() and this nonce: the short id of 32 bytes
// 0x5a (computed apart with Python's hashlib and the functional framework's
// SipHash), and two lock times of Spend(1, ...) whose short ids collide
// (found by a search over 2^25 lock times).
constexpr uint64_t FIXED_NONCE = 0x0102030405060708ULL;
// Valid only for the exact bytes of FixedHeader() followed by FIXED_NONCE. Changing either gives
// new keys, and then this value and the two lock times below must be computed again.
constexpr uint64_t SHORT_ID_OF_5A = 255675771371661ULL;
// The collision also depends on what Spend() puts in a transaction, because the short id hashes
// the whole transaction id. A new output value or script there breaks the pair.
constexpr uint32_t COLLIDING_LOCK_TIME_A = 18945992;
constexpr uint32_t COLLIDING_LOCK_TIME_B = 31599579;

// Whatever the serializer throws passes through to the caller. The tests that write an oversized
// short id or unordered positions rely on that.
CDataStream Written(const auto& value, int version = VERSION) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, version);
    s << value;
    return s;
}

// The unread bytes of `s` as a stream of another version.
CDataStream Reread(const CDataStream& s, int version) {
    // Copies from the read position to the end and leaves `s` as it was, so one written record can
    // be read back under several versions.
    return CDataStream(std::span<const unsigned char>(s.begin(), s.end()), SERIALIZE_TYPE_NETWORK,
                       version);
}

// The text a read throws, or nullopt when it succeeds and uses every byte.
template <typename T>
std::optional<std::string> ReadError(CDataStream s, T& out) {
    // The stream is taken by value, so the caller's copy keeps its bytes for another read. Only
    // std::ios_base::failure becomes text; another exception type would end the test. After a
    // failure `out` may be partly filled.
    try {
        s >> out;
    } catch (const std::ios_base::failure& e) {
        return std::string(e.what());
    }
    // Leftover bytes mark the test as failed but still return nullopt, so a caller's ASSERT on the
    // result does not stop for them.
    EXPECT_TRUE(s.empty());
    return std::nullopt;
}

// A plain spend of a made-up outpoint; `tag` keeps transactions apart.
CTransactionRef Spend(uint32_t tag, uint32_t lock_time = 0) {
    // The outpoint depends on `tag` alone. Two calls with the same tag and different lock times
    // therefore spend the same outpoint yet have different ids, which is how the colliding pair is
    // made.
    CMutableTransaction tx =
        testlib::SpendMutable({testlib::FakeOutPoint(tag)}, {CTxOut(1000, testlib::TrueScript())});
    tx.nLockTime = lock_time;
    return MakeTransactionRef(std::move(tx));
}

// The same spend with a witness, so its two ids differ.
CTransactionRef WitnessSpend(uint32_t tag) {
    CMutableTransaction tx =
        testlib::SpendMutable({testlib::FakeOutPoint(tag)}, {CTxOut(1000, testlib::TrueScript())});
    // GetHash() leaves the witness out and GetWitnessHash() covers it. Without this stack item
    // both would be equal, and a mix-up of the two ids would go unnoticed.
    tx.vin[0].witness.stack.push_back({0x51});
    return MakeTransactionRef(std::move(tx));
}

BlockHeader FixedHeader() {
    BlockHeader h;
    h.nVersion = 0x20000000;
    h.hashPrevBlock = txtest::HashFromByte(0x11);
    h.hashMerkleRoot = txtest::HashFromByte(0x22);
    h.nTime = 1700000000;
    h.nBits = 0x207fffff;
    h.nNonce = 7;
    return h;
}

// A record with `ids` short ids and one prefilled coinbase, written by hand.
CBlockHeaderAndShortTxIDs RecordWithEntries(size_t ids) {
    // The ids are simply 0 to ids - 1 and belong to no real transaction. They are distinct and fit
    // in 48 bits, so by themselves they cause neither a duplicate nor a write error. With the
    // coinbase the record describes ids + 1 transactions.
    CBlockHeaderAndShortTxIDs record;
    record.header = FixedHeader();
    record.nonce = 9;
    record.shorttxids.resize(ids);
    for (size_t i = 0; i < ids; ++i) record.shorttxids[i] = i;
    record.prefilledtxn.push_back(PrefilledTx{0, MakeTransactionRef(txtest::CoinbaseTx())});
    // Must come after the header and nonce are set, since the keys are computed from both.
    record.DeriveShortIdKeys();
    return record;
}

}  // namespace

TEST(CompactBlockIds, ShortIdsMatchAnIndependentComputation) {
    CBlockHeaderAndShortTxIDs record;
    record.header = FixedHeader();
    record.nonce = FIXED_NONCE;
    record.DeriveShortIdKeys();

    // Keys: SHA-256 (OpenSSL) of the 80 header bytes and the nonce.
    CDataStream preimage = Written(record.header);
    // The nonce follows the header as 8 bytes, hence 80 + 8 = 88 bytes of preimage.
    preimage << record.nonce;
    ASSERT_EQ(preimage.size(), 88u);
    unsigned char digest[32];
    SHA256(preimage.data(), preimage.size(), digest);
    uint64_t k0 = 0, k1 = 0;
    // The keys are the first and second 8 bytes of a single SHA-256, not the double hash used for
    // block ids. The other 16 digest bytes are unused. memcpy takes them in host order, so the
    // comparison assumes a little-endian machine.
    std::memcpy(&k0, digest, 8);
    std::memcpy(&k1, digest + 8, 8);
    EXPECT_EQ(record.KeyK0(), k0);
    EXPECT_EQ(record.KeyK1(), k1);

    // Short ids: the incremental SipHash over the 32 bytes, low 48 bits.
    for (uint8_t byte : {0x00, 0x5a, 0xff}) {
        const uint256 hash = txtest::HashFromByte(byte);
        // The mask is 2^48 - 1: it keeps the low six bytes of the 64-bit SipHash result and drops
        // the top 16 bits.
        const uint64_t expected =
            SipHasher24(k0, k1).AddBytes(hash.data(), 32).Finish() & ((uint64_t{1} << 48) - 1);
        EXPECT_EQ(record.ShortIdOf(hash), expected) << int(byte);
    }
    // The value computed apart.
    EXPECT_EQ(record.ShortIdOf(txtest::HashFromByte(0x5a)), SHORT_ID_OF_5A);
}

TEST(CompactBlockIds, BuildPrefillsTheCoinbaseAndHashesTheRestInOrder) {
    // Only position 1 has a witness, so it is the one that tells the two `use_wtxid` modes apart;
    // the plain spends give the same short id in both.
    CBlock block = testlib::BlockOf(uint256(), 1700000000,
                                    {testlib::CoinbaseTx(1), WitnessSpend(1), Spend(2), Spend(3)});
    for (bool use_wtxid : {true, false}) {
        const CBlockHeaderAndShortTxIDs record(block, use_wtxid);
        EXPECT_EQ(record.header.GetHash(), block.GetHash());
        ASSERT_EQ(record.prefilledtxn.size(), 1u);
        EXPECT_EQ(record.prefilledtxn[0].index, 0);
        EXPECT_EQ(record.prefilledtxn[0].tx, block.vtx[0]);
        ASSERT_EQ(record.shorttxids.size(), 3u);
        for (size_t i = 1; i < 4; ++i) {
            const CTransaction& tx = *block.vtx[i];
            // The coinbase takes position 0 without a short id, so the id at index i - 1 belongs
            // to block position i.
            EXPECT_EQ(record.shorttxids[i - 1],
                      record.ShortIdOf(use_wtxid ? tx.GetWitnessHash() : tx.GetHash()));
        }
        EXPECT_EQ(record.BlockTxCount(), 4u);
        EXPECT_EQ(record.mweb_block, nullptr);
    }
    // Fresh nonces: two builds of one block get different keys (the same
    // one once in 2^64).
    EXPECT_NE(CBlockHeaderAndShortTxIDs(block, true).nonce,
              CBlockHeaderAndShortTxIDs(block, true).nonce);
}

TEST(CompactBlockWire, RoundTripKeepsEveryFieldAndTheLayout) {
    CBlock block = testlib::BlockOf(uint256(), 1700000000,
                                    {testlib::CoinbaseTx(1), WitnessSpend(1), Spend(2)});
    const CBlockHeaderAndShortTxIDs record(block, true);
    const CDataStream s = Written(record);

    // Header, nonce, two 6-byte ids, then the prefilled coinbase.
    const Bytes bytes(s.begin(), s.end());
    // Offsets used below: header 0 to 79, nonce 80 to 87, id count at 88, ids at 89 to 94 and 95
    // to 100, prefilled count at 101, first distance at 102, then the coinbase itself.
    CDataStream header_bytes = Written(block.GetBlockHeader());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 80),
              Bytes(header_bytes.begin(), header_bytes.end()));
    uint64_t nonce = 0;
    std::memcpy(&nonce, bytes.data() + 80, 8);
    EXPECT_EQ(nonce, record.nonce);
    EXPECT_EQ(bytes[88], 2);
    // Starts at zero because only six of its eight bytes are overwritten; the top two must stay
    // clear for the comparison with the 64-bit field.
    uint64_t first_id = 0;
    std::memcpy(&first_id, bytes.data() + 89, 6);
    EXPECT_EQ(first_id, record.shorttxids[0]);
    EXPECT_EQ(bytes[101], 1);    // one prefilled
    EXPECT_EQ(bytes[102], 0);    // at distance 0
    EXPECT_EQ(bytes.back(), 0);  // no extension block

    CBlockHeaderAndShortTxIDs back;
    ASSERT_EQ(ReadError(s, back), std::nullopt);
    EXPECT_EQ(back.header.GetHash(), block.GetHash());
    EXPECT_EQ(back.nonce, record.nonce);
    EXPECT_EQ(back.shorttxids, record.shorttxids);
    ASSERT_EQ(back.prefilledtxn.size(), 1u);
    EXPECT_EQ(back.prefilledtxn[0].tx->GetWitnessHash(), block.vtx[0]->GetWitnessHash());
    // The keys are not on the wire. Equal keys show that reading derives them again from the
    // header and nonce; without that, ShortIdOf() on a received record would match nothing.
    EXPECT_EQ(back.KeyK0(), record.KeyK0());
    EXPECT_EQ(back.KeyK1(), record.KeyK1());
}

TEST(CompactBlockWire, ExtensionBlockTravelsOnlyToPeersThatWantIt) {
    CBlock block = testlib::BlockOf(uint256(), 1700000000,
                                    {MakeTransactionRef(txtest::CoinbaseTx()), Spend(1), Spend(2),
                                     MakeTransactionRef(txtest::HogExTx())});
    block.mweb_block = txtest::MwBlock();
    const CBlockHeaderAndShortTxIDs record(block, true);

    // The integrating transaction is prefilled at its distance from the
    // coinbase and has no short id.
    ASSERT_EQ(record.prefilledtxn.size(), 2u);
    // A prefilled index counts the transactions skipped since the previous prefilled one. The
    // block has four transactions, and the last is at position 3 after the coinbase at 0, so the
    // index is 3 - 0 - 1 = 2.
    EXPECT_EQ(record.prefilledtxn[1].index, 2);
    EXPECT_TRUE(record.prefilledtxn[1].tx->m_isHogEx);
    EXPECT_EQ(record.shorttxids.size(), 2u);

    struct Row {
        int version;
        bool carries_extension_block;
    } rows[] = {{VERSION, true}, {VERSION | SERIALIZE_NO_MWEB, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        // The same record is written in both rows, so the stream version alone decides whether the
        // extension block goes out.
        const CDataStream s = Written(record, row.version);
        CBlockHeaderAndShortTxIDs back;
        ASSERT_EQ(ReadError(Reread(s, row.version), back), std::nullopt);
        EXPECT_EQ(back.mweb_block != nullptr, row.carries_extension_block);
        ASSERT_EQ(back.prefilledtxn.size(), 2u);
        // The integrating transaction still arrives when the extension block is left out; only the
        // block attached to it is dropped.
        EXPECT_EQ(back.prefilledtxn[1].tx->GetHash(), block.vtx[3]->GetHash());
        if (row.carries_extension_block) {
            EXPECT_EQ(back.mweb_block->GetHash(), block.mweb_block->GetHash());
        } else {
            // Read the same bytes as a version-3 peer would: the missing
            // presence byte is the end of the data.
            CBlockHeaderAndShortTxIDs strict;
            EXPECT_TRUE(ReadError(Reread(s, VERSION), strict).has_value());
        }
    }
}

TEST(CompactBlockWire, ReadAndWriteLimits) {
    struct Row {
        const char* name;
        size_t ids;
        // The reader checks only that a distance fits 16 bits, so 65,535 passes although the
        // record has one short id. Whether the position lies inside the block is decided later by
        // InitFromCompactBlock().
        uint64_t prefilled_distance;
        std::optional<std::string> error;
    } rows[] = {
        {"65,535 entries", 65534, 0, std::nullopt},
        {"65,536 entries", 65535, 0, "indexes overflowed 16 bits"},
        {"distance 65,535", 1, 65535, std::nullopt},
        {"distance 65,536", 1, 65536, "CompactSize exceeds limit of type"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The prefilled coinbase counts towards the limit: 65,534 ids make 65,535 entries and
        // pass, while 65,535 ids make 65,536 and fail.
        CBlockHeaderAndShortTxIDs record = RecordWithEntries(row.ids);
        CDataStream s = Written(record.header);
        s << record.nonce;
        PutCompactSize(s, record.shorttxids.size());
        for (uint64_t id : record.shorttxids) {
            // Short ids travel as six bytes, least significant first. The bytes are laid out by
            // hand here so that the reader is tested without the record's own writer.
            const unsigned char six[6] = {uint8_t(id),       uint8_t(id >> 8),  uint8_t(id >> 16),
                                          uint8_t(id >> 24), uint8_t(id >> 32), uint8_t(id >> 40)};
            s.write(six, 6);
        }
        PutCompactSize(s, 1);
        PutCompactSize(s, row.prefilled_distance);
        s << record.prefilledtxn[0].tx;
        // Presence byte of the extension block. This stream's version expects it, so leaving it
        // out would make even the valid rows fail at the end of the data.
        s << uint8_t{0};
        CBlockHeaderAndShortTxIDs back;
        EXPECT_EQ(ReadError(s, back), row.error);
        if (!row.error) {
            EXPECT_EQ(back.BlockTxCount(), row.ids + 1);
        }
    }

    CBlockHeaderAndShortTxIDs wide = RecordWithEntries(1);
    // 2^48 is the smallest value that does not fit in six bytes. The writer has to refuse it,
    // since cutting it to 48 bits would send a short id of 0.
    wide.shorttxids[0] = uint64_t{1} << 48;
    try {
        Written(wide);
        ADD_FAILURE() << "a 49-bit short id was written";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "CustomUintFormatter value out of range");
    }
}

TEST(BlockTxnMessages, PositionsTravelAsDifferences) {
    BlockTxnRequest request;
    request.blockhash = txtest::HashFromByte(0x33);
    request.indexes = {1, 2, 5};
    const CDataStream s = Written(request);
    // After the 32-byte hash come the count 3 and the differences, each being the position minus
    // the previous one minus 1: 1, then 2 - 1 - 1 = 0, then 5 - 2 - 1 = 2.
    EXPECT_EQ(testlib::ToHex(Bytes(s.begin() + 32, s.end())), "03010002");
    BlockTxnRequest back;
    ASSERT_EQ(ReadError(s, back), std::nullopt);
    EXPECT_EQ(back.blockhash, request.blockhash);
    EXPECT_EQ(back.indexes, request.indexes);

    struct Row {
        const char* name;
        // Each position is the previous one plus 1 plus the difference: {65534, 0} gives 65,534
        // and 65,535, and {65535, 0} reaches 65,536. In the last row 3 + 1 + (2^64 - 1) wraps to 3
        // in 64-bit arithmetic, which looks in range but must be refused.
        std::vector<uint64_t> differences;
        std::optional<std::string> error;
    } rows[] = {
        {"last position 65,535", {65534, 0}, std::nullopt},
        {"position 65,536", {65535, 0}, "differential value overflow"},
        {"first difference 65,536", {65536}, "differential value overflow"},
        {"difference of 2^64 - 1", {3, 0xffffffffffffffffULL}, "differential value overflow"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CDataStream raw = Written(request.blockhash);
        PutCompactSize(raw, row.differences.size());
        for (uint64_t d : row.differences) PutCompactSize(raw, d);
        BlockTxnRequest parsed;
        EXPECT_EQ(ReadError(raw, parsed), row.error);
    }

    // Positions must rise strictly. A repeat gives 3 - 3 - 1 = -1 and a step back 2 - 4 - 1 = -3,
    // neither of which can be written as an unsigned difference.
    for (const std::vector<uint16_t>& unordered :
         {std::vector<uint16_t>{3, 3}, std::vector<uint16_t>{4, 2}}) {
        BlockTxnRequest bad;
        bad.indexes = unordered;
        try {
            Written(bad);
            ADD_FAILURE() << "positions out of order were written";
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), "differential value overflow");
        }
    }

    BlockTxnResponse response(request);
    response.txn = {Spend(1), WitnessSpend(2)};
    BlockTxnResponse response_back;
    ASSERT_EQ(ReadError(Written(response), response_back), std::nullopt);
    EXPECT_EQ(response_back.blockhash, request.blockhash);
    ASSERT_EQ(response_back.txn.size(), 2u);
    // Comparing the witness hash, not the plain id, proves that the witness survives the trip.
    EXPECT_EQ(response_back.txn[1]->GetWitnessHash(), response.txn[1]->GetWitnessHash());
}

namespace {

// Rebuilds run the block checks under regtest's proof of work.
class Reconstruction : public ::testing::Test {
protected:
    // The network is global state, and SolvedBlock() reads its genesis hash and proof-of-work
    // rules from it. It must be selected before a test body builds a block.
    void SetUp() override { SelectNetwork("regtest"); }
    // Puts the main network back for tests outside this fixture, whatever was selected before
    // SetUp().
    void TearDown() override { SelectNetwork("main"); }

    // Puts the entry in directly, so spends of made-up outpoints, and even two spends of one
    // outpoint, can sit in the pool together. The lock is released on return.
    void AddToPool(const CTransactionRef& tx) {
        LOCK(pool.m_pool_lock);
        pool.AddEntryUnchecked(MemPoolEntry(tx, 1000, 0, 1, false, 0, LockPoints()), true);
    }

    // A solved block of a coinbase and `txs`.
    static CBlock SolvedBlock(std::vector<CTransactionRef> txs) {
        // The coinbase goes in front, so txs[i] of the caller ends up at block position i + 1. The
        // expected missing positions in the tests are shifted by one for this reason.
        txs.insert(txs.begin(), testlib::CoinbaseTx(1));
        CBlock block = testlib::BlockOf(ActiveChainParams().GenesisBlock().GetHash(), 1700000000,
                                        std::move(txs));
        // Has to be last: the proof of work covers the Merkle root, so a later change to the
        // transactions that updates the header would undo it.
        testlib::SolveBlock(block, ActiveChainParams().GetConsensus());
        return block;
    }

    // Each test gets a new fixture and so an empty pool, but entries pile up across the loop
    // rounds within one test.
    CTxMemPool pool;
};

// Block positions without a transaction, in ascending order, which is also the order in which
// Reconstruct() takes the missing ones. Call it after a successful InitFromCompactBlock() and
// before Reconstruct(), which empties the object.
std::vector<size_t> MissingPositions(const PartiallyDownloadedBlock& partial) {
    std::vector<size_t> out;
    for (size_t i = 0; i < partial.BlockTxCount(); ++i) {
        if (!partial.HasTransaction(i)) out.push_back(i);
    }
    return out;
}

}  // namespace

TEST_F(Reconstruction, FillsFromThePoolAndTakesTheMissingInOrder) {
    const std::vector<CTransactionRef> txs = {Spend(1), WitnessSpend(2), Spend(3), Spend(4)};
    const CBlock block = SolvedBlock(txs);
    AddToPool(txs[0]);
    AddToPool(txs[2]);
    AddToPool(Spend(99));  // not in the block
    const CBlockHeaderAndShortTxIDs record(block, true);

    PartiallyDownloadedBlock partial(&pool, nullptr);
    ASSERT_EQ(partial.InitFromCompactBlock(record, {}), STATUS_OK);
    // The coinbase is prefilled at 0 and the pool supplies positions 1 and 3, so txs[1] at 2 and
    // txs[3] at 4 remain.
    EXPECT_EQ(MissingPositions(partial), (std::vector<size_t>{2, 4}));

    CBlock rebuilt;
    ASSERT_EQ(partial.Reconstruct(rebuilt, {txs[1], txs[3]}), STATUS_OK);
    EXPECT_EQ(rebuilt.GetHash(), block.GetHash());
    ASSERT_EQ(rebuilt.vtx.size(), block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        // The block hash covers the header, whose Merkle root is built from ids without witnesses.
        // Comparing witness hashes catches a transaction rebuilt with the wrong witness.
        EXPECT_EQ(rebuilt.vtx[i]->GetWitnessHash(), block.vtx[i]->GetWitnessHash()) << i;
    }
    EXPECT_TRUE(partial.IsEmpty());
}

TEST_F(Reconstruction, WrongMissingTransactionsAreRefused) {
    const std::vector<CTransactionRef> txs = {Spend(1), Spend(2), Spend(3)};
    const CBlock block = SolvedBlock(txs);
    AddToPool(txs[0]);
    const CBlockHeaderAndShortTxIDs record(block, true);
    struct Row {
        const char* name;
        std::vector<CTransactionRef> missing;
        ReconstructStatus expected;
    } rows[] = {
        {"too few", {txs[1]}, STATUS_INVALID},
        {"too many", {txs[1], txs[2], txs[2]}, STATUS_INVALID},
        // The Merkle root shows the substitution: a mutation, so the block
        // is fetched in full.
        {"a different transaction", {txs[1], Spend(7)}, STATUS_FAILED},
        {"the right ones", {txs[1], txs[2]}, STATUS_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new object for each row, because Reconstruct() leaves it empty on failure as well as
        // on success. A second attempt has to start from InitFromCompactBlock() again.
        PartiallyDownloadedBlock partial(&pool, nullptr);
        ASSERT_EQ(partial.InitFromCompactBlock(record, {}), STATUS_OK);
        CBlock rebuilt;
        EXPECT_EQ(partial.Reconstruct(rebuilt, row.missing), row.expected);
        EXPECT_TRUE(partial.IsEmpty());
    }
}

TEST_F(Reconstruction, CheckFailureOtherThanMutationIsReportedApart) {
    // Two coinbases: the Merkle root matches, the block is still invalid.
    CBlock block = SolvedBlock({testlib::CoinbaseTx(2)});
    const CBlockHeaderAndShortTxIDs record(block, true);
    PartiallyDownloadedBlock partial(&pool, nullptr);
    ASSERT_EQ(partial.InitFromCompactBlock(record, {}), STATUS_OK);
    CBlock rebuilt;
    EXPECT_EQ(partial.Reconstruct(rebuilt, {block.vtx[1]}), STATUS_CHECK_FAILED);
}

TEST_F(Reconstruction, CollidingCandidatesLeaveTheSlotToBeRequested) {
    // Two transactions whose short ids collide under FixedHeader() and
    // FIXED_NONCE; the block holds the first after one that nobody has, so
    // the scan sees both candidates before every id has one.
    const CTransactionRef first = Spend(1, COLLIDING_LOCK_TIME_A);
    const CTransactionRef second = Spend(1, COLLIDING_LOCK_TIME_B);
    const CTransactionRef unknown = Spend(2);
    CBlock block = SolvedBlock({unknown, first});
    CBlockHeaderAndShortTxIDs record(block, true);
    // Replacing the header and nonce makes the ids from the constructor stale, so the keys are
    // derived again and both ids recomputed below. The prefilled coinbase stays. The header no
    // longer belongs to `block`, so this test stops before Reconstruct().
    record.header = FixedHeader();
    record.nonce = FIXED_NONCE;
    record.DeriveShortIdKeys();
    ASSERT_EQ(record.ShortIdOf(first->GetWitnessHash()),
              record.ShortIdOf(second->GetWitnessHash()));
    record.shorttxids = {record.ShortIdOf(unknown->GetWitnessHash()),
                         record.ShortIdOf(first->GetWitnessHash())};
    AddToPool(first);
    AddToPool(second);

    PartiallyDownloadedBlock partial(&pool, nullptr);
    ASSERT_EQ(partial.InitFromCompactBlock(record, {}), STATUS_OK);
    // Position 1 is the transaction nobody has. Position 2 has two candidates, and choosing one
    // could put the wrong transaction in the block, so the slot is left open.
    EXPECT_EQ(MissingPositions(partial), (std::vector<size_t>{1, 2}));

    // The same in the extra transactions: two different witness ids.
    PartiallyDownloadedBlock from_extra(nullptr, nullptr);
    ASSERT_EQ(from_extra.InitFromCompactBlock(
                  record, {{first->GetWitnessHash(), first}, {second->GetWitnessHash(), second}}),
              STATUS_OK);
    EXPECT_EQ(MissingPositions(from_extra), (std::vector<size_t>{1, 2}));

    // Without the second candidate the slot is filled.
    PartiallyDownloadedBlock single(nullptr, nullptr);
    ASSERT_EQ(single.InitFromCompactBlock(record, {{first->GetWitnessHash(), first}}), STATUS_OK);
    EXPECT_EQ(MissingPositions(single), (std::vector<size_t>{1}));
}

TEST_F(Reconstruction, IdsSharingOneBucketAreAllFound) {
    // For each size, a nonce under which every short id of the block lands
    // in one bucket of the map sized for them: each lookup walks the bucket.
    uint32_t tag = 100;
    // `tag` keeps counting across sizes, so no transaction is reused. The pool still holds those
    // of earlier rounds as further non-matching entries.
    for (size_t count : {2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(count);
        std::vector<CTransactionRef> txs;
        for (size_t i = 0; i < count; ++i) txs.push_back(WitnessSpend(tag++));
        const CBlock block = SolvedBlock(txs);
        std::unordered_map<uint64_t, uint16_t> sizing;
        // Reserving for the same count yields the bucket count that a map of that size gets from
        // this standard library, so no number is fixed in the test.
        sizing.reserve(count);
        const uint64_t buckets = sizing.bucket_count();
        CBlockHeaderAndShortTxIDs record(block, true);
        auto one_bucket = [&] {
            for (const CTransactionRef& tx : txs) {
                // Taking the id modulo the bucket count mirrors libstdc++, where an integer hashes
                // to itself and the bucket is the remainder.
                if (record.ShortIdOf(tx->GetWitnessHash()) % buckets !=
                    record.ShortIdOf(txs[0]->GetWitnessHash()) % buckets) {
                    return false;
                }
            }
            return true;
        };
        // The comma expression derives new keys for each nonce before the ids are tested;
        // otherwise the loop would keep testing the old keys. The search grows quickly with the
        // size: five ids in five buckets would take about 5^4 = 625 nonces on average.
        for (record.nonce = 0; record.DeriveShortIdKeys(), !one_bucket(); ++record.nonce) {
        }
        // The ids from the constructor belong to its own nonce, not to the one just found. The
        // header is untouched, so the rebuilt block can still match the original hash.
        record.shorttxids.clear();
        for (const CTransactionRef& tx : txs) {
            record.shorttxids.push_back(record.ShortIdOf(tx->GetWitnessHash()));
        }
        // The pool holds them in reverse, among others.
        for (size_t i = count; i > 0; --i) {
            AddToPool(txs[i - 1]);
            AddToPool(WitnessSpend(tag++));
        }

        PartiallyDownloadedBlock partial(&pool, nullptr);
        ASSERT_EQ(partial.InitFromCompactBlock(record, {}), STATUS_OK);
        EXPECT_TRUE(MissingPositions(partial).empty());
        CBlock rebuilt;
        ASSERT_EQ(partial.Reconstruct(rebuilt, {}), STATUS_OK);
        EXPECT_EQ(rebuilt.GetHash(), block.GetHash());
    }
}

TEST_F(Reconstruction, ExtraTransactionsFillWhatThePoolLacks) {
    const std::vector<CTransactionRef> txs = {Spend(1), Spend(2), Spend(3)};
    const CBlock block = SolvedBlock(txs);
    AddToPool(txs[0]);
    const CBlockHeaderAndShortTxIDs record(block, true);

    // txs[0] in both the pool and the ring is one candidate, not two.
    PartiallyDownloadedBlock partial(&pool, nullptr);
    // The entry with a null transaction stands for an unused ring slot and must be skipped. The
    // ring supplies txs[2] at position 3, so only txs[1] at position 2 stays open.
    ASSERT_EQ(partial.InitFromCompactBlock(record, {{txs[0]->GetWitnessHash(), txs[0]},
                                                    {uint256(), nullptr},
                                                    {txs[2]->GetWitnessHash(), txs[2]}}),
              STATUS_OK);
    EXPECT_EQ(MissingPositions(partial), (std::vector<size_t>{2}));
    CBlock rebuilt;
    ASSERT_EQ(partial.Reconstruct(rebuilt, {txs[1]}), STATUS_OK);
    EXPECT_EQ(rebuilt.GetHash(), block.GetHash());
}

TEST_F(Reconstruction, CoinbaseOnlyNeedsNothing) {
    // The coinbase is prefilled, so the record has no short ids at all; an empty id list must be
    // accepted as long as something is prefilled.
    const CBlock block = SolvedBlock({});
    const CBlockHeaderAndShortTxIDs record(block, true);
    PartiallyDownloadedBlock partial(&pool, nullptr);
    ASSERT_EQ(partial.InitFromCompactBlock(record, {}), STATUS_OK);
    EXPECT_TRUE(MissingPositions(partial).empty());
    CBlock rebuilt;
    EXPECT_EQ(partial.Reconstruct(rebuilt, {}), STATUS_OK);
}

TEST(CompactBlockInit, PrefilledPositionsAndRefusals) {
    const CTransactionRef tx = Spend(1);
    const CTransactionRef empty_tx = MakeTransactionRef(CMutableTransaction());
    struct Row {
        const char* name;
        size_t ids;
        // First member is the distance, so {0, 5} fills positions 0 and 0 + 1 + 5 = 6. A position
        // may not exceed the short ids plus the prefilled entries before it: with one id, {0, 1}
        // reaches 2 = 1 + 1 and passes, while {0, 2} reaches 3 and is refused.
        std::vector<std::pair<uint16_t, CTransactionRef>> prefilled;
        bool null_header;
        ReconstructStatus expected;
        // Positions expected to hold a transaction. There is no pool and no extra transaction, so
        // these are exactly the prefilled ones. Refused rows leave it empty and it is not
        // compared.
        std::vector<size_t> filled;
    } rows[] = {
        {"distances 0 then 0", 2, {{0, tx}, {0, tx}}, false, STATUS_OK, {0, 1}},
        {"distances 0 then 5", 5, {{0, tx}, {5, tx}}, false, STATUS_OK, {0, 6}},
        {"last slot prefilled", 1, {{0, tx}, {1, tx}}, false, STATUS_OK, {0, 2}},
        {"position past the short ids", 1, {{0, tx}, {2, tx}}, false, STATUS_INVALID, {}},
        {"first position past the short ids", 1, {{2, tx}}, false, STATUS_INVALID, {}},
        {"null prefilled transaction", 1, {{0, nullptr}}, false, STATUS_INVALID, {}},
        {"prefilled without inputs or outputs", 1, {{0, empty_tx}}, false, STATUS_INVALID, {}},
        {"null header", 1, {{0, tx}}, true, STATUS_INVALID, {}},
        {"no entries", 0, {}, false, STATUS_INVALID, {}},
        {"100,000 entries", 99999, {{0, tx}}, false, STATUS_OK, {0}},
        {"100,001 entries", 100000, {{0, tx}}, false, STATUS_INVALID, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The records are built in memory and never pass the reader, which stops at 65,535
        // entries. That is how the separate limit of 100,000 entries in InitFromCompactBlock() can
        // be reached; the prefilled entry counts, so 99,999 ids are the most allowed here.
        CBlockHeaderAndShortTxIDs record = RecordWithEntries(row.ids);
        record.prefilledtxn.clear();
        for (const auto& [distance, prefilled] : row.prefilled) {
            record.prefilledtxn.push_back(PrefilledTx{distance, prefilled});
        }
        if (row.null_header) record.header.SetNull();
        PartiallyDownloadedBlock partial(nullptr, nullptr);
        ASSERT_EQ(partial.InitFromCompactBlock(record, {}), row.expected);
        if (row.expected != STATUS_OK) continue;
        std::vector<size_t> filled;
        for (size_t i = 0; i < partial.BlockTxCount(); ++i) {
            if (partial.HasTransaction(i)) filled.push_back(i);
        }
        EXPECT_EQ(filled, row.filled);
    }
}

TEST(CompactBlockInit, DuplicateOrCrowdedShortIdsFallBackToTheFullBlock) {
    CBlockHeaderAndShortTxIDs duplicate = RecordWithEntries(3);
    // The ids become 0, 1, 0. Distinct transactions can share a short id by chance, so the answer
    // is STATUS_FAILED and not the STATUS_INVALID given for malformed records.
    duplicate.shorttxids[2] = duplicate.shorttxids[0];
    PartiallyDownloadedBlock first(nullptr, nullptr);
    EXPECT_EQ(first.InitFromCompactBlock(duplicate, {}), STATUS_FAILED);

    // Ids that all land in one bucket of a map sized for them.
    for (size_t crowd : {12u, 13u}) {
        SCOPED_TRACE(crowd);
        std::unordered_map<uint64_t, uint16_t> sizing;
        sizing.reserve(crowd);
        const uint64_t buckets = sizing.bucket_count();
        CBlockHeaderAndShortTxIDs crowded = RecordWithEntries(crowd);
        // Multiples of the bucket count all leave remainder 0 and so share a bucket, yet stay
        // distinct: with 13 buckets they would be 13, 26, 39 and so on. Crowding is thus tested
        // apart from duplication.
        for (size_t i = 0; i < crowd; ++i) crowded.shorttxids[i] = (i + 1) * buckets;
        PartiallyDownloadedBlock partial(nullptr, nullptr);
        // The expected result follows MAX_SHORT_ID_BUCKET. If that constant changes, the two crowd
        // sizes should be moved to lie on either side of it, or only one outcome is tested.
        EXPECT_EQ(partial.InitFromCompactBlock(crowded, {}),
                  crowd > MAX_SHORT_ID_BUCKET ? STATUS_FAILED : STATUS_OK);
    }
}
