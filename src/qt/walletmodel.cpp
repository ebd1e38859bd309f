#include <interfaces/coin_control.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <protocol.h>
#include <psbt.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/sendcoinsdialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <QDebug>
#include <QMessageBox>
#include <QMetaObject>
#include <QSet>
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
    connect(this, &WalletModel::showProgress, this,
            [this](const QString&, int percent) { m_in_progress = percent >= 0 && percent < 100; });
    m_address_table = new AddressTableModel(this);
    m_request_table = new RecentRequestsTableModel(this);
    m_transaction_table = new TransactionTableModel(platform_style, this);
    attachWalletHandlers();
}

WalletModel::~WalletModel() {
    m_wallet_callbacks.release();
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

int64_t WalletModel::highestReceiveRequestKeyId() const {
    int64_t highest = 0;
    for (const std::string& key : m_wallet->destDataKeysWithPrefix("rr")) {
        // Only a key in the form saveReceiveRequestData writes names an id.
        int64_t id = 0;
        if (ParseInt64Strict(key.substr(2), &id) && id > highest &&
            key.compare(2, std::string::npos, std::to_string(id)) == 0)
            highest = id;
    }
    return highest;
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
    if (m_address_table) m_address_table->updateEntry(address, label, isMine, purpose, status);
}

void WalletModel::updateWatchOnlyFlag(bool fHaveWatchonly) {
    m_have_watch_only = fHaveWatchonly;
    Q_EMIT notifyWatchonlyChanged(fHaveWatchonly);
}

void WalletModel::pollBalanceChanged() {
    // An idle tick costs one comparison of cached hashes.
    if (!m_force_check && lastTipHash() == m_last_update_tip) return;
    // A rescan takes the wallet's lock block by block; between two blocks a
    // query would recompute every balance the rescan just touched, on this
    // thread. The first tick after it re-reads them (the flag stays set).
    if (m_in_progress) return;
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
    m_handler_unload = m_wallet->handleUnloadRequest(m_wallet_callbacks.bind([this] {
        qDebug() << "NotifyUnload";
        Invoke(QMetaObject::invokeMethod(this, "unload"));
    }));
    m_handler_status = m_wallet->handleStatusChanged(m_wallet_callbacks.bind([this] {
        qDebug() << "NotifyKeyStoreStatusChanged";
        Invoke(QMetaObject::invokeMethod(this, "updateStatus", Qt::QueuedConnection));
    }));
    m_handler_address_book = m_wallet->handleAddressBookChanged(m_wallet_callbacks.bind(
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
        }));
    m_handler_transaction = m_wallet->handleTransactionChanged(
        m_wallet_callbacks.bind([this](const uint256&, ChangeType) {
            Invoke(QMetaObject::invokeMethod(this, "updateTransaction", Qt::QueuedConnection));
        }));
    m_handler_progress = m_wallet->handleProgressUpdate(
        m_wallet_callbacks.bind([this](const std::string& title, int percent) {
            Invoke(QMetaObject::invokeMethod(this, "showProgress", Qt::QueuedConnection,
                                             Q_ARG(QString, QString::fromStdString(title)),
                                             Q_ARG(int, percent)));
        }));
    m_handler_watch_only =
        m_wallet->handleWatchOnlyToggle(m_wallet_callbacks.bind([this](bool has_watch_only) {
            Invoke(QMetaObject::invokeMethod(this, "updateWatchOnlyFlag", Qt::QueuedConnection,
                                             Q_ARG(bool, has_watch_only)));
        }));
    m_handler_addresses = m_wallet->handleAddressAvailabilityChanged(m_wallet_callbacks.bind(
        [this] { Invoke(QMetaObject::invokeMethod(this, "canGetAddressesChanged")); }));
}

void WalletModel::detachWalletHandlers() {
    for (auto* handler :
         {&m_handler_unload, &m_handler_status, &m_handler_address_book, &m_handler_transaction,
          &m_handler_progress, &m_handler_watch_only, &m_handler_addresses}) {
        if (*handler) (*handler)->Disconnect();
    }
}

// --- Sending ---

QString WalletModel::addressBookLabel(const QString& address) const {
    std::string label;
    if (!m_wallet->lookupAddressEntry(AddressTextToDestination(address.toStdString()), &label,
                                      nullptr, nullptr)) {
        return {};
    }
    return QString::fromStdString(label);
}

SendResult WalletModel::prepareSend(PreparedSend& send, const CoinControlSettings& coin_control) {
    QList<SendCoinsRecipient> recipients = send.recipientList();
    if (recipients.empty()) return {SendStatus::Ok, {}};

    // Coin restrictions of peg recipients go into a copy only.
    CoinControlSettings settings = coin_control;
    std::vector<TxRecipient> wallet_recipients;
    QSet<QString> addresses;
    int counted = 0;
    CAmount total = 0;
    bool subtract_fee = false;
    for (const SendCoinsRecipient& r : recipients) {
        if (r.subtractFee) subtract_fee = true;
        if (!isAddressValid(r.address)) return {SendStatus::BadAddress, {}};
        if (r.amount <= 0) return {SendStatus::BadAmount, {}};
        addresses.insert(r.address);
        ++counted;
        ScriptOrStealth receiver;
        if (r.kind == static_cast<int>(RecipientKind::PegIn)) {
            // Funded from canonical coins into the wallet's own MWEB address.
            settings.exclude_mweb = true;
            StealthAddress own;
            if (!m_wallet->mwebStealthAddress(own)) return {SendStatus::BuildFailed, {}};
            receiver = ScriptOrStealth(own);
        } else {
            if (r.kind == static_cast<int>(RecipientKind::PegOut))
                settings.exclude_canonical = true;
            receiver =
                ScriptOrStealth::FromDestination(AddressTextToDestination(r.address.toStdString()));
        }
        wallet_recipients.push_back(TxRecipient{receiver, r.amount, r.subtractFee});
        total += r.amount;
    }
    if (addresses.size() < counted) return {SendStatus::RepeatedAddress, {}};

    // A built transaction proves that the eligible coins covered the total,
    // so the balance (a walk over every coin) is read only to tell why a
    // build failed; the results are those of checking it first.
    int change_position = -1;
    CAmount fee = 0;
    bilingual_str error;
    send.builtTransaction() = m_wallet->buildTransaction(
        wallet_recipients, settings, !m_wallet->privateKeysOff(), change_position, fee, error);
    send.setTransactionFee(fee);
    const bool built = send.builtTransaction() != nullptr;
    if (!built) {
        const CAmount available = m_wallet->availableBalanceFor(settings);
        if (total > available) {
            send.setTransactionFee(0);
            return {SendStatus::OverBalance, {}};
        }
        if (!subtract_fee && total + fee > available) return {SendStatus::OverBalanceWithFee, {}};
    }
    if (subtract_fee && built) send.takeAmountsFromTransaction(*m_wallet, change_position);
    if (!built) {
        const QString reason = QString::fromStdString(error.m_translated);
        if (!reason.isEmpty()) Q_EMIT message(tr("Send Coins"), reason, MessageStyle::StyleError);
        return {SendStatus::BuildFailed, reason};
    }
    // The transaction stays in the record but must not be committed.
    if (fee > m_wallet->maxTxFeeSetting()) return {SendStatus::FeeAboveMaximum, {}};
    return {SendStatus::Ok, {}};
}

SendResult WalletModel::commitSend(PreparedSend& send) {
    const QList<SendCoinsRecipient> recipients = send.recipientList();
    interfaces::WalletOrderForm order_form;
    std::vector<ReserveDestination*> reservations;
    for (const SendCoinsRecipient& r : recipients) {
        if (!r.message.isEmpty()) order_form.emplace_back("Message", r.message.toStdString());
        if (r.reservedDestination) reservations.push_back(r.reservedDestination.get());
    }
    const interfaces::CommitResult committed =
        m_wallet->commitBuiltTransaction(send.builtTransaction(), {}, order_form, reservations);
    // Refused: nothing was recorded or sent, so nothing is announced and the
    // page keeps its entries. Not broadcast now: the wallet holds it and
    // tries again, which is a send.
    if (committed.status == interfaces::CommitResult::Status::Refused) {
        const QString reason = QString::fromStdString(committed.text.m_translated);
        if (!reason.isEmpty()) Q_EMIT message(tr("Send Coins"), reason, MessageStyle::StyleError);
        return {SendStatus::BuildFailed, reason};
    }

    CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    WriteTransactionWire(stream, *send.builtTransaction());
    const QByteArray transaction(reinterpret_cast<const char*>(stream.data()),
                                 static_cast<int>(stream.size()));
    for (const SendCoinsRecipient& r : recipients) {
        const CTxDestination dest = AddressTextToDestination(r.address.toStdString());
        const std::string label = r.label.toStdString();
        std::string name;
        if (!m_wallet->lookupAddressEntry(dest, &name, nullptr, nullptr)) {
            m_wallet->storeAddressBookEntry(dest, label, "send");
        } else if (name != label) {
            // The empty purpose keeps the entry's own.
            m_wallet->storeAddressBookEntry(dest, label, "");
        }
        Q_EMIT coinsSent(this, r, transaction);
    }
    // The balance shown changes at once, not at the next poll.
    publishBalancesIfChanged(m_wallet->balanceSummary());
    return {SendStatus::Ok, {}};
}

namespace {

void FeeBumpError(const QString& text) {
    QMessageBox::critical(nullptr, WalletModel::tr("Fee bump error"), text, QMessageBox::Ok);
}

}  // namespace

bool WalletModel::raiseTransactionFee(const uint256& txid, uint256& new_txid) {
    CoinControlSettings settings;
    settings.signal_rbf = true;
    std::vector<bilingual_str> errors;
    CAmount old_fee = 0;
    CAmount new_fee = 0;
    CMutableTransaction mtx;
    if (!m_wallet->buildFeeBump(txid, settings, errors, old_fee, new_fee, mtx)) {
        FeeBumpError(tr("Increasing transaction fee failed") + "<br />(" +
                     (errors.empty() ? QString() : QString::fromStdString(errors[0].m_translated)) +
                     ")");
        return false;
    }
    const bool keyless = m_wallet->privateKeysOff();

    const int unit = m_options_model ? m_options_model->displayUnit() : 0;
    auto html = [unit](CAmount amount) {
        return PelmintUnits::amountHtmlWithUnit(unit, amount, false, DigitGrouping::Standard);
    };
    QString question = keyless ? tr("Do you want to draft a transaction with fee increase?")
                               : tr("Do you want to increase the fee?");
    question.append("<br />");
    question.append("<table style=\"text-align: left;\">");
    question.append("<tr><td>");
    question.append(tr("Current fee:"));
    question.append("</td><td>");
    question.append(html(old_fee));
    question.append("</td></tr><tr><td>");
    question.append(tr("Increase:"));
    question.append("</td><td>");
    question.append(html(new_fee - old_fee));
    question.append("</td></tr><tr><td>");
    question.append(tr("New fee:"));
    question.append("</td><td>");
    question.append(html(new_fee));
    question.append("</td></tr></table>");
    SendConfirmationDialog confirmation(tr("Confirm fee bump"), question, "", "", 3, "", nullptr);
    confirmation.exec();
    if (static_cast<QMessageBox::StandardButton>(confirmation.result()) != QMessageBox::Yes) {
        return false;
    }

    // Relocks on every return below, if it unlocked.
    UnlockGuard unlock = askUnlock();
    if (!unlock.isValid()) return false;

    if (keyless) {
        PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(mtx);
        bool complete = false;
        const TxErrorCode err = m_wallet->completePsbt(1, false, true, psbt, complete, nullptr);
        if (err != TxErrorCode::Ok || complete) {
            FeeBumpError(tr("Can't draft transaction."));
            return false;
        }
        CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        WritePsbt(stream, psbt);
        GUIUtil::copyTextToClipboards(QString::fromStdString(ToBase64FromString(
            std::string(reinterpret_cast<const char*>(stream.data()), stream.size()))));
        Q_EMIT message(tr("PSBT copied"), "Copied to clipboard", MessageStyle::StyleInformation);
        return true;
    }
    if (!m_wallet->signFeeBump(mtx)) {
        FeeBumpError(tr("Can't sign transaction."));
        return false;
    }
    if (!m_wallet->commitFeeBump(txid, std::move(mtx), errors, new_txid)) {
        FeeBumpError(tr("Could not commit transaction") + "<br />(" +
                     (errors.empty() ? QString() : QString::fromStdString(errors[0].m_translated)) +
                     ")");
        return false;
    }
    return true;
}
