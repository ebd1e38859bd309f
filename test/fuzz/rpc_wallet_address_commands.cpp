// The wallet's address, label, multisignature, grouping, message-signing,
// balance, sending, unspent-output, lock, received-by and history commands
// over arbitrary JSON parameters, on one loaded legacy
// wallet over a database in memory: every call answers or fails with an
// error object or a standard exception the command table reports, never a
// crash. The input's first line names the command; the rest is the
// parameter array or object as JSON text.
#include <lib/fuzz_rpc_call.h>
#include <lib/fuzz_rpc_wallet.h>
#include <util/ref.h>

#include <cstdint>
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

void SetUp() { (void)testlib::SetUpFuzzWallet(COMMANDS); }

}  // namespace

extern "C" void TarnvaleFuzzSetUp() { SetUp(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const util::Ref context;
    testlib::FuzzRpcCall(context, COMMANDS, data, size);
    return 0;
}
