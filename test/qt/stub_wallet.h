// A wallet interface with no wallet behind it: every question answers as an
// empty wallet would, every change is refused. Tests override what they
// watch; handleProgressUpdate keeps the callback for them.
#ifndef TARNVALE_TEST_QT_STUB_WALLET_H
#define TARNVALE_TEST_QT_STUB_WALLET_H

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <psbt.h>
#include <wallet/coincontrol.h>
#include <wallet/txrecord.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qttest {

using namespace interfaces;

// Implements the whole wallet interface with fixed answers, so a test class derived from it
// overrides just the calls it exercises. Failing calls leave their out parameters unwritten, so
// callers must check the result before reading them. Two record calls report success instead,
// because finding nothing to do is a valid outcome for them. Test data passes through two public
// members: the name handed out on request, and the progress callback stored at subscription and
// called by the test. There is no locking, so use from several threads has to be ordered by the
// test.
class StubWallet : public interfaces::Wallet {
public:
    using Handler = interfaces::Handler;

    // Returned as a copy at each call, so a rename by the test shows at the next query.
    std::string display_name{"w"};
    // Empty until handleProgressUpdate has run, and calling an empty std::function throws, so a
    // test should check it first. The splash test's derived class declares a static member of the
    // same name, which it can still reach after the wallet has been handed over.
    std::function<void(const std::string&, int)> progress;

    bool encryptWithPassphrase(const SecurePassphrase& passphrase) override { return false; }
    // Goes with lockedNow being false: the wallet appears unencrypted and open, so code under test
    // sees no reason to ask for a passphrase. A test of locking must override both together to
    // stay consistent.
    bool hasEncryption() override { return false; }
    bool relock() override { return false; }
    bool unlockWithPassphrase(const SecurePassphrase& passphrase) override { return false; }
    bool lockedNow() override { return false; }
    bool replacePassphrase(const SecurePassphrase& old_passphrase,
                           const SecurePassphrase& new_passphrase) override {
        return false;
    }
    void requestRescanAbort() override {}
    bool backupToFile(const std::string& path) override { return false; }
    std::string walletDisplayName() override { return display_name; }
    // Neither dest nor error is written, so a caller that shows the error text shows whatever it
    // held before the call.
    bool newReceiveDestination(OutputType type, const std::string& label, CTxDestination& dest,
                               std::string& error) override {
        return false;
    }
    // Returns a null pointer and leaves dest alone; the result must be tested before it is
    // dereferenced.
    std::shared_ptr<ReserveDestination> reserveKeypoolDestination(CTxDestination& dest) override {
        return {};
    }
    bool pubKeyForScript(const CScript& script, const KeyId& key_id, CPubKey& pubkey) override {
        return false;
    }
    // Gives the value-initialised result and leaves signature as passed in, so a test about
    // signing needs an override to have a meaningful outcome.
    MessageSignResult signMessageText(const std::string& message, const PKHash& pkhash,
                                      std::string& signature) override {
        return {};
    }
    bool canSpendDestination(const CTxDestination& dest) override { return false; }
    bool holdsWatchOnly() override { return false; }
    bool storeAddressBookEntry(const CTxDestination& dest, const std::string& label,
                               const std::string& purpose) override {
        return false;
    }
    bool removeAddressBookEntry(const CTxDestination& dest) override { return false; }
    // The pointers are not touched, so null is fine for the parts a caller does not want.
    bool lookupAddressEntry(const CTxDestination& dest, std::string* label, Ownership* ownership,
                            std::string* purpose) override {
        return false;
    }
    std::vector<interfaces::AddressBookRow> listAddressBook() override { return {}; }
    bool outputDestination(const TxOutputRef& output, CTxDestination& dest) override {
        return false;
    }
    bool storeDestData(const CTxDestination& dest, const std::string& key,
                       const std::string& value) override {
        return false;
    }
    bool removeDestData(const CTxDestination& dest, const std::string& key) override {
        return false;
    }
    std::vector<std::string> destDataWithPrefix(const std::string& prefix) override { return {}; }
    std::vector<std::string> destDataKeysWithPrefix(const std::string& prefix) override {
        return {};
    }
    bool findMwebCoin(const mw::Hash& output_id, mw::Coin& coin) override { return false; }
    void lockOutput(const OutputRef& ref) override {}
    void unlockOutput(const OutputRef& ref) override {}
    bool outputIsLocked(const OutputRef& ref) override { return false; }
    void lockedOutputs(std::vector<OutputRef>& refs) override {}
    // The null transaction is the sign of failure. change_position, fee and fail_reason keep the
    // caller's values, so a fee read after this call is not one computed here.
    CTransactionRef buildTransaction(const std::vector<TxRecipient>& recipients,
                                     const CoinControlSettings& coin_control, bool sign,
                                     int& change_position, CAmount& fee,
                                     bilingual_str& fail_reason) override {
        return {};
    }
    // The transaction, value map and order form arrive by value and are dropped on return; nothing
    // is recorded, so a later findTransaction still gives null.
    CommitResult commitBuiltTransaction(
        CTransactionRef tx, WalletValueMap value_map, WalletOrderForm order_form,
        const std::vector<ReserveDestination*>& reservations) override {
        return {};
    }
    bool abandonAllowed(const uint256& txid) override { return false; }
    bool abandonTx(const uint256& txid) override { return false; }
    bool feeBumpAllowed(const uint256& txid) override { return false; }
    bool buildFeeBump(const uint256& txid, const CoinControlSettings& coin_control,
                      std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                      CMutableTransaction& mtx) override {
        return false;
    }
    bool signFeeBump(CMutableTransaction& mtx) override { return false; }
    // Although mtx is an rvalue reference, nothing is moved out of it, so the caller's transaction
    // is still intact after the refusal.
    bool commitFeeBump(const uint256& txid, CMutableTransaction&& mtx,
                       std::vector<bilingual_str>& errors, uint256& bumped_txid) override {
        return false;
    }
    bool rebroadcastAllowed(const uint256& txid) override { return false; }
    bool rebroadcastTx(const uint256& txid) override { return false; }
    CTransactionRef findTransaction(const uint256& txid) override { return {}; }
    std::vector<TxRecord> walletTxRecord(const uint256& txid) override { return {}; }
    std::vector<TxRecord> allWalletTxRecords() override { return {}; }
    bool updateTxRecordStatus(TxRecord& record, const uint256& tip_hash) override { return false; }
    // True although no record is touched: the pass counts as done. False would tell a caller that
    // retries failed passes to keep trying.
    bool updateTxRecordStatuses(const std::vector<TxRecord*>&, const uint256&) override {
        return true;
    }
    std::vector<WalletTxRecordKey> txRecordKeys(const std::vector<TxRecord>& records) override {
        // One default key per record, so callers can pair the two lists by index: three records
        // give three keys, and no records give an empty list. A plain empty result would break
        // that pairing.
        return std::vector<WalletTxRecordKey>(records.size());
    }
    std::string txRecordComponentText(const TxRecord& record) override { return {}; }
    std::string txRecordDebugText(const TxRecord& record) override { return {}; }
    bool tryWalletTxRecord(const uint256& txid, std::vector<TxRecord>& records,
                           std::vector<WalletTxRecordKey>& keys) override {
        // Clears both lists so that rows left from an earlier call are not taken for this
        // transaction. True with empty lists says the lookup was made and found nothing, which
        // differs from false, where no lookup took place.
        records.clear();
        keys.clear();
        return true;
    }
    // The summary is value-initialised, but the four reference parameters are not written; callers
    // must initialise in_mempool and block_count themselves.
    WalletTxSummary txDetails(const uint256& txid, WalletTxState& state,
                              WalletOrderForm& order_form, bool& in_mempool,
                              int& block_count) override {
        return {};
    }
    // complete and n_signed are not written, so the caller's starting value of complete is what it
    // sees afterwards.
    TxErrorCode completePsbt(int sighash_type, bool sign, bool bip32derivs, PartiallySignedTx& psbt,
                             bool& complete, int* n_signed) override {
        return {};
    }
    WalletBalances balanceSummary() override { return {}; }
    // Unlike balanceSummary, which hands back fresh value-initialised balances, this reports
    // failure and leaves both arguments alone, so a caller keeps the figures it already had.
    bool tryBalanceSummary(WalletBalances& balances, uint256& block_hash) override { return false; }
    CAmount spendableBalance() override { return {}; }
    CAmount availableBalanceFor(const CoinControlSettings& coin_control) override { return {}; }
    Ownership inputOwnership(const TxInputRef& input) override { return {}; }
    Ownership outputOwnership(const TxOutputRef& output) override { return {}; }
    CAmount outputCredit(const TxOutputRef& output) override { return {}; }
    CAmount inputDebit(const TxInputRef& input, Ownership filter) override { return {}; }
    CAmount outputCreditChecked(const TxOutputRef& output, Ownership filter) override { return {}; }
    bool outputIsChange(const TxOutputRef& output) override { return false; }
    WalletCoinsByAddress coinsByAddress() override { return {}; }
    std::vector<WalletOutputInfo> coinsForOutputs(const std::vector<OutputRef>& refs) override {
        return {};
    }
    // Zero whatever the size or weight, as in minimumFee, so fees play no part in a test unless it
    // overrides these.
    CAmount requiredFee(uint32_t bytes, uint64_t mweb_weight) override { return {}; }
    // returned_target and reason are not dereferenced, so either may be null.
    CAmount minimumFee(uint32_t bytes, uint64_t mweb_weight,
                       const CoinControlSettings& coin_control, int* returned_target,
                       int* reason) override {
        return {};
    }
    unsigned int confirmTarget() override { return {}; }
    bool allKeysHD() override { return false; }
    bool canProvideAddresses() override { return false; }
    bool privateKeysOff() override { return false; }
    OutputType defaultAddressType() override { return {}; }
    CAmount maxTxFeeSetting() override { return {}; }
    bool unloadFromNode() override { return false; }
    bool hasLegacyKeyManager() override { return false; }
    bool mwebStealthAddress(StealthAddress& address) override { return false; }
    // The callback is dropped, so an unload request can't be raised through this class; the other
    // subscriptions below, apart from progress, do the same.
    std::unique_ptr<Handler> handleUnloadRequest(std::function<void()> fn) override {
        return interfaces::NewCleanupHandler({});
    }
    std::unique_ptr<Handler> handleProgressUpdate(
        std::function<void(const std::string& title, int percent)> fn) override {
        // A second subscription replaces the first. The handler's cleanup is empty, so the
        // callback stays stored after the handler is destroyed; a test must not call it once the
        // objects it captured are gone.
        progress = std::move(fn);
        return interfaces::NewCleanupHandler({});
    }
    std::unique_ptr<Handler> handleStatusChanged(std::function<void()> fn) override {
        return interfaces::NewCleanupHandler({});
    }
    std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) override {
        return interfaces::NewCleanupHandler({});
    }
    std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) override {
        return interfaces::NewCleanupHandler({});
    }
    std::unique_ptr<Handler> handleWatchOnlyToggle(
        std::function<void(bool has_watch_only)> fn) override {
        return interfaces::NewCleanupHandler({});
    }
    std::unique_ptr<Handler> handleAddressAvailabilityChanged(std::function<void()> fn) override {
        return interfaces::NewCleanupHandler({});
    }
    // Null, since no CWallet exists; code that reaches past the interface to the wallet itself
    // can't be tested with this class.
    CWallet* walletObject() override { return {}; }
};

}  // namespace qttest

#endif  // TARNVALE_TEST_QT_STUB_WALLET_H
