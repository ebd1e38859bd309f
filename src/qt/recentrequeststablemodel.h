// RecentRequestsTableModel: the receive page's history of payment requests
// of one wallet (columns Date, Label, Message, Amount), kept in the wallet
// file as destination data "rr<id>" of the request's address.
//
// Stored form of one request (little-endian, no trailer, no checksum):
//   int32 record version (1) | int64 id | uint32 date, seconds since 1970 UTC
//   (0xFFFFFFFF for none) | int32 recipient version (1) | address | label |
//   int64 amount | message | payment request bytes | merchant
// where each text is a CompactSize length and its UTF-8 bytes. Ids are
// unique in the wallet, 0 means none and is never stored; the next id is one
// more than the highest id ever read back or handed out.
//
// Errors: a stored value that cannot be read is logged and skipped, so one
// damaged record never keeps the wallet out of the window. A refused store
// adds no row (its id stays used); a refused erase removes the rows of the
// records erased before it and returns false.
//
// Loading only checks each stored value and notes its id; a row's texts are
// decoded the first time it is read, so even const reads fill that cache.
//
// GUI thread only. The wallet model is the parent and must outlive it.
#ifndef TARNVALE_QT_RECENTREQUESTSTABLEMODEL_H
#define TARNVALE_QT_RECENTREQUESTSTABLEMODEL_H

#include <qt/sendcoinsrecipient.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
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
    // A new request with the next id, stored, then shown as row 0.
    void storeRequest(const SendCoinsRecipient& recipient);
    // Reads a stored value and shows it as row 0; false (logged) when it
    // cannot be read or has no id.
    bool loadRequest(const std::string& value);
    void prependRecord(const RecentRequestRecord& record);
    int64_t highestRequestId() const { return m_max_request_id; }

public Q_SLOTS:
    void updateDisplayUnit();

private:
    // A row as stored, decoded on first use; `value` is dropped then.
    struct StoredRequest {
        mutable std::string value;
        mutable std::unique_ptr<RecentRequestRecord> record;
    };
    static const RecentRequestRecord& decoded(const StoredRequest& row);
    // Checks a stored value and notes its id; false (logged) when it cannot
    // be read or has no id.
    bool checkRecord(std::string_view value);
    QString amountHeaderText() const;
    void refreshAmountHeader();

    WalletModel* m_wallet_model;
    QStringList m_columns;
    // Row 0 first.
    std::deque<StoredRequest> m_list;
    int64_t m_max_request_id{0};
};

#endif  // TARNVALE_QT_RECENTREQUESTSTABLEMODEL_H
