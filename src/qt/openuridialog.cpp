/*
 * Lets the dialog close with OK only once its text parses as a payment URI.
 */
#include <qt/guiutil.h>
#include <qt/openuridialog.h>
#include <qt/paymenturi.h>
#include <qt/sendcoinsrecipient.h>

#include "ui_openuridialog.h"

OpenURIDialog::OpenURIDialog(QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::OpenURIDialog>()) {
    m_ui->setupUi(this);
    GUIUtil::addCtrlWCloseShortcut(this);
}

// Defined here, where Ui::OpenURIDialog is a complete type, as the unique_ptr needs to delete it.
OpenURIDialog::~OpenURIDialog() = default;

QString OpenURIDialog::uriText() const { return m_ui->uriEdit->text(); }

void OpenURIDialog::accept() {
    SendCoinsRecipient scratch;
    if (GUIUtil::parsePaymentUriText(uriText(), &scratch)) {
        QDialog::accept();
    } else {
        m_ui->uriEdit->setValid(false);
    }
}
