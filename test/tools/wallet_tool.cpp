// A test-only wallet program for the functional tests, on the wallet layer
// alone (no node):
//
//   wallet_tool create <network> <wallet directory>   a new legacy HD wallet
//                                                     there; prints one of
//                                                     its receiving addresses
//   wallet_tool create-descriptors <network> <dir>    a new blank descriptor
//                                                     wallet (SQLite) there,
//                                                     without private keys
//                                                     when <dir> ends "-nokeys"
//   wallet_tool count <network> <wallet directory>    prints the number of its
//                                                     transaction records
//   wallet_tool records <network> <wallet directory>  lists the file's records:
//                                                     "<type> <count>" per type,
//                                                     then "bestblock <hash>"
//                                                     (the stored best block,
//                                                     or "none")
//
// Exits 1 with the reason on standard error when the wallet cannot be
// opened, made or read.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <logging.h>
#include <pubkey.h>
#include <util/system.h>
#include <wallet/database_interface.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>

namespace {

int Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

// Every stored pair, counted by its record type (the key's leading text).
int ListRecords(WalletDatabase& database) {
    std::map<std::string, size_t> counts;
    {
        std::unique_ptr<DatabaseBatch> batch = database.NewBatch(false);
        if (!batch->OpenCursor()) return Fail("the records could not be read");
        for (;;) {
            CDataStream key = MakeRecordStream();
            CDataStream value = MakeRecordStream();
            bool complete = false;
            if (!batch->ReadAtCursor(key, value, complete))
                return Fail("a record could not be read");
            if (complete) break;
            std::string type;
            try {
                key >> type;
            } catch (const std::exception&) {
                return Fail("a record without a type");
            }
            ++counts[type];
        }
        batch->CloseCursor();
    }
    for (const auto& [type, count] : counts) std::printf("%s %zu\n", type.c_str(), count);
    CBlockLocator locator;
    WalletRecordBatch records(database, false);
    const bool found = records.ReadBestBlock(locator) && !locator.vHave.empty();
    std::printf("bestblock %s\n", found ? locator.vHave[0].ToHex().c_str() : "none");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: %s create|create-descriptors|count|records <network> <wallet "
                     "directory>\n",
                     argv[0]);
        return 1;
    }
    DebugLogger& logger = GetDebugLogger();
    DebugLogger::Settings log_settings = logger.CurrentSettings();
    log_settings.to_console = false;
    log_settings.to_file = false;
    logger.ChangeSettings(log_settings);
    if (!logger.OpenLogFile()) return 1;
    StartEccSigning();
    VerifyContextRef::Acquire();
    try {
        SelectNetwork(argv[2]);
        (void)gArgs.SetDefaultIfUnset("-keypool", "20");
        const std::string mode = argv[1];
        DatabaseOpenOptions options;
        options.must_exist = mode == "count" || mode == "records";
        const bool descriptors = mode == "create-descriptors";
        options.must_create = mode == "create" || descriptors;
        if (descriptors) options.required_format = DatabaseFormatKind::FORMAT_SQLITE;
        DatabaseOpenStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database =
            OpenDatabaseAtPath(fs::PathFromString(argv[3]), options, status, error);
        if (!database) return Fail(error.m_original);
        if (mode == "records") return ListRecords(*database);
        auto wallet = std::make_shared<CWallet>(nullptr, "", std::move(database));
        bool first_run = false;
        const WalletLoadResult result = wallet->LoadFromDatabase(first_run);
        if (result != WalletLoadResult::Loaded) return Fail("the wallet could not be loaded");
        if (mode == "count") {
            LOCK(wallet->cs_wallet);
            std::printf("%zu\n", wallet->mapWallet.size());
            return 0;
        }
        if (!options.must_create || !first_run) return Fail("nothing to do");
        wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
        if (descriptors) {
            const std::string dir = argv[3];
            const bool no_keys = dir.size() >= 7 && dir.compare(dir.size() - 7, 7, "-nokeys") == 0;
            wallet->AddWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET |
                                   (no_keys ? WALLET_FLAG_DISABLE_PRIVATE_KEYS : 0));
            wallet->FlushDatabase();
            return 0;
        }
        wallet->AddWalletFlags(0);
        {
            LOCK(wallet->cs_wallet);
            wallet->SetupLegacyKeyManager();
            for (ScriptPubKeyMan* manager : wallet->CollectAllKeyManagers()) {
                if (!manager->SetupKeyGeneration(false)) return Fail("no keys");
            }
        }
        wallet->RefillKeyPools(0);
        CTxDestination dest;
        std::string reason;
        if (!wallet->NewReceivingDestination(OutputType::BECH32, "", dest, reason)) {
            return Fail(reason);
        }
        std::printf("%s\n", DestinationToAddressText(dest).c_str());
        wallet->FlushDatabase();
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
