// The load pass the wallet-file fuzz targets share: a wallet is built from
// an opened database as loadwallet builds it (CWallet::CreateFromDatabase,
// on a chain stub with no blocks), and a wallet that loads is used as a user
// would right after: the key pool topped up, the figures getwalletinfo
// shows, new receiving and change addresses of every type, a payment to
// every script it holds, a wrong and the right passphrase, a new address
// while unlocked, the lock again. Nothing a file holds may stop the
// program: a failed load is an error text, a failed step an answer or an
// exception of the kind the RPC server reports; an internal check or an
// assertion is a fault the target reports by aborting.
//
// Thread safety: one call at a time (the loader's globals are the
// process's). Call FuzzWalletLoadSetUp once, from the target's set-up.
#ifndef TARNVALE_TEST_LIB_FUZZ_WALLET_LOAD_H
#define TARNVALE_TEST_LIB_FUZZ_WALLET_LOAD_H

#include <chainparams.h>
#include <fs.h>
#include <key.h>
#include <lib/fuzz_bytes.h>
#include <lib/stub_chain.h>
#include <pubkey.h>
#include <script/standard.h>
#include <sync.h>
#include <util/check.h>
#include <util/system.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/database_interface.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testlib {

// The passphrase the seeds' encrypted wallets were made with.
inline const char* const FUZZ_WALLET_PASSPHRASE = "fuzz";

// Positions a descriptor record may ask a run to expand, and passphrase
// rounds a run may spend: larger ones are real (a wallet may hold a range of
// a million or ask for millions of rounds) but would outlast a run.
constexpr int64_t FUZZ_MAX_RANGE = 2000;
constexpr uint32_t FUZZ_MAX_ROUNDS = 50000;

inline void FuzzWalletLoadSetUp() {
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
    // A top-up adds one key per pool, not a thousand.
    gArgs.ForceOption("-keypool", "1");
}

// What the walk of `db`'s records found that a run cannot afford: a
// descriptor whose stored range (which the load accepts) spans more than
// FUZZ_MAX_RANGE positions, or master keys of more rounds than
// FUZZ_MAX_ROUNDS (then no passphrase is tried).
struct FuzzWalletCosts {
    bool too_long{false};
    bool costly_unlock{false};
};

inline FuzzWalletCosts FuzzWalletCostsOf(WalletDatabase& db) {
    FuzzWalletCosts costs;
    std::unique_ptr<DatabaseBatch> batch;
    try {
        batch = db.NewBatch(false);
    } catch (const std::runtime_error&) {
        // A file whose statements cannot be prepared: the load refuses it.
        return costs;
    }
    if (!batch->OpenCursor()) return costs;
    while (true) {
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        bool complete = false;
        if (!batch->ReadAtCursor(key, value, complete) || complete) break;
        try {
            std::string type;
            key >> type;
            if (type == DBKeys::WALLETDESCRIPTOR) {
                WalletDescriptor descriptor;
                descriptor.ReadFromStream(value);
                if (descriptor.HasWrittenRange() &&
                    int64_t{descriptor.range_end} - descriptor.range_start > FUZZ_MAX_RANGE) {
                    costs.too_long = true;
                }
            } else if (type == DBKeys::MASTER_KEY) {
                CMasterKey master_key;
                master_key.ReadFromStream(value);
                if (master_key.nDeriveIterations > FUZZ_MAX_ROUNDS) costs.costly_unlock = true;
            }
        } catch (const std::exception&) {
            // A record that does not decode costs the load nothing.
        }
    }
    batch->CloseCursor();
    return costs;
}

// A record of the record-list targets' input: its key and value bytes.
using FuzzRecord = std::pair<std::vector<unsigned char>, std::vector<unsigned char>>;

// The records of an input of the record-list targets: a key length byte and
// the key, a value length in two bytes (little-endian) and the value,
// repeated. A record cut short by the end of the input keeps what is there
// (the key as far as it goes, the value length of the byte left or 0, the
// value as far as it goes), so that every input the targets have run, and
// every input they stopped on, reads as it read then.
inline std::vector<FuzzRecord> FuzzRecords(const uint8_t* data, size_t size) {
    std::vector<FuzzRecord> records;
    FuzzBytes input(data, size);
    while (!input.Exhausted()) {
        std::vector<unsigned char> key = input.Bytes(input.Take(1));
        const size_t value_size = input.Take(2);
        records.emplace_back(std::move(key), input.Bytes(value_size));
    }
    return records;
}

// Every script the wallet's key managers hold keys or scripts for, in a
// fixed order (not the managers' addresses'): each of a legacy key's three
// forms, each script of a descriptor but stealth addresses.
inline std::vector<CScript> HeldScripts(CWallet& wallet) {
    std::set<CScript> scripts;
    LOCK(wallet.cs_wallet);
    for (ScriptPubKeyMan* manager : wallet.AllKeyManagers()) {
        if (const auto* legacy = dynamic_cast<const LegacyScriptPubKeyMan*>(manager)) {
            for (const KeyId& id : legacy->ListKeyIds()) {
                const CScript witness = DestinationToOutputScript(WitnessV0KeyHash(id));
                scripts.insert(DestinationToOutputScript(PKHash(id)));
                scripts.insert(witness);
                scripts.insert(DestinationToOutputScript(ScriptHash(witness)));
            }
        } else if (const auto* descriptor =
                       dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)) {
            for (const ScriptOrStealth& target : descriptor->ListScriptPubKeys()) {
                if (!target.IsStealthAddress()) scripts.insert(target.AsScript());
            }
        }
    }
    return {scripts.begin(), scripts.end()};
}

// A transaction paying every script the wallet holds (HeldScripts), as a
// block would bring one: each marks what it handed out and tops up behind
// it.
inline void PayEveryScript(CWallet& wallet) {
    CMutableTransaction pay;
    pay.vin.emplace_back(COutPoint(uint256::FromBytes(std::vector<unsigned char>(32, 1)), 0));
    for (const CScript& script : HeldScripts(wallet)) pay.vout.emplace_back(1000, script);
    wallet.ProcessChainTx(MakeTransactionRef(std::move(pay)), std::nullopt,
                          ChainPosition::Unconfirmed());
}

// The steps after a load; the caller holds no lock.
inline void UseLoadedWallet(CWallet& wallet, bool try_passphrase) {
    const auto new_addresses = [&] {
        for (const OutputType type :
             {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::MWEB}) {
            CTxDestination dest;
            std::string error;
            (void)wallet.NewReceivingDestination(type, "", dest, error);
            (void)wallet.NewChangeDestination(type, dest, error);
        }
    };
    const auto step = [](const auto& body) {
        try {
            body();
        } catch (const NonFatalCheckError&) {
            std::abort();
        } catch (const std::exception&) {
            // An answer, as a command would report it.
        }
    };
    step([&] {
        LOCK(wallet.cs_wallet);
        (void)wallet.RefillKeyPools(1);
        (void)wallet.OldestKeyPoolTime();
        (void)wallet.SumExternalKeyPoolSizes();
        (void)wallet.TotalKeyPoolSize();
        (void)wallet.CanProvideAddresses(false);
        (void)wallet.CanProvideAddresses(true);
        (void)wallet.AllKeyManagersHD();
        (void)wallet.ComputeBalances(0, true);
        for (ScriptPubKeyMan* manager : wallet.AllKeyManagers()) {
            (void)manager->FirstKeyTime();
            (void)manager->PoolKeyCount();
            (void)manager->ExternalPoolKeyCount();
            (void)manager->HoldsPrivateKeys();
        }
    });
    step(new_addresses);
    step([&] { PayEveryScript(wallet); });
    if (!try_passphrase || !wallet.HasMasterKeys()) return;
    step([&] {
        (void)wallet.UnlockWithPassphrase(SecurePassphrase("not the passphrase"));
        if (wallet.UnlockWithPassphrase(SecurePassphrase(FUZZ_WALLET_PASSPHRASE))) {
            new_addresses();
            (void)wallet.LockWallet();
        }
    });
}

// Builds a wallet over `db` as loadwallet does and, when it loads, uses it;
// the wallet is released at the end. Returns whether it loaded.
inline bool FuzzLoadWallet(std::unique_ptr<WalletDatabase> db) {
    static StubChain chain;
    const FuzzWalletCosts costs = FuzzWalletCostsOf(*db);
    if (costs.too_long) return false;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> wallet;
    try {
        wallet = CWallet::CreateFromDatabase(chain, "fuzz", std::move(db), 0, error, warnings);
    } catch (const NonFatalCheckError&) {
        std::abort();
    } catch (const std::runtime_error& e) {
        // The loader's caller reports these as the load's error; any other
        // exception would leave the node's loading state behind.
        return false;
    }
    if (!wallet) {
        // A refusal says why.
        if (error.m_original.empty()) std::abort();
        return false;
    }
    UseLoadedWallet(*wallet, !costs.costly_unlock);
    return true;
}

// The database of the wallet path `dir`, opened as loadwallet opens one (it
// must exist and hold a file of `format`, verified on opening); null when
// it is refused, which must say why.
inline std::unique_ptr<WalletDatabase> OpenFuzzWalletPath(const fs::path& dir,
                                                          DatabaseFormatKind format) {
    DatabaseOpenOptions options;
    options.must_exist = true;
    options.required_format = format;
    options.verify_on_open = true;
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = OpenDatabaseAtPath(dir, options, status, error);
    if (!db && error.m_original.empty()) std::abort();
    return db;
}

// Opens the wallet path `dir` (OpenFuzzWalletPath) and, when it opens, loads
// and uses it as FuzzLoadWallet does.
inline void FuzzOpenAndLoadWallet(const fs::path& dir, DatabaseFormatKind format) {
    if (std::unique_ptr<WalletDatabase> db = OpenFuzzWalletPath(dir, format)) {
        (void)FuzzLoadWallet(std::move(db));
    }
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_WALLET_LOAD_H
