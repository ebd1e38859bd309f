// TransactionDescDialog: the window with the HTML description of one row of
// the transaction table. It reads the row once, when it is made, and never
// refreshes. GUI thread.
#ifndef TARNVALE_QT_TRANSACTIONDESCDIALOG_H
#define TARNVALE_QT_TRANSACTIONDESCDIALOG_H

#include <QDialog>
#include <QModelIndex>

namespace Ui {
class TransactionDescDialog;
}

class TransactionDescDialog : public QDialog {
    Q_OBJECT

public:
    // `idx`: a row of the transaction table model.
    explicit TransactionDescDialog(const QModelIndex& idx, QWidget* parent = nullptr);
    ~TransactionDescDialog() override;

private:
    Ui::TransactionDescDialog* ui;
};

#endif  // TARNVALE_QT_TRANSACTIONDESCDIALOG_H
