#include <qt/sendcoinsdialog.h>

#include <QAbstractButton>

SendConfirmationDialog::SendConfirmationDialog(const QString& title, const QString& text,
                                               const QString& informative_text,
                                               const QString& detailed_text, int delay_seconds,
                                               const QString& confirm_button_text,
                                               QWidget* parent)
    : QMessageBox(parent),
      m_seconds_left(delay_seconds),
      m_confirm_button_text(confirm_button_text) {
    setIcon(QMessageBox::Question);
    setWindowTitle(title);
    setText(text);
    setInformativeText(informative_text);
    setDetailedText(detailed_text);
    setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    setDefaultButton(QMessageBox::Cancel);
    m_yes_button = button(QMessageBox::Yes);
    if (m_confirm_button_text.isEmpty()) m_confirm_button_text = m_yes_button->text();
    updateYesButton();
    connect(&m_countdown_timer, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
}

SendConfirmationDialog::~SendConfirmationDialog() = default;

int SendConfirmationDialog::exec() {
    // The delay counts from the moment the question is shown.
    updateYesButton();
    m_countdown_timer.start(1000);
    return QMessageBox::exec();
}

void SendConfirmationDialog::countDown() {
    --m_seconds_left;
    updateYesButton();
    if (m_seconds_left <= 0) m_countdown_timer.stop();
}

void SendConfirmationDialog::updateYesButton() {
    if (m_seconds_left > 0) {
        m_yes_button->setEnabled(false);
        m_yes_button->setText(m_confirm_button_text + " (" + QString::number(m_seconds_left) + ")");
    } else {
        m_yes_button->setEnabled(true);
        m_yes_button->setText(m_confirm_button_text);
    }
}
