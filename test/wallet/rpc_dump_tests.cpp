// The import and export commands in process, on loaded wallets over memory
// databases: imports whose records the file refuses answer -4 (and a
// refused key leaves no label behind), and dumpwallet on a wallet that has
// processed no block, and on an extension-block key without a scan secret;
// and, over wallet files of each format, descriptors imported again.
#include <consensus/merkle.h>
#include <core_io.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <merkleblock.h>
#include <outputtype.h>
#include <protocol.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <univalue.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/memory_db.h>
#include <wallet/rpc_test_wallet.h>
#include <wallet/rpcdump.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A chain that knows every block, mined at one time.
class KnowingChain : public testlib::StubChain {
public:
    // Ignores the hash and fills in only the time; other fields a caller asks for keep their old
    // values.
    bool findBlock(const uint256&, const interfaces::FoundBlock& block) override {
        if (block.m_time != nullptr) *block.m_time = 1600000000;
        return true;
    }
    // Succeeds for any height and hands back the null hash, so an ancestor found here names no
    // particular block.
    bool findAncestorByHeight(const uint256&, int, const interfaces::FoundBlock& block) override {
        if (block.m_hash != nullptr) *block.m_hash = uint256();
        return true;
    }
};

// Built on the first call and alive until the program ends, so wallets held by the tests can point
// to it for their whole life.
KnowingChain& Chain() {
    static KnowingChain chain;
    return chain;
}

using rpcwallettest::ErrorCode;
using rpcwallettest::Uint;

// A loaded legacy wallet; with `seed` an HD seed (and so a scan secret).
class LoadedWallet : public rpcwallettest::RpcTestWallet {
public:
    // Without a seed the wallet starts blank and has no scan secret, which the dump test asserts
    // before it relies on it. With processed_block false it has no last processed block, the state
    // dumpwallet refuses.
    LoadedWallet(const std::string& name, bool seed, bool processed_block = true)
        : RpcTestWallet(Chain(), name, seed ? 0 : WALLET_FLAG_BLANK_WALLET, processed_block) {}
};

// Random on each call, so a test that needs the same key twice has to hold on to the result.
CKey NewKey() {
    CKey key;
    key.GenerateRandom(true);
    return key;
}

std::string PubKeyHex(const CKey& key) {
    const CPubKey pubkey = key.DerivePubKey();
    return BytesToHex(std::span(pubkey.data(), pubkey.size()));
}

// Each case pairs a command with the record type whose write is refused, so that the failure is
// met at a chosen step of the import.
TEST(WalletImportCommands, RefusedWritesAnswerWalletError) {
    struct Case {
        const char* name;
        const char* refused;
        std::function<void(LoadedWallet&)> call;
    };
    // The lambdas below capture the key and the address by reference, so both have to be declared
    // before the cases and outlive them.
    const CKey key = NewKey();
    const std::string address = DestinationToAddressText(PKHash(key.DerivePubKey()));
    const std::vector<Case> cases{
        {"importaddress of an address", "watchs",
         [&](LoadedWallet& w) {
             w.Call(importaddress, {address, "", false});
         }},
        {"importaddress of a script", "cscript",
         [&](LoadedWallet& w) {
             // Not an address but a script in hex: 51 is OP_TRUE. Here the record of the script
             // itself is refused.
             w.Call(importaddress, {"51", "", false});
         }},
        {"importaddress of a script's output", "watchs",
         [&](LoadedWallet& w) {
             // Another one-byte script, OP_2. The script record is accepted this time, and the
             // watch record for its output is the one refused.
             w.Call(importaddress, {"52", "", false});
         }},
        {"importpubkey's scripts", "watchs",
         [&](LoadedWallet& w) {
             w.Call(importpubkey, {PubKeyHex(key), "", false});
         }},
    };
    for (const Case& c : cases) {
        // A new wallet for each case, so nothing stored by one import can change the outcome of
        // the next.
        LoadedWallet w(c.name, true);
        // Set only once the wallet is built, so that its own setup records are still written and
        // the import alone meets the refusal.
        w.db->refuse_marker = c.refused;
        EXPECT_EQ(ErrorCode([&] { c.call(w); }), -4) << c.name;
    }
}

TEST(WalletImportCommands, RefusedKeyLeavesNoLabel) {
    LoadedWallet w("refused key", true);
    const CKey key = NewKey();
    w.db->refuse_marker = "key";
    EXPECT_EQ(ErrorCode([&] {
                  w.Call(importprivkey, {EncodePrivateKeyText(key), "l", false});
              }),
              -4);
    LOCK(w.wallet->cs_wallet);
    // A label could sit under any address form of the key, so each is looked up; the scan secret
    // lets the list take in the stealth address too.
    for (const CTxDestination& dest : AllDestinationsForKey(
             key.DerivePubKey(), w.wallet->GetLegacyKeyManager()->MwebScanSecret())) {
        EXPECT_EQ(w.wallet->LookupAddressBookEntry(dest), nullptr)
            << DestinationToAddressText(dest);
    }
}

namespace {

// A chain that knows every block, at height 150 on the wallet's branch.
class ProvingChain : public KnowingChain {
public:
    // Looks at neither hash, so the block made up in the test passes as part of the wallet's
    // history.
    bool IsAncestorOf(const uint256&, const uint256&,
                      const interfaces::FoundBlock& block) override {
        if (block.m_height != nullptr) *block.m_height = 150;
        return true;
    }
};

}  // namespace

// A proven payment whose record the file refuses is not kept in memory
// either: no record, no balance; once the file takes it, it is there.
TEST(WalletImportCommands, APrunedFundsImportTheFileRefusesKeepsNothing) {
    // Declared before the wallet built over it, so it is destroyed after it.
    ProvingChain chain;
    rpcwallettest::RpcTestWallet w(chain, "pruned");
    CMutableTransaction mtx;
    // The input names a made-up output that is not the wallet's, so the transaction is purely a
    // payment to it.
    mtx.vin.emplace_back(COutPoint(Uint(0x71), 0));
    mtx.vout.emplace_back(COIN, DestinationToOutputScript(w.NewDestination()));
    const CTransactionRef tx = MakeTransactionRef(mtx);
    CBlock block;
    block.vtx = {tx};
    // With one transaction in the block the root is that transaction's hash. It has to be set
    // before the proof is made, since the proof carries the header and is checked against its
    // root.
    block.hashMerkleRoot = MerkleRootOfBlockTxs(block);
    CDataStream proof(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    // Marks the one transaction as matched; the proof is then the header with the partial merkle
    // tree that leads to it.
    proof << FilteredBlock(block, std::set<uint256>{tx->GetHash()});
    const std::vector<UniValue> params{TransactionToHex(*tx),
                                       BytesToHex(std::span(proof.data(), proof.size()))};

    // The byte 2 is the length that precedes the text "tx" in a serialized record key, so the
    // marker meets the record type and not just any record with these two letters.
    w.db->refuse_marker = "\x02tx";
    EXPECT_EQ(ErrorCode([&] { w.Call(importprunedfunds, params); }), RPC_WALLET_ERROR);
    // Both views of memory are checked: the transaction map here and the balance on the next line,
    // which would show the payment if it had been kept.
    EXPECT_EQ(WITH_LOCK(w.wallet->cs_wallet, w.wallet->FindWalletTx(tx->GetHash())), nullptr);
    EXPECT_EQ(w.wallet->ComputeBalances().own_trusted, 0);

    w.db->refuse_marker.clear();
    // The very same arguments work on the second try, so the refused import left nothing behind
    // that blocks a retry.
    EXPECT_TRUE(w.Call(importprunedfunds, params).isNull());
    EXPECT_NE(WITH_LOCK(w.wallet->cs_wallet, w.wallet->FindWalletTx(tx->GetHash())), nullptr);
}

TEST(WalletDumpCommands, WalletWithoutProcessedBlockIsRefused) {
    LoadedWallet w("no block", true, false);
    ScratchDir dir;
    const std::string path = fs::PathToString(dir.Path() / "dump");
    EXPECT_EQ(ErrorCode([&] { w.Call(dumpwallet, {path}); }), -4);
    // The refusal has to come before the file is opened, or an empty dump would be left at the
    // path.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WalletDumpCommands, MwebKeyWithoutScanSecretShowsItsKeyHash) {
    LoadedWallet w("no scan secret", false);
    const CKey key = NewKey();
    const KeyId id(key.DerivePubKey());
    {
        LOCK(w.wallet->cs_wallet);
        LegacyScriptPubKeyMan* spkm = w.wallet->GetLegacyKeyManager();
        // The precondition of the whole test: without the secret no stealth address can be made
        // for the key.
        ASSERT_TRUE(spkm->MwebScanSecret().IsNull());
        // The last argument is the creation time in seconds, which the dump shows as
        // 1970-01-01T00:00:05Z.
        ASSERT_TRUE(w.wallet->ImportPrivateKeyList({{id, key}}, 5));
        // Repeats the time 5 given to the import and adds a path, so that the dump line has an
        // hdkeypath to print.
        KeyMetadataRecord meta(5);
        meta.hdKeypath = "x/3";
        spkm->LoadKeyMetadataRecord(id, meta);
    }
    ScratchDir dir;
    for (const OutputType type : {OutputType::BECH32, OutputType::MWEB}) {
        // The default type too may call for a stealth address.
        w.wallet->m_receive_address_type = type;
        // A file for each type, so the second dump neither meets an existing file nor can be
        // mistaken for the first.
        const std::string path = fs::PathToString(dir.Path() / OutputTypeName(type));
        w.Call(dumpwallet, {path});
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        // The same line is expected for both types: with MWEB as the default the address still
        // falls back to the key hash. The closing newline makes sure that nothing follows the
        // path.
        EXPECT_NE(
            text.str().find(EncodePrivateKeyText(key) + " 1970-01-01T00:00:05Z change=1 # addr=" +
                            DestinationToAddressText(PKHash(id)) + " hdkeypath=x/3\n"),
            std::string::npos)
            << text.str();
    }
}

}  // namespace

namespace {

// A blank descriptor wallet over a memory database, or over `database`;
// with `load`, the wallet `database` holds.
class DescriptorWallet {
public:
    DescriptorWallet() : DescriptorWallet(std::make_unique<wallettest::MemoryDatabase>()) {}
    explicit DescriptorWallet(std::unique_ptr<WalletDatabase> database, bool load = false) {
        // Has to be read before the database is moved into the wallet below. The pointer owns
        // nothing and is good only while the wallet lives.
        db = dynamic_cast<wallettest::MemoryDatabase*>(database.get());
        wallet =
            std::shared_ptr<CWallet>(new CWallet(&Chain(), "descriptors", std::move(database)));
        if (load) {
            bool first_run = false;
            EXPECT_EQ(wallet->LoadFromDatabase(first_run), WalletLoadResult::Loaded);
        }
        LOCK(wallet->cs_wallet);
        // A new wallet needs its version and flags set here; a loaded one brings them along from
        // its database. Being blank, it holds no descriptors of its own, so the key records
        // counted later all come from the imports.
        if (!load) {
            wallet->SetWalletVersion(FEATURE_LATEST);
            EXPECT_TRUE(wallet->AddWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET));
        }
        wallet->SetLastBlockProcessed(200, Uint(0xee));
        // Puts the wallet among the loaded ones, where Import finds it by the name in the
        // request's address.
        EXPECT_TRUE(RegisterLoadedWallet(wallet));
    }
    // Takes the wallet off the list again, so the next DescriptorWallet can register under the
    // same name and open the same file.
    ~DescriptorWallet() { DetachLoadedWallet(wallet, std::nullopt); }

    // Calls the command as a server would: the path in the request picks the wallet by its name,
    // which must match the one given in the constructor.
    UniValue Import(const UniValue& requests) {
        const util::Ref context;
        JSONRPCRequest request(context);
        request.strRequestUri = "/wallet/descriptors";
        request.params = UniValue(UniValue::VARR);
        // The array of requests is itself the first parameter, hence an array inside an array.
        request.params.push_back(requests);
        return importdescriptors().HandleRequest(request);
    }

    std::shared_ptr<CWallet> wallet;
    wallettest::MemoryDatabase* db;  // null over another database
};

// The wallet file at `path` in `format`, made when `must_exist` is false.
std::unique_ptr<WalletDatabase> OpenFile(const fs::path& path, DatabaseFormatKind format,
                                         bool must_exist) {
    DatabaseOpenStatus status;
    bilingual_str error;
    auto database =
        wallettest::OpenWalletAt(path, format, /*verify=*/false, must_exist, status, error);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded with its
    // reason and null is returned.
    EXPECT_TRUE(database) << error.m_original;
    return database;
}

// One importdescriptors request, ranged when `range` is given.
UniValue ImportRequest(const std::string& desc, int64_t timestamp,
                       std::optional<std::pair<int, int>> range) {
    UniValue request(UniValue::VOBJ);
    request.pushKV("desc", desc);
    request.pushKV("timestamp", timestamp);
    if (range) {
        // Both ends are inclusive in a request: {2, 5} asks for the indexes 2, 3, 4 and 5.
        UniValue pair(UniValue::VARR);
        pair.push_back(range->first);
        pair.push_back(range->second);
        request.pushKV("range", pair);
    }
    return request;
}

// The descriptor the wallet's manager of `text` holds (none: null).
std::optional<WalletDescriptor> HeldDescriptor(CWallet& wallet, const std::string& text) {
    FlatSigningProvider keys;
    std::string error;
    std::unique_ptr<Descriptor> parsed = ParseDescriptorText(text, keys, error, true);
    EXPECT_TRUE(parsed) << error;
    // Range and time are zero because the probe only serves to find the manager; it is found
    // although the held descriptor has other values.
    const WalletDescriptor probe(std::move(parsed), 0, 0, 0, 0);
    LOCK(wallet.cs_wallet);
    DescriptorScriptPubKeyMan* manager = wallet.FindKeyManagerForDescriptor(probe);
    if (manager == nullptr) return std::nullopt;
    // Returned as a copy, so callers can read it after the lock is released.
    return manager->CopyWalletDescriptor();
}

using RecordMap = wallettest::Records;

// The records of `database` whose key starts with the record type `type`.
RecordMap RecordsOfType(WalletDatabase& database, const std::string& type) {
    const CDataStream prefix = WalletRecordBatch::MakeKey(type);
    RecordMap found = wallettest::Contents(database);
    // The size is compared first because std::equal reads as many bytes as the prefix has and
    // would run past the end of a shorter key.
    std::erase_if(found, [&](const auto& record) {
        return record.first.size() < prefix.size() ||
               !std::equal(prefix.begin(), prefix.end(), record.first.begin());
    });
    return found;
}

TEST(WalletImportDescriptors, RefusedActivationIsReportedWithItsReason) {
    DescriptorWallet w;
    ExtPrivateKey master;
    const std::vector<unsigned char> seed(32, 7);
    master.SetFromSeed(seed);
    UniValue request(UniValue::VOBJ);
    request.pushKV("desc",
                   AppendDescriptorChecksum("wpkh(" + EncodeExtPrivateKeyText(master) + "/0/*)"));
    request.pushKV("timestamp", "now");
    request.pushKV("active", true);
    request.pushKV("range", 3);
    UniValue requests(UniValue::VARR);
    requests.push_back(request);
    // The descriptor's own records are still accepted; the write that makes its manager the active
    // one for receiving is what fails.
    w.db->refuse_marker = "activeexternalspk";
    // importdescriptors gives one result for each request and puts a failure inside it, so the
    // code is read from the result and not caught through ErrorCode.
    const UniValue result = w.Import(requests)[0];
    EXPECT_FALSE(result["success"].get_bool());
    EXPECT_EQ(result["error"]["code"].get_int(), -4) << result.write();
    EXPECT_NE(result["error"]["message"].get_str().find("writing active ScriptPubKeyMan id failed"),
              std::string::npos)
        << result.write();
}

using AgainCase = std::tuple<DatabaseFormatKind, bool>;  // the file's format, encrypted

class ImportDescriptorsAgain : public testing::TestWithParam<AgainCase> {};

// A descriptor the wallet already holds with its private keys, imported
// again (a single key and a ranged one): the import updates it, range and
// timestamp, the key records stay one per key, written once, and the
// wallet loads back so. A stored record holding another secret for the
// same key is a failure, and is kept as it was.
TEST_P(ImportDescriptorsAgain, UpdatesTheDescriptorAndKeepsOneRecordPerKey) {
    const auto [format, encrypted] = GetParam();
    const SecurePassphrase passphrase{"imported twice"};
    // Private keys are stored under another record type once the wallet is encrypted. The rest of
    // the test counts and compares records of whichever type applies.
    const std::string key_type =
        encrypted ? DBKeys::WALLETDESCRIPTORCKEY : DBKeys::WALLETDESCRIPTORKEY;
    // Declared before the wallets, so the directory is destroyed only after they have let go of
    // the file in it.
    ScratchDir dir;
    const fs::path path = dir.Path() / "d";
    ExtPrivateKey master;
    master.SetFromSeed(std::vector<unsigned char>(32, 9));
    const CKey key = NewKey();
    const std::string single = AppendDescriptorChecksum("pkh(" + EncodePrivateKeyText(key) + ")");
    const std::string ranged =
        AppendDescriptorChecksum("wpkh(" + EncodeExtPrivateKeyText(master) + "/0/*)");
    // Builds the two requests with the same descriptor texts each time. The range goes to the
    // second only, since a single key has no indexes.
    const auto both = [&](int64_t timestamp, std::pair<int, int> range) {
        UniValue requests(UniValue::VARR);
        requests.push_back(ImportRequest(single, timestamp, std::nullopt));
        requests.push_back(ImportRequest(ranged, timestamp, range));
        return requests;
    };
    // The whole answer is compared as text, so even a success that carries an extra warning would
    // fail the test.
    const std::string succeeded = R"([{"success":true},{"success":true}])";
    {
        DescriptorWallet w(OpenFile(path, format, /*must_exist=*/false));
        if (encrypted) {
            // Encrypting leaves the wallet locked, and private keys cannot be stored encrypted
            // until it is unlocked again.
            ASSERT_TRUE(w.wallet->EncryptWithPassphrase(passphrase));
            ASSERT_TRUE(w.wallet->UnlockWithPassphrase(passphrase));
        }
        ASSERT_EQ(w.Import(both(1000, {2, 5})).write(), succeeded);
        ASSERT_EQ(HeldDescriptor(*w.wallet, ranged)->range_start, 2);
        const RecordMap first = RecordsOfType(w.wallet->Database(), key_type);
        // One record for the single key and one for the extended key: the ranged descriptor stores
        // its master key, not a key for every index.
        ASSERT_EQ(first.size(), 2u);
        // The first range was topped up to the key pool's 1000.
        EXPECT_EQ(w.Import(both(2000, {0, 1200})).write(), succeeded);
        // Compares contents as well as the count, so the second import may neither add a record
        // nor change a byte of the existing ones.
        EXPECT_EQ(RecordsOfType(w.wallet->Database(), key_type), first);
        const std::optional<WalletDescriptor> held_single = HeldDescriptor(*w.wallet, single);
        const std::optional<WalletDescriptor> held_ranged = HeldDescriptor(*w.wallet, ranged);
        ASSERT_TRUE(held_single && held_ranged);
        EXPECT_EQ(held_single->creation_time, 2000u);
        EXPECT_EQ(held_ranged->creation_time, 2000u);
        EXPECT_EQ(held_ranged->range_start, 0);
        // The end is inclusive in the request and exclusive in the wallet, so 1200 becomes 1201.
        // Since 1200 also lies past the earlier top-up, the end had to move, just as the start
        // moved from 2 to 0.
        EXPECT_EQ(held_ranged->range_end, 1201);
    }

    // Loaded again: the same; then a stored record holding another secret
    // for the single key, which an import never replaces.
    DescriptorWallet w(OpenFile(path, format, /*must_exist=*/true), /*load=*/true);
    // An encrypted wallet comes back locked, whatever its state was when it was closed.
    if (encrypted) {
        ASSERT_TRUE(w.wallet->UnlockWithPassphrase(passphrase));
    }
    const std::optional<WalletDescriptor> held = HeldDescriptor(*w.wallet, ranged);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->creation_time, 2000u);
    EXPECT_EQ(held->range_start, 0);
    EXPECT_EQ(held->range_end, 1201);
    RecordMap records = RecordsOfType(w.wallet->Database(), key_type);
    ASSERT_EQ(records.size(), 2u);
    const CPubKey pubkey = key.DerivePubKey();
    // A key record's key ends with the public key, so comparing the last bytes tells the single
    // key's record from that of the ranged descriptor.
    const auto of_single = std::find_if(records.begin(), records.end(), [&](const auto& record) {
        return std::equal(pubkey.begin(), pubkey.end(), record.first.end() - pubkey.size());
    });
    ASSERT_NE(of_single, records.end());
    // One flipped bit is enough to make the stored value differ from what the key would give. The
    // change is made in the local map, which from here on is the state expected at the end.
    of_single->second.back() ^= 1;
    {
        CDataStream k = MakeRecordStream(), v = MakeRecordStream();
        k.write(of_single->first.data(), of_single->first.size());
        v.write(of_single->second.data(), of_single->second.size());
        // Written straight to the database, past the wallet, whose memory still holds the right
        // key. The last argument allows the existing record to be overwritten.
        ASSERT_TRUE(w.wallet->Database().NewBatch()->WriteKey(k, v, true));
    }
    UniValue again(UniValue::VARR);
    again.push_back(ImportRequest(single, 3000, std::nullopt));
    const UniValue result = w.Import(again)[0];
    EXPECT_FALSE(result["success"].get_bool()) << result.write();
    // The map includes the flipped bit, so equality shows that the failed import neither put the
    // old value back nor added a record beside it.
    EXPECT_EQ(RecordsOfType(w.wallet->Database(), key_type), records);
}

// Runs the test for each format in FORMATS, once plain and once encrypted.
INSTANTIATE_TEST_SUITE_P(FormatsAndEncryption, ImportDescriptorsAgain,
                         testing::Combine(testing::ValuesIn(wallettest::FORMATS), testing::Bool()),
                         [](const testing::TestParamInfo<AgainCase>& info) {
                             // GoogleTest needs a distinct name for each combination, made of
                             // letters, digits and underscores only.
                             return wallettest::FormatText(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_encrypted" : "_plain");
                         });

}  // namespace
