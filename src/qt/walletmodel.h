// WalletModel: the GUI's object for one open wallet. It owns the wallet's
// interface, re-delivers the wallet's notifications on the GUI thread, polls
// the balances every 250 ms without ever waiting for the wallet's lock, and
// carries the encryption, locking and passphrase operations with a guard
// that keeps a locked wallet unlocked for one operation.
//
// Thread safety: the model, its timer and its state live on the GUI thread.
// The wallet's callbacks run on wallet and validation threads; they touch no
// state and only post invocations to the model.
// The destructor waits for a callback still running before anything goes.
#ifndef TARNVALE_QT_WALLETMODEL_H
#define TARNVALE_QT_WALLETMODEL_H

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/callbackguard.h>
#include <qt/preparedsend.h>
#include <qt/sendcoinsrecipient.h>
#include <uint256.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AddressTableModel;
struct CoinControlSettings;
class ClientModel;
class OptionsModel;
class PlatformStyle;
class RecentRequestsTableModel;
class TransactionTableModel;

namespace interfaces {
class Node;
}

Q_DECLARE_METATYPE(interfaces::WalletBalances)

enum class WalletEncryptionState { Unencrypted = 0, Locked = 1, Unlocked = 2 };

class WalletModel : public QObject {
    Q_OBJECT
public:
    // The balance poll period.
    static constexpr int POLL_INTERVAL_MS = 250;

    WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel* client_model,
                const PlatformStyle* platform_style, QObject* parent = nullptr);
    ~WalletModel() override;

    // Moved, never copied: exactly one guard relocks the wallet it unlocked.
    class UnlockGuard {
    public:
        UnlockGuard(WalletModel* model, bool valid, bool relock)
            : m_model(model), m_valid(valid), m_relock(relock) {}
        UnlockGuard(UnlockGuard&& other) noexcept
            : m_model(other.m_model), m_valid(other.m_valid), m_relock(other.m_relock) {
            other.m_relock = false;
        }
        UnlockGuard& operator=(UnlockGuard&& other) noexcept;
        UnlockGuard(const UnlockGuard&) = delete;
        UnlockGuard& operator=(const UnlockGuard&) = delete;
        ~UnlockGuard();

        bool isValid() const { return m_valid; }

    private:
        void relockIfOwed();

        WalletModel* m_model;
        bool m_valid;
        bool m_relock;
    };

    interfaces::Wallet& walletInterface() const { return *m_wallet; }
    OptionsModel* optionsModelHandle() const { return m_options_model; }
    // Null until the table models come; every caller checks.
    AddressTableModel* addressTableHandle() const { return m_address_table; }
    TransactionTableModel* transactionTableHandle() const { return m_transaction_table; }
    RecentRequestsTableModel* requestTableHandle() const { return m_request_table; }
    ClientModel* clientModelHandle() const { return m_client_model; }

    // Null stops the balance poll.
    void attachClientModel(ClientModel* client_model);

    WalletEncryptionState lockState() const;
    // Decryption is not offered: false, nothing done.
    bool applyEncryption(bool encrypt, const SecurePassphrase& passphrase);
    bool changeLockState(bool lock, const SecurePassphrase& passphrase = {});
    bool renewPassphrase(const SecurePassphrase& old_passphrase,
                         const SecurePassphrase& new_passphrase);
    // A locked wallet asks (requireUnlock) to be unlocked; the guard is
    // valid when the wallet is then unlocked and locks it again when it goes.
    UnlockGuard askUnlock();

    bool isAddressValid(const QString& text) const;
    QString walletNameText() const;
    // The name, or "[default wallet]" for the unnamed one.
    QString walletDisplayLabel() const;
    bool moreThanOneWalletLoaded() const;
    static bool walletSupportEnabled();
    // The client model's cached tip; zero without a client model.
    uint256 lastTipHash() const;
    // Stores (or with an empty request erases) the receive request `id`.
    bool saveReceiveRequestData(const std::string& address, int64_t id, const std::string& request);
    void receiveRequestRecords(std::vector<std::string>& records) const;
    // The highest id that names a stored receive request, read or not (a
    // damaged record's too); 0 for none.
    int64_t highestReceiveRequestKeyId() const;

    const interfaces::WalletBalances& cachedBalances() const { return m_cached_balances; }

    // --- Sending ---
    // Checks the recipients, then builds (and, with keys, signs) the
    // transaction without broadcasting it. The caller's settings are not
    // changed. A build failure other than too little balance shows the
    // wallet's text through `message`.
    SendResult prepareSend(PreparedSend& send, const CoinControlSettings& coin_control);
    // Commits a send that prepareSend returned Ok for: the wallet records
    // and broadcasts it, new send addresses go into the address book and
    // each payment is announced (coinsSent). A refused commit is
    // BuildFailed with the wallet's text shown; nothing is announced.
    SendResult commitSend(PreparedSend& send);
    // Asks, then replaces an unconfirmed transaction by one paying a higher
    // fee; a wallet without private keys gets the unsigned replacement on
    // the clipboard as a PSBT instead (`new_txid` untouched). Runs modal
    // dialogs. Returns: whether the replacement was committed or copied.
    bool raiseTransactionFee(const uint256& txid, uint256& new_txid);
    interfaces::Node& nodeInterface() const { return m_node; }
    // The address book's label of an address text; empty when it has none.
    QString addressBookLabel(const QString& address) const;

Q_SIGNALS:
    void balanceChanged(const interfaces::WalletBalances& balances);
    void encryptionStatusChanged();
    void requireUnlock();
    void message(const QString& title, const QString& message, unsigned int style);
    void coinsSent(WalletModel* wallet, const SendCoinsRecipient& recipient,
                   const QByteArray& transaction);
    void showProgress(const QString& title, int nProgress);
    void notifyWatchonlyChanged(bool fHaveWatchonly);
    void unload();
    void canGetAddressesChanged();

public Q_SLOTS:
    void startPollBalance();
    void updateStatus();
    void updateTransaction();
    void updateAddressBook(const QString& address, const QString& label, bool isMine,
                           const QString& purpose, int status);
    void updateWatchOnlyFlag(bool fHaveWatchonly);
    void pollBalanceChanged();

private:
    void attachWalletHandlers();
    void detachWalletHandlers();
    void publishBalancesIfChanged(const interfaces::WalletBalances& balances);

    std::unique_ptr<interfaces::Wallet> m_wallet;
    std::unique_ptr<interfaces::Handler> m_handler_unload;
    std::unique_ptr<interfaces::Handler> m_handler_status;
    std::unique_ptr<interfaces::Handler> m_handler_address_book;
    std::unique_ptr<interfaces::Handler> m_handler_transaction;
    std::unique_ptr<interfaces::Handler> m_handler_progress;
    std::unique_ptr<interfaces::Handler> m_handler_watch_only;
    std::unique_ptr<interfaces::Handler> m_handler_addresses;
    CallbackGuard m_wallet_callbacks;
    ClientModel* m_client_model;
    interfaces::Node& m_node;
    bool m_have_watch_only{false};
    bool m_force_check{false};
    OptionsModel* m_options_model{nullptr};
    AddressTableModel* m_address_table{nullptr};
    TransactionTableModel* m_transaction_table{nullptr};
    RecentRequestsTableModel* m_request_table{nullptr};
    interfaces::WalletBalances m_cached_balances;
    QTimer* m_poll_timer;
    uint256 m_last_update_tip;
    // Between a long operation's progress report of 0 and that of 100 (a
    // rescan): the poll skips, as the wallet changes under every tick.
    bool m_in_progress{false};
};

#endif  // TARNVALE_QT_WALLETMODEL_H
