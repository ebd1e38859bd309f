// The import and export commands in process, on loaded wallets over memory
// databases: imports whose records the file refuses answer -4 (and a
// refused key leaves no label behind), and dumpwallet on a wallet that has
// processed no block, and on an extension-block key without a scan secret.
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <univalue.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <wallet/rpc_test_wallet.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/memory_db.h>
#include <wallet/rpcdump.h>
#include <wallet/wallet.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A chain that knows every block, mined at one time.
class KnowingChain : public testlib::StubChain {
public:
    bool findBlock(const uint256&, const interfaces::FoundBlock& block) override {
        if (block.m_time != nullptr) *block.m_time = 1600000000;
        return true;
    }
    bool findAncestorByHeight(const uint256&, int, const interfaces::FoundBlock& block) override {
        if (block.m_hash != nullptr) *block.m_hash = uint256();
        return true;
    }
};

KnowingChain& Chain() {
    static KnowingChain chain;
    return chain;
}

using rpcwallettest::ErrorCode;
using rpcwallettest::Uint;

// A loaded legacy wallet; with `seed` an HD seed (and so a scan secret).
class LoadedWallet : public rpcwallettest::RpcTestWallet {
public:
    LoadedWallet(const std::string& name, bool seed, bool processed_block = true)
        : RpcTestWallet(Chain(), name, seed ? 0 : WALLET_FLAG_BLANK_WALLET, processed_block) {}
};

CKey NewKey() {
    CKey key;
    key.GenerateRandom(true);
    return key;
}

std::string PubKeyHex(const CKey& key) {
    const CPubKey pubkey = key.DerivePubKey();
    return BytesToHex(std::span(pubkey.data(), pubkey.size()));
}

class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/rpc_dump_tests_XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

TEST(WalletImportCommands, RefusedWritesAnswerWalletError) {
    struct Case {
        const char* name;
        const char* refused;
        std::function<void(LoadedWallet&)> call;
    };
    const CKey key = NewKey();
    const std::string address = DestinationToAddressText(PKHash(key.DerivePubKey()));
    const std::vector<Case> cases{
        {"importaddress of an address", "watchs",
         [&](LoadedWallet& w) {
             w.Call(importaddress, {address, "", false});
         }},
        {"importaddress of a script", "cscript",
         [&](LoadedWallet& w) {
             w.Call(importaddress, {"51", "", false});
         }},
        {"importaddress of a script's output", "watchs",
         [&](LoadedWallet& w) {
             w.Call(importaddress, {"52", "", false});
         }},
        {"importpubkey's scripts", "watchs",
         [&](LoadedWallet& w) {
             w.Call(importpubkey, {PubKeyHex(key), "", false});
         }},
    };
    for (const Case& c : cases) {
        LoadedWallet w(c.name, true);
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
    for (const CTxDestination& dest : AllDestinationsForKey(
             key.DerivePubKey(), w.wallet->GetLegacyKeyManager()->MwebScanSecret())) {
        EXPECT_EQ(w.wallet->LookupAddressBookEntry(dest), nullptr)
            << DestinationToAddressText(dest);
    }
}

TEST(WalletDumpCommands, WalletWithoutProcessedBlockIsRefused) {
    LoadedWallet w("no block", true, false);
    ScratchDir dir;
    const std::string path = (dir.path / "dump").string();
    EXPECT_EQ(ErrorCode([&] { w.Call(dumpwallet, {path}); }), -4);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WalletDumpCommands, MwebKeyWithoutScanSecretShowsItsKeyHash) {
    LoadedWallet w("no scan secret", false);
    const CKey key = NewKey();
    const KeyId id(key.DerivePubKey());
    {
        LOCK(w.wallet->cs_wallet);
        LegacyScriptPubKeyMan* spkm = w.wallet->GetLegacyKeyManager();
        ASSERT_TRUE(spkm->MwebScanSecret().IsNull());
        ASSERT_TRUE(w.wallet->ImportPrivateKeyList({{id, key}}, 5));
        KeyMetadataRecord meta(5);
        meta.hdKeypath = "x/3";
        spkm->LoadKeyMetadataRecord(id, meta);
    }
    ScratchDir dir;
    for (const OutputType type : {OutputType::BECH32, OutputType::MWEB}) {
        // The default type too may call for a stealth address.
        w.wallet->m_receive_address_type = type;
        const std::string path = (dir.path / OutputTypeName(type)).string();
        w.Call(dumpwallet, {path});
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_NE(
            text.str().find(EncodePrivateKeyText(key) + " 1970-01-01T00:00:05Z change=1 # addr=" +
                            DestinationToAddressText(PKHash(id)) + " hdkeypath=x/3\n"),
            std::string::npos)
            << text.str();
    }
}

}  // namespace

namespace {

// A blank descriptor wallet over a memory database.
class DescriptorWallet {
public:
    DescriptorWallet() {
        auto database = std::make_unique<wallettest::MemoryDatabase>();
        db = database.get();
        wallet =
            std::shared_ptr<CWallet>(new CWallet(&Chain(), "descriptors", std::move(database)));
        LOCK(wallet->cs_wallet);
        wallet->SetWalletVersion(FEATURE_LATEST);
        EXPECT_TRUE(wallet->AddWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET));
        wallet->SetLastBlockProcessed(200, Uint(0xee));
        EXPECT_TRUE(RegisterLoadedWallet(wallet));
    }
    ~DescriptorWallet() { DetachLoadedWallet(wallet, std::nullopt); }

    UniValue Import(const UniValue& requests) {
        const util::Ref context;
        JSONRPCRequest request(context);
        request.strRequestUri = "/wallet/descriptors";
        request.params = UniValue(UniValue::VARR);
        request.params.push_back(requests);
        return importdescriptors().HandleRequest(request);
    }

    std::shared_ptr<CWallet> wallet;
    wallettest::MemoryDatabase* db;
};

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
    w.db->refuse_marker = "activeexternalspk";
    const UniValue result = w.Import(requests)[0];
    EXPECT_FALSE(result["success"].get_bool());
    EXPECT_EQ(result["error"]["code"].get_int(), -4) << result.write();
    EXPECT_NE(result["error"]["message"].get_str().find("writing active ScriptPubKeyMan id failed"),
              std::string::npos)
        << result.write();
}

}  // namespace
