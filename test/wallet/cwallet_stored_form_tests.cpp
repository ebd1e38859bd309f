// Wallet transaction records against an independent writer: every stored
// form test/wallet/wallet_records.py lays out (test/data/wallet_tx_forms.txt)
// reads back into the fields it encodes, and the records the wallet can hold
// in those states write exactly those bytes. Also the read failures, depth
// and maturity.
#include <gtest/gtest.h>
#include <lib/data_file.h>
#include <lib/hex.h>
#include <mw/models/wallet/Coin.h>
#include <wallet/memory_db.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The 32 bytes are all equal, so a hash made from them reads the same in either byte order. Only
// the hashes built from ascending bytes further down can show a reversed order.
Bytes Filled(unsigned char byte) { return Bytes(32, byte); }
uint256 Uint(unsigned char byte) { return uint256::FromBytes(Filled(byte)); }

// The inputs of wallet_records.py's stored forms.
const uint256 BLOCK = Uint(0x42);
const mw::Hash KERNEL_A(Filled(0xA1));
const mw::Hash KERNEL_B(Filled(0xB2));
const mw::Hash SPENT_OUTPUT(Filled(0x5C));

// Version 2, one input, one output of 5000 to OP_TRUE.
CTransactionRef PlainTx() {
    CMutableTransaction mtx;
    mtx.nVersion = 2;
    // The bytes 0x10 to 0x2F are 32 distinct values, so a reversed or shifted previous hash
    // changes both the written form and the transaction hash.
    Bytes prevout;
    for (int i = 0x10; i < 0x30; ++i) prevout.push_back(static_cast<unsigned char>(i));
    mtx.vin.emplace_back(COutPoint(uint256::FromBytes(prevout), 1));
    mtx.vout.emplace_back(5000, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

// No inputs and no outputs: the transaction carried by records that hold only MWEB data. Its
// version has to stay 2, because the stored bytes and the compared hash both depend on it.
CTransactionRef EmptyTx() {
    CMutableTransaction mtx;
    mtx.nVersion = 2;
    return MakeTransactionRef(std::move(mtx));
}

// The coin of the "mweb_coin" record, without spend key.
mw::Coin StoredCoin() {
    mw::Coin coin;
    coin.address_index = 12345;
    coin.amount = 500000000;
    Bytes id;
    for (int i = 0xC0; i < 0xE0; ++i) id.push_back(static_cast<unsigned char>(i));
    coin.output_id = mw::Hash(id);
    return coin;
}

// The data file is read as pairs of words, a name and then its hex, until no full pair is left. A
// name that occurs twice keeps its last hex.
std::map<std::string, std::string> Forms() {
    std::map<std::string, std::string> forms;
    std::istringstream in(testlib::ReadDataFile("wallet_tx_forms.txt"));
    std::string name, hex;
    while (in >> name >> hex) forms[name] = hex;
    return forms;
}

// What a record holds after reading a form.
struct Fields {
    // The defaults are themselves expectations: they are what the "plain" form must read into, and
    // a case sets only the fields in which its form differs.
    ChainStatus status{ChainStatus::Unconfirmed};
    uint256 block;
    int32_t index{0};
    // -1 stands for a record without an order position. 0 is a real position, which "abandoned"
    // uses, so the two must not be merged.
    int64_t order_pos{-1};
    uint32_t smart_time{0};
    std::map<std::string, std::string> values;
    std::vector<std::pair<std::string, std::string>> order_form;
    uint32_t time_is_tx_time{0};
    uint32_t time_received{0};
    bool from_me{false};
    std::vector<std::pair<mw::Hash, uint64_t>> pegouts;
    // A case sets at most one of spent_input and received_coin. Fill() assigns both to the same
    // member, so with both set the coin would replace the spent input.
    std::optional<mw::Hash> spent_input;
    std::optional<mw::Coin> received_coin;
    bool empty_tx{false};
};

// The name must be a key of Forms(): the read test asserts this, and the write test looks it up
// with at(), which throws for an unknown name.
struct FormCase {
    std::string name;
    Fields fields;
    // Whether the wallet's writer produces this form (the others come only
    // from older files or other writers).
    bool written{true};
};

// Both table tests loop over these cases and not over the data file, so a form added to the file
// is tested only once a case here names it.
std::vector<FormCase> FormCases() {
    std::vector<FormCase> cases;
    cases.push_back({"plain", {}});
    {
        // Neighbouring fields get different values, for example 1600000100 for the smart time and
        // 1600000000 for the time received, so reading one in place of the other fails the
        // comparison.
        Fields f;
        f.status = ChainStatus::Confirmed;
        f.block = BLOCK;
        f.index = 5;
        f.order_pos = 7;
        f.smart_time = 1600000100;
        f.values = {{"comment", "rent"}};
        f.order_form = {{"Message", "hello"}};
        f.time_is_tx_time = 1;
        f.time_received = 1600000000;
        f.from_me = true;
        cases.push_back({"confirmed_full", f});
    }
    {
        // The block stays null and the index 0, as in an unconfirmed record, so only the status
        // tells the two apart after reading.
        Fields f;
        f.status = ChainStatus::Abandoned;
        f.order_pos = 0;
        cases.push_back({"abandoned", f});
    }
    {
        Fields f;
        f.status = ChainStatus::Conflicted;
        f.block = BLOCK;
        f.order_pos = 1;
        cases.push_back({"conflicted", f});
    }
    // A zero hash with an index is unconfirmed, and the index is dropped.
    cases.push_back({"zero_hash_index_5", {}, false});
    {
        Fields f;
        f.order_pos = 12;
        cases.push_back({"n_12abc", f, false});
    }
    {
        Fields f;
        // The form reads as position 0 and not as the default -1 of a record without a position.
        f.order_pos = 0;
        cases.push_back({"n_empty", f, false});
    }
    {
        Fields f;
        // The whole value map is compared, so "comment" must be the only key left after reading.
        f.values = {{"comment", "kept"}};
        cases.push_back({"old_spent_key", f, false});
    }
    {
        Fields f;
        // The expected value map stays empty although the peg-outs are stored under the map key
        // "pegout_indices": reading has to move them out of the map into their own field.
        f.pegouts = {{KERNEL_A, 0}, {KERNEL_B, 3}};
        cases.push_back({"pegout_indices", f});
    }
    {
        Fields f;
        f.empty_tx = true;
        f.spent_input = SPENT_OUTPUT;
        cases.push_back({"mweb_spent_input", f});
    }
    {
        Fields f;
        f.empty_tx = true;
        f.status = ChainStatus::Confirmed;
        f.block = BLOCK;
        f.received_coin = StoredCoin();
        cases.push_back({"mweb_received_coin", f});
    }
    // All fields keep their defaults, yet the bytes of the list must still be consumed, since
    // Read() expects an empty stream at the end.
    cases.push_back({"legacy_previous_list", {}, false});
    return cases;
}

// A record holding `f`, as the wallet would before writing it.
void Fill(CWalletTx& wtx, const Fields& f) {
    // The second member is the block height. It is 0 here because a record read from its stored
    // form has height 0 too.
    wtx.m_confirm = {f.status, 0, f.block, f.index};
    wtx.m_order_pos = f.order_pos;
    wtx.m_smart_time = f.smart_time;
    wtx.mapValue = f.values;
    wtx.vOrderForm = f.order_form;
    wtx.m_time_is_tx_time = f.time_is_tx_time;
    wtx.m_time_received = f.time_received;
    wtx.m_from_me = f.from_me;
    wtx.pegout_indices = f.pegouts;
    if (f.spent_input) wtx.m_mweb_info = MwebTxInfo::FromSpentInput(*f.spent_input);
    if (f.received_coin) wtx.m_mweb_info = MwebTxInfo::FromReceivedCoin(*f.received_coin);
}

std::string Write(const CWalletTx& wtx) {
    CDataStream s = MakeRecordStream();
    wtx.SerializeRecord(s);
    return testlib::ToHex(Bytes(s.begin(), s.end()));
}

// Bytes left over only mark the test as failed and let it go on, while a record that cannot be
// parsed throws out of this helper and ends the test.
void Read(CWalletTx& wtx, const std::string& hex) {
    const Bytes bytes = testlib::FromHex(hex);
    CDataStream s = MakeRecordStream();
    s.write(bytes.data(), bytes.size());
    wtx.UnserializeRecord(s);
    EXPECT_TRUE(s.empty()) << "bytes left after the record";
}

// Coins are compared through their serialized bytes, which covers every field that is written.
std::string CoinHex(const mw::Coin& coin) { return testlib::ToHex(coin.Serialized()); }

class StoredForm : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a master key or block height set in one
    // test does not reach the next.
    CWallet wallet{nullptr, "", std::make_unique<wallettest::MemoryDatabase>()};
};

TEST_F(StoredForm, ReadsEveryFormIntoItsFields) {
    const std::map<std::string, std::string> forms = Forms();
    for (const FormCase& c : FormCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(forms.count(c.name));
        // The record starts without a transaction, so the one checked below can only come from the
        // stored bytes.
        CWalletTx wtx(&wallet, nullptr);
        Read(wtx, forms.at(c.name));
        const Fields& f = c.fields;
        EXPECT_EQ(wtx.m_confirm.status, f.status);
        EXPECT_EQ(wtx.m_confirm.hashBlock, f.block);
        EXPECT_EQ(wtx.m_confirm.index, f.index);
        // The height is 0 even for forms that name a block.
        EXPECT_EQ(wtx.m_confirm.block_height, 0);
        EXPECT_EQ(wtx.m_order_pos, f.order_pos);
        EXPECT_EQ(wtx.m_smart_time, f.smart_time);
        EXPECT_EQ(wtx.mapValue, f.values);
        EXPECT_EQ(wtx.vOrderForm, f.order_form);
        EXPECT_EQ(wtx.m_time_is_tx_time, f.time_is_tx_time);
        EXPECT_EQ(wtx.m_time_received, f.time_received);
        EXPECT_EQ(wtx.m_from_me, f.from_me);
        EXPECT_EQ(wtx.pegout_indices, f.pegouts);
        ASSERT_TRUE(wtx.tx);
        EXPECT_EQ(wtx.tx->GetHash(), (f.empty_tx ? EmptyTx() : PlainTx())->GetHash());
        ASSERT_EQ(wtx.m_mweb_info.has_value(), f.spent_input || f.received_coin);
        if (f.spent_input) {
            EXPECT_EQ(wtx.m_mweb_info->spent_input, f.spent_input);
            // Records with only MWEB data all share the hash of the empty transaction, so their
            // identity comes from elsewhere: an id derived from the spent output here, and the
            // output id itself for a received coin.
            EXPECT_EQ(wtx.GetHash(), MwebHashToUint256(SpentInputRecordId(*f.spent_input)));
        }
        if (f.received_coin) {
            ASSERT_TRUE(wtx.m_mweb_info->received_coin);
            EXPECT_EQ(CoinHex(*wtx.m_mweb_info->received_coin), CoinHex(*f.received_coin));
            EXPECT_EQ(wtx.GetHash(), MwebHashToUint256(f.received_coin->output_id));
        }
    }
}

TEST_F(StoredForm, WritesTheFormsOfTheStatesItHolds) {
    const std::map<std::string, std::string> forms = Forms();
    for (const FormCase& c : FormCases()) {
        if (!c.written) continue;
        SCOPED_TRACE(c.name);
        CWalletTx wtx(&wallet, c.fields.empty_tx ? EmptyTx() : PlainTx());
        Fill(wtx, c.fields);
        EXPECT_EQ(Write(wtx), forms.at(c.name));
    }
    // An unconfirmed record keeps the index it holds; read back it is gone.
    CWalletTx held(&wallet, PlainTx());
    // Status and block hash stay at their defaults. The case "zero_hash_index_5" is marked as not
    // written because its expected fields hold index 0, from which Fill() could not produce these
    // bytes.
    held.m_confirm.index = 5;
    EXPECT_EQ(Write(held), forms.at("zero_hash_index_5"));
}

// Spend keys stay off the disk of an encrypted wallet: the received coin of
// "mweb_info" is stored without it; a plain wallet keeps it.
TEST_F(StoredForm, EncryptedWalletStoresCoinsWithoutSpendKey) {
    mw::Coin coin = StoredCoin();
    coin.spend_key = SecretKey(Filled(0x77));
    Fields f;
    f.empty_tx = true;
    f.status = ChainStatus::Confirmed;
    f.block = BLOCK;
    f.received_coin = coin;

    CWalletTx plain(&wallet, EmptyTx());
    Fill(plain, f);
    const std::string plain_form = Write(plain);
    EXPECT_NE(plain_form, Forms().at("mweb_received_coin"));
    CWalletTx read_plain(&wallet, nullptr);
    Read(read_plain, plain_form);
    ASSERT_TRUE(read_plain.m_mweb_info && read_plain.m_mweb_info->received_coin);
    EXPECT_TRUE(read_plain.m_mweb_info->received_coin->spend_key);

    {
        LOCK(wallet.cs_wallet);
        // An empty master key is enough for the wallet to count as encrypted. The lock must be
        // held while it is added.
        wallet.AddMasterKey(1, CMasterKey());
    }
    // Filled from the same fields as the plain record, so the wallet's state is the only cause of
    // the different bytes.
    CWalletTx encrypted(&wallet, EmptyTx());
    Fill(encrypted, f);
    EXPECT_EQ(Write(encrypted), Forms().at("mweb_received_coin"));
    // The record in memory keeps its key.
    EXPECT_TRUE(encrypted.m_mweb_info->received_coin->spend_key);
}

// Values that are not a stored record fail with the stream's error; none of
// them is read as a record.
TEST_F(StoredForm, BrokenValuesFail) {
    const std::string plain = Forms().at("plain");
    // Builds a well-formed record around one bad map value. The record has no peg-outs or MWEB
    // data of its own, so the value given here is the one under that key.
    auto with_value = [&](const std::string& key, const std::string& value) {
        CWalletTx wtx(&wallet, PlainTx());
        wtx.mapValue[key] = value;
        return Write(wtx);
    };
    mw::Coin future = StoredCoin();
    Bytes coin_bytes = future.Serialized();
    // The first byte of a serialized coin is its version.
    coin_bytes[0] = 3;
    // Two hex digits are one byte, so cutting 30 digits removes 15 bytes. The peg-out count 02 is
    // followed by a single 32-byte hash, so the data ends before that hash's index. The spent
    // input has 10 of its 32 bytes. In the overflowing count each ff byte says that another
    // follows, and the number outgrows its type before the closing 00.
    const struct {
        std::string name;
        std::string hex;
        std::string error;
    } cases[] = {
        {"cut in the value map", plain.substr(0, plain.size() - 30), "end of data"},
        {"cut before the spent byte", plain.substr(0, plain.size() - 2), "end of data"},
        {"peg-out count beyond the bytes",
         with_value("pegout_indices", "02" + std::string(64, 'a')), "end of data"},
        {"spent input cut short", with_value("mweb_info", "00" + std::string(20, '5')),
         "end of data"},
        {"coin of a later version", with_value("mweb_info", "01" + testlib::ToHex(coin_bytes)),
         "Unsupported Coin version"},
        {"peg-out count overflowing", with_value("pegout_indices", std::string(40, 'f') + "00"),
         "ReadVarInt(): size too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWalletTx wtx(&wallet, nullptr);
        const Bytes bytes = testlib::FromHex(c.hex);
        CDataStream s = MakeRecordStream();
        s.write(bytes.data(), bytes.size());
        try {
            wtx.UnserializeRecord(s);
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            // The message is searched for as a part of what(), because a standard stream exception
            // may add text of its own.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// --- depth and maturity ----------------------------------------------------

CTransactionRef CoinbaseTx() {
    CMutableTransaction mtx;
    // A single input with a null outpoint is what makes a transaction a coinbase.
    mtx.vin.emplace_back(COutPoint());
    mtx.vout.emplace_back(50, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

CTransactionRef HogExTx() {
    CMutableTransaction mtx;
    // The previous output is not null, so this is no coinbase, and its maturity follows from the
    // HogEx flag alone.
    mtx.vin.emplace_back(COutPoint(Uint(9), 0));
    mtx.vout.emplace_back(50, CScript() << OP_TRUE);
    mtx.m_isHogEx = true;
    return MakeTransactionRef(std::move(mtx));
}

TEST_F(StoredForm, DepthAndBlocksUntilMature) {
    constexpr int LAST = 200;
    wallet.SetLastBlockProcessed(LAST, Uint(1));
    // Confirmed at height h has depth LAST - h + 1.
    auto at_depth = [](int depth) { return LAST - depth + 1; };
    // A coinbase waits 101 blocks less its depth and a HogEx 6 less its depth, down to 0: depth
    // 100 leaves 1, and a HogEx at depth 2 leaves 4. A conflicted record has a negative depth, but
    // its wait stays at 101 and does not grow to 104.
    const struct {
        std::string name;
        std::function<CTransactionRef()> tx;
        ChainStatus status;
        int depth;  // of Confirmed or Conflicted records
        int expected_depth;
        int blocks_until_mature;
    } cases[] = {
        {"coinbase not in a block", CoinbaseTx, ChainStatus::Unconfirmed, 0, 0, 101},
        {"coinbase at depth 1", CoinbaseTx, ChainStatus::Confirmed, 1, 1, 100},
        {"coinbase at depth 100", CoinbaseTx, ChainStatus::Confirmed, 100, 100, 1},
        {"coinbase at depth 101", CoinbaseTx, ChainStatus::Confirmed, 101, 101, 0},
        {"conflicted coinbase", CoinbaseTx, ChainStatus::Conflicted, 3, -3, 101},
        {"abandoned coinbase", CoinbaseTx, ChainStatus::Abandoned, 0, 0, 101},
        {"HogEx at depth 2", HogExTx, ChainStatus::Confirmed, 2, 2, 4},
        {"HogEx at depth 6", HogExTx, ChainStatus::Confirmed, 6, 6, 0},
        {"HogEx unconfirmed", HogExTx, ChainStatus::Unconfirmed, 0, 0, 6},
        {"ordinary", PlainTx, ChainStatus::Confirmed, 1, 1, 0},
        {"ordinary unconfirmed", PlainTx, ChainStatus::Unconfirmed, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWalletTx wtx(&wallet, c.tx());
        const bool in_block =
            c.status == ChainStatus::Confirmed || c.status == ChainStatus::Conflicted;
        // Depth 100 gives height 200 - 100 + 1 = 101. Records outside a block get height 0 and a
        // null hash.
        wtx.m_confirm = {c.status, in_block ? at_depth(c.depth) : 0, in_block ? Uint(2) : uint256(),
                         0};
        // The depth counts from the wallet's height, read under its lock.
        LOCK(wallet.cs_wallet);
        EXPECT_EQ(wtx.GetConfirmationDepth(), c.expected_depth);
        EXPECT_EQ(wtx.BlocksUntilMature(), c.blocks_until_mature);
        EXPECT_EQ(wtx.CoinbaseStillImmature(), c.blocks_until_mature > 0);
    }
}

// A record loaded from the file before the wallet has processed any block
// (its height is still -1) has depth 0, whatever its state says.
TEST_F(StoredForm, DepthIsZeroBeforeAnyBlockIsProcessed) {
    // The fixture's wallet has not been told of any block, which is the precondition of this test.
    ASSERT_EQ(wallet.GetLastBlockHeight(), -1);
    for (const ChainStatus status : {ChainStatus::Confirmed, ChainStatus::Conflicted}) {
        CWalletTx wtx(&wallet, CoinbaseTx());
        // With the wallet at -1, the usual formula would give -1 - 5 + 1 = -5 for this confirmed
        // record at height 5, so the unset height needs its own case.
        wtx.m_confirm = {status, 5, Uint(2), 0};
        LOCK(wallet.cs_wallet);
        EXPECT_EQ(wtx.GetConfirmationDepth(), 0);
        EXPECT_EQ(wtx.BlocksUntilMature(), 101);
    }
}

TEST_F(StoredForm, EffectiveTimeIsSmartTimeWhenSet) {
    CWalletTx wtx(&wallet, PlainTx());
    wtx.m_time_received = 1000;
    EXPECT_EQ(wtx.GetEffectiveTime(), 1000u);
    // 900 is earlier than the time received and still wins: a smart time that is set replaces the
    // other, and the later of the two is not taken. 0 means not set.
    wtx.m_smart_time = 900;
    EXPECT_EQ(wtx.GetEffectiveTime(), 900u);
}

}  // namespace
