// The wallet's address, label, multisignature, grouping, message-signing,
// balance, sending, unspent-output, lock, received-by and history commands
// over arbitrary JSON parameters, on one loaded legacy
// wallet over a database in memory: every call answers or fails with an
// error object or a standard exception the command table reports, never a
// crash. The input's first line names the command; the rest is the
// parameter array or object as JSON text.
#include <chainparams.h>
#include <key.h>
#include <lib/fuzz_rpc_call.h>
#include <lib/stub_chain.h>
#include <pubkey.h>
#include <rpc/server.h>
#include <util/ref.h>
#include <util/system.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/memory_db.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace {

const std::set<std::string> COMMANDS = {
    "abandontransaction",
    "addmultisigaddress",
    "getaddressesbylabel",
    "getaddressinfo",
    "getbalance",
    "getbalances",
    "getnewaddress",
    "getrawchangeaddress",
    "getreceivedbyaddress",
    "getreceivedbylabel",
    "gettransaction",
    "getunconfirmedbalance",
    "listaddressgroupings",
    "listlabels",
    "listlockunspent",
    "listreceivedbyaddress",
    "listreceivedbylabel",
    "listsinceblock",
    "listtransactions",
    "listunspent",
    "listwallettransactions",
    "lockunspent",
    "rescanblockchain",
    "sendmany",
    "sendtoaddress",
    "setlabel",
    "settxfee",
    "signmessage",
};

class FinalChain final : public testlib::StubChain {
public:
    bool IsFinalTransaction(const CTransaction&) override { return true; }
};

void SetUp() {
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
    // Each new address tops the pool up by one key, not a thousand.
    (void)gArgs.SetDefaultIfUnset("-keypool", "1");
    static FinalChain chain;
    // Never destroyed: at exit the secure allocator its keys live in may be
    // gone already. It leaves the loaded list before the list is destroyed.
    static std::shared_ptr<CWallet>* const wallet = new std::shared_ptr<CWallet>(
        new CWallet(&chain, "fuzz", std::make_unique<wallettest::MemoryDatabase>()));
    {
        LOCK((*wallet)->cs_wallet);
        (*wallet)->SetWalletVersion(FEATURE_LATEST);
        (*wallet)->SetupLegacyKeyManager();
        if (!(*wallet)->GetLegacyKeyManager()->SetupKeyGeneration()) std::abort();
    }
    if (!RegisterLoadedWallet(*wallet)) std::abort();
    std::atexit([] { (void)DetachLoadedWallet(*wallet, std::nullopt); });
    for (const CRPCCommand& row : WalletRpcCommandTable()) {
        if (COMMANDS.count(row.name)) g_rpcCommandTable.appendCommand(row.name, &row);
    }
    EndRpcWarmup();
}

}  // namespace

extern "C" void TarnvaleFuzzSetUp() { SetUp(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const util::Ref context;
    testlib::FuzzRpcCall(context, COMMANDS, data, size);
    return 0;
}
