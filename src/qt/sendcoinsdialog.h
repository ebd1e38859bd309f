// The send page of one wallet (SendCoinsDialog) and the delayed question
// that stands before every send (SendConfirmationDialog).
//
// SendConfirmationDialog: a Yes/Cancel question whose Yes button stays
// disabled, counting down in its text, for a few seconds after exec()
// starts, so that no reflex key press or double click confirms a send.
// Cancel is the default button and works at once. Made on the stack per
// question; GUI thread only.
#ifndef TARNVALE_QT_SENDCOINSDIALOG_H
#define TARNVALE_QT_SENDCOINSDIALOG_H

#include <QMessageBox>
#include <QString>
#include <QTimer>

class SendConfirmationDialog : public QMessageBox {
    Q_OBJECT
public:
    // An empty `confirm_button_text` keeps the Yes button's own text.
    SendConfirmationDialog(const QString& title, const QString& text,
                           const QString& informative_text, const QString& detailed_text,
                           int delay_seconds, const QString& confirm_button_text,
                           QWidget* parent = nullptr);
    ~SendConfirmationDialog() override;
    int exec() override;

private Q_SLOTS:
    void countDown();
    void updateYesButton();

private:
    QAbstractButton* m_yes_button;
    QTimer m_countdown_timer;
    int m_seconds_left;
    QString m_confirm_button_text;
};

#endif  // TARNVALE_QT_SENDCOINSDIALOG_H
