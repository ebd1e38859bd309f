/*
 * Lets the user choose which wallet coins a payment spends, as a flat list or grouped by address,
 * and shows the amount, fee, size and change that follow. fillTree builds the rows from the
 * wallet; a tick reaches viewItemChanged, which records it in the shared CoinControlSettings, and
 * refreshSummaryLabels works out the totals from there. The settings, not the ticks, hold the
 * selection, so a refill restores the ticks from them. Bulk work disables the tree, which
 * viewItemChanged takes as the sign to hold back the summary. fillTree sorts by sortColumn and
 * sortOrder, so these must be set before the first fill.
 */
#include <interfaces/coin_control.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/policy.h>
#include <qt/coincontroldialog.h>
#include <qt/coincontroltreewidget.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <qt/platformstyle.h>
#include <qt/walletmodel.h>
#include <script/address.h>
#include <script/standard.h>
#include <util/strencodings.h>

#include <QAbstractButton>
#include <QCursor>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ui_coincontroldialog.h"

// Shared by all dialogs rather than kept per instance. refreshSummaryLabels reads both, so they
// must describe the current payment before it is called. An empty list means no recipients yet,
// and the size estimate then assumes two outputs.
QList<CAmount> CoinControlDialog::recipientAmounts;
// When true, the fee comes out of what the recipients get, so the change is not reduced by it.
bool CoinControlDialog::subtractFeeFromAmount = false;

namespace {

// refreshSummaryLabels puts this sign in front of estimated values and SummaryCopyText takes it
// off again; both must use the same text, or copied numbers would keep the sign.
const QString APPROX = QString::fromUtf8("\u2248");

// The dust test judges an output of this script: one push of 24 zero bytes.
CTxOut DustProbe(CAmount amount) {
    const std::vector<unsigned char> zeros(24, 0);
    CScript script;
    script.PushBytes(zeros);
    return CTxOut(amount, script);
}

// Sizes of the estimate, in bytes.
constexpr unsigned int WITNESS_INPUT_BYTES = 67;
constexpr unsigned int COMPRESSED_KEY_INPUT_BYTES = 148;
constexpr unsigned int FULL_KEY_INPUT_BYTES = 180;
// Used for scripts that are neither a witness program nor a key hash, and for key hashes whose
// public key the wallet cannot give.
constexpr unsigned int OTHER_INPUT_BYTES = 148;
// Counted once per recipient and once for change; refreshSummaryLabels takes one off again when
// there will be no change output.
constexpr unsigned int OUTPUT_BYTES = 34;
constexpr unsigned int FIXED_BYTES = 10;
// Change below this is tested for dust.
constexpr CAmount DUST_TEST_LIMIT = 1000000;

// `group_text` is the text of `group`, the destination the coin is listed
// under: most coins pay it, and their text need not be encoded again.
QString CoinAddressText(const interfaces::WalletOutputInfo& info, const CTxDestination& group,
                        const QString& group_text) {
    // Must come first: the address is read as a script below, which a stealth address is not.
    if (info.address.IsStealthAddress())
        return QString::fromStdString(ScriptOrStealthToText(info.address));
    CTxDestination dest;
    if (OutputScriptToDestination(info.address.AsScript(), dest)) {
        if (dest == group) return group_text;
        return QString::fromStdString(DestinationToAddressText(dest));
    }
    // A script with no destination gives an empty text. It differs from the group's address, so
    // fillTree labels such a coin as change.
    return {};
}

}  // namespace

// Cuts a summary label down to what is worth pasting. With both flags set, "≈0.0015 UNIT" becomes
// "0.0015": the first cut drops the unit, the second the sign. A text without a space is kept
// whole, since left() with -1 returns all of it.
QString SummaryCopyText(const QString& label_text, bool first_word, bool strip_approx) {
    QString text = label_text;
    if (first_word) text = text.left(text.indexOf(' '));
    if (strip_approx) text.remove(APPROX);
    return text;
}

CoinControlDialog::CoinControlDialog(CoinControlSettings& coin_control, WalletModel* model,
                                     const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent),
      m_ui(new Ui::CoinControlDialog),
      m_coin_control(coin_control),
      m_model(model),
      m_platform_style(platform_style) {
    // Creates the widgets behind m_ui, so it has to run before anything below touches them.
    m_ui->setupUi(this);

    QAction* copy_address = new QAction(tr("Copy address"), this);
    QAction* copy_label = new QAction(tr("Copy label"), this);
    QAction* copy_amount = new QAction(tr("Copy amount"), this);
    // These three actions are members because showMenu switches them on and off for the clicked
    // row; the other three apply to address rows as well and stay enabled.
    m_copy_txid_action = new QAction(tr("Copy transaction ID"), this);
    m_lock_action = new QAction(tr("Lock unspent"), this);
    m_unlock_action = new QAction(tr("Unlock unspent"), this);
    m_context_menu = new QMenu(this);
    m_context_menu->addAction(copy_address);
    m_context_menu->addAction(copy_label);
    m_context_menu->addAction(copy_amount);
    m_context_menu->addAction(m_copy_txid_action);
    m_context_menu->addSeparator();
    m_context_menu->addAction(m_lock_action);
    m_context_menu->addAction(m_unlock_action);

    connect(m_ui->treeWidget, &QWidget::customContextMenuRequested, this,
            &CoinControlDialog::showMenu);
    connect(copy_address, &QAction::triggered, this, &CoinControlDialog::copyAddress);
    connect(copy_label, &QAction::triggered, this, &CoinControlDialog::copyLabel);
    connect(copy_amount, &QAction::triggered, this, &CoinControlDialog::copyAmount);
    connect(m_copy_txid_action, &QAction::triggered, this, &CoinControlDialog::copyTransactionHash);
    connect(m_lock_action, &QAction::triggered, this, &CoinControlDialog::lockCoin);
    connect(m_unlock_action, &QAction::triggered, this, &CoinControlDialog::unlockCoin);

    // Pairs each summary label with its copy slot. The label gets the action itself, apart from
    // the menu of the tree.
    const struct {
        const char* text;
        void (CoinControlDialog::*slot)();
        QLabel* label;
    } copies[] = {
        {"Copy quantity", &CoinControlDialog::clipboardQuantity, m_ui->labelCoinControlQuantity},
        {"Copy amount", &CoinControlDialog::clipboardAmount, m_ui->labelCoinControlAmount},
        {"Copy fee", &CoinControlDialog::clipboardFee, m_ui->labelCoinControlFee},
        {"Copy after fee", &CoinControlDialog::clipboardAfterFee, m_ui->labelCoinControlAfterFee},
        {"Copy bytes", &CoinControlDialog::clipboardBytes, m_ui->labelCoinControlBytes},
        {"Copy dust", &CoinControlDialog::clipboardLowOutput, m_ui->labelCoinControlLowOutput},
        {"Copy change", &CoinControlDialog::clipboardChange, m_ui->labelCoinControlChange},
    };
    for (const auto& copy : copies) {
        QAction* action = new QAction(tr(copy.text), this);
        connect(action, &QAction::triggered, this, copy.slot);
        copy.label->addAction(action);
    }

    connect(m_ui->radioTreeMode, &QRadioButton::toggled, this, &CoinControlDialog::radioTreeMode);
    connect(m_ui->radioListMode, &QRadioButton::toggled, this, &CoinControlDialog::radioListMode);
    connect(m_ui->treeWidget, &QTreeWidget::itemChanged, this, &CoinControlDialog::viewItemChanged);
    // Sections must be clickable for sectionClicked to be emitted; headerSectionClicked does the
    // sorting.
    m_ui->treeWidget->header()->setSectionsClickable(true);
    connect(m_ui->treeWidget->header(), &QHeaderView::sectionClicked, this,
            &CoinControlDialog::headerSectionClicked);
    connect(m_ui->buttonBox, &QDialogButtonBox::clicked, this,
            &CoinControlDialog::buttonBoxClicked);
    connect(m_ui->pushButtonSelectAll, &QPushButton::clicked, this,
            &CoinControlDialog::buttonSelectAllClicked);

    m_ui->treeWidget->setColumnWidth(ColumnCheckbox, 84);
    m_ui->treeWidget->setColumnWidth(ColumnAmount, 110);
    m_ui->treeWidget->setColumnWidth(ColumnLabel, 190);
    m_ui->treeWidget->setColumnWidth(ColumnAddress, 320);
    m_ui->treeWidget->setColumnWidth(ColumnDate, 130);
    m_ui->treeWidget->setColumnWidth(ColumnConfirmations, 110);
    // The default order, which the saved settings below may replace. It also gives sortColumn and
    // sortOrder their values before fillTree reads them.
    applySort(ColumnAmount, Qt::DescendingOrder);

    QSettings settings;
    // The stored value is true for list mode, so false asks for the tree. With no stored value the
    // form's own default stands.
    if (settings.contains("nCoinControlMode") && !settings.value("nCoinControlMode").toBool()) {
        // A click that switches the mode emits toggled, so with a model radioTreeMode already
        // fills the tree here. The fill at the end repeats it once the saved sort order is in
        // place.
        m_ui->radioTreeMode->click();
    }
    if (settings.contains("nCoinControlSortColumn") && settings.contains("nCoinControlSortOrder")) {
        applySort(settings.value("nCoinControlSortColumn").toInt(),
                  static_cast<Qt::SortOrder>(settings.value("nCoinControlSortOrder").toInt()));
    }

    GUIUtil::addCtrlWCloseShortcut(this);

    // fillTree would return by itself without a model, but updateLabelLocked uses the model
    // unchecked, so all three calls stay behind this test.
    if (m_model && m_model->optionsModelHandle()) {
        fillTree();
        updateLabelLocked();
        refreshSummaryLabels(m_coin_control, m_model, this);
    }
}

// Saves the mode and sort order for the next dialog. The widgets are still alive here, as
// QDialog's own destructor deletes them later, but the radio button must be read before m_ui goes.
CoinControlDialog::~CoinControlDialog() {
    QSettings settings;
    settings.setValue("nCoinControlMode", m_ui->radioListMode->isChecked());
    settings.setValue("nCoinControlSortColumn", sortColumn);
    settings.setValue("nCoinControlSortOrder", static_cast<int>(sortOrder));
    delete m_ui;
}

namespace {

// The coin a row of the dialog's own kind keeps; null for other rows.
const OutputRef* KeptCoin(const QTreeWidgetItem* item) {
    // The type test makes the cast below valid. An address row passes it too, as it is of the same
    // class, and is told apart by having no coin.
    if (item->type() != CCoinControlWidgetItem::kType) return nullptr;
    return static_cast<const CCoinControlWidgetItem*>(item)->coin();
}

// As QTreeWidget::sortItems orders rows: a stable sort by operator< on the
// column, reversed for a descending order.
void SortRows(QList<QTreeWidgetItem*>& rows, int column, Qt::SortOrder order) {
    const auto less = [column](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
        return CCoinControlWidgetItem::lessThan(*a, *b, column);
    };
    if (order == Qt::AscendingOrder) {
        std::stable_sort(rows.begin(), rows.end(), less);
    } else {
        // Swapping the arguments, instead of reversing a sorted list, keeps equal rows in their
        // incoming order in both directions.
        std::stable_sort(
            rows.begin(), rows.end(),
            [&less](const QTreeWidgetItem* a, const QTreeWidgetItem* b) { return less(b, a); });
    }
}

}  // namespace

// False for address rows as well as for MWEB coins, so a false result does not mean that the row
// is an MWEB coin. Callers that want any coin row test both kinds.
bool CoinControlDialog::IsTransparent(const QTreeWidgetItem* item) {
    const OutputRef* coin = KeptCoin(item);
    return coin && std::holds_alternative<COutPoint>(*coin);
}

bool CoinControlDialog::IsMWEB(const QTreeWidgetItem* item) {
    const OutputRef* coin = KeptCoin(item);
    return coin && std::holds_alternative<mw::Hash>(*coin);
}

// Returns a placeholder for an address row, so callers first check with IsTransparent or IsMWEB
// that the row has a coin, or run from a menu action that showMenu enables for coin rows alone.
OutputRef CoinControlDialog::outputRefOfItem(const QTreeWidgetItem* item) {
    if (const OutputRef* coin = KeptCoin(item)) return *coin;
    // An address row stands for no coin.
    return COutPoint(uint256(), 0);
}

void CoinControlDialog::fillTree() {
    if (!m_model || !m_model->optionsModelHandle()) return;
    const bool tree_mode = m_ui->radioTreeMode->isChecked();
    QTreeWidget* tree = m_ui->treeWidget;
    // Deletes all rows. A row pointer kept from before, such as contextMenuItem, must not be used
    // after this.
    tree->clear();
    // Disabled, a check does not recompute the summary per row.
    tree->setEnabled(false);
    tree->setAlternatingRowColors(!tree_mode);
    const int unit = m_model->optionsModelHandle()->displayUnit();
    interfaces::Wallet& wallet = m_model->walletInterface();

    const Qt::ItemFlags coin_flags =
        Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
    // With auto-tristate, Qt derives the address row's check from its children and passes a click
    // on it down to them. viewItemChanged then sees each coin and can ignore the address row.
    const Qt::ItemFlags address_flags = coin_flags | Qt::ItemIsAutoTristate;
    // Made at the first locked coin: most fills have none.
    std::optional<QIcon> lock_icon;
    // One look-up of the time zone and of the locked coins for every row.
    const GUIUtil::TimestampTexts dates;
    std::vector<OutputRef> locked_list;
    wallet.lockedOutputs(locked_list);
    const std::set<OutputRef> locked(locked_list.begin(), locked_list.end());
    // Coins of one transaction share a time, and depths repeat: equal texts
    // share one string.
    qint64 last_time = 0;
    QString last_time_text;
    std::unordered_map<int, QString> depth_texts;

    // Rows are filled before they join the tree: a change to a row in the
    // tree announces itself to the view and to viewItemChanged.
    QList<QTreeWidgetItem*> top_rows;
    for (const auto& [dest, coins] : wallet.coinsByAddress()) {
        const QString wallet_address = QString::fromStdString(DestinationToAddressText(dest));
        const QString address_label = m_model->addressBookLabel(wallet_address);
        const QString wallet_label = address_label.isEmpty() ? tr("(no label)") : address_label;

        // Stays null in list mode; the steps below test it to tell the modes apart.
        CCoinControlWidgetItem* address_row = nullptr;
        if (tree_mode) {
            address_row = new CCoinControlWidgetItem();
            top_rows.push_back(address_row);
            address_row->setFlags(address_flags);
            address_row->setCheckState(ColumnCheckbox, Qt::Unchecked);
            address_row->setText(ColumnLabel, wallet_label);
            address_row->setText(ColumnAddress, wallet_address);
        }
        CAmount sum = 0;
        int count = 0;
        QList<QTreeWidgetItem*> address_coins;
        for (const auto& [ref, info] : coins) {
            ++count;
            sum += info.amount;
            auto* row = new CCoinControlWidgetItem();
            if (address_row) {
                address_coins.push_back(row);
            } else {
                top_rows.push_back(row);
            }
            row->setFlags(coin_flags);
            row->setCheckState(ColumnCheckbox, Qt::Unchecked);

            const QString coin_address = CoinAddressText(info, dest, wallet_address);
            // In tree mode a coin paying its group's own address leaves label and address blank,
            // as the parent row shows them. copyLabel and copyAddress rely on these blanks and
            // fall back to the parent.
            if (!(tree_mode && coin_address == wallet_address)) {
                row->setText(ColumnAddress, coin_address);
                // The wallet groups the coin under an address that it does not pay itself, which
                // is taken as change from that address.
                if (coin_address != wallet_address) {
                    row->setText(ColumnLabel, tr("(change)"));
                    // The two-argument form of arg() fills both places in one pass, so a label
                    // that itself contains "%2" is left as it is.
                    row->setToolTip(ColumnLabel,
                                    tr("change from %1 (%2)").arg(wallet_label, wallet_address));
                } else {
                    row->setText(ColumnLabel, wallet_label);
                }
            }
            row->setText(ColumnAmount, PelmintUnits::amountText(unit, info.amount, false,
                                                                DigitGrouping::Standard));
            // The text depends on the display unit and the digit grouping; the number kept beside
            // it does not. Date and depth are stored the same way.
            row->setData(ColumnAmount, Qt::UserRole, QVariant(qlonglong(info.amount)));
            // The null test covers the first row: a coin with time 0 equals the starting value of
            // last_time and would otherwise get no date text.
            if (info.time != last_time || last_time_text.isNull()) {
                last_time = info.time;
                last_time_text = dates.text(info.time);
            }
            row->setText(ColumnDate, last_time_text);
            row->setData(ColumnDate, Qt::UserRole, QVariant(qlonglong(info.time)));
            // A depth seen for the first time inserts a null string, which the next line fills;
            // later coins of that depth reuse it.
            QString& depth_text = depth_texts[info.depth];
            if (depth_text.isNull()) depth_text = QString::number(info.depth);
            row->setText(ColumnConfirmations, depth_text);
            row->setData(ColumnConfirmations, Qt::UserRole, QVariant(qlonglong(info.depth)));

            row->setCoin(ref);
            if (locked.count(ref)) {
                // Has to precede the IsSelected test below. A coin that was selected and then
                // locked loses its selection here, so its row comes up disabled and unchecked.
                m_coin_control.UnSelect(ref);
                row->setDisabled(true);
                if (!lock_icon) {
                    lock_icon = m_platform_style
                                    ? m_platform_style->tintedIcon(":/icons/lock_closed")
                                    : QIcon(":/icons/lock_closed");
                }
                row->setIcon(ColumnCheckbox, *lock_icon);
            }
            if (m_coin_control.IsSelected(ref)) row->setCheckState(ColumnCheckbox, Qt::Checked);
        }
        if (address_row) {
            // Children are sorted within their own address; the sort of top_rows further down
            // orders just the address rows in this mode.
            SortRows(address_coins, sortColumn, sortOrder);
            address_row->addChildren(address_coins);
            // Count and sum take in locked coins too, so they can exceed what can be ticked under
            // this address.
            address_row->setText(ColumnCheckbox, "(" + QString::number(count) + ")");
            address_row->setText(
                ColumnAmount, PelmintUnits::amountText(unit, sum, false, DigitGrouping::Standard));
            address_row->setData(ColumnAmount, Qt::UserRole, QVariant(qlonglong(sum)));
        }
    }
    // Sorted before they join the tree, in the order the tree's own sort
    // gives (it would compare through the view, row by row).
    SortRows(top_rows, sortColumn, sortOrder);
    // The tree owns the rows from here on, and later changes to them do reach viewItemChanged.
    tree->addTopLevelItems(top_rows);
    if (tree_mode) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = tree->topLevelItem(i);
            // Opens an address with some but not all coins ticked, so a mixed choice is visible.
            // With 2 of 5 ticked it opens; with none or all 5 it stays closed. Expanding needs the
            // row to be in the tree, hence this second loop.
            if (row->checkState(ColumnCheckbox) == Qt::PartiallyChecked) row->setExpanded(true);
        }
    }
    tree->header()->setSortIndicator(sortColumn, sortOrder);
    tree->setEnabled(true);
}

// Changes the stored order, the rows and the header arrow together, so that the next fillTree
// sorts the same way.
void CoinControlDialog::applySort(int column, Qt::SortOrder order) {
    sortColumn = column;
    sortOrder = order;
    m_ui->treeWidget->sortItems(column, order);
    m_ui->treeWidget->header()->setSortIndicator(column, order);
}

void CoinControlDialog::viewItemChanged(QTreeWidgetItem* item, int column) {
    // Address rows are skipped because their coins report for themselves. Changes in other columns
    // have no bearing on the selection.
    if (column != ColumnCheckbox || !(IsTransparent(item) || IsMWEB(item))) return;
    const OutputRef ref = outputRefOfItem(item);
    // Unchecking is handled before the disabled test, which lets the correction below end:
    // resetting a locked coin's box enters this method again, lands here and merely unselects the
    // coin.
    if (item->checkState(ColumnCheckbox) == Qt::Unchecked) {
        m_coin_control.UnSelect(ref);
    } else if (!item->isDisabled()) {
        m_coin_control.Select(ref);
    } else {
        // A locked coin checked through its address row or by select-all.
        item->setCheckState(ColumnCheckbox, Qt::Unchecked);
    }
    // With the tree enabled, ticking an address row of five coins recomputes the summary for each
    // coin that changes. Code that changes many rows should disable the tree and refresh once
    // afterwards.
    if (m_ui->treeWidget->isEnabled()) refreshSummaryLabels(m_coin_control, m_model, this);
}

// One button both selects and clears. If any top row is ticked, even partly, everything is
// cleared; only when all are unticked does it tick them all.
void CoinControlDialog::buttonSelectAllClicked() {
    QTreeWidget* tree = m_ui->treeWidget;
    Qt::CheckState state = Qt::Checked;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->checkState(ColumnCheckbox) != Qt::Unchecked) {
            state = Qt::Unchecked;
            break;
        }
    }
    tree->setEnabled(false);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        // Top rows are enough: in tree mode each passes its state to its coins. A partly ticked
        // address differs from both full states, so it is set too.
        if (tree->topLevelItem(i)->checkState(ColumnCheckbox) != state) {
            tree->topLevelItem(i)->setCheckState(ColumnCheckbox, state);
        }
    }
    tree->setEnabled(true);
    // Also outputs the tree does not show.
    if (state == Qt::Unchecked) m_coin_control.selected.clear();
    // Makes up for the refreshes held back while the tree was disabled.
    refreshSummaryLabels(m_coin_control, m_model, this);
}

// A second click on the same column reverses the order. A newly chosen column starts ascending for
// label and address, and descending for the rest, so that the largest amounts and latest dates
// come first.
void CoinControlDialog::headerSectionClicked(int index) {
    if (index == ColumnCheckbox) {
        // The check column cannot be sorted by. The click has already moved the header's arrow
        // there, so it is put back.
        m_ui->treeWidget->header()->setSortIndicator(sortColumn, sortOrder);
        return;
    }
    if (index == sortColumn) {
        sortOrder = sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        sortColumn = index;
        sortOrder = (index == ColumnLabel || index == ColumnAddress) ? Qt::AscendingOrder
                                                                     : Qt::DescendingOrder;
    }
    applySort(sortColumn, sortOrder);
}

void CoinControlDialog::buttonBoxClicked(QAbstractButton* button) {
    if (m_ui->buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole)
        done(QDialog::Accepted);
}

// Switching the mode toggles both radio buttons, so both slots run; testing checked leaves one
// fill per switch.
void CoinControlDialog::radioTreeMode(bool checked) {
    if (checked && m_model) fillTree();
}

void CoinControlDialog::radioListMode(bool checked) {
    if (checked && m_model) fillTree();
}

// Remembers the row for the copy and lock slots, which take no argument and use it unchecked. It
// must therefore be set before the menu runs, and a click on empty space opens no menu.
void CoinControlDialog::showMenu(const QPoint& point) {
    QTreeWidgetItem* item = m_ui->treeWidget->itemAt(point);
    if (!item) return;
    contextMenuItem = item;
    if (IsTransparent(item) || IsMWEB(item)) {
        m_copy_txid_action->setEnabled(true);
        // Asks the wallet rather than the row, so the menu follows the lock as it is now, not as
        // it was at the last fill.
        const bool locked = m_model->walletInterface().outputIsLocked(outputRefOfItem(item));
        m_lock_action->setEnabled(!locked);
        m_unlock_action->setEnabled(locked);
    } else {
        m_copy_txid_action->setEnabled(false);
        m_lock_action->setEnabled(false);
        m_unlock_action->setEnabled(false);
    }
    m_context_menu->exec(QCursor::pos());
}

// Drops both plain and thin spaces (U+2009) used between digit groups, so "1 234.5" is copied as
// "1234.5".
void CoinControlDialog::copyAmount() {
    QString text = contextMenuItem->text(ColumnAmount);
    text.remove(' ');
    text.remove(QChar(0x2009));
    GUIUtil::copyTextToClipboards(text);
}

void CoinControlDialog::copyLabel() {
    if (m_ui->radioTreeMode->isChecked() && contextMenuItem->text(ColumnLabel).isEmpty() &&
        contextMenuItem->parent()) {
        GUIUtil::copyTextToClipboards(contextMenuItem->parent()->text(ColumnLabel));
    } else {
        GUIUtil::copyTextToClipboards(contextMenuItem->text(ColumnLabel));
    }
}

void CoinControlDialog::copyAddress() {
    if (m_ui->radioTreeMode->isChecked() && contextMenuItem->text(ColumnAddress).isEmpty() &&
        contextMenuItem->parent()) {
        GUIUtil::copyTextToClipboards(contextMenuItem->parent()->text(ColumnAddress));
    } else {
        GUIUtil::copyTextToClipboards(contextMenuItem->text(ColumnAddress));
    }
}

void CoinControlDialog::copyTransactionHash() {
    // An MWEB coin has no transaction id of its own here: its output id.
    GUIUtil::copyTextToClipboards(
        IsMWEB(contextMenuItem) ? contextMenuItem->data(ColumnAddress, MwebOutputIdRole).toString()
                                : contextMenuItem->data(ColumnAddress, CoinTxIdRole).toString());
}

// Unticks first, so that viewItemChanged takes the coin out of the selection before it is locked.
// The row is then marked as fillTree would mark it, which spares a refill.
void CoinControlDialog::lockCoin() {
    if (contextMenuItem->checkState(ColumnCheckbox) == Qt::Checked) {
        contextMenuItem->setCheckState(ColumnCheckbox, Qt::Unchecked);
    }
    m_model->walletInterface().lockOutput(outputRefOfItem(contextMenuItem));
    contextMenuItem->setDisabled(true);
    contextMenuItem->setIcon(ColumnCheckbox,
                             m_platform_style ? m_platform_style->tintedIcon(":/icons/lock_closed")
                                              : QIcon(":/icons/lock_closed"));
    updateLabelLocked();
}

// Makes the coin selectable again but does not tick it, even if it was selected before it was
// locked.
void CoinControlDialog::unlockCoin() {
    m_model->walletInterface().unlockOutput(outputRefOfItem(contextMenuItem));
    contextMenuItem->setDisabled(false);
    contextMenuItem->setIcon(ColumnCheckbox, QIcon());
    updateLabelLocked();
}

// Counts the locked coins the wallet reports, not the disabled rows, and hides the label when
// there are none.
void CoinControlDialog::updateLabelLocked() {
    std::vector<OutputRef> locked;
    m_model->walletInterface().lockedOutputs(locked);
    if (locked.empty()) {
        m_ui->labelLocked->setVisible(false);
    } else {
        m_ui->labelLocked->setText(tr("(%1 locked)").arg(locked.size()));
        m_ui->labelLocked->setVisible(true);
    }
}

void CoinControlDialog::clipboardQuantity() {
    GUIUtil::copyTextToClipboards(m_ui->labelCoinControlQuantity->text());
}
// Keeps just the number. The selected amount is a plain sum that refreshSummaryLabels does not
// mark as approximate, so there is no sign to strip.
void CoinControlDialog::clipboardAmount() {
    GUIUtil::copyTextToClipboards(
        SummaryCopyText(m_ui->labelCoinControlAmount->text(), true, false));
}
void CoinControlDialog::clipboardFee() {
    GUIUtil::copyTextToClipboards(SummaryCopyText(m_ui->labelCoinControlFee->text(), true, true));
}
void CoinControlDialog::clipboardAfterFee() {
    GUIUtil::copyTextToClipboards(
        SummaryCopyText(m_ui->labelCoinControlAfterFee->text(), true, true));
}
// The size has no unit after it, so there is nothing to cut at a space; the sign alone is removed.
void CoinControlDialog::clipboardBytes() {
    GUIUtil::copyTextToClipboards(
        SummaryCopyText(m_ui->labelCoinControlBytes->text(), false, true));
}
void CoinControlDialog::clipboardLowOutput() {
    GUIUtil::copyTextToClipboards(m_ui->labelCoinControlLowOutput->text());
}
void CoinControlDialog::clipboardChange() {
    GUIUtil::copyTextToClipboards(
        SummaryCopyText(m_ui->labelCoinControlChange->text(), true, true));
}

// Recomputes the whole summary from the settings and writes it to the labels of the given dialog,
// found by name. That dialog must hold every label named here, apart from the last one, which may
// be missing.
void CoinControlDialog::refreshSummaryLabels(CoinControlSettings& coin_control, WalletModel* model,
                                             QDialog* dialog) {
    if (!model) return;
    interfaces::Wallet& wallet = model->walletInterface();
    const FeeRate dust_rate = model->nodeInterface().DustRelayFeeRate();

    CAmount pay_amount = 0;
    bool dust = false;
    for (const CAmount amount : recipientAmounts) {
        pay_amount += amount;
        // Zero amounts are left out, so a recipient whose amount is not filled in yet does not
        // count as dust.
        if (amount > 0 && OutputIsDust(DustProbe(amount), dust_rate)) dust = true;
    }

    // A copy, because the loop below unselects spent coins and would otherwise change the set it
    // walks. infos[k] is taken to describe refs[k], so the order must be kept.
    const std::vector<OutputRef> refs(coin_control.selected.begin(), coin_control.selected.end());
    const std::vector<interfaces::WalletOutputInfo> infos = wallet.coinsForOutputs(refs);
    unsigned int quantity = 0;
    CAmount amount = 0;
    unsigned int input_bytes = 0;
    bool witness = false;
    for (size_t k = 0; k < infos.size() && k < refs.size(); ++k) {
        const interfaces::WalletOutputInfo& info = infos[k];
        if (info.depth < 0) continue;  // unknown or conflicted: stays selected
        // The coin was spent after it was selected. It is dropped from the settings as well as
        // from the totals.
        if (info.is_spent) {
            coin_control.UnSelect(refs[k]);
            continue;
        }
        ++quantity;
        amount += info.amount;
        if (info.address.IsStealthAddress()) continue;  // an MWEB input costs no bytes here
        const CScript& script = info.address.AsScript();
        int version = 0;
        std::vector<unsigned char> program;
        CTxDestination dest;
        // Tested before the key-hash case, as witness outputs have a size of their own and need no
        // look-up of the public key.
        if (script.GetWitnessProgram(version, program)) {
            input_bytes += WITNESS_INPUT_BYTES;
            witness = true;
        } else if (OutputScriptToDestination(script, dest) &&
                   std::holds_alternative<PKHash>(dest)) {
            CPubKey pubkey;
            if (wallet.pubKeyForScript(script, KeyId(std::get<PKHash>(dest)), pubkey) &&
                pubkey.size() > 0) {
                // A public key starting with 2 or 3 is in compressed form, which makes the input
                // that spends it smaller.
                input_bytes += (pubkey[0] == 2 || pubkey[0] == 3) ? COMPRESSED_KEY_INPUT_BYTES
                                                                  : FULL_KEY_INPUT_BYTES;
            } else {
                input_bytes += OTHER_INPUT_BYTES;
            }
        } else {
            input_bytes += OTHER_INPUT_BYTES;
        }
    }

    unsigned int bytes = 0;
    CAmount fee = 0;
    CAmount after_fee = 0;
    CAmount change = 0;
    if (quantity > 0) {
        // Two compressed-key inputs and one recipient give 2 * 148 + 34 * 2 + 10 = 374 bytes, the
        // second output being change.
        bytes = input_bytes +
                (recipientAmounts.isEmpty() ? 2 * OUTPUT_BYTES
                                            : OUTPUT_BYTES * (recipientAmounts.size() + 1)) +
                FIXED_BYTES;
        // One witness input is enough to add this for all coins counted. A single witness coin and
        // no recipients give 67 + 68 + 10 = 145, then 148.
        if (witness) bytes += 2 + quantity;
        // The coins match the payment exactly and the fee comes out of it, so there is no change
        // output. This has to be known before the fee is computed from the size.
        if (subtractFeeFromAmount && amount == pay_amount) bytes -= OUTPUT_BYTES;
        // The later cuts to bytes alter the size shown but not this fee.
        fee = wallet.minimumFee(bytes, 0, coin_control, nullptr, nullptr);
        if (pay_amount > 0) {
            // With 100000 selected, 90000 to pay and a fee of 1000, the change is 9000, or 10000
            // when the recipients bear the fee. It may go below zero, which marks the selection as
            // too small.
            change = amount - pay_amount;
            if (!subtractFeeFromAmount) change -= fee;
            if (change > 0 && change < DUST_TEST_LIMIT &&
                OutputIsDust(DustProbe(change), dust_rate)) {
                // Change too small to be worth an output goes to the fee. If 200 is left over at a
                // fee of 1000 and counts as dust, the fee becomes 1200 and the change 0.
                fee += change;
                change = 0;
                if (subtractFeeFromAmount) bytes -= OUTPUT_BYTES;
            }
            // Covers both change given up just above and an exact match after the fee. When the
            // recipients bear the fee, the two earlier cuts handle these cases, so the output
            // comes off once either way.
            if (change == 0 && !subtractFeeFromAmount) bytes -= OUTPUT_BYTES;
        }
        // Held at zero for display: 500 selected at a fee of 700 shows 0, not -200.
        after_fee = std::max<CAmount>(amount - fee, 0);
    }

    const int unit = model->optionsModelHandle() ? model->optionsModelHandle()->displayUnit() : 0;
    auto label = [dialog](const char* name) { return dialog->findChild<QLabel*>(name); };
    QLabel* quantity_label = label("labelCoinControlQuantity");
    QLabel* amount_label = label("labelCoinControlAmount");
    QLabel* fee_label = label("labelCoinControlFee");
    QLabel* after_fee_label = label("labelCoinControlAfterFee");
    QLabel* bytes_label = label("labelCoinControlBytes");
    QLabel* dust_label = label("labelCoinControlLowOutput");
    QLabel* change_label = label("labelCoinControlChange");
    for (const char* name : {"labelCoinControlLowOutputText", "labelCoinControlLowOutput",
                             "labelCoinControlChangeText", "labelCoinControlChange"}) {
        // Dust and change mean nothing without a payment, so their labels are greyed out until
        // there is an amount to pay.
        label(name)->setEnabled(pay_amount > 0);
    }
    auto text = [unit](CAmount value) {
        return PelmintUnits::amountTextWithUnit(unit, value, false, DigitGrouping::Standard);
    };
    quantity_label->setText(QString::number(quantity));
    amount_label->setText(text(amount));
    fee_label->setText(text(fee));
    after_fee_label->setText(text(after_fee));
    change_label->setText(text(change));
    bytes_label->setText((bytes > 0 ? APPROX : QString()) + QString::number(bytes));
    dust_label->setText(dust ? tr("yes") : tr("no"));
    if (fee > 0) {
        fee_label->setText(APPROX + fee_label->text());
        after_fee_label->setText(APPROX + after_fee_label->text());
        // Change is an estimate only when the fee is taken from it. If the recipients bear the
        // fee, it is exactly the selected amount less the payment.
        if (change > 0 && !subtractFeeFromAmount)
            change_label->setText(APPROX + change_label->text());
    }
    dust_label->setStyleSheet(dust ? "color:red;" : "");

    const QString dust_tip =
        tr("This label turns red if any recipient receives an amount smaller than the current dust "
           "threshold.");
    // With nothing selected the size is 0, and the test avoids dividing by it.
    const double per_byte = bytes > 0 ? double(fee) / bytes : 0;
    const QString fee_tip = tr("Can vary +/- %1 drimlet(s) per input.").arg(per_byte);
    fee_label->setToolTip(fee_tip);
    after_fee_label->setToolTip(fee_tip);
    change_label->setToolTip(fee_tip);
    dust_label->setToolTip(dust_tip);
    // Gives each caption the same tip as its value, so this must follow the calls that set the
    // tips. The tip of the size label is not set here; the caption takes whatever that label has.
    label("labelCoinControlFeeText")->setToolTip(fee_label->toolTip());
    label("labelCoinControlAfterFeeText")->setToolTip(after_fee_label->toolTip());
    label("labelCoinControlBytesText")->setToolTip(bytes_label->toolTip());
    label("labelCoinControlLowOutputText")->setToolTip(dust_label->toolTip());
    label("labelCoinControlChangeText")->setToolTip(change_label->toolTip());

    // Negative change means the coins do not cover the payment and, unless the recipients bear it,
    // the fee. With no coins counted the change stays 0, so an empty selection shows no warning.
    if (QLabel* insufficient = label("labelCoinControlInsuffFunds"))
        insufficient->setVisible(change < 0);
}
