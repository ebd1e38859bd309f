// Key managers: the objects that hold a wallet's keys and scripts and answer
// for a set of output targets. The wallet owns its managers, files them under
// their ManagerId and talks to them only through ScriptPubKeyMan; a manager
// reaches its wallet only through WalletStorage, which the wallet implements.
//
// Map of this header:
//   WalletStorage        what a manager asks of its wallet
//   KeyPurpose           which chain and pool a key belongs to
//   ScriptPubKeyMan      the abstract manager: operations and their defaults
//   shared helpers       the -keypool target, the failure texts shared by the
//                        managers, key encryption, CollectKeyIdsOfScript
// The two kinds: LegacyScriptPubKeyMan (wallet/legacy_spkm.h) and
// DescriptorScriptPubKeyMan. The records they share with the wallet database
// (KeyPoolEntry, KeyMetadataRecord, HDChain) are in wallet/walletdb.h;
// Ownership, IsMine's answer and the wallet's filter bit set, is shared
// with the GUI's door (interfaces/wallet_types.h).
//
// Ownership: a manager lives as long as its wallet owns it; the WalletStorage
// it is built with must outlive it. Results handed out as unique_ptr belong to
// the caller. The MWEB keychain is shared: holders of m_mweb_keychain keep it
// alive, and its spend secret is changed in place (mw/wallet/Keychain.h).
//
// Thread safety and lock order: each concrete manager guards all of its data
// with one recursive mutex of its own (cs_KeyStore, cs_Descriptor) that every
// public operation takes itself. The wallet's cs_wallet comes first
// (CWallet::cs_wallet declares the order): a manager calls WalletStorage
// while it holds its own mutex, and the wallet guards some of those answers
// with cs_wallet, so callers take cs_wallet before they call in. Through
// this abstract face clang cannot see that contract; CWallet's overrides
// state it where it can be checked (MasterKeyMaterial REQUIRES cs_wallet). Signals are raised on
// the calling thread, in some operations with the manager's mutex held; subscribers must not wait
// for a thread that waits for the same manager.
//
// Errors: expected refusals are results (false, null, Ownership::NO, a
// MessageSignResult or TxErrorCode); texts for the user travel in an error
// argument. A failed database write inside a manager throws
// std::runtime_error whose text is the operation's name followed by the
// reason ("AddHDChain: writing chain failed"). A refusal or a throw leaves
// the manager's memory as the file then holds it: an operation checks
// before it changes, or puts back what it took. Broken internal invariants
// are assertions, which no state a wallet file can hold reaches: the
// loader refuses such a state.
#ifndef TARNVALE_WALLET_SCRIPTPUBKEYMAN_H
#define TARNVALE_WALLET_SCRIPTPUBKEYMAN_H

#include <interfaces/wallet_types.h>
#include <key.h>
#include <logging.h>
#include <mw/wallet/Keychain.h>
#include <outputtype.h>
#include <psbt.h>
#include <pubkey.h>
#include <script/address.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <sync.h>
#include <uint256.h>
#include <util/error.h>
#include <util/message.h>
#include <util/translation.h>
#include <wallet/load.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Coin;

// The wallet as its key managers see it. The wallet is the only
// implementation; tests give their own.
class WalletStorage {
public:
    virtual ~WalletStorage() = default;

    // The wallet's lock. A key manager takes it before its own lock, never
    // under it: the wallet calls its managers with it held. What the face
    // below hands out under it (the key material, which locking the wallet
    // clears) is valid only while it is held. The loaded-wallet list's lock
    // may be taken under it, never the other way round. Much is logged
    // under it.
    mutable RecursiveMutex cs_wallet ACQUIRED_BEFORE(FillableSigningProvider::cs_KeyStore,
                                                     LoadedWalletsLock, GetDebugLogger().LogLock());

    // The wallet's name as log lines show it.
    virtual std::string DisplayName() const = 0;
    // Managers open their own batches on it.
    virtual WalletDatabase& Database() const = 0;
    // True when any bit of `flags` is set.
    virtual bool IsWalletFlagSet(uint64_t flags) const = 0;
    // Clears WALLET_FLAG_BLANK_WALLET through `batch`.
    virtual void ClearBlankFlag(WalletRecordBatch& batch) REQUIRES(cs_wallet) = 0;
    // The wallet version is at least `feature`. No lock.
    virtual bool CanSupportFeature(enum WalletFeature feature) const = 0;
    // Raises the wallet version to `feature`, never lowers it; `batch` may
    // be null.
    virtual void RaiseMinVersion(enum WalletFeature feature, WalletRecordBatch* batch)
        REQUIRES(cs_wallet) = 0;
    // The decrypted master key; empty while the wallet is locked.
    virtual const SecureBytes& MasterKeyMaterial() const REQUIRES(cs_wallet) = 0;
    // The wallet is encrypted. No lock.
    virtual bool HasMasterKeys() const = 0;
    // The wallet is encrypted and its master key is not available: true
    // until the caller gives cs_wallet up.
    virtual bool IsKeyMaterialLocked() const REQUIRES(cs_wallet) = 0;
};

// The values are stored (HD chain numbers 0' and 1') and fixed.
enum class KeyPurpose : uint32_t {
    EXTERNAL = 0,
    INTERNAL = 1,
    MWEB = 100,
};

// MWEB for the MWEB output type, otherwise INTERNAL or EXTERNAL by the flag.
constexpr KeyPurpose KeyPurposeFor(OutputType type, bool internal) {
    if (type == OutputType::MWEB) return KeyPurpose::MWEB;
    return internal ? KeyPurpose::INTERNAL : KeyPurpose::EXTERNAL;
}

// The default of -keypool.
constexpr int64_t DEFAULT_KEYPOOL_SIZE = 1000;

// The abstract key manager. Each operation's comment gives what the base
// class itself answers; a concrete manager overrides what its kind supports.
class ScriptPubKeyMan {
public:
    explicit ScriptPubKeyMan(WalletStorage& storage)
        : m_storage(storage),
          m_scripts_version(NextScriptsVersion()),
          m_scripts_removal_version(m_scripts_version.load()) {}
    ScriptPubKeyMan(const ScriptPubKeyMan&) = delete;
    ScriptPubKeyMan& operator=(const ScriptPubKeyMan&) = delete;
    // Disconnects both signals' subscribers and drops the keychain pointer.
    virtual ~ScriptPubKeyMan() = default;

    // The wallet's lock (WalletStorage::cs_wallet), for a caller that must
    // hold it before the manager's own lock and cannot name it otherwise.
    RecursiveMutex& WalletLock() const RETURN_CAPABILITY(m_storage.cs_wallet) {
        return m_storage.cs_wallet;
    }
    // For a caller that holds `wallet`'s lock as wallet.cs_wallet, a name
    // clang cannot tie to the manager's (WalletLock()): tells it that the
    // one mutex is held under both. `wallet` must be the manager's own
    // (else NonFatalCheckError); the test builds also check that the lock
    // is held. Clang then takes the manager's name as held to the end of the
    // calling function: call it where the wallet's lock is held that long.
    void AssertWalletLockHeld(const WalletStorage& wallet) const REQUIRES(wallet.cs_wallet)
        ASSERT_CAPABILITY(m_storage.cs_wallet);

    // Hands out a new receiving destination of `type`; on false `error`
    // holds the user's text. Base: false.
    virtual bool GetNewDestination(OutputType type, CTxDestination& dest, std::string& error) {
        return false;
    }
    // NO, WATCH_ONLY or SPENDABLE. Base: NO.
    virtual Ownership IsMine(const ScriptOrStealth& target) const { return Ownership::NO; }

    // Whether `master_key` decrypts the manager's secrets; with
    // `accept_no_keys` a manager without encrypted keys passes. Throws
    // std::runtime_error (PARTIAL_DECRYPTION_ERROR) when some keys decrypt
    // and others do not. Base: false.
    virtual bool CheckMasterKey(const SecureBytes& master_key, bool accept_no_keys = false) {
        return false;
    }
    // Encrypts every plain secret under `master_key`, writing the encrypted
    // records through `batch` (null only when there is nothing to write).
    // On false the caller abandons the encryption (its transaction). Base:
    // false.
    virtual bool EncryptKeys(const SecureBytes& master_key, WalletRecordBatch* batch) {
        return false;
    }

    // Takes a key out of the pool for a destination of `type`; `index` and
    // `entry` identify it for Keep/ReturnPoolDestination. Base: false.
    virtual bool ReservePoolDestination(OutputType type, bool internal, CTxDestination& dest,
                                        int64_t& index, KeyPoolEntry& entry) {
        return false;
    }
    // The reserved key at `index` is used for good. Base: nothing.
    virtual void KeepPoolDestination(int64_t index, OutputType type) {}
    // The reserved key at `index` goes back into its pool. Base: nothing.
    virtual void ReturnPoolDestination(int64_t index, KeyPurpose purpose,
                                       const CTxDestination& dest) {}
    // Fills the pool to `size` keys per pool (0: the -keypool setting).
    // Base: false.
    virtual bool TopUp(unsigned int size = 0) { return false; }
    // A transaction paid `target`: keys up to it count as used. Base:
    // nothing.
    virtual void MarkUnusedAddresses(const ScriptOrStealth& target) {}

    // Sets up key generation (a new HD seed); without `force` a manager
    // that can already make keys keeps its own. Base: false.
    virtual bool SetupKeyGeneration(bool force = false) { return false; }
    // Keys are derived by BIP 32. Base: false.
    virtual bool UsesHdKeys() const { return false; }
    // A pool key of `purpose` exists or one can be made. Base: false.
    virtual bool CanHandOutAddresses(KeyPurpose purpose) const { return false; }
    // Upgrades the manager from wallet version `prev_version` to
    // `new_version`; on false `error` holds the user's text. Base: false.
    virtual bool Upgrade(int prev_version, int new_version, bilingual_str& error) { return false; }
    // Any private key is held. Base: false.
    virtual bool HoldsPrivateKeys() const { return false; }
    // Forgets the in-memory pools after the database was rewritten without
    // its "pool" records. Base: nothing.
    virtual void ResetPoolAfterRewrite() {}

    // Creation time of the oldest pool key (seconds). Base: now.
    virtual int64_t OldestPoolKeyTime() const;
    // Pool keys that serve receiving addresses. Base: 0.
    virtual uint64_t ExternalPoolKeyCount() const { return 0; }
    // Pool keys, MWEB keys not counted. Base: 0.
    virtual unsigned int PoolKeyCount() const { return 0; }
    // Earliest key creation time (0 nothing seen, 1 unknown). Base: 0.
    virtual int64_t FirstKeyTime() const { return 0; }

    // A copy of the metadata of the key or script behind `dest`, or null.
    // Base: null.
    virtual std::unique_ptr<KeyMetadataRecord> MetadataFor(const CTxDestination& dest) const {
        return nullptr;
    }
    // A provider of the public solving data for `target` (no private keys),
    // or null. Base: null.
    virtual std::unique_ptr<SigningProvider> SolvingProviderFor(
        const ScriptOrStealth& target) const {
        return nullptr;
    }
    // Whether the manager can supply solving data for `target`. Base: false.
    virtual bool CanSolve(const ScriptOrStealth& target, SignatureWorkData& data) const {
        return false;
    }
    // Signs the inputs of `tx` that spend `coins`; `errors` receives the
    // reason an input is not complete. True when every input is signed.
    // Base: false.
    virtual bool SignTransactionInputs(CMutableTransaction& tx,
                                       const std::map<COutPoint, Coin>& coins, int sighash_type,
                                       std::map<int, std::string>& errors) const {
        return false;
    }
    // Signs `message` with the key of `pkhash` (SignMessageText). Base:
    // SigningFailed.
    virtual MessageSignResult SignMessageWithKey(const std::string& message, const PKHash& pkhash,
                                                 std::string& signature) const {
        return MessageSignResult::SigningFailed;
    }
    // Fills (and with `sign`, signs) `psbt`; `bip32derivs` adds key origins;
    // `n_signed`, when given, receives the count of inputs that end complete
    // and, without `sign`, of the inputs this manager could add a signature
    // to (it holds a key, perhaps encrypted, that the input still lacks a
    // signature of). Base: PsbtMalformed.
    virtual TxErrorCode FillPsbt(PartiallySignedTx& psbt, int sighash_type = 1, bool sign = true,
                                 bool bip32derivs = false, int* n_signed = nullptr) const {
        return TxErrorCode::PsbtMalformed;
    }

    // The id the wallet files the manager under. Base: all zero.
    virtual uint256 ManagerId() const { return uint256(); }
    // The manager serves change. Base: nothing.
    virtual void SetInternalFlag(bool internal) {}
    // Builds or refreshes the MWEB keychain. Base: nothing.
    virtual void LoadMWEBKeychain() {}

    // The MWEB keychain; null until the legacy kind builds one.
    const mw::Keychain::Ptr& MwebKeychain() const { return m_mweb_keychain; }

    // Changes whenever what the manager answers for an output script may
    // have changed (IsMine, CanSolve, the solving data): its keys, scripts,
    // watch-only set or descriptor range. Values come from one process-wide
    // increasing sequence, so no two states of any two managers share one.
    // No lock.
    uint64_t ScriptsVersion() const { return m_scripts_version.load(std::memory_order_acquire); }
    // Changes with ScriptsVersion, except on changes that only add (keys,
    // scripts, watch-only scripts, a longer range): an answer of SPENDABLE
    // with solving data stays true while this stays the same.
    uint64_t ScriptsRemovalVersion() const {
        return m_scripts_removal_version.load(std::memory_order_acquire);
    }

    // Raised with true when a watch-only script is added, with false when
    // the last one is removed.
    boost::signals2::signal<void(bool have_watch_only)> WatchOnlyChanged;
    // Raised when the ability to hand out new addresses may have changed.
    boost::signals2::signal<void()> AddressAvailabilityChanged;

protected:
    // Logs "<wallet name> " followed by the formatted line. A format that
    // does not fit its arguments logs the formatter's error line instead.
    template <typename... Args>
    void LogWithWalletName(const std::string& format, const Args&... args) const {
        LogPrintfFormatted("%s " + format, m_storage.DisplayName(), args...);
    }

    // Call after every change ScriptsVersion stands for; NoteScriptsAdded
    // after one that only added.
    void NoteScriptsChanged() {
        const uint64_t version = NextScriptsVersion();
        m_scripts_removal_version.store(version, std::memory_order_release);
        m_scripts_version.store(version, std::memory_order_release);
    }
    void NoteScriptsAdded() {
        m_scripts_version.store(NextScriptsVersion(), std::memory_order_release);
    }

    WalletStorage& m_storage;
    mw::Keychain::Ptr m_mweb_keychain;

private:
    static uint64_t NextScriptsVersion();

    std::atomic<uint64_t> m_scripts_version;
    std::atomic<uint64_t> m_scripts_removal_version;
};

// The -keypool target of a top-up: `size` when non-zero, else the -keypool
// setting (DEFAULT_KEYPOOL_SIZE when unset); at least 1.
int64_t KeyPoolTargetSize(unsigned int size);

// The hand-out failure text of both kinds, translated when a translation is
// installed: "Error: Keypool ran out, please call keypoolrefill first".
std::string KeypoolRanOutText();

// Why a wallet hands out no MWEB address when a refill would not help: the
// answer instead of KeypoolRanOutText(), translated like it. The texts:
//   DESCRIPTOR_WALLET  "Error: This wallet cannot make MWEB addresses: it is
//                      a descriptor wallet, and descriptor wallets have no
//                      MWEB keychain"
//   NO_HD_SEED         "Error: This wallet cannot make MWEB addresses: it has
//                      no HD seed to derive them from"
//   OLD_VERSION        "Error: This wallet cannot make MWEB addresses: its
//                      version is too old; upgrade it (upgradewallet) and
//                      load it again"
//   KEYCHAIN_NOT_MADE  "Error: This wallet cannot make MWEB addresses until
//                      it is loaded again: its MWEB keychain is made when it
//                      loads"
enum class MwebRefusal { DESCRIPTOR_WALLET, NO_HD_SEED, OLD_VERSION, KEYCHAIN_NOT_MADE };
std::string MwebRefusalText(MwebRefusal reason);

// std::runtime_error of a failed step: `operation` followed by `reason`
// (which starts with ": ").
[[noreturn]] void ThrowKeyManagerError(const char* operation, const char* reason);
// The same for a write or commit through `batch` that its database library
// refused, with the library's cause appended when it gave one
// ("TopUp: committing the new keys failed: Cannot allocate memory").
[[noreturn]] void ThrowRefusedWrite(const char* operation, const char* reason,
                                    const WalletRecordBatch& batch);

// CheckMasterKey's finding that some keys decrypt and others do not: logs
// "The wallet is probably corrupted: Some keys decrypt but not all.\n" and
// throws std::runtime_error with PARTIAL_DECRYPTION_ERROR.
extern const char* const PARTIAL_DECRYPTION_ERROR;
[[noreturn]] void ThrowPartialDecryption();

// Encrypts the 32 secret bytes of `key` under `master_key` with the double
// SHA-256 of `pubkey` as IV source. False for an invalid key or master key.
[[nodiscard]] bool EncryptKeySecret(const SecureBytes& master_key, const CKey& key,
                                    const CPubKey& pubkey, std::vector<unsigned char>& ciphertext);

// The ids of the keys `target` involves: for a stealth address the id of its
// spend key; for a script, the keys of the descriptor inferred for it with
// `provider`, expanded at position 0 (ascending id order); an empty list when
// the provider knows none of them.
std::vector<KeyId> CollectKeyIdsOfScript(const ScriptOrStealth& target,
                                         const SigningProvider& provider);

#endif  // TARNVALE_WALLET_SCRIPTPUBKEYMAN_H
