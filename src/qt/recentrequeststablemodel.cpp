#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>
#include <serialize.h>

#include <QtDebug>
#include <algorithm>
#include <cstring>

namespace {

// Writes the stored form into a byte string.
class ByteWriter {
public:
    explicit ByteWriter(std::string& out) : m_out(out) {}
    void write(const void* bytes, size_t n) { m_out.append(static_cast<const char*>(bytes), n); }

private:
    std::string& m_out;
};

// Reads a stored value in place.
class ByteReader {
public:
    explicit ByteReader(std::string_view data) : m_data(data) {}
    void read(void* destination, size_t n) {
        if (n > m_data.size() - m_pos) throw StreamFailure("CDataStream::read(): end of data");
        std::memcpy(destination, m_data.data() + m_pos, n);
        m_pos += n;
    }
    // The next `n` bytes as UTF-8 text.
    QString text(size_t n) {
        if (n > m_data.size() - m_pos) throw StreamFailure("CDataStream::read(): end of data");
        const QString out = QString::fromUtf8(m_data.data() + m_pos, static_cast<int>(n));
        m_pos += n;
        return out;
    }
    std::string bytes(size_t n) {
        if (n > m_data.size() - m_pos) throw StreamFailure("CDataStream::read(): end of data");
        std::string out(m_data.substr(m_pos, n));
        m_pos += n;
        return out;
    }

private:
    std::string_view m_data;
    size_t m_pos{0};
};

void PutText(ByteWriter& out, const std::string& bytes) {
    PutCompactSize(out, bytes.size());
    out.write(bytes.data(), bytes.size());
}

void PutText(ByteWriter& out, const QString& text) { PutText(out, text.toStdString()); }

constexpr uint32_t NO_DATE = 0xFFFFFFFF;

uint32_t StoredSeconds(const QDateTime& date) {
    if (!date.isValid()) return NO_DATE;
    const qint64 seconds = date.toSecsSinceEpoch();
    return seconds < 0 || seconds >= NO_DATE ? NO_DATE : static_cast<uint32_t>(seconds);
}

}  // namespace

std::string SerializeRequestRecord(const RecentRequestRecord& record) {
    std::string value;
    ByteWriter out(value);
    PutLE(out, record.version);
    PutLE(out, record.id);
    PutLE(out, StoredSeconds(record.date));
    PutLE(out, static_cast<int32_t>(record.recipient.version));
    PutText(out, record.recipient.address);
    PutText(out, record.recipient.label);
    PutLE(out, static_cast<int64_t>(record.recipient.amount));
    PutText(out, record.recipient.message);
    PutText(out, record.recipient.paymentRequest);
    PutText(out, record.recipient.merchant);
    return value;
}

RecentRequestRecord ParseRequestRecord(std::string_view value) {
    ByteReader in(value);
    RecentRequestRecord record;
    record.version = ReadLE<int32_t>(in);
    record.id = ReadLE<int64_t>(in);
    record.date = QDateTime::fromSecsSinceEpoch(ReadLE<uint32_t>(in), Qt::UTC);
    record.recipient.version = ReadLE<int32_t>(in);
    record.recipient.address = in.text(ReadCompactSize(in));
    record.recipient.label = in.text(ReadCompactSize(in));
    record.recipient.amount = ReadLE<int64_t>(in);
    record.recipient.message = in.text(ReadCompactSize(in));
    record.recipient.paymentRequest = in.bytes(ReadCompactSize(in));
    record.recipient.merchant = in.text(ReadCompactSize(in));
    return record;
}

RecentRequestsTableModel::RecentRequestsTableModel(WalletModel* parent)
    : QAbstractTableModel(parent), m_wallet_model(parent) {
    std::vector<std::string> values;
    m_wallet_model->receiveRequestRecords(values);
    // Each loaded record goes on top of the earlier ones; filled directly,
    // as nothing watches the rows yet.
    m_list.reserve(static_cast<int>(values.size()));
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        RecentRequestRecord record;
        if (readRecord(*it, record)) m_list.append(std::move(record));
    }
    m_columns << tr("Date") << tr("Label") << tr("Message") << amountHeaderText();
    if (OptionsModel* options = m_wallet_model->optionsModelHandle()) {
        connect(options, &OptionsModel::displayUnitChanged, this,
                &RecentRequestsTableModel::updateDisplayUnit);
    }
}

bool RecentRequestsTableModel::readRecord(const std::string& value, RecentRequestRecord& record) {
    try {
        record = ParseRequestRecord(value);
    } catch (const std::exception& e) {
        // One damaged record must not keep the wallet out of the window.
        qWarning().noquote() << "RecentRequestsTableModel: skipping an unreadable request record:"
                             << e.what();
        return false;
    }
    if (record.id == 0) return false;
    m_max_request_id = std::max(m_max_request_id, record.id);
    return true;
}

bool RecentRequestsTableModel::loadRequest(const std::string& value) {
    RecentRequestRecord record;
    if (!readRecord(value, record)) return false;
    prependRecord(record);
    return true;
}

QModelIndex RecentRequestsTableModel::index(int row, int column, const QModelIndex&) const {
    return createIndex(row, column);
}

int RecentRequestsTableModel::rowCount(const QModelIndex&) const { return m_list.size(); }

int RecentRequestsTableModel::columnCount(const QModelIndex&) const { return m_columns.size(); }

QVariant RecentRequestsTableModel::data(const QModelIndex& index, int role) const {
    if (index.row() < 0 || index.column() < 0 || index.row() >= m_list.size()) return {};
    if (role == Qt::TextAlignmentRole) {
        if (index.column() == Amount) return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    const RecentRequestRecord& record = m_list[index.row()];
    const bool display = role == Qt::DisplayRole;
    switch (index.column()) {
        case Date:
            return GUIUtil::dateTimeText(record.date.toLocalTime());
        case Label:
            if (record.recipient.label.isEmpty() && display) return tr("(no label)");
            return record.recipient.label;
        case Message:
            if (record.recipient.message.isEmpty() && display) return tr("(no message)");
            return record.recipient.message;
        case Amount: {
            if (record.recipient.amount == 0 && display) return tr("(no amount requested)");
            OptionsModel* options = m_wallet_model->optionsModelHandle();
            const int unit = options ? options->displayUnit() : 0;
            return PelmintUnits::amountText(
                unit, record.recipient.amount, false,
                display ? DigitGrouping::Standard : DigitGrouping::Never);
        }
        default:
            return {};
    }
}

bool RecentRequestsTableModel::setData(const QModelIndex&, const QVariant&, int) { return true; }

QVariant RecentRequestsTableModel::headerData(int section, Qt::Orientation orientation,
                                              int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < m_columns.size())
        return m_columns[section];
    return {};
}

QString RecentRequestsTableModel::amountHeaderText() const {
    OptionsModel* options = m_wallet_model->optionsModelHandle();
    if (!options) return {};
    return tr("Requested") + " (" + PelmintUnits::unitShortLabel(options->displayUnit()) + ")";
}

void RecentRequestsTableModel::refreshAmountHeader() {
    m_columns[Amount] = amountHeaderText();
    Q_EMIT headerDataChanged(Qt::Horizontal, Amount, Amount);
}

void RecentRequestsTableModel::updateDisplayUnit() { refreshAmountHeader(); }

bool RecentRequestsTableModel::removeRows(int row, int count, const QModelIndex& parent) {
    if (count < 1 || row < 0 || row + count > m_list.size()) return false;
    int erased = 0;
    for (; erased < count; ++erased) {
        const RecentRequestRecord& record = m_list[row + erased];
        if (!m_wallet_model->saveReceiveRequestData(record.recipient.address.toStdString(),
                                                    record.id, ""))
            break;
    }
    // The erased records leave the table even when a later erase failed, so
    // the table never lists a request the wallet no longer holds.
    if (erased > 0) {
        beginRemoveRows(parent, row, row + erased - 1);
        m_list.erase(m_list.begin() + row, m_list.begin() + row + erased);
        endRemoveRows();
    }
    return erased == count;
}

Qt::ItemFlags RecentRequestsTableModel::flags(const QModelIndex&) const {
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void RecentRequestsTableModel::sort(int column, Qt::SortOrder order) {
    std::sort(m_list.begin(), m_list.end(),
              [column, order](const RecentRequestRecord& left, const RecentRequestRecord& right) {
                  const RecentRequestRecord& a = order == Qt::DescendingOrder ? right : left;
                  const RecentRequestRecord& b = order == Qt::DescendingOrder ? left : right;
                  switch (column) {
                      case Date:
                          return StoredSeconds(a.date) < StoredSeconds(b.date);
                      case Label:
                          return a.recipient.label < b.recipient.label;
                      case Message:
                          return a.recipient.message < b.recipient.message;
                      case Amount:
                          return a.recipient.amount < b.recipient.amount;
                      default:
                          return a.id < b.id;
                  }
              });
    Q_EMIT dataChanged(index(0, 0), index(m_list.size() - 1, NUMBER_OF_COLUMNS - 1));
}

void RecentRequestsTableModel::prependRecord(const RecentRequestRecord& record) {
    beginInsertRows(QModelIndex(), 0, 0);
    m_list.prepend(record);
    endInsertRows();
}

void RecentRequestsTableModel::storeRequest(const SendCoinsRecipient& recipient) {
    RecentRequestRecord record;
    record.id = ++m_max_request_id;
    record.date = QDateTime::currentDateTimeUtc();
    record.recipient = recipient;
    if (m_wallet_model->saveReceiveRequestData(recipient.address.toStdString(), record.id,
                                               SerializeRequestRecord(record)))
        prependRecord(record);
}
