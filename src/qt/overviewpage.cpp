/*
 * Turns the wallet's balances and newest transactions into labels and list rows. Balances enter
 * through setBalance, which keeps a copy in m_balances; setPrivacy and updateDisplayUnit replay
 * that copy when masking or the unit changes, without asking the wallet again. Transactions run
 * from the wallet's table model through m_filter into the list, and clicks are mapped back to an
 * index of the table model. The delegate learns a row's width only while painting, stores it and
 * signals width_changed, after which sizeHint reports the stored value. Until attachWalletModel
 * has supplied a model with options, setBalance and updateDisplayUnit do nothing.
 */
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/pelmintunits.h>
#include <qt/platformstyle.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QDateTime>
#include <QPainter>
#include <QStatusTipEvent>
#include <algorithm>

#include "ui_overviewpage.h"

namespace {

constexpr int NUM_ITEMS = 5;
// Text starts 54 + 8 = 62 pixels from the row's left edge. paint and sizeHint must share this
// offset, or the reported width would not fit the drawn text.
constexpr int TEXT_LEFT = TxViewDelegate::DECORATION_SIZE + 8;

}  // namespace

TxViewDelegate::TxViewDelegate(const PlatformStyle* platformStyle, QObject* parent)
    : QAbstractItemDelegate(parent), m_platformStyle(platformStyle) {
    // Views listen to sizeHintChanged for a new layout, so forwarding to it makes the list ask
    // sizeHint again once paint has measured a row.
    connect(this, &TxViewDelegate::width_changed, this, &TxViewDelegate::sizeHintChanged);
}

void TxViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
    painter->save();

    // The type is checked first, so a model that returns something else here yields an empty icon.
    const QVariant iconValue = index.data(TransactionTableModel::UncoloredIconRole);
    QIcon icon = iconValue.userType() == QMetaType::QIcon ? iconValue.value<QIcon>() : QIcon();
    if (m_platformStyle) icon = m_platformStyle->tintedIconCopy(icon);

    const QRect& rect = option.rect;
    // A row 54 pixels high gives (54 - 12) / 2 = 21 for each text line: date and amount start 6
    // pixels down, the address 27.
    const int halfheight = (rect.height() - 2 * YMARGIN) / 2;
    const QRect decorationRect(rect.topLeft(), QSize(DECORATION_SIZE, DECORATION_SIZE));
    const QRect amountRect(rect.left() + TEXT_LEFT, rect.top() + YMARGIN, rect.width() - TEXT_LEFT,
                           halfheight);
    const QRect addressRect(rect.left() + TEXT_LEFT, rect.top() + YMARGIN + halfheight,
                            rect.width() - TEXT_LEFT, halfheight);
    icon.paint(painter, decorationRect);

    const QDateTime date = index.data(TransactionTableModel::DateRole).toDateTime();
    const QString address = index.data(Qt::DisplayRole).toString();
    const qint64 amount = index.data(TransactionTableModel::AmountRole).toLongLong();
    const bool confirmed = index.data(TransactionTableModel::ConfirmedRole).toBool();
    const QVariant value = index.data(Qt::ForegroundRole);

    QColor foreground = option.palette.color(QPalette::Text);
    if (value.canConvert<QBrush>()) foreground = qvariant_cast<QBrush>(value).color();

    painter->setPen(foreground);
    QRect boundingRect;
    painter->drawText(addressRect, Qt::AlignLeft | Qt::AlignVCenter, address, &boundingRect);
    int addressWidth = boundingRect.width();

    // The icon starts 5 pixels past the drawn address and is 16 wide, so the address line grows by
    // 21.
    if (index.data(TransactionTableModel::WatchOnlyRole).toBool()) {
        const QIcon watchIcon =
            qvariant_cast<QIcon>(index.data(TransactionTableModel::WatchOnlyIconRole));
        const QRect watchRect(boundingRect.right() + 5, rect.top() + YMARGIN + halfheight, 16,
                              halfheight);
        watchIcon.paint(painter, watchRect);
        addressWidth += 21;
    }

    // The sign is tested before confirmation: an unconfirmed amount of -5 is red, not grey, and
    // the brackets added below still mark it as unconfirmed.
    if (amount < 0) {
        foreground = QColor(255, 0, 0);
    } else if (!confirmed) {
        foreground = QColor(128, 128, 128);
    } else {
        foreground = option.palette.color(QPalette::Text);
    }
    painter->setPen(foreground);
    QString amountText =
        PelmintUnits::amountTextWithUnit(m_unit, amount, true, DigitGrouping::Always);
    if (!confirmed) amountText = "[" + amountText + "]";
    QRect amountBounding;
    painter->drawText(amountRect, Qt::AlignRight | Qt::AlignVCenter, amountText, &amountBounding);

    painter->setPen(option.palette.color(QPalette::Text));
    QRect dateBounding;
    painter->drawText(amountRect, Qt::AlignLeft | Qt::AlignVCenter, GUIUtil::dateTimeText(date),
                      &dateBounding);

    // Amount and date share a line, so their widths add up, while the address has a line of its
    // own. With an address of 200, an amount of 120 and a date of 110 the row needs max(200, 230)
    // = 230.
    const int minimumWidth = std::max(addressWidth, amountBounding.width() + dateBounding.width());
    const auto it = m_minimumWidths.find(index.row());
    // Signals only a changed width. Emitting on each paint would ask for a new layout, which
    // paints again, without end. The map is keyed by row number, so after rows move an entry is
    // corrected when that row is next painted.
    if (it == m_minimumWidths.end() || it->second != minimumWidth) {
        m_minimumWidths[index.row()] = minimumWidth;
        Q_EMIT width_changed(index);
    }

    painter->restore();
}

// A row not painted yet has no entry and reports the bare 62 pixels; a stored width of 230 gives
// 292.
QSize TxViewDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const auto it = m_minimumWidths.find(index.row());
    const int width = it == m_minimumWidths.end() ? 0 : it->second;
    return {TEXT_LEFT + width, DECORATION_SIZE};
}

QSize TransactionOverviewWidget::sizeHint() const {
    return {sizeHintForColumn(TransactionTableModel::LabelColumn), QListView::sizeHint().height()};
}

// Preferred lets the layout take the width from sizeHint as the wanted one and still shrink the
// list when space is short.
void TransactionOverviewWidget::showEvent(QShowEvent*) {
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    setSizePolicy(policy);
}

OverviewPage::OverviewPage(const PlatformStyle* platformStyle, QWidget* parent)
    : QWidget(parent),
      m_ui(new Ui::OverviewPage),
      m_txDelegate(new TxViewDelegate(platformStyle, this)) {
    m_ui->setupUi(this);
    // Keeps setPrivacy and updateDisplayUnit from showing balances before setBalance has stored
    // real ones.
    m_balances.trusted = -1;

    QIcon icon =
        platformStyle ? platformStyle->tintedIcon(":/icons/warning") : QIcon(":/icons/warning");
    // Registers the normal pixmap for the disabled state too; otherwise Qt would derive a greyed
    // one for a disabled button.
    icon.addPixmap(icon.pixmap(QSize(64, 64), QIcon::Normal), QIcon::Disabled);
    m_ui->labelTransactionsStatus->setIcon(icon);
    m_ui->labelWalletStatus->setIcon(icon);

    m_ui->listTransactions->setItemDelegate(m_txDelegate);
    m_ui->listTransactions->setIconSize(
        QSize(TxViewDelegate::DECORATION_SIZE, TxViewDelegate::DECORATION_SIZE));
    m_ui->listTransactions->setMinimumHeight(NUM_ITEMS * (TxViewDelegate::DECORATION_SIZE + 2));
    m_ui->listTransactions->setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(m_ui->listTransactions, &TransactionOverviewWidget::clicked, this,
            &OverviewPage::handleTransactionClicked);

    setOutOfSyncNotice(true);
    connect(m_ui->labelWalletStatus, &QPushButton::clicked, this,
            &OverviewPage::handleOutOfSyncWarningClicks);
    connect(m_ui->labelTransactionsStatus, &QPushButton::clicked, this,
            &OverviewPage::handleOutOfSyncWarningClicks);
}

// Frees only the form object. The widgets it points to, like the delegate, are children of the
// page and go later, in QWidget's destructor.
OverviewPage::~OverviewPage() {
    delete m_ui;
    m_filter.reset();
}

// The list hands out indexes of the filter, whose row numbers differ from those of the table model
// that receivers of the signal expect.
void OverviewPage::handleTransactionClicked(const QModelIndex& index) {
    if (m_filter) Q_EMIT transactionClicked(m_filter->mapToSource(index));
}

void OverviewPage::handleOutOfSyncWarningClicks() { Q_EMIT outOfSyncWarningClicked(); }

// m_privacy has to be set before setBalance runs, which reads it to mask the amounts.
void OverviewPage::setPrivacy(bool privacy) {
    m_privacy = privacy;
    if (m_balances.trusted != -1) setBalance(m_balances);
    m_ui->listTransactions->setVisible(!m_privacy);
    const QString statusTip =
        m_privacy ? tr("Privacy mode activated for the Overview tab. To unmask the values, "
                       "uncheck Settings->Mask values.")
                  : QString();
    setStatusTip(statusTip);
    // The stored tip would only show at the next hover; the event passes it on at once, and an
    // empty tip clears the message.
    QStatusTipEvent event(statusTip);
    QApplication::sendEvent(this, &event);
}

// Without a wallet model and its options the values are dropped, not stored; attachWalletModel
// fetches them afresh. The argument may be m_balances itself, as in a replay, and the assignment
// then changes nothing.
void OverviewPage::setBalance(const interfaces::WalletBalances& balances) {
    if (!m_walletModel || !m_walletModel->optionsModelHandle()) return;
    const int unit = m_walletModel->optionsModelHandle()->displayUnit();
    m_balances = balances;
    interfaces::Wallet& wallet = m_walletModel->walletInterface();
    auto text = [&](CAmount amount) {
        return PelmintUnits::amountTextMasked(unit, amount, DigitGrouping::Always, m_privacy);
    };
    const bool privateKeysOff = wallet.privateKeysOff();
    // With private keys off, a legacy wallet's watch-only figures take the main labels, and
    // attachWalletModel keeps the second column hidden.
    if (wallet.hasLegacyKeyManager() && privateKeysOff) {
        m_ui->labelBalance->setText(text(balances.watch_trusted));
        m_ui->labelUnconfirmed->setText(text(balances.watch_pending));
        m_ui->labelImmature->setText(text(balances.watch_immature));
        m_ui->labelTotal->setText(
            text(balances.watch_trusted + balances.watch_pending + balances.watch_immature));
    } else {
        m_ui->labelBalance->setText(text(balances.trusted));
        m_ui->labelUnconfirmed->setText(text(balances.pending));
        m_ui->labelImmature->setText(text(balances.immature));
        m_ui->labelTotal->setText(text(balances.trusted + balances.pending + balances.immature));
        if (wallet.hasLegacyKeyManager()) {
            m_ui->labelWatchAvailable->setText(text(balances.watch_trusted));
            m_ui->labelWatchPending->setText(text(balances.watch_pending));
            m_ui->labelWatchImmature->setText(text(balances.watch_immature));
            m_ui->labelWatchTotal->setText(
                text(balances.watch_trusted + balances.watch_pending + balances.watch_immature));
        }
    }
    // The main immature label appears if either column has an amount, so a zero there can stand
    // beside a nonzero watch-only figure. With private keys off the watch-only label stays hidden.
    const bool showImmature = balances.immature != 0;
    const bool showWatchOnlyImmature = balances.watch_immature != 0;
    m_ui->labelImmature->setVisible(showImmature || showWatchOnlyImmature);
    m_ui->labelImmatureText->setVisible(showImmature || showWatchOnlyImmature);
    m_ui->labelWatchImmature->setVisible(showWatchOnlyImmature && !wallet.privateKeysOff());
}

void OverviewPage::updateWatchOnlyLabels(bool showWatchOnly) {
    m_ui->labelSpendable->setVisible(showWatchOnly);
    m_ui->labelWatchonly->setVisible(showWatchOnly);
    m_ui->lineWatchBalance->setVisible(showWatchOnly);
    m_ui->labelWatchAvailable->setVisible(showWatchOnly);
    m_ui->labelWatchPending->setVisible(showWatchOnly);
    m_ui->labelWatchTotal->setVisible(showWatchOnly);
    // Hidden here but not shown here: whether it appears depends on a nonzero amount, which
    // setBalance decides.
    if (!showWatchOnly) m_ui->labelWatchImmature->hide();
}

void OverviewPage::attachClientModel(ClientModel* model) {
    m_clientModel = model;
    if (model) {
        connect(model, &ClientModel::alertsChanged, this, &OverviewPage::updateAlerts);
        // The signal reports later changes only, so the current text is fetched once by hand.
        updateAlerts(model->warningsText());
    }
}

void OverviewPage::attachWalletModel(WalletModel* model) {
    m_walletModel = model;
    if (model && model->optionsModelHandle()) {
        m_filter = std::make_unique<TransactionFilterProxy>();
        m_filter->setSourceModel(model->transactionTableHandle());
        // Together with the descending date sort below, the limit leaves the newest transactions
        // in the list.
        m_filter->setLimit(NUM_ITEMS);
        m_filter->setDynamicSortFilter(true);
        m_filter->setSortRole(Qt::EditRole);
        m_filter->setShowInactive(false);
        m_filter->sort(TransactionTableModel::DateColumn, Qt::DescendingOrder);

        m_ui->listTransactions->setModel(m_filter.get());
        m_ui->listTransactions->setModelColumn(TransactionTableModel::LabelColumn);

        interfaces::Wallet& wallet = model->walletInterface();
        setBalance(wallet.balanceSummary());
        connect(model, &WalletModel::balanceChanged, this, &OverviewPage::setBalance);
        connect(model->optionsModelHandle(), &OptionsModel::displayUnitChanged, this,
                &OverviewPage::updateDisplayUnit);

        // The key check is applied to the starting state and again to each later notice, so a
        // wallet with private keys off does not get the second column.
        updateWatchOnlyLabels(wallet.holdsWatchOnly() && !wallet.privateKeysOff());
        connect(model, &WalletModel::notifyWatchonlyChanged, this, [this](bool showWatchOnly) {
            updateWatchOnlyLabels(showWatchOnly &&
                                  !m_walletModel->walletInterface().privateKeysOff());
        });
    }
    // Gives the delegate its unit, which would otherwise stay 0; for a null model the call returns
    // at once.
    updateDisplayUnit();
}

void OverviewPage::updateDisplayUnit() {
    if (!m_walletModel || !m_walletModel->optionsModelHandle()) return;
    if (m_balances.trusted != -1) setBalance(m_balances);
    // The delegate reads m_unit while painting, so it is set before the list is asked to update.
    m_txDelegate->m_unit = m_walletModel->optionsModelHandle()->displayUnit();
    m_ui->listTransactions->update();
}

// An empty text means no warnings, and the hidden label then takes no space in the layout.
void OverviewPage::updateAlerts(const QString& warnings) {
    m_ui->labelAlerts->setVisible(!warnings.isEmpty());
    m_ui->labelAlerts->setText(warnings);
}

void OverviewPage::setOutOfSyncNotice(bool show) {
    m_ui->labelWalletStatus->setVisible(show);
    m_ui->labelTransactionsStatus->setVisible(show);
}
