// CoinControlDialog ("Coin Selection"): the user picks by hand which wallet
// coins the next send may spend, locks and unlocks coins, and reads what
// the picked coins would give (size, fee, change, dust). Every check is
// written at once into the send page's CoinControlSettings, so the choice
// holds however the dialog is closed; the dialog has no result of its own.
//
// refreshSummaryLabels computes the summary block on any dialog holding the
// block's labels by their object names: this dialog and the send page.
// recipientAmounts and subtractFeeFromAmount are filled by the send page
// before each of its summaries and only read here.
//
// Ownership: the settings belong to the caller and must outlive the
// dialog; the wallet model (not null) is borrowed. GUI thread only; the
// wallet's calls take the wallet's own lock.
#ifndef TARNVALE_QT_COINCONTROLDIALOG_H
#define TARNVALE_QT_COINCONTROLDIALOG_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <qt/coincontroltreewidget.h>

#include <QDialog>
#include <QList>

class PlatformStyle;
class QAbstractButton;
class QAction;
class QMenu;
class WalletModel;
struct CoinControlSettings;

namespace Ui {
class CoinControlDialog;
}

class CoinControlDialog : public QDialog {
    Q_OBJECT
public:
    enum Column {
        ColumnCheckbox = 0,
        ColumnAmount = 1,
        ColumnLabel = 2,
        ColumnAddress = 3,
        ColumnDate = 4,
        ColumnConfirmations = 5,
    };
    // Roles of the address column that tell the coin a row stands for.
    enum Role {
        CoinTxIdRole = CCoinControlWidgetItem::CoinTxIdRole,
        OutputIndexRole = CCoinControlWidgetItem::OutputIndexRole,
        MwebOutputIdRole = CCoinControlWidgetItem::MwebOutputIdRole,
    };

    CoinControlDialog(CoinControlSettings& coin_control, WalletModel* model,
                      const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~CoinControlDialog() override;

    // Rebuilds the tree from the wallet's coins.
    void fillTree();
    void applySort(int column, Qt::SortOrder order);

    static void refreshSummaryLabels(CoinControlSettings& coin_control, WalletModel* model,
                                     QDialog* dialog);
    static QList<CAmount> recipientAmounts;
    static bool subtractFeeFromAmount;

    static bool IsTransparent(const QTreeWidgetItem* item);
    static bool IsMWEB(const QTreeWidgetItem* item);
    // A coin row only.
    static OutputRef outputRefOfItem(const QTreeWidgetItem* item);

private Q_SLOTS:
    void showMenu(const QPoint& point);
    void copyAmount();
    void copyLabel();
    void copyAddress();
    void copyTransactionHash();
    void lockCoin();
    void unlockCoin();
    void clipboardQuantity();
    void clipboardAmount();
    void clipboardFee();
    void clipboardAfterFee();
    void clipboardBytes();
    void clipboardLowOutput();
    void clipboardChange();
    void radioTreeMode(bool checked);
    void radioListMode(bool checked);
    void viewItemChanged(QTreeWidgetItem* item, int column);
    void headerSectionClicked(int index);
    void buttonBoxClicked(QAbstractButton* button);
    void buttonSelectAllClicked();
    void updateLabelLocked();

private:
    Ui::CoinControlDialog* m_ui;
    CoinControlSettings& m_coin_control;
    WalletModel* m_model;
    int sortColumn{ColumnAmount};
    Qt::SortOrder sortOrder{Qt::DescendingOrder};
    QMenu* m_context_menu;
    QTreeWidgetItem* contextMenuItem{nullptr};
    QAction* m_copy_txid_action;
    QAction* m_lock_action;
    QAction* m_unlock_action;
    const PlatformStyle* m_platform_style;
};

// The copy of a summary label's text: up to its first blank, without "≈"
// when asked. Shared by this dialog's and the send page's copy actions.
QString SummaryCopyText(const QString& label_text, bool first_word, bool strip_approx);

#endif  // TARNVALE_QT_COINCONTROLDIALOG_H
