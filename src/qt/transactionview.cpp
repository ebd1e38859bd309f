/*
 * Builds the page that lists one wallet's transactions: a row of filter widgets, a date range row
 * hidden at first, and a sortable table with a context menu. The constructor makes and connects
 * the widgets, but the filters take effect only after setModel has put a filter proxy between the
 * wallet's transaction table and the view. A filter slot turns its widget's item data or text into
 * a filter value and hands it to the proxy. Wallet actions take the transaction id from the first
 * selected row. A transaction to focus that is not in the table yet is remembered and looked for
 * again when rows arrive.
 */
#include <interfaces/wallet.h>
#include <qt/csvmodelwriter.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <qt/platformstyle.h>
#include <qt/syncstate.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDoubleValidator>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPoint>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Midnight, local time, at the start of `date`.
QDateTime StartOf(const QDate& date) { return QDateTime(date, QTime(0, 0)); }

}  // namespace

// Builds and connects the whole page without needing a wallet, so the proxy, the column widths and
// the third-party menu entries have to wait for setModel. Widgets, actions and timers get this
// page as their Qt parent, which deletes them with it.
TransactionView::TransactionView(const PlatformStyle* platformStyle, QWidget* parent)
    : QWidget(parent) {
    setContentsMargins(0, 0, 0, 0);
    auto* hlayout = new QHBoxLayout();
    hlayout->setContentsMargins(0, 0, 0, 0);
    // Without a style (a page measured or tested alone) icons stay plain.
    const bool extra = platformStyle && platformStyle->extraSpacing();
    auto icon = [platformStyle](const QString& file) {
        return platformStyle ? platformStyle->tintedIcon(file) : QIcon(file);
    };
    if (extra) {
        hlayout->setSpacing(5);
        hlayout->addSpacing(26);
    } else {
        hlayout->setSpacing(0);
        hlayout->addSpacing(23);
    }

    // The filter value travels as the item's data and chooseWatchonly reads it from there, so
    // entries can be reordered without touching the slot. updateWatchOnlyColumn shows or hides
    // this box together with the table column.
    m_watchOnlyWidget = new QComboBox(this);
    m_watchOnlyWidget->setFixedWidth(24);
    m_watchOnlyWidget->addItem("", TransactionFilterProxy::WatchOnlyAll);
    m_watchOnlyWidget->addItem(icon(":/icons/eye_plus"), "", TransactionFilterProxy::WatchOnlyYes);
    m_watchOnlyWidget->addItem(icon(":/icons/eye_minus"), "", TransactionFilterProxy::WatchOnlyNo);
    hlayout->addWidget(m_watchOnlyWidget);

    // The item data are the cases that chooseDate switches on. A new entry here needs a case
    // there, or picking it leaves the old date range in force.
    m_dateWidget = new QComboBox(this);
    m_dateWidget->setFixedWidth(extra ? 121 : 120);
    m_dateWidget->addItem(tr("All"), All);
    m_dateWidget->addItem(tr("Today"), Today);
    m_dateWidget->addItem(tr("This week"), ThisWeek);
    m_dateWidget->addItem(tr("This month"), ThisMonth);
    m_dateWidget->addItem(tr("Last month"), LastMonth);
    m_dateWidget->addItem(tr("This year"), ThisYear);
    m_dateWidget->addItem(tr("Range..."), Range);
    hlayout->addWidget(m_dateWidget);

    m_typeWidget = new QComboBox(this);
    m_typeWidget->setFixedWidth(extra ? 121 : 120);
    // Turns a record type into the proxy's mask form, so that one entry can stand for several
    // types: "Received with" is the OR of RecvWithAddress and RecvFromOther, and a record of
    // either type belongs to it.
    auto typeBit = [](TxRecordType type) {
        return TransactionFilterProxy::TYPE(static_cast<int>(type));
    };
    m_typeWidget->addItem(tr("All"), TransactionFilterProxy::ALL_TYPES);
    m_typeWidget->addItem(tr("Received with"), typeBit(TxRecordType::RecvWithAddress) |
                                                   typeBit(TxRecordType::RecvFromOther));
    m_typeWidget->addItem(
        tr("Sent to"), typeBit(TxRecordType::SendToAddress) | typeBit(TxRecordType::SendToOther));
    m_typeWidget->addItem(tr("To yourself"), typeBit(TxRecordType::SendToSelf));
    m_typeWidget->addItem(tr("Mined"), typeBit(TxRecordType::Generated));
    m_typeWidget->addItem(tr("Other"), typeBit(TxRecordType::Other));
    hlayout->addWidget(m_typeWidget);

    m_searchWidget = new QLineEdit(this);
    m_searchWidget->setPlaceholderText(tr("Enter address, transaction id, or label to search"));
    m_searchWidget->setObjectName("searchWidget");
    hlayout->addWidget(m_searchWidget);

    m_amountWidget = new QLineEdit(this);
    m_amountWidget->setPlaceholderText(tr("Min amount"));
    m_amountWidget->setFixedWidth(extra ? 97 : 100);
    m_amountWidget->setObjectName("amountWidget");
    // Allows at most 8 decimals. The C locale makes the dot the decimal separator whatever the
    // system's language, and the number option refuses grouped input such as 1,000.
    auto* amountValidator = new QDoubleValidator(0, 1e20, 8, this);
    QLocale amountLocale(QLocale::C);
    amountLocale.setNumberOptions(QLocale::RejectGroupSeparator);
    amountValidator->setLocale(amountLocale);
    m_amountWidget->setValidator(amountValidator);
    hlayout->addWidget(m_amountWidget);

    // Each text change restarts its single-shot timer, so the proxy filters once typing has paused
    // rather than at each key. With changes at 0, 100 and 150 ms the filter runs once, at about
    // 350 ms. The two fields have a timer each, so typing in one does not put off the other.
    auto* amountTypingDelay = new QTimer(this);
    amountTypingDelay->setSingleShot(true);
    amountTypingDelay->setInterval(200);
    auto* searchTypingDelay = new QTimer(this);
    searchTypingDelay->setSingleShot(true);
    searchTypingDelay->setInterval(200);

    auto* vlayout = new QVBoxLayout(this);
    vlayout->setContentsMargins(0, 0, 0, 0);
    vlayout->setSpacing(0);

    // The table is created before the rows are laid out because its scroll bar's width is needed
    // below. The filter row ends with a gap of that width, which keeps its last field off the
    // space above the scroll bar.
    m_tableView = new QTableView(this);
    vlayout->addLayout(hlayout);
    vlayout->addWidget(buildDateRangeWidget());
    vlayout->addWidget(m_tableView);
    const int scrollWidth = m_tableView->verticalScrollBar()->sizeHint().width();
    hlayout->addSpacing(extra ? scrollWidth + 2 : scrollWidth);

    // A scroll bar that is always present keeps the usable table width the same however many rows
    // pass the filter, so the gap reserved in the filter row stays right.
    m_tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab leaves the table for the next widget instead of moving from cell to cell.
    m_tableView->setTabKeyNavigation(false);
    // With this policy the table emits customContextMenuRequested instead of handling the click
    // itself; contextualMenu depends on that signal.
    m_tableView->setContextMenuPolicy(Qt::CustomContextMenu);
    // Sends the table's key presses through eventFilter first, which takes over Ctrl+C.
    m_tableView->installEventFilter(this);
    m_tableView->setObjectName("transactionView");

    // Actions kept in members are enabled or disabled by contextualMenu each time the menu is
    // asked for; the ones held in local variables stay enabled.
    m_copyAddressAction = new QAction(tr("Copy address"), this);
    m_copyLabelAction = new QAction(tr("Copy label"), this);
    auto* copyAmountAction = new QAction(tr("Copy amount"), this);
    auto* copyTxIDAction = new QAction(tr("Copy transaction ID"), this);
    auto* copyTxHexAction = new QAction(tr("Copy raw transaction"), this);
    auto* copyTxPlainText = new QAction(tr("Copy full transaction details"), this);
    auto* showDetailsAction = new QAction(tr("Show transaction details"), this);
    m_bumpFeeAction = new QAction(tr("Increase transaction fee"), this);
    m_bumpFeeAction->setObjectName("bumpFeeAction");
    m_abandonAction = new QAction(tr("Abandon transaction"), this);
    m_rebroadcastAction = new QAction(tr("Rebroadcast transaction"), this);
    auto* editLabelAction = new QAction(tr("Edit label"), this);

    m_contextMenu = new QMenu(this);
    m_contextMenu->setObjectName("contextMenu");
    m_contextMenu->addAction(m_copyAddressAction);
    m_contextMenu->addAction(m_copyLabelAction);
    m_contextMenu->addAction(copyAmountAction);
    m_contextMenu->addAction(copyTxIDAction);
    m_contextMenu->addAction(copyTxHexAction);
    m_contextMenu->addAction(copyTxPlainText);
    m_contextMenu->addAction(showDetailsAction);
    m_contextMenu->addSeparator();
    m_contextMenu->addAction(m_bumpFeeAction);
    m_contextMenu->addAction(m_abandonAction);
    m_contextMenu->addAction(m_rebroadcastAction);
    m_contextMenu->addAction(editLabelAction);

    // The signal activated comes only from a choice by the user, and also when the same entry is
    // picked again. Picking "Today" again after midnight therefore moves the range to the new day,
    // while setting the index from code changes no filter.
    connect(m_dateWidget, qOverload<int>(&QComboBox::activated), this,
            &TransactionView::chooseDate);
    connect(m_typeWidget, qOverload<int>(&QComboBox::activated), this,
            &TransactionView::chooseType);
    connect(m_watchOnlyWidget, qOverload<int>(&QComboBox::activated), this,
            &TransactionView::chooseWatchonly);
    connect(m_amountWidget, &QLineEdit::textChanged, amountTypingDelay,
            qOverload<>(&QTimer::start));
    connect(amountTypingDelay, &QTimer::timeout, this, &TransactionView::changedAmount);
    connect(m_searchWidget, &QLineEdit::textChanged, searchTypingDelay,
            qOverload<>(&QTimer::start));
    connect(searchTypingDelay, &QTimer::timeout, this, &TransactionView::changedSearch);

    // Connects signal to signal: the table's double click is passed on as this page's own
    // doubleClicked, so outside listeners can use it too. The page itself answers it with
    // showDetails, connected further down.
    connect(m_tableView, &QTableView::doubleClicked, this, &TransactionView::doubleClicked);
    connect(m_tableView, &QTableView::customContextMenuRequested, this,
            &TransactionView::contextualMenu);

    connect(m_bumpFeeAction, &QAction::triggered, this, &TransactionView::bumpFee);
    connect(m_abandonAction, &QAction::triggered, this, &TransactionView::abandonTx);
    connect(m_rebroadcastAction, &QAction::triggered, this, &TransactionView::rebroadcastTx);
    connect(m_copyAddressAction, &QAction::triggered, this, &TransactionView::copyAddress);
    connect(m_copyLabelAction, &QAction::triggered, this, &TransactionView::copyLabel);
    connect(copyAmountAction, &QAction::triggered, this, &TransactionView::copyAmount);
    connect(copyTxIDAction, &QAction::triggered, this, &TransactionView::copyTxID);
    connect(copyTxHexAction, &QAction::triggered, this, &TransactionView::copyTxHex);
    connect(copyTxPlainText, &QAction::triggered, this, &TransactionView::copyTxPlainText);
    connect(editLabelAction, &QAction::triggered, this, &TransactionView::editLabel);
    connect(showDetailsAction, &QAction::triggered, this, &TransactionView::showDetails);
    connect(this, &TransactionView::doubleClicked, this, &TransactionView::showDetails);
    // focusTransaction has two overloads, one for an index and one for an id, so the connection
    // has to name the one it wants.
    connect(this, &TransactionView::bumpedFee, this,
            qOverload<const uint256&>(&TransactionView::focusTransaction));
}

TransactionView::~TransactionView() = default;

// Makes the row with the two date fields, shown only while "Range..." is the chosen date filter.
// The frame starts without a parent and the two edits start as children of the page; adding them
// to layouts reparents them, the edits into the frame, so hiding the frame hides them as well.
QWidget* TransactionView::buildDateRangeWidget() {
    m_dateRangeWidget = new QFrame();
    m_dateRangeWidget->setFrameStyle(int{QFrame::Panel} | QFrame::Raised);
    m_dateRangeWidget->setContentsMargins(1, 1, 1, 1);
    auto* layout = new QHBoxLayout(m_dateRangeWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(23);
    layout->addWidget(new QLabel(tr("Range:")));

    m_dateFromEdit = new QDateTimeEdit(this);
    m_dateFromEdit->setDisplayFormat("dd/MM/yy");
    m_dateFromEdit->setCalendarPopup(true);
    m_dateFromEdit->setMinimumWidth(100);
    layout->addWidget(m_dateFromEdit);
    layout->addWidget(new QLabel(tr("to")));

    m_dateToEdit = new QDateTimeEdit(this);
    m_dateToEdit->setDisplayFormat("dd/MM/yy");
    m_dateToEdit->setCalendarPopup(true);
    m_dateToEdit->setMinimumWidth(100);
    layout->addWidget(m_dateToEdit);
    layout->addStretch();

    // Hidden explicitly, so that showing the page does not show this row with its other children.
    m_dateRangeWidget->setVisible(false);
    // An edit of either date marks the range as set, so that chooseDate no longer fills in its
    // default week, and applies the new range at once.
    for (QDateTimeEdit* edit : {m_dateFromEdit, m_dateToEdit}) {
        connect(edit, &QDateTimeEdit::dateChanged, this, [this] {
            m_rangeSet = true;
            dateRangeChanged();
        });
    }
    return m_dateRangeWidget;
}

// Connects the page to a wallet: proxy first, then the view on it, then sorting and widths, which
// need the model's columns. A null model is stored and nothing is built, so the slots that test
// m_proxy or m_model return early.
void TransactionView::setModel(WalletModel* model) {
    m_model = model;
    if (!model) return;

    m_proxy = new TransactionFilterProxy(this);
    // The proxy filters and sorts on its own side and leaves the source model's order alone, so an
    // index from one must be mapped before it is used with the other.
    m_proxy->setSourceModel(model->transactionTableHandle());
    // Rows that arrive or change later are filtered and sorted into place without another call
    // from here.
    m_proxy->setDynamicSortFilter(true);
    m_proxy->setSortCaseSensitivity(Qt::CaseInsensitive);
    m_proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Sorting compares the values the model gives for EditRole, not the displayed text, which for
    // dates and amounts need not sort in the same order.
    m_proxy->setSortRole(Qt::EditRole);

    m_tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tableView->setModel(m_proxy);
    // Completes a focus request made before its row existed. It is connected after the view has
    // its model, so the view handles the new rows first. The id is passed as a copy because
    // focusTransaction assigns m_focus_when_shown while its reference parameter is still in scope.
    connect(m_proxy, &QAbstractItemModel::rowsInserted, this, [this] {
        if (!m_focus_when_shown.IsNull()) focusTransaction(uint256(m_focus_when_shown));
    });
    m_tableView->setAlternatingRowColors(true);
    m_tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Must come before setSortingEnabled, which sorts at once by the header's current indicator.
    // In this order the table opens with the newest transactions on top.
    m_tableView->horizontalHeader()->setSortIndicator(TransactionTableModel::DateColumn,
                                                      Qt::DescendingOrder);
    m_tableView->setSortingEnabled(true);
    m_tableView->verticalHeader()->hide();

    // LabelColumn is left out on purpose of this list of fixed widths: resizeEvent has the fixer
    // fit it to the view whenever the page changes size.
    m_tableView->setColumnWidth(TransactionTableModel::StatusColumn, STATUS_COLUMN_WIDTH);
    m_tableView->setColumnWidth(TransactionTableModel::WatchOnlyColumn, WATCHONLY_COLUMN_WIDTH);
    m_tableView->setColumnWidth(TransactionTableModel::DateColumn, DATE_COLUMN_WIDTH);
    m_tableView->setColumnWidth(TransactionTableModel::TypeColumn, TYPE_COLUMN_WIDTH);
    m_tableView->setColumnWidth(TransactionTableModel::AmountColumn, AMOUNT_MINIMUM_COLUMN_WIDTH);
    m_columnResizingFixer = new GUIUtil::TableViewLastColumnResizingFixer(
        m_tableView, AMOUNT_MINIMUM_COLUMN_WIDTH, MINIMUM_COLUMN_WIDTH, this);

    if (OptionsModel* options = model->optionsModelHandle()) {
        // The setting holds URL templates separated by "|". Empty parts are dropped, and so is an
        // entry from which no host can be read, such as one without a scheme, because the host
        // serves as the menu text.
        const QStringList listUrls = options->thirdPartyTxUrls().split("|", Qt::SkipEmptyParts);
        for (int i = 0; i < listUrls.size(); ++i) {
            const QString entry = listUrls[i].trimmed();
            const QString host = QUrl(entry, QUrl::StrictMode).host();
            if (host.isEmpty()) continue;
            auto* thirdPartyTxUrlAction = new QAction(host, this);
            if (i == 0) m_contextMenu->addSeparator();
            m_contextMenu->addAction(thirdPartyTxUrlAction);
            // The template is captured by value since the loop variable is gone by the time the
            // action is triggered. The transaction id is filled in only then, from the selection
            // of that moment.
            connect(thirdPartyTxUrlAction, &QAction::triggered,
                    [this, entry] { openThirdPartyTxUrl(entry); });
        }
    }

    // Sets the present state once by hand; the signal connected next reports only later changes.
    updateWatchOnlyColumn(model->walletInterface().holdsWatchOnly());
    connect(model, &WalletModel::notifyWatchonlyChanged, this,
            &TransactionView::updateWatchOnlyColumn);
}

// The day is read at each call and not stored, as the page can stay open past midnight.
QDate TransactionView::today() const { return QDate::currentDate(); }

// Turns the chosen entry into a start and an end for the proxy. The bounds are worked out from the
// day of the choice and do not move on by themselves afterwards. The day is read once, so both
// ends of a range rest on the same date.
void TransactionView::chooseDate(int idx) {
    if (!m_proxy) return;
    const QDate current = today();
    // Hidden before the switch, so that leaving "Range..." for another entry removes the date
    // fields; only the Range case shows them again.
    m_dateRangeWidget->setVisible(false);
    switch (m_dateWidget->itemData(idx).toInt()) {
        case All:
            m_proxy->setDateRange(TransactionFilterProxy::MIN_DATE,
                                  TransactionFilterProxy::MAX_DATE);
            break;
        case Today:
            m_proxy->setDateRange(StartOf(current), TransactionFilterProxy::MAX_DATE);
            break;
        case ThisWeek: {
            // Qt counts Monday as 1 and Sunday as 7. On a Wednesday (3) this goes back 2 days to
            // Monday, on a Sunday 6, and on a Monday it stays on the same day.
            const QDate startOfWeek = current.addDays(-(current.dayOfWeek() - 1));
            m_proxy->setDateRange(StartOf(startOfWeek), TransactionFilterProxy::MAX_DATE);
            break;
        }
        case ThisMonth:
            m_proxy->setDateRange(StartOf(QDate(current.year(), current.month(), 1)),
                                  TransactionFilterProxy::MAX_DATE);
            break;
        case LastMonth:
            // The month is taken back from its first day, so its length plays no part and the year
            // changes by itself: 31 March gives 1 February to 1 March, and 15 January gives 1
            // December of the year before to 1 January.
            m_proxy->setDateRange(StartOf(QDate(current.year(), current.month(), 1).addMonths(-1)),
                                  StartOf(QDate(current.year(), current.month(), 1)));
            break;
        case ThisYear:
            m_proxy->setDateRange(StartOf(QDate(current.year(), 1, 1)),
                                  TransactionFilterProxy::MAX_DATE);
            break;
        case Range:
            // The week up to the day "Range..." is first picked on, not the
            // day the page was made: a wallet window stays open for days.
            if (!m_rangeSet) {
                // Without the blockers each setDate would run dateRangeChanged, the first time
                // with only one of the two dates in place. The range is applied once instead, by
                // the call below.
                const QSignalBlocker blockFrom(m_dateFromEdit);
                const QSignalBlocker blockTo(m_dateToEdit);
                m_dateFromEdit->setDate(current.addDays(-7));
                m_dateToEdit->setDate(current);
                m_rangeSet = true;
            }
            m_dateRangeWidget->setVisible(true);
            dateRangeChanged();
            break;
    }
}

void TransactionView::chooseType(int idx) {
    if (!m_proxy) return;
    // Read back unsigned because the data is a bit mask of types and not a single type number.
    m_proxy->setTypeFilter(m_typeWidget->itemData(idx).toUInt());
}

void TransactionView::chooseWatchonly(int idx) {
    if (!m_proxy) return;
    m_proxy->setWatchOnlyFilter(static_cast<TransactionFilterProxy::WatchOnlyFilter>(
        m_watchOnlyWidget->itemData(idx).toInt()));
}

void TransactionView::changedSearch() {
    if (!m_proxy) return;
    m_proxy->setSearchString(m_searchWidget->text());
}

// Reads the minimum in the unit the user has chosen for display, so the same text means different
// amounts in different units. Text that does not parse counts as 0. Without options the unit falls
// back to 0.
void TransactionView::changedAmount() {
    if (!m_proxy) return;
    CAmount amount = 0;
    OptionsModel* options = m_model ? m_model->optionsModelHandle() : nullptr;
    const int unit = options ? options->displayUnit() : 0;
    if (!PelmintUnits::parseAmountText(unit, m_amountWidget->text(), &amount)) amount = 0;
    m_proxy->setMinAmount(amount);
}

// The end passed on is the midnight after the "to" day, so that day's own transactions fall inside
// the range. From 1 March to 5 March becomes 1 March 00:00 to 6 March 00:00.
void TransactionView::dateRangeChanged() {
    if (!m_proxy) return;
    m_proxy->setDateRange(StartOf(m_dateFromEdit->date()),
                          StartOf(m_dateToEdit->date()).addDays(1));
}

// Writes the table to a CSV file and reports the outcome through the message signal, whether it
// succeeded or failed. Cancelling the file dialog gives a null name and ends without a message.
void TransactionView::exportClicked() {
    if (!m_model || !m_model->optionsModelHandle()) return;
    const QString filename =
        GUIUtil::askSaveFilePath(this, tr("Export Transaction History"), QString(),
                                 tr("Comma separated file (*.csv)"), nullptr);
    if (filename.isNull()) return;

    CSVModelWriter writer(filename);
    // The proxy is the source, so the file holds the rows that pass the current filters, in the
    // order shown, and not the wallet's whole history.
    writer.setModel(m_proxy);
    // Columns that name a role of their own are read from column 0, since those roles describe the
    // record as a whole; the Type and Watch-only columns are read from their own table columns.
    writer.addColumn(tr("Confirmed"), 0, TransactionTableModel::ConfirmedRole);
    if (m_model->walletInterface().holdsWatchOnly()) {
        writer.addColumn(tr("Watch-only"), TransactionTableModel::WatchOnlyColumn);
    }
    writer.addColumn(tr("Date"), 0, TransactionTableModel::DateRole);
    writer.addColumn(tr("Type"), TransactionTableModel::TypeColumn, Qt::EditRole);
    writer.addColumn(tr("Label"), 0, TransactionTableModel::LabelRole);
    writer.addColumn(tr("Address"), 0, TransactionTableModel::AddressRole);
    // The title is made from the display unit of this moment, so a reader of the file can tell
    // which unit the amounts are in.
    writer.addColumn(PelmintUnits::amountColumnTitle(m_model->optionsModelHandle()->displayUnit()),
                     0, TransactionTableModel::FormattedAmountRole);
    writer.addColumn(tr("ID"), 0, TransactionTableModel::TxIdRole);

    if (!writer.writeFile()) {
        Q_EMIT message(
            tr("Exporting Failed"),
            tr("There was an error trying to save the transaction history to %1.").arg(filename),
            MessageStyle::StyleError);
    } else {
        Q_EMIT message(tr("Exporting Successful"),
                       tr("The transaction history was successfully saved to %1.").arg(filename),
                       MessageStyle::StyleInformation);
    }
}

// Sets up the menu for the current selection, then opens it only if the click hit a row. The
// wallet is asked about the first selected transaction alone, the same one selectedTxId gives to
// the actions, so with three rows selected the other two have no say in what is enabled.
void TransactionView::contextualMenu(const QPoint& point) {
    const QModelIndex index = m_tableView->indexAt(point);
    const QModelIndexList selection = GUIUtil::selectedRowsOfColumn(m_tableView, 0);
    if (selection.empty() || !m_model) return;
    uint256 txid;
    txid.AssignHexString(
        selection.at(0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    interfaces::Wallet& wallet = m_model->walletInterface();
    m_abandonAction->setEnabled(wallet.abandonAllowed(txid));
    m_bumpFeeAction->setEnabled(wallet.feeBumpAllowed(txid));
    m_rebroadcastAction->setEnabled(wallet.rebroadcastAllowed(txid));
    m_copyAddressAction->setEnabled(
        GUIUtil::hasSelectedCell(m_tableView, 0, TransactionTableModel::AddressRole));
    m_copyLabelAction->setEnabled(
        GUIUtil::hasSelectedCell(m_tableView, 0, TransactionTableModel::LabelRole));
    if (index.isValid()) {
        // The point is relative to the table's viewport, which begins below the header, so it is
        // the viewport that has to convert it to screen coordinates.
        GUIUtil::showContextMenuAt(m_contextMenu, m_tableView->viewport()->mapToGlobal(point));
    }
}

// Gives the id of the first selected row. Without a selection, or before the view has a selection
// model, it returns false and leaves txid as it was, so callers must test the result before using
// the id.
bool TransactionView::selectedTxId(uint256& txid) const {
    if (!m_tableView || !m_tableView->selectionModel()) return false;
    const QModelIndexList selection = GUIUtil::selectedRowsOfColumn(m_tableView, 0);
    if (selection.empty()) return false;
    txid.AssignHexString(
        selection.at(0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    return true;
}

void TransactionView::abandonTx() {
    uint256 txid;
    if (!m_model || !selectedTxId(txid)) return;
    // Only an abandon the wallet carried out may take the rows away; the
    // wallet's own change notice then brings them back with their status.
    if (!m_model->walletInterface().abandonTx(txid)) return;
    m_model->transactionTableHandle()->updateTransaction(
        QString::fromStdString(txid.ToHex()), static_cast<int>(ChangeType::UPDATED), false);
}

// Replaces the selected transaction by one with a higher fee and moves the focus to the
// replacement. If the fee is not raised, the selection and the table stay as they are.
void TransactionView::bumpFee() {
    uint256 txid;
    if (!m_model || !selectedTxId(txid)) return;
    uint256 newHash;
    if (m_model->raiseTransactionFee(txid, newHash)) {
        m_tableView->selectionModel()->clearSelection();
        m_model->transactionTableHandle()->updateTransaction(
            QString::fromStdString(txid.ToHex()), static_cast<int>(ChangeType::UPDATED), true);
        // News of the new transaction reaches the table model as a queued call, so the event loop
        // gets a turn before bumpedFee asks for the row. If the row is still not there,
        // focusTransaction remembers the id and tries again when rows are inserted.
        qApp->processEvents();
        Q_EMIT bumpedFee(newHash);
    }
}

void TransactionView::rebroadcastTx() {
    uint256 txid;
    if (!m_model || !selectedTxId(txid)) return;
    m_model->walletInterface().rebroadcastTx(txid);
}

// The copy slots from here on differ only in the role they ask for. They read column 0, as the
// export does, so it does not matter which cell of the row was clicked.
void TransactionView::copyAddress() {
    GUIUtil::copySelectedCellToClipboard(m_tableView, 0, TransactionTableModel::AddressRole);
}

void TransactionView::copyLabel() {
    GUIUtil::copySelectedCellToClipboard(m_tableView, 0, TransactionTableModel::LabelRole);
}

void TransactionView::copyAmount() {
    GUIUtil::copySelectedCellToClipboard(m_tableView, 0,
                                         TransactionTableModel::FormattedAmountRole);
}

void TransactionView::copyTxID() {
    GUIUtil::copySelectedCellToClipboard(m_tableView, 0, TransactionTableModel::TxIdRole);
}

void TransactionView::copyTxHex() {
    GUIUtil::copySelectedCellToClipboard(m_tableView, 0, TransactionTableModel::RawTxHexRole);
}

void TransactionView::copyTxPlainText() {
    GUIUtil::copySelectedCellToClipboard(m_tableView, 0, TransactionTableModel::SummaryTextRole);
}

void TransactionView::editLabel() {
    // Label editing needs the wallet model's address table; without one
    // there is nothing to edit.
    if (!m_model || !m_model->addressTableHandle()) return;
}

// Opens the details of the first selected row in a window that does not block the page, so several
// can be open side by side. No pointer to it is kept; it deletes itself when closed.
void TransactionView::showDetails() {
    const QModelIndexList selection = GUIUtil::selectedRowsOfColumn(m_tableView, 0);
    if (selection.empty()) return;
    auto* dlg = new TransactionDescDialog(selection.at(0));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->show();
}

// The template comes by value because replace changes the string in place; the menu action keeps
// its own copy for the next use. Every "%s" in it becomes the id of the first selected row.
void TransactionView::openThirdPartyTxUrl(QString url) {
    const QModelIndexList selection = GUIUtil::selectedRowsOfColumn(m_tableView, 0);
    if (selection.empty()) return;
    const QString txid = selection.at(0).data(TransactionTableModel::TxIdRole).toString();
    QDesktopServices::openUrl(QUrl::fromUserInput(url.replace("%s", txid)));
}

void TransactionView::updateWatchOnlyColumn(bool fHaveWatchOnly) {
    m_watchOnlyWidget->setVisible(fHaveWatchOnly);
    m_tableView->setColumnHidden(TransactionTableModel::WatchOnlyColumn, !fHaveWatchOnly);
}

// Expects an index of the source model, not of the proxy. A row the current filter hides maps to
// an invalid index, and the view then has nothing to scroll to.
void TransactionView::focusTransaction(const QModelIndex& idx) {
    if (!m_proxy) return;
    const QModelIndex targetIdx = m_proxy->mapFromSource(idx);
    m_tableView->scrollTo(targetIdx);
    m_tableView->setCurrentIndex(targetIdx);
    m_tableView->setFocus();
}

// Selects every row of one transaction, which may have several records in the table. The search
// runs on the source model, so a row hidden by the filter still counts as found, and the -1 asks
// for all matches, not just the first.
void TransactionView::focusTransaction(const uint256& txid) {
    if (!m_proxy) return;
    QAbstractItemModel* source = m_proxy->sourceModel();
    const QModelIndexList results = source->match(
        source->index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(txid.ToHex()),
        -1, Qt::MatchStartsWith | Qt::MatchWrap);
    // Keeps the id while the table lacks it, for the rowsInserted handler to try again, and sets
    // it to null once found, which stops later insertions from moving the focus.
    m_focus_when_shown = results.isEmpty() ? txid : uint256();
    if (results.isEmpty()) return;
    m_tableView->setFocus();
    m_tableView->selectionModel()->clearSelection();
    for (const QModelIndex& index : results) {
        const QModelIndex targetIndex = m_proxy->mapFromSource(index);
        // Select adds to the selection without clearing it, so the rows of earlier passes stay
        // selected; the old selection was cleared before the loop. Rows widens the one index to
        // its whole row.
        m_tableView->selectionModel()->select(
            targetIndex, QItemSelectionModel::Rows | QItemSelectionModel::Select);
        m_tableView->scrollTo(targetIndex);
        if (index == results[0]) m_tableView->scrollTo(targetIndex);
    }
}

// Makes Ctrl+C on the table copy the transaction's summary text. Returning true stops the event
// there; otherwise the table's own copy handling would put just the current cell's text on the
// clipboard. Other events go on to the base class. Further modifiers do not matter, so
// Ctrl+Shift+C copies too.
bool TransactionView::eventFilter(QObject* obj, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_C && ke->modifiers().testFlag(Qt::ControlModifier)) {
            GUIUtil::copySelectedCellToClipboard(m_tableView, 0,
                                                 TransactionTableModel::SummaryTextRole);
            return true;
        }
    }
    return QWidget::eventFilter(obj, event);
}

// Refits the label column to the new width. Qt can resize the page before setModel has made the
// fixer, hence the test.
void TransactionView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_columnResizingFixer)
        m_columnResizingFixer->fitColumnToView(TransactionTableModel::LabelColumn);
}
