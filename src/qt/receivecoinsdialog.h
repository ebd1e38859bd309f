// ReceiveCoinsDialog: the receive page of a wallet view. The user fills in an
// optional label, amount and message, picks the address kind (native segwit,
// MWEB, or the wallet's default with bech32 turned into p2sh-segwit) and
// creates a new receiving address: the page shows the payment request in a
// ReceiveRequestDialog and records it in the request history below, where
// earlier requests are shown again, copied or removed.
//
// Errors: a refused unlock ("Could not unlock wallet.") or no new key
// ("Could not generate new %1 address.") is shown in a box; the form is
// cleared in every case. Escape clears the form instead of closing the page.
//
// GUI thread only. The wallet model is not owned and must outlive the page.
#ifndef TARNVALE_QT_RECEIVECOINSDIALOG_H
#define TARNVALE_QT_RECEIVECOINSDIALOG_H

#include <QDialog>
#include <QItemSelection>
#include <QModelIndex>

class PlatformStyle;
class QMenu;
class WalletModel;

namespace GUIUtil {
class TableViewLastColumnResizingFixer;
}

namespace Ui {
class ReceiveCoinsDialog;
}

class ReceiveCoinsDialog : public QDialog {
    Q_OBJECT

public:
    enum ColumnWidths {
        DATE_COLUMN_WIDTH = 130,
        LABEL_COLUMN_WIDTH = 120,
        AMOUNT_MINIMUM_COLUMN_WIDTH = 180,
        MINIMUM_COLUMN_WIDTH = 130
    };

    explicit ReceiveCoinsDialog(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~ReceiveCoinsDialog() override;

    void attachWalletModel(WalletModel* model);

    Ui::ReceiveCoinsDialog& form() { return *m_ui; }
    QMenu* contextMenu() const { return m_context_menu; }

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private Q_SLOTS:
    void on_receiveButton_clicked();
    void on_showRequestButton_clicked();
    void on_removeRequestButton_clicked();
    void on_recentRequestsView_doubleClicked(const QModelIndex& index);
    void recentRequestsView_selectionChanged(const QItemSelection& selected,
                                             const QItemSelection& deselected);
    void updateDisplayUnit();
    void showMenu(const QPoint& point);
    void copyURI();
    void copyLabel();
    void copyMessage();
    void copyAmount();
    void useBech32Clicked();
    void useMWEBClicked();

private:
    QModelIndex firstSelectedRow();
    void copyColumnText(int column);
    void updateReceiveButton();

    Ui::ReceiveCoinsDialog* m_ui;
    GUIUtil::TableViewLastColumnResizingFixer* m_column_fixer{nullptr};
    WalletModel* m_model{nullptr};
    QMenu* m_context_menu;
    const PlatformStyle* m_platform_style;
};

#endif  // TARNVALE_QT_RECEIVECOINSDIALOG_H
