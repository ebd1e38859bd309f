// RecentRequestsTableModel: the receive page's history of payment requests
// of one wallet (columns Date, Label, Message, Amount), kept in the wallet
// file as destination data "rr<id>" of the request's address.
//
// Stored form of one request (little-endian, no trailer, no checksum):
//   int32 record version (1) | int64 id | uint32 date, seconds since 1970 UTC
//   (0xFFFFFFFF for none) | int32 recipient version (1) | address | label |
//   int64 amount | message | payment request bytes | merchant
// where each text is a CompactSize length and its UTF-8 bytes. Ids are
// unique in the wallet, 0 means none and is never stored; a new request's id
// is one more than the highest id read back, handed out or naming any stored
// record, so a damaged record's key is never handed out and overwritten.
//
// Errors: a stored value that cannot be read is logged and skipped, so one
// damaged record never keeps the wallet out of the window; it stays in the
// wallet untouched. A refused store adds no row (its id stays used); a
// refused erase removes the rows of the records erased before it and
// returns false.
//
// Loading only checks each stored value and notes its id, keeping the values
// as the wallet gave them; a row's texts are decoded the first time it is
// read, so even const reads fill that cache.
//
// GUI thread only. The wallet model is the parent and must outlive it.
#ifndef TARNVALE_QT_RECENTREQUESTSTABLEMODEL_H
#define TARNVALE_QT_RECENTREQUESTSTABLEMODEL_H

#include <qt/sendcoinsrecipient.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class WalletModel;

struct RecentRequestRecord {
    static constexpr int CURRENT_VERSION = 1;
    int32_t version{CURRENT_VERSION};
    int64_t id{0};
    // Kept in UTC; shown in local time.
    QDateTime date;
    SendCoinsRecipient recipient;
};

// The stored form above. Parse throws StreamFailure ("CDataStream::read():
// end of data" for a value that ends inside a field; a bad length prefix as
// the stream's length reader says).
std::string SerializeRequestRecord(const RecentRequestRecord& record);
RecentRequestRecord ParseRequestRecord(std::string_view value);

class RecentRequestsTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum ColumnIndex { Date = 0, Label = 1, Message = 2, Amount = 3, NUMBER_OF_COLUMNS };

    explicit RecentRequestsTableModel(WalletModel* parent);

    QModelIndex index(int row, int column,
                      const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Requests are not editable: true, nothing changed.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Erases the records from the wallet, then their rows; see the header.
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Not stable; announces dataChanged over all rows.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    const RecentRequestRecord& recordAt(int row) const;
    // A new request with the next id (after every stored record's key, see
    // the header), stored, then shown as row 0.
    void storeRequest(const SendCoinsRecipient& recipient);
    // Reads a stored value and shows it as row 0; false (logged) when it
    // cannot be read or has no id.
    bool loadRequest(const std::string& value);
    void prependRecord(const RecentRequestRecord& record);
    // The highest id read back or handed out.
    int64_t highestRequestId() const { return m_max_request_id; }
    // The clock that dates new requests (the current time by default);
    // tests set their own.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

public Q_SLOTS:
    void updateDisplayUnit();

private:
    // Where a row is kept in the two lists below.
    size_t slotOf(int row) const { return m_records.size() - 1 - static_cast<size_t>(row); }
    // The record in a slot, decoded from its value on first use; the value
    // is dropped then.
    const RecentRequestRecord& decoded(size_t slot) const;
    // Checks a stored value and notes its id; false (logged) when it cannot
    // be read or has no id.
    bool checkRecord(std::string_view value);
    QString amountHeaderText() const;
    void refreshAmountHeader();

    WalletModel* m_wallet_model;
    QStringList m_columns;
    // Rows from the last slot up (row 0 last), as loading and new requests
    // go on top: the wallet's list of values is kept as it came. A slot
    // holds either its stored value or, once decoded, its record.
    mutable std::vector<std::string> m_values;
    mutable std::vector<std::unique_ptr<RecentRequestRecord>> m_records;
    int64_t m_max_request_id{0};
    std::function<QDateTime()> m_clock{[] { return QDateTime::currentDateTimeUtc(); }};
};

#endif  // TARNVALE_QT_RECENTREQUESTSTABLEMODEL_H
