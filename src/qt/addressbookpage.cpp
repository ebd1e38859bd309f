/*
 * Shows the stored addresses of one tab in a table dialog, either for managing them or for picking
 * one. Rows go from the attached address table model through a sorting and filtering proxy to the
 * view, so row numbers taken from the view are proxy rows and must be mapped before they are used
 * on the source model. The constructor sets up texts, buttons and menu for the mode and tab; the
 * table stays empty until attachModel builds the proxy. From then on, selection changes drive the
 * buttons, and closing the dialog passes through done, which records the chosen address.
 */
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>

#include <QAction>
#include <QCursor>
#include <QHeaderView>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <variant>

#include "ui_addressbookpage.h"

AddressBookSortFilterProxyModel::AddressBookSortFilterProxyModel(const QString& type,
                                                                 QObject* parent)
    : QSortFilterProxyModel(parent), m_type(type) {
    setDynamicSortFilter(true);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Without regard to case, "bob" sorts between "Alice" and "Carol"; by character code it would
    // come after "Carol".
    setSortCaseSensitivity(Qt::CaseInsensitive);
}

// The flag is read inside filterAcceptsRow, so the proxy has to be told to test its rows again;
// otherwise the old set of rows would stay on show.
void AddressBookSortFilterProxyModel::setKeyHashOnly(bool on) {
    m_key_hash_only = on;
    invalidateFilter();
}

// A row is shown when it passes three tests in turn: its type equals m_type, its address is a key
// hash if that is demanded, and the search pattern occurs in its address or its label.
bool AddressBookSortFilterProxyModel::filterAcceptsRow(int row, const QModelIndex& parent) const {
    const QAbstractItemModel* source = sourceModel();
    const QModelIndex label = source->index(row, AddressTableModel::Label, parent);
    if (label.data(AddressTableModel::AddressTypeRole).toString() != m_type) return false;
    const QModelIndex address = source->index(row, AddressTableModel::Address, parent);
    // The address text is decoded only while the flag is on, since && stops at a false left side.
    // A text that decodes to any other kind of destination hides the row.
    if (m_key_hash_only && !std::holds_alternative<PKHash>(
                               AddressTextToDestination(address.data().toString().toStdString()))) {
        return false;
    }
    const QRegExp pattern = filterRegExp();
    // indexIn looks for the pattern at any position, so typing part of a label is enough. An empty
    // pattern matches at position 0 and lets the row through.
    return pattern.indexIn(address.data().toString()) != -1 ||
           pattern.indexIn(label.data().toString()) != -1;
}

AddressBookPage::AddressBookPage(const PlatformStyle* platform_style, AddressBookMode mode,
                                 AddressBookTab tab, QWidget* parent)
    : QDialog(parent), m_ui(new Ui::AddressBookPage), m_mode(mode), m_tab(tab) {
    m_ui->setupUi(this);

    // platform_style may be null; the buttons then get empty icons, just as on platforms that want
    // no images on buttons.
    const bool images = platform_style && platform_style->imagesOnButtons();
    m_ui->newAddress->setIcon(images ? platform_style->tintedIcon(":/icons/add") : QIcon());
    m_ui->copyAddress->setIcon(images ? platform_style->tintedIcon(":/icons/editcopy") : QIcon());
    m_ui->deleteAddress->setIcon(images ? platform_style->tintedIcon(":/icons/remove") : QIcon());
    m_ui->exportButton->setIcon(images ? platform_style->tintedIcon(":/icons/export") : QIcon());

    const bool sending = tab == AddressBookTab::Sending;
    if (mode == AddressBookMode::Pick) {
        setWindowTitle(sending ? tr("Choose the address to send coins to")
                               : tr("Choose the address to receive coins with"));
        connect(m_ui->tableView, &QTableView::doubleClicked, this, &QDialog::accept);
        // A double click has to pick the row here, so it must not open a cell editor as well.
        m_ui->tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
        m_ui->tableView->setFocus();
        m_ui->closeButton->setText(tr("C&hoose"));
        m_ui->exportButton->hide();
    } else {
        setWindowTitle(sending ? tr("Sending addresses") : tr("Receiving addresses"));
    }
    if (sending) {
        m_ui->labelExplanation->setText(
            tr("These are your Tarnvale addresses for sending payments. Always check the amount "
               "and the receiving address before sending coins."));
        m_ui->deleteAddress->setVisible(true);
        m_ui->newAddress->setVisible(true);
    } else {
        m_ui->labelExplanation->setText(
            tr("These are your Tarnvale addresses for receiving payments. Use the 'Create new "
               "receiving address' button in the receive tab to create new addresses.") +
            "\n" + tr("Signing is only possible with addresses of the type 'legacy'."));
        m_ui->deleteAddress->setVisible(false);
        m_ui->newAddress->setVisible(false);
    }

    auto* copy_address = new QAction(tr("&Copy Address"), this);
    auto* copy_label = new QAction(tr("Copy &Label"), this);
    auto* edit = new QAction(tr("&Edit"), this);
    // Created for both tabs, although only the sending tab puts it in the menu, because
    // selectionChanged uses the pointer without a null test.
    m_delete_action = new QAction(m_ui->deleteAddress->text(), this);
    m_context_menu = new QMenu(this);
    m_context_menu->addAction(copy_address);
    m_context_menu->addAction(copy_label);
    m_context_menu->addAction(edit);
    if (sending) m_context_menu->addAction(m_delete_action);
    m_context_menu->addSeparator();

    connect(copy_address, &QAction::triggered, this, &AddressBookPage::on_copyAddress_clicked);
    connect(copy_label, &QAction::triggered, this, &AddressBookPage::onCopyLabelAction);
    connect(edit, &QAction::triggered, this, &AddressBookPage::onEditAction);
    connect(m_delete_action, &QAction::triggered, this, &AddressBookPage::on_deleteAddress_clicked);
    connect(m_ui->tableView, &QWidget::customContextMenuRequested, this,
            &AddressBookPage::contextualMenu);
    // In both modes this button accepts; done turns the result into a rejection when no address
    // was chosen.
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    GUIUtil::addCtrlWCloseShortcut(this);
}

AddressBookPage::~AddressBookPage() { delete m_ui; }

void AddressBookPage::attachModel(AddressTableModel* model) {
    m_model = model;
    if (!model) return;
    m_proxy = new AddressBookSortFilterProxyModel(m_tab == AddressBookTab::Receiving
                                                      ? AddressTableModel::ReceiveKey
                                                      : AddressTableModel::SendKey,
                                                  this);
    // Carries over a restriction requested before there was a proxy; see showKeyHashAddressesOnly.
    m_proxy->setKeyHashOnly(m_key_hash_only);
    m_proxy->setSourceModel(model);
    connect(m_ui->searchLineEdit, &QLineEdit::textChanged, m_proxy,
            &QSortFilterProxyModel::setFilterWildcard);
    // Must come before the header and selection calls below: the header has no columns without a
    // model, and setModel gives the view a new selection model, so an earlier connection would
    // watch the wrong one.
    m_ui->tableView->setModel(m_proxy);
    m_ui->tableView->sortByColumn(0, Qt::AscendingOrder);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::Label,
                                                              QHeaderView::Stretch);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::Address,
                                                              QHeaderView::ResizeToContents);
    connect(m_ui->tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AddressBookPage::selectionChanged);
    // Connected after setSourceModel, so the proxy handles an insertion first and selectNewAddress
    // can already map the new row.
    connect(model, &QAbstractItemModel::rowsInserted, this, &AddressBookPage::selectNewAddress);
    // No signal has fired yet, so this call sets the initial button states.
    selectionChanged();
}

// Works before or after attachModel: the member keeps the wish for a later proxy, and an existing
// proxy is refiltered at once.
void AddressBookPage::showKeyHashAddressesOnly() {
    m_key_hash_only = true;
    if (m_proxy) m_proxy->setKeyHashOnly(true);
}

void AddressBookPage::on_copyAddress_clicked() {
    GUIUtil::copySelectedCellToClipboard(m_ui->tableView, AddressTableModel::Address);
}

void AddressBookPage::onCopyLabelAction() {
    GUIUtil::copySelectedCellToClipboard(m_ui->tableView, AddressTableModel::Label);
}

void AddressBookPage::onEditAction() {
    if (!m_model || !m_ui->tableView->selectionModel()) return;
    const QModelIndexList rows = m_ui->tableView->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    EditAddressDialog dialog(m_tab == AddressBookTab::Sending ? EditAddressDialog::EditSending
                                                              : EditAddressDialog::EditReceiving,
                             this);
    dialog.attachAddressModel(m_model);
    // Sorting and filtering shift the rows: the first row in the view may be, say, row 5 of the
    // source, and the dialog works on the source model.
    dialog.loadRow(m_proxy->mapToSource(rows.first()).row());
    dialog.exec();
}

void AddressBookPage::on_newAddress_clicked() {
    if (!m_model || m_tab == AddressBookTab::Receiving) return;
    EditAddressDialog dialog(EditAddressDialog::NewSending, this);
    dialog.attachAddressModel(m_model);
    // A cancelled dialog returns 0 and leaves the remembered address as it was.
    if (dialog.exec()) m_address_to_select = dialog.resultAddress();
}

void AddressBookPage::on_deleteAddress_clicked() {
    QItemSelectionModel* selection = m_ui->tableView->selectionModel();
    if (!selection) return;
    const QModelIndexList rows = selection->selectedRows();
    if (rows.isEmpty()) return;
    // Here the row needs no mapping, because the view's model is the proxy, which translates the
    // removal to its source.
    m_ui->tableView->model()->removeRow(rows.first().row());
}

void AddressBookPage::selectionChanged() {
    QItemSelectionModel* selection = m_ui->tableView->selectionModel();
    if (!selection) return;
    if (selection->hasSelection()) {
        const bool sending = m_tab == AddressBookTab::Sending;
        m_ui->deleteAddress->setEnabled(sending);
        m_ui->deleteAddress->setVisible(sending);
        m_delete_action->setEnabled(sending);
        m_ui->copyAddress->setEnabled(true);
    } else {
        m_ui->deleteAddress->setEnabled(false);
        m_ui->copyAddress->setEnabled(false);
    }
}

void AddressBookPage::done(int retval) {
    QItemSelectionModel* selection = m_ui->tableView->selectionModel();
    if (!selection || !m_ui->tableView->model()) return;
    for (const QModelIndex& index : selection->selectedRows(AddressTableModel::Address)) {
        m_chosen_address = index.data().toString();
    }
    // Example: pressing the button with no row ever selected arrives as Accepted, finds the
    // address empty and ends as Rejected.
    if (m_chosen_address.isEmpty()) retval = QDialog::Rejected;
    QDialog::done(retval);
}

void AddressBookPage::on_exportButton_clicked() {
    const QString filename = GUIUtil::askSaveFilePath(this, tr("Export Address List"), QString(),
                                                      tr("Comma separated file (*.csv)"), nullptr);
    // An empty name means there is nowhere to write, so the export ends quietly, without the error
    // box.
    if (filename.isEmpty()) return;
    CSVModelWriter writer(filename);
    // The writer is given the proxy, so the export covers the rows that pass the current tab and
    // search filter, not the whole address table.
    writer.setModel(m_proxy);
    writer.addColumn("Label", AddressTableModel::Label, Qt::EditRole);
    writer.addColumn("Address", AddressTableModel::Address, Qt::EditRole);
    if (!writer.writeFile()) {
        QMessageBox::critical(
            this, tr("Exporting Failed"),
            tr("There was an error trying to save the address list to %1. Please try again.")
                .arg(filename),
            QMessageBox::Ok);
    }
}

void AddressBookPage::contextualMenu(const QPoint& point) {
    // The point is relative to the table's viewport and serves only to find the row; the menu
    // itself is placed by the cursor's screen position. Empty space below the rows opens no menu.
    if (m_ui->tableView->indexAt(point).isValid())
        GUIUtil::showContextMenuAt(m_context_menu, QCursor::pos());
}

// Selects the row of an address just entered through the new-address dialog. begin is a source
// row, and only this first row of an inserted range is looked at.
void AddressBookPage::selectNewAddress(const QModelIndex& parent, int begin, int) {
    if (!m_proxy) return;
    const QModelIndex index =
        m_proxy->mapFromSource(m_model->index(begin, AddressTableModel::Address, parent));
    // The mapped index is invalid when the filter hides the new row, for example because the
    // search text does not match it.
    if (index.isValid() && index.data(Qt::EditRole).toString() == m_address_to_select) {
        m_ui->tableView->setFocus();
        m_ui->tableView->selectRow(index.row());
        // Forgotten once selected, so that later insertions do not move the user's selection.
        m_address_to_select.clear();
    }
}
