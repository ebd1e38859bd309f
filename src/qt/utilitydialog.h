// The help and about dialog and the window shown while the node shuts down.
//
// HelpMessageDialog has two modes: the about box (version line and licence
// text with its web addresses as links) and the command-line help (version,
// usage line and every option in a two-column table). The GUI main function
// runs one without parent for "-help" and "-version"; the main window keeps
// a help one and makes about ones on demand. The content is built once, in
// the constructor.
//
// ShutdownWindow tells the user not to switch the computer off while the
// node shuts down; it refuses every close request, so only its owner (the
// application object) can take it away.
//
// GUI thread only.
#ifndef TARNVALE_QT_UTILITYDIALOG_H
#define TARNVALE_QT_UTILITYDIALOG_H

#include <QDialog>
#include <QWidget>
#include <memory>

namespace Ui {
class HelpMessageDialog;
}

class HelpMessageDialog : public QDialog {
    Q_OBJECT
public:
    HelpMessageDialog(QWidget* parent, bool about);
    ~HelpMessageDialog() override;

    // Runs the dialog modally; returns when it is closed.
    void present();

    // The usage line of the help mode (64 characters with its newline).
    static QString usageLine();
    // "<a href="X">X</a>" for every "<X>" (shortest match) and "<br>" for
    // every line break: the licence text as the about box shows it.
    static QString licenseHtml(const QString& text);

    Ui::HelpMessageDialog& form() { return *m_ui; }

private Q_SLOTS:
    void on_okButton_accepted();

private:
    std::unique_ptr<Ui::HelpMessageDialog> m_ui;
};

class ShutdownWindow : public QWidget {
    Q_OBJECT
public:
    explicit ShutdownWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    // A shutdown window with the main window's title, centred over it and
    // shown. `window` must exist. The caller owns the result.
    static QWidget* createAndShow(QWidget* window);

protected:
    void closeEvent(QCloseEvent* event) override;
};

#endif  // TARNVALE_QT_UTILITYDIALOG_H
