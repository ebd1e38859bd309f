/*
 * Binds a label field and an address field to the address table and turns the outcome of a write
 * into a message. accept calls commitEntry, which adds an entry or submits the mapper, depending
 * on the mode. On failure accept reads the model's last outcome to choose the box to show, so no
 * other model edit may come between the two. The base accept, which closes the dialog, is reached
 * only after a successful commit.
 */
#include <qt/addresstablemodel.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>

#include <QDataWidgetMapper>
#include <QMessageBox>

#include "ui_editaddressdialog.h"

EditAddressDialog::EditAddressDialog(Mode mode, QWidget* parent)
    : QDialog(parent), m_ui(new Ui::EditAddressDialog), m_mode(mode) {
    m_ui->setupUi(this);
    GUIUtil::setupAddressField(m_ui->addressEdit, this);
    switch (mode) {
        case NewSending:
            setWindowTitle(tr("New sending address"));
            break;
        case EditReceiving:
            setWindowTitle(tr("Edit receiving address"));
            m_ui->addressEdit->setEnabled(false);
            break;
        case EditSending:
            setWindowTitle(tr("Edit sending address"));
            break;
    }
    m_mapper = new QDataWidgetMapper(this);
    // Edits reach the model on submit alone, so closing the dialog in another way leaves the row
    // as it was.
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    auto* delegate = new GUIUtil::ItemDelegate(m_mapper);
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &EditAddressDialog::reject);
    m_mapper->setItemDelegate(delegate);
    GUIUtil::addCtrlWCloseShortcut(this);
}

EditAddressDialog::~EditAddressDialog() { delete m_ui; }

void EditAddressDialog::attachAddressModel(AddressTableModel* model) {
    m_model = model;
    if (!model) return;
    // Setting the model clears earlier mappings, so it has to come before addMapping.
    m_mapper->setModel(model);
    // The order matters: fields are submitted as mapped, and commitEntry takes the last outcome to
    // be the address's. With the two swapped it would judge the label instead.
    m_mapper->addMapping(m_ui->labelEdit, AddressTableModel::Label);
    m_mapper->addMapping(m_ui->addressEdit, AddressTableModel::Address);
}

// Needs the model attached first, as the mapper has no rows before that.
void EditAddressDialog::loadRow(int row) { m_mapper->setCurrentIndex(row); }

void EditAddressDialog::presetAddress(const QString& address) {
    m_address = address;
    m_ui->addressEdit->setText(address);
}

bool EditAddressDialog::commitEntry() {
    if (!m_model) return false;
    switch (m_mode) {
        case NewSending:
            // An empty address returned from addEntry counts as a refusal in the final check; the
            // reason is then read from lastEditOutcome.
            m_address = m_model->addEntry(AddressTableModel::SendKey, m_ui->labelEdit->text(),
                                          m_ui->addressEdit->text(), m_model->defaultOutputType());
            break;
        case EditReceiving:
        case EditSending: {
            // The mapper writes the label, then the address, and reports success
            // whatever the model made of them; the address's outcome, the last
            // one, says whether the model refused it.
            if (!m_mapper->submit()) return false;
            const EditOutcome outcome = m_model->lastEditOutcome();
            // Unchanged passes as success, so pressing OK without editing closes the dialog.
            if (outcome == EditOutcome::BadAddress || outcome == EditOutcome::AlreadyInBook)
                return false;
            m_address = m_ui->addressEdit->text();
            break;
        }
    }
    return !m_address.isEmpty();
}

void EditAddressDialog::accept() {
    // Without a model OK does nothing and the dialog stays open.
    if (!m_model) return;
    if (commitEntry()) {
        QDialog::accept();
        return;
    }
    switch (m_model->lastEditOutcome()) {
        // No box for these two: the model reported no refusal to explain.
        case EditOutcome::Done:
        case EditOutcome::Unchanged:
            break;
        case EditOutcome::BadAddress:
            QMessageBox::warning(this, windowTitle(),
                                 tr("The entered address \"%1\" is not a valid Tarnvale address.")
                                     .arg(m_ui->addressEdit->text()),
                                 QMessageBox::Ok, QMessageBox::Ok);
            break;
        case EditOutcome::AlreadyInBook:
            QMessageBox::warning(this, windowTitle(), duplicateAddressWarning(), QMessageBox::Ok,
                                 QMessageBox::Ok);
            break;
        case EditOutcome::UnlockRefused:
            QMessageBox::critical(this, windowTitle(), tr("Could not unlock wallet."),
                                  QMessageBox::Ok, QMessageBox::Ok);
            break;
        case EditOutcome::NoNewKey:
            QMessageBox::critical(this, windowTitle(), tr("New key generation failed."),
                                  QMessageBox::Ok, QMessageBox::Ok);
            break;
    }
}

// Needs the model, which accept has already checked. The text depends on where the address is
// found: one held for receiving gets its own wording when a sending entry was asked for, and other
// duplicates get the general one.
QString EditAddressDialog::duplicateAddressWarning() const {
    const QString dup = m_ui->addressEdit->text();
    const QString label = m_model->labelOf(dup);
    const QString purpose = m_model->purposeOf(dup);
    if (purpose == QLatin1String("receive") && (m_mode == NewSending || m_mode == EditSending)) {
        return tr("Address \"%1\" already exists as a receiving address with label \"%2\" and so "
                  "cannot be added as a sending address.")
            .arg(dup, label);
    }
    return tr("The entered address \"%1\" is already in the address book with label \"%2\".")
        .arg(dup, label);
}
