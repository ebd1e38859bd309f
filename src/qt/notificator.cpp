/*
 * Picks the route for notifications once, in the constructor, and notify() follows it from then
 * on. A tray icon that can show messages gets them as balloons; otherwise only critical ones reach
 * the user, in a message box.
 */
#include <qt/notificator.h>

#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QWidget>

Notificator::Notificator(const QString& programme_name, QSystemTrayIcon* tray_icon, QWidget* parent)
    : QObject(parent), m_parent(parent), m_programme_name(programme_name), m_tray_icon(tray_icon) {
    // The null test comes first, and only this line selects the tray route, so notify() can use
    // m_tray_icon there without testing it again.
    if (m_tray_icon && QSystemTrayIcon::supportsMessages()) m_mode = QSystemTray;
}

void Notificator::notify(Notificator::Class cls, const QString& title, const QString& text,
                         const QIcon& icon, int millisTimeout) {
    switch (m_mode) {
        case QSystemTray: {
            QSystemTrayIcon::MessageIcon message_icon = QSystemTrayIcon::NoIcon;
            switch (cls) {
                case Information:
                    message_icon = QSystemTrayIcon::Information;
                    break;
                case Warning:
                    message_icon = QSystemTrayIcon::Warning;
                    break;
                case Critical:
                    message_icon = QSystemTrayIcon::Critical;
                    break;
            }
            m_tray_icon->showMessage(title, text, message_icon, millisTimeout);
            break;
        }
        case None:
            if (cls == Critical) {
                QMessageBox::critical(m_parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
            }
            break;
    }
}
