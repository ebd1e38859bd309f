#include <chainparams.h>
#include <crypto/common.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>

#include <QFont>
#include <QtDebug>
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

const QString AddressTableModel::SendKey = QStringLiteral("S");
const QString AddressTableModel::ReceiveKey = QStringLiteral("R");

namespace {

// One table for the model's QString purposes and the wallet's std::string
// ones, so a load converts no purpose text.
template <typename Literal, typename Text>
AddressBookRow::Kind KindOfPurpose(const Text& purpose, bool is_mine) {
    if (purpose == Literal("send")) return AddressBookRow::Sending;
    if (purpose == Literal("receive")) return AddressBookRow::Receiving;
    if (purpose == Literal("unknown") || purpose.size() == 0)
        return is_mine ? AddressBookRow::Receiving : AddressBookRow::Sending;
    return AddressBookRow::Hidden;
}

// Texts a row holds itself: those of a notification, which outlive the
// load's buffer of texts being fixed.
struct OwnTexts {
    std::string label;
    std::string address;
};

// A row as the model keeps it: its texts in UTF-8, in the load's one buffer
// or in its own, their QStrings made when first read. A load of a large book
// would otherwise spend much of its time allocating, making and freeing
// strings nobody looks at.
struct StoredRow {
    AddressBookRow::Kind kind{AddressBookRow::Sending};
    std::string_view label;
    std::string_view address;
    std::unique_ptr<OwnTexts> own;  // null for a row of the load not since updated
    mutable QString shown_label;    // null until first read
    mutable QString shown_address;

    const QString& labelText() const {
        if (shown_label.isNull()) shown_label = QString::fromUtf8(label.data(), Size(label));
        return shown_label;
    }
    const QString& addressText() const {
        if (shown_address.isNull())
            shown_address = QString::fromUtf8(address.data(), Size(address));
        return shown_address;
    }
    OwnTexts& ownTexts() {
        if (!own)
            own = std::make_unique<OwnTexts>(OwnTexts{std::string(label), std::string(address)});
        label = own->label;
        address = own->address;
        return *own;
    }

private:
    static int Size(std::string_view text) { return static_cast<int>(text.size()); }
};

// The rows' order is QString's (UTF-16 code units). For UTF-8 texts that is
// byte order, except that characters from U+10000 on (surrogate pairs) come
// before those from U+E000 to U+FFFF. Bytes before the first difference are
// equal, so both texts are at the same character there and only differing
// lead bytes can be of those two ranges.
bool Utf16Less(std::string_view a, std::string_view b) {
    const auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (in_b == b.end()) return false;
    if (in_a == a.end()) return true;
    const auto byte_a = static_cast<unsigned char>(*in_a);
    const auto byte_b = static_cast<unsigned char>(*in_b);
    const auto high_bmp = [](unsigned char lead) { return lead == 0xee || lead == 0xef; };
    if (byte_a >= 0xf0 && high_bmp(byte_b)) return true;
    if (byte_b >= 0xf0 && high_bmp(byte_a)) return false;
    return byte_a < byte_b;
}

// Rows with a sort key: 8 bytes of the address from some offset on, zero
// past its end, so that most comparisons of a sort touch neither the rows
// nor their texts (8 address characters after the common prefix rarely tie
// and keep a key and its row in 16 bytes).
struct KeyedRow {
    uint64_t key;
    StoredRow* row;
};
constexpr size_t KEY_BYTES = 8;

uint64_t PackBytes(std::string_view text, size_t from) {
    if (from + 8 <= text.size())
        return ReadBE64(reinterpret_cast<const unsigned char*>(text.data() + from));
    uint64_t packed = 0;
    for (size_t i = from; i < from + 8; ++i)
        packed = (packed << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return packed;
}

// Sorts rows whose addresses agree in their first `depth` bytes, in byte
// order. Where the next 8 bytes tie, the rows agree in those too unless one
// of the texts ended among them (the zero padding tied): the next 8 decide,
// or whole texts where one ended (equal texts, such as the empty text of
// destinations that have none, end the recursion there). Address texts
// share their network prefix, which a sort on whole texts would compare
// again for every pair.
// Sorts by key, stably: a least-significant-digit radix sort, eleven bits a
// pass (six passes, each skipped where every key has the same digit); about
// a third of a comparison sort's time for a large book.
void RadixSortByKey(KeyedRow* begin, KeyedRow* end) {
    constexpr int BITS = 11;
    constexpr size_t BUCKETS = size_t{1} << BITS;
    constexpr int PASSES = (64 + BITS - 1) / BITS;
    const size_t n = static_cast<size_t>(end - begin);
    std::vector<std::array<uint32_t, BUCKETS>> counts(PASSES);
    for (auto& c : counts) c.fill(0);
    for (const KeyedRow* k = begin; k != end; ++k)
        for (int pass = 0; pass < PASSES; ++pass)
            ++counts[pass][(k->key >> (pass * BITS)) & (BUCKETS - 1)];
    std::vector<KeyedRow> other(n);
    KeyedRow* from = begin;
    KeyedRow* to = other.data();
    for (int pass = 0; pass < PASSES; ++pass) {
        std::array<uint32_t, BUCKETS>& c = counts[pass];
        if (std::find(c.begin(), c.end(), n) != c.end()) continue;
        uint32_t sum = 0;
        for (uint32_t& bucket : c) sum += std::exchange(bucket, sum);
        for (const KeyedRow* k = from; k != from + n; ++k)
            to[c[(k->key >> (pass * BITS)) & (BUCKETS - 1)]++] = *k;
        std::swap(from, to);
    }
    if (from != begin) std::copy(from, from + n, begin);
}

void SortFrom(KeyedRow* begin, KeyedRow* end, size_t depth) {
    for (KeyedRow* k = begin; k != end; ++k) k->key = PackBytes(k->row->address, depth);
    // A lambda, which the sort inlines, where a function pointer would be
    // called for every comparison.
    const auto key_less = [](const KeyedRow& a, const KeyedRow& b) { return a.key < b.key; };
    if (!std::is_sorted(begin, end, key_less)) {
        if (end - begin >= 4096) {
            RadixSortByKey(begin, end);
        } else {
            std::sort(begin, end, key_less);
        }
    }
    for (KeyedRow* run = begin; run != end;) {
        KeyedRow* run_end = run + 1;
        while (run_end != end && run_end->key == run->key) ++run_end;
        if (run_end - run > 1) {
            const bool ended = std::any_of(run, run_end, [&](const KeyedRow& k) {
                return k.row->address.size() <= depth + KEY_BYTES;
            });
            if (ended) {
                std::sort(run, run_end, [](const KeyedRow& a, const KeyedRow& b) {
                    return a.row->address < b.row->address;
                });
            } else {
                SortFrom(run, run_end, depth + KEY_BYTES);
            }
        }
        run = run_end;
    }
}

bool HasSupplementary(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0xf0; });
}

// Encoded address texts are ASCII, where byte order is QString order.
void SortByAddress(std::vector<KeyedRow>& rows) {
    if (!rows.empty()) {
        // Keys from where the texts first differ: they share their network's
        // prefix.
        const std::string_view first = rows.front().row->address;
        size_t common = first.size();
        for (const KeyedRow& k : rows) {
            const std::string_view text = k.row->address;
            common = static_cast<size_t>(
                std::mismatch(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(common),
                              text.begin(), text.end())
                    .first -
                first.begin());
        }
        SortFrom(rows.data(), rows.data() + rows.size(), common);
    }
}

}  // namespace

AddressBookRow::Kind RowKindFromPurpose(const QString& purpose, bool is_mine) {
    return KindOfPurpose<QLatin1String>(purpose, is_mine);
}

// The sorted rows; see the header.
//
// Model indexes carry a pointer to their row, so a row stays where it is
// from its insert to its removal: the rows live in a pool and the order is
// kept as blocks of row pointers. An insert or a removal moves the pointers
// of one block and the start rows of the blocks after it (at most a thousand
// and a few hundred for 100,000 rows) instead of the whole list. A row
// number is found by bisecting the block starts, an address by bisecting the
// blocks' last rows and then the block. Searches compare the UTF-8 texts in
// byte order, which is QString order while no text has characters from
// U+10000 on.
class AddressTablePriv {
public:
    explicit AddressTablePriv(AddressTableModel* parent) : m_parent(parent) {}

    void reload(interfaces::Wallet& wallet, bool key_hash_only) {
        m_pool.clear();
        m_loaded.clear();
        m_free.clear();
        m_blocks.clear();
        m_starts.clear();
        m_size = 0;
        m_supplementary = false;
        m_texts.clear();
        const CChainParams& params = ActiveChainParams();
        // All texts in one buffer (most addresses are too long for a
        // string's own room): where each row's address and label start, and
        // the end; the rows see them once the buffer no longer grows.
        std::vector<size_t> bounds;
        const auto expect = [&](size_t count) {
            bounds.reserve(2 * count + 1);
            m_texts.reserve(count * 64);
            m_loaded.reserve(count);
        };
        wallet.visitAddressBook(expect, [&](const CTxDestination& destination, Ownership ownership,
                                            const std::string& label, const std::string& purpose) {
            if (key_hash_only && !std::holds_alternative<PKHash>(destination)) return;
            bounds.push_back(m_texts.size());
            AppendAddressTextFor(destination, params, m_texts);
            bounds.push_back(m_texts.size());
            m_texts += label;
            m_loaded.emplace_back().kind =
                KindOfPurpose<std::string_view>(purpose, ownership != Ownership::NO);
        });
        bounds.push_back(m_texts.size());
        const std::string_view texts = m_texts;
        std::vector<KeyedRow> order;
        order.reserve(m_loaded.size());
        for (size_t i = 0; i < m_loaded.size(); ++i) {
            StoredRow& row = m_loaded[i];
            row.address = texts.substr(bounds[2 * i], bounds[2 * i + 1] - bounds[2 * i]);
            row.label = texts.substr(bounds[2 * i + 1], bounds[2 * i + 2] - bounds[2 * i + 1]);
            order.push_back({0, &row});
        }
        // The wallet lists by destination, not by text; updates bisect.
        SortByAddress(order);
        // Half-full blocks leave room for inserts before the first split.
        for (size_t first = 0; first < order.size(); first += MAX_BLOCK / 2) {
            const size_t last = std::min(order.size(), first + MAX_BLOCK / 2);
            std::vector<StoredRow*>& block = m_blocks.emplace_back();
            block.reserve(MAX_BLOCK + 1);
            for (size_t i = first; i < last; ++i) block.push_back(order[i].row);
            m_starts.push_back(static_cast<int>(first));
        }
        m_size = static_cast<int>(order.size());
    }

    void updateEntry(const QString& address, const QString& label, bool is_mine,
                     const QString& purpose, int status) {
        setSearchKey(address);
        const Position lower = lowerBound();
        int count = 0;
        while (count < m_size - lower.row && rowAt(lower.row + count)->address == m_key) ++count;
        const bool in_model = count > 0;
        const AddressBookRow::Kind kind = RowKindFromPurpose(purpose, is_mine);
        switch (status) {
            case static_cast<int>(ChangeType::NEW):
                if (in_model) {
                    qWarning()
                        << "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is "
                           "already in model";
                    return;
                }
                m_parent->beginInsertRows(QModelIndex(), lower.row, lower.row);
                insertAt(lower, makeRow(kind, label, address));
                m_parent->endInsertRows();
                return;
            case static_cast<int>(ChangeType::UPDATED): {
                if (!in_model) {
                    qWarning()
                        << "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry "
                           "is not in model";
                    return;
                }
                StoredRow& row = *rowAt(lower.row);
                row.kind = kind;
                row.ownTexts().label = label.toStdString();
                row.label = row.own->label;
                row.shown_label = label;
                m_parent->notifyRowChanged(lower.row);
                return;
            }
            case static_cast<int>(ChangeType::DELETED):
                if (!in_model) {
                    qWarning()
                        << "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry "
                           "is not in model";
                    return;
                }
                m_parent->beginRemoveRows(QModelIndex(), lower.row, lower.row + count - 1);
                for (int i = 0; i < count; ++i) eraseAt(locate(lower.row));
                m_parent->endRemoveRows();
                return;
            default:
                return;
        }
    }

    int size() const { return m_size; }
    StoredRow* rowAt(int row) const {
        if (row < 0 || row >= m_size) return nullptr;
        const Position at = locate(row);
        return m_blocks[at.block][at.offset];
    }

private:
    // A block is split when it grows past this many rows.
    static constexpr size_t MAX_BLOCK = 1024;

    // A place in the order: the block, the offset in it and the row number.
    // The end of the list is (number of blocks, 0, number of rows).
    struct Position {
        size_t block;
        size_t offset;
        int row;
    };

    Position locate(int row) const {
        const size_t block = static_cast<size_t>(
            std::upper_bound(m_starts.begin(), m_starts.end(), row) - m_starts.begin() - 1);
        return {block, static_cast<size_t>(row - m_starts[block]), row};
    }

    // The address of a notification as the rows keep theirs, in a buffer
    // that keeps its capacity; address texts are ASCII.
    void setSearchKey(const QString& address) {
        m_key.resize(static_cast<size_t>(address.size()));
        const QChar* units = address.constData();
        ushort seen = 0;
        for (size_t i = 0; i < m_key.size(); ++i) {
            seen |= units[i].unicode();
            m_key[i] = static_cast<char>(units[i].unicode());
        }
        if (seen >= 0x80) m_key = address.toStdString();
        m_byte_order = !m_supplementary && (seen < 0x80 || !HasSupplementary(m_key));
    }

    bool addressLess(std::string_view a, std::string_view b) const {
        return m_byte_order ? a < b : Utf16Less(a, b);
    }

    // The first row whose address is not less than the search key.
    Position lowerBound() const {
        const auto block = std::partition_point(m_blocks.begin(), m_blocks.end(),
                                                [&](const std::vector<StoredRow*>& b) {
                                                    return addressLess(b.back()->address, m_key);
                                                });
        if (block == m_blocks.end()) return {m_blocks.size(), 0, m_size};
        const auto in = std::partition_point(
            block->begin(), block->end(),
            [&](const StoredRow* row) { return addressLess(row->address, m_key); });
        const size_t index = static_cast<size_t>(block - m_blocks.begin());
        const size_t offset = static_cast<size_t>(in - block->begin());
        return {index, offset, m_starts[index] + static_cast<int>(offset)};
    }

    void insertAt(Position at, StoredRow* row) {
        if (m_blocks.empty()) {
            m_blocks.emplace_back().reserve(MAX_BLOCK + 1);
            m_starts.push_back(0);
        }
        if (at.block == m_blocks.size()) {
            at.block = m_blocks.size() - 1;
            at.offset = m_blocks[at.block].size();
        }
        std::vector<StoredRow*>& block = m_blocks[at.block];
        block.insert(block.begin() + static_cast<std::ptrdiff_t>(at.offset), row);
        for (size_t i = at.block + 1; i < m_starts.size(); ++i) ++m_starts[i];
        ++m_size;
        if (block.size() > MAX_BLOCK) {
            const auto middle = block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2);
            std::vector<StoredRow*> upper;
            upper.reserve(MAX_BLOCK + 1);
            upper.assign(middle, block.end());
            block.erase(middle, block.end());
            const int upper_start = m_starts[at.block] + static_cast<int>(block.size());
            m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(at.block) + 1,
                            std::move(upper));
            m_starts.insert(m_starts.begin() + static_cast<std::ptrdiff_t>(at.block) + 1,
                            upper_start);
        }
    }

    void eraseAt(const Position& at) {
        std::vector<StoredRow*>& block = m_blocks[at.block];
        dropRow(block[at.offset]);
        block.erase(block.begin() + static_cast<std::ptrdiff_t>(at.offset));
        for (size_t i = at.block + 1; i < m_starts.size(); ++i) --m_starts[i];
        --m_size;
        // No empty blocks (the address search reads each block's last row),
        // and no long runs of small ones (the searches would slow down).
        if (block.empty()) {
            m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(at.block));
            m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(at.block));
            return;
        }
        if (block.size() < MAX_BLOCK / 8 && m_blocks.size() > 1) {
            const size_t first = at.block + 1 < m_blocks.size() ? at.block : at.block - 1;
            std::vector<StoredRow*>& into = m_blocks[first];
            std::vector<StoredRow*>& from = m_blocks[first + 1];
            if (into.size() + from.size() <= MAX_BLOCK / 2) {
                into.insert(into.end(), from.begin(), from.end());
                m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(first) + 1);
                m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(first) + 1);
            }
        }
    }

    // The notification's texts are kept as they came, for the views.
    StoredRow* makeRow(AddressBookRow::Kind kind, const QString& label, const QString& address) {
        m_supplementary = m_supplementary || HasSupplementary(m_key);
        StoredRow* row;
        if (m_free.empty()) {
            row = &m_pool.emplace_back();
        } else {
            row = m_free.back();
            m_free.pop_back();
        }
        row->kind = kind;
        row->own = std::make_unique<OwnTexts>(OwnTexts{label.toStdString(), m_key});
        row->label = row->own->label;
        row->address = row->own->address;
        row->shown_label = label;
        row->shown_address = address;
        return row;
    }

    void dropRow(StoredRow* row) {
        *row = StoredRow{};
        m_free.push_back(row);
    }

    // Every row made: those of the load, in one allocation, and the later
    // ones. Neither moves a row.
    std::string m_texts;  // of the load's rows; fixed until the next load
    std::vector<StoredRow> m_loaded;
    std::deque<StoredRow> m_pool;
    std::vector<StoredRow*> m_free;                 // rows of the pool no longer in the order
    std::vector<std::vector<StoredRow*>> m_blocks;  // none empty
    std::vector<int> m_starts;                      // the row number of each block's first row
    int m_size{0};
    // Whether an address has characters from U+10000 on, where byte order
    // and QString order part; never reset.
    bool m_supplementary{false};
    std::string m_key;        // of the notification being applied
    bool m_byte_order{true};  // byte order is QString order for it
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
    StoredRow* data = m_priv->rowAt(row);
    return data ? createIndex(row, column, data) : QModelIndex();
}

int AddressTableModel::rowCount(const QModelIndex&) const { return m_priv->size(); }

int AddressTableModel::columnCount(const QModelIndex&) const { return m_columns.size(); }

QVariant AddressTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto* row = static_cast<const StoredRow*>(index.internalPointer());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            if (index.column() == Label) {
                if (row->label.empty() && role == Qt::DisplayRole) return tr("(no label)");
                return row->labelText();
            }
            if (index.column() == Address) return row->addressText();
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
    const auto* row = static_cast<const StoredRow*>(index.internalPointer());
    const std::string purpose = row->kind == AddressBookRow::Sending ? "send" : "receive";
    m_edit_outcome = EditOutcome::Done;
    if (role != Qt::EditRole) return false;
    interfaces::Wallet& wallet = m_wallet_model->walletInterface();
    const CTxDestination current = AddressTextToDestination(std::string(row->address));
    if (index.column() == Label) {
        if (row->labelText() == value.toString()) {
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
            std::string label(row->label);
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
    const StoredRow* data = m_priv->rowAt(row);
    if (count != 1 || !data || data->kind == AddressBookRow::Receiving) return false;
    m_wallet_model->walletInterface().removeAddressBookEntry(
        AddressTextToDestination(std::string(data->address)));
    return true;
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto* row = static_cast<const StoredRow*>(index.internalPointer());
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (row->kind == AddressBookRow::Sending ||
        (row->kind == AddressBookRow::Receiving && index.column() == Label))
        flags |= Qt::ItemIsEditable;
    return flags;
}

QString AddressTableModel::addEntry(const QString& kind_key, const QString& label,
                                    const QString& address, OutputType type) {
    m_edit_outcome = EditOutcome::Done;
    m_edit_error.clear();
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
        std::string error;
        if (!wallet.newReceiveDestination(type, label_text, dest, error)) {
            // A locked wallet may have run out of keys; the guard relocks.
            const WalletModel::UnlockGuard guard = m_wallet_model->askUnlock();
            if (!guard.isValid()) {
                m_edit_outcome = EditOutcome::UnlockRefused;
                return {};
            }
            if (!wallet.newReceiveDestination(type, label_text, dest, error)) {
                m_edit_outcome = EditOutcome::NoNewKey;
                m_edit_error = QString::fromStdString(error);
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
