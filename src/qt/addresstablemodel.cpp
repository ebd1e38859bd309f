#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>

#include <QFont>
#include <QtDebug>
#include <algorithm>
#include <string>
#include <variant>

const QString AddressTableModel::SendKey = QStringLiteral("S");
const QString AddressTableModel::ReceiveKey = QStringLiteral("R");

AddressBookRow::Kind RowKindFromPurpose(const QString& purpose, bool is_mine) {
    if (purpose == QLatin1String("send")) return AddressBookRow::Sending;
    if (purpose == QLatin1String("receive")) return AddressBookRow::Receiving;
    if (purpose == QLatin1String("unknown") || purpose.isEmpty())
        return is_mine ? AddressBookRow::Receiving : AddressBookRow::Sending;
    return AddressBookRow::Hidden;
}

namespace {

bool AddressLess(const AddressBookRow& row, const QString& address) {
    return row.address < address;
}
bool LessAddress(const QString& address, const AddressBookRow& row) {
    return address < row.address;
}

}  // namespace

// The sorted copy of the rows; see the header.
class AddressTablePriv {
public:
    explicit AddressTablePriv(AddressTableModel* parent) : m_parent(parent) {}

    void reload(interfaces::Wallet& wallet, bool key_hash_only) {
        m_rows.clear();
        const std::vector<interfaces::AddressBookRow> entries = wallet.listAddressBook();
        m_rows.reserve(static_cast<int>(entries.size()));
        for (const interfaces::AddressBookRow& entry : entries) {
            if (key_hash_only && !std::holds_alternative<PKHash>(entry.destination)) continue;
            m_rows.append({RowKindFromPurpose(QString::fromStdString(entry.purpose),
                                              entry.ownership != Ownership::NO),
                           QString::fromStdString(entry.label),
                           QString::fromStdString(DestinationToAddressText(entry.destination))});
        }
        // The wallet lists by destination, not by text; updates bisect.
        std::sort(
            m_rows.begin(), m_rows.end(),
            [](const AddressBookRow& a, const AddressBookRow& b) { return a.address < b.address; });
    }

    void updateEntry(const QString& address, const QString& label, bool is_mine,
                     const QString& purpose, int status) {
        const auto lower = std::lower_bound(m_rows.begin(), m_rows.end(), address, AddressLess);
        const auto upper = std::upper_bound(lower, m_rows.end(), address, LessAddress);
        const int lower_index = static_cast<int>(lower - m_rows.begin());
        const int upper_index = static_cast<int>(upper - m_rows.begin());
        const bool in_model = lower != upper;
        const AddressBookRow::Kind kind = RowKindFromPurpose(purpose, is_mine);
        switch (status) {
            case static_cast<int>(ChangeType::NEW):
                if (in_model) {
                    qWarning()
                        << "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is "
                           "already in model";
                    return;
                }
                m_parent->beginInsertRows(QModelIndex(), lower_index, lower_index);
                m_rows.insert(lower_index, {kind, label, address});
                m_parent->endInsertRows();
                return;
            case static_cast<int>(ChangeType::UPDATED):
                if (!in_model) {
                    qWarning()
                        << "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry "
                           "is not in model";
                    return;
                }
                m_rows[lower_index].kind = kind;
                m_rows[lower_index].label = label;
                m_parent->notifyRowChanged(lower_index);
                return;
            case static_cast<int>(ChangeType::DELETED):
                if (!in_model) {
                    qWarning()
                        << "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry "
                           "is not in model";
                    return;
                }
                m_parent->beginRemoveRows(QModelIndex(), lower_index, upper_index - 1);
                m_rows.erase(lower, upper);
                m_parent->endRemoveRows();
                return;
            default:
                return;
        }
    }

    int size() const { return m_rows.size(); }
    AddressBookRow* rowAt(int row) {
        return row >= 0 && row < m_rows.size() ? &m_rows[row] : nullptr;
    }

private:
    QList<AddressBookRow> m_rows;
    AddressTableModel* m_parent;
};

AddressTableModel::AddressTableModel(WalletModel* parent, bool key_hash_only)
    : QAbstractTableModel(parent), m_wallet_model(parent) {
    m_columns << tr("Label") << tr("Address");
    m_priv = std::make_unique<AddressTablePriv>(this);
    m_priv->reload(m_wallet_model->walletInterface(), key_hash_only);
}

AddressTableModel::~AddressTableModel() = default;

QModelIndex AddressTableModel::index(int row, int column, const QModelIndex&) const {
    AddressBookRow* data = m_priv->rowAt(row);
    return data ? createIndex(row, column, data) : QModelIndex();
}

int AddressTableModel::rowCount(const QModelIndex&) const { return m_priv->size(); }

int AddressTableModel::columnCount(const QModelIndex&) const { return m_columns.size(); }

QVariant AddressTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto* row = static_cast<const AddressBookRow*>(index.internalPointer());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            if (index.column() == Label) {
                if (row->label.isEmpty() && role == Qt::DisplayRole) return tr("(no label)");
                return row->label;
            }
            if (index.column() == Address) return row->address;
            return {};
        case Qt::FontRole:
            return index.column() == Address ? GUIUtil::monospaceFont() : QFont();
        case AddressTypeRole:
            if (row->kind == AddressBookRow::Sending) return SendKey;
            if (row->kind == AddressBookRow::Receiving) return ReceiveKey;
            return {};
        default:
            return {};
    }
}

bool AddressTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid()) return false;
    const auto* row = static_cast<const AddressBookRow*>(index.internalPointer());
    const std::string purpose = row->kind == AddressBookRow::Sending ? "send" : "receive";
    m_edit_outcome = EditOutcome::Done;
    if (role != Qt::EditRole) return false;
    interfaces::Wallet& wallet = m_wallet_model->walletInterface();
    const CTxDestination current = AddressTextToDestination(row->address.toStdString());
    if (index.column() == Label) {
        if (row->label == value.toString()) {
            m_edit_outcome = EditOutcome::Unchanged;
            return false;
        }
        // The row follows the wallet's notification.
        wallet.storeAddressBookEntry(current, value.toString().toStdString(), purpose);
        return true;
    }
    if (index.column() == Address) {
        const CTxDestination moved = AddressTextToDestination(value.toString().toStdString());
        if (!IsValidDestination(moved)) {
            m_edit_outcome = EditOutcome::BadAddress;
            return false;
        }
        if (moved == current) {
            m_edit_outcome = EditOutcome::Unchanged;
            return false;
        }
        if (wallet.lookupAddressEntry(moved, nullptr, nullptr, nullptr)) {
            m_edit_outcome = EditOutcome::AlreadyInBook;
            return false;
        }
        if (row->kind == AddressBookRow::Sending) {
            // The entry keeps its label at the new address: the user moved
            // the entry, not renamed it. The wallet's label, since a label
            // edit of the same submit may not have reached the row yet.
            std::string label = row->label.toStdString();
            wallet.lookupAddressEntry(current, &label, nullptr, nullptr);
            wallet.removeAddressBookEntry(current);
            wallet.storeAddressBookEntry(moved, label, purpose);
        }
        return true;
    }
    return true;
}

QVariant AddressTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < m_columns.size())
        return m_columns[section];
    return {};
}

bool AddressTableModel::removeRows(int row, int count, const QModelIndex&) {
    const AddressBookRow* data = m_priv->rowAt(row);
    if (count != 1 || !data || data->kind == AddressBookRow::Receiving) return false;
    m_wallet_model->walletInterface().removeAddressBookEntry(
        AddressTextToDestination(data->address.toStdString()));
    return true;
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto* row = static_cast<const AddressBookRow*>(index.internalPointer());
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (row->kind == AddressBookRow::Sending ||
        (row->kind == AddressBookRow::Receiving && index.column() == Label))
        flags |= Qt::ItemIsEditable;
    return flags;
}

QString AddressTableModel::addEntry(const QString& kind_key, const QString& label,
                                    const QString& address, OutputType type) {
    m_edit_outcome = EditOutcome::Done;
    interfaces::Wallet& wallet = m_wallet_model->walletInterface();
    const std::string label_text = label.toStdString();
    if (kind_key == SendKey) {
        if (!m_wallet_model->isAddressValid(address)) {
            m_edit_outcome = EditOutcome::BadAddress;
            return {};
        }
        const CTxDestination dest = AddressTextToDestination(address.toStdString());
        if (wallet.lookupAddressEntry(dest, nullptr, nullptr, nullptr)) {
            m_edit_outcome = EditOutcome::AlreadyInBook;
            return {};
        }
        wallet.storeAddressBookEntry(dest, label_text, "send");
        return address;
    }
    if (kind_key == ReceiveKey) {
        CTxDestination dest;
        if (!wallet.newReceiveDestination(type, label_text, dest)) {
            // A locked wallet may have run out of keys; the guard relocks.
            const WalletModel::UnlockGuard guard = m_wallet_model->askUnlock();
            if (!guard.isValid()) {
                m_edit_outcome = EditOutcome::UnlockRefused;
                return {};
            }
            if (!wallet.newReceiveDestination(type, label_text, dest)) {
                m_edit_outcome = EditOutcome::NoNewKey;
                return {};
            }
        }
        return QString::fromStdString(DestinationToAddressText(dest));
    }
    return {};
}

int AddressTableModel::lookupRow(const QString& address) const {
    const QModelIndexList hits =
        match(index(0, Address), Qt::EditRole, address, 1, Qt::MatchExactly);
    return hits.isEmpty() ? -1 : hits.first().row();
}

bool AddressTableModel::addressBookData(const QString& address, QString* name,
                                        QString* purpose) const {
    std::string name_text;
    std::string purpose_text;
    const bool found = m_wallet_model->walletInterface().lookupAddressEntry(
        AddressTextToDestination(address.toStdString()), name ? &name_text : nullptr, nullptr,
        purpose ? &purpose_text : nullptr);
    if (name) *name = QString::fromStdString(name_text);
    if (purpose) *purpose = QString::fromStdString(purpose_text);
    return found;
}

QString AddressTableModel::labelOf(const QString& address) const {
    QString name;
    addressBookData(address, &name, nullptr);
    return name;
}

QString AddressTableModel::purposeOf(const QString& address) const {
    QString purpose;
    addressBookData(address, nullptr, &purpose);
    return purpose;
}

OutputType AddressTableModel::defaultOutputType() const {
    return m_wallet_model->walletInterface().defaultAddressType();
}

void AddressTableModel::notifyRowChanged(int row) {
    Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void AddressTableModel::updateEntry(const QString& address, const QString& label, bool isMine,
                                    const QString& purpose, int status) {
    m_priv->updateEntry(address, label, isMine, purpose, status);
}
