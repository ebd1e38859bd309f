// AddressBookPage: the dialog that lists the sending or the receiving entries
// of the address table model, with a search field, new, copy, delete and
// export buttons and a context menu. In Pick mode it is a short-lived modal
// chooser (read chosenAddress() after it was accepted); in Manage mode the
// wallet view keeps one per tab as an independent window.
//
// AddressBookSortFilterProxyModel is the proxy between the model and the
// table: the rows of one kind whose address or shown label ("(no label)" for
// an empty one) matches the search wildcard, case-insensitively.
//
// Errors: a failed export shows "Exporting Failed" and leaves the old file
// as it was; refused edits and deletions change nothing (the edit dialog
// reports its own).
//
// GUI thread only. The model is not owned and must outlive the page.
#ifndef TARNVALE_QT_ADDRESSBOOKPAGE_H
#define TARNVALE_QT_ADDRESSBOOKPAGE_H

#include <QDialog>
#include <QSortFilterProxyModel>
#include <QString>

class AddressTableModel;
class PlatformStyle;
class QItemSelection;
class QMenu;
class QModelIndex;

namespace Ui {
class AddressBookPage;
}

class AddressBookSortFilterProxyModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    // `type`: AddressTableModel::SendKey or ReceiveKey.
    AddressBookSortFilterProxyModel(const QString& type, QObject* parent);

    // On: only legacy key-hash addresses pass (the message signer's picker);
    // the model itself is left as it is.
    void setKeyHashOnly(bool on);

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

private:
    const QString m_type;
    bool m_key_hash_only{false};
};

enum class AddressBookMode { Pick = 0, Manage = 1 };
enum class AddressBookTab { Sending = 0, Receiving = 1 };

class AddressBookPage : public QDialog {
    Q_OBJECT

public:
    AddressBookPage(const PlatformStyle* platform_style, AddressBookMode mode, AddressBookTab tab,
                    QWidget* parent = nullptr);
    ~AddressBookPage() override;

    // Null leaves the page without rows.
    void attachModel(AddressTableModel* model);
    // Lists only legacy key-hash addresses (before or after attachModel).
    void showKeyHashAddressesOnly();
    // Empty unless the dialog was accepted with a selection.
    const QString& chosenAddress() const { return m_chosen_address; }

    Ui::AddressBookPage& form() { return *m_ui; }

public Q_SLOTS:
    void done(int retval) override;

private Q_SLOTS:
    void on_deleteAddress_clicked();
    void on_newAddress_clicked();
    void on_copyAddress_clicked();
    void onCopyLabelAction();
    void onEditAction();
    void on_exportButton_clicked();
    void selectionChanged();
    void contextualMenu(const QPoint& point);
    void selectNewAddress(const QModelIndex& parent, int begin, int end);

private:
    Ui::AddressBookPage* m_ui;
    AddressTableModel* m_model{nullptr};
    const AddressBookMode m_mode;
    const AddressBookTab m_tab;
    QString m_chosen_address;
    AddressBookSortFilterProxyModel* m_proxy{nullptr};
    QMenu* m_context_menu;
    QAction* m_delete_action;
    QString m_address_to_select;
    bool m_key_hash_only{false};
};

#endif  // TARNVALE_QT_ADDRESSBOOKPAGE_H
