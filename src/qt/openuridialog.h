// The dialog in which the user types or pastes a "tarnvale:" URI. It only
// checks that the text reads as a payment URI; the payment server checks the
// address when the main window hands the text on. GUI thread only.
#ifndef TARNVALE_QT_OPENURIDIALOG_H
#define TARNVALE_QT_OPENURIDIALOG_H

#include <QDialog>
#include <memory>

namespace Ui {
class OpenURIDialog;
}

class OpenURIDialog : public QDialog {
    Q_OBJECT
public:
    explicit OpenURIDialog(QWidget* parent);
    ~OpenURIDialog() override;

    QString uriText() const;
    Ui::OpenURIDialog& form() { return *m_ui; }

public Q_SLOTS:
    // Closes the dialog only when the text reads as a payment URI; else
    // marks the field invalid and stays open.
    void accept() override;

private:
    std::unique_ptr<Ui::OpenURIDialog> m_ui;
};

#endif  // TARNVALE_QT_OPENURIDIALOG_H
