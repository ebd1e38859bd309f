// The wallet's RPC frame in process: which wallet a request URI addresses,
// the fee-argument reader, the command table's checks and help, and the
// commands whose faults only show in process (no RPC timer, a refused flag
// write).
#include <gtest/gtest.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_warmup_scope.h>
#include <lib/stub_chain.h>
#include <rpc/rpc_test_util.h>
#include <rpc/server.h>
#include <util/check.h>
#include <util/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/memory_db.h>
#include <wallet/rpcwallet.h>
#include <wallet/spkm_test_util.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testlib::Failure;
using testlib::FailureOfCall;
using wallettest::MemoryDatabase;

// The answer when the URI names a wallet that is not in the loaded list. It shares code -18 with
// NONE_LOADED, so just the text tells the two apart.
const Failure NOT_LOADED{-18, "Requested wallet does not exist or is not loaded"};
const Failure NONE_LOADED{-18,
                          "No wallet is loaded. Load a wallet using loadwallet or create a new "
                          "one with createwallet. (Note: A default wallet is no longer "
                          "automatically created)"};
// The answer when the URI names no wallet and more than one is loaded, so that none can be chosen
// for the caller.
const Failure NOT_SPECIFIED{-19,
                            "Wallet file not specified (must request wallet RPC through "
                            "/wallet/<filename> uri-path)."};

// A chain whose fee estimator tracks 1008 blocks and whose RPC timer can be
// missing or refuse to schedule; it keeps what was scheduled.
class TimerChain : public testlib::StubChain {
public:
    // False means both that HasRpcTimer says no and that RunRpcLater throws.
    bool has_timer{true};
    // True while has_timer is true gives a timer that passes the check made beforehand and then
    // fails when the task is handed over.
    bool refuse_schedule{false};
    // Name and delay in seconds of every accepted task, in the order they came.
    std::vector<std::pair<std::string, int64_t>> scheduled;
    // The newest accepted task. Nothing runs it by itself: a test calls it to play the moment when
    // the delay has passed.
    std::function<void()> last_task;

    // The upper limit for conf_target that the fee-argument cases expect, in their values and in
    // the error text.
    unsigned int MaxFeeTarget() override { return 1008; }
    bool HasRpcTimer() override { return has_timer; }
    void RunRpcLater(const std::string& name, std::function<void()> fn, int64_t seconds) override {
        // The refusal comes before anything is stored, so scheduled and last_task still describe
        // the tasks accepted earlier.
        if (!has_timer || refuse_schedule) {
            throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "No timer handler registered for RPC");
        }
        scheduled.emplace_back(name, seconds);
        last_task = std::move(fn);
    }
};

// Wallets made over memory databases and put in the loaded list for one
// test; taken out again when it ends.
class LoadedWallets {
public:
    // The chain is held by reference and handed to the wallets as a pointer, so a test must
    // declare it before this object.
    explicit LoadedWallets(interfaces::Chain& chain) : m_chain(chain) {}
    ~LoadedWallets() {
        // The loaded list belongs to the process. A wallet left in it would change which wallet
        // later tests get, for instance where a single loaded wallet is chosen without being
        // named. As a destructor this also runs when an ASSERT ends the test early.
        for (const std::shared_ptr<CWallet>& wallet : m_wallets) {
            DetachLoadedWallet(wallet, std::nullopt);
        }
    }
    // Makes a wallet with no key manager and no keys, and registers it. A test that needs a
    // database prepared beforehand, such as one that refuses some records, passes its own.
    std::shared_ptr<CWallet> Add(const std::string& name, std::unique_ptr<WalletDatabase> database =
                                                              std::make_unique<MemoryDatabase>()) {
        auto wallet = std::make_shared<CWallet>(&m_chain, name, std::move(database));
        EXPECT_TRUE(RegisterLoadedWallet(wallet));
        // The list keeps a share of the wallet so that the destructor can detach it even if the
        // test dropped its own pointer.
        m_wallets.push_back(wallet);
        return wallet;
    }

private:
    interfaces::Chain& m_chain;
    std::vector<std::shared_ptr<CWallet>> m_wallets;
};

JSONRPCRequest RequestOn(const util::Ref& context, const std::string& uri,
                         const std::string& params = "[]") {
    JSONRPCRequest request(context);
    request.strRequestUri = uri;
    request.params.read(params);
    return request;
}

// The registered row of `name`.
const CRPCCommand* FindCommand(const std::string& name) {
    // The result points into the table itself, not to a copy, and is null for an unknown name.
    for (const CRPCCommand& command : WalletRpcCommandTable()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Calls the row's handler directly, without the server's dispatch, so whatever the command throws
// reaches the caller unchanged.
UniValue RunCommand(const std::string& method, const JSONRPCRequest& request) {
    const CRPCCommand* command = FindCommand(method);
    // FailureOfRun turns this into code -1 with this text, so a misspelt or unregistered command
    // shows up as a mismatch and not as a crash.
    if (command == nullptr) throw std::runtime_error("no command " + method);
    UniValue result;
    command->actor(request, result, true);
    return result;
}

// The code and text a call fails with: error objects as they are, other
// exceptions as the server reports them (-1 and their text).
Failure FailureOfRun(const std::string& method, const JSONRPCRequest& request) {
    try {
        // A command that answers gives an empty Failure, and its result is dropped.
        return FailureOfCall([&] { RunCommand(method, request); });
    } catch (const std::exception& e) {
        return {-1, e.what()};
    }
}

TEST(WalletRpcFrame, TheUriAndTheLoadedWalletsChooseTheWallet) {
    TimerChain chain;
    const util::Ref context;
    struct Case {
        std::vector<std::string> loaded;
        std::string uri;
        // Empty also stands for the wallet whose name is empty, so the loop below decides by the
        // failure and not by this field.
        std::string wallet;  // the wallet meant; empty with a failure
        Failure failure;
    };
    // A path names a wallet if it starts with exactly "/wallet/"; "/walletx" and "/Wallet/x"
    // don't, and fall back on the loaded list: none gives NONE_LOADED, one is taken, several give
    // NOT_SPECIFIED. What follows the prefix is percent-decoded as a whole. "my%20wallet" becomes
    // "my wallet", a plus stays a plus, and a further slash belongs to the name, so "a/b" and
    // "a%2Fb" mean the same wallet. With nothing after the prefix, the wallet with the empty name
    // is meant.
    const std::vector<Case> cases = {
        {{}, "/", "", NONE_LOADED},
        {{}, "/wallet/", "", NOT_LOADED},
        {{}, "/wallet/my%20wallet", "", NOT_LOADED},
        {{}, "/walletx", "", NONE_LOADED},
        {{"my wallet"}, "/", "my wallet", {}},
        {{"my wallet"}, "/walletx", "my wallet", {}},
        {{"my wallet"}, "/Wallet/x", "my wallet", {}},
        {{"my wallet"}, "/wallet/my%20wallet", "my wallet", {}},
        // A name that is not loaded fails even beside one loaded wallet.
        {{"my wallet"}, "/wallet/", "", NOT_LOADED},
        {{"my wallet"}, "/wallet/my+wallet", "", NOT_LOADED},
        {{"a+b"}, "/wallet/a+b", "a+b", {}},
        {{"a/b", ""}, "/wallet/a%2Fb", "a/b", {}},
        {{"a/b", ""}, "/wallet/a/b", "a/b", {}},
        {{"a/b", ""}, "/wallet/", "", {}},
        {{"a/b", ""}, "/", "", NOT_SPECIFIED},
        {{"a/b", ""}, "/walletx", "", NOT_SPECIFIED},
        {{"a/b", ""}, "/wallet/a+b", "", NOT_LOADED},
        // An encoded NUL names no wallet, not the one with the empty name.
        {{"a/b", ""}, "/wallet/%00", "", NOT_LOADED},
        {{"a"}, "/wallet/a%00b", "", NOT_LOADED},
    };
    for (const Case& c : cases) {
        // Made inside the loop so that the wallets of one case are detached before the next case
        // loads its own.
        LoadedWallets wallets(chain);
        for (const std::string& name : c.loaded) wallets.Add(name);
        const JSONRPCRequest request = RequestOn(context, c.uri);
        const std::string label = "loaded " + std::to_string(c.loaded.size()) + ", " + c.uri;
        std::shared_ptr<CWallet> found;
        // found is set when the lookup succeeds and stays null otherwise.
        EXPECT_EQ(FailureOfCall([&] { found = GetWalletForJSONRPCRequest(request); }), c.failure)
            << label;
        if (c.failure == Failure{}) {
            ASSERT_TRUE(found) << label;
            EXPECT_EQ(found->GetName(), c.wallet) << label;
            // The commands that address a wallet go the same way.
            EXPECT_EQ(RunCommand("getwalletinfo", request)["walletname"].get_str(), c.wallet)
                << label;
        } else {
            // The command must fail with the lookup's own code and text, not with one of its own.
            EXPECT_EQ(FailureOfRun("getwalletinfo", request), c.failure) << label;
        }
    }
}

// The commands that make wallets need the wallet client's context.
TEST(WalletRpcFrame, LoadingWithoutTheWalletContextFails) {
    // A Ref that refers to nothing.
    const util::Ref context;
    const Failure no_context{-32603, "Wallet context not found"};
    EXPECT_EQ(FailureOfRun("loadwallet", RequestOn(context, "/", "[\"w\"]")), no_context);
    EXPECT_EQ(FailureOfRun("createwallet", RequestOn(context, "/", "[\"w\"]")), no_context);
    // A context that is present but refers to an int. It has to be told apart by its type and give
    // the same error as an empty one, not be read as a wallet context.
    int other = 0;
    const util::Ref wrong_type(other);
    EXPECT_EQ(FailureOfRun("loadwallet", RequestOn(wrong_type, "/", "[\"w\"]")), no_context);
}

// Runs the fee-argument reader over combinations of target, mode and rate, and checks either the
// error or the coin control it fills.
TEST(WalletRpcFrame, FeeArgumentsFillTheCoinControl) {
    TimerChain chain;
    // Not registered as loaded, since the reader is given the wallet directly. It is needed for
    // its chain, which sets the highest target.
    CWallet wallet(&chain, "w", std::make_unique<MemoryDatabase>());
    // Stands for an argument that was left out.
    const UniValue null;
    // Keeps the number as the text it was written in, so that "1.2345" gets to the amount parser
    // without passing through a floating-point value.
    const auto num = [](const std::string& text) {
        UniValue value;
        value.setNumStr(text);
        return value;
    };
    // Amounts may also come as quoted strings, and modes do.
    const auto str = [](const std::string& text) { return UniValue(text); };
    const Failure both_target{-8,
                              "Cannot specify both conf_target and fee_rate. Please provide "
                              "either a confirmation target in blocks for automatic fee "
                              "estimation, or an explicit fee rate."};
    const Failure both_mode{-8, "Cannot specify both estimate_mode and fee_rate"};
    // The 1008 is TimerChain's MaxFeeTarget.
    const Failure bad_target{-8, "Invalid conf_target, must be between 1 and 1008"};
    struct Case {
        UniValue conf_target, estimate_mode, fee_rate;
        Failure failure;
        // The rate is given per virtual byte and kept per 1000 of them, with the rest cut off:
        // 1.2345 becomes 1234, 25.5 becomes 25500, and 0.0001 becomes 0, which still counts as a
        // rate that was given.
        std::optional<CAmount> rate_per_kvb;
        std::optional<unsigned int> target;
        FeeMode mode;
    };
    // A mode beside a rate is refused unless it is exactly "unset" in lower case. Without a rate,
    // modes are read in any case, so "UNSET" passes there but not next to a rate. A target beside
    // a rate is refused even if the target is valid. The target limits are included: 1008 passes,
    // 0 and 1009 fail.
    const std::vector<Case> cases = {
        {null, null, num("1"), {}, 1000, std::nullopt, FeeMode::Unset},
        {null, null, num("1.2345"), {}, 1234, std::nullopt, FeeMode::Unset},
        {null, null, num("0.0001"), {}, 0, std::nullopt, FeeMode::Unset},
        {null, null, str("25.5"), {}, 25500, std::nullopt, FeeMode::Unset},
        {null, str("unset"), num("1"), {}, 1000, std::nullopt, FeeMode::Unset},
        {null, str("UNSET"), num("1"), both_mode, std::nullopt, std::nullopt, FeeMode::Unset},
        {null, str("economical"), num("1"), both_mode, std::nullopt, std::nullopt, FeeMode::Unset},
        {num("6"), null, num("1"), both_target, std::nullopt, std::nullopt, FeeMode::Unset},
        {null,
         null,
         num("-1"),
         {-3, "Amount out of range"},
         std::nullopt,
         std::nullopt,
         FeeMode::Unset},
        {null, null, str("x"), {-3, "Invalid amount"}, std::nullopt, std::nullopt, FeeMode::Unset},
        {null, str("UNSET"), null, {}, std::nullopt, std::nullopt, FeeMode::Unset},
        {null, str("Economical"), null, {}, std::nullopt, std::nullopt, FeeMode::Economical},
        {num("6"), str("CONSERVATIVE"), null, {}, std::nullopt, 6, FeeMode::Conservative},
        {null,
         str("bogus"),
         null,
         {-8, InvalidFeeModeText()},
         std::nullopt,
         std::nullopt,
         FeeMode::Unset},
        {num("0"), null, null, bad_target, std::nullopt, std::nullopt, FeeMode::Unset},
        {num("1009"), null, null, bad_target, std::nullopt, std::nullopt, FeeMode::Unset},
        {num("1008"), null, null, {}, std::nullopt, 1008, FeeMode::Unset},
        {null, null, null, {}, std::nullopt, std::nullopt, FeeMode::Unset},
    };
    for (const Case& c : cases) {
        const std::string label =
            c.conf_target.write() + " " + c.estimate_mode.write() + " " + c.fee_rate.write();
        // A fresh object for each case, because the reader changes just the settings its arguments
        // speak of.
        CoinControlSettings control;
        EXPECT_EQ(FailureOfCall([&] {
                      ApplyFeeArguments(wallet, control, c.conf_target, c.estimate_mode, c.fee_rate,
                                        false);
                  }),
                  c.failure)
            << label;
        // After an error nothing is checked about the control.
        if (c.failure != Failure{}) continue;
        // Presence is compared apart from the value, so that a rate of 0 is not mistaken for no
        // rate.
        EXPECT_EQ(control.fee_rate.has_value(), c.rate_per_kvb.has_value()) << label;
        if (control.fee_rate && c.rate_per_kvb) {
            EXPECT_EQ(control.fee_rate->PerKvB(), *c.rate_per_kvb) << label;
        }
        // An explicit rate asks for replaceability unless told otherwise.
        EXPECT_EQ(control.signal_rbf, c.rate_per_kvb ? std::optional<bool>(true) : std::nullopt)
            << label;
        EXPECT_EQ(control.confirm_target, c.target) << label;
        EXPECT_EQ(control.fee_mode, c.mode) << label;
        EXPECT_FALSE(control.override_fee_rate) << label;
    }

    // A caller that has already settled replaceability keeps its choice: the rate asks for it
    // where signal_rbf is unset. The last argument, true here, ends up in override_fee_rate.
    CoinControlSettings kept;
    kept.signal_rbf = false;
    ApplyFeeArguments(wallet, kept, null, null, num("2"), true);
    EXPECT_EQ(kept.signal_rbf, std::optional<bool>(false));
    EXPECT_TRUE(kept.override_fee_rate);
}

// Compares the rows written by hand with the registered commands, then checks each command's help
// and its reaction to too many arguments.
TEST(WalletRpcTable, RowsMatchTheirDefinitionsAndHelpFollowsTheRows) {
    const std::span<const CRPCCommand> commands = WalletRpcCommandTable();
    // With an empty table the loop below would pass without checking anything.
    ASSERT_FALSE(commands.empty());
    std::vector<std::string> table_order;
    for (const WalletRpcRow& row : WalletRpcRows()) table_order.push_back(row.name);
    // The full number of rows, so adding or removing one means changing this figure as well. The
    // commands are not counted, since a row may be left unregistered.
    EXPECT_EQ(table_order.size(), 61u);
    size_t last_position = 0;
    for (const CRPCCommand& command : commands) {
        // Registered rows keep the table's order.
        const size_t position =
            std::find(table_order.begin(), table_order.end(), command.name) - table_order.begin();
        // std::find gives the end for a name that is not among the rows, which makes the position
        // equal to the size and fails here.
        ASSERT_LT(position, table_order.size()) << command.name;
        // Positions may not go back, but they may skip, which allows for rows that are not
        // registered.
        EXPECT_GE(position, last_position) << command.name;
        last_position = position;
        EXPECT_EQ(command.category,
                  command.name == "fundrawtransaction" ? "rawtransactions" : "wallet");
        // unique_id is the definition's factory function stored as an integer, so this call builds
        // the same definition the row was made from.
        const auto fn = reinterpret_cast<CRPCCommand::Factory>(command.unique_id);
        const std::string help = fn().HelpText();
        // The help lists the arguments in the row's order.
        size_t at = 0;
        for (size_t i = 0; i < command.argNames.size(); ++i) {
            // An argument name may carry aliases after a '|', as in "a|b"; the help shows the
            // first one. Without a '|', find gives npos and substr takes the whole name.
            const std::string name = command.argNames[i].substr(0, command.argNames[i].find('|'));
            // The help numbers arguments from 1. Searching onward from the last hit is what checks
            // the order: an argument listed too early is not found again. After a miss, at is npos
            // and the later searches of this command fail too.
            const size_t found = help.find(std::to_string(i + 1) + ". " + name, at);
            EXPECT_NE(found, std::string::npos) << command.name << " " << name;
            at = found;
        }
        // One argument more than the definition lists answers with the
        // help.
        const util::Ref context;
        JSONRPCRequest request(context);
        request.params = UniValue(UniValue::VARR);
        // The <= gives one argument more than the row has names. The values don't matter, because
        // the count is checked before the command looks at them.
        for (size_t i = 0; i <= command.argNames.size(); ++i) request.params.push_back(1);
        UniValue result;
        try {
            command.actor(request, result, true);
            ADD_FAILURE() << command.name << " ran with too many arguments";
        } catch (const std::runtime_error& e) {
            // The exception's text is the complete help. An error object thrown in its place is a
            // UniValue, which this handler does not catch.
            EXPECT_EQ(e.what(), help) << command.name;
        }
    }
    // Both commands need the key store open, so their help must carry the sentence about the
    // passphrase.
    for (const char* name : {"sethdseed", "keypoolrefill"}) {
        const CRPCCommand* command = FindCommand(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_NE(reinterpret_cast<CRPCCommand::Factory>(command->unique_id)().HelpText().find(
                      PassphraseHelpSuffix),
                  std::string::npos)
            << name;
    }
}

// Texts of the definitions that differ from a near neighbour's wording.
TEST(WalletRpcTable, HelpTextsAsTheDefinitionsGiveThem) {
    // An unknown command gives an empty text, which the ASSERT in the loop below reports under the
    // command's name.
    const auto help_of = [](const std::string& name) {
        const CRPCCommand* command = FindCommand(name);
        return command == nullptr
                   ? std::string()
                   : reinterpret_cast<CRPCCommand::Factory>(command->unique_id)().HelpText();
    };
    // Holds a line break, which the loop turns into a space before it searches the flattened help.
    const std::string RBF =
        "Marks this transaction as BIP125 replaceable.\nAllows this transaction to be replaced "
        "by a transaction with higher fees";
    struct Row {
        const char* command;
        std::string present;
        // Wording that must not appear in this command's help; empty when there is nothing to
        // exclude.
        std::string absent;
    };
    const Row rows[] = {
        {"send", RBF, "BIP125-replaceable"},
        {"walletcreatefundedpsbt", RBF, "BIP125-replaceable"},
        {"fundrawtransaction", RBF, "BIP125-replaceable"},
        {"listreceivedbylabel", "The total amount received by addresses with this label",
         "received for this label"},
        {"listreceivedbyaddress", "The total amount in TARNV received by the address", ""},
        {"getreceivedbylabel", "The total amount in TARNV received for this label.", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const std::string help = help_of(row.command);
        ASSERT_FALSE(help.empty());
        // The help wraps descriptions: compare with the line breaks and the
        // indentation taken out.
        std::string flat;
        for (size_t i = 0; i < help.size(); ++i) {
            // A line break and the spaces after it become a single space, so "received by\n
            // the address" reads "received by the address". Spaces inside a line stay as they are.
            if (help[i] == '\n') {
                while (i + 1 < help.size() && help[i + 1] == ' ') ++i;
                flat += ' ';
            } else {
                flat += help[i];
            }
        }
        std::string present = row.present;
        std::replace(present.begin(), present.end(), '\n', ' ');
        EXPECT_NE(flat.find(present), std::string::npos) << help;
        // The empty string is found in every text, so without this test a row with nothing to
        // exclude would fail.
        if (!row.absent.empty()) {
            EXPECT_EQ(flat.find(row.absent), std::string::npos) << help;
        }
    }
}

TEST(WalletRpcTable, ARowThatDiffersFromItsDefinitionFailsAtFirstUse) {
    // Builds the commands from the given rows and the lifecycle definitions alone, and returns the
    // text of the failed check, or an empty string if the build succeeds.
    const auto build = [](std::vector<WalletRpcRow> rows) {
        try {
            BuildWalletRpcCommands(rows, {LifecycleRpcDefinitions()});
        } catch (const NonFatalCheckError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // A copy, so that the changes below don't reach the rows the real table is built from.
    std::vector<WalletRpcRow> rows(WalletRpcRows().begin(), WalletRpcRows().end());
    // The unchanged rows pass although most have no definition in this one group. The two failures
    // below therefore come from the changes and not from the short list of definitions.
    EXPECT_EQ(build(rows), "");
    for (WalletRpcRow& row : rows) {
        // The first argument gets a name the definition does not use, while the number of
        // arguments stays right.
        if (std::string(row.name) == "loadwallet") row.arg_names = {"file_name", "load_on_startup"};
    }
    EXPECT_NE(build(rows).find("fn().GetArgNames() == args_in"), std::string::npos);
    // A definition without a row of its name.
    std::erase_if(rows,
                  [](const WalletRpcRow& row) { return std::string(row.name) == "loadwallet"; });
    // This is the opposite case: the definition of loadwallet is still there, but nothing in the
    // rows refers to it.
    EXPECT_NE(build(rows).find("every_definition_has_a_row"), std::string::npos);
}

// A legacy HD wallet encrypted under "pass" and locked, on `chain`.
std::shared_ptr<CWallet> AddEncryptedWallet(LoadedWallets& wallets, const std::string& name) {
    // The steps depend on their order: the key manager must exist before it can make keys, and the
    // keys are made before the encryption so that there is something to encrypt. cs_wallet is held
    // throughout and released on return, before a test runs its first command.
    std::shared_ptr<CWallet> wallet = wallets.Add(name);
    LOCK(wallet->cs_wallet);
    wallet->SetWalletVersion(FEATURE_LATEST);
    wallet->SetupLegacyKeyManager();
    EXPECT_TRUE(wallet->GetLegacyKeyManager()->SetupKeyGeneration());
    SecurePassphrase passphrase;
    passphrase.assign("pass");
    EXPECT_TRUE(wallet->EncryptWithPassphrase(passphrase));
    // Encrypting leaves the wallet locked, and the tests rely on starting from that state.
    EXPECT_TRUE(wallet->IsKeyMaterialLocked());
    return wallet;
}

TEST(WalletRpcPassphrase, WithoutATimerTheWalletStaysLocked) {
    TimerChain chain;
    LoadedWallets wallets(chain);
    const std::shared_ptr<CWallet> wallet = AddEncryptedWallet(wallets, "w");
    const util::Ref context;
    const Failure no_timer{-32603, "No timer handler registered for RPC"};

    // No timer at all: the command has to refuse before it touches the keys, since nothing would
    // lock them again.
    chain.has_timer = false;
    EXPECT_EQ(FailureOfRun("walletpassphrase", RequestOn(context, "/", "[\"pass\", 60]")),
              no_timer);
    EXPECT_TRUE(wallet->IsKeyMaterialLocked());
    // A relock time of 0 means that no relock is pending.
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, wallet->m_relock_time), 0);
    // The timer is checked before the passphrase is tried: a wrong one
    // gets the same answer.
    EXPECT_EQ(FailureOfRun("walletpassphrase", RequestOn(context, "/", "[\"wrong\", 60]")),
              no_timer);

    // A timer that refuses at the last moment: locked again.
    chain.has_timer = true;
    // Now the check made beforehand passes and the wallet is unlocked before RunRpcLater throws.
    // The command must undo that unlock, or the keys would stay open with no task to close them.
    chain.refuse_schedule = true;
    EXPECT_EQ(FailureOfRun("walletpassphrase", RequestOn(context, "/", "[\"pass\", 60]")),
              no_timer);
    EXPECT_TRUE(wallet->IsKeyMaterialLocked());
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, wallet->m_relock_time), 0);

    // With a timer: unlocked, one task named after the wallet, capped.
    chain.refuse_schedule = false;
    EXPECT_TRUE(
        RunCommand("walletpassphrase", RequestOn(context, "/", "[\"pass\", 200000000]")).isNull());
    EXPECT_FALSE(wallet->IsKeyMaterialLocked());
    ASSERT_EQ(chain.scheduled.size(), 1u);
    // The wallet's name is part of the task's name, which keeps the relock tasks of different
    // wallets apart.
    EXPECT_EQ(chain.scheduled[0], std::make_pair(std::string("lockwallet(w)"), int64_t{100000000}));
    // Running the task by hand stands for the end of the delay: it must lock the keys and also
    // clear the relock time.
    chain.last_task();
    EXPECT_TRUE(wallet->IsKeyMaterialLocked());
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, wallet->m_relock_time), 0);
}

// An unlock whose key-pool top-up the file refuses is an unlock all the
// same, with its relock scheduled: the wallet is never left open for good.
TEST(WalletRpcPassphrase, AnUnlockWhoseTopUpIsRefusedKeepsItsRelock) {
    TimerChain chain;
    LoadedWallets wallets(chain);
    // Held in an optional so that the key-pool size can be changed in the middle of the test.
    std::optional<spkmtest::KeypoolOption> keypool(std::in_place, 2);
    const std::shared_ptr<CWallet> wallet = AddEncryptedWallet(wallets, "w");
    // The cast to a reference throws if the wallet is not on a MemoryDatabase, so db is usable
    // from here on.
    auto& db = dynamic_cast<MemoryDatabase&>(wallet->Database());
    const util::Ref context;
    // The pool was filled for a size of 2. Raising it to 4 gives the unlock a reason to write new
    // pool entries.
    keypool.emplace(4);
    // Set after the wallet is complete, because its first key pool has to be written without
    // trouble.
    db.refuse_marker = "pool";
    EXPECT_TRUE(RunCommand("walletpassphrase", RequestOn(context, "/", "[\"pass\", 60]")).isNull());
    EXPECT_FALSE(wallet->IsKeyMaterialLocked());
    ASSERT_EQ(chain.scheduled.size(), 1u);
    // The relock time must be set as well as the task scheduled, even though the top-up failed in
    // between.
    EXPECT_NE(WITH_LOCK(wallet->cs_wallet, wallet->m_relock_time), 0);
    chain.last_task();
    EXPECT_TRUE(wallet->IsKeyMaterialLocked());
}

// A change refused for its old passphrase leaves an unlocked wallet
// unlocked, with its relock time, and the old passphrase in place.
TEST(WalletRpcPassphrase, ARefusedChangeLeavesAnUnlockedWalletUnlocked) {
    TimerChain chain;
    LoadedWallets wallets(chain);
    const spkmtest::KeypoolOption keypool(2);
    const std::shared_ptr<CWallet> wallet = AddEncryptedWallet(wallets, "w");
    const util::Ref context;
    ASSERT_TRUE(RunCommand("walletpassphrase", RequestOn(context, "/", "[\"pass\", 60]")).isNull());
    // Kept to show that the refused change neither clears nor moves the relock.
    const int64_t relock_time = WITH_LOCK(wallet->cs_wallet, wallet->m_relock_time);
    // The wrong old passphrase has to be reported as such although the wallet is already open and
    // its keys could be used without it.
    EXPECT_EQ(
        FailureOfRun("walletpassphrasechange", RequestOn(context, "/", "[\"wrong\", \"new\"]")),
        (Failure{-14, "Error: The wallet passphrase entered was incorrect."}));
    EXPECT_FALSE(wallet->IsKeyMaterialLocked());
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, wallet->m_relock_time), relock_time);
    // That this change succeeds shows the refused one left the old passphrase valid.
    EXPECT_TRUE(RunCommand("walletpassphrasechange", RequestOn(context, "/", "[\"pass\", \"new\"]"))
                    .isNull());
    // A change that succeeds doesn't lock an open wallet either.
    EXPECT_FALSE(wallet->IsKeyMaterialLocked());
}

// An encryption that commits but whose file the database then refuses to
// rewrite (a statement still reading it) says the wallet is encrypted,
// rather than that encrypting it failed.
TEST(WalletRpcPassphrase, AnEncryptionWhoseRewriteFailsSaysTheWalletIsEncrypted) {
    TimerChain chain;
    LoadedWallets wallets(chain);
    const spkmtest::KeypoolOption keypool(2);
    // A real SQLite database, held in memory, because the refusal comes from SQLite itself: it
    // won't rewrite a database while a statement on the same connection is still reading.
    const std::shared_ptr<CWallet> wallet = wallets.Add(
        "plain", std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true));
    {
        LOCK(wallet->cs_wallet);
        wallet->SetWalletVersion(FEATURE_LATEST);
        wallet->SetupLegacyKeyManager();
        ASSERT_TRUE(wallet->GetLegacyKeyManager()->SetupKeyGeneration());
    }
    // Declared outside the hook so that the cursor opened there is still open when the hook
    // returns and the rewrite is tried.
    std::unique_ptr<DatabaseBatch> reader;
    g_encryption_step_hook = [&](CWallet&, int step) {
        // The hook is called at several steps of the encryption, and the cursor is opened at this
        // one alone. Opened at another point it could disturb a different part of the work.
        if (step != 4) return;
        reader = wallet->Database().NewBatch();
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        bool complete = false;
        ASSERT_TRUE(reader->OpenCursor());
        // Reading one record leaves the statement started but not finished, which is what blocks
        // the rewrite.
        ASSERT_TRUE(reader->ReadAtCursor(key, value, complete));
    };
    const util::Ref context;
    const Failure failure =
        FailureOfRun("encryptwallet", RequestOn(context, "/wallet/plain", "[\"pass\"]"));
    // The hook is a global that refers to locals of this test, so it is cleared before any check
    // that could end the test early.
    g_encryption_step_hook = nullptr;
    // An ASSERT inside the hook leaves just the hook, so this confirms that it ran and made its
    // reader.
    ASSERT_TRUE(reader);
    // The cursor is closed before the batch that owns it is released, and both go before the
    // wallet is looked at again.
    reader->CloseCursor();
    reader.reset();
    EXPECT_EQ(failure, (Failure{-16,
                                "Error: The wallet is encrypted, but its file could not be "
                                "rewritten: it may still hold unencrypted key data."}));
    // The error does not mean that the encryption was undone: the master key is there and the
    // wallet is locked.
    EXPECT_TRUE(wallet->HasMasterKeys());
    EXPECT_TRUE(wallet->IsKeyMaterialLocked());
}

// Covers the two commands that set a passphrase, then shows that the one that merely uses a
// passphrase treats a NUL differently.
TEST(WalletRpcPassphrase, NewPassphrasesHoldingNulAreRefused) {
    TimerChain chain;
    LoadedWallets wallets(chain);
    const util::Ref context;
    const Failure nul{-8, "Passphrase must not contain a NUL character"};
    std::shared_ptr<CWallet> plain = wallets.Add("plain");
    {
        LOCK(plain->cs_wallet);
        plain->SetWalletVersion(FEATURE_LATEST);
        plain->SetupLegacyKeyManager();
        ASSERT_TRUE(plain->GetLegacyKeyManager()->SetupKeyGeneration());
    }
    EXPECT_EQ(FailureOfRun("encryptwallet", RequestOn(context, "/wallet/plain", "[\"a\\u0000b\"]")),
              nul);
    // The refusal comes before any key is encrypted, so the wallet is still a plain one.
    EXPECT_FALSE(plain->HasMasterKeys());

    // From here two wallets are loaded, so a request must name the one it means in its URI.
    const std::shared_ptr<CWallet> wallet = AddEncryptedWallet(wallets, "enc");
    EXPECT_EQ(FailureOfRun("walletpassphrasechange",
                           RequestOn(context, "/wallet/enc", "[\"pass\", \"new\\u0000x\"]")),
              nul);
    // The old passphrase still opens the wallet; a NUL in the passphrase
    // that unlocks is read up to the NUL, as it always was.
    EXPECT_TRUE(
        RunCommand("walletpassphrase", RequestOn(context, "/wallet/enc", "[\"pass\\u0000z\", 60]"))
            .isNull());
    // "pass", a NUL and "z" are read as "pass", which opens the wallet.
    EXPECT_FALSE(wallet->IsKeyMaterialLocked());
}

// A passphrase argument as walletpassphrase's, tried against a wallet that
// opens only with OLD_READING: answers whether it opened.
const std::string OLD_READING = "pw-\xf0\x90\x80\x80";  // U+10000

// A command for this test whose answer shows which reading of the passphrase was tried. The
// second, optional parameter does nothing and gives the cases a place to put the escaped text
// outside the passphrase.
RPCHelpMan tryopen() {
    return RPCHelpMan{
        "tryopen",
        "Tries a passphrase.\n",
        {
            {"passphrase", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, ""},
            {"other", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED, ""},
        },
        RPCResult{RPCResult::Type::BOOLEAN, "", ""},
        RPCExampleText{""},
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            // Receives the request, the position of the passphrase parameter and its text as read
            // today. The callback stands for unlocking a wallet: it says whether a reading opens
            // it, and that becomes the answer.
            return AttemptWithPassphraseReadings(
                help, request, 0, ReadPassphrase(request.params[0]),
                [](const SecurePassphrase& text) { return std::string_view(text) == OLD_READING; });
        },
    };
}

// The command table keeps a pointer to this row, so it has to live as long as the process.
const CRPCCommand g_tryopen{"test", "tryopen", &tryopen, {"passphrase", "other"}};

// The fallback for passphrases set through the OR joining of surrogate
// pairs reads the passphrase parameter's own text, and nothing else of the
// request: the escaped pair that the old reading read as OLD_READING opens
// it, in every way of sending it; sent raw, it does not, wherever else in
// the request its escaped form stands.
TEST(WalletRpcPassphrase, TheOldReadingIsOfThePassphrasesOwnText) {
    // The table is global and keeps what is appended, so a repeated run of this test in one
    // process must not add the row a second time.
    static std::once_flag once;
    std::call_once(once, [] { g_rpcCommandTable.appendCommand(g_tryopen.name, &g_tryopen); });
    // Requests are refused while the server is warming up, so the warm-up is ended for the length
    // of this test.
    testlib::RpcWarmupScope warmup;
    warmup.End();
    // Read today, both are "pw-" U+20000; the old reading read E as OLD_READING.
    const std::string e = R"("pw-\ud840\udc00")";
    // The same passphrase with U+20000 written as its four UTF-8 bytes. Without an escape there is
    // no pair to join, so it has no second reading.
    const std::string r = "\"pw-\xf0\xa0\x80\x80\"";
    struct Case {
        const char* what;
        std::string body;
        bool opens;
        size_t call = 0;  // the batch's member that is asked
    };
    // The first three cases put the escaped text where the passphrase is read from, and they open.
    // The others send the passphrase raw and the escaped text somewhere else. Two of them depend
    // on which duplicate counts: with a repeated parameter name it is the later value, with a
    // repeated "params" member the earlier one.
    const std::vector<Case> cases = {
        {"escaped", R"({"method":"tryopen","params":[)" + e + "]}", true},
        {"escaped, by name",
         R"({"method":"tryopen","params":{"other":"x","passphrase":)" + e + "}}", true},
        {"escaped, in a batch",
         R"([{"method":"tryopen","params":[)" + r + R"(]},{"method":"tryopen","params":[)" + e +
             "]}]",
         true, 1},
        {"raw", R"({"method":"tryopen","params":[)" + r + "]}", false},
        {"raw, escaped in the id", R"({"id":)" + e + R"(,"method":"tryopen","params":[)" + r + "]}",
         false},
        {"raw, escaped in jsonrpc",
         R"({"jsonrpc":)" + e + R"(,"method":"tryopen","params":[)" + r + "]}", false},
        {"raw, escaped in another call of the batch",
         R"([{"method":"tryopen","params":[)" + e + R"(]},{"method":"tryopen","params":[)" + r +
             "]}]",
         false, 1},
        {"raw, escaped in another parameter",
         R"({"method":"tryopen","params":[)" + r + "," + e + "]}", false},
        {"raw, by name, escaped in another parameter",
         R"({"method":"tryopen","params":{"other":)" + e + R"(,"passphrase":)" + r + "}}", false},
        {"raw, by name, escaped in the id",
         R"({"method":"tryopen","id":)" + e + R"(,"params":{"passphrase":)" + r + "}}", false},
        {"raw, by name, escaped under the same name before it",
         R"({"method":"tryopen","params":{"passphrase":)" + e + R"(,"passphrase":)" + r + "}}",
         false},
        {"raw, escaped in params that are not read",
         R"({"method":"tryopen","params":[)" + r + R"(],"params":[)" + e + "]}", false},
    };
    for (const Case& c : cases) {
        // The whole body goes in as text, because the fallback depends on how the passphrase was
        // written, and a parsed value no longer shows that.
        const UniValue opened = rpctest::ResultOfBody(c.body, c.call);
        // An error would not be a bool, so a case that expects false can't pass because the call
        // failed for some other reason.
        ASSERT_TRUE(opened.isBool()) << c.what << ": " << opened.write();
        EXPECT_EQ(opened.get_bool(), c.opens) << c.what;
    }
}

TEST(WalletRpcFlags, AFlagWhoseWriteFailsIsPutBack) {
    TimerChain chain;
    LoadedWallets wallets(chain);
    auto database = std::make_unique<MemoryDatabase>();
    // Set before the wallet exists, since the database is moved into it on the next line.
    database->refuse_marker = "flags";
    const std::shared_ptr<CWallet> wallet = wallets.Add("w", std::move(database));
    const util::Ref context;
    const Failure failure =
        FailureOfRun("setwalletflag", RequestOn(context, "/", "[\"avoid_reuse\"]"));
    // Code -1 is what FailureOfRun gives for a plain exception, so the command throws its text and
    // not an error object.
    EXPECT_EQ(failure, (Failure{-1, "SetWalletFlag: writing wallet flags failed"}));
    // The flag in memory must agree with the file. Left set, it would apply until the wallet is
    // closed and be gone at the next load.
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
}

}  // namespace

// The refusals of sethdseed that no wallet made over RPC reaches: a wallet
// without a legacy key manager, and one older than HD.
TEST(WalletRpcSeed, WalletsThatCannotTakeASeed) {
    // Neither wallet gets keys, because both refusals have to come before the command works with a
    // seed.
    TimerChain chain;
    LoadedWallets wallets(chain);
    const util::Ref context;
    std::shared_ptr<CWallet> descriptors = wallets.Add("descriptors");
    // The flag word is set directly, without the setup that normally goes with it, so this wallet
    // has no legacy key manager.
    descriptors->m_flag_word = WALLET_FLAG_DESCRIPTORS;
    std::shared_ptr<CWallet> old = wallets.Add("old");
    {
        LOCK(old->cs_wallet);
        // This wallet does have a legacy key manager, so it gets past the first refusal and is
        // stopped by its version.
        old->SetWalletVersion(FEATURE_BASE_VERSION);
        old->SetupLegacyKeyManager();
    }
    struct Case {
        std::string uri;
        Failure failure;
    };
    for (const Case& c : std::vector<Case>{
             {"/wallet/descriptors", {-4, "This type of wallet does not support this command"}},
             {"/wallet/old",
              {-4,
               "Cannot set an HD seed on a non-HD wallet. Use the upgradewallet RPC in order to "
               "upgrade a non-HD wallet to HD"}},
         }) {
        // The request has no arguments, so the refusal can't be about the seed that was given.
        EXPECT_EQ(FailureOfRun("sethdseed", RequestOn(context, c.uri)), c.failure) << c.uri;
    }
    // The refused command must not have made a legacy key manager for the descriptor wallet along
    // the way.
    EXPECT_EQ(WITH_LOCK(descriptors->cs_wallet, descriptors->GetLegacyKeyManager()), nullptr);
}
