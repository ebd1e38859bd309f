/*
 * Links the option boxes so that contradictory choices cannot stand together, and hands the final
 * state out through plain getters. The constructor sets the starting state and connects the
 * signals; from then on the handlers do the work. The getters read the widgets directly, so no
 * second copy of a choice can go stale.
 */
#include <qt/createwalletdialog.h>

#include <QPushButton>

#include "ui_createwalletdialog.h"

CreateWalletDialog::CreateWalletDialog(QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CreateWalletDialog>()) {
    m_ui->setupUi(this);
    QPushButton* create = m_ui->buttonBox->button(QDialogButtonBox::Ok);
    create->setText(tr("Create"));
    create->setEnabled(false);
    m_ui->wallet_name_line_edit->setFocus(Qt::ActiveWindowFocusReason);

    // textEdited reports the user's typing, not setText, so a name filled in by code leaves the
    // Create button as it was.
    connect(m_ui->wallet_name_line_edit, &QLineEdit::textEdited, this,
            [create](const QString& text) { create->setEnabled(!text.isEmpty()); });
    // The two handlers cannot loop: setChecked emits toggled only when the state really changes.
    connect(m_ui->encrypt_wallet_checkbox, &QCheckBox::toggled, this, [this](bool on) {
        m_ui->disable_privkeys_checkbox->setEnabled(!on);
        if (!m_ui->disable_privkeys_checkbox->isEnabled())
            m_ui->disable_privkeys_checkbox->setChecked(false);
    });
    connect(m_ui->disable_privkeys_checkbox, &QCheckBox::toggled, this, [this](bool on) {
        // Clearing this box frees encryption again but leaves the blank box checked.
        m_ui->encrypt_wallet_checkbox->setEnabled(!on);
        // A wallet without private keys starts with none to hold.
        if (on) m_ui->blank_wallet_checkbox->setChecked(true);
        if (!m_ui->encrypt_wallet_checkbox->isEnabled())
            m_ui->encrypt_wallet_checkbox->setChecked(false);
    });

    m_ui->descriptor_checkbox->setToolTip(tr("Coming Soon"));
    m_ui->descriptor_checkbox->setEnabled(false);
    m_ui->descriptor_checkbox->setChecked(false);
}

CreateWalletDialog::~CreateWalletDialog() = default;

QString CreateWalletDialog::walletNameText() const { return m_ui->wallet_name_line_edit->text(); }

bool CreateWalletDialog::encryptWalletChosen() const {
    return m_ui->encrypt_wallet_checkbox->isChecked();
}

bool CreateWalletDialog::disablePrivateKeysChosen() const {
    return m_ui->disable_privkeys_checkbox->isChecked();
}

bool CreateWalletDialog::blankWalletChosen() const {
    return m_ui->blank_wallet_checkbox->isChecked();
}

bool CreateWalletDialog::descriptorWalletChosen() const {
    return m_ui->descriptor_checkbox->isChecked();
}
