// Loading whole wallet files that test/wallet/wallet_records.py lays out
// (both formats): the result each file gives, the log lines the load
// writes, and what the load repairs in the file.
#include <gtest/gtest.h>
#include <lib/data_file.h>
#include <logging.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/descriptor_spkm_fixture.h>
#include <wallet/legacy_spkm.h>
#include <wallet/memory_db.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// The debug log of one test, from the moment it is made.
class LogFile {
public:
    explicit LogFile(const fs::path& path) : m_path(path) {
        DebugLogger& logger = GetDebugLogger();
        logger.DisconnectOutputs();
        DebugLogger::Settings log_settings = logger.CurrentSettings();
        log_settings.to_file = true;
        log_settings.file_path = path;
        logger.ChangeSettings(log_settings);
        EXPECT_TRUE(logger.OpenLogFile());
        m_start = Text().size();
    }
    ~LogFile() {
        GetDebugLogger().DisconnectOutputs();
        DebugLogger::Settings log_settings = GetDebugLogger().CurrentSettings();
        log_settings.to_file = false;
        GetDebugLogger().ChangeSettings(log_settings);
    }
    std::string Text() const {
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().substr(std::min(m_start, text.str().size()));
    }

private:
    fs::path m_path;
    size_t m_start{0};
};

// The wallet file of fixture `name` in `format`, written by the independent
// writer (Berkeley DB through the library's db5.3_load).
void WriteLoadFixture(DatabaseFormatKind format, const fs::path& dir, const std::string& name) {
    const std::string script = testlib::DataFilePath("../wallet/wallet_records.py");
    const std::string file = fs::PathToString(dir / "wallet.dat");
    fs::create_directories(dir);
    if (format == DatabaseFormatKind::FORMAT_SQLITE) {
        const std::string command =
            "/usr/bin/python3 '" + script + "' --load-fixture " + name + " --sqlite '" + file + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        return;
    }
    const std::string dump = fs::PathToString(dir.parent_path() / (name + ".dump"));
    const std::string write =
        "/usr/bin/python3 '" + script + "' --load-fixture " + name + " --bdb-dump '" + dump + "'";
    ASSERT_EQ(std::system(write.c_str()), 0) << write;
    const std::string load = std::string(TARNVALE_DB_LOAD) + " -f '" + dump + "' '" + file + "'";
    ASSERT_EQ(std::system(load.c_str()), 0) << load;
}

std::unique_ptr<CWallet> OpenFixtureWallet(DatabaseFormatKind format, const fs::path& dir) {
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db =
        wallettest::OpenWalletAt(dir, format, /*verify=*/false, /*must_exist=*/true, status, error);
    EXPECT_TRUE(db) << error.m_original;
    if (!db) return nullptr;
    return std::make_unique<CWallet>(nullptr, "w", std::move(db));
}

bool HasTxRecord(CWallet& wallet, const uint256& id) {
    WalletRecordBatch batch(wallet.Database());
    CDataStream key = WalletRecordBatch::MakeKey(DBKeys::TX, id);
    return batch.Batch().KeyExists(key);
}

uint256 FixtureTxHash() {
    uint256 hash;
    for (int i = 0; i < 32; ++i) hash.begin()[i] = static_cast<unsigned char>(0x80 + i);
    return hash;
}

struct LoadCase {
    const char* fixture;
    WalletLoadResult result;
    const char* log_line;  // a line the load logs; empty: none asked
};

// One row per fixture of wallet_records.py's load_fixtures().
const LoadCase LOAD_CASES[] = {
    {"legacy", WalletLoadResult::Loaded,
     "Keys: 3 plaintext, 0 encrypted, 3 w/ metadata, 3 total. Unknown wallet records: 0"},
    {"unknown_record", WalletLoadResult::Loaded, "total. Unknown wallet records: 1"},
    {"bad_tx", WalletLoadResult::PartiallyLoaded, ""},
    {"bad_key", WalletLoadResult::Corrupted,
     "Error reading wallet database: CPubKey/CPrivKey corrupt"},
    {"flags_bit_35", WalletLoadResult::NeedsNewerVersion,
     "Error reading wallet database: Unknown non-tolerable wallet flags found"},
    {"minversion_210001", WalletLoadResult::NeedsNewerVersion, ""},
    {"minversion_210000", WalletLoadResult::Loaded, "Wallet File Version = 210000"},
    {"encrypted_50000", WalletLoadResult::RewriteRequired, "1 encrypted"},
    {"encrypted_coin_with_key", WalletLoadResult::Loaded, "1 encrypted"},
    {"tx_repair", WalletLoadResult::Loaded, "LoadWallet() repairing tx ver=31500 "},
    {"tx_upgrade", WalletLoadResult::Loaded, "LoadWallet() upgrading tx ver=31500 5 "},
    {"tx_other_id", WalletLoadResult::Loaded, ""},
    {"tx_other_id_plain", WalletLoadResult::PartiallyLoaded, ""},
    {"tx_spent_input_old_id", WalletLoadResult::Loaded, ""},
    // Left by a crash between a re-keyed record's rewrite and its erase.
    {"tx_twice_stale_first", WalletLoadResult::Loaded, "is stored twice"},
    {"tx_twice_stale_last", WalletLoadResult::Loaded, "is stored twice"},
    // A broken key manager record leaves keys unreachable: never "All keys
    // read correctly".
    {"bad_hdchain", WalletLoadResult::Corrupted, ""},
    {"bad_descriptor", WalletLoadResult::Corrupted, "Invalid descriptor: "},
    // Records naming a manager the file does not hold.
    {"active_without_manager", WalletLoadResult::Corrupted, ""},
    {"cache_without_manager", WalletLoadResult::Corrupted, ""},
    // Plain and encrypted keys in one wallet, whatever the records' order.
    {"mixed_ckey_key_mkey", WalletLoadResult::Corrupted,
     "Error reading wallet database: plain and encrypted keys in one wallet"},
    {"mixed_key_mkey", WalletLoadResult::Corrupted,
     "Error reading wallet database: plain and encrypted keys in one wallet"},
    {"ckey_without_mkey", WalletLoadResult::Corrupted,
     "Error reading wallet database: plain and encrypted keys in one wallet"},
    // Legacy and descriptor managers never share a wallet, in any order.
    {"legacy_keys_descriptor_flag", WalletLoadResult::Corrupted,
     "Error reading wallet database: key managers of the other kind than the wallet's flags "
     "name"},
    {"descriptor_record_legacy_id", WalletLoadResult::Corrupted,
     "Error reading wallet database: descriptor record in a wallet with legacy keys"},
    {"keys_disabled_old_version", WalletLoadResult::Loaded, ""},
    // A pool entry refers to a key stored elsewhere: without it the keys
    // are all there.
    {"pool_empty_pubkey", WalletLoadResult::PartiallyLoaded,
     "keypool entry 1 without a valid public key or index"},
    {"pool_negative_index", WalletLoadResult::PartiallyLoaded,
     "keypool entry -1 without a valid public key or index"},
};

class WalletLoadFile : public testing::TestWithParam<DatabaseFormatKind> {};

}  // namespace

TEST_P(WalletLoadFile, EachFixtureGivesItsResult) {
    ScratchDir dir;
    LogFile log(dir.Path() / "debug.log");
    for (const LoadCase& c : LOAD_CASES) {
        SCOPED_TRACE(c.fixture);
        const fs::path path = dir.Path() / c.fixture;
        WriteLoadFixture(GetParam(), path, c.fixture);
        auto wallet = OpenFixtureWallet(GetParam(), path);
        ASSERT_TRUE(wallet);
        const size_t before = log.Text().size();
        WalletRecordBatch batch(wallet->Database());
        EXPECT_EQ(batch.LoadAllRecords(*wallet), c.result);
        const std::string lines = log.Text().substr(before);
        if (*c.log_line) {
            EXPECT_NE(lines.find(c.log_line), std::string::npos) << lines;
        }
    }
}

// What getwalletinfo asks of the key pool after a refused entry: the pool
// holds no trace of it.
TEST_P(WalletLoadFile, ARefusedPoolEntryIsNotInThePool) {
    ScratchDir dir;
    for (const char* fixture : {"pool_empty_pubkey", "pool_negative_index"}) {
        SCOPED_TRACE(fixture);
        WriteLoadFixture(GetParam(), dir.Path() / fixture, fixture);
        auto wallet = OpenFixtureWallet(GetParam(), dir.Path() / fixture);
        ASSERT_TRUE(wallet);
        WalletRecordBatch batch(wallet->Database());
        ASSERT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::PartiallyLoaded);
        LOCK(wallet->cs_wallet);
        LegacyScriptPubKeyMan* manager = wallet->GetLegacyKeyManager();
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->PoolKeyCount(), 0u);
        EXPECT_GT(manager->OldestPoolKeyTime(), 0);
        EXPECT_EQ(manager->ListKeyIds().size(), 3u);
    }
}

// Private keys disabled, beside keys and a version older than HD keys (a
// wallet that may make random keys): no key is made, the pool stays empty.
TEST_P(WalletLoadFile, NoKeyIsMadeWhilePrivateKeysAreDisabled) {
    ScratchDir dir;
    WriteLoadFixture(GetParam(), dir.Path() / "w", "keys_disabled_old_version");
    auto wallet = OpenFixtureWallet(GetParam(), dir.Path() / "w");
    ASSERT_TRUE(wallet);
    WalletRecordBatch batch(wallet->Database());
    ASSERT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::Loaded);
    LOCK(wallet->cs_wallet);
    EXPECT_FALSE(wallet->RefillKeyPools(1));
    CTxDestination dest;
    std::string error;
    EXPECT_FALSE(wallet->NewReceivingDestination(OutputType::LEGACY, "", dest, error));
    EXPECT_EQ(wallet->TotalKeyPoolSize(), 0u);
    EXPECT_EQ(wallet->GetLegacyKeyManager()->ListKeyIds().size(), 3u);
}

TEST_P(WalletLoadFile, ABrokenTransactionAsksForARescanUnlessTheUserChose) {
    ScratchDir dir;
    for (const bool user_set : {false, true}) {
        SCOPED_TRACE(user_set);
        gArgs.ClearForcedOption("-rescan");
        if (user_set) gArgs.ForceOption("-rescan", "0");
        const fs::path path = dir.Path() / (user_set ? "set" : "unset");
        WriteLoadFixture(GetParam(), path, "bad_tx");
        auto wallet = OpenFixtureWallet(GetParam(), path);
        ASSERT_TRUE(wallet);
        WalletRecordBatch batch(wallet->Database());
        EXPECT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::PartiallyLoaded);
        EXPECT_EQ(gArgs.GetFlagArg("-rescan", false), !user_set);
        // The keys are all there.
        LOCK(wallet->cs_wallet);
        ASSERT_NE(wallet->GetLegacyKeyManager(), nullptr);
        EXPECT_EQ(wallet->GetLegacyKeyManager()->ListKeyIds().size(), 3u);
    }
    gArgs.ClearForcedOption("-rescan");
}

TEST_P(WalletLoadFile, AnOldEncryptedWalletKeepsItsVersionUntilRewritten) {
    ScratchDir dir;
    WriteLoadFixture(GetParam(), dir.Path() / "w", "encrypted_50000");
    auto wallet = OpenFixtureWallet(GetParam(), dir.Path() / "w");
    ASSERT_TRUE(wallet);
    WalletRecordBatch batch(wallet->Database());
    EXPECT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::RewriteRequired);
    int32_t version = 0;
    ASSERT_TRUE(batch.Batch().ReadValue(DBKeys::VERSION, version));
    EXPECT_EQ(version, 50000);
    EXPECT_TRUE(wallet->HasMasterKeys());
}

TEST_P(WalletLoadFile, RepairedAndReKeyedRecordsAreWrittenBack) {
    ScratchDir dir;
    {
        WriteLoadFixture(GetParam(), dir.Path() / "repair", "tx_repair");
        auto wallet = OpenFixtureWallet(GetParam(), dir.Path() / "repair");
        ASSERT_TRUE(wallet);
        WalletRecordBatch batch(wallet->Database());
        ASSERT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::Loaded);
        std::vector<uint256> ids;
        std::list<CWalletTx> txs;
        ASSERT_EQ(batch.CollectTxRecords(ids, txs), WalletLoadResult::Loaded);
        ASSERT_EQ(txs.size(), 1u);
        EXPECT_EQ(txs.front().m_time_is_tx_time, 0u);
    }
    {
        WriteLoadFixture(GetParam(), dir.Path() / "rekey", "tx_other_id");
        auto wallet = OpenFixtureWallet(GetParam(), dir.Path() / "rekey");
        ASSERT_TRUE(wallet);
        WalletRecordBatch batch(wallet->Database());
        ASSERT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::Loaded);
        LOCK(wallet->cs_wallet);
        ASSERT_EQ(wallet->mapWallet.size(), 1u);
        const uint256 own_id = wallet->mapWallet.begin()->first;
        EXPECT_NE(own_id, FixtureTxHash());
        EXPECT_TRUE(HasTxRecord(*wallet, own_id));
        EXPECT_FALSE(HasTxRecord(*wallet, FixtureTxHash()));
    }
    {
        // A spend stored under the spent output's id moves to the id of
        // spend records, where it can never meet the coin's own record.
        WriteLoadFixture(GetParam(), dir.Path() / "spent", "tx_spent_input_old_id");
        auto wallet = OpenFixtureWallet(GetParam(), dir.Path() / "spent");
        ASSERT_TRUE(wallet);
        WalletRecordBatch batch(wallet->Database());
        ASSERT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::Loaded);
        LOCK(wallet->cs_wallet);
        ASSERT_EQ(wallet->mapWallet.size(), 1u);
        const mw::Hash spent =
            Uint256ToMwebHash(uint256::FromBytes(std::vector<unsigned char>(32, 0x5C)));
        const uint256 old_id = MwebHashToUint256(spent);
        const uint256 new_id = MwebHashToUint256(SpentInputRecordId(spent));
        EXPECT_EQ(wallet->mapWallet.begin()->first, new_id);
        EXPECT_TRUE(HasTxRecord(*wallet, new_id));
        EXPECT_FALSE(HasTxRecord(*wallet, old_id));
        EXPECT_EQ(wallet->mapWallet.begin()->second.m_mweb_info->spent_input, spent);
    }
}

TEST_P(WalletLoadFile, ARefusedRewriteKeepsTheReKeyedRecordsOldEntry) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "w";
    WriteLoadFixture(GetParam(), path, "tx_other_id");
    uint256 own_id;
    {
        DatabaseOpenStatus status;
        bilingual_str error;
        auto refusing = std::make_unique<dspkmtest::RefusingDatabase>(wallettest::OpenWalletAt(
            path, GetParam(), /*verify=*/false, /*must_exist=*/true, status, error));
        dspkmtest::RefusingDatabase* db = refusing.get();
        CWallet wallet(nullptr, "w", std::move(refusing));
        // The load's first write is the record under its own id.
        db->RefuseWrite(1);
        WalletRecordBatch batch(wallet.Database());
        ASSERT_EQ(batch.LoadAllRecords(wallet), WalletLoadResult::Loaded);
        LOCK(wallet.cs_wallet);
        ASSERT_EQ(wallet.mapWallet.size(), 1u);
        own_id = wallet.mapWallet.begin()->first;
        EXPECT_TRUE(HasTxRecord(wallet, FixtureTxHash()));
    }
    // The next load finishes the move.
    auto wallet = OpenFixtureWallet(GetParam(), path);
    ASSERT_TRUE(wallet);
    WalletRecordBatch batch(wallet->Database());
    ASSERT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::Loaded);
    EXPECT_TRUE(HasTxRecord(*wallet, own_id));
    EXPECT_FALSE(HasTxRecord(*wallet, FixtureTxHash()));
}

TEST_P(WalletLoadFile, ATransactionStoredTwiceKeepsTheRecordUnderItsOwnId) {
    ScratchDir dir;
    LogFile log(dir.Path() / "debug.log");
    for (const char* fixture : {"tx_twice_stale_first", "tx_twice_stale_last"}) {
        SCOPED_TRACE(fixture);
        WriteLoadFixture(GetParam(), dir.Path() / fixture, fixture);
        auto wallet = OpenFixtureWallet(GetParam(), dir.Path() / fixture);
        ASSERT_TRUE(wallet);
        WalletRecordBatch batch(wallet->Database());
        ASSERT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::Loaded);
        LOCK(wallet->cs_wallet);
        ASSERT_EQ(wallet->mapWallet.size(), 1u);
        const auto& [own_id, wtx] = *wallet->mapWallet.begin();
        EXPECT_EQ(wtx.mapValue.at("comment"), "own");
        EXPECT_TRUE(HasTxRecord(*wallet, own_id));
        // Both stale keys are queued and erased once the own record stands.
        uint256 stale_first, stale_last;
        std::fill(stale_last.begin(), stale_last.end(), 0xff);
        EXPECT_FALSE(HasTxRecord(*wallet, stale_first));
        EXPECT_FALSE(HasTxRecord(*wallet, stale_last));
        std::vector<uint256> ids;
        std::list<CWalletTx> txs;
        ASSERT_EQ(batch.CollectTxRecords(ids, txs), WalletLoadResult::Loaded);
        EXPECT_EQ(ids, std::vector<uint256>{own_id});
    }
    EXPECT_NE(log.Text().find("is stored twice; the record under another id is dropped"),
              std::string::npos);
}

// An older version kept the spend keys of an encrypted wallet's coins in
// their records: the loaded wallet is locked and holds none of them.
TEST_P(WalletLoadFile, AnEncryptedWalletHoldsNoSpendKeyOfItsOldCoinRecords) {
    ScratchDir dir;
    WriteLoadFixture(GetParam(), dir.Path() / "w", "encrypted_coin_with_key");
    auto wallet = OpenFixtureWallet(GetParam(), dir.Path() / "w");
    ASSERT_TRUE(wallet);
    WalletRecordBatch batch(wallet->Database());
    ASSERT_EQ(batch.LoadAllRecords(*wallet), WalletLoadResult::Loaded);
    LOCK(wallet->cs_wallet);
    ASSERT_TRUE(wallet->HasMasterKeys());
    const auto& coins = wallet->m_mweb_wallet->Coins();
    ASSERT_EQ(coins.size(), 1u);
    EXPECT_EQ(coins.begin()->second.amount, 500000000u);
    EXPECT_FALSE(coins.begin()->second.spend_key);
    // Nor does the file any longer.
    CDataStream key = WalletRecordBatch::MakeKey(DBKeys::MWEB_COIN, coins.begin()->first);
    CDataStream value = MakeRecordStream();
    ASSERT_TRUE(batch.Batch().ReadKey(key, value));
    mw::Coin stored;
    stored.Unserialize(value);
    EXPECT_FALSE(stored.spend_key);
}

// Spenders of one output share the metadata of the earliest of them as each
// is entered. A whole-file load enters the spend entries of its records in
// one pass after the walk: it must leave the same entries, in the same
// order, and the same shared metadata as the records entered one by one in
// the file's order. The file is laid out so that the outcome depends on
// that order: the two copies of one spend share before an earlier third
// spender of their output arrives, and a record spends two outputs. The
// display index it fills after the walk is the one-by-one index too: in
// position order, two records of one position in the order walked.
TEST_P(WalletLoadFile, SpendEntriesAndSharedMetadataAreThoseOfOneByOneEntry) {
    ScratchDir dir;
    const auto hash = [](unsigned char byte) {
        return uint256::FromBytes(std::vector<unsigned char>(32, byte));
    };
    const COutPoint x(hash(0x11), 0), y(hash(0x22), 1), z(hash(0x33), 2);
    struct Spend {
        std::vector<COutPoint> inputs;
        unsigned char script_sig;
        CAmount paid;
        int64_t order_pos;
        std::string comment;
    };
    // In the order they are written.
    const std::vector<Spend> spends = {
        {{x}, 0x51, 1000, 5, "late copy"}, {{x}, 0x52, 1000, 3, "early copy"},
        {{x, y}, 0x51, 2000, 1, "first"},  {{x, y}, 0x53, 2000, 4, "first's copy"},
        {{y}, 0x51, 3000, 2, "other"},     {{z}, 0x51, 4000, 5, "alone"},
    };
    std::vector<uint256> ids;
    {
        DatabaseOpenStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> db = wallettest::OpenWalletAt(
            dir.Path() / "spends", GetParam(), false, false, status, error);
        ASSERT_TRUE(db) << error.m_original;
        auto batch = std::make_unique<WalletRecordBatch>(*db);
        for (const Spend& spend : spends) {
            CMutableTransaction mtx;
            for (const COutPoint& input : spend.inputs) {
                mtx.vin.emplace_back(input);
                mtx.vin.back().scriptSig = CScript() << static_cast<opcodetype>(spend.script_sig);
            }
            mtx.vout.emplace_back(spend.paid, CScript() << OP_TRUE);
            CWalletTx wtx(nullptr, MakeTransactionRef(std::move(mtx)));
            wtx.m_order_pos = spend.order_pos;
            wtx.mapValue["comment"] = spend.comment;
            wtx.vOrderForm = {{"Message", spend.comment}};
            wtx.m_smart_time = static_cast<uint32_t>(1000 + spend.order_pos);
            ASSERT_TRUE(batch->WriteTxRecord(wtx));
            ids.push_back(wtx.GetHash());
        }
        batch.reset();
        db->Close();
    }

    DatabaseOpenStatus status;
    bilingual_str error;
    auto db =
        wallettest::OpenWalletAt(dir.Path() / "spends", GetParam(), false, true, status, error);
    ASSERT_TRUE(db) << error.m_original;
    // Every pair in the order a walk of the file meets them.
    std::vector<std::pair<CDataStream, CDataStream>> pairs;
    {
        std::unique_ptr<DatabaseBatch> cursor = db->NewBatch(false);
        ASSERT_TRUE(cursor->OpenCursor());
        while (true) {
            CDataStream key = MakeRecordStream();
            CDataStream value = MakeRecordStream();
            bool complete = false;
            ASSERT_TRUE(cursor->ReadAtCursor(key, value, complete));
            if (complete) break;
            pairs.emplace_back(std::move(key), std::move(value));
        }
        cursor->CloseCursor();
    }
    CWallet one_by_one(nullptr, "one", std::make_unique<wallettest::MemoryDatabase>());
    for (auto& [key, value] : pairs) {
        std::string type, record_error;
        ASSERT_TRUE(ReadKeyValueStandalone(&one_by_one, key, value, type, record_error, {}))
            << type << ": " << record_error;
    }
    CWallet loaded(nullptr, "whole", std::move(db));
    {
        WalletRecordBatch batch(loaded.Database());
        ASSERT_EQ(batch.LoadAllRecords(loaded), WalletLoadResult::Loaded);
    }

    LOCK(loaded.cs_wallet);
    LOCK(one_by_one.cs_wallet);
    using Entries = std::vector<std::pair<OutputRef, uint256>>;
    EXPECT_EQ(Entries(loaded.m_spends.begin(), loaded.m_spends.end()),
              Entries(one_by_one.m_spends.begin(), one_by_one.m_spends.end()));
    EXPECT_EQ(loaded.m_spends.size(), 8u);
    ASSERT_EQ(loaded.mapWallet.size(), spends.size());
    for (const uint256& id : ids) {
        const CWalletTx* whole = loaded.FindWalletTx(id);
        const CWalletTx* single = one_by_one.FindWalletTx(id);
        ASSERT_TRUE(whole != nullptr && single != nullptr);
        EXPECT_EQ(whole->mapValue, single->mapValue) << id.ToHex();
        EXPECT_EQ(whole->vOrderForm, single->vOrderForm) << id.ToHex();
        EXPECT_EQ(whole->m_smart_time, single->m_smart_time) << id.ToHex();
        EXPECT_EQ(whole->m_from_me, single->m_from_me) << id.ToHex();
        ASSERT_TRUE(whole->m_ordered_entry) << id.ToHex();
        EXPECT_EQ((*whole->m_ordered_entry)->second, whole) << id.ToHex();
    }
    using Ordered = std::vector<std::pair<int64_t, uint256>>;
    const auto ordered = [](const CWallet& wallet) {
        LOCK(wallet.cs_wallet);
        Ordered entries;
        for (const auto& [position, wtx] : wallet.m_ordered_txs)
            entries.emplace_back(position, wtx->GetHash());
        return entries;
    };
    EXPECT_EQ(ordered(loaded), ordered(one_by_one));
    EXPECT_EQ(loaded.m_ordered_txs.size(), spends.size());
    // In any order the copy of the earliest spender ends with its metadata
    // and the record alone keeps its own. SQLite walks in the order written:
    // the later copy took the earlier one's before the earliest arrived.
    EXPECT_EQ(loaded.FindWalletTx(ids[3])->mapValue.at("comment"), "first");
    EXPECT_EQ(loaded.FindWalletTx(ids[5])->mapValue.at("comment"), "alone");
    if (GetParam() == DatabaseFormatKind::FORMAT_SQLITE) {
        EXPECT_EQ(loaded.FindWalletTx(ids[0])->mapValue.at("comment"), "early copy");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WalletLoadFile, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

namespace {

// The records of a new descriptor wallet (a pool of 5), and the id and
// record key of its external bech32 descriptor.
struct DescriptorWalletRecords {
    wallettest::Records records;
    uint256 id;
    std::string text;
};

DescriptorWalletRecords NewDescriptorWalletRecords(const fs::path& dir) {
    const dspkmtest::KeypoolOption keypool("5");
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir, DatabaseFormatKind::FORMAT_SQLITE, false, false, status,
                                       error);
    EXPECT_TRUE(db) << error.m_original;
    CWallet wallet(nullptr, "w", std::move(db));
    wallet.m_flag_word.store(WALLET_FLAG_DESCRIPTORS);
    DescriptorWalletRecords out;
    {
        LOCK(wallet.cs_wallet);
        wallet.SetupDescriptorScriptPubKeyMans();
        auto* manager = dynamic_cast<DescriptorScriptPubKeyMan*>(
            wallet.GetKeyManagerForOutputType(OutputType::BECH32, false));
        EXPECT_NE(manager, nullptr);
        if (manager == nullptr) return out;
        out.id = manager->ManagerId();
        LOCK(manager->cs_Descriptor);
        out.text = manager->CopyWalletDescriptor().descriptor->ToText();
    }
    out.records = wallettest::Contents(wallet.Database());
    return out;
}

// The record of `type` whose key goes on with `id` (and nothing else for
// a cache entry: its parent entry).
wallettest::Bytes& RecordOf(wallettest::Records& records, const std::string& type,
                            const uint256& id) {
    for (auto& [key, value] : records) {
        CDataStream stream(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        std::string read_type;
        uint256 read_id;
        stream >> read_type;
        if (read_type != type || stream.size() < 32) continue;
        stream >> read_id;
        if (read_id != id) continue;
        if (type == DBKeys::WALLETDESCRIPTORCACHE && stream.size() != 4) continue;
        return value;
    }
    throw std::runtime_error("no " + type + " record");
}

// Loads an SQLite wallet at `path` holding `records`: the result and the
// lines the load logged.
std::pair<WalletLoadResult, std::string> LoadRecords(const fs::path& path,
                                                     const wallettest::Records& records,
                                                     const LogFile& log) {
    wallettest::MakeWallet(path, DatabaseFormatKind::FORMAT_SQLITE, records);
    auto wallet = OpenFixtureWallet(DatabaseFormatKind::FORMAT_SQLITE, path);
    if (!wallet) return {WalletLoadResult::Failed, "no wallet"};
    const size_t before = log.Text().size();
    WalletRecordBatch batch(wallet->Database());
    const WalletLoadResult result = batch.LoadAllRecords(*wallet);
    return {result, log.Text().substr(before)};
}

}  // namespace

// A damaged descriptor record or cached key fails the load with its reason
// (never an assertion, never a derivation of 2^31 positions).
TEST(WalletLoadDamagedDescriptors, EachDamageFailsTheLoadWithItsReason) {
    ScratchDir dir;
    LogFile log(dir.Path() / "debug.log");
    const DescriptorWalletRecords made = NewDescriptorWalletRecords(dir.Path() / "made");
    ASSERT_FALSE(made.records.empty());
    // The stored record's value ends with next index, range start and end.
    const auto set_range = [&](int32_t next, int32_t start, int32_t end) {
        return [=](wallettest::Records& records) {
            wallettest::Bytes& value = RecordOf(records, DBKeys::WALLETDESCRIPTOR, made.id);
            CDataStream tail = MakeRecordStream();
            tail << next << start << end;
            std::copy(tail.begin(), tail.end(), value.end() - 12);
        };
    };
    // The cached parent's 74 bytes follow their length byte.
    const auto set_cached_key_byte = [&](size_t at, unsigned char byte) {
        return [=](wallettest::Records& records) {
            wallettest::Bytes& value = RecordOf(records, DBKeys::WALLETDESCRIPTORCACHE, made.id);
            ASSERT_EQ(value.size(), 1 + BIP32_EXTKEY_SIZE);
            value[1 + at] = byte;
        };
    };
    // A change of the key's x coordinate that leaves no point.
    ExtPublicKey parent;
    {
        wallettest::Records records = made.records;
        const wallettest::Bytes& value = RecordOf(records, DBKeys::WALLETDESCRIPTORCACHE, made.id);
        parent.Decode74(value.data() + 1);
    }
    size_t off_curve_at = 0;
    unsigned char off_curve_byte = 0;
    for (size_t at = 42; at < BIP32_EXTKEY_SIZE && off_curve_at == 0; ++at) {
        unsigned char code[BIP32_EXTKEY_SIZE];
        parent.Encode74(code);
        code[at] ^= 1;
        ExtPublicKey changed;
        changed.Decode74(code);
        if (!changed.pubkey.ParsesOnCurve()) {
            off_curve_at = at;
            off_curve_byte = code[at];
        }
    }
    ASSERT_NE(off_curve_at, 0u);

    const std::string range_text = "Error reading wallet database: descriptor " + made.text +
                                   " has a range the wallet never writes";
    const std::string expand_text = "Error: Unable to expand wallet descriptor from cache";
    const std::string read_text =
        "Error reading wallet database: walletdescriptorcache record of "
        "descriptor " +
        made.id.ToHex() + " without a compressed public key";
    struct Case {
        const char* name;
        std::function<void(wallettest::Records&)> damage;
        WalletLoadResult result;
        std::string log_line;
    };
    const Case cases[] = {
        {"as made", [](wallettest::Records&) {}, WalletLoadResult::Loaded, ""},
        {"range end 2^31-1", set_range(0, 0, 0x7fffffff), WalletLoadResult::Corrupted,
         range_text + " (positions 0 to 2147483647, next 0)"},
        {"range end past the look-ahead", set_range(0, 0, 1000001), WalletLoadResult::Corrupted,
         range_text},
        {"range start -1", set_range(0, -1, 5), WalletLoadResult::Corrupted, range_text},
        {"next index past the end", set_range(6, 0, 5), WalletLoadResult::Corrupted, range_text},
        {"next index below the start", set_range(1, 2, 5), WalletLoadResult::Corrupted, range_text},
        {"a shorter range", set_range(0, 0, 3), WalletLoadResult::Loaded, ""},
        {"cached key's prefix byte", set_cached_key_byte(41, 0x05), WalletLoadResult::Corrupted,
         read_text},
        {"cached key's prefix of an uncompressed key", set_cached_key_byte(41, 0x04),
         WalletLoadResult::Corrupted, read_text},
        {"cached key off the curve", set_cached_key_byte(off_curve_at, off_curve_byte),
         WalletLoadResult::Corrupted, expand_text},
        // Without its parent the cache cannot give the descriptor's keys.
        {"cached key's prefix byte, then", set_cached_key_byte(41, 0x05),
         WalletLoadResult::Corrupted, expand_text},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallettest::Records records = made.records;
        c.damage(records);
        const auto [result, lines] =
            LoadRecords(dir.Path() / ("case" + std::to_string(n++)), records, log);
        EXPECT_EQ(result, c.result);
        if (!c.log_line.empty()) {
            EXPECT_NE(lines.find(c.log_line), std::string::npos) << lines;
        }
    }
}

namespace {

// A descriptor wallet file of one master key whose caches the next test
// damages: the default bech32 receive and change descriptors (active; the
// parent of the ranged step cached), hardened-ranged receive and change
// descriptors (every derived key cached) and one without hardened steps, all
// with their private key and a pool of 5.
struct CachedDescriptor {
    std::string label;
    uint256 id;
    std::string text;
    bool hardened_range;
};

struct CacheWallet {
    wallettest::Records records;
    std::vector<CachedDescriptor> descriptors;
};

CacheWallet MakeCacheWallet(const fs::path& dir) {
    const dspkmtest::KeypoolOption keypool("5");
    CacheWallet out;
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir, DatabaseFormatKind::FORMAT_SQLITE, false, false, status,
                                       error);
    EXPECT_TRUE(db) << error.m_original;
    if (!db) return out;
    dspkmtest::TestStorage storage(*db);
    const ExtPrivateKey master = dspkmtest::SeedMasterKey();
    const auto note = [&](const std::string& label, DescriptorScriptPubKeyMan& manager,
                          bool hardened_range) {
        LOCK(manager.cs_Descriptor);
        out.descriptors.push_back({label, manager.ManagerId(),
                                   manager.CopyWalletDescriptor().descriptor->ToText(),
                                   hardened_range});
    };
    for (const bool internal : {false, true}) {
        DescriptorScriptPubKeyMan manager(storage, internal);
        EXPECT_TRUE(manager.SetupDescriptorGeneration(master, OutputType::BECH32));
        WalletRecordBatch batch(*db);
        EXPECT_TRUE(batch.WriteActiveKeyManager(static_cast<uint8_t>(OutputType::BECH32),
                                                manager.ManagerId(), internal));
        note(internal ? "change" : "receive", manager, false);
    }
    const std::string xprv = EncodeExtPrivateKeyText(master);
    const struct {
        const char* label;
        const char* path;
        bool hardened_range;
    } imported[] = {{"hardened receive", "/84'/2'/0'/0/*'", true},
                    {"hardened change", "/84'/2'/0'/1/*'", true},
                    {"unhardened", "/0/*", false}};
    for (const auto& d : imported) {
        FlatSigningProvider keys;
        std::string parse_error;
        std::shared_ptr<Descriptor> descriptor =
            ParseDescriptorText("wpkh(" + xprv + d.path + ")", keys, parse_error);
        EXPECT_TRUE(descriptor) << parse_error;
        if (!descriptor) return out;
        DescriptorScriptPubKeyMan manager(storage, WalletDescriptor(descriptor, 0, 0, 0, 0));
        for (const auto& [id, key] : keys.key_map) {
            manager.AddDescriptorKey(key, key.DerivePubKey());
        }
        EXPECT_TRUE(manager.TopUp());
        note(d.label, manager, d.hardened_range);
    }
    out.records = wallettest::Contents(*db);
    return out;
}

wallettest::Bytes RecordKey(const CDataStream& key) { return {key.begin(), key.end()}; }

// The cache record of key expression 0 of descriptor `id`: its parent entry,
// or with `position` its derived entry.
wallettest::Bytes CacheRecordKey(const uint256& id, std::optional<uint32_t> position) {
    if (position) {
        return RecordKey(
            WalletRecordBatch::MakeKey(DBKeys::WALLETDESCRIPTORCACHE, id, uint32_t{0}, *position));
    }
    return RecordKey(WalletRecordBatch::MakeKey(DBKeys::WALLETDESCRIPTORCACHE, id, uint32_t{0}));
}

// The same file as a watch-only wallet: no private key, private keys
// disabled.
wallettest::Records WithoutPrivateKeys(wallettest::Records records) {
    for (auto it = records.begin(); it != records.end();) {
        CDataStream key(it->first, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        std::string type;
        key >> type;
        it = type == DBKeys::WALLETDESCRIPTORKEY ? records.erase(it) : std::next(it);
    }
    CDataStream flags = MakeRecordStream();
    flags << uint64_t{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS};
    const auto at = records.find(RecordKey(WalletRecordBatch::MakeKey(DBKeys::FLAGS)));
    EXPECT_NE(at, records.end());
    if (at != records.end()) at->second.assign(flags.begin(), flags.end());
    return records;
}

}  // namespace

// One byte changed in a cached extended key that the descriptor's own keys
// derive (from its private key, or from its public key along unhardened
// steps) fails the load and names the descriptor and the entry, for the
// receive and the change side alike: the wallet never hands out an address
// from a damaged entry. What the keys cannot derive (hardened steps of a
// watch-only descriptor) loads as it is.
TEST(WalletLoadDamagedDescriptors, ACachedKeyTheKeysDeriveOtherwiseFailsTheLoad) {
    ScratchDir dir;
    LogFile log(dir.Path() / "debug.log");
    const CacheWallet made = MakeCacheWallet(dir.Path() / "made");
    ASSERT_EQ(made.descriptors.size(), 5u);
    const wallettest::Records watch_only = WithoutPrivateKeys(made.records);

    // Offsets in the 74-byte payload, after its length byte: depth (1),
    // parent fingerprint (4), child number (4), chain code (32), key (33).
    // The key's first byte 2 <-> 3 is the other point of the same x: still
    // a key, not this one.
    const struct {
        const char* name;
        size_t at;
    } fields[] = {{"fingerprint", 1 + 2}, {"chain code", 9 + 20}, {"key", 41}};
    constexpr uint32_t DERIVED_AT = 3;

    struct Case {
        std::string name;
        const wallettest::Records* base;
        std::function<void(wallettest::Records&)> damage;
        std::string log_line;  // empty: the wallet loads
    };
    std::vector<Case> cases;
    cases.push_back({"as made", &made.records, [](wallettest::Records&) {}, ""});
    cases.push_back({"watch-only as made", &watch_only, [](wallettest::Records&) {}, ""});
    for (const CachedDescriptor& d : made.descriptors) {
        const std::optional<uint32_t> position =
            d.hardened_range ? std::optional<uint32_t>(DERIVED_AT) : std::nullopt;
        const wallettest::Bytes key = CacheRecordKey(d.id, position);
        const std::string entry = d.hardened_range ? "the cached key at position 3 of key 0"
                                                   : "the cached parent key of key 0";
        for (const auto& field : fields) {
            const auto flip = [key, at = field.at](wallettest::Records& records) {
                wallettest::Bytes& value = records.at(key);
                ASSERT_EQ(value.size(), 1 + BIP32_EXTKEY_SIZE);
                value[1 + at] ^= 1;
            };
            const std::string line = "descriptor " + d.text + ": " + entry;
            cases.push_back({d.label + " " + field.name, &made.records, flip, line});
            // Without private keys, only what unhardened steps reach.
            if (d.label == "unhardened") {
                cases.push_back(
                    {"watch-only " + d.label + " " + field.name, &watch_only, flip, line});
            }
        }
    }
    // A derived entry that an unhardened range never writes, holding
    // another key than the derivation: expansion would take it as it is.
    const CachedDescriptor& receive = made.descriptors.at(0);
    cases.push_back({"receive derived entry added", &made.records,
                     [&](wallettest::Records& records) {
                         records[CacheRecordKey(receive.id, 2)] =
                             records.at(CacheRecordKey(receive.id, std::nullopt));
                     },
                     "descriptor " + receive.text + ": the cached key at position 2 of key 0"});

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallettest::Records records = *c.base;
        c.damage(records);
        const auto [result, lines] =
            LoadRecords(dir.Path() / ("case" + std::to_string(n++)), records, log);
        if (c.log_line.empty()) {
            EXPECT_EQ(result, WalletLoadResult::Loaded) << lines;
            continue;
        }
        EXPECT_EQ(result, WalletLoadResult::Corrupted);
        EXPECT_NE(lines.find("Error reading wallet database: " + c.log_line), std::string::npos)
            << lines;
    }
}
