// Building a wallet from its opened database: records, first-run keys, the
// wallet options, the chain subscription and the catch-up rescan; and the
// explicit version upgrade.
#include <chain.h>
#include <util/check.h>
#include <util/error.h>
#include <util/moneystr.h>
#include <util/system.h>
#include <util/time.h>
#include <wallet/load.h>
#include <wallet/wallet.h>

#include <limits>

namespace {

// Fee rates above this (per 1000 virtual bytes) are warned about.
constexpr CAmount HIGH_FEE_RATE_WARNING = 1000000;
// An absolute amount rather than a rate, unlike the limit above: it is compared with the
// -maxapsfee value itself. The comparison is strict, so exactly 10000 passes without a warning.
constexpr CAmount HIGH_APS_FEE_WARNING = 10000;
// Also an absolute amount, since -maxtxfee caps the whole fee of one transaction whatever its
// size.
constexpr CAmount HIGH_MAX_TX_FEE_WARNING = 100000000;

// "<option> is set very high! <why>", the blank untranslated in both halves.
bilingual_str HighAmountWarning(const std::string& option, const char* why) {
    return ConcatBilingual(ConcatBilingual(AmountTooHighText(option), bilingual_str{" ", " "}),
                           _(why));
}

}  // namespace

// Turns a load result into the text shown to the user. Loaded gives an empty text; the switch has
// no default, so a compiler can point out an enumerator added later without a case.
bilingual_str WalletLoadResultText(WalletLoadResult result, const std::string& file) {
    switch (result) {
        case WalletLoadResult::Loaded:
            return {};
        case WalletLoadResult::Corrupted:
            return TranslateAndFormat("Error loading %s: Wallet corrupted", file);
        case WalletLoadResult::PartiallyLoaded:
            return TranslateAndFormat(
                "Error reading %s! All keys read correctly, but transaction data or address book "
                "entries might be missing or incorrect.",
                file);
        case WalletLoadResult::NeedsNewerVersion:
            return TranslateAndFormat("Error loading %s: Wallet requires newer version of %s", file,
                                      "Tarnvale Core");
        case WalletLoadResult::RewriteRequired:
            return TranslateAndFormat("Wallet needed to be rewritten: restart %s to complete",
                                      "Tarnvale Core");
        case WalletLoadResult::Failed:
            // Leaves the switch for the general text below, which also answers a value outside the
            // enumeration.
            break;
    }
    return TranslateAndFormat("Error loading %s", file);
}

// Prepares a wallet that has no key managers yet, in a fixed order: minimum version, flags, legacy
// manager, then keys. Later steps read the flags written by the earlier one. On false, error holds
// the reason and CreateFromDatabase gives up the wallet.
bool CWallet::SetUpNewWallet(uint64_t flags, bilingual_str& error) {
    RaiseMinVersion(FEATURE_LATEST, nullptr);
    try {
        // Writing the flags can fail in two ways, by returning false or by throwing a
        // runtime_error; both end as the same kind of error text, with the untranslated words in
        // both halves.
        if (!AddWalletFlags(flags)) {
            const std::string text = "Unable to write the wallet's flags";
            error = bilingual_str{text, text};
            return false;
        }
    } catch (const std::runtime_error& e) {
        const std::string text = StringFormat("Unable to write the wallet's flags: %s", e.what());
        error = bilingual_str{text, text};
        return false;
    }
    LOCK(cs_wallet);
    // Reads the flags stored just above, so this must come after AddWalletFlags. A wallet without
    // the descriptor flag gets its legacy manager even when no keys are generated for it.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) SetupLegacyKeyManager();
    // Either flag is enough to stop here with success: such a wallet is complete without generated
    // keys.
    if ((flags & (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET)) != 0) return true;
    return SetUpNewKeys(error);
}

// Generates the first keys, by descriptors or through the existing managers. SetUpNewWallet calls
// it with cs_wallet already held, so the lock here depends on that mutex being recursive.
bool CWallet::SetUpNewKeys(bilingual_str& error) {
    LOCK(cs_wallet);
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        try {
            SetupDescriptorScriptPubKeyMans();
        } catch (const std::runtime_error& e) {
            // The exception's message goes into both halves because no translation of it exists at
            // this point.
            error = bilingual_str{e.what(), e.what()};
            return false;
        }
        return true;
    }
    bool ready = true;
    // A failing manager does not end the loop: the others still get their keys, and one failure is
    // enough to make the whole result false.
    for (ScriptPubKeyMan* manager : CollectAllKeyManagers()) {
        if (!manager->SetupKeyGeneration(false)) ready = false;
    }
    if (!ready) error = _("Unable to generate initial keys");
    return ready;
}

// Reads the records into this wallet and decides whether it is new. first_run is set for every
// result, including failed ones, so a caller has to look at the returned result before acting on
// it.
WalletLoadResult CWallet::LoadFromDatabase(bool& first_run) {
    LOCK(cs_wallet);
    first_run = false;
    WalletLoadResult result;
    {
        // The inner scope ends the batch before the database may be rewritten below, so no batch
        // of this function is open during the rewrite.
        WalletRecordBatch batch(*m_database, true);
        result = batch.LoadAllRecords(*this);
    }
    if (result == WalletLoadResult::RewriteRequired) {
        // The serialized record type "pool".
        static const char POOL_PREFIX[] = "\x04pool";
        // The escape ends at the letter p, which is no hex digit, so the prefix is one byte of
        // value 4 and then four letters. Managers reset their pools only if the rewrite succeeded.
        // The result stays RewriteRequired either way, and CreateFromDatabase then stops with the
        // request to restart.
        if (m_database->RewriteCompacted(POOL_PREFIX)) {
            for (const auto& [id, manager] : m_all_spk_managers) manager->ResetPoolAfterRewrite();
        }
    }
    // Having no managers is not enough to count as new: a wallet made blank or without private
    // keys may also have none, and the flag test keeps it from being given keys when it is loaded
    // again.
    first_run = m_all_spk_managers.empty() &&
                !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET);
    if (first_run) {
        // The external and internal maps name managers in use, so with no manager at all both must
        // be empty; anything else means the load left inconsistent state.
        InternalCheck(m_external_spk_managers.empty());
        InternalCheck(m_internal_spk_managers.empty());
    }
    return result;
}

// Returns the ready wallet, or null with error filled. Warnings collected before a failure stay in
// the caller's list. The order is load, first-run setup, options, then subscription and rescan, so
// that the scan runs with the final settings and keys.
std::shared_ptr<CWallet> CWallet::CreateFromDatabase(interfaces::Chain& chain,
                                                     const std::string& name,
                                                     std::unique_ptr<WalletDatabase> database,
                                                     uint64_t creation_flags, bilingual_str& error,
                                                     std::vector<bilingual_str>& warnings,
                                                     bool announce) {
    // Taken now because the database is moved into the wallet below, while the messages further
    // down still need the file name.
    const std::string file = database->DataFileName();
    chain.SendInitMessage(_("Loading wallet...").m_translated);
    const int64_t start_ms = SystemTimeMillis();
    // The custom deleter runs when the last reference goes, so each early return below also
    // disposes of the half-built wallet through DestroyReleasedWallet.
    std::shared_ptr<CWallet> wallet(new CWallet(&chain, name, std::move(database)),
                                    DestroyReleasedWallet);
    auto fail = [&](bilingual_str message) -> std::shared_ptr<CWallet> {
        error = std::move(message);
        return nullptr;
    };

    bool first_run = false;
    const WalletLoadResult loaded = wallet->LoadFromDatabase(first_run);
    // Partial loading is the one result besides Loaded that lets the wallet open: it adds a
    // warning, while the others end the call here.
    if (loaded == WalletLoadResult::PartiallyLoaded) {
        warnings.push_back(WalletLoadResultText(loaded, file));
    } else if (loaded != WalletLoadResult::Loaded) {
        return fail(WalletLoadResultText(loaded, file));
    }

    if (first_run) {
        bilingual_str setup_error;
        if (!wallet->SetUpNewWallet(creation_flags, setup_error)) return fail(setup_error);
        // Hands the new wallet the current tip as its starting point, since keys generated a
        // moment ago cannot have been paid in older blocks.
        wallet->OnChainStateFlushed(chain.TipLocator());
    } else if ((creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) != 0) {
        // Reached only for a wallet that is not new: the flag may be asked for at creation, and an
        // existing wallet is refused rather than changed.
        return fail(TranslateAndFormat(
            "Error loading %s: Private keys can only be disabled during creation", file));
    } else if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        LOCK(wallet->cs_wallet);
        for (ScriptPubKeyMan* manager : wallet->CollectAllKeyManagers()) {
            if (manager->HoldsPrivateKeys()) {
                warnings.push_back(TranslateAndFormat(
                    "Warning: Private keys detected in wallet {%s} with disabled private keys",
                    file));
                // One warning is enough for the wallet, however many managers hold private keys.
                break;
            }
        }
    }

    const std::string address_type = gArgs.GetStringArg("-addresstype", "");
    // An empty option keeps the wallet's default type. Otherwise the name is parsed straight into
    // the member, and an unknown name ends the load.
    if (!address_type.empty() &&
        !OutputTypeFromName(address_type, wallet->m_receive_address_type)) {
        return fail(TranslateAndFormat("Unknown address type '%s'", address_type));
    }
    const std::string change_type = gArgs.GetStringArg("-changetype", "");
    if (!change_type.empty()) {
        // Parsed into a local first, so the wallet's change type is assigned only once the name
        // has been recognised.
        OutputType type;
        if (!OutputTypeFromName(change_type, type)) {
            return fail(TranslateAndFormat("Unknown change type '%s'", change_type));
        }
        wallet->m_change_address_type = type;
    }

    // The option's amount, or a failure text.
    auto read_amount = [&](const char* option, CAmount& amount) {
        // Callers pass the option name without its dash, which is added here. A false return
        // leaves it to each caller to choose the error text.
        return ParseAmountText(gArgs.GetStringArg(std::string("-") + option, ""), amount);
    };
    auto text_of = [](const char* option) {
        return gArgs.GetStringArg(std::string("-") + option, "");
    };
    if (gArgs.IsOptionSet("-mintxfee")) {
        CAmount amount = 0;
        // Zero is refused here although it parses, unlike for -fallbackfee, where zero has a
        // meaning of its own.
        if (!read_amount("mintxfee", amount) || amount == 0) {
            return fail(InvalidAmountText("mintxfee", text_of("mintxfee")));
        }
        if (amount > HIGH_FEE_RATE_WARNING) {
            warnings.push_back(HighAmountWarning(
                "-mintxfee", "This is the minimum transaction fee you pay on every transaction."));
        }
        wallet->m_min_fee_rate = FeeRate(amount);
    }
    if (gArgs.IsOptionSet("-maxapsfee")) {
        CAmount amount = 0;
        // The text -1 is matched before the amount parser sees it and stored as the amount -1.
        // Being below the warning limit, it passes the next check silently.
        if (text_of("maxapsfee") == "-1") {
            amount = -1;
        } else if (!read_amount("maxapsfee", amount)) {
            return fail(InvalidAmountText("maxapsfee", text_of("maxapsfee")));
        }
        if (amount > HIGH_APS_FEE_WARNING) {
            warnings.push_back(HighAmountWarning(
                "-maxapsfee",
                "This is the maximum transaction fee you pay (in addition to the normal fee) to "
                "prioritize partial spend avoidance over regular coin selection."));
        }
        wallet->m_max_partial_spend_fee = amount;
    }
    if (gArgs.IsOptionSet("-fallbackfee")) {
        CAmount amount = 0;
        if (!read_amount("fallbackfee", amount)) {
            return fail(TranslateAndFormat("Invalid amount for -fallbackfee=<amount>: '%s'",
                                           text_of("fallbackfee")));
        }
        if (amount > HIGH_FEE_RATE_WARNING) {
            warnings.push_back(HighAmountWarning(
                "-fallbackfee",
                "This is the transaction fee you may pay when fee estimates are not available."));
        }
        wallet->m_fallback_fee_rate = FeeRate(amount);
    }
    // Outside the option's block on purpose of covering the default rate too. With -fallbackfee=0
    // the fee for 1000 bytes is 0 and the fallback is disabled; a rate giving 1 or more enables
    // it.
    wallet->m_fallback_fee_enabled = wallet->m_fallback_fee_rate.FeeForSize(1000) != 0;
    if (gArgs.IsOptionSet("-discardfee")) {
        CAmount amount = 0;
        if (!read_amount("discardfee", amount)) {
            return fail(TranslateAndFormat("Invalid amount for -discardfee=<amount>: '%s'",
                                           text_of("discardfee")));
        }
        if (amount > HIGH_FEE_RATE_WARNING) {
            warnings.push_back(HighAmountWarning(
                "-discardfee",
                "This is the transaction fee you may discard if change is smaller than dust at "
                "this level"));
        }
        wallet->m_discard_fee_rate = FeeRate(amount);
    }
    // Read once, so that the checks of -paytxfee and -maxtxfee and the relay warning below all
    // compare with the same rate.
    const FeeRate relay_rate = chain.RelayMinFeeRate();
    if (gArgs.IsOptionSet("-paytxfee")) {
        CAmount amount = 0;
        if (!read_amount("paytxfee", amount)) {
            return fail(InvalidAmountText("paytxfee", text_of("paytxfee")));
        }
        if (amount > HIGH_FEE_RATE_WARNING) {
            warnings.push_back(HighAmountWarning(
                "-paytxfee",
                "This is the transaction fee you will pay if you send a transaction."));
        }
        const FeeRate pay_rate(amount, 1000, 0);
        {
            // The lock covers just this assignment and is released before the comparison below,
            // which works on the local copy.
            LOCK(wallet->cs_wallet);
            wallet->m_pay_fee_rate = pay_rate;
        }
        // A rate equal to the relay minimum is accepted; only a lower one ends the load.
        if (pay_rate < relay_rate) {
            return fail(TranslateAndFormat(
                "Invalid amount for -paytxfee=<amount>: '%s' (must be at least %s)",
                text_of("paytxfee"), relay_rate.ToString()));
        }
    }
    if (gArgs.IsOptionSet("-maxtxfee")) {
        CAmount amount = 0;
        if (!read_amount("maxtxfee", amount)) {
            return fail(InvalidAmountText("maxtxfee", text_of("maxtxfee")));
        }
        if (amount > HIGH_MAX_TX_FEE_WARNING) {
            warnings.push_back(
                _("-maxtxfee is set very high! Fees this large could be paid on a single "
                  "transaction."));
        }
        // The cap is compared with the relay fee of a 1000-byte transaction. If that fee is 1000,
        // a cap of 999 is refused and 1000 is accepted; with a lower cap, a transaction of that
        // size could not pay enough to be relayed.
        if (amount < relay_rate.FeeForSize(1000)) {
            return fail(TranslateAndFormat(
                "Invalid amount for -maxtxfee=<amount>: '%s' (must be at least the minrelay fee "
                "of %s to prevent stuck transactions)",
                text_of("maxtxfee"), relay_rate.ToString()));
        }
        wallet->m_max_tx_fee = amount;
    }
    // Tests the rate the chain reports, not whether the option was given, so the warning follows
    // the value in effect.
    if (relay_rate.FeeForSize(1000) > HIGH_FEE_RATE_WARNING) {
        warnings.push_back(HighAmountWarning(
            "-minrelaytxfee", "The wallet will avoid paying less than the minimum relay fee."));
    }
    wallet->m_confirm_target_blocks =
        static_cast<unsigned int>(gArgs.GetIntegerArg("-txconfirmtarget", 6));
    wallet->m_spend_unconfirmed_change = gArgs.GetFlagArg("-spendzeroconfchange", true);
    wallet->m_signal_replaceable = gArgs.GetFlagArg("-walletrbf", false);

    // The time runs from before the wallet object was built and leaves out the rescan below, which
    // can take far longer.
    wallet->LogWithWalletName("Wallet completed loading in %15dms\n",
                              SystemTimeMillis() - start_ms);
    wallet->RefillKeyPools(0);

    // Held until the function returns. Another thread that needs cs_wallet, such as one delivering
    // a block, waits until the tip fields are set and the rescan is over.
    LOCK(wallet->cs_wallet);
    // Subscribing before the tip is read leaves no gap: a block connected after the reading is
    // announced to the wallet, and earlier ones fall to the rescan.
    wallet->m_chain_subscription = chain.SubscribeNotifications(wallet);
    // From here the subscription shares the wallet: a failure drops it, and
    // so does a throw (a refused write of a key manager in the rescan),
    // which would leave it following the chain with nobody holding it.
    try {
        auto fail_subscribed = [&](bilingual_str message)
                                   REQUIRES(wallet->cs_wallet) -> std::shared_ptr<CWallet> {
            wallet->m_chain_subscription.reset();
            return fail(std::move(message));
        };

        // Zero means a scan from the first block. It stays zero with -rescan, without a stored
        // locator, or when the chain finds no fork point for the locator.
        int rescan_height = 0;
        if (!gArgs.GetFlagArg("-rescan", false)) {
            CBlockLocator locator;
            WalletRecordBatch batch(wallet->Database());
            if (batch.ReadBestBlock(locator)) {
                if (const std::optional<int> fork = chain.LocatorForkHeight(locator)) {
                    rescan_height = *fork;
                }
            }
        }
        const std::optional<int> tip_height = chain.TipHeight();
        if (tip_height) {
            wallet->m_last_block_processed = *chain.HashAtHeight(*tip_height);
            wallet->m_last_block_processed_height = *tip_height;
        } else {
            // An empty chain is marked by a null hash and height -1. GetKeyBirthTimes asserts a
            // height of at least 0, so it must not be called in this state.
            wallet->m_last_block_processed = uint256();
            wallet->m_last_block_processed_height = -1;
        }
        // Raised after both tip fields: with release order, a thread that loads the new epoch with
        // acquire also sees the writes made before it.
        wallet->m_tip_epoch.fetch_add(1, std::memory_order_release);

        // With the tip at 500 and a fork height of 500 there is nothing to scan; a fork height of
        // 480 means the wallet missed blocks, or followed a branch that left the chain there.
        if (tip_height && *tip_height != rescan_height) {
            if (chain.HasPrunedBlocks()) {
                int block_height = *tip_height;
                // Walks down from the tip while the block below still has its data, and stops at
                // the wanted height. With the tip at 500 and data from 300 upwards, a wanted
                // height of 400 is reached; a wanted height of 200 stops at 300, and the mismatch
                // ends the load.
                while (block_height > 0 && chain.HasBlockDataAtHeight(block_height - 1) &&
                       rescan_height != block_height) {
                    --block_height;
                }
                if (rescan_height != block_height) {
                    return fail_subscribed(
                        _("Prune: last wallet synchronisation goes beyond pruned data. You need to "
                          "-reindex (download the whole blockchain again in case of pruned node)"));
                }
            }
            chain.SendInitMessage(_("Rescanning...").m_translated);
            wallet->LogWithWalletName("Rescanning last %i blocks (from block %i)...\n",
                                      *tip_height - rescan_height, rescan_height);

            // Becomes the earliest first key time over all managers. It stays unset if there are
            // none, and the scan then starts at rescan_height unchanged.
            std::optional<int64_t> first_key_time;
            for (const auto& [id, manager] : wallet->m_all_spk_managers) {
                const int64_t time = manager->FirstKeyTime();
                if (!first_key_time || time < *first_key_time) first_key_time = time;
            }
            if (first_key_time) {
                // Blocks from before the first key cannot pay the wallet, so the start may move up
                // past them. RESCAN_TIME_WINDOW is taken off because block times are inexact. If
                // no block matches, the start stays where it was.
                if (const std::optional<int> first = chain.FirstBlockHeightAtTimeAndHeight(
                        *first_key_time - RESCAN_TIME_WINDOW, rescan_height, nullptr)) {
                    rescan_height = *first;
                }
            }
            {
                RescanReservation reserver(*wallet);
                const std::optional<uint256> start = chain.HashAtHeight(rescan_height);
                // The order of the tests matters: start is dereferenced only after it was found
                // set, and the scan begins only with the reservation acquired.
                if (!start || !reserver.Acquire() ||
                    wallet->ScanChainForWalletTxs(*start, rescan_height, std::nullopt, reserver,
                                                  true)
                            .status != ChainScanResult::ScanSucceeded) {
                    return fail_subscribed(_("Failed to rescan the wallet during initialization"));
                }
            }
            // Reached only after a successful scan, so a failed one does not move the wallet's
            // recorded position to the tip.
            wallet->OnChainStateFlushed(chain.TipLocator());
            wallet->Database().MarkUpdated();
        }

        // Listeners hear of the wallet only once it has caught up with the chain; an earlier
        // announcement would show them incomplete balances.
        if (announce) NotifyWalletLoaded(wallet);
        wallet->m_broadcast_enabled = gArgs.GetFlagArg("-walletbroadcast", true);
        wallet->LogWithWalletName("setKeyPool.size() = %u\n", wallet->TotalKeyPoolSize());
        wallet->LogWithWalletName("mapWallet.size() = %u\n", wallet->mapWallet.size());
        wallet->LogWithWalletName("m_address_book.size() = %u\n", wallet->m_address_book.size());
        return wallet;
    } catch (...) {
        wallet->m_chain_subscription.reset();
        throw;
    }
}

// Raises the wallet's version, 0 standing for the latest. The old version is read before anything
// changes, because the managers need it to tell which steps they still have to take.
bool CWallet::UpgradeToVersion(int version, bilingual_str& error) {
    // An atomic: no lock needed to read it.
    const int previous_version = m_wallet_version;
    if (version == 0) {
        LogWithWalletName("Performing wallet upgrade to %i\n", FEATURE_LATEST);
        version = FEATURE_LATEST;
    } else {
        LogWithWalletName("Allowing wallet upgrade up to %i\n", version);
    }
    // Asking for the present version passes this test, and the managers are still called with it.
    if (version < previous_version) {
        error = _("Cannot downgrade wallet");
        return false;
    }
    LOCK(cs_wallet);
    // Refuses targets from FEATURE_HD_SPLIT up to, but not including, FEATURE_PRESPLIT_POOL for a
    // wallet without the split. Going to FEATURE_PRESPLIT_POOL or beyond is allowed, as is a
    // target below the split.
    if (!CanSupportFeature(FEATURE_HD_SPLIT) && version >= FEATURE_HD_SPLIT &&
        version < FEATURE_PRESPLIT_POOL) {
        error = _(
            "Cannot upgrade a non HD split wallet without upgrading to support pre split keypool. "
            "Please use version 169900 or no version specified.");
        return false;
    }
    // The requested number need not be a known feature level, so it is mapped to one first; the
    // managers below still get the number as requested.
    RaiseMinVersion(static_cast<WalletFeature>(ClosestWalletFeature(version)), nullptr);
    for (ScriptPubKeyMan* manager : CollectAllKeyManagers()) {
        // The first failure ends the upgrade, with error left as that manager set it.
        if (!manager->Upgrade(previous_version, version, error)) return false;
    }
    return true;
}
