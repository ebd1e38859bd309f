// The wallet client, the start-up check and load of the "-wallet" values,
// and the periodic tasks.
#include <logging.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <util/check.h>
#include <util/ref.h>
#include <util/staging.h>
#include <util/system.h>
#include <util/time.h>
#include <wallet/client.h>
#include <wallet/load.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <list>
#include <set>

namespace {

// Runs the wallets from start to stop for one client object, which forwards its calls to the free
// functions below. VerifyWalletSettings must come first: it settles the wallet directory and fully
// checks each database, so that LoadWalletsFromSettings can open the same "-wallet" values again
// without verifying them. Both passes recognise duplicates by ResolvedWalletPath. Loaded wallets
// are not kept in the client but in a shared registry, which the tasks, flush, close and unload
// functions read anew through ListLoadedWallets on each call.
bilingual_str Plain(const std::string& text) { return bilingual_str{text, text}; }

// A "-wallet" value as one wallet: resolved against the wallet directory,
// dot parts and links resolved, so that "w" and "./w" are the same.
fs::path ResolvedWalletPath(const fs::path& wallet_dir, const std::string& value) {
    // The result serves as a comparison key. With the wallet directory "/w", the value "a/../b/"
    // becomes "/w/b/" and finally "/w/b", equal to the key of "b".
    const fs::path given = fs::PathFromString(value);
    const fs::path path = (given.is_absolute() ? given : wallet_dir / given).lexically_normal();
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist, so a missing wallet still gets a
    // key. If resolving fails, the key is the path tidied by text alone, with links left as they
    // are.
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = path;
    // "dir/" and "dir" are one wallet too.
    if (!resolved.has_filename()) resolved = resolved.parent_path();
    return resolved;
}

// Owns the context and the wrapped commands that the registered RPCs work with. Those commands
// capture `this`, so the object must stay where it is and outlive any call to them.
class WalletClientImpl final : public interfaces::WalletClient {
public:
    // Only the addresses are kept, so the chain and the arguments must outlive the client.
    WalletClientImpl(interfaces::Chain& chain, ArgsManager& args) {
        m_context.chain = &chain;
        m_context.args = &args;
    }
    // A destructor's body runs before the members are destroyed, so the wallets are unloaded while
    // the context and the command handlers still exist.
    ~WalletClientImpl() override { UnloadAllWallets(); }

    void registerRpcs() override {
        for (const CRPCCommand& entry : WalletRpcCommandTable()) {
            const CRPCCommand::Actor& action = entry.actor;
            // Each table entry is registered as a copy whose actor first swaps in this client's
            // context and then calls the original actor, captured by value.
            m_wrapped_commands.emplace_back(
                entry.category, entry.name,
                [this, action](const JSONRPCRequest& request, UniValue& result, bool last) {
                    const util::Ref context(m_context);
                    // The context is given when a request is constructed, hence a new request
                    // filled field by field. A field added to JSONRPCRequest must be copied here
                    // too, or wallet commands will see its default.
                    JSONRPCRequest copy(context);
                    copy.id = request.id;
                    copy.strMethodName = request.strMethodName;
                    copy.params = request.params;
                    copy.fHelp = request.fHelp;
                    copy.strRequestUri = request.strRequestUri;
                    copy.strAuthUser = request.strAuthUser;
                    copy.strPeerAddress = request.strPeerAddress;
                    copy.strRequestText = request.strRequestText;
                    copy.batchIndex = request.batchIndex;
                    return action(copy, result, last);
                },
                entry.argNames, entry.unique_id);
            m_command_handlers.push_back(
                m_context.chain->RegisterRpcCommand(m_wrapped_commands.back()));
        }
    }
    bool checkWalletSettings() override { return VerifyWalletSettings(*m_context.chain); }
    bool loadConfiguredWallets() override { return LoadWalletsFromSettings(*m_context.chain); }
    void startScheduledTasks(CScheduler& scheduler) override {
        InternalCheck(m_context.args != nullptr);
        StartWalletTasks(scheduler, *m_context.args);
    }
    void flushWallets() override { FlushAllWallets(); }
    void closeWallets() override { CloseAllWallets(); }
    void setTestTime(int64_t seconds) override { SetMockTimeSeconds(seconds); }

    std::unique_ptr<interfaces::Wallet> createNewWallet(
        const std::string& name, const SecurePassphrase& passphrase, uint64_t wallet_flags,
        bilingual_str& error, std::vector<bilingual_str>& warnings) override {
        WalletOpenOptions options;
        // The status stays local: the caller learns of a failure only from a null result and the
        // texts in `error` and `warnings`.
        options.must_create = true;
        options.create_flags = wallet_flags;
        options.create_passphrase = passphrase;
        WalletOpenStatus status;
        return WrapWalletForInterface(CreateWalletWithOptions(*m_context.chain, name, true, options,
                                                              status, error, warnings));
    }
    std::unique_ptr<interfaces::Wallet> loadNamedWallet(
        const std::string& name, bilingual_str& error,
        std::vector<bilingual_str>& warnings) override {
        WalletOpenOptions options;
        options.must_exist = true;
        // A wallet loaded by name at run time has not necessarily passed the start-up check, so it
        // is verified as it is opened.
        options.verify_on_open = true;
        WalletOpenStatus status;
        return WrapWalletForInterface(
            LoadWalletByName(*m_context.chain, name, true, options, status, error, warnings));
    }
    std::string walletDirectory() override { return fs::PathToString(ResolveWalletDirectory()); }
    std::vector<std::string> walletDirEntries() override {
        std::vector<std::string> entries;
        for (const fs::path& path : ListWalletDir()) entries.push_back(fs::PathToString(path));
        return entries;
    }
    std::vector<std::unique_ptr<interfaces::Wallet>> loadedWallets() override {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
        for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets()) {
            wallets.push_back(MakeWalletInterface(wallet));
        }
        return wallets;
    }
    std::unique_ptr<interfaces::Handler> handleWalletLoaded(WalletLoadedFn fn) override {
        return RegisterWalletLoadedListener(std::move(fn));
    }
    std::string berkeleyDbVersion() override { return BerkeleyDatabaseVersion(); }

private:
    WalletContext m_context;
    std::vector<std::unique_ptr<interfaces::Handler>> m_command_handlers;
    // A list, because adding to it never moves earlier elements: references handed out at
    // registration stay valid while the loop adds more.
    std::list<CRPCCommand> m_wrapped_commands;
};

}  // namespace

// Stops at the first error, but duplicates and wallets that are not found only warn. It can
// therefore answer true with no wallet usable.
bool VerifyWalletSettings(interfaces::Chain& chain) {
    if (gArgs.IsOptionSet("-walletdir")) {
        const std::string given_text = gArgs.GetStringArg("-walletdir", "");
        const fs::path given = fs::PathFromString(given_text);
        std::error_code ec;
        // Canonicalising needs an existing path, so a missing directory already shows up as an
        // error code here.
        const fs::path canonical = fs::canonical(given, ec);
        if (ec || !fs::exists(canonical, ec)) {
            chain.SendInitError(
                TranslateAndFormat("Specified -walletdir \"%s\" does not exist", given_text));
            return false;
        }
        if (!fs::is_directory(canonical, ec)) {
            chain.SendInitError(
                TranslateAndFormat("Specified -walletdir \"%s\" is not a directory", given_text));
            return false;
        }
        // Tests the text as given, since the canonical path is absolute whatever was typed. Coming
        // after the existence tests, a relative path that does not exist is reported as missing,
        // not as relative.
        if (!given.has_root_name() && !given.has_root_directory()) {
            chain.SendInitError(
                TranslateAndFormat("Specified -walletdir \"%s\" is a relative path", given_text));
            return false;
        }
        // Later reads of the option get the absolute path with links resolved, independent of the
        // working directory.
        gArgs.ForceOption("-walletdir", fs::PathToString(canonical));
    }
    const fs::path wallet_dir = ResolveWalletDirectory();
    LogPrintf("Using wallet directory %s\n", fs::PathToString(wallet_dir));
    // What a killed wallet tool left here (a half-made wallet, a copy of
    // one with its keys) goes before any wallet is looked at.
    RemoveAbandonedStagingBelow(wallet_dir);
    chain.SendInitMessage(_("Verifying wallet(s)...").m_translated);

    // With no "-wallet" given, one wallet is probed for, and recorded in the settings if it opens.
    // A failed probe is not reported: starting without a wallet is allowed.
    if (!gArgs.IsOptionSet("-wallet")) {
        WalletOpenOptions options;
        options.must_exist = true;
        options.verify_on_open = false;
        WalletOpenStatus status;
        bilingual_str error;
        if (std::unique_ptr<WalletDatabase> database =
                OpenWalletDatabaseForName("", options, status, error, WalletNameOrigin::Operator)) {
            // The probe lets go of the database before the settings change, as the loop below may
            // open the same one.
            database->Close();
            database.reset();
            gArgs.WithSettingsLocked([](util::SettingsStore& store) {
                UniValue wallets(UniValue::VARR);
                wallets.push_back("");
                store.rw_settings["wallet"] = wallets;
                return 0;
            });
        }
    }

    std::set<fs::path> seen;
    for (const std::string& value : gArgs.GetStringList("-wallet")) {
        // The key is recorded before the wallet is opened. For "a", "b", "./a" the first two are
        // checked and the third only draws a warning, whether or not "a" could be opened.
        if (!seen.insert(ResolvedWalletPath(wallet_dir, value)).second) {
            chain.SendInitWarning(TranslateAndFormat("Ignoring duplicate -wallet %s.", value));
            continue;
        }
        WalletOpenOptions options;
        options.must_exist = true;
        options.verify_on_open = true;
        WalletOpenStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database =
            OpenWalletDatabaseForName(value, options, status, error, WalletNameOrigin::Operator);
        if (database) {
            // Only the check's outcome is wanted; loading opens the database again and must not
            // find it still in use.
            database->Close();
            continue;
        }
        if (status == WalletOpenStatus::DB_OPEN_NOT_FOUND) {
            chain.SendInitWarning(Plain(
                StringFormat("Skipping -wallet path that doesn't exist. %s\n", error.m_original)));
            continue;
        }
        // Found but unusable, for instance failing verification: this ends the check, and later
        // values are not looked at.
        chain.SendInitError(error);
        return false;
    }
    return true;
}

// Expects VerifyWalletSettings to have succeeded. On failure, the wallets registered before the
// failing one stay registered.
bool LoadWalletsFromSettings(interfaces::Chain& chain) {
    try {
        const fs::path wallet_dir = ResolveWalletDirectory();
        std::set<fs::path> handled;
        for (const std::string& value : gArgs.GetStringList("-wallet")) {
            // Compared as the check compares them, or "w" and "./w" would
            // load one wallet twice.
            if (!handled.insert(ResolvedWalletPath(wallet_dir, value)).second) continue;
            WalletOpenOptions options;
            options.must_exist = true;
            options.verify_on_open = false;
            WalletOpenStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            std::unique_ptr<WalletDatabase> database = OpenWalletDatabaseForName(
                value, options, status, error, WalletNameOrigin::Operator);
            // Skipped without a message, since the check has already warned about wallets it could
            // not find.
            if (!database && status == WalletOpenStatus::DB_OPEN_NOT_FOUND) continue;
            std::shared_ptr<CWallet> wallet;
            // A database that did not open leaves `wallet` null, so it shares the error path of a
            // wallet that could not be built from its database.
            if (database) {
                wallet = CWallet::CreateFromDatabase(chain, value, std::move(database), 0, error,
                                                     warnings);
            }
            // Shown before the null test, so that warnings gathered on the way to a failure are
            // not lost.
            if (!warnings.empty()) chain.SendInitWarning(JoinStrings(warnings, Plain("\n")));
            if (!wallet) {
                chain.SendInitError(error);
                return false;
            }
            RegisterLoadedWallet(wallet);
        }
    } catch (const std::runtime_error& e) {
        chain.SendInitError(Plain(e.what()));
        return false;
    }
    return true;
}

namespace {

// The start-up's resubmissions that wait for the node's blocks, within
// moments of their loading (the resend task would take up to a second).
void ResubmitOnceBlocksLoaded(CScheduler& scheduler) {
    bool waiting = false;
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets()) {
        // The call stands alone in the condition so that every wallet gets its attempt, even after
        // an earlier one has reported that it is waiting.
        if (wallet->ResubmitIfBlocksLoaded()) waiting = true;
    }
    // Reschedules itself only while some wallet waits, so the polling ends by itself. The task
    // holds a reference to the scheduler that runs it.
    if (waiting) scheduler.ScheduleAfter([&scheduler] { ResubmitOnceBlocksLoaded(scheduler); }, 50);
}

}  // namespace

void StartWalletTasks(CScheduler& scheduler, ArgsManager& args) {
    // This first round runs at once on the calling thread. The periodic tasks list the wallets
    // anew on each run, so wallets loaded later are covered too.
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets()) {
        wallet->ResubmitAndReplayMempool();
    }
    ResubmitOnceBlocksLoaded(scheduler);
    // The idle flush can be turned off; the resend task below is scheduled regardless.
    if (args.GetFlagArg("-flushwallet", true)) {
        scheduler.scheduleEvery(FlushIdleWalletDatabases, 500);
    }
    scheduler.scheduleEvery(ResendAllWalletTransactions, 1000);
}

void FlushIdleWalletDatabases() {
    // The copy holds the wallets for the run.
    const std::vector<std::shared_ptr<CWallet>> wallets = ListLoadedWallets();
    std::vector<WalletDatabase*> databases;
    for (const std::shared_ptr<CWallet>& wallet : wallets) databases.push_back(&wallet->Database());
    FlushIdleWallets(databases);
}

void ResendAllWalletTransactions() {
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets()) {
        wallet->ResendWalletTransactions();
    }
}

void FlushAllWallets() {
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets()) wallet->FlushDatabase();
}

void CloseAllWallets() {
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets()) wallet->CloseDatabase();
}

void UnloadAllWallets() {
    std::vector<std::shared_ptr<CWallet>> wallets = ListLoadedWallets();
    while (!wallets.empty()) {
        // Moves the reference out of the local list, so the list does not keep the wallet alive.
        // Wallets A, B, C go in the order C, B, A.
        std::shared_ptr<CWallet> wallet = std::move(wallets.back());
        wallets.pop_back();
        // Detached from the registry first, then handed over by move, so this function holds no
        // reference of its own while the unload waits.
        DetachLoadedWallet(wallet, std::nullopt);
        UnloadWalletAndWait(std::move(wallet));
    }
}

std::unique_ptr<interfaces::WalletClient> NewWalletClient(interfaces::Chain& chain,
                                                          ArgsManager& args) {
    return std::make_unique<WalletClientImpl>(chain, args);
}
