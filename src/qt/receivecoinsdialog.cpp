#include <outputtype.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsmodel.h>
#include <qt/paymenturi.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <cassert>

#include "ui_receivecoinsdialog.h"

ReceiveCoinsDialog::ReceiveCoinsDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent), m_ui(new Ui::ReceiveCoinsDialog), m_platform_style(platform_style) {
    m_ui->setupUi(this);

    const bool images = platform_style && platform_style->imagesOnButtons();
    const auto icon = [&](const char* name) {
        return images ? platform_style->tintedIcon(name) : QIcon();
    };
    m_ui->clearButton->setIcon(icon(":/icons/remove"));
    m_ui->receiveButton->setIcon(icon(":/icons/receiving_addresses"));
    m_ui->showRequestButton->setIcon(icon(":/icons/edit"));
    m_ui->removeRequestButton->setIcon(icon(":/icons/remove"));

    auto* copy_uri = new QAction(tr("Copy URI"), this);
    auto* copy_label = new QAction(tr("Copy label"), this);
    auto* copy_message = new QAction(tr("Copy message"), this);
    auto* copy_amount = new QAction(tr("Copy amount"), this);
    m_context_menu = new QMenu(this);
    m_context_menu->addAction(copy_uri);
    m_context_menu->addAction(copy_label);
    m_context_menu->addAction(copy_message);
    m_context_menu->addAction(copy_amount);

    connect(m_ui->recentRequestsView, &QWidget::customContextMenuRequested, this,
            &ReceiveCoinsDialog::showMenu);
    connect(copy_uri, &QAction::triggered, this, &ReceiveCoinsDialog::copyURI);
    connect(copy_label, &QAction::triggered, this, &ReceiveCoinsDialog::copyLabel);
    connect(copy_message, &QAction::triggered, this, &ReceiveCoinsDialog::copyMessage);
    connect(copy_amount, &QAction::triggered, this, &ReceiveCoinsDialog::copyAmount);
    connect(m_ui->clearButton, &QPushButton::clicked, this, &ReceiveCoinsDialog::clear);
    connect(m_ui->useBech32, &QCheckBox::clicked, this, &ReceiveCoinsDialog::useBech32Clicked);
    connect(m_ui->useMWEB, &QCheckBox::clicked, this, &ReceiveCoinsDialog::useMWEBClicked);
}

ReceiveCoinsDialog::~ReceiveCoinsDialog() { delete m_ui; }

void ReceiveCoinsDialog::attachWalletModel(WalletModel* model) {
    m_model = model;
    if (!model || !model->optionsModelHandle()) return;
    RecentRequestsTableModel* requests = model->requestTableHandle();
    if (requests) requests->sort(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    connect(model->optionsModelHandle(), &OptionsModel::displayUnitChanged, this,
            &ReceiveCoinsDialog::updateDisplayUnit);
    updateDisplayUnit();

    QTableView* view = m_ui->recentRequestsView;
    view->verticalHeader()->hide();
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setModel(requests);
    view->setAlternatingRowColors(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ContiguousSelection);
    view->setColumnWidth(RecentRequestsTableModel::Date, DATE_COLUMN_WIDTH);
    view->setColumnWidth(RecentRequestsTableModel::Label, LABEL_COLUMN_WIDTH);
    view->setColumnWidth(RecentRequestsTableModel::Amount, AMOUNT_MINIMUM_COLUMN_WIDTH);
    if (view->selectionModel()) {
        connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &ReceiveCoinsDialog::recentRequestsView_selectionChanged);
    }
    m_column_fixer = new GUIUtil::TableViewLastColumnResizingFixer(
        view, AMOUNT_MINIMUM_COLUMN_WIDTH, MINIMUM_COLUMN_WIDTH, this);

    m_ui->useBech32->setChecked(model->walletInterface().defaultAddressType() ==
                                OutputType::BECH32);
    updateReceiveButton();
    connect(model, &WalletModel::canGetAddressesChanged, this,
            &ReceiveCoinsDialog::updateReceiveButton);
}

void ReceiveCoinsDialog::updateReceiveButton() {
    m_ui->receiveButton->setEnabled(m_model->walletInterface().canProvideAddresses());
}

void ReceiveCoinsDialog::clear() {
    m_ui->reqAmount->clear();
    m_ui->reqLabel->setText("");
    m_ui->reqMessage->setText("");
    updateDisplayUnit();
}

void ReceiveCoinsDialog::reject() { clear(); }

void ReceiveCoinsDialog::accept() { clear(); }

void ReceiveCoinsDialog::updateDisplayUnit() {
    if (m_model && m_model->optionsModelHandle())
        m_ui->reqAmount->setDisplayUnit(m_model->optionsModelHandle()->displayUnit());
}

void ReceiveCoinsDialog::useBech32Clicked() { m_ui->useMWEB->setChecked(false); }

void ReceiveCoinsDialog::useMWEBClicked() { m_ui->useBech32->setChecked(false); }

void ReceiveCoinsDialog::on_receiveButton_clicked() {
    if (!m_model || !m_model->optionsModelHandle() || !m_model->addressTableHandle() ||
        !m_model->requestTableHandle())
        return;
    const QString label = m_ui->reqLabel->text();
    OutputType type = m_model->walletInterface().defaultAddressType();
    if (m_ui->useBech32->isChecked()) {
        type = OutputType::BECH32;
    } else if (m_ui->useMWEB->isChecked()) {
        type = OutputType::MWEB;
    } else if (type == OutputType::BECH32) {
        // With the box unticked the page never makes a bech32 address.
        type = OutputType::P2SH_SEGWIT;
    }
    AddressTableModel* addresses = m_model->addressTableHandle();
    const QString address =
        addresses->addEntry(AddressTableModel::ReceiveKey, label, QString(), type);
    switch (addresses->lastEditOutcome()) {
        case EditOutcome::Done: {
            const SendCoinsRecipient info(address, label, m_ui->reqAmount->value(),
                                          m_ui->reqMessage->text());
            auto* dialog = new ReceiveRequestDialog(this);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->attachWalletModel(m_model);
            dialog->showRequest(info);
            dialog->show();
            m_model->requestTableHandle()->storeRequest(info);
            break;
        }
        case EditOutcome::UnlockRefused:
            QMessageBox::critical(this, windowTitle(), tr("Could not unlock wallet."),
                                  QMessageBox::Ok, QMessageBox::Ok);
            break;
        case EditOutcome::NoNewKey: {
            QString text = tr("Could not generate new %1 address.")
                               .arg(QString::fromStdString(OutputTypeName(type)));
            // An MWEB refusal says why (no HD seed, a descriptor wallet, an
            // old version); upgrading is the advice only when it does not.
            const QString reason = addresses->lastEditError();
            if (type == OutputType::MWEB) {
                text += reason.isEmpty() ? tr("\nTry upgrading your wallet.") : "\n" + reason;
            }
            QMessageBox::critical(this, windowTitle(), text, QMessageBox::Ok, QMessageBox::Ok);
            break;
        }
        case EditOutcome::Unchanged:
        case EditOutcome::BadAddress:
        case EditOutcome::AlreadyInBook:
            // Creating a receiving entry never gives these.
            assert(false);
            break;
    }
    clear();
}

void ReceiveCoinsDialog::on_recentRequestsView_doubleClicked(const QModelIndex& index) {
    const RecentRequestsTableModel* requests = m_model->requestTableHandle();
    auto* dialog = new ReceiveRequestDialog(this);
    dialog->attachWalletModel(m_model);
    dialog->showRequest(requests->recordAt(index.row()).recipient);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void ReceiveCoinsDialog::recentRequestsView_selectionChanged(const QItemSelection&,
                                                             const QItemSelection&) {
    const bool selected = !m_ui->recentRequestsView->selectionModel()->selectedRows().isEmpty();
    m_ui->showRequestButton->setEnabled(selected);
    m_ui->removeRequestButton->setEnabled(selected);
}

void ReceiveCoinsDialog::on_showRequestButton_clicked() {
    if (!m_model || !m_model->requestTableHandle() || !m_ui->recentRequestsView->selectionModel())
        return;
    for (const QModelIndex& index : m_ui->recentRequestsView->selectionModel()->selectedRows())
        on_recentRequestsView_doubleClicked(index);
}

void ReceiveCoinsDialog::on_removeRequestButton_clicked() {
    if (!m_model || !m_model->requestTableHandle() || !m_ui->recentRequestsView->selectionModel())
        return;
    const QModelIndexList rows = m_ui->recentRequestsView->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    // Contiguous selection: the first selected row starts the block.
    const QModelIndex first = *std::min_element(
        rows.begin(), rows.end(),
        [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    m_model->requestTableHandle()->removeRows(first.row(), rows.size(), first.parent());
}

void ReceiveCoinsDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (m_column_fixer) m_column_fixer->fitColumnToView(RecentRequestsTableModel::Message);
}

QModelIndex ReceiveCoinsDialog::firstSelectedRow() {
    if (!m_model || !m_model->requestTableHandle() || !m_ui->recentRequestsView->selectionModel())
        return {};
    const QModelIndexList rows = m_ui->recentRequestsView->selectionModel()->selectedRows();
    return rows.isEmpty() ? QModelIndex() : rows.first();
}

void ReceiveCoinsDialog::showMenu(const QPoint&) {
    if (!firstSelectedRow().isValid()) return;
    m_context_menu->exec(QCursor::pos());
}

void ReceiveCoinsDialog::copyURI() {
    const QModelIndex row = firstSelectedRow();
    if (!row.isValid()) return;
    GUIUtil::copyTextToClipboards(
        GUIUtil::paymentUriText(m_model->requestTableHandle()->recordAt(row.row()).recipient));
}

void ReceiveCoinsDialog::copyColumnText(int column) {
    const QModelIndex row = firstSelectedRow();
    if (!row.isValid()) return;
    GUIUtil::copyTextToClipboards(
        m_model->requestTableHandle()->index(row.row(), column).data(Qt::EditRole).toString());
}

void ReceiveCoinsDialog::copyLabel() { copyColumnText(RecentRequestsTableModel::Label); }

void ReceiveCoinsDialog::copyMessage() { copyColumnText(RecentRequestsTableModel::Message); }

void ReceiveCoinsDialog::copyAmount() { copyColumnText(RecentRequestsTableModel::Amount); }
