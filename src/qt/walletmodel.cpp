#include <interfaces/node.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <util/system.h>

#include <QDebug>
#include <QMetaObject>
#include <cassert>
#include <utility>

WalletModel::WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel* client_model,
                         const PlatformStyle* platform_style, QObject* parent)
    : QObject(parent),
      m_wallet(std::move(wallet)),
      m_client_model(client_model),
      m_node(client_model->nodeInterface()),
      m_options_model(client_model->optionsModelHandle()),
      m_poll_timer(new QTimer(this)) {
    qRegisterMetaType<interfaces::WalletBalances>("interfaces::WalletBalances");
    m_have_watch_only = m_wallet->holdsWatchOnly();
    m_transaction_table = new TransactionTableModel(platform_style, this);
    attachWalletHandlers();
}

WalletModel::~WalletModel() {
    // The table's wallet subscriptions go before the wallet interface does.
    delete m_transaction_table;
    m_transaction_table = nullptr;
    detachWalletHandlers();
    m_handler_addresses.reset();
    m_handler_watch_only.reset();
    m_handler_progress.reset();
    m_handler_transaction.reset();
    m_handler_address_book.reset();
    m_handler_status.reset();
    m_handler_unload.reset();
    m_wallet.reset();
}

void WalletModel::attachClientModel(ClientModel* client_model) {
    m_client_model = client_model;
    if (!m_client_model) m_poll_timer->stop();
}

WalletEncryptionState WalletModel::lockState() const {
    if (!m_wallet->hasEncryption()) return WalletEncryptionState::Unencrypted;
    return m_wallet->lockedNow() ? WalletEncryptionState::Locked : WalletEncryptionState::Unlocked;
}

bool WalletModel::applyEncryption(bool encrypt, const SecurePassphrase& passphrase) {
    if (!encrypt) return false;
    return m_wallet->encryptWithPassphrase(passphrase);
}

bool WalletModel::changeLockState(bool lock, const SecurePassphrase& passphrase) {
    if (lock) return m_wallet->relock();
    return m_wallet->unlockWithPassphrase(passphrase);
}

bool WalletModel::renewPassphrase(const SecurePassphrase& old_passphrase,
                                  const SecurePassphrase& new_passphrase) {
    m_wallet->relock();
    return m_wallet->replacePassphrase(old_passphrase, new_passphrase);
}

WalletModel::UnlockGuard WalletModel::askUnlock() {
    const bool was_locked = lockState() == WalletEncryptionState::Locked;
    // The view's unlock routine runs the passphrase dialog before this returns.
    if (was_locked) Q_EMIT requireUnlock();
    const bool valid = lockState() != WalletEncryptionState::Locked;
    return UnlockGuard(this, valid, was_locked);
}

void WalletModel::UnlockGuard::relockIfOwed() {
    if (m_model && m_valid && m_relock) m_model->changeLockState(true);
    m_relock = false;
}

WalletModel::UnlockGuard& WalletModel::UnlockGuard::operator=(UnlockGuard&& other) noexcept {
    if (this != &other) {
        relockIfOwed();
        m_model = other.m_model;
        m_valid = other.m_valid;
        m_relock = other.m_relock;
        other.m_relock = false;
    }
    return *this;
}

WalletModel::UnlockGuard::~UnlockGuard() { relockIfOwed(); }

bool WalletModel::isAddressValid(const QString& text) const {
    return IsAddressTextValid(text.toStdString());
}

QString WalletModel::walletNameText() const {
    return QString::fromStdString(m_wallet->walletDisplayName());
}

QString WalletModel::walletDisplayLabel() const {
    const QString name = walletNameText();
    return name.isEmpty() ? "[" + tr("default wallet") + "]" : name;
}

bool WalletModel::moreThanOneWalletLoaded() const {
    return m_node.WalletClientRef().loadedWallets().size() > 1;
}

bool WalletModel::walletSupportEnabled() { return !gArgs.GetFlagArg("-disablewallet", false); }

uint256 WalletModel::lastTipHash() const {
    return m_client_model ? m_client_model->tipBlockHashCached() : uint256();
}

bool WalletModel::saveReceiveRequestData(const std::string& address, int64_t id,
                                         const std::string& request) {
    const CTxDestination dest = AddressTextToDestination(address);
    const std::string key = "rr" + std::to_string(id);
    if (request.empty()) return m_wallet->removeDestData(dest, key);
    return m_wallet->storeDestData(dest, key, request);
}

void WalletModel::receiveRequestRecords(std::vector<std::string>& records) const {
    records = m_wallet->destDataWithPrefix("rr");
}

void WalletModel::startPollBalance() {
    connect(m_poll_timer, &QTimer::timeout, this, &WalletModel::pollBalanceChanged,
            Qt::UniqueConnection);
    m_poll_timer->start(POLL_INTERVAL_MS);
}

void WalletModel::updateStatus() {
    if (lockState() != WalletEncryptionState::Unencrypted) Q_EMIT encryptionStatusChanged();
}

void WalletModel::updateTransaction() { m_force_check = true; }

void WalletModel::updateAddressBook(const QString& address, const QString& label, bool isMine,
                                    const QString& purpose, int status) {
    // The address table takes these once it exists; until then there is
    // nothing to update.
    (void)address;
    (void)label;
    (void)isMine;
    (void)purpose;
    (void)status;
}

void WalletModel::updateWatchOnlyFlag(bool fHaveWatchonly) {
    m_have_watch_only = fHaveWatchonly;
    Q_EMIT notifyWatchonlyChanged(fHaveWatchonly);
}

void WalletModel::pollBalanceChanged() {
    // An idle tick costs one comparison of cached hashes.
    if (!m_force_check && lastTipHash() == m_last_update_tip) return;
    interfaces::WalletBalances balances;
    uint256 block_hash;
    // Never wait: a rescan holds the wallet's lock for long; the next tick
    // tries again.
    if (!m_wallet->tryBalanceSummary(balances, block_hash)) return;
    if (m_force_check || block_hash != m_last_update_tip) {
        m_force_check = false;
        m_last_update_tip = block_hash;
        publishBalancesIfChanged(balances);
        // The rows' statuses follow the tip the balances were read for.
        if (m_transaction_table) m_transaction_table->updateConfirmations();
    }
}

void WalletModel::publishBalancesIfChanged(const interfaces::WalletBalances& balances) {
    const interfaces::WalletBalances& c = m_cached_balances;
    if (balances.trusted == c.trusted && balances.pending == c.pending &&
        balances.immature == c.immature && balances.watch_trusted == c.watch_trusted &&
        balances.watch_pending == c.watch_pending && balances.watch_immature == c.watch_immature)
        return;
    m_cached_balances = balances;
    Q_EMIT balanceChanged(balances);
}

namespace {

void Invoke(bool invoked) {
    assert(invoked);
    (void)invoked;
}

}  // namespace

void WalletModel::attachWalletHandlers() {
    m_handler_unload = m_wallet->handleUnloadRequest([this] {
        qDebug() << "NotifyUnload";
        Invoke(QMetaObject::invokeMethod(this, "unload"));
    });
    m_handler_status = m_wallet->handleStatusChanged([this] {
        qDebug() << "NotifyKeyStoreStatusChanged";
        Invoke(QMetaObject::invokeMethod(this, "updateStatus", Qt::QueuedConnection));
    });
    m_handler_address_book = m_wallet->handleAddressBookChanged(
        [this](const CTxDestination& dest, const std::string& label, bool is_mine,
               const std::string& purpose, ChangeType status) {
            const QString address = QString::fromStdString(DestinationToAddressText(dest));
            const QString label_text = QString::fromStdString(label);
            const QString purpose_text = QString::fromStdString(purpose);
            const int status_code = static_cast<int>(status);
            qDebug().noquote() << "NotifyAddressBookChanged: " + address + " " + label_text +
                                      " isMine=" + QString::number(is_mine ? 1 : 0) +
                                      " purpose=" + purpose_text +
                                      " status=" + QString::number(status_code);
            Invoke(QMetaObject::invokeMethod(this, "updateAddressBook", Qt::QueuedConnection,
                                             Q_ARG(QString, address), Q_ARG(QString, label_text),
                                             Q_ARG(bool, is_mine), Q_ARG(QString, purpose_text),
                                             Q_ARG(int, status_code)));
        });
    m_handler_transaction = m_wallet->handleTransactionChanged([this](const uint256&, ChangeType) {
        Invoke(QMetaObject::invokeMethod(this, "updateTransaction", Qt::QueuedConnection));
    });
    m_handler_progress =
        m_wallet->handleProgressUpdate([this](const std::string& title, int percent) {
            Invoke(QMetaObject::invokeMethod(this, "showProgress", Qt::QueuedConnection,
                                             Q_ARG(QString, QString::fromStdString(title)),
                                             Q_ARG(int, percent)));
        });
    m_handler_watch_only = m_wallet->handleWatchOnlyToggle([this](bool has_watch_only) {
        Invoke(QMetaObject::invokeMethod(this, "updateWatchOnlyFlag", Qt::QueuedConnection,
                                         Q_ARG(bool, has_watch_only)));
    });
    m_handler_addresses = m_wallet->handleAddressAvailabilityChanged(
        [this] { Invoke(QMetaObject::invokeMethod(this, "canGetAddressesChanged")); });
}

void WalletModel::detachWalletHandlers() {
    for (auto* handler :
         {&m_handler_unload, &m_handler_status, &m_handler_address_book, &m_handler_transaction,
          &m_handler_progress, &m_handler_watch_only, &m_handler_addresses}) {
        if (*handler) (*handler)->Disconnect();
    }
}
