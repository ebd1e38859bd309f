// Transaction records: their state and depth at the tip, the sort key and
// its order, the component texts, the once-per-tip update, and an update
// that cannot complete (busy wallet, unknown last block) keeping the status.
#include <gtest/gtest.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <sync.h>
#include <util/time.h>
#include <wallet/load.h>
#include <wallet/transaction.h>
#include <wallet/txrecord.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wallet/memory_db.h"
#include "wallet/tip_chain.h"

namespace {

constexpr int64_t NOW = 1700000000;
// Height of the wallet's last block. A transaction at height h has depth TIP - h + 1, so the tip
// block itself has depth 1.
constexpr int TIP = 1000;

// With 32 equal bytes the hash reads the same in either byte order, so HexOf() of the same byte is
// its text however it is printed.
mw::Hash IdOf(uint8_t byte) { return mw::Hash(std::vector<uint8_t>(32, byte)); }

std::string HexOf(uint8_t byte) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        // The high four bits come first: 0xab gives "ab" 32 times, 64 digits in all.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// `salt` tells apart transactions that are otherwise alike: the wallet
// files each under its id.
CTransactionRef MakeTx(bool coinbase, bool hogex, uint32_t lock_time, uint32_t salt) {
    CMutableTransaction mtx;
    if (coinbase) {
        // A single input with a null outpoint is what makes a transaction a coinbase. It spends
        // nothing that could vary, so the salt goes into the script.
        mtx.vin.emplace_back(COutPoint());
        mtx.vin.back().scriptSig = CScript().PushInt64(salt);
    } else {
        // Here the salt is the index of the spent output, which changes the id just as well.
        mtx.vin.emplace_back(
            COutPoint(uint256::FromBytes(std::vector<unsigned char>(32, 3)), salt));
        mtx.vin.back().nSequence = 0;  // lets the lock time apply
    }
    // There must be two outputs, since StatesAtTheTip builds its record from output 1.
    mtx.vout.emplace_back(5000, CScript());
    mtx.vout.emplace_back(7000, CScript());
    mtx.nLockTime = lock_time;
    mtx.m_isHogEx = hogex;
    return MakeTransactionRef(std::move(mtx));
}

// A wallet whose last block is the one block the chain knows, at height TIP, with the clock
// stopped at that block's time. Tests file transactions through Wtx(), build records that name
// them by id, and update those records against a tip hash.
class TxRecords : public testing::Test {
protected:
    wallettest::TipChain chain;
    CWallet wallet{&chain, "records", std::make_unique<wallettest::MemoryDatabase>()};
    // Not the block the chain knows, which is made of 7s. A record keeps this hash to tell whether
    // it was already updated for the tip; updates succeed although findBlock() would not find it.
    const uint256 tip_hash = uint256::FromBytes(std::vector<unsigned char>(32, 9));

    void SetUp() override {
        SetMockTimeSeconds(NOW);
        chain.block_time = NOW;
        LOCK(wallet.cs_wallet);
        wallet.m_last_block_processed = chain.known;
        wallet.m_last_block_processed_height = TIP;
    }
    void TearDown() override { SetMockTimeSeconds(0); }

    // A transaction of the wallet's, filed in its map under its id: the
    // records name it by that id.
    const CWalletTx* Wtx(bool coinbase, bool hogex, uint32_t lock_time, ChainStatus status,
                         int depth) {
        CTransactionRef tx = MakeTx(coinbase, hogex, lock_time, m_next_salt++);
        LOCK(wallet.cs_wallet);
        // The id is taken first, because the transaction is moved away on the next line.
        const uint256 id = tx->GetHash();
        const auto [it, is_new] = wallet.mapWallet.try_emplace(id, &wallet, std::move(tx));
        // A second transaction with the same id would not be inserted, and the test would go on
        // with the older entry.
        EXPECT_TRUE(is_new);
        CWalletTx& wtx = it->second;
        // A fixed time, which shows up in the expected sort keys and record keys.
        wtx.m_time_received = 1234567890;
        if (status != ChainStatus::Unconfirmed) {
            // The height is worked back from the wanted depth: depth 50 gives 1000 - 50 + 1 = 951.
            // Conflicted cases also pass a positive depth here, and the record reports it as
            // negative.
            wtx.m_confirm = ChainPosition{status, TIP - std::abs(depth) + 1, chain.known, 0};
        }
        // Points at the wallet's own entry, so it must not be used once the wallet has forgotten
        // the transaction.
        return &wtx;
    }

private:
    // Counts up with each transaction of a test, which keeps their ids apart.
    uint32_t m_next_salt{0};
};

}  // namespace

TEST_F(TxRecords, StatesAtTheTip) {
    struct Case {
        std::string name;
        bool coinbase, hogex;
        ChainStatus status;
        int depth;
        bool final_tx;
        uint32_t lock_time;
        int64_t tip_age;
        TxRecordState state;
        int64_t expected_depth;
        int32_t matures_in;  // checked for Immature only
        int64_t open_for;    // checked for the open states only
    };
    // The cases sit on both sides of the limits. A coinbase is mature at depth 101, so at 50 it
    // has 51 to go; a HogEx is at 6, so at 2 it has 4 to go. Other transactions are Confirming up
    // to depth 5 and Confirmed from 6. A non-final one is shown as open while the tip is younger
    // than 5400 seconds. Lock time 1010 is a height, 10 blocks ahead; 600000000 is above the
    // 500000000 threshold, so it is a time and is reported as it stands.
    const std::vector<Case> cases = {
        {"coinbase_depth_50", true, false, ChainStatus::Confirmed, 50, true, 0, 0,
         TxRecordState::Immature, 50, 51, 0},
        {"coinbase_unconfirmed", true, false, ChainStatus::Unconfirmed, 0, true, 0, 0,
         TxRecordState::NotAccepted, 0, 0, 0},
        {"coinbase_depth_101", true, false, ChainStatus::Confirmed, 101, true, 0, 0,
         TxRecordState::Confirmed, 101, 0, 0},
        {"hogex_depth_2", false, true, ChainStatus::Confirmed, 2, true, 0, 0,
         TxRecordState::Immature, 2, 4, 0},
        {"hogex_depth_6", false, true, ChainStatus::Confirmed, 6, true, 0, 0,
         TxRecordState::Confirmed, 6, 0, 0},
        {"depth_5", false, false, ChainStatus::Confirmed, 5, true, 0, 0, TxRecordState::Confirming,
         5, 0, 0},
        {"depth_6", false, false, ChainStatus::Confirmed, 6, true, 0, 0, TxRecordState::Confirmed,
         6, 0, 0},
        {"conflicted", false, false, ChainStatus::Conflicted, 3, true, 0, 0,
         TxRecordState::Conflicted, -3, 0, 0},
        {"unconfirmed", false, false, ChainStatus::Unconfirmed, 0, true, 0, 0,
         TxRecordState::Unconfirmed, 0, 0, 0},
        {"abandoned", false, false, ChainStatus::Abandoned, 0, true, 0, 0, TxRecordState::Abandoned,
         0, 0, 0},
        {"open_for_blocks", false, false, ChainStatus::Unconfirmed, 0, false, TIP + 10, 5399,
         TxRecordState::OpenForBlocks, 0, 0, 10},
        {"open_tip_too_old", false, false, ChainStatus::Unconfirmed, 0, false, TIP + 10, 5400,
         TxRecordState::Unconfirmed, 0, 0, 0},
        {"open_until_date", false, false, ChainStatus::Unconfirmed, 0, false, 600000000, 0,
         TxRecordState::OpenUntilDate, 0, 0, 600000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chain's answers must be in place before the update, which asks for them.
        chain.final_txs = c.final_tx;
        chain.block_time = NOW - c.tip_age;
        const CWalletTx* wtx = Wtx(c.coinbase, c.hogex, c.lock_time, c.status, c.depth);
        TxRecord record(&wallet, wtx->GetHash(),
                        wtx->tx->OutputFor(COutPoint(wtx->tx->GetHash(), 1)));
        // The record is built from an id and an output, so the test supplies the type, and does so
        // before the status is worked out.
        if (c.coinbase) record.m_type = TxRecordType::Generated;
        // Stops the test on failure, as the checks below would read a status that was never filled
        // in.
        ASSERT_TRUE(record.UpdateStatusIfNeeded(tip_hash));
        EXPECT_EQ(record.m_status.state, c.state);
        EXPECT_EQ(record.m_status.depth, c.expected_depth);
        if (c.state == TxRecordState::Immature) {
            EXPECT_EQ(record.m_status.matures_in, c.matures_in);
        }
        if (c.state == TxRecordState::OpenForBlocks || c.state == TxRecordState::OpenUntilDate) {
            EXPECT_EQ(record.m_status.open_for, c.open_for);
        }
        EXPECT_EQ(record.m_status.cur_block_hash, tip_hash);
        EXPECT_FALSE(record.m_status.needs_update);
    }
}

TEST_F(TxRecords, SortKeysAndTheirOrder) {
    const CWalletTx* unconfirmed = Wtx(false, false, 0, ChainStatus::Unconfirmed, 0);
    const CWalletTx* coinbase = Wtx(true, false, 0, ChainStatus::Confirmed, 6);  // height 995
    const CWalletTx* spend = Wtx(false, false, 0, ChainStatus::Confirmed, 6);
    struct Case {
        std::string name;
        const CWalletTx* wtx;
        std::optional<ComponentIndex> index;
        std::string key;
    };
    // A key is height, coinbase flag, time and component. The numbers are padded with zeros
    // because keys are compared as text, where "995" would sort above "1000". Unconfirmed
    // transactions take 2147483647, the largest 32-bit signed height. An output number is four
    // digits; an MWEB output starts with 1 and a peg-out with 2, each followed by its hash, and
    // the peg-out ends in its three-digit number.
    const std::vector<Case> cases = {
        {"unconfirmed_output_1", unconfirmed, ComponentIndex(int32_t{1}),
         "2147483647-0-1234567890-0001"},
        {"unconfirmed_no_component", unconfirmed, std::nullopt, "2147483647-0-1234567890-0000"},
        {"coinbase_output_12", coinbase, ComponentIndex(int32_t{12}),
         "0000000995-1-1234567890-0012"},
        {"mweb_output", spend, ComponentIndex(IdOf(0xab)),
         "0000000995-0-1234567890-1" + HexOf(0xab)},
        {"pegout", spend, ComponentIndex(PegoutIndex{IdOf(0x01), 2}),
         "0000000995-0-1234567890-2" + HexOf(0x01) + "002"},
    };
    std::vector<std::string> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxRecord record(&wallet, c.wtx->GetHash());
        // The key is built during the update, so the index has to be set before it.
        record.m_output_index = c.index;
        ASSERT_TRUE(record.UpdateStatusIfNeeded(tip_hash));
        EXPECT_EQ(record.m_status.sort_key, c.key);
        keys.push_back(record.m_status.sort_key);
    }
    // Descending: unconfirmed first, coinbase before others of its block,
    // peg-outs before MWEB outputs before output numbers.
    std::sort(keys.rbegin(), keys.rend());
    // Against the table only the last two change places: their keys agree up to the component,
    // where 2 for the peg-out beats 1 for the MWEB output.
    EXPECT_EQ(keys, (std::vector<std::string>{cases[0].key, cases[1].key, cases[2].key,
                                              cases[4].key, cases[3].key}));
}

TEST_F(TxRecords, ComponentTextsAndNames) {
    const CWalletTx* wtx = Wtx(false, false, 0, ChainStatus::Unconfirmed, 0);
    TxRecord record(&wallet, wtx->GetHash());
    // A record without an index gives an empty text. No update is run in this test: the text
    // follows the index at once and does not depend on the status.
    EXPECT_EQ(record.FormatComponentIndex(), "");
    record.m_output_index = ComponentIndex(int32_t{7});
    EXPECT_EQ(record.FormatComponentIndex(), "7");
    record.m_output_index = ComponentIndex(IdOf(0xcd));
    EXPECT_EQ(record.FormatComponentIndex(), "MWEB Output (" + HexOf(0xcd) + ")");
    record.m_output_index = ComponentIndex(PegoutIndex{IdOf(0x0e), 0});
    EXPECT_EQ(record.FormatComponentIndex(), "Pegout (" + HexOf(0x0e) + ":0)");

    // A copy keeps its own index.
    TxRecord copy = record;
    record.m_output_index.reset();
    EXPECT_EQ(copy.FormatComponentIndex(), "Pegout (" + HexOf(0x0e) + ":0)");

    const std::vector<std::pair<TxRecordType, std::string>> names = {
        {TxRecordType::Other, "Other"},
        {TxRecordType::Generated, "Generated"},
        {TxRecordType::SendToAddress, "SendToAddress"},
        {TxRecordType::SendToOther, "SendToOther"},
        {TxRecordType::RecvWithAddress, "RecvWithAddress"},
        {TxRecordType::RecvFromOther, "RecvFromOther"},
        {TxRecordType::SendToSelf, "SendToSelf"},
    };
    for (const auto& [type, name] : names) EXPECT_EQ(TxRecord::TypeName(type), name);
}

TEST_F(TxRecords, MwebOnlyTransactions) {
    mw::Coin coin;
    coin.output_id = IdOf(0x42);
    coin.amount = 123456789;
    // Both entries carry this same empty transaction, so its hash could not tell them apart. Their
    // ids come from the MWEB information instead.
    const CTransactionRef empty = MakeTransactionRef(CMutableTransaction());
    const std::optional<MwebTxInfo> received = MwebTxInfo::FromReceivedCoin(coin);
    const std::optional<MwebTxInfo> spent = MwebTxInfo::FromSpentInput(IdOf(0x43));
    // The records are made before the wallet has the entries, which works because they hold the id
    // and not a pointer to the transaction.
    const TxRecord received_record(&wallet, CWalletTx::IdOf(empty, received),
                                   TxOutputRef(coin.output_id));
    const TxRecord spent_record(&wallet, CWalletTx::IdOf(empty, spent));
    {
        LOCK(wallet.cs_wallet);
        for (const auto& info : {received, spent}) {
            wallet.mapWallet.try_emplace(CWalletTx::IdOf(empty, info), &wallet, empty, info);
        }
        // A received coin is filed under its output id as it is, a spent input under an id that
        // SpentInputRecordId() derives from the output's.
        EXPECT_EQ(RecordTxHash(wallet, received_record), MwebHashToUint256(IdOf(0x42)));
        EXPECT_EQ(RecordTxHash(wallet, spent_record),
                  MwebHashToUint256(SpentInputRecordId(IdOf(0x43))));
        // The amount is printed in base units, without a decimal point. The text for a spent input
        // ends in a newline, the one for a received coin does not.
        EXPECT_EQ(DescribeRecordTransaction(wallet, received_record),
                  "MWEB Output(ID=" + HexOf(0x42) + ", amount=123456789)");
        EXPECT_EQ(DescribeRecordTransaction(wallet, spent_record),
                  "MWEB Input(ID=" + HexOf(0x43) + ")\n");
    }
    EXPECT_EQ(received_record.FormatComponentIndex(), "MWEB Output (" + HexOf(0x42) + ")");
}

TEST_F(TxRecords, OncePerTipUnlessAsked) {
    const CWalletTx* wtx = Wtx(false, false, 0, ChainStatus::Confirmed, 5);
    TxRecord record(&wallet, wtx->GetHash());
    EXPECT_TRUE(record.UpdateStatusIfNeeded(tip_hash));
    // Same tip and no request, so nothing is recomputed and the answer is false. That means "not
    // updated", not "failed".
    EXPECT_FALSE(record.UpdateStatusIfNeeded(tip_hash));
    // The flag overrides the tip comparison once, and the update clears it again.
    record.m_status.needs_update = true;
    EXPECT_TRUE(record.UpdateStatusIfNeeded(tip_hash));
    EXPECT_FALSE(record.m_status.needs_update);
    // Another tip recomputes: one block later the transaction is confirmed.
    WITH_LOCK(wallet.cs_wallet, wallet.m_last_block_processed_height = TIP + 1);
    const uint256 next_tip = uint256::FromBytes(std::vector<unsigned char>(32, 10));
    EXPECT_TRUE(record.UpdateStatusIfNeeded(next_tip));
    EXPECT_EQ(record.m_status.state, TxRecordState::Confirmed);
}

// An update that cannot complete keeps the status; the GUI asks again.
TEST_F(TxRecords, UpdateThatCannotCompleteKeepsTheStatus) {
    const CWalletTx* wtx = Wtx(false, false, 0, ChainStatus::Confirmed, 5);
    TxRecord record(&wallet, wtx->GetHash());
    ASSERT_TRUE(record.UpdateStatusIfNeeded(tip_hash));
    // A copy, so later updates of the record cannot change what it is compared with.
    const TxRecordStatus before = record.m_status;
    const uint256 next_tip = uint256::FromBytes(std::vector<unsigned char>(32, 10));

    // Busy wallet: another thread holds cs_wallet.
    {
        // The first promise reports that the lock is taken, the second tells the thread to let it
        // go.
        std::promise<void> held, release;
        // The lock has to be held by another thread: a recursive mutex would simply let its own
        // thread in again.
        std::thread holder([&] {
            LOCK(wallet.cs_wallet);
            held.set_value();
            release.get_future().wait();
        });
        // Without this wait the update could run before the thread has the lock, and succeed.
        held.get_future().wait();
        // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable,
        // which terminates the program.
        EXPECT_FALSE(record.UpdateStatusIfNeeded(next_tip));
        // This must come before join(), or both threads would wait for each other.
        release.set_value();
        holder.join();
    }
    EXPECT_EQ(record.m_status.cur_block_hash, before.cur_block_hash);
    // No retry flag is needed here. The record still holds the old tip hash, so the next call with
    // next_tip tries again by itself.
    EXPECT_FALSE(record.m_status.needs_update);

    // The chain does not know the wallet's last block: no exception on the
    // caller's thread, the status as it was, and a retry asked for.
    WITH_LOCK(wallet.cs_wallet, wallet.m_last_block_processed =
                                    uint256::FromBytes(std::vector<unsigned char>(32, 11)));
    // Starts as true, so the false checked below can only come from the call.
    bool updated = true;
    EXPECT_NO_THROW(updated = record.UpdateStatusIfNeeded(next_tip));
    EXPECT_FALSE(updated);
    EXPECT_EQ(record.m_status.cur_block_hash, before.cur_block_hash);
    EXPECT_EQ(record.m_status.state, before.state);
    EXPECT_EQ(record.m_status.sort_key, before.sort_key);
    EXPECT_TRUE(record.m_status.needs_update);

    WITH_LOCK(wallet.cs_wallet, wallet.m_last_block_processed = chain.known);
    // The record already holds this tip hash, so without the flag left by the failed update the
    // call would return false.
    EXPECT_TRUE(record.UpdateStatusIfNeeded(tip_hash));  // same tip, but asked
}

TEST_F(TxRecords, RpcEntries) {
    const CWalletTx* payment = Wtx(false, false, 0, ChainStatus::Unconfirmed, 0);
    const CWalletTx* abandoned = Wtx(false, false, 0, ChainStatus::Abandoned, 0);
    WitnessV0KeyHash key_hash;
    // The address is made at run time and pasted into the expected texts, so they hold whatever
    // prefix the chain parameters give it.
    const std::string address = DestinationToAddressText(key_hash);
    ASSERT_FALSE(address.empty());
    struct Case {
        std::string name;
        const CWalletTx* wtx;
        TxRecordType type;
        std::string address;
        CAmount debit, credit, fee;
        std::optional<ComponentIndex> index;
        std::string json;
    };
    // The amount is debit plus credit, and net adds the fee: -100000000 with a fee of -10000 gives
    // -1.00000000 and -1.00010000. The fee is stored negative and shown positive. Sending types
    // also carry fee and abandoned, even when the fee is 0; the received entry has neither. An
    // empty address or a missing index leaves its field out.
    const std::vector<Case> cases = {
        {"received", payment, TxRecordType::RecvWithAddress, address, 0, 5000, 0,
         ComponentIndex(int32_t{0}),
         R"({"type":"RecvWithAddress","amount":0.00005000,"net":0.00005000,"address":")" + address +
             R"(","vout":0})"},
        {"payment_with_fee", payment, TxRecordType::SendToAddress, address, -100000000, 0, -10000,
         ComponentIndex(int32_t{1}),
         R"({"type":"SendToAddress","amount":-1.00000000,"net":-1.00010000,"address":")" + address +
             R"(","vout":1,"fee":0.00010000,"abandoned":false})"},
        {"second_payment_abandoned", abandoned, TxRecordType::SendToOther, "", -5000, 0, 0,
         ComponentIndex(IdOf(0x21)),
         R"({"type":"SendToOther","amount":-0.00005000,"net":-0.00005000,"mweb_out":")" +
             HexOf(0x21) + R"(","fee":0.00000000,"abandoned":true})"},
        {"self_send_joined_addresses", payment, TxRecordType::SendToSelf, address + ", " + address,
         -300, 0, -300, std::nullopt,
         R"({"type":"SendToSelf","amount":-0.00000300,"net":-0.00000600,"address":")" + address +
             ", " + address + R"(","fee":0.00000300,"abandoned":false})"},
        {"pegout", payment, TxRecordType::SendToOther, "", -7000, 0, -100,
         ComponentIndex(PegoutIndex{IdOf(0x05), 3}),
         R"({"type":"SendToOther","amount":-0.00007000,"net":-0.00007100,"pegout":")" +
             HexOf(0x05) + R"(:3","fee":0.00000100,"abandoned":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No status update is run: the entry is built from the record's own fields and the
        // wallet's transaction.
        TxRecord record(&wallet, c.wtx->GetHash());
        record.m_type = c.type;
        record.m_address = c.address;
        record.m_debit = c.debit;
        record.m_credit = c.credit;
        record.m_fee = c.fee;
        record.m_output_index = c.index;
        LOCK(wallet.cs_wallet);
        // The whole text is compared, so the order of the fields counts too.
        EXPECT_EQ(DescribeWalletTxRecordsForRpc(record).write(), c.json);
    }
}

// A record the GUI still holds after the wallet forgot its transaction (as
// before the deletion notice reaches the GUI's thread): every reader finds
// no transaction and says so; none reads what the wallet freed. Once the
// transaction is back under its id, the same record finds it again.
TEST_F(TxRecords, RecordOfAForgottenTransactionFindsNothing) {
    const CWalletTx* wtx = Wtx(false, false, 0, ChainStatus::Confirmed, 5);
    // The id and a shared pointer to the transaction are kept, because wtx dangles after the
    // wallet forgets its entry. They are also what files it again at the end.
    const uint256 id = wtx->GetHash();
    const CTransactionRef tx = wtx->tx;
    std::vector<TxRecord> records = {TxRecord(&wallet, id, ComponentIndex(int32_t{1}))};
    // The wallet is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing. An ordinary one would delete an object that was never allocated on its own.
    const std::unique_ptr<interfaces::Wallet> door =
        MakeWalletInterface(std::shared_ptr<CWallet>(&wallet, [](CWallet*) {}));
    const std::vector<interfaces::WalletTxRecordKey> before = door->txRecordKeys(records);
    ASSERT_EQ(before.size(), records.size());
    EXPECT_EQ(before[0].id, id);
    EXPECT_EQ(before[0].time, 1234567890);
    EXPECT_EQ(door->txRecordDebugText(records[0]), tx->ToString());

    wallet.ForgetTxInMemory(id, true);
    TxRecord& record = records[0];
    const TxRecordStatus status = record.m_status;
    const std::vector<interfaces::WalletTxRecordKey> after = door->txRecordKeys(records);
    // A missing transaction does not shorten the result. Its place holds a null id and time 0, so
    // keys and records still match by position.
    ASSERT_EQ(after.size(), records.size());
    EXPECT_TRUE(after[0].id.IsNull());
    EXPECT_EQ(after[0].time, 0);
    EXPECT_EQ(door->txRecordDebugText(record), "");
    // This text comes from the index stored in the record, so it outlives the transaction.
    EXPECT_EQ(door->txRecordComponentText(record), record.FormatComponentIndex());
    EXPECT_FALSE(door->updateTxRecordStatus(record, tip_hash));
    // The two calls answer different questions: the single one whether the record was updated,
    // this one whether the wallet could be locked. So it is true although the status below stays
    // as it was.
    EXPECT_TRUE(door->updateTxRecordStatuses({&record}, tip_hash)) << "the lock was had";
    EXPECT_EQ(record.m_status.cur_block_hash, status.cur_block_hash);
    EXPECT_EQ(record.m_status.sort_key, status.sort_key);
    {
        LOCK(wallet.cs_wallet);
        // With the lock held, the readers can be asked directly. Each reports the missing
        // transaction in its return value: a null pointer, an empty optional or a null JSON value.
        EXPECT_EQ(FindRecordTx(wallet, record), nullptr);
        EXPECT_EQ(RecordTxHash(wallet, record), std::nullopt);
        EXPECT_EQ(RecordTxTime(wallet, record), std::nullopt);
        EXPECT_EQ(DescribeRecordTransaction(wallet, record), std::nullopt);
        EXPECT_TRUE(DescribeWalletTxRecordsForRpc(record).isNull());
    }

    // Filed again under the same id, the record's transaction is found.
    {
        LOCK(wallet.cs_wallet);
        // A time unlike the first one, so reading 77 shows that the key comes from the new entry
        // and not from anything kept in the record.
        wallet.mapWallet.try_emplace(id, &wallet, tx).first->second.m_time_received = 77;
    }
    EXPECT_EQ(door->txRecordKeys(records)[0].id, id);
    EXPECT_EQ(door->txRecordKeys(records)[0].time, 77);
    EXPECT_TRUE(door->updateTxRecordStatus(record, tip_hash));
    // The first entry was confirmed at depth 5, but the new one was given no chain position, so it
    // counts as unconfirmed.
    EXPECT_EQ(record.m_status.state, TxRecordState::Unconfirmed);
}
