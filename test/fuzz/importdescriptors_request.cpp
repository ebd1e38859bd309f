// importdescriptors over arbitrary JSON parameters, each input on a new
// descriptor wallet (its eight default descriptors, a pool of one) in an
// SQLite database in memory: the call answers or fails with an error object
// (test/lib/fuzz_rpc_call.h), never a crash; and what it stored loads
// again. Every descriptor record the wallet then holds has a range that
// loading accepts, and a new wallet over a copy of the records loads them.
// Requests whose ranges exceed FUZZ_IMPORT_RANGE positions are skipped: real
// (an import may ask for a million), but they would outlast a run.
#include <chainparams.h>
#include <key.h>
#include <lib/fuzz_rpc_call.h>
#include <lib/stub_chain.h>
#include <pubkey.h>
#include <rpc/server.h>
#include <univalue.h>
#include <util/ref.h>
#include <util/system.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/load.h>
#include <wallet/rpcwallet.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace {

constexpr int64_t FUZZ_IMPORT_RANGE = 200;
const std::set<std::string> COMMANDS = {"importdescriptors"};

std::unique_ptr<WalletDatabase> MemoryDatabase() {
    return std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
}

// Whether a request list asks for more positions than a run affords.
bool TooLong(const std::string&, const UniValue& params) {
    const UniValue& requests = params.isArray() ? params[0] : find_value(params, "requests");
    if (!requests.isArray()) return false;
    for (const UniValue& request : requests.getValues()) {
        if (!request.isObject()) continue;
        const UniValue& range = find_value(request, "range");
        if (range.isNum() && range.get_real() > FUZZ_IMPORT_RANGE) return true;
        if (range.isArray() && range.size() == 2 && range[0].isNum() && range[1].isNum() &&
            range[1].get_real() - range[0].get_real() > FUZZ_IMPORT_RANGE) {
            return true;
        }
    }
    return false;
}

// Every record of `from`, written into a new database.
std::unique_ptr<WalletDatabase> CopyOf(WalletDatabase& from) {
    std::unique_ptr<WalletDatabase> copy = MemoryDatabase();
    std::unique_ptr<DatabaseBatch> source = from.NewBatch(false);
    std::unique_ptr<DatabaseBatch> target = copy->NewBatch(false);
    assert(source->OpenCursor());
    while (true) {
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        bool complete = false;
        assert(source->ReadAtCursor(key, value, complete));
        if (complete) break;
        assert(target->WriteKey(key, value, true));
    }
    source->CloseCursor();
    return copy;
}

}  // namespace

extern "C" void TarnvaleFuzzSetUp() {
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
    gArgs.ForceOption("-keypool", "1");
    for (const CRPCCommand& row : WalletRpcCommandTable()) {
        if (COMMANDS.count(row.name)) g_rpcCommandTable.appendCommand(row.name, &row);
    }
    EndRpcWarmup();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testlib::StubChain chain;
    static const util::Ref context;
    auto wallet = std::make_shared<CWallet>(&chain, "fuzz", MemoryDatabase());
    {
        LOCK(wallet->cs_wallet);
        wallet->SetWalletVersion(FEATURE_LATEST);
        wallet->AddWalletFlags(WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
    }
    wallet->SetLastBlockProcessed(0, ActiveChainParams().GenesisBlock().GetHash());
    assert(RegisterLoadedWallet(wallet));
    const bool called = testlib::FuzzRpcCall(context, COMMANDS, data, size, TooLong);
    (void)DetachLoadedWallet(wallet, std::nullopt);
    if (!called) return 0;

    {
        LOCK(wallet->cs_wallet);
        for (ScriptPubKeyMan* manager : wallet->AllKeyManagers()) {
            auto* descriptor = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
            assert(descriptor != nullptr);
            LOCK(descriptor->cs_Descriptor);
            assert(descriptor->CopyWalletDescriptor().HasWrittenRange());
        }
    }
    CWallet reloaded(nullptr, "again", CopyOf(wallet->Database()));
    WalletRecordBatch batch(reloaded.Database());
    assert(batch.LoadAllRecords(reloaded) == WalletLoadResult::Loaded);
    return 0;
}
