// The wallet commands of encryption, unlocking and key material:
// encryptwallet, walletpassphrase with its relock task, walletlock,
// walletpassphrasechange, sethdseed and keypoolrefill.
#include <key.h>
#include <key_io.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/time.h>
#include <wallet/legacy_spkm.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The example pass phrase of the help texts.
const std::string EXAMPLE_PASSPHRASE = "\"my pass phrase\"";
// The longest unlock, in seconds (about three years).
constexpr int64_t MAX_UNLOCK_SECONDS = 100000000;

// The error is returned rather than thrown, so each caller writes its own throw. The unlock and
// the passphrase change share it, and both raise it only after AttemptWithPassphraseReadings has
// reported failure.
UniValue PassphraseIncorrect() {
    return MakeRpcErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT,
                              "Error: The wallet passphrase entered was incorrect.");
}

// Shared by the unlock, the passphrase change and the first encryption, so an empty passphrase
// gets the same code and text in each.
UniValue PassphraseEmpty() {
    return MakeRpcErrorObject(RPC_INVALID_PARAMETER, "passphrase can not be empty");
}

// The descriptors whose caches the unlock found not derived from their keys,
// as one error; none when all are sound.
std::optional<UniValue> DamagedCachesError(const CWallet& wallet, const std::string& lead) {
    // An empty list becomes nullopt, which lets callers test the result directly. The error is
    // returned, not thrown, because walletpassphrase has to hold it back until its relock timer is
    // set.
    const std::vector<std::string> damaged = wallet.DamagedDescriptorCaches();
    if (damaged.empty()) return std::nullopt;
    std::string text = lead;
    // The separator goes before each entry except the first: a lead of "Damaged: " with entries A
    // and B gives "Damaged: A; B", and the closing sentence is appended after that.
    for (size_t i = 0; i < damaged.size(); ++i) text += (i == 0 ? "" : "; ") + damaged[i];
    return MakeRpcErrorObject(RPC_WALLET_ERROR,
                              text + ". No address of such a descriptor is handed out.");
}

// Call it with cs_wallet held, as the callers here do, so that the answer still holds when they
// act on it. The command name only fills in the message.
void RequireEncrypted(const CWallet& wallet, const char* command) {
    // Having master keys is what counts as encrypted here, whether or not the wallet is unlocked
    // at the moment. RunEncryption uses the same test the other way round.
    if (!wallet.HasMasterKeys()) {
        throw MakeRpcErrorObject(
            RPC_WALLET_WRONG_ENC_STATE,
            StringFormat("Error: running with an unencrypted wallet, but %s was called.", command));
    }
}

// Locks the wallet again unless a later unlock or lock has changed the
// relock time it was made for. Holds only a weak reference, so that the
// wallet can be unloaded while the timer waits.
void RelockIfStillDue(const std::weak_ptr<CWallet>& weak, int64_t relock_time) {
    // From here the strong reference keeps the wallet alive until the function returns. It is
    // declared before the lock, so it is released after it, and the mutex is never destroyed while
    // held. A null result means the wallet is gone and there is nothing to lock.
    const std::shared_ptr<CWallet> wallet = weak.lock();
    if (!wallet) return;
    // The comparison and the locking happen under one hold of cs_wallet, so no unlock can set a
    // new relock time between them.
    LOCK(wallet->cs_wallet);
    // The relock time doubles as the timer's ticket. An unlock at 1000 for 60 seconds stores 1060;
    // another at 1030 for 600 seconds stores 1630. A callback still carrying 1060 then sees 1630
    // and leaves the wallet open. After walletlock the stored value is 0, which does not match
    // either.
    if (wallet->m_relock_time != relock_time) return;
    wallet->LockWallet();
    // Zero stands for no relock pending, the same value walletlock stores.
    wallet->m_relock_time = 0;
}

// The relock timer of an unlock that set `relock_time`. Under the
// passphrase mutex, so that a later unlock's timer cannot be replaced by an
// earlier one's, which would find the relock time changed and leave the
// wallet unlocked for good.
void ScheduleRelock(CWallet& wallet, const std::weak_ptr<CWallet>& weak, int64_t relock_time,
                    int64_t timeout) REQUIRES(wallet.m_passphrase_mutex) {
    try {
        // The task name is built from the wallet's name alone, so successive unlocks of one wallet
        // use the same name. The callback captures the weak pointer and the time by value, because
        // it runs after this function's parameters are gone.
        wallet.chain().RunRpcLater(
            StringFormat("lockwallet(%s)", wallet.GetName()),
            [weak, relock_time] { RelockIfStillDue(weak, relock_time); }, timeout);
    } catch (...) {
        // The timeout must hold: without its timer the wallet
        // locks now.
        RelockIfStillDue(weak, relock_time);
        // Rethrowing makes the command fail, so the caller does not take the wallet for unlocked
        // after it was locked again just above.
        throw;
    }
}

// The change and the lock state it keeps are one step.
void RunPassphraseChange(const RPCHelpMan& help, const JSONRPCRequest& request, CWallet& wallet)
    REQUIRES(wallet.cs_wallet) {
    // Checked before either passphrase is read, so an unencrypted wallet gets the wrong-state
    // error whatever the parameters hold.
    RequireEncrypted(wallet, "walletpassphrasechange");
    const SecurePassphrase old_passphrase = ReadPassphrase(request.params[0]);
    // Only the new passphrase is held to this rule. The old one is not refused here, since it must
    // match whatever the wallet was encrypted with.
    RequireNoNulInNewPassphrase(request.params[1]);
    const SecurePassphrase new_passphrase = ReadPassphrase(request.params[1]);
    if (old_passphrase.empty() || new_passphrase.empty()) throw PassphraseEmpty();
    // Each refused reading leaves the lock state as it was, so the one
    // that succeeds starts from it.
    if (!AttemptWithPassphraseReadings(help, request, 0, old_passphrase,
                                       [&](const SecurePassphrase& text) {
                                           // The callback can run more than once, each time with
                                           // another reading of the old passphrase, while the new
                                           // passphrase stays the same for every attempt.
                                           return wallet.ChangePassphrase(text, new_passphrase);
                                       })) {
        throw PassphraseIncorrect();
    }
}

// The checks of the wallet's state and the encryption are one step, so
// that the checks answer for the state the encryption starts from.
void RunEncryption(const JSONRPCRequest& request, CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    // This comes before the master key test, so a wallet without private keys is told there is
    // nothing to encrypt, not that its encryption state is wrong.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw MakeRpcErrorObject(
            RPC_WALLET_ENCRYPTION_FAILED,
            "Error: wallet does not contain private keys, nothing to encrypt.");
    }
    // A second encryption is refused here; replacing the passphrase of an encrypted wallet is the
    // work of walletpassphrasechange.
    if (wallet.HasMasterKeys()) {
        throw MakeRpcErrorObject(
            RPC_WALLET_WRONG_ENC_STATE,
            "Error: running with an encrypted wallet, but encryptwallet was called.");
    }
    // The raw parameter is checked before it is read into a SecurePassphrase, in the same order as
    // for the new passphrase in RunPassphraseChange.
    RequireNoNulInNewPassphrase(request.params[0]);
    const SecurePassphrase passphrase = ReadPassphrase(request.params[0]);
    if (passphrase.empty()) throw PassphraseEmpty();
    // A false result covers two outcomes, told apart by the master keys. The check above found
    // none, and cs_wallet has been held since, so any present now were added by this very call.
    if (!wallet.EncryptWithPassphrase(passphrase)) {
        // Committed, then refused the rewrite that drops the plain keys'
        // old pages: the wallet is encrypted, and the caller is told so.
        if (wallet.HasMasterKeys()) {
            throw MakeRpcErrorObject(
                RPC_WALLET_ENCRYPTION_FAILED,
                "Error: The wallet is encrypted, but its file could not be rewritten: it may "
                "still hold unencrypted key data.");
        }
        // Reached only when the wallet still has no master keys, so by this file's own test it
        // remains unencrypted and encryptwallet can be called again.
        throw MakeRpcErrorObject(RPC_WALLET_ENCRYPTION_FAILED,
                                 "Error: Failed to encrypt the wallet.");
    }
}

// The handler works in two stages. Under cs_wallet it validates, unlocks, tops up the key pool and
// records the relock time; then, with cs_wallet released but the passphrase mutex still held, it
// schedules the timer. An error about damaged caches comes last, once the relock is arranged.
RPCHelpMan walletpassphrase() {
    return RPCHelpMan{
        "walletpassphrase",
        "\nStores the wallet decryption key in memory for 'timeout' seconds.\nThis is needed "
        "prior to performing transactions related to private keys such as sending "
        "tarnvales\n\nNote:\nIssuing the walletpassphrase command while the wallet is already "
        "unlocked will set a new unlock\ntime that overrides the old one.\nEach unlock checks "
        "the wallet's cached descriptor keys against its private keys: when a cache is damaged "
        "the wallet is unlocked all the same, the command fails naming the descriptor, and that "
        "descriptor hands out no addresses.\n",
        {
            {"passphrase", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "The wallet passphrase"},
            {"timeout", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED,
             "The time to keep the decryption key in seconds; capped at 100000000 (~3 years)."},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{"\nUnlock the wallet for 60 seconds\n" +
                       CliHelpExample("walletpassphrase", EXAMPLE_PASSPHRASE + " 60") +
                       "\nLock the wallet again (before 60 seconds)\n" +
                       CliHelpExample("walletlock", "") + "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("walletpassphrase", EXAMPLE_PASSPHRASE + ", 60")},
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Taken before cs_wallet and kept to the end of the handler, so two unlocks cannot
            // interleave between storing a relock time and scheduling its timer.
            LOCK(wallet->m_passphrase_mutex);
            // These three are declared outside the inner block because they are used after
            // cs_wallet has been released.
            int64_t timeout;
            int64_t relock_time;
            std::optional<UniValue> damaged;
            {
                LOCK(wallet->cs_wallet);
                RequireEncrypted(*wallet, "walletpassphrase");
                SecurePassphrase passphrase = ReadPassphrase(request.params[0]);
                timeout = request.params[1].get_int64();
                // Only negative values are refused. Zero passes and gives a relock time equal to
                // the current time, so the relock is due at once.
                if (timeout < 0) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Timeout cannot be negative.");
                }
                if (passphrase.empty()) throw PassphraseEmpty();
                // Without a timer the relock could never run: refuse before
                // unlocking, not after.
                if (!wallet->chain().HasRpcTimer()) {
                    throw MakeRpcErrorObject(RPC_INTERNAL_ERROR,
                                             "No timer handler registered for RPC");
                }
                // Everything that can be refused from the parameters or the missing timer has been
                // checked by now, so a failed attempt here means the passphrase itself did not
                // fit.
                if (!AttemptWithPassphraseReadings(
                        help, request, 0, passphrase, [&](const SecurePassphrase& text) {
                            return wallet->UnlockWithPassphrase(text, false);
                        })) {
                    throw PassphraseIncorrect();
                }
                // A refused top-up must not leave the wallet unlocked
                // without its relock: keypoolrefill reports it.
                try {
                    // Zero names no particular size; it is also what keypoolrefill passes when its
                    // parameter is left out.
                    wallet->RefillKeyPools(0);
                } catch (const std::runtime_error& e) {
                    wallet->LogWithWalletName("Topping up keypool failed: %s\n",
                                              std::string(e.what()));
                }
                // Gathered while cs_wallet is held but not thrown yet: throwing here would leave
                // the wallet unlocked with neither a relock time nor a timer.
                damaged = DamagedCachesError(
                    *wallet,
                    "Error: The wallet is unlocked, but the cache of a descriptor is "
                    "damaged: ");
                // A request for 200000000 seconds becomes 100000000, while 60 stays 60. Capping
                // before the addition below also keeps a huge timeout from overflowing the sum.
                // The capped value is what the timer gets too, so timer and stored time agree.
                timeout = std::min(timeout, MAX_UNLOCK_SECONDS);
                relock_time = CurrentTimeSeconds() + timeout;
                // Stored under the same hold of cs_wallet as the unlock, so an earlier unlock's
                // timer that was waiting for the lock finds the new time and does nothing.
                wallet->m_relock_time = relock_time;
            }
            // If walletlock runs between the release of cs_wallet and this call, it has set the
            // relock time to 0, and the timer scheduled here will find no match. The shared
            // pointer converts to a weak one for the callback.
            ScheduleRelock(*wallet, wallet, relock_time, timeout);
            // The command fails although the unlock stands, and the timer is already running, so
            // the wallet still locks on time.
            if (damaged) throw *damaged;
            return UniValue();
        }};
}

// The relock time is not touched, so a timer pending from an earlier unlock still matches and
// fires as planned after the change.
RPCHelpMan walletpassphrasechange() {
    return RPCHelpMan{
        "walletpassphrasechange",
        "\nChanges the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The current passphrase"},
            {"newpassphrase", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "The new passphrase"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{CliHelpExample("walletpassphrasechange", "\"old one\" \"new one\"") +
                       JsonRpcHelpExample("walletpassphrasechange", "\"old one\", \"new one\"")},
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Taken here because RunPassphraseChange requires it; one hold spans the encryption
            // check and the change itself.
            LOCK(wallet->cs_wallet);
            RunPassphraseChange(help, request, *wallet);
            return UniValue();
        }};
}

// The pending timer is not cancelled. Clearing the relock time is enough, because the callback
// compares it with its own value and returns on a mismatch.
RPCHelpMan walletlock() {
    return RPCHelpMan{
        "walletlock",
        "\nRemoves the wallet encryption key from memory, locking the wallet.\nAfter calling "
        "this method, you will need to call walletpassphrase again\nbefore being able to call "
        "any methods which require the wallet to be unlocked.\n",
        {},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{
            "\nSet the passphrase for 2 minutes to perform a transaction\n" +
            CliHelpExample("walletpassphrase", EXAMPLE_PASSPHRASE + " 120") +
            "\nPerform a send (requires passphrase set)\n" +
            CliHelpExample("sendtoaddress", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\" 1.0") +
            "\nClear the passphrase since we are done before 2 minutes is up\n" +
            CliHelpExample("walletlock", "") + "\nAs a JSON-RPC call\n" +
            JsonRpcHelpExample("walletlock", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            // An encrypted wallet that is already locked passes this test, so calling walletlock
            // twice is not an error here.
            RequireEncrypted(*wallet, "walletlock");
            wallet->LockWallet();
            // Reset under the same lock as LockWallet. If the old time stayed, the old timer would
            // still count as due.
            wallet->m_relock_time = 0;
            return UniValue();
        }};
}

RPCHelpMan encryptwallet() {
    return RPCHelpMan{
        "encryptwallet",
        "\nEncrypts the wallet with 'passphrase'. This is for first time encryption.\nAfter "
        "this, any calls that interact with private keys such as sending or signing \nwill "
        "require the passphrase to be set prior the making these calls.\nUse the "
        "walletpassphrase call for this, and then walletlock call.\nIf the wallet is already "
        "encrypted, use the walletpassphrasechange call.\n",
        {
            {"passphrase", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The pass phrase to encrypt the wallet with. It must be at least 1 character, but "
             "should be long."},
        },
        RPCResult{RPCResult::Type::TEXT, "", "A string with further instructions"},
        RPCExampleText{"\nEncrypt your wallet\n" +
                       CliHelpExample("encryptwallet", EXAMPLE_PASSPHRASE) +
                       "\nNow set the passphrase to use the wallet, such as for signing or sending "
                       "tarnvale\n" +
                       CliHelpExample("walletpassphrase", EXAMPLE_PASSPHRASE) +
                       "\nNow we can do something like sign\n" +
                       CliHelpExample("signmessage", "\"address\" \"test message\"") +
                       "\nNow lock the wallet again by removing the passphrase\n" +
                       CliHelpExample("walletlock", "") + "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("encryptwallet", EXAMPLE_PASSPHRASE)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            // Each failure leaves by an exception, so the success text below is returned only
            // after a complete encryption.
            RunEncryption(request, *wallet);
            return "wallet encrypted; The keypool has been flushed and a new HD seed was "
                   "generated (if you are using HD). You need to make a new backup.";
        }};
}

// The seed is either decoded from the second parameter or generated, then made active, and only
// then is the key pool renewed if asked.
RPCHelpMan sethdseed() {
    return RPCHelpMan{
        "sethdseed",
        "\nSet or generate a new HD wallet seed. Non-HD wallets will not be upgraded to being a "
        "HD wallet. Wallets that are already\nHD will have a new HD seed set so that new keys "
        "added to the keypool will be derived from this new seed.\n\nNote that you will need to "
        "MAKE A NEW BACKUP of your wallet after setting the HD wallet seed." +
            PassphraseHelpSuffix,
        {
            {"newkeypool", RPCArg::Type::BOOLEAN, std::string{"true"},
             "Whether to flush old unused addresses, including change addresses, from the "
             "keypool and regenerate it.\nIf true, the next address from getnewaddress and "
             "change address from getrawchangeaddress will be from this new seed.\nIf false, "
             "addresses (including change addresses if the wallet already had HD Chain Split "
             "enabled) from the existing\nkeypool will be used until it has been depleted."},
            {"seed", RPCArg::Type::TEXT, std::string{"random seed"},
             "The WIF private key to use as the new HD seed.\nThe seed value can be retrieved "
             "using the dumpwallet command. It is the private key marked hdseed=1"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{CliHelpExample("sethdseed", "") + CliHelpExample("sethdseed", "false") +
                       CliHelpExample("sethdseed", "true \"wifkey\"") +
                       JsonRpcHelpExample("sethdseed", "true, \"wifkey\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Fetched before any lock is taken, because the lock below needs the manager's own key
            // store mutex as well as cs_wallet.
            LegacyScriptPubKeyMan& manager = GetLegacyKeyManagerOrThrow(*wallet, true);
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeRpcErrorObject(
                    RPC_WALLET_ERROR,
                    "Cannot set a HD seed to a wallet with private keys disabled");
            }
            // The new seed's records are written under the wallet's lock,
            // which comes first.
            LOCK2(wallet->cs_wallet, manager.KeyStoreLockUnder(*wallet));
            if (!wallet->CanSupportFeature(FEATURE_HD_KEYS)) {
                throw MakeRpcErrorObject(
                    RPC_WALLET_ERROR,
                    "Cannot set an HD seed on a non-HD wallet. Use the upgradewallet RPC in order "
                    "to upgrade a non-HD wallet to HD");
            }
            // Tested with cs_wallet held, so a relock timer cannot lock the wallet between this
            // check and the writing of the seed: its callback has to wait for the same mutex.
            RequireUnlockedWallet(*wallet);
            // A missing or null parameter means true, so a plain sethdseed call flushes the pool;
            // only an explicit false keeps the old keys in use.
            const bool flush = request.params[0].isNull() || request.params[0].get_bool();
            CPubKey seed;
            if (!request.params[1].isNull()) {
                const CKey key = DecodePrivateKeyText(request.params[1].get_str());
                // Text that does not decode to a usable key is refused here, before the key is
                // looked up or anything is stored.
                if (!key.IsValid()) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                }
                // Refuses a key the wallet already holds, so repeating the command with the same
                // seed fails instead of setting it again.
                if (HasKeyInEitherForm(manager, key)) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_ADDRESS_OR_KEY,
                        "Already have this key (either as an HD seed or as a loose private key)");
                }
                seed = manager.DeriveNewSeed(key);
            } else {
                seed = manager.CreateRandomSeed();
            }
            // Must come before NewKeyPool, or the regenerated pool would still be drawn from the
            // previous seed.
            manager.ActivateHDSeed(seed);
            if (flush) manager.NewKeyPool();
            return UniValue();
        }};
}

RPCHelpMan keypoolrefill() {
    return RPCHelpMan{
        "keypoolrefill",
        "\nFills the keypool." + PassphraseHelpSuffix,
        {
            {"newsize", RPCArg::Type::NUMBER, std::string{"100"}, "The new keypool size"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{NoArgumentExamples("keypoolrefill")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            // Both conditions are needed: a wallet with private keys disabled but no legacy key
            // manager passes on to the steps below.
            if (wallet->FindLegacyKeyManager() &&
                wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                         "Error: Private keys are disabled for this wallet");
            }
            // Zero stands for no size given, and it also switches off the size check at the end.
            unsigned int target = 0;
            if (!request.params[0].isNull()) {
                const int size = request.params[0].get_int();
                // Must precede the cast to unsigned, which would turn -1 into 4294967295 where int
                // has 32 bits.
                if (size < 0) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid parameter, expected valid size.");
                }
                target = static_cast<unsigned int>(size);
            }
            RequireUnlockedWallet(*wallet);
            // Unlike in walletpassphrase, an exception from the refill is not caught here and
            // reaches the caller, which makes this the command that shows why a top-up failed.
            wallet->RefillKeyPools(target);
            // Asked after the refill, so the pools have been topped up even when the command then
            // fails over a damaged cache. It also comes before the size check, so the more
            // specific error wins.
            if (const std::optional<UniValue> damaged =
                    DamagedCachesError(*wallet, "Error: A descriptor cache is damaged: ")) {
                throw *damaged;
            }
            // With a target of 100 and 80 keys in the pool the command fails; 100 or more pass.
            // With a target of 0 the unsigned comparison is never true.
            if (wallet->TotalKeyPoolSize() < target) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool.");
            }
            return UniValue();
        }};
}

}  // namespace

// The one function here outside the unnamed namespace, so the commands are reached through this
// table. It hands out factory functions, not built help objects.
std::span<const CRPCCommand::Factory> EncryptionRpcDefinitions() {
    // Static storage is required because the returned span only points at the array; an automatic
    // array would be gone once the function returned. A new command in this file has to be added
    // here to be included.
    static const CRPCCommand::Factory definitions[] = {
        &encryptwallet, &keypoolrefill,    &sethdseed,
        &walletlock,    &walletpassphrase, &walletpassphrasechange,
    };
    return definitions;
}
