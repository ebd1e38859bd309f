// EditAddressDialog: adds a new sending address to the address book, or edits
// the label (and, for a sending entry, the address) of an existing row of the
// address table model. Run modally by the address book page and the
// transaction list.
//
// Sequence: construct with a mode, attachAddressModel, then loadRow (edit
// modes) or presetAddress (NewSending, optional), exec; after an accepted
// NewSending dialog resultAddress() is the address that was added.
//
// OK writes through the model; a refusal (bad or duplicate address, unlock
// refused, no key) is shown in a box and the dialog stays open, in every mode
// (in the edit modes the model's outcome is checked after the mapper wrote
// the fields, since the mapper itself reports success whatever the model
// made of them). Cancel, Escape in a field and Ctrl+W close it untouched.
//
// GUI thread only. The model is not owned and must outlive the dialog.
#ifndef TARNVALE_QT_EDITADDRESSDIALOG_H
#define TARNVALE_QT_EDITADDRESSDIALOG_H

#include <QDialog>
#include <QString>

class AddressTableModel;
class QDataWidgetMapper;

namespace Ui {
class EditAddressDialog;
}

class EditAddressDialog : public QDialog {
    Q_OBJECT

public:
    enum Mode { NewSending = 0, EditReceiving = 1, EditSending = 2 };

    explicit EditAddressDialog(Mode mode, QWidget* parent = nullptr);
    ~EditAddressDialog() override;

    void attachAddressModel(AddressTableModel* model);
    void loadRow(int row);
    void presetAddress(const QString& address);
    QString resultAddress() const { return m_address; }

    Ui::EditAddressDialog& form() { return *m_ui; }

public Q_SLOTS:
    void accept() override;

private:
    bool commitEntry();
    QString duplicateAddressWarning() const;

    Ui::EditAddressDialog* m_ui;
    QDataWidgetMapper* m_mapper{nullptr};
    Mode m_mode;
    AddressTableModel* m_model{nullptr};
    QString m_address;
};

#endif  // TARNVALE_QT_EDITADDRESSDIALOG_H
