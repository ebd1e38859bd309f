/*
 * Fills the details window from two roles of the given row, the id for the title and the ready
 * HTML for the body; the destructor frees the generated form.
 */
#include <qt/guiutil.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactiontablemodel.h>

#include "ui_transactiondescdialog.h"

TransactionDescDialog::TransactionDescDialog(const QModelIndex& idx, QWidget* parent)
    : QDialog(parent), ui(new Ui::TransactionDescDialog) {
    ui->setupUi(this);
    setWindowTitle(tr("Details for %1").arg(idx.data(TransactionTableModel::TxIdRole).toString()));
    ui->detailText->setHtml(idx.data(TransactionTableModel::DescriptionHtmlRole).toString());
    GUIUtil::addCtrlWCloseShortcut(this);
}

TransactionDescDialog::~TransactionDescDialog() { delete ui; }
