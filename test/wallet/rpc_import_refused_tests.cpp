// The legacy imports over wallet files of each format (blank, encrypted,
// without private keys), with the file refusing one write of the last item
// imported, at every write the item makes, and its commit: the command
// reports the item failed, and the wallet, in memory, on file and loaded
// again from its file, holds exactly what a wallet that imported only the
// items before it holds.
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <script/standard.h>
#include <univalue.h>
#include <util/ref.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>
#include <wallet/forwarding_database.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/rpcdump.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class KnowingChain : public testlib::StubChain {
public:
    bool findBlock(const uint256&, const interfaces::FoundBlock& block) override {
        if (block.m_time != nullptr) *block.m_time = 1600000000;
        if (block.m_mtp_time != nullptr) *block.m_mtp_time = 1600000000;
        return true;
    }
};

KnowingChain& Chain() {
    static KnowingChain chain;
    return chain;
}

CKey FixedKey(unsigned char byte, bool compressed = true) {
    CKey key;
    key.Set(std::vector<unsigned char>(32, byte), compressed);
    return key;
}

std::string Hex(const CScript& script) {
    return BytesToHex(std::span(script.data(), script.size()));
}

// Which change of the file is refused, counted from when the wallet is
// armed: the `refuse_write`th write or the `refuse_commit`th commit (none:
// -1). The counts go on either way.
struct Refusal {
    int refuse_write{-1};
    int refuse_commit{-1};
    int writes{0};
    int commits{0};
    bool armed{false};
};

// What a new wallet is: its flags, and encrypted (and unlocked) with a
// passphrase unless it is empty.
struct Kind {
    uint64_t flags{WALLET_FLAG_BLANK_WALLET};
    std::string passphrase;
};

// A legacy wallet over the file in `dir`, registered as loaded; made as
// `kind` says when the directory holds none, else loaded from it (and
// unlocked when `unlock` is set: an unlock costs a key derivation).
class FileWallet {
public:
    FileWallet(const fs::path& dir, DatabaseFormatKind format, bool load, const Kind& kind,
               bool unlock = true) {
        DatabaseOpenStatus status;
        bilingual_str error;
        auto inner = wallettest::OpenWalletAt(dir, format, /*verify=*/false,
                                              /*must_exist=*/load, status, error);
        EXPECT_TRUE(inner) << error.m_original;
        auto forwarding = std::make_unique<walletdbtest::ForwardingDatabase>(std::move(inner));
        Refusal* refusal = &m_refusal;
        forwarding->hooks.admit = [refusal](walletdbtest::Change change, const CDataStream&) {
            if (!refusal->armed || change != walletdbtest::Change::Write) return true;
            return refusal->writes++ != refusal->refuse_write;
        };
        forwarding->hooks.refuse_commit = [refusal] {
            return refusal->armed && refusal->commits++ == refusal->refuse_commit;
        };
        wallet = std::shared_ptr<CWallet>(new CWallet(&Chain(), "refused", std::move(forwarding)));
        if (load) {
            bool first_run = false;
            EXPECT_EQ(wallet->LoadFromDatabase(first_run), WalletLoadResult::Loaded);
        }
        if (!load) {
            LOCK(wallet->cs_wallet);
            wallet->SetWalletVersion(FEATURE_LATEST);
            EXPECT_TRUE(wallet->AddWalletFlags(kind.flags));
            wallet->SetupLegacyKeyManager();
        }
        const SecurePassphrase passphrase(kind.passphrase.begin(), kind.passphrase.end());
        if (!passphrase.empty() && !load) {
            EXPECT_TRUE(wallet->EncryptWithPassphrase(passphrase));
        }
        if (!passphrase.empty() && unlock) {
            EXPECT_TRUE(wallet->UnlockWithPassphrase(passphrase));
        }
        LOCK(wallet->cs_wallet);
        wallet->SetLastBlockProcessed(200, uint256::FromBytes(std::vector<unsigned char>(32, 1)));
        EXPECT_TRUE(RegisterLoadedWallet(wallet));
    }
    ~FileWallet() { DetachLoadedWallet(wallet, std::nullopt); }
    FileWallet(const FileWallet&) = delete;
    FileWallet& operator=(const FileWallet&) = delete;

    void Arm(Refusal refusal) {
        m_refusal = refusal;
        m_refusal.armed = true;
    }
    Refusal Disarm() {
        m_refusal.armed = false;
        return m_refusal;
    }

    // The command's answer; a thrown error object is the answer too.
    UniValue Call(RPCHelpMan (*definition)(), std::vector<UniValue> params) {
        static const util::Ref context;
        JSONRPCRequest request(context);
        request.strRequestUri = "/wallet/refused";
        request.params = UniValue(UniValue::VARR);
        for (UniValue& param : params) request.params.push_back(std::move(param));
        try {
            return definition().HandleRequest(request);
        } catch (const UniValue& error) {
            return error;
        } catch (const std::exception& e) {
            UniValue error(UniValue::VOBJ);
            error.pushKV("code", RPC_MISC_ERROR);
            error.pushKV("message", e.what());
            return error;
        }
    }

private:
    // Before the wallet: its database's hooks use it until the wallet is
    // gone.
    Refusal m_refusal;

public:
    std::shared_ptr<CWallet> wallet;
};

// What the wallet holds of the keys `keys` and the scripts `scripts`, and
// everything it lists: keys, scripts, metadata, pools, address book, flags.
std::vector<std::string> State(CWallet& wallet, const std::vector<CKey>& keys,
                               const std::vector<CScript>& scripts) {
    std::vector<std::string> lines;
    LOCK(wallet.cs_wallet);
    lines.push_back("flags " + std::to_string(wallet.GetWalletFlags()));
    for (const auto& [dest, entry] : wallet.m_address_book) {
        lines.push_back("book " + DestinationToAddressText(dest) + " " + entry.label + " " +
                        entry.purpose + (entry.is_change ? " change" : ""));
    }
    std::vector<CScript> probes = scripts;
    for (const CKey& key : keys) {
        const CPubKey pubkey = key.DerivePubKey();
        for (const CTxDestination& dest : AllDestinationsForKey(pubkey, SecretKey())) {
            probes.push_back(DestinationToOutputScript(dest));
        }
        probes.push_back(PubKeyOutputScript(pubkey));
    }
    for (const CScript& script : probes) {
        lines.push_back(
            "mine " + Hex(script) + " " +
            std::to_string(static_cast<int>(wallet.IsMineForScript(ScriptOrStealth(script)))));
    }
    // A loaded wallet without legacy records has no manager until a command
    // asks for one: the same as an empty one.
    LegacyScriptPubKeyMan* spkm = wallet.GetLegacyKeyManager();
    if (spkm == nullptr) {
        lines.insert(lines.end(), {"pool", "pool", "watching 0", "first key time 0"});
        return lines;
    }
    LOCK(spkm->KeyStoreLockUnder(wallet));
    for (const KeyId& id : spkm->ListKeyIds()) lines.push_back("key " + id.ToHex());
    for (const ScriptId& id : spkm->ListScriptIds()) lines.push_back("script " + id.ToHex());
    for (const CScript& script : probes) {
        if (spkm->IsWatchOnlyScript(script)) lines.push_back("watch " + Hex(script));
    }
    for (const CKey& key : keys) {
        CPubKey pubkey;
        if (spkm->LookupPubKey(KeyId(key.DerivePubKey()), pubkey)) {
            lines.push_back("pubkey " + KeyId(pubkey).ToHex());
        }
    }
    std::vector<std::string> metadata;
    for (const auto& [id, meta] : spkm->KeyMetadata()) {
        metadata.push_back("meta " + id.ToHex() + " " + std::to_string(meta.create_time) + " " +
                           meta.hdKeypath);
    }
    std::sort(metadata.begin(), metadata.end());
    lines.insert(lines.end(), metadata.begin(), metadata.end());
    for (const auto& pool : {spkm->ExternalPoolIndexes(), spkm->InternalPoolIndexes()}) {
        std::string line = "pool";
        for (const int64_t index : pool) line += " " + std::to_string(index);
        lines.push_back(line);
    }
    lines.push_back("watching " + std::to_string(spkm->HasWatchOnlyScripts()));
    lines.push_back("first key time " + std::to_string(spkm->FirstKeyTime()));
    return lines;
}

// The file's records, one line each; but the master key, whose salt and
// cipher text differ from one wallet to the next and which no import writes.
std::vector<std::string> FileLines(WalletDatabase& database) {
    const CDataStream master_key = WalletRecordBatch::MakeKey(DBKeys::MASTER_KEY);
    std::vector<std::string> lines;
    for (const auto& [key, value] : wallettest::Contents(database)) {
        if (key.size() >= master_key.size() &&
            std::equal(master_key.begin(), master_key.end(), key.begin())) {
            continue;
        }
        lines.push_back(BytesToHex(std::span(key.data(), key.size())) + " " +
                        BytesToHex(std::span(value.data(), value.size())));
    }
    return lines;
}

// What a case's command does with the items before the last one only
// (`with_item` false) or with all; true when the command reported the last
// item failed (and only it). The items before it are all reported imported.
using Import = std::function<bool(FileWallet&, const fs::path& scratch, bool with_item)>;

struct Case {
    const char* name;
    Import import;
    std::vector<CKey> keys;
    std::vector<CScript> scripts;
    Kind kind{};
};

bool Failed(const UniValue& answer) { return answer.isObject() && answer.exists("code"); }

// A single-item command: nothing before its item.
Import Single(RPCHelpMan (*definition)(), std::vector<UniValue> params) {
    return [=](FileWallet& w, const fs::path&, bool with_item) {
        if (!with_item) return false;
        return Failed(w.Call(definition, params));
    };
}

// importmulti of `before` then `item`, without rescan.
Import Multi(std::vector<std::string> before, std::string item) {
    return [=](FileWallet& w, const fs::path&, bool with_item) {
        UniValue requests(UniValue::VARR);
        for (const std::string& text : before) {
            UniValue request;
            EXPECT_TRUE(request.read(text)) << text;
            requests.push_back(request);
        }
        if (with_item) {
            UniValue request;
            EXPECT_TRUE(request.read(item)) << item;
            requests.push_back(request);
        }
        UniValue options(UniValue::VOBJ);
        options.pushKV("rescan", false);
        const UniValue answer = w.Call(importmulti, {requests, options});
        EXPECT_TRUE(answer.isArray()) << answer.write();
        if (!answer.isArray()) return false;
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_TRUE(answer[i]["success"].get_bool()) << answer.write();
        }
        return with_item && !answer[before.size()]["success"].get_bool();
    };
}

// importwallet of a dump file of `before` and `item` lines (keys are
// imported before scripts, each in the file's order).
Import Dump(std::vector<std::string> before, std::string item) {
    return [=](FileWallet& w, const fs::path& scratch, bool with_item) {
        const fs::path file = scratch / (with_item ? "dump-with-item" : "dump-before");
        {
            std::ofstream out(file);
            for (const std::string& line : before) out << line << "\n";
            if (with_item) out << item << "\n";
        }
        const UniValue answer = w.Call(importwallet, {fs::PathToString(file)});
        EXPECT_TRUE(answer.isNull() || find_value(answer, "code").get_int() == RPC_WALLET_ERROR)
            << answer.write();
        return Failed(answer);
    };
}

class RefusedImportStep : public testing::TestWithParam<DatabaseFormatKind> {};

TEST_P(RefusedImportStep, LeavesNoTraceOfTheItemInMemoryOrFile) {
    const CKey first = FixedKey(0x11);
    const CKey second = FixedKey(0x22);
    const CKey uncompressed = FixedKey(0x33, false);
    const CKey watched = FixedKey(0x44);
    const CScript redeem = CScript() << OP_2 << OP_EQUAL;
    const CScript p2sh = DestinationToOutputScript(ScriptHash(ScriptHash160Of(redeem)));
    const CScript p2wpkh = DestinationToOutputScript(WitnessV0KeyHash(watched.DerivePubKey()));
    const auto wif = [](const CKey& key) { return EncodePrivateKeyText(key); };
    const auto pubhex = [](const CKey& key) {
        const CPubKey pubkey = key.DerivePubKey();
        return BytesToHex(std::span(pubkey.data(), pubkey.size()));
    };
    const auto address = [](const CScript& script) {
        CTxDestination dest;
        EXPECT_TRUE(OutputScriptToDestination(script, dest));
        return DestinationToAddressText(dest);
    };
    const std::string first_request =
        R"({"scriptPubKey":{"address":")" +
        address(DestinationToOutputScript(PKHash(first.DerivePubKey()))) + R"("},"keys":[")" +
        wif(first) + R"("],"timestamp":7})";

    const std::vector<Case> cases{
        {"importprivkey, labelled",
         Single(importprivkey, {wif(second), "mine", false}),
         {second},
         {}},
        {"importprivkey, uncompressed",
         Single(importprivkey, {wif(uncompressed), "", false}),
         {uncompressed},
         {}},
        {"importprivkey into an encrypted wallet",
         Single(importprivkey, {wif(second), "mine", false}),
         {second},
         {},
         {WALLET_FLAG_BLANK_WALLET, "refused import"}},
        {"importpubkey", Single(importpubkey, {pubhex(watched), "seen", false}), {watched}, {}},
        {"importaddress of an address",
         Single(importaddress, {address(p2wpkh), "a", false}),
         {watched},
         {p2wpkh}},
        {"importaddress of a script with its script hash",
         Single(importaddress, {Hex(redeem), "s", false, true}),
         {},
         {redeem, p2sh}},
        {"importmulti of a key after another",
         Multi({first_request},
               R"({"scriptPubKey":{"address":")" +
                   address(DestinationToOutputScript(WitnessV0KeyHash(second.DerivePubKey()))) +
                   R"("},"keys":[")" + wif(second) + R"("],"label":"two","timestamp":9})"),
         {first, second},
         {}},
        {"importmulti of a public key after a key",
         Multi({first_request},
               R"({"scriptPubKey":{"address":")" +
                   address(DestinationToOutputScript(PKHash(watched.DerivePubKey()))) +
                   R"("},"pubkeys":[")" + pubhex(watched) +
                   R"("],"watchonly":true,"timestamp":9})"),
         {first, watched},
         {}},
        {"importmulti of a script hash with its script after a key",
         Multi({first_request}, R"({"scriptPubKey":{"address":")" + address(p2sh) +
                                    R"("},"redeemscript":")" + Hex(redeem) +
                                    R"(","watchonly":true,"timestamp":9})"),
         {first},
         {redeem, p2sh}},
        {"importmulti of a public key into the key pool of a wallet without private keys",
         Multi({}, R"({"scriptPubKey":{"address":")" +
                       address(DestinationToOutputScript(PKHash(watched.DerivePubKey()))) +
                       R"("},"pubkeys":[")" + pubhex(watched) +
                       R"("],"keypool":true,"watchonly":true,"timestamp":9})"),
         {watched},
         {},
         {WALLET_FLAG_DISABLE_PRIVATE_KEYS, ""}},
        {"importwallet, a labelled key after another",
         Dump({wif(first) + " 1970-01-01T00:00:05Z change=1"},
              wif(second) + " 1970-01-01T00:00:06Z label=two"),
         {first, second},
         {}},
        {"importwallet, a script after a key",
         Dump({wif(first) + " 1970-01-01T00:00:05Z change=1"},
              Hex(redeem) + " 1970-01-01T00:00:06Z script=1"),
         {first},
         {redeem, p2sh}},
    };
    ScratchDir dir;
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every wallet of the case starts as a copy of one new wallet file:
        // an encryption is made once.
        const fs::path new_wallet = dir.Path() / ("new" + std::to_string(++made));
        {
            FileWallet w(dir.Path() / ("made" + std::to_string(made)), GetParam(), false, c.kind);
            LOCK(w.wallet->cs_wallet);
            ASSERT_TRUE(w.wallet->BackupDatabaseTo(fs::PathToString(new_wallet)));
        }
        const auto fresh = [&] {
            const fs::path path = dir.Path() / ("w" + std::to_string(++made));
            fs::create_directories(path);
            fs::copy_file(new_wallet, path / "wallet.dat");
            return path;
        };
        // The reference: the items before the last one, and what they wrote.
        const fs::path reference_dir = fresh();
        std::vector<std::string> expected_memory;
        std::vector<std::string> expected_loaded;
        std::vector<std::string> expected_file;
        Refusal before;
        {
            FileWallet w(reference_dir, GetParam(), true, c.kind);
            w.Arm({});
            EXPECT_FALSE(c.import(w, dir.Path(), false));
            before = w.Disarm();
            expected_memory = State(*w.wallet, c.keys, c.scripts);
            expected_file = FileLines(w.wallet->Database());
        }
        {
            FileWallet w(reference_dir, GetParam(), true, c.kind, /*unlock=*/false);
            expected_loaded = State(*w.wallet, c.keys, c.scripts);
        }
        // With nothing refused the last item is imported too, with writes
        // of its own and one commit.
        Refusal all;
        {
            FileWallet w(fresh(), GetParam(), true, c.kind);
            w.Arm({});
            EXPECT_FALSE(c.import(w, dir.Path(), true));
            all = w.Disarm();
            EXPECT_NE(State(*w.wallet, c.keys, c.scripts), expected_memory);
        }
        ASSERT_GT(all.writes, before.writes);
        ASSERT_EQ(all.commits, before.commits + 1);

        std::vector<Refusal> refusals;
        for (int write = before.writes; write < all.writes; ++write) {
            Refusal refusal;
            refusal.refuse_write = write;
            refusals.push_back(refusal);
        }
        Refusal commit;
        commit.refuse_commit = before.commits;
        refusals.push_back(commit);
        for (const Refusal& refusal : refusals) {
            SCOPED_TRACE("refused write " + std::to_string(refusal.refuse_write) + ", commit " +
                         std::to_string(refusal.refuse_commit));
            const fs::path path = fresh();
            {
                FileWallet w(path, GetParam(), true, c.kind);
                w.Arm(refusal);
                EXPECT_TRUE(c.import(w, dir.Path(), true));
                w.Disarm();
                EXPECT_EQ(State(*w.wallet, c.keys, c.scripts), expected_memory);
                EXPECT_EQ(FileLines(w.wallet->Database()), expected_file);
            }
            FileWallet w(path, GetParam(), true, c.kind, /*unlock=*/false);
            EXPECT_EQ(State(*w.wallet, c.keys, c.scripts), expected_loaded);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RefusedImportStep, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

}  // namespace
