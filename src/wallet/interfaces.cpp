// The GUI's object over one wallet: thin adapters that take cs_wallet where
// a consistent picture needs it, call one wallet operation and hand back
// plain copies.
#include <interfaces/wallet.h>
#include <psbt.h>
#include <sync.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/txassembler.h>
#include <wallet/txrecord.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <deque>
#include <variant>

namespace interfaces {
namespace {

// Translates between a CWallet and the value structures of the GUI's interface. Helpers turn
// transactions, outputs and balances into copies; most of them expect cs_wallet to be held
// already, and WalletImpl's methods take it before calling them. Methods that poll use TRY_LOCK
// and report a busy wallet instead of waiting. Sending takes two calls: a build files its new MWEB
// coins under the txid, and the commit of that transaction takes them out again and hands them to
// the wallet. The lock order is cs_wallet first, then m_built_mutex.
WalletOutputInfo MakeWalletOutputInfo(const CWallet& wallet, const CWalletTx& wtx,
                                      const TxOutputRef& output) REQUIRES(wallet.cs_wallet) {
    WalletOutputInfo info;
    info.output = output;
    info.output_ref = output.m_ref;
    info.time = wtx.GetEffectiveTime();
    info.depth = wtx.GetConfirmationDepth();
    info.is_spent = wallet.IsOutputSpent(output.m_ref);
    // An MWEB output carries no readable amount or script here, so both come from the wallet's own
    // coin record. When no coin is found, amount and address keep their defaults while time, depth
    // and spent state are still filled in.
    if (output.IsMWEB()) {
        mw::Coin coin;
        if (wallet.FindMWEBCoin(output.AsMwebHash(), coin)) {
            info.amount = static_cast<CAmount>(coin.amount);
            StealthAddress address;
            // The address is derived separately from the amount: if derivation fails, the amount
            // stays valid and the address stays unset.
            if (wallet.m_mweb_wallet->GetCoinAddress(coin, address)) info.address = address;
        }
    } else {
        info.address = output.GetScript();
        info.amount = output.AsTxOut().nValue;
    }
    return info;
}

// Builds lists that are matched by position: input_ownership[i] speaks of inputs[i], and
// output_ownership[i] and output_address_ownership[i] speak of outputs[i]. Anything that adds to
// one of them must add to its partners.
WalletTxSummary MakeWalletTxSummary(const CWallet& wallet, const CWalletTx& wtx) {
    // This helper locks for itself, unlike its neighbours. txDetails already holds cs_wallet when
    // it calls, so the lock is taken a second time by the same thread.
    LOCK(wallet.cs_wallet);
    WalletTxSummary summary;
    summary.tx = wtx.tx;
    summary.credit = wtx.GetCachedCredit(Ownership::ALL);
    summary.debit = wtx.GetCachedDebit(Ownership::ALL);
    summary.change = wtx.GetChangeTotal();
    summary.fee = wtx.GetFeePaid(Ownership::ALL);
    summary.time = wtx.GetEffectiveTime();
    summary.value_map = wtx.mapValue;
    summary.is_coinbase = wtx.tx->IsCoinBase();
    summary.is_hogex = wtx.tx->m_isHogEx;
    summary.id = wtx.GetHash();
    summary.inputs = wtx.ListInputs();
    for (const TxInputRef& input : summary.inputs) {
        summary.input_ownership.push_back(wallet.IsMineInput(input));
    }
    // The skip comes before the three push_backs, which keeps the lists aligned but means that
    // positions are not vout indexes. With three transparent outputs of which the second is a
    // peg-in, outputs[1] is the third.
    for (const TxOutputRef& output : wtx.ListOutputs()) {
        // A peg-in output moves value into the extension block: the GUI
        // shows the coin it makes there instead.
        if (!output.IsMWEB() && output.GetScript().IsPegInScript()) continue;
        summary.output_ownership.push_back(wallet.IsMineOutput(output));
        CTxDestination dest;
        // Ownership of the output and of its address are asked separately. An output from which no
        // destination can be drawn counts as NO for the address, whatever the output's own answer
        // was.
        summary.output_address_ownership.push_back(wallet.GetOutputDestination(output, dest)
                                                       ? wallet.IsMineForDestination(dest)
                                                       : Ownership::NO);
        summary.outputs.push_back(MakeWalletOutputInfo(wallet, wtx, output));
    }
    // Without an extension-block part pegouts stays empty and the loop below adds nothing.
    if (wtx.tx->m_mwebTx) summary.pegouts = wtx.tx->m_mwebTx->GetBody().CollectPegOuts();
    for (const PegOutCoin& pegout : summary.pegouts) {
        const std::vector<uint8_t>& script = pegout.GetScriptPubKey();
        // A peg-out holds its script as raw bytes, so it is rebuilt as a CScript before the wallet
        // can be asked whether it owns it. The answers are in the order of pegouts.
        summary.pegout_ownership.push_back(
            wallet.IsMineForScript(ScriptOrStealth(CScript(script.begin(), script.end()))));
    }
    return summary;
}

WalletBalances MakeWalletBalances(const CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    // Uses the same arguments as spendableBalance, so the trusted figure here and the one returned
    // there are computed alike.
    const WalletBalanceTotals totals = wallet.ComputeBalances(0, true);
    WalletBalances balances;
    balances.trusted = totals.own_trusted;
    balances.pending = totals.own_pending;
    balances.immature = totals.own_immature;
    const LegacyScriptPubKeyMan* legacy = wallet.GetLegacyKeyManager();
    // A wallet without a legacy key manager has no watch-only part. The watch figures are then
    // left at their defaults, so has_watch_only should be read before them.
    balances.has_watch_only = legacy != nullptr && legacy->HasWatchOnlyScripts();
    if (balances.has_watch_only) {
        balances.watch_trusted = totals.watch_trusted;
        balances.watch_pending = totals.watch_pending;
        balances.watch_immature = totals.watch_immature;
    }
    return balances;
}

// Before its first block a wallet counts from the genesis block.
int ProcessedHeight(const CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    // A negative height is reported as 0; a height of 120 is returned unchanged.
    return std::max(0, wallet.m_last_block_processed_height);
}

// The lister reads the wallet's records; clang cannot tie its wallet to the
// one the caller locked, so the contract is stated here.
std::vector<TxRecord> ListAllTxRecords(const CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    return TxRecordLister(&wallet).ListAll(Ownership::ALL);
}

// Shares ownership of the CWallet, so the wallet object stays alive as long as the GUI holds this
// one. The only state added here is the short queue of built coins; everything else is read from
// the wallet at each call. Methods without a LOCK leave locking to the wallet function they call.
class WalletImpl final : public Wallet {
public:
    explicit WalletImpl(std::shared_ptr<CWallet> wallet) : m_wallet(std::move(wallet)) {}

    bool encryptWithPassphrase(const SecurePassphrase& passphrase) override {
        return m_wallet->EncryptWithPassphrase(passphrase);
    }
    bool hasEncryption() override { return m_wallet->HasMasterKeys(); }
    bool relock() override { return m_wallet->LockWallet(); }
    bool unlockWithPassphrase(const SecurePassphrase& passphrase) override {
        return m_wallet->UnlockWithPassphrase(passphrase, false);
    }
    bool lockedNow() override { return m_wallet->IsKeyMaterialLocked(); }
    bool replacePassphrase(const SecurePassphrase& old_passphrase,
                           const SecurePassphrase& new_passphrase) override {
        return m_wallet->ChangePassphrase(old_passphrase, new_passphrase);
    }
    // Only raises the flag and returns at once; it does not wait for a running rescan to end.
    void requestRescanAbort() override { m_wallet->m_abort_rescan = true; }
    bool backupToFile(const std::string& path) override {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->BackupDatabaseTo(path);
    }
    std::string walletDisplayName() override { return m_wallet->GetName(); }

    bool newReceiveDestination(OutputType type, const std::string& label, CTxDestination& dest,
                               std::string& error) override {
        return m_wallet->NewReceivingDestination(type, label, dest, error);
    }
    // Reserves a bech32 address whatever defaultAddressType says. The reservation is made from a
    // raw wallet pointer, so it should not outlive the wallet. It becomes permanent when
    // commitBuiltTransaction calls Keep on it; if reserving fails the caller gets null.
    std::shared_ptr<ReserveDestination> reserveKeypoolDestination(CTxDestination& dest) override {
        auto reservation = std::make_shared<ReserveDestination>(m_wallet.get(), OutputType::BECH32);
        if (!reservation->Reserve(dest, false)) return nullptr;
        return reservation;
    }
    bool pubKeyForScript(const CScript& script, const KeyId& key_id, CPubKey& pubkey) override {
        LOCK(m_wallet->cs_wallet);
        const std::unique_ptr<SigningProvider> provider =
            m_wallet->CollectSolvingData(ScriptOrStealth(script));
        // False covers two cases: the wallet has no solving data for the script, or it has some
        // that does not include key_id.
        return provider && provider->LookupPubKey(key_id, pubkey);
    }
    MessageSignResult signMessageText(const std::string& message, const PKHash& pkhash,
                                      std::string& signature) override {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->SignMessageWithKey(message, pkhash, signature);
    }
    bool canSpendDestination(const CTxDestination& dest) override {
        return OwnershipMatches(m_wallet->IsMineForDestination(dest), Ownership::SPENDABLE);
    }
    bool holdsWatchOnly() override {
        LOCK(m_wallet->cs_wallet);
        const LegacyScriptPubKeyMan* legacy = m_wallet->GetLegacyKeyManager();
        return legacy != nullptr && legacy->HasWatchOnlyScripts();
    }

    bool storeAddressBookEntry(const CTxDestination& dest, const std::string& label,
                               const std::string& purpose) override {
        return m_wallet->SetAddressBookEntry(dest, label, purpose);
    }
    bool removeAddressBookEntry(const CTxDestination& dest) override {
        return m_wallet->DelAddressBook(dest);
    }
    // Each out pointer may be null when the caller does not want that value, and ownership is
    // worked out only on request. On false none of them has been written.
    bool lookupAddressEntry(const CTxDestination& dest, std::string* label, Ownership* ownership,
                            std::string* purpose) override {
        LOCK(m_wallet->cs_wallet);
        const auto it = m_wallet->m_address_book.find(dest);
        // Change destinations can have entries in the address book too; they are treated as not
        // found, in line with the two listings below.
        if (it == m_wallet->m_address_book.end() || it->second.is_change) return false;
        if (label) *label = it->second.label;
        if (ownership) *ownership = m_wallet->IsMineForDestination(dest);
        if (purpose) *purpose = it->second.purpose;
        return true;
    }
    std::vector<AddressBookRow> listAddressBook() override {
        LOCK(m_wallet->cs_wallet);
        std::vector<AddressBookRow> rows;
        for (const auto& [dest, entry] : m_wallet->m_address_book) {
            if (entry.is_change) continue;
            rows.push_back(
                {dest, m_wallet->IsMineForDestination(dest), entry.label, entry.purpose});
        }
        return rows;
    }
    // Both callbacks run with cs_wallet held. They must not wait for another thread that needs the
    // wallet, and must not add or remove address book entries while the loop walks the map.
    void visitAddressBook(const std::function<void(size_t count)>& expect,
                          const AddressBookVisitor& visit) override {
        LOCK(m_wallet->cs_wallet);
        // The count includes change entries, which are then skipped, so it is an upper bound: 10
        // entries of which 3 are change give expect(10) and 7 visits.
        expect(m_wallet->m_address_book.size());
        for (const auto& [dest, entry] : m_wallet->m_address_book) {
            if (entry.is_change) continue;
            visit(dest, m_wallet->IsMineForDestination(dest), entry.label, entry.purpose);
        }
    }
    bool outputDestination(const TxOutputRef& output, CTxDestination& dest) override {
        // Outer lock: holds the coin look-up and its address derivation
        // (FindCoin and GetStealthAddress each take cs_wallet) together.
        LOCK(m_wallet->cs_wallet);
        return m_wallet->GetOutputDestination(output, dest);
    }
    bool storeDestData(const CTxDestination& dest, const std::string& key,
                       const std::string& value) override {
        LOCK(m_wallet->cs_wallet);
        // The batch is declared after the lock and so is destroyed before the lock is released,
        // keeping the database write inside the locked section. removeDestData relies on the same
        // order.
        WalletRecordBatch batch(m_wallet->Database(), true);
        return m_wallet->StoreDestData(batch, dest, key, value);
    }
    bool removeDestData(const CTxDestination& dest, const std::string& key) override {
        LOCK(m_wallet->cs_wallet);
        WalletRecordBatch batch(m_wallet->Database(), true);
        return m_wallet->RemoveDestData(batch, dest, key);
    }
    std::vector<std::string> destDataWithPrefix(const std::string& prefix) override {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->ListDestDataValues(prefix);
    }
    std::vector<std::string> destDataKeysWithPrefix(const std::string& prefix) override {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->ListDestDataKeys(prefix);
    }

    bool findMwebCoin(const mw::Hash& output_id, mw::Coin& coin) override {
        return m_wallet->FindMWEBCoin(output_id, coin);
    }
    void lockOutput(const OutputRef& ref) override {
        LOCK(m_wallet->cs_wallet);
        m_wallet->LockOutput(ref);
    }
    void unlockOutput(const OutputRef& ref) override {
        LOCK(m_wallet->cs_wallet);
        m_wallet->UnlockOutput(ref);
    }
    bool outputIsLocked(const OutputRef& ref) override {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->IsOutputLocked(ref);
    }
    void lockedOutputs(std::vector<OutputRef>& refs) override {
        LOCK(m_wallet->cs_wallet);
        m_wallet->ListLockedOutputs(refs);
    }

    // On failure returns null, with the cause in fail_reason, and keeps no coins. The fee estimate
    // details are gathered because the call needs somewhere to put them, and are then dropped.
    CTransactionRef buildTransaction(const std::vector<TxRecipient>& recipients,
                                     const CoinControlSettings& coin_control, bool sign,
                                     int& change_position, CAmount& fee,
                                     bilingual_str& fail_reason) override REQUIRES(!m_built_mutex) {
        // Outer lock: holds the build (CreateTransactionBothWays takes
        // cs_wallet itself) and the keeping of its new coins together, so that
        // a commit, which takes them under cs_wallet, finds both or neither;
        // m_built_mutex comes after it, as it declares.
        LOCK(m_wallet->cs_wallet);
        FeeEstimateInfo fee_calc;
        CTransactionRef tx;
        std::vector<mw::Coin> mweb_coins;
        if (!m_wallet->CreateTransactionBothWays(recipients, tx, fee, change_position, fail_reason,
                                                 coin_control, fee_calc, sign, &mweb_coins)) {
            return nullptr;
        }
        // Filed under the txid, so the commit finds these coins only if it is given a transaction
        // with that same hash. A build that made no MWEB coins leaves no entry and does not push
        // an older one out of the queue.
        if (!mweb_coins.empty()) KeepBuiltCoins(tx->GetHash(), std::move(mweb_coins));
        return tx;
    }
    CommitResult commitBuiltTransaction(
        CTransactionRef tx, WalletValueMap value_map, WalletOrderForm order_form,
        const std::vector<ReserveDestination*>& reservations) override REQUIRES(!m_built_mutex) {
        // Outer lock: holds the kept keys (Keep) and the committed record
        // (CommitTransactionWithResult), each taking cs_wallet itself,
        // together: other wallet users see both or neither. m_built_mutex
        // comes after it, as it declares.
        LOCK(m_wallet->cs_wallet);
        // Every pointer in the list is dereferenced, so the caller must not pass null entries. The
        // addresses are kept before the commit's outcome is known.
        for (ReserveDestination* reservation : reservations) reservation->Keep();
        // Must come before the next statement, which moves tx away and would leave nothing to
        // hash. The result is empty when the build kept no coins, when the entry has been pushed
        // out, or when the same transaction was committed before.
        const std::vector<mw::Coin> mweb_coins = TakeBuiltCoins(tx->GetHash());
        return m_wallet->CommitTransactionWithResult(std::move(tx), std::move(value_map),
                                                     std::move(order_form), mweb_coins);
    }
    bool abandonAllowed(const uint256& txid) override { return m_wallet->CanAbandonTx(txid); }
    bool abandonTx(const uint256& txid) override { return m_wallet->AbandonWalletTx(txid); }
    bool feeBumpAllowed(const uint256& txid) override {
        return CanBumpFeeOfTransaction(*m_wallet, txid);
    }
    // The first of three steps on one mtx: build fills it, signFeeBump signs it, commitFeeBump
    // sends it. The detailed result is reduced to true or false, so the reasons for a failure are
    // in errors alone.
    bool buildFeeBump(const uint256& txid, const CoinControlSettings& coin_control,
                      std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                      CMutableTransaction& mtx) override {
        return CreateFeeBumpTransaction(*m_wallet, txid, coin_control, errors, old_fee, new_fee,
                                        mtx) == FeeBumpResult::OK;
    }
    bool signFeeBump(CMutableTransaction& mtx) override {
        return SignFeeBumpTransaction(*m_wallet, mtx);
    }
    // mtx is handed over by move; the caller should treat it as used up even when the result is
    // false.
    bool commitFeeBump(const uint256& txid, CMutableTransaction&& mtx,
                       std::vector<bilingual_str>& errors, uint256& bumped_txid) override {
        return CommitFeeBumpTransaction(*m_wallet, txid, std::move(mtx), errors, bumped_txid) ==
               FeeBumpResult::OK;
    }
    bool rebroadcastAllowed(const uint256& txid) override {
        return m_wallet->CanRebroadcastTx(txid);
    }
    bool rebroadcastTx(const uint256& txid) override {
        return m_wallet->RebroadcastTransaction(txid);
    }

    // Returns the transaction's shared reference, not the wallet's record: the reference stays
    // valid after the lock is released, which the wtx pointer need not.
    CTransactionRef findTransaction(const uint256& txid) override {
        LOCK(m_wallet->cs_wallet);
        const CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        return wtx != nullptr ? wtx->tx : nullptr;
    }
    std::vector<TxRecord> walletTxRecord(const uint256& txid) override {
        LOCK(m_wallet->cs_wallet);
        const CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        if (wtx == nullptr) return {};
        return TxRecordLister(m_wallet.get()).List(*wtx, Ownership::ALL);
    }
    std::vector<TxRecord> allWalletTxRecords() override {
        LOCK(m_wallet->cs_wallet);
        return ListAllTxRecords(*m_wallet);
    }
    // A record belongs to the wallet it was listed from, so one from another wallet is turned away
    // by comparing pointers. False also comes back for a null tip, before the record is touched.
    bool updateTxRecordStatus(TxRecord& record, const uint256& tip_hash) override {
        if (record.m_pWallet != m_wallet.get() || tip_hash.IsNull()) return false;
        return record.UpdateStatusIfNeeded(tip_hash);
    }
    bool updateTxRecordStatuses(const std::vector<TxRecord*>& records,
                                const uint256& tip_hash) override {
        if (tip_hash.IsNull()) return false;
        bool locked = false;
        // The result is the flag the call sets through its last argument, not word of whether a
        // status changed. It starts as false, so a false return means either a null tip or that
        // the flag was never raised.
        UpdateTxRecordStatuses(*m_wallet, records, tip_hash, &locked);
        return locked;
    }
    std::vector<WalletTxRecordKey> txRecordKeys(const std::vector<TxRecord>& records) override {
        // Sized up front so that keys[i] always belongs to records[i]. If the second of three
        // records has no transaction hash, keys[1] stays as constructed and keys[2] is still the
        // third record's.
        std::vector<WalletTxRecordKey> keys(records.size());
        LOCK(m_wallet->cs_wallet);
        for (size_t i = 0; i < records.size(); ++i) {
            const std::optional<uint256> id = RecordTxHash(*m_wallet, records[i]);
            if (!id) continue;
            keys[i].id = *id;
            keys[i].time = RecordTxTime(*m_wallet, records[i]).value_or(0);
        }
        return keys;
    }
    std::string txRecordComponentText(const TxRecord& record) override {
        if (record.m_pWallet != m_wallet.get()) return {};
        return record.FormatComponentIndex();
    }
    // False means only that the wallet was busy, and both lists are then untouched so the caller
    // can try again. True with empty lists means the wallet does not know the txid.
    bool tryWalletTxRecord(const uint256& txid, std::vector<TxRecord>& records,
                           std::vector<WalletTxRecordKey>& keys) override {
        TRY_LOCK(m_wallet->cs_wallet, locked);
        if (!locked) return false;
        records.clear();
        keys.clear();
        const CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        if (wtx == nullptr) return true;
        records = TxRecordLister(m_wallet.get()).List(*wtx, Ownership::ALL);
        for (const TxRecord& record : records) {
            // A missing hash or time is replaced by a null hash or 0 instead of being skipped, so
            // keys stays as long as records and matches it by position.
            keys.push_back({RecordTxHash(*m_wallet, record).value_or(uint256()),
                            RecordTxTime(*m_wallet, record).value_or(0)});
        }
        return true;
    }
    std::string txRecordDebugText(const TxRecord& record) override {
        // The pointer comparison needs no wallet data, so a foreign record is answered without
        // taking the lock.
        if (record.m_pWallet != m_wallet.get()) return {};
        LOCK(m_wallet->cs_wallet);
        return DescribeRecordTransaction(*m_wallet, record).value_or("");
    }
    WalletTxSummary txDetails(const uint256& txid, WalletTxState& state,
                              WalletOrderForm& order_form, bool& in_mempool,
                              int& block_count) override {
        LOCK(m_wallet->cs_wallet);
        const CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        // For an unknown txid the summary is empty and none of the out parameters is written.
        // Callers should set them beforehand, or test the summary's tx before reading them.
        if (wtx == nullptr) return {};
        block_count = ProcessedHeight(*m_wallet);
        in_mempool = wtx->InMempool();
        order_form = wtx->vOrderForm;
        // Only heights above 0 are passed on: 150 stays 150, while 0 and negative heights become
        // NOT_IN_BLOCK_HEIGHT.
        state.block_height = wtx->m_confirm.block_height > 0 ? wtx->m_confirm.block_height
                                                             : WalletTxState::NOT_IN_BLOCK_HEIGHT;
        state.blocks_to_maturity = wtx->BlocksUntilMature();
        state.depth = wtx->GetConfirmationDepth();
        state.time_received = wtx->m_time_received;
        state.lock_time = wtx->tx->nLockTime;
        state.is_final = m_wallet->chain().IsFinalTransaction(*wtx->tx);
        state.is_trusted = wtx->IsTrustedToSpend();
        state.is_abandoned = wtx->IsAbandoned();
        state.is_coinbase = wtx->tx->IsCoinBase();
        state.is_hogex = wtx->tx->m_isHogEx;
        // Depends on the depth set above. A depth of 0 (unconfirmed) and a negative one
        // (conflicted) both give false.
        state.is_in_main_chain = state.depth > 0;
        return MakeWalletTxSummary(*m_wallet, *wtx);
    }
    TxErrorCode completePsbt(int sighash_type, bool sign, bool bip32derivs, PartiallySignedTx& psbt,
                             bool& complete, int* n_signed) override {
        // The wallet takes these arguments in a different order from the interface. The int and
        // the bools convert to each other silently, so a mix-up here would still compile.
        return m_wallet->CompletePSBT(psbt, complete, sighash_type, sign, bip32derivs, n_signed);
    }

    WalletBalances balanceSummary() override {
        LOCK(m_wallet->cs_wallet);
        return MakeWalletBalances(*m_wallet);
    }
    // Lets a caller poll without stalling behind a long wallet operation. When the lock is busy,
    // it returns false and writes neither argument.
    bool tryBalanceSummary(WalletBalances& balances, uint256& block_hash) override {
        TRY_LOCK(m_wallet->cs_wallet, locked);
        if (!locked) return false;
        // Read under the same lock as the balances, so the figures belong to this block and the
        // caller can use the hash to tell whether they are out of date.
        block_hash = m_wallet->m_last_block_processed;
        balances = MakeWalletBalances(*m_wallet);
        return true;
    }
    CAmount spendableBalance() override { return m_wallet->ComputeBalances(0, true).own_trusted; }
    CAmount availableBalanceFor(const CoinControlSettings& coin_control) override {
        return m_wallet->GetAvailableBalanceFor(&coin_control);
    }
    Ownership inputOwnership(const TxInputRef& input) override {
        return m_wallet->IsMineInput(input);
    }
    Ownership outputOwnership(const TxOutputRef& output) override {
        return m_wallet->IsMineOutput(output);
    }
    CAmount outputCredit(const TxOutputRef& output) override {
        return m_wallet->GetOutputValue(output);
    }
    CAmount inputDebit(const TxInputRef& input, Ownership filter) override {
        return m_wallet->GetInputDebitValue(input, filter);
    }
    CAmount outputCreditChecked(const TxOutputRef& output, Ownership filter) override {
        // Outer lock: holds GetCredit's value and ownership look-ups (each
        // takes cs_wallet) together.
        LOCK(m_wallet->cs_wallet);
        return m_wallet->GetCredit(output, filter);
    }
    bool outputIsChange(const TxOutputRef& output) override {
        // Outer lock: holds IsChangeOutput's ownership and address-book
        // look-ups (each takes cs_wallet) together.
        LOCK(m_wallet->cs_wallet);
        return m_wallet->IsChangeOutput(output);
    }
    WalletCoinsByAddress coinsByAddress() override {
        LOCK(m_wallet->cs_wallet);
        WalletCoinsByAddress listing;
        // The wallet has already grouped the outputs by destination; this loop only turns each one
        // into a WalletOutputInfo and leaves the grouping as it is.
        for (const auto& [dest, outputs] : m_wallet->ListOutputsByAddress()) {
            auto& coins = listing[dest];
            for (const SpendableOutput& output : outputs) {
                WalletOutputInfo info;
                const CWalletTx* wtx = nullptr;
                // The two branches must fill the same fields and both set wtx, which is
                // dereferenced after them. Depth is taken from the listing in both cases and is
                // not computed again.
                if (const MWOutput* coin = std::get_if<MWOutput>(&output)) {
                    info.output = TxOutputRef(coin->coin().output_id);
                    info.address = coin->address();
                    info.amount = static_cast<CAmount>(coin->coin().amount);
                    info.depth = coin->depth;
                    wtx = coin->wtx;
                } else {
                    const COutput& out = std::get<COutput>(output);
                    // at() checks the index, so a listing that did not match its transaction would
                    // throw instead of reading past the outputs.
                    const CTxOut& txout = out.wtx->tx->vout.at(out.index);
                    info.output = TxOutputRef(
                        COutPoint(out.wtx->GetHash(), static_cast<uint32_t>(out.index)), txout);
                    info.address = txout.scriptPubKey;
                    info.amount = txout.nValue;
                    info.depth = out.depth;
                    wtx = out.wtx;
                }
                info.time = wtx->GetEffectiveTime();
                info.output_ref = OutputRefOf(output);
                // Asked of the wallet afresh for both kinds of output, by the same reference the
                // entry is stored under.
                info.is_spent = m_wallet->IsOutputSpent(info.output_ref);
                coins.emplace_back(info.output_ref, std::move(info));
            }
        }
        return listing;
    }
    // The answer has one entry per reference, in the same order. For three references of which the
    // second is unknown, infos[1] is a default entry and infos[2] still describes the third.
    std::vector<WalletOutputInfo> coinsForOutputs(const std::vector<OutputRef>& refs) override {
        LOCK(m_wallet->cs_wallet);
        std::vector<WalletOutputInfo> infos;
        infos.reserve(refs.size());
        for (const OutputRef& ref : refs) {
            // The blank entry is added before any look-up, so that continue leaves a placeholder
            // and later positions do not shift.
            infos.emplace_back();
            const CWalletTx* wtx = nullptr;
            if (const mw::Hash* output_id = std::get_if<mw::Hash>(&ref)) {
                wtx = m_wallet->FindOutputTx(TxOutputRef(*output_id));
            } else {
                // A transparent reference past its transaction's outputs
                // names nothing the wallet holds.
                const COutPoint& outpoint = std::get<COutPoint>(ref);
                wtx = m_wallet->FindWalletTx(outpoint.hash);
                if (wtx != nullptr && outpoint.n >= wtx->tx->vout.size()) wtx = nullptr;
            }
            // A negative depth marks a transaction that conflicts with the chain, and its outputs
            // are left blank. Depth 0 passes, so unconfirmed coins are reported.
            if (wtx == nullptr || wtx->GetConfirmationDepth() < 0) continue;
            // Relies on the range check above: OutputFor is reached only with a transparent index
            // that lies within vout.
            infos.back() = MakeWalletOutputInfo(*m_wallet, *wtx, wtx->tx->OutputFor(ref));
        }
        return infos;
    }

    CAmount requiredFee(uint32_t bytes, uint64_t mweb_weight) override {
        return RequiredFeeForSize(*m_wallet, bytes, mweb_weight);
    }
    CAmount minimumFee(uint32_t bytes, uint64_t mweb_weight,
                       const CoinControlSettings& coin_control, int* returned_target,
                       int* reason) override {
        FeeEstimateInfo fee_calc;
        const CAmount fee =
            MinimumFeeForSize(*m_wallet, bytes, mweb_weight, coin_control, &fee_calc);
        // Both out pointers are optional. The reason is passed as a plain int, so callers have to
        // map it back to the fee reason enumeration themselves.
        if (returned_target) *returned_target = fee_calc.returnedTarget;
        if (reason) *reason = static_cast<int>(fee_calc.reason);
        return fee;
    }
    unsigned int confirmTarget() override { return m_wallet->m_confirm_target_blocks; }
    bool allKeysHD() override {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->AllKeyManagersHD();
    }
    bool canProvideAddresses() override { return m_wallet->CanProvideAddresses(false); }
    bool privateKeysOff() override {
        return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    }
    OutputType defaultAddressType() override { return m_wallet->m_receive_address_type; }
    CAmount maxTxFeeSetting() override { return m_wallet->m_max_tx_fee; }
    bool unloadFromNode() override {
        // The call wants somewhere to put its warnings; they are not passed on, and the caller
        // learns only whether the wallet was detached.
        std::vector<bilingual_str> warnings;
        return DetachLoadedWallet(m_wallet, false, warnings);
    }
    bool hasLegacyKeyManager() override {
        LOCK(m_wallet->cs_wallet);
        return m_wallet->FindLegacyKeyManager();
    }
    bool mwebStealthAddress(StealthAddress& address) override {
        return m_wallet->m_mweb_wallet->GetStealthAddress(1, address);
    }

    std::unique_ptr<Handler> handleUnloadRequest(std::function<void()> fn) override {
        return NewConnectionHandler(m_wallet->NotifyUnload.connect(std::move(fn)));
    }
    std::unique_ptr<Handler> handleProgressUpdate(
        std::function<void(const std::string& title, int percent)> fn) override {
        return NewConnectionHandler(m_wallet->NotifyProgressUpdate.connect(std::move(fn)));
    }
    std::unique_ptr<Handler> handleStatusChanged(std::function<void()> fn) override {
        // The signal also passes the CWallet pointer, which the lambda drops so that GUI callbacks
        // never receive it. The address book and transaction handlers below do the same, while
        // callbacks whose signature already fits the signal are connected directly.
        return NewConnectionHandler(
            m_wallet->NotifyStatusChanged.connect([fn = std::move(fn)](CWallet*) { fn(); }));
    }
    std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) override {
        return NewConnectionHandler(m_wallet->NotifyAddressBookChanged.connect(
            [fn = std::move(fn)](CWallet*, const CTxDestination& dest, const std::string& label,
                                 bool is_mine, const std::string& purpose, ChangeType status) {
                fn(dest, label, is_mine, purpose, status);
            }));
    }
    std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) override {
        return NewConnectionHandler(m_wallet->NotifyTransactionChanged.connect(
            [fn = std::move(fn)](CWallet*, const uint256& txid, ChangeType status) {
                fn(txid, status);
            }));
    }
    std::unique_ptr<Handler> handleWatchOnlyToggle(
        std::function<void(bool has_watch_only)> fn) override {
        return NewConnectionHandler(m_wallet->NotifyWatchOnlyToggle.connect(std::move(fn)));
    }
    std::unique_ptr<Handler> handleAddressAvailabilityChanged(std::function<void()> fn) override {
        return NewConnectionHandler(
            m_wallet->NotifyAddressAvailabilityChanged.connect(std::move(fn)));
    }

    // Hands out a pointer without ownership: it is good only while this object or another shared
    // owner keeps the wallet alive.
    CWallet* walletObject() override { return m_wallet.get(); }

private:
    // The MWEB coin records a build made are stored only when its
    // transaction is committed; the GUI builds, shows the fee, then
    // commits what it built, so the last few builds are enough.
    static constexpr size_t KEPT_BUILDS = 8;
    // Called with cs_wallet held, from buildTransaction. Taking m_built_mutex first anywhere and
    // cs_wallet after it would reverse the order and could deadlock.
    void KeepBuiltCoins(const uint256& txid, std::vector<mw::Coin> coins) REQUIRES(!m_built_mutex) {
        LOCK(m_built_mutex);
        m_built_coins.emplace_back(txid, std::move(coins));
        // One entry is added per call, so dropping one is enough to keep the limit. With 8 kept, a
        // ninth build pushes out the first, and committing that first transaction would then pass
        // no coins.
        if (m_built_coins.size() > KEPT_BUILDS) m_built_coins.pop_front();
    }
    // Takes the coins out as well as returning them, so each kept build is used at most once. An
    // unknown txid gives an empty list, which is the normal case for a transaction without new
    // MWEB coins.
    std::vector<mw::Coin> TakeBuiltCoins(const uint256& txid) REQUIRES(!m_built_mutex) {
        LOCK(m_built_mutex);
        const auto it = std::find_if(m_built_coins.begin(), m_built_coins.end(),
                                     [&](const auto& built) { return built.first == txid; });
        if (it == m_built_coins.end()) return {};
        // Moved out before the erase, since erasing destroys the entry and leaves the iterator
        // invalid.
        std::vector<mw::Coin> coins = std::move(it->second);
        m_built_coins.erase(it);
        return coins;
    }

    // Must not be null: the methods dereference it without a test.
    std::shared_ptr<CWallet> m_wallet;
    // Taken under the wallet's lock.
    Mutex m_built_mutex ACQUIRED_AFTER(m_wallet->cs_wallet);
    // Oldest build at the front, newest at the back, with no more than KEPT_BUILDS entries once
    // KeepBuiltCoins returns. It lives in memory only, so builds not yet committed are forgotten
    // when this object is destroyed.
    std::deque<std::pair<uint256, std::vector<mw::Coin>>> m_built_coins GUARDED_BY(m_built_mutex);
};

}  // namespace
}  // namespace interfaces

// Expects a wallet that is not null. Each call makes a separate object with its own queue of built
// coins, so a transaction should be committed through the same object that built it.
std::unique_ptr<interfaces::Wallet> MakeWalletInterface(const std::shared_ptr<CWallet>& wallet) {
    return std::make_unique<interfaces::WalletImpl>(wallet);
}
