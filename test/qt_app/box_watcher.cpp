// Linked into the test launcher of tarnvale-qt (tarnvale-qt-watched): a
// watcher added through qAddPreRoutine, so it starts with the application
// object, that prints each window a test waits for as one line on stdout and
// answers it the way the environment asks:
//   BOX <title>|<text>        a message box, dismissed with its default button
//   DIALOG <title>|<text>     the help or about dialog, closed
//   CHOOSER                   the data-directory chooser, accepted (or
//                             rejected with TARNVALE_WATCH_CHOOSER=cancel)
//   SPLASH                    the splash; with TARNVALE_WATCH_SPLASH_KEY=q
//                             the q key is pressed on it
//   WINDOW <title>            the main window; with TARNVALE_WATCH_QUIT=1
//                             Ctrl+Q is pressed on it
//   LISTENING <name>          the payment server listens on <name>
//   PAYMENT <amount>|<label>  the payment server handed on a request
//   SHUTDOWN_WINDOW <shown>   the shutdown window, and whether it is still
//                             shown after a close request
#include <qt/intro.h>
#include <qt/paymentserver.h>
#include <qt/pelmint.h>
#include <qt/splashscreen.h>
#include <qt/utilitydialog.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>

#include "ui_helpmessagedialog.h"

namespace {

void Say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

bool FirstTime(QObject* object) {
    if (object->property("tv_watched").toBool()) return false;
    object->setProperty("tv_watched", true);
    return true;
}

// As the user's key press: the window active, shortcuts tried first.
void PressKey(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QApplication::setActiveWindow(target);
    QTest::keyClick(target, key, modifiers);
}

void Look() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) continue;
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            if (!FirstTime(box)) continue;
            Say(QStringLiteral("BOX %1|%2").arg(box->windowTitle(), box->text()));
            QTimer::singleShot(0, box, [box] {
                if (QPushButton* button = box->defaultButton()) {
                    button->click();
                } else {
                    box->reject();
                }
            });
        } else if (auto* help = qobject_cast<HelpMessageDialog*>(widget)) {
            if (!FirstTime(help)) continue;
            const QString text = help->form().helpMessage->isVisible()
                                     ? help->form().helpMessage->toPlainText()
                                     : help->form().aboutMessage->text();
            Say(QStringLiteral("DIALOG %1|%2").arg(help->windowTitle(), text));
            QTimer::singleShot(0, help, &QDialog::accept);
        } else if (auto* intro = qobject_cast<Intro*>(widget)) {
            if (!FirstTime(intro)) continue;
            Say(QStringLiteral("CHOOSER"));
            const bool cancel = qgetenv("TARNVALE_WATCH_CHOOSER") == "cancel";
            // The path check enables OK; give it a moment.
            QTimer::singleShot(300, intro,
                               [intro, cancel] { cancel ? intro->reject() : intro->accept(); });
        } else if (auto* splash = qobject_cast<SplashScreen*>(widget)) {
            if (!FirstTime(splash)) continue;
            Say(QStringLiteral("SPLASH"));
            if (qgetenv("TARNVALE_WATCH_SPLASH_KEY") == "q") {
                QPointer<SplashScreen> guarded(splash);
                QTimer::singleShot(0, [guarded] {
                    if (guarded) PressKey(guarded, Qt::Key_Q, Qt::NoModifier);
                });
            }
        } else if (auto* shutdown = qobject_cast<ShutdownWindow*>(widget)) {
            if (!FirstTime(shutdown)) continue;
            shutdown->close();
            Say(QStringLiteral("SHUTDOWN_WINDOW %1").arg(shutdown->isVisible() ? 1 : 0));
        } else if (auto* window = qobject_cast<QMainWindow*>(widget)) {
            if (!FirstTime(window)) continue;
            Say(QStringLiteral("WINDOW %1").arg(window->windowTitle()));
            if (qgetenv("TARNVALE_WATCH_QUIT") == "1") {
                QPointer<QMainWindow> guarded(window);
                QTimer::singleShot(200, [guarded] {
                    if (guarded) PressKey(guarded, Qt::Key_Q, Qt::ControlModifier);
                });
            }
        }
    }
    for (PaymentServer* server : qApp->findChildren<PaymentServer*>()) {
        if (!FirstTime(server)) continue;
        if (server->isListening())
            Say(QStringLiteral("LISTENING %1").arg(PaymentServer::ipcServerName()));
        QObject::connect(
            server, &PaymentServer::receivedPaymentRequest,
            [](const SendCoinsRecipient& recipient) {
                Say(QStringLiteral("PAYMENT %1|%2").arg(recipient.amount).arg(recipient.label));
            });
    }
}

// A window that is shown is looked at right away: some (the shutdown
// window) live shorter than a poll.
class ShowFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && object->isWidgetType() &&
            static_cast<QWidget*>(object)->isWindow()) {
            QTimer::singleShot(0, Look);
        }
        return false;
    }
};

void StartWatcher() {
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, Look);
    timer->start(20);
    QCoreApplication::instance()->installEventFilter(new ShowFilter(QCoreApplication::instance()));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartWatcher)
