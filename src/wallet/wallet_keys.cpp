// The wallet's key managers, encryption and locking, the address book and
// new addresses.
#include <key_io.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Loops over this table visit the output types in this order. With the two sides, external and
// internal, the four types make eight slots. A type left out here is skipped by setup, top-up, the
// pool counts and the availability check.
constexpr OutputType ALL_OUTPUT_TYPES[] = {OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                           OutputType::BECH32, OutputType::MWEB};

// The lower bound of the calibrated count, and the count at which EncryptWithPassphrase starts
// measuring. The count is later cast to int for the log line only.
constexpr uint32_t MIN_DERIVE_ITERATIONS = 25000;
constexpr int64_t DERIVE_TARGET_MS = 100;

// Memory and file disagree about the keys: going on could lose them.
[[noreturn]] void StopWithEncryptionFault(const CWallet& wallet, const char* reason) {
    wallet.LogWithWalletName("Encrypting the wallet failed: %s; stopping\n", std::string(reason));
    std::abort();
}

void RunEncryptionStep(CWallet& wallet, int step) {
    // The hook may be empty, and then a step does nothing. EncryptWithPassphrase passes 1 once the
    // transaction is open, 2 once the master key record is written, 3 just before the commit, 4
    // just after it and 5 once the file is rewritten. The hook runs with cs_wallet held.
    if (g_encryption_step_hook) g_encryption_step_hook(wallet, step);
}

// Milliseconds of one derivation of `count` iterations.
int64_t TimeDerivation(const SecurePassphrase& passphrase, const CMasterKey& record,
                       uint32_t count) {
    // Only the elapsed time counts here, so the derived key is dropped together with the crypter.
    // A derivation shorter than one clock tick gives 0, which the calibration has to accept.
    WalletCrypter crypter;
    const int64_t start = SystemTimeMillis();
    (void)crypter.KeyFromPassphrase(passphrase, record.vchDeriveSalt, count, record.nDeriveMethod);
    return SystemTimeMillis() - start;
}

}  // namespace

// Scales the count so that one derivation takes about DERIVE_TARGET_MS, measured twice to even out
// noise. From 25000 iterations in 10 ms the first estimate is 25000 * 100 / 10 = 250000. If those
// take 125 ms, the second is 200000, and the average, 225000, is the result.
uint32_t CalibrateDeriveIterations(uint32_t start,
                                   const std::function<int64_t(uint32_t count)>& time_ms) {
    const auto estimate = [&](uint32_t count) -> uint64_t {
        const int64_t ms = time_ms(count);
        // A reading of zero or below cannot be divided by. The estimate becomes 0, the second
        // measurement then runs with a count of 0 and also yields 0, and the clamp at the end
        // lifts the result to MIN_DERIVE_ITERATIONS.
        if (ms <= 0) return 0;
        const double value =
            static_cast<double>(count) * DERIVE_TARGET_MS / static_cast<double>(ms);
        // The cap is applied while the value is still a double, because casting a double that does
        // not fit the integer type is undefined behaviour.
        return static_cast<uint64_t>(
            std::min(value, static_cast<double>(std::numeric_limits<uint32_t>::max())));
    };
    const uint64_t first = estimate(start);
    const uint64_t second = estimate(
        static_cast<uint32_t>(std::min<uint64_t>(first, std::numeric_limits<uint32_t>::max())));
    // Both estimates are at most the 32-bit maximum, so their sum cannot overflow 64 bits.
    const uint64_t count = (first + second) / 2;
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(count, MIN_DERIVE_ITERATIONS, std::numeric_limits<uint32_t>::max()));
}

// --- key managers ----------------------------------------------------------

ScriptPubKeyMan* CWallet::GetKeyManagerForOutputType(OutputType type, bool internal) const {
    // The two tables hold plain pointers; m_all_spk_managers owns the objects. Whoever removes a
    // manager there must first clear its slots here, or a later lookup returns a dangling pointer.
    const auto& table = internal ? m_internal_spk_managers : m_external_spk_managers;
    const auto it = table.find(type);
    // An empty slot is an ordinary answer, not a failure: callers have to check for null. The log
    // line is written for each miss, so a walk over the slots of a wallet with few active managers
    // logs several.
    if (it == table.end()) {
        LogWithWalletName("%s scriptPubKey Manager for output type %d does not exist\n",
                          std::string(internal ? "Internal" : "External"), static_cast<int>(type));
        return nullptr;
    }
    return it->second;
}

ScriptPubKeyMan* CWallet::FindDescriptorKeyManager(const uint256& id) const {
    const auto it = m_all_spk_managers.find(id);
    if (it == m_all_spk_managers.end()) return nullptr;
    // The cast also yields null when the id belongs to a manager of another kind, so a caller
    // cannot tell that case from an unknown id.
    return dynamic_cast<DescriptorScriptPubKeyMan*>(it->second.get());
}

LegacyScriptPubKeyMan* CWallet::GetLegacyKeyManager() const {
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    // One slot is enough to look at, because SetupLegacyKeyManager puts the same manager into all
    // of them.
    const auto it = m_internal_spk_managers.find(OutputType::LEGACY);
    if (it == m_internal_spk_managers.end()) return nullptr;
    return dynamic_cast<LegacyScriptPubKeyMan*>(it->second);
}

// Unlike GetLegacyKeyManager this does not look at the descriptor flag, so a true answer here does
// not promise a non-null pointer there. PaysUsedDestination checks both for that reason.
bool CWallet::FindLegacyKeyManager() const {
    const auto it = m_internal_spk_managers.find(OutputType::LEGACY);
    return it != m_internal_spk_managers.end() &&
           dynamic_cast<LegacyScriptPubKeyMan*>(it->second) != nullptr;
}

// The setup step does nothing once the wallet has a manager, so repeated calls return the same
// one. In a descriptor wallet nothing is created and the result is null.
LegacyScriptPubKeyMan* CWallet::GetOrCreateLegacyKeyManager() {
    SetupLegacyKeyManager();
    return GetLegacyKeyManager();
}

DescriptorScriptPubKeyMan* CWallet::FindKeyManagerForDescriptor(
    const WalletDescriptor& descriptor) const {
    for (const auto& [id, manager] : m_all_spk_managers) {
        auto* desc_manager = dynamic_cast<DescriptorScriptPubKeyMan*>(manager.get());
        if (desc_manager != nullptr && desc_manager->HoldsDescriptor(descriptor)) {
            return desc_manager;
        }
    }
    return nullptr;
}

ScriptPubKeyMan* CWallet::KeyManagersForScript(const ScriptOrStealth& target) const {
    // CanSolve needs somewhere to put its signature data; this caller wants just the manager, so
    // the data is thrown away.
    SignatureWorkData data;
    for (const auto& [id, manager] : m_all_spk_managers) {
        if (manager->CanSolve(target, data)) return manager.get();
    }
    return nullptr;
}

std::unique_ptr<SigningProvider> CWallet::CollectSolvingData(const ScriptOrStealth& target,
                                                             SignatureWorkData* data) const {
    SignatureWorkData fresh;
    // With a caller's object, what the managers fill in is kept, including anything added by those
    // asked before the one that could solve the target. Without one, a local object stands in and
    // is lost on return.
    SignatureWorkData& work = data != nullptr ? *data : fresh;
    for (const auto& [id, manager] : m_all_spk_managers) {
        if (manager->CanSolve(target, work)) return manager->SolvingProviderFor(target);
    }
    return nullptr;
}

// Gathers the active managers, those that sit in a slot. The set matters: a legacy manager sits in
// all eight slots but must be counted, topped up and connected once. Managers that are in
// m_all_spk_managers without a slot are not part of the result.
std::set<ScriptPubKeyMan*> CWallet::CollectAllKeyManagers() const {
    std::set<ScriptPubKeyMan*> managers;
    for (const bool internal : {false, true}) {
        for (const OutputType type : ALL_OUTPUT_TYPES) {
            if (ScriptPubKeyMan* manager = GetKeyManagerForOutputType(type, internal)) {
                managers.insert(manager);
            }
        }
    }
    return managers;
}

int64_t CWallet::OldestKeyPoolTime() const {
    LOCK(cs_wallet);
    // Starts at the largest value so that the first manager replaces it. A wallet without managers
    // returns that maximum, which callers must not take for a real time.
    int64_t oldest = std::numeric_limits<int64_t>::max();
    for (const auto& [id, manager] : m_all_spk_managers) {
        oldest = std::min(oldest, manager->OldestPoolKeyTime());
    }
    return oldest;
}

unsigned int CWallet::SumExternalKeyPoolSizes() const {
    unsigned int count = 0;
    for (const ScriptPubKeyMan* manager : CollectAllKeyManagers()) {
        count += static_cast<unsigned int>(manager->ExternalPoolKeyCount());
    }
    return count;
}

unsigned int CWallet::TotalKeyPoolSize() const {
    unsigned int count = 0;
    for (const ScriptPubKeyMan* manager : CollectAllKeyManagers()) {
        count += manager->PoolKeyCount();
    }
    return count;
}

// A wallet without active managers answers true, since nothing contradicts it.
bool CWallet::AllKeyManagersHD() const {
    for (const ScriptPubKeyMan* manager : CollectAllKeyManagers()) {
        if (!manager->UsesHdKeys()) return false;
    }
    return true;
}

bool CWallet::RefillKeyPools(unsigned int target_size) {
    LOCK(cs_wallet);
    bool all_filled = true;
    for (ScriptPubKeyMan* manager : CollectAllKeyManagers()) {
        // TopUp stands on the left of && on purpose. The other way round, one failure would
        // short-circuit the expression and the remaining managers would not be topped up.
        all_filled = manager->TopUp(target_size) && all_filled;
    }
    return all_filled;
}

std::vector<std::string> CWallet::DamagedDescriptorCaches() const {
    LOCK(cs_wallet);
    std::vector<std::string> errors;
    for (const auto& [id, manager] : m_all_spk_managers) {
        const auto* descriptor = dynamic_cast<const DescriptorScriptPubKeyMan*>(manager.get());
        if (descriptor == nullptr) continue;
        const std::string error = descriptor->DamagedCacheError();
        if (!error.empty()) errors.push_back(error);
    }
    return errors;
}

// One manager that can hand out an address is enough for a yes, whatever its output type. A
// request for one particular type may therefore still fail after this returned true.
bool CWallet::CanProvideAddresses(bool internal) const {
    LOCK(cs_wallet);
    if (m_all_spk_managers.empty()) return false;
    const auto& table = internal ? m_internal_spk_managers : m_external_spk_managers;
    for (const OutputType type : ALL_OUTPUT_TYPES) {
        const auto it = table.find(type);
        if (it == table.end()) continue;
        if (it->second->CanHandOutAddresses(KeyPurposeFor(type, internal))) return true;
    }
    return false;
}

void CWallet::SetupLegacyKeyManager() {
    // Setup runs on a wallet that has no manager at all and no descriptor flag. Replacing an
    // existing manager here would destroy the keys it holds in memory.
    if (!m_internal_spk_managers.empty() || !m_external_spk_managers.empty() ||
        !m_all_spk_managers.empty() || IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return;
    }
    auto manager = std::make_unique<LegacyScriptPubKeyMan>(*this);
    for (const OutputType type : ALL_OUTPUT_TYPES) {
        m_internal_spk_managers[type] = manager.get();
        m_external_spk_managers[type] = manager.get();
    }
    // The id is read before the move, which leaves `manager` null. The pointers stored in the
    // slots above stay valid, because moving a unique_ptr does not move the object it owns.
    const uint256 id = manager->ManagerId();
    m_all_spk_managers[id] = std::move(manager);
}

// Generates one random seed and derives from its master key a separate manager for each of the
// eight combinations of side and output type. All of them thus share one master key. Faults are
// thrown as std::runtime_error, and the seed's self-check aborts.
void CWallet::SetupDescriptorScriptPubKeyMans() {
    CKey seed_key;
    seed_key.GenerateRandom(true);
    const CPubKey seed = seed_key.DerivePubKey();
    if (!seed_key.VerifyPubKey(seed)) {
        LogWithWalletName("Internal fault: %s\n", std::string("seed_key.VerifyPubKey(seed)"));
        std::abort();
    }
    ExtPrivateKey master;
    master.SetFromSeed(std::span<const unsigned char>(seed_key.begin(), seed_key.end()));

    for (const bool internal : {false, true}) {
        for (const OutputType type : ALL_OUTPUT_TYPES) {
            auto manager = std::make_unique<DescriptorScriptPubKeyMan>(*this, internal);
            // In an encrypted wallet the new manager has to know the master key before
            // SetupDescriptorGeneration gives it private keys. With the order reversed, it would
            // receive them while still in its unencrypted state. A locked wallet has no material
            // to give, hence the throw.
            if (HasMasterKeys()) {
                if (IsKeyMaterialLocked()) {
                    throw std::runtime_error(std::string("SetupDescriptorScriptPubKeyMans") +
                                             ": Wallet is locked, cannot setup new descriptors");
                }
                if (!manager->CheckMasterKey(m_master_key_material, false) &&
                    !manager->EncryptKeys(m_master_key_material, nullptr)) {
                    throw std::runtime_error(std::string("SetupDescriptorScriptPubKeyMans") +
                                             ": Could not encrypt new descriptors");
                }
            }
            manager->SetupDescriptorGeneration(master, type);
            const uint256 id = manager->ManagerId();
            // The manager has to be in the owning map before it is activated: ActivateKeyManager
            // finds it there with at(), which throws for an unknown id.
            m_all_spk_managers[id] = std::move(manager);
            AddActiveScriptPubKeyMan(id, type, internal);
        }
    }
}

// Registers a manager under its id without giving it a slot and without writing to the file. It
// solves and signs for its scripts, but hands out no new addresses until ActivateKeyManager places
// it.
void CWallet::LoadDescriptorKeyManager(const uint256& id, const WalletDescriptor& descriptor) {
    m_all_spk_managers[id] = std::make_unique<DescriptorScriptPubKeyMan>(*this, descriptor);
}

void CWallet::ActivateKeyManager(const uint256& id, OutputType type, bool internal) {
    LogWithWalletName("Setting spkMan to active: id = %s, type = %d, internal = %d\n", id.ToHex(),
                      static_cast<int>(type), internal ? 1 : 0);
    // Throws std::out_of_range for an id that is not loaded, before a table changes. An earlier
    // manager in the slot loses it but remains owned by the wallet, so its scripts are still
    // recognised.
    ScriptPubKeyMan* manager = m_all_spk_managers.at(id).get();
    manager->SetInternalFlag(internal);
    (internal ? m_internal_spk_managers : m_external_spk_managers)[type] = manager;
    NotifyAddressAvailabilityChanged();
}

void CWallet::AddActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal) {
    WalletRecordBatch batch(*m_database);
    // The record comes first: if the write is refused, the exception leaves the slot in memory as
    // it was, in step with the file. ActivateKeyManager alone changes memory and suits records
    // that are already on file.
    if (!batch.WriteActiveKeyManager(static_cast<uint8_t>(type), id, internal)) {
        throw std::runtime_error(std::string("AddActiveScriptPubKeyMan") +
                                 ": writing active ScriptPubKeyMan id failed");
    }
    ActivateKeyManager(id, type, internal);
}

// Builds a complete replacement manager beside the old one, tests it, writes it, and only then
// swaps the two. The returned pointer is owned by the wallet. The new manager gets no slot, even
// if the old one had one, so a caller that wants it active has to activate it again.
DescriptorScriptPubKeyMan* CWallet::AddOrUpdateWalletDescriptor(
    const WalletDescriptor& descriptor, const FlatSigningProvider& signing_provider,
    const std::string& label, bool internal) {
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        LogWithWalletName("Cannot add WalletDescriptor to a non-descriptor wallet\n");
        return nullptr;
    }
    LOCK(cs_wallet);
    auto manager = std::make_unique<DescriptorScriptPubKeyMan>(*this, descriptor);
    DescriptorScriptPubKeyMan* old_manager = FindKeyManagerForDescriptor(descriptor);
    if (old_manager != nullptr) {
        LogWithWalletName("Update existing descriptor: %s\n", descriptor.descriptor->ToText());
        // Scripts already derived are carried over, so an update that brings no private keys can
        // still work from them.
        manager->LoadCachedScripts(old_manager->CopyWalletDescriptor().cache);
    }
    for (const auto& [key_id, key] : signing_provider.key_map) {
        manager->AddDescriptorKey(key, key.DerivePubKey());
    }
    // The cache kept from the old manager grows only once the keys at hand
    // have judged it.
    std::string cache_error;
    if (!manager->CheckCacheWithKeys(cache_error)) {
        LogWithWalletName("Could not update the descriptor: %s\n", cache_error);
        return nullptr;
    }
    // The old manager stays in place until the new one has proved it can
    // produce its scripts: a failed update leaves the wallet as it was.
    if (!manager->TopUp(0)) {
        LogWithWalletName("Could not top up scriptPubKeys\n");
        return nullptr;
    }
    std::vector<ScriptOrStealth> scripts;
    // A descriptor without a range has a fixed set of scripts, which can be listed and labelled
    // now. A ranged one leaves `scripts` empty, and the address book step further down is skipped
    // for it.
    if (!descriptor.descriptor->IsRanged()) {
        scripts = manager->ListScriptPubKeys();
        if (scripts.empty()) {
            LogWithWalletName("Could not generate scriptPubKeys (cache is empty)\n");
            return nullptr;
        }
    }
    // On file before memory: a refused write leaves the old manager in
    // place, and the file as it was.
    manager->WriteDescriptor();
    if (old_manager != nullptr) {
        // The id is copied because the old manager is destroyed by the erase below. Its slots are
        // cleared first, since they hold plain pointers to it.
        const uint256 old_id = old_manager->ManagerId();
        for (const bool side : {false, true}) {
            auto& table = side ? m_internal_spk_managers : m_external_spk_managers;
            for (const OutputType type : ALL_OUTPUT_TYPES) {
                const auto it = table.find(type);
                if (it != table.end() && it->second->ManagerId() == old_id) {
                    table.erase(it);
                    break;
                }
            }
        }
        m_all_spk_managers.erase(old_id);
    }
    // Only the first script gets the label, and only on the receiving side. An internal descriptor
    // is for change, and an address book entry would make its address look like one handed out. A
    // refused entry does not fail the import.
    if (!scripts.empty() && !internal) {
        CTxDestination dest;
        if (scripts.front().ToDestination(dest)) (void)SetAddressBookEntry(dest, label, "receive");
    }
    // Both values are taken before the move empties `manager`. When the id equals that of the old
    // manager, the map entry is created anew here.
    DescriptorScriptPubKeyMan* added = manager.get();
    const uint256 id = manager->ManagerId();
    m_all_spk_managers[id] = std::move(manager);
    return added;
}

// Forwards the signals of the active managers to the wallet's own. It should run once per set of
// managers: a second call adds a second connection and listeners would hear each change twice.
// Managers activated afterwards are not connected by it.
void CWallet::LinkKeyManagerSignals() {
    for (ScriptPubKeyMan* manager : CollectAllKeyManagers()) {
        manager->WatchOnlyChanged.connect(
            [this](bool have_watch_only) { NotifyWatchOnlyToggle(have_watch_only); });
        manager->AddressAvailabilityChanged.connect(
            [this]() { NotifyAddressAvailabilityChanged(); });
    }
}

bool CWallet::ImportPublicKeyList(const std::vector<KeyId>& ordered_ids,
                                  const std::map<KeyId, CPubKey>& pubkey_map,
                                  const std::map<KeyId, std::pair<CPubKey, KeyOrigin>>& key_origins,
                                  bool add_keypool, bool internal, int64_t timestamp) {
    LOCK(cs_wallet);
    LegacyScriptPubKeyMan* manager = GetLegacyKeyManager();
    if (manager == nullptr) return false;
    // The order is cs_wallet first, then the manager's key store lock, here and in the other
    // imports. Taking them the other way round in one place could deadlock with these.
    LOCK(manager->KeyStoreLockUnder(*this));
    return manager->ImportWatchPubKeys(ordered_ids, pubkey_map, key_origins, add_keypool, internal,
                                       timestamp);
}

bool CWallet::ImportPrivateKeyList(const std::map<KeyId, CKey>& privkey_map, int64_t timestamp) {
    LOCK(cs_wallet);
    LegacyScriptPubKeyMan* manager = GetLegacyKeyManager();
    if (manager == nullptr) return false;
    LOCK(manager->KeyStoreLockUnder(*this));
    return manager->ImportSecretKeys(privkey_map, timestamp);
}

bool CWallet::ImportScriptList(const std::set<CScript>& scripts, int64_t timestamp) {
    LOCK(cs_wallet);
    LegacyScriptPubKeyMan* manager = GetLegacyKeyManager();
    if (manager == nullptr) return false;
    LOCK(manager->KeyStoreLockUnder(*this));
    return manager->ImportScriptSet(scripts, timestamp);
}

bool CWallet::ImportScriptPubKeyList(const std::string& label,
                                     const std::set<ScriptOrStealth>& scripts,
                                     bool have_solving_data, bool apply_label, int64_t timestamp) {
    LOCK(cs_wallet);
    LegacyScriptPubKeyMan* manager = GetLegacyKeyManager();
    if (manager == nullptr) return false;
    LOCK(manager->KeyStoreLockUnder(*this));
    // Scripts go in before labels, because the address book asks whether the wallet owns the
    // destination. A false from the label step below leaves the scripts imported; taking them back
    // is the work of ImportItemScope.
    if (!manager->ImportOutputScripts(scripts, have_solving_data, timestamp)) return false;
    if (apply_label) {
        WalletRecordBatch batch(*m_database);
        for (const ScriptOrStealth& script : scripts) {
            CTxDestination dest;
            // Scripts that have no valid destination are passed over without failing the call, as
            // there is no address to label. A refused write does fail it.
            if (script.ToDestination(dest) && IsValidDestination(dest) &&
                !SetAddressBookEntryWithBatch(batch, dest, label, "receive")) {
                return false;
            }
        }
    }
    return true;
}

ImportItemScope::ImportItemScope(CWallet& wallet, const std::vector<CPubKey>& pubkeys,
                                 const std::vector<CScript>& scripts,
                                 const std::vector<CTxDestination>& dests)
    : m_wallet(wallet), m_batch(wallet.Database()) {
    Begin(pubkeys, scripts, dests);
}

// Opens a database transaction and notes the state the import may change: the marked keys and
// scripts, the address book entries of `dests`, and the wallet flags. Commit keeps the import, End
// restores from these notes. Destinations not listed in `dests` are not restored in memory.
void ImportItemScope::Begin(const std::vector<CPubKey>& pubkeys,
                            const std::vector<CScript>& scripts,
                            const std::vector<CTxDestination>& dests) {
    LOCK(m_wallet.cs_wallet);
    LegacyScriptPubKeyMan* manager = m_wallet.GetLegacyKeyManager();
    if (manager == nullptr || !m_batch.BeginDbTxn()) {
        // A scope that could not begin counts as ended, so Commit returns false and End touches
        // nothing.
        m_ended = true;
        return;
    }
    m_begun = true;
    {
        LOCK(manager->KeyStoreLockUnder(m_wallet));
        m_mark = manager->MarkForImport(pubkeys, scripts);
    }
    for (const CTxDestination& dest : dests) {
        const auto it = m_wallet.m_address_book.find(dest);
        // An empty optional records that the destination had no entry, which End must tell apart
        // from an entry with an empty label.
        m_entries.emplace_back(dest, it == m_wallet.m_address_book.end()
                                         ? std::nullopt
                                         : std::optional<AddressBookEntry>(it->second));
    }
    m_flags = m_wallet.m_flag_word.load();
}

bool ImportItemScope::Commit() {
    if (m_ended) return false;
    // On a refused commit the file keeps nothing, so memory has to be put back as well. m_ended is
    // still false here, which lets End do its work.
    if (!m_batch.CommitDbTxn()) {
        m_wallet.LogWithWalletName("Importing: the commit was refused; nothing is kept\n");
        End();
        return false;
    }
    m_ended = true;
    return true;
}

void ImportItemScope::End() {
    if (m_ended) return;
    // Set before the work starts, so that a second End, or one after a successful Commit, returns
    // at once.
    m_ended = true;
    // A failed commit may have ended the transaction already.
    (void)m_batch.AbortDbTxn();
    LOCK(m_wallet.cs_wallet);
    LegacyScriptPubKeyMan* manager = m_wallet.GetLegacyKeyManager();
    if (manager != nullptr && m_mark) {
        LOCK(manager->KeyStoreLockUnder(m_wallet));
        manager->PutBackImport(*m_mark);
    }
    m_wallet.m_flag_word.store(m_flags);
    for (const auto& [dest, before] : m_entries) {
        const auto it = m_wallet.m_address_book.find(dest);
        const bool now = it != m_wallet.m_address_book.end();
        // Nothing to undo for a destination that had no entry before and has none now. The next
        // check skips entries that are unchanged, so that listeners hear of real changes only.
        if (!now && !before) continue;
        if (now && before && it->second.label == before->label &&
            it->second.purpose == before->purpose && it->second.is_change == before->is_change) {
            continue;
        }
        if (before) {
            m_wallet.m_address_book[dest] = *before;
        } else {
            // `it` is valid here: without an earlier entry, the check above has already skipped
            // the case in which there is none now.
            m_wallet.m_address_book.erase(it);
        }
        // Ownership is asked after PutBackImport, so it reflects the keys the wallet has left, not
        // those of the dropped import.
        const bool is_mine = m_wallet.IsMineForDestination(dest) != Ownership::NO;
        m_wallet.NotifyAddressBookChanged(&m_wallet, dest, before ? before->label : "", is_mine,
                                          before ? before->purpose : "",
                                          before ? ChangeType::UPDATED : ChangeType::DELETED);
    }
    // Transactions may have cached ownership or amounts while the imported keys were present.
    // Those results no longer hold once the keys are gone.
    m_wallet.InvalidateAllTxCaches();
}

void CWallet::AddKeyOriginMetadata() {
    // The work needs readable keys, so a locked wallet leaves it to its next unlock. The flag
    // makes it a one-time job, and later unlocks return here.
    if (IsKeyMaterialLocked() || IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) return;
    LegacyScriptPubKeyMan* manager = GetLegacyKeyManager();
    if (manager == nullptr) return;
    manager->LoadKeyMetadataFromPath();
    // The origins are derived again at the next unlock while the flag is
    // not on file: a refused write does not undo the unlock it follows.
    try {
        SetWalletFlag(WALLET_FLAG_KEY_ORIGIN_METADATA);
    } catch (const std::runtime_error& e) {
        LogWithWalletName("Key origin metadata not marked: %s\n", std::string(e.what()));
    }
}

// --- encryption and locking ------------------------------------------------

namespace {

// The lock body: material emptied, the MWEB spend secret and spend keys
// dropped.
void LockKeyMaterial(CWallet& wallet) {
    {
        LOCK(wallet.cs_wallet);
        wallet.m_master_key_material.clear();
        // The external MWEB slot may be empty, and its manager may have no keychain; in both cases
        // there is no spend secret to wipe. The coins' spend keys are dropped regardless, as they
        // are held by the MWEB wallet and not by the manager.
        if (ScriptPubKeyMan* manager = wallet.GetKeyManagerForOutputType(OutputType::MWEB, false)) {
            if (manager->MwebKeychain()) manager->MwebKeychain()->WipeSpendSecret();
        }
        wallet.m_mweb_wallet->DropSpendKeys();
        wallet.NoteKeyLockChanged();
    }
    wallet.NotifyStatusChanged(&wallet);
}

// The MWEB keychain again, with its spend secret, and the spend keys of the
// wallet's coins.
void RestoreMwebSecrets(CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    if (ScriptPubKeyMan* manager = wallet.GetKeyManagerForOutputType(OutputType::MWEB, false)) {
        // The keychain comes first: LockKeyMaterial wiped its spend secret, and rewinding the
        // transactions needs it to recover the spend keys of the coins. The master key material
        // must be in place before this is called.
        manager->LoadMWEBKeychain();
        (void)wallet.m_mweb_wallet->RewindAllWalletTxs();
    }
}

}  // namespace

void CWallet::AddMasterKey(uint32_t id, const CMasterKey& key) {
    m_master_keys[id] = key;
    m_has_master_keys = true;
}

// Two layers protect the keys. A random master key encrypts the wallet's keys, and a key derived
// from the passphrase encrypts the master key alone. That is why ChangePassphrase can rewrite the
// small master key records and leave the wallet's keys untouched.
bool CWallet::EncryptWithPassphrase(const SecurePassphrase& passphrase) {
    // Refuses early without the costly calibration; the check that decides
    // is the one under cs_wallet below.
    if (HasMasterKeys()) return false;

    SecureBytes master_key(WALLET_CRYPTO_KEY_SIZE);
    GetStrongRandomBytes(master_key.data(), WALLET_CRYPTO_KEY_SIZE);

    CMasterKey record;
    // The salt has to exist before the calibration, because TimeDerivation reads it from this
    // record.
    record.vchDeriveSalt.resize(WALLET_CRYPTO_SALT_SIZE);
    GetStrongRandomBytes(record.vchDeriveSalt.data(), WALLET_CRYPTO_SALT_SIZE);
    record.nDeriveIterations = CalibrateDeriveIterations(
        MIN_DERIVE_ITERATIONS,
        [&](uint32_t count) { return TimeDerivation(passphrase, record, count); });
    LogWithWalletName("Encrypting Wallet with an nDeriveIterations of %i\n",
                      static_cast<int>(record.nDeriveIterations));

    {
        WalletCrypter crypter;
        // The slow and fallible cryptography is finished before the lock is taken and before
        // anything changes. A failure here leaves memory and file as they were.
        if (!crypter.KeyFromPassphrase(passphrase, record.vchDeriveSalt, record.nDeriveIterations,
                                       record.nDeriveMethod) ||
            !crypter.Encrypt(master_key, record.vchKeyCiphertext)) {
            return false;
        }
    }

    {
        LOCK(cs_wallet);
        // Another encryption may have committed while this one calibrated
        // outside the lock: the wallet is encrypted once.
        if (!m_master_keys.empty()) return false;
        // Carried records join no transaction of this one: they would be
        // written into it with the spend keys it is there to remove.
        WriteCarriedRecords();
        // The batch sits in an optional so that it can be closed with reset() after the commit,
        // ahead of the rewrite of the whole file.
        std::optional<WalletRecordBatch> batch(std::in_place, *m_database, true);
        if (!batch->BeginDbTxn()) return false;
        RunEncryptionStep(*this, 1);
        // Ids count up from the highest one used: with a maximum of 0, the record gets id 1.
        const uint32_t id = m_master_key_max_id + 1;
        // Without its "mkey" record the committed file would hold keys that
        // nothing can decrypt: nothing is touched unless it is written.
        if (!batch->WriteMasterKey(id, record)) {
            (void)batch->AbortDbTxn();
            LogWithWalletName("Encrypting the wallet: writing the master key failed\n");
            return false;
        }
        m_master_key_max_id = id;
        m_master_keys[id] = record;
        // Until the commit only this thread, which writes the encrypted
        // records, sees the wallet as encrypted.
        const EncryptingThreadScope encrypting(m_encrypting_thread);
        RunEncryptionStep(*this, 2);
        for (auto& [manager_id, manager] : m_all_spk_managers) {
            // Passing the batch puts the encrypted key records into the same transaction as the
            // master key record, so the file gets both or neither. From here on keys in memory
            // change as well, and a rollback of the file alone would not restore them. Failures
            // therefore stop the process instead of returning false.
            if (!manager->EncryptKeys(master_key, &*batch)) {
                (void)batch->AbortDbTxn();
                StopWithEncryptionFault(*this, "a key manager could not encrypt its keys");
            }
        }
        // The MWEB coins lose the spend keys their records carried.
        if (!m_mweb_wallet->RewriteCoinRecords(*batch)) {
            (void)batch->AbortDbTxn();
            StopWithEncryptionFault(*this, "the MWEB coin records could not be rewritten");
        }
        // The raised version joins the transaction too, so an encrypted file does not appear with
        // the old version number.
        RaiseMinVersion(FEATURE_WALLET_ENCRYPTION, &*batch);
        RunEncryptionStep(*this, 3);
        if (!batch->CommitDbTxn()) {
            StopWithEncryptionFault(*this, "the transaction could not be committed");
        }
        // Set only after the commit, so that other threads do not treat the wallet as encrypted
        // while the transaction could still fail.
        m_has_master_keys = true;
        batch.reset();
        RunEncryptionStep(*this, 4);

        // The first lock drops secrets left over from the unencrypted state. The unlock in between
        // takes the normal path from the passphrase and so does its extra work, the key origins
        // and the MWEB coins. The last lock leaves the newly encrypted wallet locked.
        LockKeyMaterial(*this);
        (void)UnlockWithPassphrase(passphrase);
        LockKeyMaterial(*this);

        // The file may still hold the plain keys in its free pages until it
        // is rewritten.
        WriteCarriedRecords();
        const bool rewritten = m_database->RewriteCompacted(nullptr);
        m_database->ReloadEnvironment();
        if (!rewritten) {
            LogWithWalletName(
                "Encrypting the wallet: rewriting the wallet file failed; it may still hold "
                "unencrypted key data\n");
            NotifyStatusChanged(this);
            // The commit stands at this point: the wallet is encrypted and locked although the
            // answer is false. Callers should not read this false as an unchanged wallet.
            return false;
        }
        RunEncryptionStep(*this, 5);
    }
    NotifyStatusChanged(this);
    return true;
}

// Tries the passphrase on each master key record until one opens the wallet. A wrong passphrase
// shows up as a failed decryption or as a key the managers reject, and both move on to the next
// record. A failed derivation ends the attempt at once.
bool CWallet::UnlockWithPassphrase(const SecurePassphrase& passphrase, bool accept_no_keys) {
    LOCK(cs_wallet);
    for (const auto& [id, record] : m_master_keys) {
        WalletCrypter crypter;
        if (!crypter.KeyFromPassphrase(passphrase, record.vchDeriveSalt, record.nDeriveIterations,
                                       record.nDeriveMethod)) {
            return false;
        }
        SecureBytes material;
        if (!crypter.Decrypt(record.vchKeyCiphertext, material)) continue;
        if (!UnlockWithMasterKey(material, accept_no_keys)) continue;
        // These steps need the master key material that UnlockWithMasterKey has just stored.
        // cs_wallet is held throughout, so other threads that take it do not see a half-restored
        // wallet.
        AddKeyOriginMetadata();
        RestoreMwebSecrets(*this);
        return true;
    }
    return false;
}

bool CWallet::UnlockWithMasterKey(const SecureBytes& master_key, bool accept_no_keys) {
    // A damaged "mkey" may decrypt to another length: no key opens with it,
    // and a wallet without keys would take it as its master key.
    if (master_key.size() != WALLET_CRYPTO_KEY_SIZE) return false;
    {
        LOCK(cs_wallet);
        for (auto& [id, manager] : m_all_spk_managers) {
            // Every manager has to accept the key before it is stored. One refusal returns with
            // the lock state unchanged.
            if (!manager->CheckMasterKey(master_key, accept_no_keys)) return false;
        }
        m_master_key_material = master_key;
        NoteKeyLockChanged();
        // A locked load judged only what the public keys and the stored
        // digests tell: the private keys now judge every cache.
        for (auto& [id, manager] : m_all_spk_managers) {
            auto* descriptor = dynamic_cast<DescriptorScriptPubKeyMan*>(manager.get());
            std::string error;
            // A cache the keys contradict is logged and does not refuse the unlock, so the
            // wallet's other managers stay usable.
            if (descriptor != nullptr && !descriptor->CheckCacheWithKeys(error)) {
                LogWithWalletName("Unlocking: %s; it hands out no addresses\n", error);
            }
        }
    }
    NotifyStatusChanged(this);
    return true;
}

// False means that the wallet has no encryption and there is nothing to lock. Locking a wallet
// that is already locked does no harm and returns true.
bool CWallet::LockWallet() {
    if (!HasMasterKeys()) return false;
    LockKeyMaterial(*this);
    return true;
}

bool CWallet::ChangePassphrase(const SecurePassphrase& old_passphrase,
                               const SecurePassphrase& new_passphrase) {
    LOCK(cs_wallet);
    // The material of an unlocked wallet: a refused change unlocks it again
    // with it, so that the change leaves the lock state as it found it.
    const SecureBytes held_material = m_master_key_material;
    // The common exit for a change that fails. It locks first, because testing a record may have
    // unlocked a wallet that was locked before. If the wallet was unlocked at the start, the held
    // material opens it again, MWEB secrets included. It returns false so that callers can write
    // `return refuse()`.
    const auto refuse = [&]() REQUIRES(cs_wallet) {
        if (!HasMasterKeys()) return false;
        LockKeyMaterial(*this);
        if (!held_material.empty() && UnlockWithMasterKey(held_material)) {
            RestoreMwebSecrets(*this);
        }
        return false;
    };
    if (HasMasterKeys()) LockKeyMaterial(*this);

    // Every record the old passphrase opens takes the new one, so that the
    // old passphrase opens none of them afterwards.
    std::map<uint32_t, CMasterKey> changed;
    SecureBytes opened_material;
    for (const auto& [id, stored] : m_master_keys) {
        WalletCrypter old_crypter;
        if (!old_crypter.KeyFromPassphrase(old_passphrase, stored.vchDeriveSalt,
                                           stored.nDeriveIterations, stored.nDeriveMethod)) {
            return refuse();
        }
        SecureBytes material;
        if (!old_crypter.Decrypt(stored.vchKeyCiphertext, material)) continue;
        // Decrypting is not proof enough, so the material is tested against the key managers. The
        // test has a side effect that the end of the method relies on: success leaves the wallet
        // unlocked.
        if (!UnlockWithMasterKey(material, false)) continue;
        // Work goes on in a copy, so m_master_keys keeps the old record until the new ones are
        // committed.
        CMasterKey record = stored;
        // Measuring starts from the stored count. With 200000 iterations in 80 ms the first
        // estimate is 250000; if those take 100 ms, the second is also 250000, and so is the
        // result.
        record.nDeriveIterations = CalibrateDeriveIterations(
            stored.nDeriveIterations,
            [&](uint32_t count) { return TimeDerivation(new_passphrase, record, count); });
        LogWithWalletName("Wallet passphrase changed to an nDeriveIterations of %i\n",
                          static_cast<int>(record.nDeriveIterations));
        WalletCrypter new_crypter;
        if (!new_crypter.KeyFromPassphrase(new_passphrase, record.vchDeriveSalt,
                                           record.nDeriveIterations, record.nDeriveMethod) ||
            !new_crypter.Encrypt(material, record.vchKeyCiphertext)) {
            return refuse();
        }
        changed[id] = std::move(record);
        opened_material = std::move(material);
    }
    // Empty when the old passphrase opened no record, and also when the wallet has no master keys.
    if (changed.empty()) return refuse();

    // All records or none: a refused write would let the old passphrase
    // return at the next start.
    WalletRecordBatch batch(*m_database, true);
    bool written = batch.BeginDbTxn();
    // Stops at the first refused write; the commit is then skipped and the whole transaction is
    // aborted.
    for (auto it = changed.begin(); written && it != changed.end(); ++it) {
        written = batch.WriteMasterKey(it->first, it->second);
    }
    written = written && batch.CommitDbTxn();
    if (!written) {
        (void)batch.AbortDbTxn();
        LogWithWalletName("Changing the passphrase: writing the master key failed\n");
        return refuse();
    }
    // Memory follows only after the commit, so a refused change leaves the old passphrase valid in
    // both places.
    for (auto& [id, record] : changed) m_master_keys[id] = std::move(record);

    // The wallet is unlocked here by the test in the loop. If it was locked at the start, it is
    // locked again. If it was unlocked, the lock at the start wiped its MWEB secrets, and they
    // have to be restored.
    if (held_material.empty()) {
        LockKeyMaterial(*this);
    } else {
        RestoreMwebSecrets(*this);
    }
    return true;
}

// --- address book and new addresses ----------------------------------------

bool CWallet::SetAddressBookEntry(const CTxDestination& dest, const std::string& label,
                                  const std::string& purpose) {
    WalletRecordBatch batch(*m_database);
    // Uses a batch of its own. A caller with an open transaction calls the variant below directly,
    // so that the records belong to that transaction.
    return SetAddressBookEntryWithBatch(batch, dest, label, purpose);
}

bool CWallet::SetAddressBookEntryWithBatch(WalletRecordBatch& batch, const CTxDestination& dest,
                                           const std::string& label, const std::string& purpose) {
    const std::string address = DestinationToAddressText(dest);
    bool updated = false;
    bool is_mine = false;
    {
        LOCK(cs_wallet);
        const auto it = m_address_book.find(dest);
        // Read before the entry is changed. A change entry that now receives a label counts as
        // new, since listeners have not been told of it as an address book entry.
        updated = it != m_address_book.end() && !it->second.is_change;
        // The records first: a refused write leaves the entry, in memory and
        // on file, as it was.
        if (!purpose.empty() && !batch.WritePurposeRecord(address, purpose)) return false;
        if (!batch.WriteNameRecord(address, label)) {
            // The purpose just written goes back to what a load would read.
            if (!purpose.empty()) {
                (void)(it != m_address_book.end()
                           ? batch.WritePurposeRecord(address, it->second.purpose)
                           : batch.ErasePurposeRecord(address));
            }
            return false;
        }
        AddressBookEntry& entry = it != m_address_book.end() ? it->second : m_address_book[dest];
        entry.SetLabel(label);
        // An empty purpose means "leave it as it is": neither the record nor the entry is touched.
        // A label can thus be changed without knowing the purpose.
        if (!purpose.empty()) entry.purpose = purpose;
        is_mine = IsMineForDestination(dest) != Ownership::NO;
    }
    NotifyAddressBookChanged(this, dest, label, is_mine, purpose,
                             updated ? ChangeType::UPDATED : ChangeType::NEW);
    return true;
}

bool CWallet::DelAddressBook(const CTxDestination& dest) {
    WalletRecordBatch batch(*m_database);
    const std::string address = DestinationToAddressText(dest);
    bool is_mine = false;
    {
        LOCK(cs_wallet);
        // The wallet's own addresses keep their entries; deletion is for addresses of others.
        if (IsMineForDestination(dest) != Ownership::NO) {
            LogWithWalletName(
                "%s called with IsMine address, NOT SUPPORTED. Please report this "
                "bug! %s\n",
                std::string("DelAddressBook"), std::string(INTERNAL_BUG_REPORT_URL));
            return false;
        }
        // The name record is what makes the entry on load: while the file
        // keeps it, so does memory.
        if (!batch.EraseNameRecord(address)) return false;
        (void)batch.ErasePurposeRecord(address);
        const auto it = m_address_book.find(dest);
        if (it != m_address_book.end()) {
            // Leftover records would bring the entry back: LoadDestDataRecord creates an address
            // book entry for whatever destination it is given. The loop must run before the erase,
            // which destroys the map it reads.
            for (const auto& [key, value] : it->second.destdata) {
                (void)batch.EraseDestDataRecord(address, key);
            }
            m_address_book.erase(it);
        }
        is_mine = IsMineForDestination(dest) != Ownership::NO;
    }
    NotifyAddressBookChanged(this, dest, "", is_mine, "", ChangeType::DELETED);
    return true;
}

// The pointer refers into m_address_book and is valid until that entry is erased. No lock is taken
// here, so the caller has to hold cs_wallet for as long as it uses the result.
const AddressBookEntry* CWallet::LookupAddressBookEntry(const CTxDestination& dest,
                                                        bool allow_change) const {
    const auto it = m_address_book.find(dest);
    if (it == m_address_book.end()) return nullptr;
    // By default callers see change entries as absent, so change is not shown as an address the
    // user labelled.
    if (!allow_change && it->second.is_change) return nullptr;
    return &it->second;
}

std::set<CTxDestination> CWallet::DestinationsWithLabel(const std::string& label) const {
    LOCK(cs_wallet);
    std::set<CTxDestination> result;
    for (const auto& [dest, entry] : m_address_book) {
        if (!entry.is_change && entry.label == label) result.insert(dest);
    }
    return result;
}

bool CWallet::StoreDestData(WalletRecordBatch& batch, const CTxDestination& dest,
                            const std::string& key, const std::string& value) {
    // An empty destination has no address text, and the records are filed under that text.
    if (std::holds_alternative<CNoDestination>(dest)) return false;
    if (!batch.WriteDestDataRecord(DestinationToAddressText(dest), key, value)) return false;
    // Creates the entry if the destination has none, and overwrites an earlier value of the same
    // key. It follows the write, so memory does not hold data the file refused.
    m_address_book[dest].destdata[key] = value;
    return true;
}

bool CWallet::RemoveDestData(WalletRecordBatch& batch, const CTxDestination& dest,
                             const std::string& key) {
    const auto it = m_address_book.find(dest);
    // False for an unknown destination or key, without touching the file. It does not tell these
    // cases from a refused erase.
    if (it == m_address_book.end() || it->second.destdata.count(key) == 0) return false;
    if (!batch.EraseDestDataRecord(DestinationToAddressText(dest), key)) return false;
    it->second.destdata.erase(key);
    return true;
}

bool CWallet::FindDestData(const CTxDestination& dest, const std::string& key,
                           std::string* value) const {
    const auto it = m_address_book.find(dest);
    if (it == m_address_book.end()) return false;
    const auto found = it->second.destdata.find(key);
    if (found == it->second.destdata.end()) return false;
    // Callers that just ask whether the key exists pass null, as PaysUsedDestination does.
    if (value != nullptr) *value = found->second;
    return true;
}

void CWallet::LoadDestDataRecord(const CTxDestination& dest, const std::string& key,
                                 const std::string& value) {
    // For data that comes from the file: it changes memory and writes nothing back.
    m_address_book[dest].destdata[key] = value;
}

namespace {

// Calls `fn` with the key and value of each destination-data entry whose key
// starts with `prefix`, in address-book order.
template <typename Fn>
void ForEachDestData(const std::map<CTxDestination, AddressBookEntry>& book,
                     const std::string& prefix, Fn fn) {
    for (const auto& [dest, entry] : book) {
        for (const auto& [key, value] : entry.destdata) {
            // Compares the start of the key. With the prefix "rr", the key "rr1" matches and the
            // shorter key "r" does not, as compare sees the difference in length.
            if (key.compare(0, prefix.size(), prefix) == 0) fn(key, value);
        }
    }
}

}  // namespace

std::vector<std::string> CWallet::ListDestDataValues(const std::string& prefix) const {
    std::vector<std::string> values;
    ForEachDestData(m_address_book, prefix,
                    [&](const std::string&, const std::string& value) { values.push_back(value); });
    return values;
}

std::vector<std::string> CWallet::ListDestDataKeys(const std::string& prefix) const {
    std::vector<std::string> keys;
    ForEachDestData(m_address_book, prefix,
                    [&](const std::string& key, const std::string&) { keys.push_back(key); });
    return keys;
}

// Tells whether an output pays a destination marked with the "used" entry. The direct lookup finds
// a mark on the same address. For a legacy manager the search then widens to other addresses of
// the same keys, since spending from one of them reveals the key behind the others.
bool CWallet::PaysUsedDestination(const TxOutputRef& output) const {
    CTxDestination dest;
    if (!GetOutputDestination(output, dest)) return false;
    if (FindDestData(dest, "used", nullptr)) return true;
    ScriptOrStealth target;
    if (GetOutputRecipient(output, target) && FindLegacyKeyManager()) {
        const LegacyScriptPubKeyMan* manager = GetLegacyKeyManager();
        if (manager == nullptr) return false;
        for (const KeyId& id : CollectKeyIdsOfScript(target, *manager)) {
            const WitnessV0KeyHash witness(id);
            // One key can be paid in three forms: native witness, that witness program wrapped in
            // a script hash, and the plain key hash. The mark may have been stored under a
            // different form than the one this output uses.
            const CTxDestination candidates[] = {
                witness, ScriptHash(DestinationToOutputScript(witness)), PKHash(id)};
            for (const CTxDestination& candidate : candidates) {
                if (FindDestData(candidate, "used", nullptr)) return true;
            }
        }
    }
    return false;
}

bool CWallet::NewReceivingDestination(OutputType type, const std::string& label,
                                      CTxDestination& dest, std::string& error) {
    LOCK(cs_wallet);
    error.clear();
    ScriptPubKeyMan* manager = GetKeyManagerForOutputType(type, false);
    if (manager == nullptr) {
        error = StringFormat("Error: No %s addresses available.", OutputTypeName(type));
        return false;
    }
    (void)manager->TopUp(0);
    // The result of the top-up is ignored because this call decides: a pool that could not grow
    // may still hold an address. On failure the manager supplies the error text.
    const bool made = manager->GetNewDestination(type, dest, error);
    // A refused address book write does not take the address back. The key is already handed out,
    // so the caller still gets the destination.
    if (made) (void)SetAddressBookEntry(dest, label, "receive");
    return made;
}

bool CWallet::NewChangeDestination(OutputType type, CTxDestination& dest, std::string& error) {
    LOCK(cs_wallet);
    error.clear();
    ReserveDestination reserve(this, type);
    if (!reserve.Reserve(dest, true)) {
        const auto* manager =
            dynamic_cast<const DescriptorScriptPubKeyMan*>(GetKeyManagerForOutputType(type, true));
        // A descriptor manager may have a reason of its own, such as a cache its keys contradict.
        // That is more useful than the general message about an empty pool, which is used when
        // there is no such reason.
        const std::optional<std::string> refusal =
            manager != nullptr ? manager->CacheRefusal() : std::nullopt;
        error = refusal.value_or(KeypoolRanOutText());
        return false;
    }
    // Makes the reservation final. Keep also resets nIndex, so that a later Release cannot return
    // this address to the pool and let it be given out twice.
    reserve.Keep();
    return true;
}

bool ReserveDestination::Reserve(CTxDestination& dest, bool internal) {
    LOCK(pwallet->cs_wallet);
    m_spk_man = pwallet->GetKeyManagerForOutputType(type, internal);
    if (m_spk_man == nullptr) return false;
    // An nIndex of -1 means that nothing is reserved. While a reservation is held, further calls
    // return the same address and do not take another from the pool.
    if (nIndex == -1) {
        (void)m_spk_man->TopUp(0);
        KeyPoolEntry entry;
        if (!m_spk_man->ReservePoolDestination(type, internal, address, nIndex, entry)) {
            // Reset because the failed call received nIndex by reference. Otherwise Keep or
            // Release could act on an entry that was not reserved.
            nIndex = -1;
            return false;
        }
        // The entry tells which side the key came from. Release needs this to return it under the
        // same purpose.
        fInternal = entry.internal;
    }
    dest = address;
    return true;
}

void ReserveDestination::Keep() {
    // Safe to call without a reservation: the manager is then left alone. The fields are cleared
    // either way, which readies the object for another Reserve.
    if (nIndex != -1 && m_spk_man != nullptr) m_spk_man->KeepPoolDestination(nIndex, type);
    nIndex = -1;
    address = CNoDestination();
}

void ReserveDestination::Release() {
    if (nIndex != -1 && m_spk_man != nullptr) {
        // The address is passed along before it is cleared below. After this the key is available
        // again, so a caller must not have shown the address to anyone.
        m_spk_man->ReturnPoolDestination(nIndex, KeyPurposeFor(type, fInternal), address);
    }
    nIndex = -1;
    address = CNoDestination();
}
