// Wallet calls whose write the file refuses, or whose step fails part-way:
// each answers its refusal and leaves the wallet, in memory and on file, as
// it found it; and calls that meet a spend of an output its record does not
// have refuse rather than stop.
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <wallet/memory_db.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using wallettest::MemoryDatabase;

// The key prefixes (length byte and type) of the records refused below.
const std::string NAME_RECORD = "\x04name";
const std::string PURPOSE_RECORD = "\x07purpose";
const std::string DESTDATA_RECORD =
    "\x08"
    "destdata";
const std::string FLAGS_RECORD =
    "\x05"
    "flags";

CTxDestination FixedDestination(unsigned char byte) {
    CKey key;
    key.Set(std::vector<unsigned char>(32, byte), true);
    return PKHash(key.DerivePubKey());
}

// An address-book entry as the tests compare it; none when absent.
using EntryImage =
    std::optional<std::tuple<bool, std::string, std::string, std::map<std::string, std::string>>>;

EntryImage ImageOf(const CWallet& wallet, const CTxDestination& dest) {
    LOCK(wallet.cs_wallet);
    const AddressBookEntry* entry = wallet.LookupAddressBookEntry(dest, true);
    if (entry == nullptr) return std::nullopt;
    return std::make_tuple(entry->is_change, entry->label, entry->purpose, entry->destdata);
}

// A wallet without key managers over a memory database: the address book
// needs none.
struct BookWallet {
    MemoryDatabase* db;
    std::unique_ptr<CWallet> wallet;
    int notices{0};

    BookWallet() {
        auto database = std::make_unique<MemoryDatabase>();
        db = database.get();
        wallet = std::make_unique<CWallet>(nullptr, "w", std::move(database));
        wallet->NotifyAddressBookChanged.connect(
            [this](CWallet*, const CTxDestination&, const std::string&, bool, const std::string&,
                   ChangeType) { ++notices; });
    }
};

}  // namespace

// Each address-book change whose record write or erasure the file refuses
// answers false, raises no notice, and leaves the entry and the file as
// they were: a later load reads what memory shows.
TEST(WalletRefusedSteps, AnAddressBookChangeTheFileRefusesChangesNothing) {
    const CTxDestination dest = FixedDestination(0x31);
    const auto labelled = [&](CWallet& wallet) {
        ASSERT_TRUE(wallet.SetAddressBookEntry(dest, "old", "receive"));
        LOCK(wallet.cs_wallet);
        WalletRecordBatch batch(wallet.Database());
        ASSERT_TRUE(wallet.StoreDestData(batch, dest, "rr1", "a request"));
    };
    const auto none = [](CWallet&) {};
    const auto store_data = [&](CWallet& wallet) {
        LOCK(wallet.cs_wallet);
        WalletRecordBatch batch(wallet.Database());
        return wallet.StoreDestData(batch, dest, "used", "p");
    };
    const auto remove_data = [&](CWallet& wallet) {
        LOCK(wallet.cs_wallet);
        WalletRecordBatch batch(wallet.Database());
        return wallet.RemoveDestData(batch, dest, "rr1");
    };
    const auto set = [&](const std::string& label, const std::string& purpose) {
        return [=](CWallet& wallet) { return wallet.SetAddressBookEntry(dest, label, purpose); };
    };
    struct Case {
        const char* name;
        std::function<void(CWallet&)> before;
        std::string refused_write;
        std::string refused_erase;
        std::function<bool(CWallet&)> call;
    };
    const Case cases[] = {
        {"a new entry, its purpose refused", none, PURPOSE_RECORD, "", set("new", "send")},
        {"a new entry, its name refused", none, NAME_RECORD, "", set("new", "send")},
        {"a new entry without a purpose, its name refused", none, NAME_RECORD, "", set("new", "")},
        {"a labelled entry, its new purpose refused", labelled, PURPOSE_RECORD, "",
         set("new", "send")},
        {"a labelled entry, its new name refused", labelled, NAME_RECORD, "", set("new", "send")},
        {"a deletion, its name's erasure refused", labelled, "", NAME_RECORD,
         [&](CWallet& wallet) { return wallet.DelAddressBook(dest); }},
        {"destination data, its write refused", labelled, DESTDATA_RECORD, "", store_data},
        {"destination data, its erasure refused", labelled, "", DESTDATA_RECORD, remove_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BookWallet w;
        c.before(*w.wallet);
        const EntryImage entry = ImageOf(*w.wallet, dest);
        const auto stored = w.db->store;
        const int notices = w.notices;
        w.db->refuse_marker = c.refused_write;
        w.db->refuse_erase_marker = c.refused_erase;
        EXPECT_FALSE(c.call(*w.wallet));
        EXPECT_EQ(ImageOf(*w.wallet, dest), entry);
        EXPECT_EQ(w.db->store, stored);
        EXPECT_EQ(w.notices, notices);

        // The same change once the file takes it.
        w.db->refuse_marker.clear();
        w.db->refuse_erase_marker.clear();
        EXPECT_TRUE(c.call(*w.wallet));
        EXPECT_NE(ImageOf(*w.wallet, dest), entry);
        EXPECT_NE(w.db->store, stored);
    }
}

// A flag whose record the file refuses throws, and the word stays as the
// file holds it.
TEST(WalletRefusedSteps, AFlagTheFileRefusesLeavesTheWordAsItWas) {
    for (const bool set : {true, false}) {
        SCOPED_TRACE(set ? "set" : "cleared");
        BookWallet w;
        w.wallet->SetWalletFlag(set ? 0 : WALLET_FLAG_AVOID_REUSE);
        const uint64_t before = w.wallet->GetWalletFlags();
        const auto stored = w.db->store;
        w.db->refuse_marker = FLAGS_RECORD;
        const auto change = [&] {
            if (set) {
                w.wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
            } else {
                w.wallet->ClearWalletFlag(WALLET_FLAG_AVOID_REUSE);
            }
        };
        EXPECT_THROW(change(), std::runtime_error);
        EXPECT_EQ(w.wallet->GetWalletFlags(), before);
        EXPECT_EQ(w.db->store, stored);
        w.db->refuse_marker.clear();
        change();
        EXPECT_EQ(w.wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE), set);
    }
}

namespace {

// A chain that throws once a loading wallet has subscribed to it, and keeps
// what it was handed, as the node's subscription does.
class ThrowingAfterSubscription : public testlib::StubChain {
public:
    std::weak_ptr<Notifications> subscriber;

    std::unique_ptr<interfaces::Handler> SubscribeNotifications(
        std::shared_ptr<Notifications> notifications) override {
        subscriber = notifications;
        return interfaces::NewCleanupHandler([held = std::move(notifications)] {});
    }
    std::optional<int> TipHeight() override { throw std::runtime_error("tip unavailable"); }
};

}  // namespace

// A load that throws after the wallet has subscribed to the chain drops the
// subscription: nothing goes on following the chain with a wallet nobody
// holds, and its file is closed.
TEST(WalletRefusedSteps, ALoadThatThrowsAfterSubscribingLeavesNoSubscriber) {
    ThrowingAfterSubscription chain;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> wallet;
    auto database = std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
    EXPECT_THROW(wallet = CWallet::CreateFromDatabase(chain, "w", std::move(database),
                                                      WALLET_FLAG_BLANK_WALLET, error, warnings),
                 std::runtime_error)
        << error.m_original;
    EXPECT_TRUE(chain.subscriber.expired());
}

// A spend of an output its record does not have (a transaction a file
// holds, an index beyond its outputs) is no input the wallet can sign: the
// dummy signing and the size it gives refuse.
TEST(WalletRefusedSteps, ASpendOfAnOutputTheRecordLacksIsRefused) {
    BookWallet w;
    CMutableTransaction paid;
    paid.vin.emplace_back(COutPoint(uint256::FromBytes(std::vector<unsigned char>(32, 0x41)), 0));
    paid.vout.emplace_back(100000, DestinationToOutputScript(FixedDestination(0x32)));
    const CTransactionRef tx = MakeTransactionRef(std::move(paid));
    ASSERT_NE(w.wallet->AddToWallet(tx, std::nullopt, ChainPosition::Unconfirmed()), nullptr);
    for (const uint32_t n : {1u, 5u, 0xffffffffu}) {
        SCOPED_TRACE(n);
        CMutableTransaction spend;
        spend.vin.emplace_back(COutPoint(tx->GetHash(), n));
        spend.vout.emplace_back(50000, CScript() << OP_TRUE);
        LOCK(w.wallet->cs_wallet);
        EXPECT_FALSE(SignWithDummySignatures(spend, *w.wallet, false));
        EXPECT_EQ(EstimateSignedTxSize(CTransaction(spend), *w.wallet, false), -1);
    }
}

namespace {

uint256 FixedHash(unsigned char byte) {
    return uint256::FromBytes(std::vector<unsigned char>(32, byte));
}

// A transaction spending `prevout`, paying `value` to a fixed script.
CTransactionRef Spending(const COutPoint& prevout, CAmount value) {
    CMutableTransaction mtx;
    mtx.vin.emplace_back(prevout);
    mtx.vout.emplace_back(value, DestinationToOutputScript(FixedDestination(0x33)));
    return MakeTransactionRef(std::move(mtx));
}

}  // namespace

// An unconfirmed record whose descendant a file holds as in a block is not
// abandoned: the walk that would mark it and its descendants refuses before
// it marks any of them. Without the confirmed descendant both are.
TEST(WalletRefusedSteps, AnAbandonMeetingAConfirmedDescendantMarksNothing) {
    for (const bool descendant_confirmed : {true, false}) {
        SCOPED_TRACE(descendant_confirmed ? "confirmed descendant" : "unconfirmed descendant");
        BookWallet w;
        LOCK(w.wallet->cs_wallet);
        w.wallet->m_last_block_processed_height = 10;
        const CTransactionRef parent = Spending(COutPoint(FixedHash(0x51), 0), 90000);
        const CTransactionRef child = Spending(COutPoint(parent->GetHash(), 0), 80000);
        ASSERT_NE(w.wallet->AddToWallet(parent, std::nullopt, ChainPosition::Unconfirmed()),
                  nullptr);
        const ChainPosition child_position = descendant_confirmed
                                                 ? ChainPosition::Confirmed(8, FixedHash(0x52), 1)
                                                 : ChainPosition::Unconfirmed();
        ASSERT_NE(w.wallet->AddToWallet(child, std::nullopt, child_position), nullptr);
        const auto stored = w.db->store;

        EXPECT_EQ(w.wallet->AbandonWalletTx(parent->GetHash()), !descendant_confirmed);
        EXPECT_EQ(w.wallet->FindWalletTx(parent->GetHash())->IsAbandoned(), !descendant_confirmed);
        EXPECT_EQ(w.wallet->FindWalletTx(child->GetHash())->IsAbandoned(), !descendant_confirmed);
        EXPECT_EQ(w.db->store == stored, descendant_confirmed);
    }
}

// A replacement mark whose record write the file refuses answers false and
// leaves the record unmarked, in memory and on file, with no notice.
TEST(WalletRefusedSteps, AReplacementMarkTheFileRefusesLeavesTheRecordUnmarked) {
    BookWallet w;
    const CTransactionRef original = Spending(COutPoint(FixedHash(0x61), 0), 70000);
    ASSERT_NE(w.wallet->AddToWallet(original, std::nullopt, ChainPosition::Unconfirmed()), nullptr);
    int notices = 0;
    w.wallet->NotifyTransactionChanged.connect(
        [&](CWallet*, const uint256&, ChangeType) { ++notices; });
    const auto stored = w.db->store;
    w.db->refuse_marker = "\x02tx";
    EXPECT_FALSE(w.wallet->MarkReplaced(original->GetHash(), FixedHash(0x62)));
    EXPECT_EQ(
        WITH_LOCK(w.wallet->cs_wallet,
                  w.wallet->FindWalletTx(original->GetHash())->mapValue.count("replaced_by_txid")),
        0u);
    EXPECT_EQ(w.db->store, stored);
    EXPECT_EQ(notices, 0);

    w.db->refuse_marker.clear();
    EXPECT_TRUE(w.wallet->MarkReplaced(original->GetHash(), FixedHash(0x62)));
    EXPECT_EQ(notices, 1);
}
