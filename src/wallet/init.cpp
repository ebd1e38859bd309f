// The wallet's steps in the node's start-up: its options with their help
// texts, their interactions, and the construction of the wallet client.
#include <interfaces/chain.h>
#include <logging.h>
#include <node/node_context.h>
#include <node/ui_interface.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <util/moneystr.h>
#include <util/system.h>
#include <util/translation.h>
#include <wallet/client.h>
#include <wallet/walletutil.h>
#include <walletinitinterface.h>

#include <cassert>

namespace {

// Gives the node its wallet start-up steps through one stateless object, reached by way of the
// interface reference at the end. The steps share only the ArgsManager and the NodeContext:
// options are registered first, then their combinations are checked, then the client is built from
// the resulting settings. -disablewallet is read separately in the check and in the construction,
// so a change to its meaning has to be made in both.
class WalletInit final : public WalletInitInterface {
public:
    bool WalletSupported() const override { return true; }
    void RegisterWalletOptions(ArgsManager& args) const override;
    bool ParameterInteraction(ArgsManager& args) const override;
    void ConstructWalletClient(NodeContext& node) const override;
};

// The defaults in these help texts are literals that only feed the text. Changing one here changes
// what the user reads and not what the wallet does, so the value that takes effect must be changed
// along with it.
void WalletInit::RegisterWalletOptions(ArgsManager& args) const {
    const char* unit = CurrencyUnitText;
    args.RegisterOption(
        "-addresstype",
        StringFormat("What type of addresses to use (\"legacy\", \"p2sh-segwit\", or \"bech32\", "
                     "default: \"%s\")",
                     OutputTypeName(OutputType::BECH32)),
        OPTION_ANY, CAT_WALLET);
    args.RegisterOption(
        "-avoidpartialspends",
        StringFormat(
            "Group outputs by address, selecting all or none, instead of selecting on a "
            "per-output basis. Privacy is improved as an address is only used once (unless "
            "someone sends to it after spending from it), but may result in slightly higher fees "
            "as suboptimal coin selection may result due to the added limitation (default: %u "
            "(always enabled for wallets with \"avoid_reuse\" enabled))",
            0),
        OPTION_ANY, CAT_WALLET);
    args.RegisterOption(
        "-changetype",
        "What type of change to use (\"legacy\", \"p2sh-segwit\", or \"bech32\"). Default is same "
        "as -addresstype, except when -addresstype=p2sh-segwit a native segwit output is used "
        "when sending to a native segwit address)",
        OPTION_ANY, CAT_WALLET);
    args.RegisterOption("-disablewallet", "Do not load the wallet and disable wallet RPC calls",
                        OPTION_ANY, CAT_WALLET);
    args.RegisterOption(
        "-discardfee=<amt>",
        StringFormat("The fee rate (in %s/kB) that indicates your tolerance for discarding change "
                     "by adding it to the fee (default: %s). Note: An output is discarded if it is "
                     "dust at this rate, but we will always discard up to the dust relay fee and a "
                     "discard fee above that is limited by the fee estimate for the longest target",
                     unit, FormatAmount(10000)),
        OPTION_ANY, CAT_WALLET);
    args.RegisterOption(
        "-fallbackfee=<amt>",
        StringFormat("A fee rate (in %s/kB) that will be used when fee estimation has "
                     "insufficient data. 0 to entirely disable the fallbackfee feature. "
                     "(default: %s)",
                     unit, FormatAmount(200000)),
        OPTION_ANY, CAT_WALLET);
    RegisterKeypoolOption(args);
    args.RegisterOption(
        "-maxapsfee=<n>",
        StringFormat("Spend up to this amount in additional (absolute) fees (in %s) if it allows "
                     "the use of partial spend avoidance (default: %s)",
                     unit, FormatAmount(0)),
        OPTION_ANY, CAT_WALLET);
    // Unlike the fee options around it, this one is filed under CAT_DEBUG, so it is grouped away
    // from them in the help.
    args.RegisterOption(
        "-maxtxfee=<amt>",
        StringFormat("Maximum total fees (in %s) to use in a single wallet transaction; setting "
                     "this too low may abort large transactions (default: %s)",
                     unit, FormatAmount(10000000)),
        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-mintxfee=<amt>",
                        StringFormat("Fees (in %s/kB) smaller than this are considered zero fee "
                                     "for transaction creation (default: %s)",
                                     unit, FormatAmount(10000)),
                        OPTION_ANY, CAT_WALLET);
    // The default is computed rather than typed: a rate of 0 over 1000 bytes gives a fee of 0, so
    // the text shows the zero amount.
    args.RegisterOption("-paytxfee=<amt>",
                        StringFormat("Fee (in %s/kB) to add to transactions you send (default: %s)",
                                     unit, FormatAmount(FeeRate(0).FeeForSize(1000))),
                        OPTION_ANY, CAT_WALLET);
    args.RegisterOption("-rescan",
                        "Rescan the block chain for missing wallet transactions on startup",
                        OPTION_ANY, CAT_WALLET);
    args.RegisterOption(
        "-spendzeroconfchange",
        StringFormat("Spend unconfirmed change when sending transactions (default: %u)", 1),
        OPTION_ANY, CAT_WALLET);
    args.RegisterOption(
        "-txconfirmtarget=<n>",
        StringFormat("If paytxfee is not set, include enough fee so transactions begin "
                     "confirmation on average within n blocks (default: %u)",
                     6),
        OPTION_ANY, CAT_WALLET);
    // May be given several times, which is why ParameterInteraction reads it with GetStringList
    // and not as a single value.
    args.RegisterOption(
        "-wallet=<path>",
        "Specify wallet path to load at startup. Can be used multiple times to load multiple "
        "wallets. Path is to a directory containing wallet data and log files. If the path is not "
        "absolute, it is interpreted relative to <walletdir>. This only loads existing wallets "
        "and does not create new ones. For backwards compatibility this also accepts names of "
        "existing top-level data files in <walletdir>.",
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_WALLET);
    args.RegisterOption("-walletbroadcast",
                        StringFormat("Make the wallet broadcast transactions (default: %u)", 1),
                        OPTION_ANY, CAT_WALLET);
    RegisterWalletDirectoryOption(args);
    // This text is passed as it stands, not through StringFormat, so %s and %w reach the user
    // literally. Wrapping it like its neighbours would turn them into conversions with no
    // arguments.
    args.RegisterOption(
        "-walletnotify=<cmd>",
        "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID and %w "
        "is replaced by wallet name. %w is not currently implemented on windows. On systems where "
        "%w is supported, it should NOT be quoted because this would break shell escaping used to "
        "invoke the command.",
        OPTION_ANY, CAT_WALLET);
    args.RegisterOption(
        "-walletrbf",
        StringFormat("Send transactions with full-RBF opt-in enabled (RPC only, default: %u)", 0),
        OPTION_ANY, CAT_WALLET);
    // From here to the end of the visible options, the entries add OPTION_DEBUG_ONLY and use the
    // wallet's debug category.
    args.RegisterOption("-dblogsize=<n>",
                        StringFormat("Flush wallet database activity from memory to disk log "
                                     "every <n> megabytes (default: %u)",
                                     100),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_WALLET_DEBUG);
    args.RegisterOption("-flushwallet",
                        StringFormat("Run a thread to flush wallet periodically (default: %u)", 1),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_WALLET_DEBUG);
    args.RegisterOption(
        "-privdb",
        StringFormat("Sets the DB_PRIVATE flag in the wallet db environment (default: %u)", 1),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_WALLET_DEBUG);
    args.RegisterOption("-walletrejectlongchains",
                        StringFormat("Wallet will not create transactions that violate mempool "
                                     "chain limits (default: %u)",
                                     0),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_WALLET_DEBUG);
    // Kept registered, though it no longer does anything, so that the option is still recognised
    // and ParameterInteraction can answer it with its own message pointing to abandontransaction.
    args.RegisterHiddenOptions({"-zapwallettxes"});
}

// Returns true when nothing stands in the way of the wallet settings; a refusal returns whatever
// EmitInitError returns. The checks run in order and the first refusal ends them, so a user with
// two conflicting options sees one message at a time.
bool WalletInit::ParameterInteraction(ArgsManager& args) const {
    // This test must stay first. With the wallet disabled the later checks do not apply, so
    // -disablewallet together with -sysperms is accepted.
    if (args.GetFlagArg("-disablewallet", false)) {
        // Logs one line for each value: -wallet=a -wallet=b gives two lines, so the user can see
        // which wallets were passed over.
        for (const std::string& value : args.GetStringList("-wallet")) {
            LogPrintf("%s: parameter interaction: -disablewallet -> ignoring -wallet=%s\n",
                      "ParameterInteraction", value);
        }
        return true;
    }
    // The short circuit matters: the broadcast default is touched only when -blocksonly is on, and
    // the message is logged only when the call reports success.
    if (args.GetFlagArg("-blocksonly", false) &&
        args.SetBoolDefaultIfUnset("-walletbroadcast", false)) {
        LogPrintf("%s: parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n",
                  "ParameterInteraction");
    }
    // Tests presence, not value, so -zapwallettxes=0 is refused too, while -sysperms=0 passes the
    // flag test below.
    if (args.IsOptionSet("-zapwallettxes")) {
        return NodeUiSignals::EmitInitError(
            _("-zapwallettxes has been removed. If you are attempting to remove a stuck "
              "transaction from your wallet, please use abandontransaction instead."));
    }
    if (args.GetFlagArg("-sysperms", false)) {
        return NodeUiSignals::EmitInitError(
            _("-sysperms is not allowed in combination with enabled wallet functionality"));
    }
    return true;
}

// Needs node.args, which is asserted, and node.chain_interface, which is dereferenced as soon as
// the wallet is enabled.
void WalletInit::ConstructWalletClient(NodeContext& node) const {
    assert(node.args != nullptr);
    // Returning here leaves node.wallet_client and the client list as they were, so users of
    // wallet_client must cope with a node that has no wallet client.
    if (node.args->GetFlagArg("-disablewallet", false)) {
        LogPrintf("Wallet disabled!\n");
        return;
    }
    std::unique_ptr<interfaces::WalletClient> client =
        NewWalletClient(*node.chain_interface, *node.args);
    // The raw pointer has to be taken before the move, after which client is null. The list owns
    // the object; wallet_client only points at it and is valid no longer than the list's entry.
    node.wallet_client = client.get();
    node.chain_client_list.push_back(std::move(client));
}

// A const object can be defined without an initializer as long as no member is left uninitialized,
// so a field added to the class needs a default value.
const WalletInit WalletInitSingleton;

}  // namespace

// The class and its object sit in the unnamed namespace, so other translation units reach them
// only through this reference and see only the interface.
const WalletInitInterface& g_wallet_init_interface = WalletInitSingleton;
