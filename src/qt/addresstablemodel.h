// AddressTableModel: the wallet's address book as a two-column table (label,
// address) for the address book page, the edit-address dialog, the receive
// page and the pages that look labels up.
//
// The model keeps a private copy of the rows, sorted by address text (QString
// order) with at most one row per address, filled once from the wallet.
// Writes (a new entry, a label or address edit, a deletion) go to the wallet
// only; the copy follows when the wallet's notification for the write comes
// back through the wallet model (updateEntry), one row at a time, so views
// keep their selection and never see a reset. A notification costs a search
// of the rows and a move of at most one block of row pointers, whatever the
// size of the book; a row's QStrings are made when it is first read.
//
// Errors: a refused write returns false or an empty text and leaves its
// reason in lastEditOutcome(). A notification that contradicts the copy is
// logged as a warning and ignored.
//
// GUI thread only. The wallet model owns the model (its QObject parent) and
// must outlive it.
#ifndef TARNVALE_QT_ADDRESSTABLEMODEL_H
#define TARNVALE_QT_ADDRESSTABLEMODEL_H

#include <outputtype.h>

#include <QAbstractTableModel>
#include <QStringList>
#include <memory>

class AddressTablePriv;
class WalletModel;

struct AddressBookRow {
    enum Kind { Sending = 0, Receiving = 1, Hidden = 2 };
    Kind kind;
    QString label;
    QString address;
};

// The result of the last addEntry or valid setData.
enum class EditOutcome : int {
    Done = 0,
    Unchanged = 1,
    BadAddress = 2,
    AlreadyInBook = 3,
    UnlockRefused = 4,
    NoNewKey = 5,
};

// "send" and "receive" are what they say; "unknown" and the empty purpose
// follow ownership; any other purpose is Hidden (in neither tab).
AddressBookRow::Kind RowKindFromPurpose(const QString& purpose, bool is_mine);

class AddressTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    // `key_hash_only` leaves out every address but key-hash ones (for pages
    // that can only sign with those).
    explicit AddressTableModel(WalletModel* parent, bool key_hash_only = false);
    ~AddressTableModel() override;

    enum AddressColumn { Label = 0, Address = 1 };
    // The row's kind as SendKey or ReceiveKey; nothing for a Hidden row.
    static constexpr int AddressTypeRole = Qt::UserRole;
    static const QString SendKey;
    static const QString ReceiveKey;

    QModelIndex index(int row, int column,
                      const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Edit role only: column 0 stores the label; column 1 moves a Sending
    // entry to another address. The row changes when the wallet says so.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // One non-Receiving row at a time; it goes when the wallet says so.
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // "S": stores `address` as a sending entry and returns it. "R": a new
    // receiving address of `type` with the label (asking to unlock a locked
    // wallet once). Empty on refusal, reason in lastEditOutcome() and, for a
    // key the wallet could not make, the wallet's own in lastEditError().
    QString addEntry(const QString& kind_key, const QString& label, const QString& address,
                     OutputType type);
    // The row of the address text, -1 when absent.
    int lookupRow(const QString& address) const;
    // The address book entry's name or purpose; empty when it has none.
    QString labelOf(const QString& address) const;
    QString purposeOf(const QString& address) const;
    // True when the wallet has an entry for the address; fills what is asked.
    bool addressBookData(const QString& address, QString* name, QString* purpose) const;
    OutputType defaultOutputType() const;
    void notifyRowChanged(int row);
    EditOutcome lastEditOutcome() const { return m_edit_outcome; }
    // The wallet's text for NoNewKey; empty after any other outcome.
    QString lastEditError() const { return m_edit_error; }

public Q_SLOTS:
    // One address-book change (status: 0 new, 1 updated, 2 deleted).
    void updateEntry(const QString& address, const QString& label, bool isMine,
                     const QString& purpose, int status);

private:
    // It raises the model's row notifications.
    friend class AddressTablePriv;

    WalletModel* m_wallet_model;
    std::unique_ptr<AddressTablePriv> m_priv;
    QStringList m_columns;
    EditOutcome m_edit_outcome{EditOutcome::Done};
    QString m_edit_error;
};

#endif  // TARNVALE_QT_ADDRESSTABLEMODEL_H
