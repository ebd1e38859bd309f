// A stub wallet with an address book, destination data and a lock, for the
// address book and receive tests: entries live in memory, every change is
// announced through the address-book handler as the wallet does, new
// receiving destinations are made from a counter, and each refusal the
// pages handle can be switched on. Plus the model fixture over it and a
// capture of Qt's warnings.
#ifndef TARNVALE_TEST_QT_BOOK_WALLET_H
#define TARNVALE_TEST_QT_BOOK_WALLET_H

#include <gtest/gtest.h>
#include <key_io.h>
#include <mw/models/crypto/PublicKey.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/qt_test_support.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/walletmodel.h>
#include <util/system.h>

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QStringList>
#include <QTest>
#include <QtGlobal>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qttest {

class BookWallet : public StubWallet {
public:
    struct Entry {
        std::string label;
        std::string purpose;
        bool mine{false};
        std::map<std::string, std::string> data;
    };
    std::map<CTxDestination, Entry> book;
    AddressBookChangedFn notify;
    OutputType default_type{OutputType::BECH32};
    bool can_provide{true};
    bool encrypted{false};
    bool locked{false};
    // Keys left while locked (a locked wallet cannot top its pool up).
    int locked_keys{0};
    // Each type refused here fails to give a key even when unlocked.
    std::vector<OutputType> no_keys;
    // The wallet's text for a refusal (empty: none given).
    std::string no_key_reason;
    // Erasing destination data fails from this many successful erases on.
    int erases_left{-1};
    int writes{0};
    int counter{0};

    CTxDestination MakeDestination(OutputType type) {
        ++counter;
        uint160 hash;
        hash.begin()[0] = static_cast<unsigned char>(counter);
        hash.begin()[1] = static_cast<unsigned char>(counter >> 8);
        switch (type) {
            case OutputType::LEGACY:
                return PKHash(hash);
            case OutputType::P2SH_SEGWIT:
                return ScriptHash(hash);
            case OutputType::BECH32:
                return WitnessV0KeyHash(hash);
            case OutputType::MWEB: {
                std::vector<unsigned char> scan(33, static_cast<unsigned char>(counter));
                std::vector<unsigned char> spend(33, 0x22);
                scan[0] = 0x02;
                spend[0] = 0x03;
                return StealthAddress(PublicKey(scan), PublicKey(spend));
            }
        }
        return CNoDestination();
    }

    void Notify(const CTxDestination& dest, const Entry& entry, ChangeType status) {
        if (notify) notify(dest, entry.label, entry.mine, entry.purpose, status);
    }
    // A change made by someone else (another window, an RPC call).
    void Put(const CTxDestination& dest, const std::string& label, const std::string& purpose,
             bool mine) {
        const bool is_new = !book.count(dest);
        Entry& entry = book[dest];
        entry.label = label;
        entry.purpose = purpose;
        entry.mine = mine;
        Notify(dest, entry, is_new ? ChangeType::NEW : ChangeType::UPDATED);
    }

    bool hasEncryption() override { return encrypted; }
    bool lockedNow() override { return encrypted && locked; }
    bool relock() override {
        if (!encrypted) return false;
        locked = true;
        return true;
    }
    bool unlockWithPassphrase(const SecurePassphrase& p) override {
        if (!encrypted || p != "pw") return false;
        locked = false;
        return true;
    }
    bool newReceiveDestination(OutputType type, const std::string& label, CTxDestination& dest,
                               std::string& error) override {
        error = no_key_reason;
        for (OutputType refused : no_keys)
            if (refused == type) return false;
        if (lockedNow()) {
            if (locked_keys == 0) return false;
            --locked_keys;
        }
        dest = MakeDestination(type);
        Put(dest, label, "receive", true);
        return true;
    }
    bool storeAddressBookEntry(const CTxDestination& dest, const std::string& label,
                               const std::string& purpose) override {
        ++writes;
        const auto it = book.find(dest);
        Put(dest, label, purpose, it != book.end() && it->second.mine);
        return true;
    }
    bool removeAddressBookEntry(const CTxDestination& dest) override {
        ++writes;
        const auto it = book.find(dest);
        if (it == book.end()) return false;
        const Entry gone = it->second;
        book.erase(it);
        Notify(dest, gone, ChangeType::DELETED);
        return true;
    }
    bool lookupAddressEntry(const CTxDestination& dest, std::string* label, Ownership* ownership,
                            std::string* purpose) override {
        const auto it = book.find(dest);
        if (it == book.end()) return false;
        if (label) *label = it->second.label;
        if (purpose) *purpose = it->second.purpose;
        if (ownership) *ownership = it->second.mine ? Ownership::SPENDABLE : Ownership::NO;
        return true;
    }
    std::vector<interfaces::AddressBookRow> listAddressBook() override {
        std::vector<interfaces::AddressBookRow> rows;
        for (const auto& [dest, entry] : book) {
            rows.push_back({dest, entry.mine ? Ownership::SPENDABLE : Ownership::NO, entry.label,
                            entry.purpose});
        }
        return rows;
    }
    bool storeDestData(const CTxDestination& dest, const std::string& key,
                       const std::string& value) override {
        if (!IsValidDestination(dest)) return false;
        book[dest].data[key] = value;
        return true;
    }
    bool removeDestData(const CTxDestination& dest, const std::string& key) override {
        if (erases_left == 0) return false;
        const auto it = book.find(dest);
        if (it == book.end() || !it->second.data.erase(key)) return false;
        if (erases_left > 0) --erases_left;
        return true;
    }
    // Calls `fn` with each destination-data key starting with `prefix` and
    // its value, in the book's order.
    template <typename Fn>
    void EachData(const std::string& prefix, Fn fn) const {
        for (const auto& [dest, entry] : book)
            for (const auto& [key, value] : entry.data)
                if (key.compare(0, prefix.size(), prefix) == 0) fn(key, value);
    }
    std::vector<std::string> destDataWithPrefix(const std::string& prefix) override {
        std::vector<std::string> values;
        EachData(prefix,
                 [&](const std::string&, const std::string& value) { values.push_back(value); });
        return values;
    }
    std::vector<std::string> destDataKeysWithPrefix(const std::string& prefix) override {
        std::vector<std::string> keys;
        EachData(prefix, [&](const std::string& key, const std::string&) { keys.push_back(key); });
        return keys;
    }
    // The stored keys, "address/key".
    std::vector<std::string> DataKeys() const {
        std::vector<std::string> keys;
        for (const auto& [dest, entry] : book)
            for (const auto& [key, value] : entry.data)
                keys.push_back(DestinationToAddressText(dest) + "/" + key);
        return keys;
    }
    bool canProvideAddresses() override { return can_provide; }
    OutputType defaultAddressType() override { return default_type; }
    std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) override {
        notify = std::move(fn);
        return interfaces::NewCleanupHandler([this] { notify = nullptr; });
    }
};

// A wallet model with options over a BookWallet (filled before the model is
// made when `fill` is given).
struct BookFixture {
    StubNode node;
    // Taken back after the test: the options model forces node options.
    ScopedOptions scoped_options;
    OptionsModel options;
    ClientModel client{node, &options};
    BookWallet* wallet;
    std::unique_ptr<WalletModel> model;

    explicit BookFixture(const std::function<void(BookWallet&)>& fill = {}) {
        auto owned = std::make_unique<BookWallet>();
        wallet = owned.get();
        if (fill) fill(*wallet);
        model = std::make_unique<WalletModel>(std::move(owned), &client, nullptr);
    }
    // The options model forces its settings into the registry as defaults;
    // later tests start without them.
    ~BookFixture() {
        model.reset();
        for (const char* name : {"-dbcache", "-par", "-prune", "-spendzeroconfchange", "-upnp",
                                 "-listen", "-proxy", "-onion", "-lang"})
            gArgs.ClearForcedOption(name);
    }
    // Lets the queued notifications reach the tables.
    static void Deliver() { QCoreApplication::processEvents(); }
};

// Qt warnings while it exists.
class WarningCapture {
public:
    WarningCapture() {
        s_current = this;
        m_previous = qInstallMessageHandler(&Handle);
    }
    ~WarningCapture() {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;

    QStringList warnings;

private:
    static void Handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (s_current && type == QtWarningMsg) s_current->warnings.append(text);
    }
    static inline WarningCapture* s_current = nullptr;
    QtMessageHandler m_previous;
};

// Answers a file dialog as a user would: in the path's folder, the name
// typed, then Return (a typed folder would open the completer's list).
inline void TypeIntoFileDialog(QWidget* modal, const QString& path) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    const QFileInfo target(path);
    dialog->setDirectory(target.absolutePath());
    QTest::keyClicks(name, target.fileName());
    QTest::keyClick(name, Qt::Key_Return);
}

}  // namespace qttest

#endif  // TARNVALE_TEST_QT_BOOK_WALLET_H
