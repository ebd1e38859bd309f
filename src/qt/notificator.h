// Notificator: short desktop notifications of the main window (the
// non-modal messages, among them the incoming- and sent-transaction
// notices). Its one route is the balloon message of the system tray icon;
// where the tray cannot show messages, critical notifications become a
// modal message box and the others are dropped.
//
// Ownership: a QObject child of the window it is made for; the tray icon is
// the caller's and must outlive it. GUI thread only.
#ifndef TARNVALE_QT_NOTIFICATOR_H
#define TARNVALE_QT_NOTIFICATOR_H

#include <QIcon>
#include <QObject>
#include <QString>

class QSystemTrayIcon;
class QWidget;

class Notificator : public QObject {
    Q_OBJECT

public:
    // `tray_icon` may be null: then only critical notifications show.
    Notificator(const QString& programme_name, QSystemTrayIcon* tray_icon, QWidget* parent);

    enum Class {
        Information = 0,
        Warning = 1,
        Critical = 2,
    };

public Q_SLOTS:
    // Shows the notification for `millisTimeout` in the tray; without a tray
    // that shows messages, a Critical one as a modal box (returning when it
    // is closed). `icon` changes nothing: the tray shows the class's icon,
    // none for a class above Critical.
    void notify(Notificator::Class cls, const QString& title, const QString& text,
                const QIcon& icon = QIcon(), int millisTimeout = 10000);

private:
    enum Mode {
        None = 0,
        QSystemTray = 2,
    };

    QWidget* m_parent;
    QString m_programme_name;
    Mode m_mode{None};
    QSystemTrayIcon* m_tray_icon;
};

#endif  // TARNVALE_QT_NOTIFICATOR_H
