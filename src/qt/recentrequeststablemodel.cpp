#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>
#include <serialize.h>

#include <QtDebug>
#include <algorithm>
#include <cstring>
#include <limits>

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
    // The next `n` bytes, in place.
    std::string_view view(size_t n) {
        if (n > m_data.size() - m_pos) throw StreamFailure("CDataStream::read(): end of data");
        const std::string_view out = m_data.substr(m_pos, n);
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

namespace {

QString Utf8Text(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

// Reads the whole stored form, so a value that passes here always decodes;
// the texts are decoded only when `record` is given, as loading a long
// history needs no more than the ids.
int64_t ReadRequestRecord(std::string_view value, RecentRequestRecord* record) {
    ByteReader in(value);
    const auto version = ReadLE<int32_t>(in);
    const auto id = ReadLE<int64_t>(in);
    const auto seconds = ReadLE<uint32_t>(in);
    const auto recipient_version = ReadLE<int32_t>(in);
    const std::string_view address = in.view(ReadCompactSize(in));
    const std::string_view label = in.view(ReadCompactSize(in));
    const auto amount = ReadLE<int64_t>(in);
    const std::string_view message = in.view(ReadCompactSize(in));
    const std::string_view payment_request = in.view(ReadCompactSize(in));
    const std::string_view merchant = in.view(ReadCompactSize(in));
    if (record) {
        record->version = version;
        record->id = id;
        record->date = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
        record->recipient.version = recipient_version;
        record->recipient.address = Utf8Text(address);
        record->recipient.label = Utf8Text(label);
        record->recipient.amount = amount;
        record->recipient.message = Utf8Text(message);
        record->recipient.paymentRequest = std::string(payment_request);
        record->recipient.merchant = Utf8Text(merchant);
    }
    return id;
}

// The check alone, with every call inlined: loading runs it over each stored
// value, and the length reader's calls cost it a third.
[[gnu::flatten]] int64_t CheckRequestRecord(std::string_view value) {
    return ReadRequestRecord(value, nullptr);
}

}  // namespace

RecentRequestRecord ParseRequestRecord(std::string_view value) {
    RecentRequestRecord record;
    ReadRequestRecord(value, &record);
    return record;
}

RecentRequestsTableModel::RecentRequestsTableModel(WalletModel* parent)
    : QAbstractTableModel(parent), m_wallet_model(parent) {
    // Each loaded record goes on top of the earlier ones, so the wallet's
    // list in its own order is the slots' order: taken whole, without a copy
    // or a move per row, and filled directly, as nothing watches the rows
    // yet. Only checked here: rows decode when first shown.
    m_wallet_model->receiveRequestRecords(m_values);
    m_values.erase(std::remove_if(m_values.begin(), m_values.end(),
                                  [this](const std::string& value) { return !checkRecord(value); }),
                   m_values.end());
    m_records.resize(m_values.size());
    m_columns << tr("Date") << tr("Label") << tr("Message") << amountHeaderText();
    if (OptionsModel* options = m_wallet_model->optionsModelHandle()) {
        connect(options, &OptionsModel::displayUnitChanged, this,
                &RecentRequestsTableModel::updateDisplayUnit);
    }
}

bool RecentRequestsTableModel::checkRecord(std::string_view value) {
    int64_t id = 0;
    try {
        id = CheckRequestRecord(value);
    } catch (const std::exception& e) {
        // One damaged record must not keep the wallet out of the window.
        qWarning().noquote() << "RecentRequestsTableModel: skipping an unreadable request record:"
                             << e.what();
        return false;
    }
    if (id == 0) return false;
    m_max_request_id = std::max(m_max_request_id, id);
    return true;
}

bool RecentRequestsTableModel::loadRequest(const std::string& value) {
    if (!checkRecord(value)) return false;
    prependRecord(ParseRequestRecord(value));
    return true;
}

const RecentRequestRecord& RecentRequestsTableModel::decoded(size_t slot) const {
    std::unique_ptr<RecentRequestRecord>& record = m_records[slot];
    if (!record) {
        // Checked when loaded, so this cannot throw.
        record = std::make_unique<RecentRequestRecord>(ParseRequestRecord(m_values[slot]));
        std::string().swap(m_values[slot]);
    }
    return *record;
}

const RecentRequestRecord& RecentRequestsTableModel::recordAt(int row) const {
    return decoded(slotOf(row));
}

QModelIndex RecentRequestsTableModel::index(int row, int column, const QModelIndex&) const {
    return createIndex(row, column);
}

int RecentRequestsTableModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(m_records.size());
}

int RecentRequestsTableModel::columnCount(const QModelIndex&) const { return m_columns.size(); }

QVariant RecentRequestsTableModel::data(const QModelIndex& index, int role) const {
    if (index.row() < 0 || index.column() < 0 || index.row() >= rowCount()) return {};
    if (role == Qt::TextAlignmentRole) {
        if (index.column() == Amount) return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    const RecentRequestRecord& record = recordAt(index.row());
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
    if (count < 1 || row < 0 || row + count > rowCount()) return false;
    int erased = 0;
    for (; erased < count; ++erased) {
        const RecentRequestRecord& record = recordAt(row + erased);
        if (!m_wallet_model->saveReceiveRequestData(record.recipient.address.toStdString(),
                                                    record.id, ""))
            break;
    }
    // The erased records leave the table even when a later erase failed, so
    // the table never lists a request the wallet no longer holds.
    if (erased > 0) {
        beginRemoveRows(parent, row, row + erased - 1);
        // Rows row to row + erased - 1 are the slots just below slotOf(row).
        const size_t end = slotOf(row) + 1;
        m_values.erase(m_values.begin() + (end - erased), m_values.begin() + end);
        m_records.erase(m_records.begin() + (end - erased), m_records.begin() + end);
        endRemoveRows();
    }
    return erased == count;
}

Qt::ItemFlags RecentRequestsTableModel::flags(const QModelIndex&) const {
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void RecentRequestsTableModel::sort(int column, Qt::SortOrder order) {
    // Every slot then holds its record and no value, so the records alone
    // move; from the last slot, as row 0 is there.
    for (size_t slot = 0; slot < m_records.size(); ++slot) decoded(slot);
    using Slot = std::unique_ptr<RecentRequestRecord>;
    std::sort(m_records.rbegin(), m_records.rend(),
              [column, order](const Slot& left, const Slot& right) {
                  const RecentRequestRecord& a = *(order == Qt::DescendingOrder ? right : left);
                  const RecentRequestRecord& b = *(order == Qt::DescendingOrder ? left : right);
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
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, NUMBER_OF_COLUMNS - 1));
}

void RecentRequestsTableModel::prependRecord(const RecentRequestRecord& record) {
    beginInsertRows(QModelIndex(), 0, 0);
    m_values.emplace_back();
    m_records.push_back(std::make_unique<RecentRequestRecord>(record));
    endInsertRows();
}

void RecentRequestsTableModel::storeRequest(const SendCoinsRecipient& recipient) {
    // A record skipped as damaged still holds its key in the wallet; storing
    // under it would overwrite what is left of it.
    m_max_request_id = std::max(m_max_request_id, m_wallet_model->highestReceiveRequestKeyId());
    // A wallet file can name the largest id; counting past it would wrap.
    if (m_max_request_id == std::numeric_limits<int64_t>::max()) {
        qWarning().noquote() << "RecentRequestsTableModel: no request id is left, the request is "
                                "not stored";
        return;
    }
    RecentRequestRecord record;
    record.id = ++m_max_request_id;
    record.date = m_clock();
    record.recipient = recipient;
    if (m_wallet_model->saveReceiveRequestData(recipient.address.toStdString(), record.id,
                                               SerializeRequestRecord(record)))
        prependRecord(record);
}
