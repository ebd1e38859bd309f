// RPCConsole: the node window. Its information tab shows the node's static
// and live facts; the console tab runs RPC command lines (the executor runs
// them on a thread of its own, "qt-rpcconsole"; the history keeps the
// filtered copies, at most 50); the traffic tab shows the traffic graph and
// byte totals; the peers tab lists peers and bans, shows the selected
// peer's details and disconnects, bans and unbans.
//
// Thread safety: GUI thread only; commands leave through the queued
// cmdRequest and come back through the executor's queued reply.
#ifndef TARNVALE_QT_RPCCONSOLE_H
#define TARNVALE_QT_RPCCONSOLE_H

#include <QItemSelection>
#include <QList>
#include <QStringList>
#include <QThread>
#include <QWidget>
#include <cstdint>
#include <memory>

class ClientModel;
class PlatformStyle;
class QCompleter;
class QMenu;
class QtRPCTimerInterface;
class WalletModel;

namespace interfaces {
class Node;
}
namespace Ui {
class RPCConsole;
}

class RPCConsole : public QWidget {
    Q_OBJECT
public:
    enum class TabTypes { InformationTab = 0, ConsoleTab = 1, TrafficTab = 2, PeersTab = 3 };
    enum ConsoleCategory { Request = 2, Reply = 3, Error = 4 };
    static constexpr int CONSOLE_HISTORY = 50;

    RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style,
               QWidget* parent = nullptr);
    ~RPCConsole() override;

    void attachClientModel(ClientModel* model, int best_block_height = 0,
                           int64_t best_block_time = 0, double verification_progress = 0.0);
    // The console's wallet selector: commands go to the chosen wallet.
    void appendWalletChoice(WalletModel* wallet_model);
    void dropWalletChoice(WalletModel* wallet_model);
    QString tabCaption(TabTypes tab) const;
    static QKeySequence tabKeySequence(TabTypes tab);
    static QString categoryStyleClass(int category);
    // The filtered lines, oldest first.
    const QStringList& commandHistory() const { return m_history; }
    int consoleFontSize() const { return m_console_font_size; }
    Ui::RPCConsole& form() { return *m_ui; }

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

Q_SIGNALS:
    // `wallet_name` null: no wallet.
    void cmdRequest(const QString& command, const QString& wallet_name);

public Q_SLOTS:
    void on_lineEdit_returnPressed();
    void on_tabWidget_currentChanged(int index);
    void on_openDebugLogfileButton_clicked();
    void on_sldGraphRange_valueChanged(int value);
    void updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut);
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showPeersTableContextMenu(const QPoint& point);
    void showBanTableContextMenu(const QPoint& point);
    void showOrHideBanTableIfRequired();
    void clearSelectedNode();
    void clear(bool clearHistory = true);
    void fontBigger();
    void fontSmaller();
    void setFontSize(int newSize);
    void message(int category, const QString& message) { this->message(category, message, false); }
    void message(int category, const QString& message, bool html);
    void setNumConnections(int count);
    void setNetworkActive(bool networkActive);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress,
                      bool headers);
    void setMempoolSize(long numberOfTxs, size_t dynUsage);
    void browseHistory(int offset);
    void scrollToEnd();
    void peerSelected(const QItemSelection& selected, const QItemSelection& deselected);
    void peerLayoutAboutToChange();
    void peerLayoutChanged();
    void disconnectSelectedNode();
    void banSelectedNode(int bantime);
    void unbanSelectedNode();
    void setTabFocus(TabTypes tabType);
    void updateAlerts(const QString& warnings);

private:
    void applyTrafficGraphRange(int mins);
    void refreshConnectionCounts();
    void launchExecutor();
    void bindPeerTables();
    void showPeerDetails(const void* entry);

    interfaces::Node& m_node;
    Ui::RPCConsole* m_ui;
    ClientModel* m_client_model{nullptr};
    QStringList m_history;
    int m_history_position{0};
    QString m_text_before_browsing;
    QList<int64_t> m_followed_peers;
    const PlatformStyle* m_platform_style;
    QtRPCTimerInterface* m_timer_backend{nullptr};
    QMenu* m_peers_menu{nullptr};
    QMenu* m_ban_menu{nullptr};
    int m_console_font_size{0};
    QCompleter* m_completer{nullptr};
    QThread m_executor_thread;
    bool m_executor_running{false};
    // The wallet the previous command went to; null: none.
    WalletModel* m_last_wallet_model{nullptr};
};

#endif  // TARNVALE_QT_RPCCONSOLE_H
