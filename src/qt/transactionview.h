// TransactionView: a wallet's transaction history page. A filter bar
// (watch-only, date, type, search text, minimum amount), a date-range bar
// shown for "Range...", and a sortable table over a TransactionFilterProxy
// of the wallet model's transaction table; a context menu with copy
// actions, details, fee bump, abandon, rebroadcast, label editing and the
// configured third-party links; CSV export of the rows the filters pass.
//
// Ownership: widgets, actions and the proxy are Qt children of the view;
// the wallet model is borrowed. Details dialogs live on by themselves and
// delete themselves when closed.
//
// Thread safety: GUI thread.
//
// Errors: actions with no selection or before a model is set do nothing;
// export failures are reported through `message`. An abandon the wallet
// refuses leaves the rows as they are.
#ifndef TARNVALE_QT_TRANSACTIONVIEW_H
#define TARNVALE_QT_TRANSACTIONVIEW_H

#include <uint256.h>

#include <QDate>
#include <QModelIndex>
#include <QString>
#include <QWidget>

class PlatformStyle;
class TransactionFilterProxy;
class WalletModel;

class QAction;
class QComboBox;
class QDateTimeEdit;
class QFrame;
class QLineEdit;
class QMenu;
class QTableView;
class QTimer;

namespace GUIUtil {
class TableViewLastColumnResizingFixer;
}

class TransactionView : public QWidget {
    Q_OBJECT

public:
    explicit TransactionView(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~TransactionView() override;

    void setModel(WalletModel* model);

    enum DateFilter { All, Today, ThisWeek, ThisMonth, LastMonth, ThisYear, Range };

    enum ColumnWidths {
        STATUS_COLUMN_WIDTH = 30,
        WATCHONLY_COLUMN_WIDTH = 23,
        DATE_COLUMN_WIDTH = 120,
        TYPE_COLUMN_WIDTH = 113,
        AMOUNT_MINIMUM_COLUMN_WIDTH = 120,
        MINIMUM_COLUMN_WIDTH = 23,
    };

    QTableView* tableView() const { return m_tableView; }
    TransactionFilterProxy* filterProxy() const { return m_proxy; }

Q_SIGNALS:
    void doubleClicked(const QModelIndex&);
    // `style`: the message-box style bits of the main window's message.
    void message(const QString& title, const QString& message, unsigned int style);
    void bumpedFee(const uint256& txid);

public Q_SLOTS:
    void contextualMenu(const QPoint&);
    void dateRangeChanged();
    void showDetails();
    void copyAddress();
    void editLabel();
    void copyLabel();
    void copyAmount();
    void copyTxID();
    void copyTxHex();
    void copyTxPlainText();
    void openThirdPartyTxUrl(QString url);
    void updateWatchOnlyColumn(bool fHaveWatchOnly);
    void abandonTx();
    void bumpFee();
    void rebroadcastTx();
    void chooseDate(int idx);
    void chooseType(int idx);
    void chooseWatchonly(int idx);
    void changedAmount();
    void changedSearch();
    void exportClicked();
    void focusTransaction(const QModelIndex&);
    void focusTransaction(const uint256& txid);

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The local date the date filter entries (and the range's defaults)
    // count from, read when an entry is chosen.
    virtual QDate today() const;

private:
    QWidget* buildDateRangeWidget();
    // The id of the first selected row; false without one.
    bool selectedTxId(uint256& txid) const;

    WalletModel* m_model{nullptr};
    TransactionFilterProxy* m_proxy{nullptr};
    QTableView* m_tableView{nullptr};

    QComboBox* m_dateWidget{nullptr};
    QComboBox* m_typeWidget{nullptr};
    QComboBox* m_watchOnlyWidget{nullptr};
    QLineEdit* m_searchWidget{nullptr};
    QLineEdit* m_amountWidget{nullptr};

    QMenu* m_contextMenu{nullptr};

    QFrame* m_dateRangeWidget{nullptr};
    QDateTimeEdit* m_dateFromEdit{nullptr};
    QDateTimeEdit* m_dateToEdit{nullptr};
    // The range edits hold a range: the defaults of the first "Range..."
    // or one the user set. Until then they hold no date of the user's.
    bool m_rangeSet{false};
    QAction* m_abandonAction{nullptr};
    QAction* m_bumpFeeAction{nullptr};
    QAction* m_rebroadcastAction{nullptr};
    QAction* m_copyAddressAction{nullptr};
    QAction* m_copyLabelAction{nullptr};

    GUIUtil::TableViewLastColumnResizingFixer* m_columnResizingFixer{nullptr};
    // A transaction to select once its row is shown (a fee bump's
    // replacement reaches the table after the bump returns); null: none.
    uint256 m_focus_when_shown;
};

#endif  // TARNVALE_QT_TRANSACTIONVIEW_H
