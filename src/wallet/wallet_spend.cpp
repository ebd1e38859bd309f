// Signing with the wallet, key birth times, committing and rebroadcasting,
// and signed sizes with dummy signatures.
#include <coins.h>
#include <policy/policy.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>

#include <cassert>
#include <string>

using interfaces::FoundBlock;

namespace {

// The usual Bitcoin signature type, covering all inputs and all outputs, so no part of the
// transaction can change after signing without breaking the signature.
constexpr int SIGHASH_ALL = 1;
// Key birth times reach back this far before the block that proves them,
// block times being up to two hours off.
constexpr int64_t BLOCK_TIME_SLACK = 7200;
// Keys never seen in a block date from this many blocks below the tip.
constexpr int UNSEEN_KEY_DEPTH = 144;
// Resends fall 12 to 36 hours apart.
constexpr int64_t RESEND_MIN_DELAY = 12 * 60 * 60;
// The random part is below 86400 seconds, so a delay lies between 43200 and 129599 seconds. The
// spread keeps the wallet's resends from falling into a regular pattern.
constexpr uint64_t RESEND_SPREAD = 24 * 60 * 60;
// Only records received this long before the last tip update are resent.
constexpr int64_t RESEND_MIN_AGE = 5 * 60;

}  // namespace

// --- signing and key birth times -------------------------------------------

std::set<ScriptPubKeyMan*> CWallet::AllKeyManagers() const {
    // The set is ordered by pointer value, which differs from run to run; code that needs a stable
    // order walks m_all_spk_managers instead. The pointers stay owned by that map.
    std::set<ScriptPubKeyMan*> managers;
    for (const auto& [id, manager] : m_all_spk_managers) managers.insert(manager.get());
    return managers;
}

// Collects every manager able to solve the target, not just the first. The same data object is
// passed to each, so whatever one adds is there for the next.
std::set<ScriptPubKeyMan*> CWallet::KeyManagersProvidingFor(const ScriptOrStealth& target,
                                                            SignatureWorkData& data) const {
    std::set<ScriptPubKeyMan*> managers;
    for (const auto& [id, manager] : m_all_spk_managers) {
        if (manager->CanSolve(target, data)) managers.insert(manager.get());
    }
    return managers;
}

bool CWallet::SignWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                            int sighash_type, std::map<int, std::string>& input_errors) const {
    // Manager id order: the same managers are asked in the same order every
    // time.
    for (const auto& [id, manager] : m_all_spk_managers) {
        // The first manager to report success ends the search. After a false return, the next one
        // gets the same tx and input_errors, so work already done on them carries over.
        if (manager->SignTransactionInputs(tx, coins, sighash_type, input_errors)) return true;
    }
    return false;
}

// Signs with what the wallet itself knows of the spent outputs. One input whose previous
// transaction is not in mapWallet makes it return false before any signing is tried.
bool CWallet::SignWithWalletKeys(CMutableTransaction& tx) const {
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& input : tx.vin) {
        const auto it = mapWallet.find(input.prevout.hash);
        // The index comes from the transaction to be signed and may point past the outputs of the
        // previous one, so it is checked before vout is read below.
        if (it == mapWallet.end() || input.prevout.n >= it->second.tx->vout.size()) return false;
        const CWalletTx& prev = it->second;
        // The coin carries the height and the coinbase and HogEx marks of the wallet's record, in
        // place of a lookup in the chain's coin set.
        coins[input.prevout] = Coin(prev.tx->vout[input.prevout.n], prev.m_confirm.block_height,
                                    prev.IsCoinBase(), prev.IsHogEx());
    }
    std::map<int, std::string> input_errors;
    return SignWithCoins(tx, coins, SIGHASH_ALL, input_errors);
}

TxErrorCode CWallet::CompletePSBT(PartiallySignedTx& psbt, bool& complete, int sighash_type,
                                  bool sign, bool bip32derivs, int* n_signed) const {
    // The counter is optional, and is zeroed first so that it is also defined when a manager fails
    // halfway.
    if (n_signed) *n_signed = 0;
    LOCK(cs_wallet);
    assert(psbt.tx);
    for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
        PsbtInputRecord& input = psbt.inputs.at(i);
        // Inputs already final or already carrying their previous transaction are left alone. The
        // rest are filled before the managers run, since signing needs to know the output being
        // spent; one unknown to the wallet stays empty.
        if (input.HasFinalScripts() || input.non_witness_utxo) continue;
        const auto it = mapWallet.find(psbt.tx->vin[i].prevout.hash);
        if (it != mapWallet.end()) input.non_witness_utxo = it->second.tx;
    }
    for (const auto& [id, manager] : m_all_spk_managers) {
        int signed_here = 0;
        const TxErrorCode code =
            manager->FillPsbt(psbt, sighash_type, sign, bip32derivs, &signed_here);
        // An error ends the call with complete untouched, so callers may read complete only after
        // Ok. The counter then holds the signatures of the managers that came before.
        if (code != TxErrorCode::Ok) return code;
        if (n_signed) *n_signed += signed_here;
    }
    // Starts true and is cleared by one input without final scripts. Final scripts supplied from
    // elsewhere count too, and a transaction without inputs comes out complete.
    complete = true;
    for (const PsbtInputRecord& input : psbt.inputs) complete &= input.HasFinalScripts();
    return TxErrorCode::Ok;
}

MessageSignResult CWallet::SignMessageWithKey(const std::string& message, const PKHash& pkhash,
                                              std::string& signature) const {
    const ScriptOrStealth script(DestinationToOutputScript(pkhash));
    SignatureWorkData data;
    for (const auto& [id, manager] : m_all_spk_managers) {
        if (manager->CanSolve(script, data)) {
            // The first manager that can solve the script decides the outcome: its error is
            // returned as it is, and no other manager is asked.
            return manager->SignMessageWithKey(message, pkhash, signature);
        }
    }
    return MessageSignResult::PrivateKeyNotAvailable;
}

// Dates each key by its recorded creation time or, failing that, by the earliest known block that
// paid it. Works for legacy wallets only, as the assertion shows; the result map is cleared first.
void CWallet::GetKeyBirthTimes(std::map<KeyId, int64_t>& key_birth) const {
    key_birth.clear();
    const LegacyScriptPubKeyMan* spk_man = GetLegacyKeyManager();
    assert(spk_man != nullptr);
    LOCK(spk_man->cs_KeyStore);

    for (const auto& [id, meta] : spk_man->KeyMetadata()) {
        // A creation time of 0 means unknown. Such a key gets no entry here, and that absence is
        // what puts it on the list to be dated from blocks.
        if (meta.create_time != 0) key_birth[id] = meta.create_time;
    }

    assert(m_last_block_processed_height >= 0);
    ChainPosition max_confirm;
    // The default position for keys without a known payment: tip 1000 gives 856, while tip 100
    // gives 0 instead of a negative height.
    max_confirm.block_height = m_last_block_processed_height > UNSEEN_KEY_DEPTH
                                   ? m_last_block_processed_height - UNSEEN_KEY_DEPTH
                                   : 0;
    // Fills in the hash that belongs to the default height; without it the block time lookup at
    // the end would fail for keys still at the default.
    InternalCheck(chain().findAncestorByHeight(GetLastBlockHash(), max_confirm.block_height,
                                               FoundBlock().hash(max_confirm.hashBlock)));

    // The earliest block known to pay each key without a creation time.
    std::map<KeyId, const ChainPosition*> first_block;
    for (const KeyId& id : spk_man->ListKeyIds()) {
        // The map holds pointers, not copies: at first to the local max_confirm, later perhaps to
        // positions inside mapWallet. Both outlive the map, which is gone when the function
        // returns.
        if (key_birth.count(id) == 0) first_block[id] = &max_confirm;
    }
    // With every key dated from its metadata, the walk over all wallet transactions is spared.
    if (first_block.empty()) return;

    for (const auto& [hash, wtx] : mapWallet) {
        if (!wtx.IsConfirmed()) continue;
        for (const TxOutputRef& output : wtx.ListOutputs()) {
            ScriptOrStealth target;
            if (!GetOutputRecipient(output, target)) continue;
            for (const KeyId& id : CollectKeyIdsOfScript(target, *spk_man)) {
                const auto found = first_block.find(id);
                // Only a lower height replaces the present one. With the default at 856, a payment
                // at 840 moves the key there, while one at 900 changes nothing: the birth time may
                // come out too early, which costs scanning time but misses no payment.
                if (found != first_block.end() &&
                    wtx.m_confirm.block_height < found->second->block_height) {
                    found->second = &wtx.m_confirm;
                }
            }
        }
    }

    for (const auto& entry : first_block) {
        int64_t block_time = 0;
        InternalCheck(chain().findBlock(entry.second->hashBlock, FoundBlock().time(block_time)));
        // A block time of 1000000 gives a birth time of 992800, so a block stamped a little too
        // late cannot hide an earlier payment.
        key_birth[entry.first] = block_time - BLOCK_TIME_SLACK;
    }
}

// --- commit, resubmit, resend ----------------------------------------------

bool CWallet::CommitTransaction(CTransactionRef tx, std::map<std::string, std::string> value_map,
                                std::vector<std::pair<std::string, std::string>> order_form,
                                const std::vector<mw::Coin>& mweb_coins) {
    // Success here means that the wallet holds the transaction, not that it was sent: a
    // NotBroadcast result also returns true.
    return CommitTransactionWithResult(std::move(tx), std::move(value_map), std::move(order_form),
                                       mweb_coins)
               .status != interfaces::CommitResult::Status::Refused;
}

interfaces::CommitResult CWallet::CommitTransactionWithResult(
    CTransactionRef tx, std::map<std::string, std::string> value_map,
    std::vector<std::pair<std::string, std::string>> order_form,
    const std::vector<mw::Coin>& mweb_coins) {
    using Status = interfaces::CommitResult::Status;
    // Held from the first change to the last, so no other holder of cs_wallet sees the record
    // without its coins or its spent inputs.
    LOCK(cs_wallet);
    LogWithWalletName("CommitTransaction:\n%s", tx->ToString());

    // The build's records of the outputs it made (what was sent, and to
    // whom) are kept only now that the transaction is; then change and
    // payments to the wallet in the extension block become its coins. They
    // are known before the record is added, but written only once it is: a
    // refused record (a full disk) leaves no coin of a transaction the
    // wallet does not hold.
    MWEB::Wallet::HeldWrites held_coins(*m_mweb_wallet);
    if (!mweb_coins.empty()) m_mweb_wallet->SaveCoins(mweb_coins);
    (void)m_mweb_wallet->RewindTxOutputs(*tx);

    // The id is taken from a temporary record, so it is computed exactly as the stored record
    // computes it, and it is available even if adding the record fails.
    const uint256 record_id = CWalletTx(this, tx, std::nullopt).GetHash();
    // Has to be asked before AddToWallet, after which the record would be found in either case. It
    // decides whether a failure may remove the record: one that was there before stays.
    const bool was_known = FindWalletTx(record_id) != nullptr;
    const CWalletTx* wtx =
        AddToWallet(tx, std::nullopt, ChainPosition::Unconfirmed(), [&](CWalletTx& record, bool) {
            InternalCheck(record.mapValue.empty());
            InternalCheck(record.vOrderForm.empty());
            // Moves out of the parameters captured by reference, so the values are handed over
            // once; a second run of this callback would store empty maps.
            record.mapValue = std::move(value_map);
            record.vOrderForm = std::move(order_form);
            record.m_time_is_tx_time = 1;
            record.m_from_me = true;
            return true;
        });

    // A new record the file refused leaves memory too: kept, it would show
    // its inputs spent until the next start, which would not know it.
    if (wtx == nullptr && !was_known) ForgetTxInMemory(record_id, false);

    // Runs before the refusal is returned, so it covers both outcomes: the records being spent
    // recompute their amounts from the state the wallet has now, and listeners are told.
    for (const TxInputRef& input : tx->ListInputRefs()) {
        if (CWalletTx* prev = FindSpentOutputTx(input)) {
            prev->ClearAmountCache();
            NotifyTransactionChanged(this, prev->GetHash(), ChangeType::UPDATED);
        }
    }

    // Broadcasting a spend the file does not hold would let a restart offer
    // the same coins again; its coins are forgotten with it.
    const auto refused = [&]() -> interfaces::CommitResult {
        LogWithWalletName(
            "CommitTransaction(): Error: could not write transaction %s, not "
            "broadcast\n",
            tx->GetHash().ToHex());
        return {Status::Refused, TranslateAndFormat("Error: could not write transaction %s, not "
                                                    "broadcast",
                                                    tx->GetHash().ToHex())};
    };
    // Returning here destroys held_coins without a call to Write, which is how the coins vanish
    // together with the refused record.
    if (wtx == nullptr) return refused();

    held_coins.Write();
    // Inside a hold the record and the keys the build took are not
    // committed yet: they reach the file before anyone can see the
    // transaction.
    if (!WriteHeldNow()) {
        if (!was_known) ForgetTxInMemory(record_id, false);
        return refused();
    }

    // AddToWallet returned a const pointer, but submitting sets the record's mempool mark, so the
    // mutable record is fetched by its id.
    CWalletTx& record = mapWallet.at(wtx->GetHash());
    if (!m_broadcast_enabled) {
        return {Status::NotBroadcast, _("Broadcasting transactions is disabled for this wallet")};
    }
    std::string error;
    if (!record.SubmitToMempool(error, true)) {
        LogWithWalletName("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n",
                          error);
        // The record stays in the wallet after the node's refusal, and ResendWalletTransactions
        // may submit it again later.
        return {Status::NotBroadcast,
                TranslateAndFormat("Transaction cannot be broadcast immediately, %s", error)};
    }
    return {Status::Committed, {}};
}

// Submits the record if it can still be mined. The early returns leave error empty, while a
// refusal by the node may fill it; callers use this to log only real refusals.
bool CWalletTx::SubmitToMempool(std::string& error, bool relay) {
    if (!pwallet->m_broadcast_enabled) return false;
    // Depth 0 means unconfirmed. Comparing for inequality also excludes a negative depth, by which
    // conflicted transactions are marked.
    if (IsAbandoned() || IsCoinBase() || GetConfirmationDepth() != 0) return false;
    // A record of extension-block parts alone (a coin received, a spend a
    // block made) holds no transaction to send.
    if (tx->vin.empty() && tx->vout.empty() && !tx->m_mwebTx) return false;
    pwallet->LogWithWalletName("Submitting wtx %s to mempool for relay\n", GetHash().ToHex());
    // The wallet's own fee cap goes along, so a transaction paying more than m_max_tx_fee is
    // turned away here instead of being sent.
    const bool ok = pwallet->chain().SubmitTransaction(tx, pwallet->m_max_tx_fee, relay, error);
    // Set as soon as the node accepts, without waiting for its notification. A failure leaves the
    // mark as it was.
    if (ok) m_in_mempool = true;
    return ok;
}

void CWallet::ResubmitUnconfirmedToMempool() {
    if (!m_broadcast_enabled) return;
    // Sorted by order position, so that a parent recorded earlier is submitted before the child
    // spending it; the other way round, the mempool would miss the child's inputs.
    std::map<int64_t, CWalletTx*> by_order_position;
    for (auto& [wtxid, wtx] : mapWallet) {
        assert(wtx.GetHash() == wtxid);
        if (wtx.IsCoinBase() || wtx.IsHogEx()) continue;
        if (wtx.GetConfirmationDepth() == 0 && !wtx.IsAbandoned()) {
            by_order_position.try_emplace(wtx.m_order_pos, &wtx);
        }
    }
    for (auto& [position, wtx] : by_order_position) {
        std::string error;
        // Relay is false: the aim is to fill the node's own mempool again, not to announce the
        // transactions to peers.
        if (!wtx->SubmitToMempool(error, false) && !error.empty()) {
            LogWithWalletName("Resubmitting wtx %s to the mempool failed: %s\n",
                              wtx->GetHash().ToHex(), error);
        }
    }
}

// Does for chosen records what ResubmitUnconfirmedToMempool does for the whole wallet, in the same
// order and without relay. Ids the wallet does not know are skipped silently.
void CWallet::SubmitRecordsAgain(const std::set<uint256>& ids) {
    if (ids.empty() || !m_broadcast_enabled) return;
    std::multimap<int64_t, CWalletTx*> by_order_position;
    for (const uint256& id : ids) {
        CWalletTx* wtx = FindWalletTx(id);
        if (wtx == nullptr || wtx->IsCoinBase() || wtx->IsHogEx()) continue;
        if (wtx->GetConfirmationDepth() == 0 && !wtx->IsAbandoned()) {
            by_order_position.emplace(wtx->m_order_pos, wtx);
        }
    }
    for (auto& [position, wtx] : by_order_position) {
        std::string error;
        if (!wtx->SubmitToMempool(error, false) && !error.empty()) {
            LogWithWalletName("Resubmitting wtx %s to the mempool failed: %s\n",
                              wtx->GetHash().ToHex(), error);
        }
    }
}

// Brings wallet and mempool into line in both directions: the wallet's unconfirmed transactions go
// to the node first, then the node's mempool is replayed to the wallet.
void CWallet::ResubmitAndReplayMempool() {
    LOCK(cs_wallet);
    InternalCheck(m_chain);
    if (m_chain->IsLoadingBlocks()) {
        // exchange returns the former value, so the message is logged once per wait however often
        // this is called. The flag stays set for ResubmitIfBlocksLoaded to find.
        if (!m_resubmit_waits_for_blocks.exchange(true)) {
            LogWithWalletName(
                "Unconfirmed transactions are resubmitted once the node has loaded its blocks\n");
        }
        return;
    }
    m_resubmit_waits_for_blocks = false;
    ResubmitUnconfirmedToMempool();
    m_chain->ReplayMempoolTransactions(*this);
}

// Returns true only while the resubmission is still waiting. False means either that none was
// pending or that it has just been done.
bool CWallet::ResubmitIfBlocksLoaded() {
    if (!m_resubmit_waits_for_blocks) return false;
    if (chain().IsLoadingBlocks()) return true;
    ResubmitAndReplayMempool();
    return false;
}

// Meant to be called regularly: nearly all calls return at the time check. A resubmission left
// over from start-up is handled first, as it does not depend on the resend schedule.
void CWallet::ResendWalletTransactions() {
    (void)ResubmitIfBlocksLoaded();
    if (!chain().CanBroadcastNow()) return;
    const int64_t now = CurrentTimeSeconds();
    if (now < m_next_resend_time || !m_broadcast_enabled) return;
    // Must be read before the next time is set, since 0 is the mark of a wallet that has not
    // scheduled anything yet.
    const bool first = m_next_resend_time == 0;
    m_next_resend_time =
        CurrentTimeSeconds() + RESEND_MIN_DELAY + static_cast<int64_t>(RandomBelow(RESEND_SPREAD));
    // The first call after start-up only schedules the next.
    if (first) return;

    unsigned int submitted = 0;
    {
        LOCK(cs_wallet);
        // Loaded once, so that all records are measured against the same moment even if a new tip
        // arrives during the loop.
        const int64_t tip_update_time = m_tip_update_time.load();
        for (auto& [wtxid, wtx] : mapWallet) {
            // With the last tip update at 10000, a record received at 9700 is resent and one
            // received at 9701 is skipped: it is too recent for its absence from a block to mean
            // anything.
            if (static_cast<int64_t>(wtx.m_time_received) > tip_update_time - RESEND_MIN_AGE) {
                continue;
            }
            std::string unused_error;
            // SubmitToMempool itself turns away confirmed, abandoned and coinbase records, so the
            // loop can offer it the whole map. Only accepted ones are counted.
            if (wtx.SubmitToMempool(unused_error, true)) ++submitted;
        }
    }
    if (submitted > 0) {
        LogWithWalletName("%s: resubmit %u unconfirmed transactions\n", "ResendWalletTransactions",
                          submitted);
    }
}

// Sends one transaction at the user's request, outside the resend schedule. False covers an
// unknown id, a record that is not eligible and a refusal by the node; only the refusal is logged.
bool CWallet::RebroadcastTransaction(const uint256& wtxid) {
    LOCK(cs_wallet);
    if (!m_broadcast_enabled) return false;
    const auto it = mapWallet.find(wtxid);
    if (it == mapWallet.end()) return false;
    const CWalletTx& wtx = it->second;
    if (wtx.IsAbandoned() || wtx.IsCoinBase() || wtx.IsHogEx() || wtx.GetConfirmationDepth() != 0) {
        return false;
    }
    LogWithWalletName("Submitting wtx %s to mempool for relay\n", wtxid.ToHex());
    std::string error;
    const bool ok = chain().SubmitTransaction(wtx.tx, m_max_tx_fee, true, error);
    if (!ok) {
        LogWithWalletName(
            "RebroadcastTransaction(): Transaction cannot be broadcast immediately, "
            "%s\n",
            error);
    }
    return ok;
}

// Answers from the wallet's own state and submits nothing, so true does not promise that the node
// will accept the transaction.
bool CWallet::CanRebroadcastTx(const uint256& wtxid) const {
    LOCK(cs_wallet);
    if (!m_broadcast_enabled) return false;
    const auto it = mapWallet.find(wtxid);
    return it != mapWallet.end() && !it->second.IsAbandoned() &&
           it->second.GetConfirmationDepth() == 0;
}

// --- dummy-signed sizes ----------------------------------------------------

bool CWallet::SignInputWithDummy(CTxIn& txin, const CTxOut& spent_output, bool use_max_sig) const {
    // Fills the input with a signature of realistic length but no validity, so a size can be
    // measured without private keys. It needs solving data for the script; without it the input
    // stays as it was.
    SignatureWorkData data;
    const ScriptOrStealth target(spent_output.scriptPubKey);
    const std::unique_ptr<SigningProvider> provider = CollectSolvingData(target);
    if (!provider) return false;
    // The two creators differ in the length of the dummy signature, 72 or 71 bytes. The longer one
    // suits an upper bound, for signers that do not keep their signatures to the shorter length.
    const BaseSignatureCreator& creator = use_max_sig ? DummyCreator72 : DummyCreator71;
    if (!BuildInputSignature(*provider, creator, spent_output.scriptPubKey, data)) return false;
    WriteSignatureToInput(txin, data);
    return true;
}

bool CWallet::SignInputsWithDummy(CMutableTransaction& tx, const std::vector<CTxOut>& spent_outputs,
                                  bool use_max_sig) const {
    // Pairs outputs with inputs by index, so spent_outputs must follow the order of tx.vin. More
    // outputs than inputs makes at() throw; with fewer, the remaining inputs stay unsigned.
    for (size_t i = 0; i < spent_outputs.size(); ++i) {
        if (!SignInputWithDummy(tx.vin.at(i), spent_outputs[i], use_max_sig)) return false;
    }
    return true;
}

// Measures a copy, so the caller's transaction never carries dummy signatures. Returns -1 if an
// input cannot be filled, so the result has to be checked before it is used in a fee calculation.
int64_t MaxSignedTxSize(const CTransaction& tx, const CWallet& wallet,
                        const std::vector<CTxOut>& spent_outputs, bool use_max_sig) {
    CMutableTransaction copy(tx);
    if (!wallet.SignInputsWithDummy(copy, spent_outputs, use_max_sig)) return -1;
    return TxVirtualSize(CTransaction(copy), 0, 0);
}

// Looks up the spent outputs in the wallet and signs tx in place. It fails on the first input the
// wallet does not know, before any input has been changed.
bool SignWithDummySignatures(CMutableTransaction& tx, const CWallet& wallet, bool use_max_sig) {
    std::vector<CTxOut> spent_outputs;
    for (const CTxIn& input : tx.vin) {
        const auto mi = wallet.mapWallet.find(input.prevout.hash);
        if (mi == wallet.mapWallet.end() || input.prevout.n >= mi->second.tx->vout.size()) {
            return false;
        }
        // Added in input order, which is the pairing that SignInputsWithDummy relies on.
        spent_outputs.push_back(mi->second.tx->vout[input.prevout.n]);
    }
    return wallet.SignInputsWithDummy(tx, spent_outputs, use_max_sig);
}

// Like MaxSignedTxSize, but for callers without the spent outputs at hand: they come from the
// wallet, so an input from elsewhere gives -1.
int64_t EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet, bool use_max_sig) {
    CMutableTransaction copy(tx);
    if (!SignWithDummySignatures(copy, wallet, use_max_sig)) return -1;
    return TxVirtualSize(CTransaction(copy), 0, 0);
}

// Size of a single input spending this output, or -1 if the wallet cannot solve its script. The
// outpoint is a placeholder, as an outpoint takes the same number of bytes whatever it refers to.
int32_t MaxSignedInputSize(const CTxOut& spent_output, const CWallet& wallet, bool use_max_sig) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint());
    if (!wallet.SignInputWithDummy(tx.vin[0], spent_output, use_max_sig)) return -1;
    return static_cast<int32_t>(InputVirtualSize(tx.vin[0], 0, 0));
}
