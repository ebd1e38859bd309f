// The GUI's door to a wallet, on a wallet the in-process node's wallet
// client (reached through the node interface, as the GUI reaches it) made
// and that was mined to: one test per group of operations
// (keys, address book, coins, build and commit, fee bump, records,
// balances, handlers), the summaries of unusual transactions as a table,
// a wallet before its first block, and a balance poll that finds the
// wallet busy.
#include <cwallet/cwallet_node.h>
#include <cwallet/wallet_interface_util.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <net/connman_test_util.h>
#include <psbt.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/forwarding_database.h>
#include <wallet/load.h>
#include <wallet/txassembler.h>
#include <wallet/txrecord.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace cwallettest;
using interfaces::CommitResult;
using interfaces::WalletOutputInfo;

// With the tip at 110, the coinbase of block h has depth 110 - h + 1 and can be spent from depth
// 101 on: blocks 1 to 10 qualify (depths 110 to 101), block 11 with depth 100 does not. A change
// here moves the balances, depths and listing sizes checked below.
constexpr int MINED = 110;  // blocks mined to the wallet: 10 mature coinbases

// A wallet made through the node's wallet client and mined to.
struct Mined {
    // The references point at objects owned by the child body in OnNewWallet, so a Mined is good
    // for the length of the test body and no longer.
    InProcessNode& node;
    interfaces::WalletClient& client;
    interfaces::Wallet& wallet;
    // The wallet object behind the door. Tests reach through it to set state directly, such as
    // m_broadcast_enabled, and to compare the door's answers with the wallet's own.
    CWallet& cw;
    CTxDestination coinbase_dest;
    void Sync() { cwallettest::Sync(node, wallet); }
    // Asks the node and not the wallet, so right after mining it can be ahead of what the wallet
    // has processed, until Sync. Both optionals are dereferenced unchecked, so the node must have
    // been started.
    uint256 Tip() { return *node.Chain().HashAtHeight(*node.Chain().TipHeight()); }
    // Null after a failed creation, which is also recorded as a test failure, so callers assert on
    // the result. Dropping the pointer does not unload the wallet: KeyQuestionsByWalletFlags lets
    // four go out of scope and still finds them in loadedWallets.
    std::unique_ptr<interfaces::Wallet> Create(const std::string& name, uint64_t flags) {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::unique_ptr<interfaces::Wallet> made =
            client.createNewWallet(name, {}, flags, error, warnings);
        EXPECT_TRUE(made) << error.m_original;
        return made;
    }
};

// A wallet "w" made through the node's wallet client, before any block.
void OnNewWallet(const std::vector<std::string>& node_args,
                 const std::function<void(InProcessNode&, interfaces::WalletClient&,
                                          interfaces::Wallet&)>& body) {
    // Made outside the child, so the directory exists before the node starts and outlives it.
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path(), node_args);
        ASSERT_TRUE(node.Start());
        interfaces::WalletClient& client = node.Node().WalletClientRef();
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::unique_ptr<interfaces::Wallet> wallet =
            client.createNewWallet("w", {}, 0, error, warnings);
        ASSERT_TRUE(wallet) << error.m_original;
        body(node, client, *wallet);
    });
}

void OnMinedWallet(const std::function<void(Mined&)>& body,
                   std::vector<std::string> node_args = {}) {
    node_args.push_back("-keypool=20");
    OnNewWallet(node_args, [&](InProcessNode& node, interfaces::WalletClient& client,
                               interfaces::Wallet& wallet) {
        CTxDestination dest;
        std::string error;
        ASSERT_TRUE(wallet.newReceiveDestination(OutputType::BECH32, "", dest, error)) << error;
        MineTo(node, dest, MINED);
        Mined mined{node, client, wallet, *wallet.walletObject(), dest};
        // Without this the body could start with balances from before the last blocks.
        mined.Sync();
        body(mined);
    });
}

// A destination of nobody's.
CTxDestination Foreign(uint8_t tag) {
    // Different tags give different addresses, and the same tag gives the same address again,
    // which lets a test name one party in several places. The hash is made up, so the wallets here
    // hold no key for it.
    uint160 hash;
    hash.begin()[0] = tag;
    hash.begin()[1] = 0x5a;
    return WitnessV0KeyHash(hash);
}

// The coinbase output of the block at `height` as an output reference.
COutPoint Coinbase(Mined& m, int height) { return CoinbaseAt(m.node.Chain(), height); }

CoinControlSettings AtRate(CAmount rate) {
    // The rate is in the smallest coin unit per 1000 bytes: at AtRate(30000) a size of 1000 costs
    // 30000, as BalancesAndFees checks. Setting it keeps the fee independent of estimates, which a
    // fresh chain lacks.
    CoinControlSettings coin_control;
    coin_control.fee_rate = FeeRate(rate);
    return coin_control;
}

CTransactionRef Build(Mined& m, const CTxDestination& to, CAmount amount,
                      const CoinControlSettings& coin_control = AtRate(10000), bool sign = true) {
    // The change position and the fee are dropped here; a test that needs them calls
    // buildTransaction itself. A failed build records a test failure and returns null, so callers
    // that go on to use the result depend on it having worked.
    int change_position = -1;
    CAmount fee = 0;
    bilingual_str error;
    CTransactionRef tx = m.wallet.buildTransaction(
        {TxRecipient{ScriptOrStealth::FromDestination(to), amount, false}}, coin_control, sign,
        change_position, fee, error);
    EXPECT_TRUE(tx) << error.m_original;
    return tx;
}

// ===== keys ================================================================

TEST(WalletInterface, KeysAddressesAndEncryption) {
    OnMinedWallet([](Mined& m) {
        interfaces::Wallet& w = m.wallet;
        EXPECT_EQ(w.walletDisplayName(), "w");
        EXPECT_TRUE(w.hasLegacyKeyManager());
        EXPECT_TRUE(w.allKeysHD());
        EXPECT_TRUE(w.canProvideAddresses());
        EXPECT_FALSE(w.privateKeysOff());
        EXPECT_EQ(w.defaultAddressType(), OutputType::BECH32);

        struct Kind {
            OutputType type;
            // The index of the alternative within the CTxDestination variant: PKHash is 1, the
            // script hash of a P2SH-wrapped key 2 and WitnessV0KeyHash 4. An alternative inserted
            // before them would shift these numbers.
            size_t alternative;
        };
        for (const Kind& kind : {Kind{OutputType::LEGACY, 1}, Kind{OutputType::P2SH_SEGWIT, 2},
                                 Kind{OutputType::BECH32, 4}}) {
            CTxDestination dest;
            std::string error;
            ASSERT_TRUE(w.newReceiveDestination(kind.type, "l", dest, error)) << error;
            EXPECT_EQ(dest.index(), kind.alternative);
            EXPECT_TRUE(w.canSpendDestination(dest));
        }
        EXPECT_FALSE(w.canSpendDestination(Foreign(1)));

        // The public key behind a script, and a message signed with it.
        CTxDestination legacy;
        std::string error;
        ASSERT_TRUE(w.newReceiveDestination(OutputType::LEGACY, "", legacy, error)) << error;
        const PKHash pkhash = std::get<PKHash>(legacy);
        CPubKey pubkey;
        EXPECT_TRUE(w.pubKeyForScript(DestinationToOutputScript(legacy), KeyId(pkhash), pubkey));
        EXPECT_EQ(PKHash(pubkey), pkhash);
        // The script is the wallet's own but the key id is a stranger's, and the call must fail: a
        // known script alone is not enough.
        EXPECT_FALSE(w.pubKeyForScript(DestinationToOutputScript(legacy),
                                       KeyId(std::get<WitnessV0KeyHash>(Foreign(2))), pubkey));
        std::string signature;
        EXPECT_EQ(w.signMessageText("hello", pkhash, signature), MessageSignResult::Ok);
        EXPECT_FALSE(signature.empty());
        EXPECT_EQ(w.signMessageText("hello", PKHash(KeyId(std::get<WitnessV0KeyHash>(Foreign(7)))),
                                    signature),
                  MessageSignResult::PrivateKeyNotAvailable);

        // A watch-only script: held, but not spendable.
        EXPECT_FALSE(w.holdsWatchOnly());
        const CTxDestination watched = Foreign(3);
        ASSERT_TRUE(m.cw.ImportScriptPubKeyList(
            "", {ScriptOrStealth(DestinationToOutputScript(watched))}, false, false, 0));
        EXPECT_TRUE(w.holdsWatchOnly());
        EXPECT_FALSE(w.canSpendDestination(watched));

        // The reservation is bech32 whatever the default type.
        m.cw.m_receive_address_type = OutputType::LEGACY;
        EXPECT_EQ(w.defaultAddressType(), OutputType::LEGACY);
        CTxDestination reserved;
        std::shared_ptr<ReserveDestination> reservation = w.reserveKeypoolDestination(reserved);
        ASSERT_TRUE(reservation);
        EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(reserved));
        // Released without a commit. The other ending, where a commit keeps the reserved key, is
        // checked in BuildAndCommitReportEachOutcome.
        reservation.reset();

        // The MWEB peg-in address is index 1 of the keychain.
        StealthAddress pegin_address;
        ASSERT_TRUE(w.mwebStealthAddress(pegin_address));
        // The neighbours of index 1 are compared too, so a derivation that ignored the index could
        // not pass.
        for (const uint32_t index : {0u, 1u, 2u}) {
            StealthAddress at;
            ASSERT_TRUE(m.cw.m_mweb_wallet->GetStealthAddress(index, at));
            EXPECT_EQ(at == pegin_address, index == 1) << index;
        }

        const fs::path backup = fs::PathFromString(m.client.walletDirectory()) / "backup.dat";
        EXPECT_TRUE(w.backupToFile(fs::PathToString(backup)));
        EXPECT_TRUE(fs::is_regular_file(backup));
        w.requestRescanAbort();
        EXPECT_TRUE(m.cw.m_abort_rescan);

        // Encryption, locking and a new passphrase.
        EXPECT_FALSE(w.hasEncryption());
        // Without encryption there is nothing to lock: relock reports false and the wallet does
        // not count as locked.
        EXPECT_FALSE(w.relock());
        EXPECT_FALSE(w.lockedNow());
        ASSERT_TRUE(w.encryptWithPassphrase(PassphraseOf("first")));
        EXPECT_TRUE(w.hasEncryption());
        // Encrypting leaves the wallet locked. The test unlocks it before the change of passphrase
        // and locks it again afterwards, so the last two attempts show which passphrase opens the
        // stored keys.
        EXPECT_TRUE(w.lockedNow());
        EXPECT_FALSE(w.unlockWithPassphrase(PassphraseOf("wrong")));
        EXPECT_TRUE(w.unlockWithPassphrase(PassphraseOf("first")));
        EXPECT_FALSE(w.lockedNow());
        EXPECT_TRUE(w.replacePassphrase(PassphraseOf("first"), PassphraseOf("second")));
        EXPECT_TRUE(w.relock());
        EXPECT_TRUE(w.lockedNow());
        // The old passphrase must fail now, which shows that it was replaced and not merely joined
        // by a second one.
        EXPECT_FALSE(w.unlockWithPassphrase(PassphraseOf("first")));
        EXPECT_TRUE(w.unlockWithPassphrase(PassphraseOf("second")));
    });
}

// What the key questions answer for wallets of other flags.
TEST(WalletInterface, KeyQuestionsByWalletFlags) {
    OnMinedWallet([](Mined& m) {
        struct Case {
            std::string name;
            uint64_t flags;
            bool private_keys_off;
            bool can_provide;
            bool legacy;
        };
        std::vector<std::string> announced;
        // Registered after "w" was loaded and before the four wallets are made, so announced lacks
        // "w" while loadedWallets below lists it first.
        std::unique_ptr<interfaces::Handler> loaded_handler =
            m.client.handleWalletLoaded([&](std::unique_ptr<interfaces::Wallet> loaded) {
                announced.push_back(loaded->walletDisplayName());
            });
        for (const Case& c :
             {Case{"blank", WALLET_FLAG_BLANK_WALLET, false, false, true},
              Case{"watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS, true, false, true},
              Case{"watch_blank", WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET, true,
                   false, true},
              Case{"reuse", WALLET_FLAG_AVOID_REUSE, false, true, true}}) {
            // A blank wallet and one without private keys have no keys to hand out, so neither can
            // provide an address, while the reuse flag does not get in the way. The legacy key
            // manager is there in all four rows.
            std::unique_ptr<interfaces::Wallet> w = m.Create(c.name, c.flags);
            ASSERT_TRUE(w) << c.name;
            EXPECT_EQ(w->privateKeysOff(), c.private_keys_off) << c.name;
            EXPECT_EQ(w->canProvideAddresses(), c.can_provide) << c.name;
            EXPECT_EQ(w->hasLegacyKeyManager(), c.legacy) << c.name;
            // The question is about scripts held, not about flags: even "watch" answers false as
            // long as no script was imported.
            EXPECT_FALSE(w->holdsWatchOnly()) << c.name;
            EXPECT_TRUE(w->coinsByAddress().empty()) << c.name;
            const interfaces::WalletBalances balances = w->balanceSummary();
            EXPECT_FALSE(balances.has_watch_only) << c.name;
            EXPECT_EQ(balances.watch_trusted + balances.watch_pending + balances.watch_immature, 0)
                << c.name;
        }
        // A wallet that has no key manager at all, and no name.
        {
            ScratchDir files;
            // Built by the constructor alone, without the client's creation steps, which is why it
            // has no key manager and is missing from the names listed below.
            auto bare = std::make_shared<CWallet>(
                &m.node.Chain(), "",
                OpenWalletDatabase(files.Path(), DatabaseFormatKind::FORMAT_SQLITE, false));
            std::unique_ptr<interfaces::Wallet> w = MakeWalletInterface(bare);
            EXPECT_EQ(w->walletDisplayName(), "");
            // With no key manager that could hold a key outside the HD chain, the answer is true.
            EXPECT_TRUE(w->allKeysHD());
            EXPECT_FALSE(w->hasLegacyKeyManager());
            EXPECT_FALSE(w->holdsWatchOnly());
            EXPECT_FALSE(w->canProvideAddresses());
        }

        // The client hands out working doors to every loaded wallet, and
        // the version of the Berkeley DB library it uses.
        std::vector<std::string> names;
        for (const std::unique_ptr<interfaces::Wallet>& loaded : m.client.loadedWallets()) {
            names.push_back(loaded->walletDisplayName());
            if (loaded->walletDisplayName() == "w") {
                EXPECT_EQ(loaded->balanceSummary(), m.wallet.balanceSummary());
            }
        }
        EXPECT_EQ(names, (std::vector<std::string>{"w", "blank", "watch", "watch_blank", "reuse"}));
        EXPECT_EQ(announced, (std::vector<std::string>{"blank", "watch", "watch_blank", "reuse"}));
        loaded_handler.reset();
        // Unloaded from the node, the wallet lives on while its door does.
        {
            std::unique_ptr<interfaces::Wallet> gone = m.Create("gone", 0);
            ASSERT_TRUE(gone);
            EXPECT_TRUE(gone->unloadFromNode());
            // The return value tells whether this call took the wallet out of the node's list:
            // true the first time, false the second.
            EXPECT_FALSE(gone->unloadFromNode());
            EXPECT_FALSE(FindLoadedWallet("gone"));
            EXPECT_TRUE(gone->canProvideAddresses());
        }
        // With position 0, rfind can match at the very start and nowhere else, so this is a test
        // for a prefix.
        EXPECT_EQ(m.client.berkeleyDbVersion().rfind("Berkeley DB 5.3.", 0), 0u)
            << m.client.berkeleyDbVersion();

        // A legacy key manager under the descriptor flag: the manager is
        // there, but the watch-only questions see no legacy wallet.
        std::unique_ptr<interfaces::Wallet> w = m.Create("flagged", 0);
        ASSERT_TRUE(w);
        CWallet& flagged = *w->walletObject();
        // The script is imported first and holdsWatchOnly is seen true, so the false after the
        // flag is set comes from the flag and not from a wallet without watched scripts.
        ASSERT_TRUE(flagged.ImportScriptPubKeyList(
            "", {ScriptOrStealth(DestinationToOutputScript(Foreign(4)))}, false, false, 0));
        EXPECT_TRUE(w->holdsWatchOnly());
        flagged.SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
        EXPECT_TRUE(w->hasLegacyKeyManager());
        EXPECT_FALSE(w->holdsWatchOnly());
        EXPECT_FALSE(w->balanceSummary().has_watch_only);
    });
}

// ===== address book ========================================================

TEST(WalletInterface, AddressBookAndDestinationData) {
    OnMinedWallet([](Mined& m) {
        interfaces::Wallet& w = m.wallet;
        const CTxDestination alice = Foreign(1);
        CTxDestination own;
        std::string error;
        ASSERT_TRUE(w.newReceiveDestination(OutputType::BECH32, "mine", own, error)) << error;
        ASSERT_TRUE(w.storeAddressBookEntry(alice, "alice", "send"));

        struct Lookup {
            CTxDestination dest;
            bool found;
            std::string label;
            Ownership ownership;
            std::string purpose;
        };
        // This address never gets a label. Attaching data to it must not make it visible: the
        // third row below expects a failed lookup, and the loop over the listing expects not to
        // meet it.
        const CTxDestination change = Foreign(9);
        // An entry made only by destination data is a change entry.
        ASSERT_TRUE(w.storeDestData(change, "rr1", "first"));
        for (const Lookup& c : {Lookup{alice, true, "alice", Ownership::NO, "send"},
                                Lookup{own, true, "mine", Ownership::SPENDABLE, "receive"},
                                Lookup{change, false, "kept", Ownership::WATCH_ONLY, "kept"},
                                Lookup{Foreign(2), false, "kept", Ownership::WATCH_ONLY, "kept"}}) {
            // The outputs start from values that no found row expects, so the last two rows prove
            // that a failed lookup leaves them as they were.
            std::string label = "kept", purpose = "kept";
            Ownership ownership = Ownership::WATCH_ONLY;
            EXPECT_EQ(w.lookupAddressEntry(c.dest, &label, &ownership, &purpose), c.found)
                << DestinationToAddressText(c.dest);
            EXPECT_EQ(label, c.label);
            EXPECT_EQ(ownership, c.ownership);
            EXPECT_EQ(purpose, c.purpose);
            // Null is allowed for each of the outputs and does not change the answer.
            EXPECT_EQ(w.lookupAddressEntry(c.dest, nullptr, nullptr, nullptr), c.found);
        }

        // Rows in the address book's order, no change entry.
        const std::vector<interfaces::AddressBookRow> rows = w.listAddressBook();
        std::vector<CTxDestination> listed;
        for (const interfaces::AddressBookRow& row : rows) {
            listed.push_back(row.destination);
            EXPECT_NE(row.destination, change);
            if (row.destination == alice) {
                EXPECT_EQ(row.label, "alice");
                EXPECT_EQ(row.purpose, "send");
                EXPECT_EQ(row.ownership, Ownership::NO);
            }
        }
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
        // The book may hold other addresses too, such as the one that was mined to, so the test
        // counts its own two entries and does not compare the whole list.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), alice), 1);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), own), 1);
        // The visit sees the same rows in the same order, after its count.
        size_t expected_at_most = 0;
        std::vector<interfaces::AddressBookRow> visited;
        w.visitAddressBook([&](size_t count) { expected_at_most = count; },
                           [&](const CTxDestination& dest, Ownership ownership,
                               const std::string& label, const std::string& purpose) {
                               // The count has to arrive before the first row: otherwise
                               // expected_at_most would still be 0, and 0 >= 1 fails. It is an
                               // upper bound and not an exact number, so it may include entries
                               // that are not visited.
                               EXPECT_GE(expected_at_most, visited.size() + 1);
                               visited.push_back({dest, ownership, label, purpose});
                           });
        ASSERT_EQ(visited.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(visited[i].destination, rows[i].destination);
            EXPECT_EQ(visited[i].ownership, rows[i].ownership);
            EXPECT_EQ(visited[i].label, rows[i].label);
            EXPECT_EQ(visited[i].purpose, rows[i].purpose);
        }

        // Together with "rr1" on the change entry this makes two keys under "rr", held by two
        // destinations. The key "other" checks that the prefix really filters.
        ASSERT_TRUE(w.storeDestData(alice, "rr2", "second"));
        ASSERT_TRUE(w.storeDestData(alice, "other", "third"));
        std::vector<std::string> values = w.destDataWithPrefix("rr");
        // Each key beside its value.
        const std::vector<std::string> keys = w.destDataKeysWithPrefix("rr");
        ASSERT_EQ(keys.size(), 2u);
        // The order of the pairs is left open, but index i must mean the same pair in both lists.
        // This has to run before the sort below, which reorders values and not keys.
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(keys[i], values[i] == "first" ? "rr1" : "rr2");
        std::sort(values.begin(), values.end());
        EXPECT_EQ(values, (std::vector<std::string>{"first", "second"}));
        EXPECT_TRUE(w.removeDestData(change, "rr1"));
        EXPECT_EQ(w.destDataWithPrefix("rr"), std::vector<std::string>{"second"});
        EXPECT_EQ(w.destDataKeysWithPrefix("rr"), std::vector<std::string>{"rr2"});

        EXPECT_TRUE(w.removeAddressBookEntry(alice));
        EXPECT_FALSE(w.lookupAddressEntry(alice, nullptr, nullptr, nullptr));

        CTxDestination paid;
        const COutPoint coinbase = Coinbase(m, 1);
        const CTransactionRef tx = w.findTransaction(coinbase.hash);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(w.outputDestination(TxOutputRef(coinbase, tx->vout[0]), paid));
        EXPECT_EQ(paid, m.coinbase_dest);
    });
}

// ===== coins ===============================================================

TEST(WalletInterface, CoinsListedLockedAndDescribed) {
    OnMinedWallet([](Mined& m) {
        interfaces::Wallet& w = m.wallet;
        const COutPoint first = Coinbase(m, 1);
        w.lockOutput(first);
        EXPECT_TRUE(w.outputIsLocked(first));
        std::vector<OutputRef> locked;
        w.lockedOutputs(locked);
        EXPECT_EQ(locked, std::vector<OutputRef>{first});

        // The ten mature coinbases, the locked one among them.
        const interfaces::WalletCoinsByAddress listing = w.coinsByAddress();
        // All coinbases paid one address, so the listing has one key and begin() covers the whole
        // of it.
        ASSERT_EQ(listing.size(), 1u);
        ASSERT_EQ(listing.begin()->first, m.coinbase_dest);
        const auto& coins = listing.begin()->second;
        ASSERT_EQ(coins.size(), 10u);
        bool saw_locked = false;
        for (const auto& [ref, info] : coins) {
            const COutPoint& outpoint = std::get<COutPoint>(ref);
            saw_locked = saw_locked || outpoint == first;
            EXPECT_EQ(info.output_ref, ref);
            EXPECT_EQ(info.output.m_ref, ref);
            ASSERT_TRUE(info.output.m_txout);
            EXPECT_EQ(info.output.m_txout->nValue, 50 * COIN);
            EXPECT_EQ(info.address, ScriptOrStealth(DestinationToOutputScript(m.coinbase_dest)));
            EXPECT_EQ(info.amount, 50 * COIN);
            // The coins are those of blocks 1 to 10 at tip 110, with depths from 110 down to 101.
            EXPECT_GE(info.depth, 101);
            EXPECT_GT(info.time, 0);
            EXPECT_FALSE(info.is_spent);
        }
        EXPECT_TRUE(saw_locked);
        w.unlockOutput(first);
        EXPECT_FALSE(w.outputIsLocked(first));

        // A conflicted record of the wallet's own.
        CMutableTransaction conflicted;
        // The input names a made-up transaction, which is enough for a record put in by hand. The
        // position names a real block, number 5, with its actual hash.
        conflicted.vin.emplace_back(COutPoint(uint256S("c0"), 0));
        conflicted.vout.emplace_back(COIN, DestinationToOutputScript(m.coinbase_dest));
        ChainPosition position;
        position.status = ChainStatus::Conflicted;
        position.block_height = 5;
        position.hashBlock = *m.node.Chain().HashAtHeight(5);
        const CTransactionRef conflicted_tx = MakeTransactionRef(std::move(conflicted));
        ASSERT_TRUE(m.cw.AddToWallet(conflicted_tx, std::nullopt, position));

        // Two model records for the table: none is what a default-constructed entry looks like,
        // and described is a real answer whose amount, depth and address are first checked against
        // known values. Each answer in the table must equal one of the two.
        const WalletOutputInfo none;
        const WalletOutputInfo described = w.coinsForOutputs({first}).at(0);
        EXPECT_EQ(described.amount, 50 * COIN);
        // Block 1 at tip 110 has depth 110 - 1 + 1 = 110, the same number as MINED.
        EXPECT_EQ(described.depth, MINED);
        EXPECT_EQ(described.address, ScriptOrStealth(DestinationToOutputScript(m.coinbase_dest)));
        struct Case {
            std::string name;
            std::vector<OutputRef> refs;
            std::vector<int> depths;  // of each record; -1 the default record
        };
        // The answer has one entry per reference, in the order asked. A repeated reference is
        // answered twice, and an unknown one in front gets a default record in its place, so the
        // next answer does not shift.
        for (const Case& c : {
                 Case{"empty", {}, {}},
                 Case{"twice", {first, first}, {MINED, MINED}},
                 Case{"unknown", {COutPoint(uint256S("ab"), 0), first}, {-1, MINED}},
                 Case{"past the outputs", {COutPoint(first.hash, 7), first}, {-1, MINED}},
                 Case{"conflicted", {COutPoint(conflicted_tx->GetHash(), 0)}, {-1}},
                 Case{"unknown mweb", {mw::Hash()}, {-1}},
             }) {
            const std::vector<WalletOutputInfo> infos = w.coinsForOutputs(c.refs);
            ASSERT_EQ(infos.size(), c.depths.size()) << c.name;
            for (size_t i = 0; i < infos.size(); ++i) {
                const WalletOutputInfo& expected = c.depths[i] == -1 ? none : described;
                EXPECT_EQ(infos[i].depth, expected.depth) << c.name << " " << i;
                EXPECT_EQ(infos[i].amount, expected.amount) << c.name << " " << i;
                EXPECT_EQ(infos[i].time, expected.time) << c.name << " " << i;
                EXPECT_EQ(infos[i].address, expected.address) << c.name << " " << i;
                EXPECT_EQ(infos[i].output_ref, expected.output_ref) << c.name << " " << i;
                EXPECT_EQ(infos[i].is_spent, expected.is_spent) << c.name << " " << i;
                EXPECT_EQ(!!infos[i].output.m_txout, !!expected.output.m_txout) << c.name;
            }
        }
        // The default record itself.
        EXPECT_EQ(none.output_ref, OutputRef(COutPoint()));
        EXPECT_TRUE(std::get<COutPoint>(none.output_ref).IsNull());
        EXPECT_FALSE(none.output.m_txout);
        EXPECT_TRUE(none.address.IsEmpty());

        mw::Coin coin;
        EXPECT_FALSE(w.findMwebCoin(mw::Hash(), coin));
    });
}

// ===== build and commit ====================================================

TEST(WalletInterface, BuildAndCommitReportEachOutcome) {
    OnMinedWallet([](Mined& m) {
        interfaces::Wallet& w = m.wallet;
        // A build that cannot be funded.
        {
            // Ten mature coinbases hold 500 COIN, far below the 100000 asked for.
            int change_position = -1;
            CAmount fee = 0;
            bilingual_str error;
            EXPECT_FALSE(w.buildTransaction(
                {TxRecipient{ScriptOrStealth::FromDestination(Foreign(1)), 100000 * COIN, false}},
                AtRate(10000), true, change_position, fee, error));
            EXPECT_EQ(error.m_original, "Insufficient funds");
        }

        // Paid with the change going to a reserved key, which the commit
        // keeps.
        CTxDestination reserved;
        std::shared_ptr<ReserveDestination> reservation = w.reserveKeypoolDestination(reserved);
        ASSERT_TRUE(reservation);
        CoinControlSettings coin_control = AtRate(10000);
        coin_control.change_dest = reserved;
        int change_position = -1;
        CAmount fee = 0;
        bilingual_str error;
        const CTransactionRef tx = w.buildTransaction(
            {TxRecipient{ScriptOrStealth::FromDestination(Foreign(1)), 7 * COIN, false}},
            coin_control, true, change_position, fee, error);
        ASSERT_TRUE(tx) << error.m_original;
        // Asserted before it serves as an index, since a negative position would mean there is no
        // change output to look at.
        ASSERT_GE(change_position, 0);
        EXPECT_EQ(tx->vout[change_position].scriptPubKey, DestinationToOutputScript(reserved));
        EXPECT_GT(fee, 0);
        // The reservation is passed as a plain pointer and stays owned by the test, so it must
        // live until the commit returns.
        const CommitResult committed = w.commitBuiltTransaction(
            tx, {{"comment", "for alice"}}, {{"Message", "hi"}}, {reservation.get()});
        EXPECT_EQ(committed.status, CommitResult::Status::Committed);
        EXPECT_TRUE(committed.text.empty());
        // The order matters: had the commit not kept the key, this reset would give it back to the
        // pool, and the next reservation could hand out the same address again.
        reservation.reset();
        CTxDestination next;
        ASSERT_TRUE(w.reserveKeypoolDestination(next));
        EXPECT_NE(next, reserved) << "the commit did not keep the reserved key";
        m.Sync();
        EXPECT_TRUE(InNodeMempool(m.node, tx->GetHash()));
        const TxDetails details = DetailsOf(w, tx->GetHash());
        EXPECT_EQ(details.summary.value_map.at("comment"), "for alice");
        EXPECT_EQ(details.order_form, (interfaces::WalletOrderForm{{"Message", "hi"}}));
        EXPECT_TRUE(details.in_mempool);

        // The amounts of its parts.
        const TxInputRef input(tx->vin[0]);
        EXPECT_EQ(w.inputOwnership(input), Ownership::SPENDABLE);
        // The payment of 7 COIN spends a coinbase, so the debit is its full 50 COIN and not the
        // amount paid. A filter that does not cover the owner yields 0.
        EXPECT_EQ(w.inputDebit(input, Ownership::ALL), 50 * COIN);
        EXPECT_EQ(w.inputDebit(input, Ownership::WATCH_ONLY), 0);
        // There is one payment and one change output, so the payment sits at the other index: with
        // change at 0 it is at 1, with change at 1 it is at 0.
        const int paid_position = change_position == 0 ? 1 : 0;
        const TxOutputRef paid(COutPoint(tx->GetHash(), paid_position), tx->vout[paid_position]);
        const TxOutputRef change(COutPoint(tx->GetHash(), change_position),
                                 tx->vout[change_position]);
        EXPECT_EQ(w.outputOwnership(paid), Ownership::NO);
        EXPECT_EQ(w.outputOwnership(change), Ownership::SPENDABLE);
        // outputCredit gives the value whoever owns the output, while outputCreditChecked counts
        // it under an ownership filter: the same foreign output yields 7 COIN and then 0.
        EXPECT_EQ(w.outputCredit(paid), 7 * COIN);
        EXPECT_EQ(w.outputCreditChecked(paid, Ownership::ALL), 0);
        EXPECT_EQ(w.outputCreditChecked(change, Ownership::ALL), tx->vout[change_position].nValue);
        EXPECT_FALSE(w.outputIsChange(paid));
        EXPECT_TRUE(w.outputIsChange(change));
        // One unit above the limit is the smallest value that must be refused. The script is that
        // of the wallet's own change, so the range is what is tested and not the ownership.
        const TxOutputRef too_much(COutPoint(uint256S("ee"), 0),
                                   CTxOut(WALLET_MONEY_LIMIT + 1, change.GetScript()));
        try {
            w.outputCreditChecked(too_much, Ownership::ALL);
            ADD_FAILURE() << "no range error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "GetCredit: value out of range");
        }

        // Not taken by the node: an unsigned transaction, and a wallet that
        // does not broadcast.
        const CTransactionRef unsigned_tx = Build(m, Foreign(2), COIN, AtRate(10000), false);
        ASSERT_TRUE(unsigned_tx);
        const CommitResult rejected = w.commitBuiltTransaction(unsigned_tx, {}, {}, {});
        // A transaction that the node rejects is still recorded by the wallet, so it can be found
        // below and its inputs signed afterwards.
        EXPECT_EQ(rejected.status, CommitResult::Status::NotBroadcast);
        EXPECT_EQ(
            rejected.text.m_original.rfind("Transaction cannot be broadcast immediately, ", 0), 0u)
            << rejected.text.m_original;
        EXPECT_TRUE(w.findTransaction(unsigned_tx->GetHash()));
        // Its inputs signed as a PSBT: first without signing, then with.
        PartiallySignedTx psbt =
            PartiallySignedTx::FromTransaction(CMutableTransaction(*unsigned_tx));
        // complete and n_signed start with values that would be wrong answers, so the calls must
        // write them. The first call passes null for the counter, which is allowed. The 1 is the
        // signature hash type SIGHASH_ALL.
        bool complete = true;
        int n_signed = -1;
        EXPECT_EQ(w.completePsbt(1, false, true, psbt, complete, nullptr), TxErrorCode::Ok);
        EXPECT_FALSE(complete);
        EXPECT_EQ(w.completePsbt(1, true, true, psbt, complete, &n_signed), TxErrorCode::Ok);
        EXPECT_TRUE(complete);
        EXPECT_EQ(n_signed, static_cast<int>(unsigned_tx->vin.size()));
        m.cw.m_broadcast_enabled = false;
        const CTransactionRef quiet = Build(m, Foreign(3), COIN);
        const CommitResult not_sent = w.commitBuiltTransaction(quiet, {}, {}, {});
        m.cw.m_broadcast_enabled = true;
        // The same status as for the rejected transaction but another text: the status says that
        // nothing went out, the text says why.
        EXPECT_EQ(not_sent.status, CommitResult::Status::NotBroadcast);
        EXPECT_EQ(not_sent.text.m_original,
                  "Broadcasting transactions is disabled for this wallet");
        m.Sync();
        EXPECT_FALSE(InNodeMempool(m.node, quiet->GetHash()));

        // Refused by the wallet's file: nothing recorded, nothing sent.
        auto refusing = std::make_shared<bool>(false);
        // The switch is shared with this wallet's database. It stays false while the wallet is
        // opened and mined to and the payment is built, so those steps can write, and it is true
        // for the commit alone.
        ChainWallet refuser(&m.node.Chain(), fs::PathFromString(m.client.walletDirectory()) / "r",
                            DatabaseFormatKind::FORMAT_BDB, "r",
                            walletdbtest::RefusingWritesWhile(refusing));
        ASSERT_EQ(refuser.Open(), WalletLoadResult::Loaded);
        {
            std::unique_ptr<interfaces::Wallet> r = MakeWalletInterface(refuser.shared());
            // One coinbase at depth 101 is enough to fund the payment. These blocks also deepen
            // the coins of "w", whose depths are not checked after this point.
            MineTo(m.node, refuser.NewAddress(), 101);
            refuser.Sync();
            int position = -1;
            CAmount refused_fee = 0;
            const CTransactionRef refused_tx = r->buildTransaction(
                {TxRecipient{ScriptOrStealth::FromDestination(Foreign(4)), COIN, false}},
                AtRate(10000), true, position, refused_fee, error);
            ASSERT_TRUE(refused_tx) << error.m_original;
            *refusing = true;
            const CommitResult refused = r->commitBuiltTransaction(refused_tx, {}, {}, {});
            *refusing = false;
            // Refused is a stronger answer than NotBroadcast: the record itself could not be
            // written, whereas the rejected transaction above was recorded and merely not sent.
            EXPECT_EQ(refused.status, CommitResult::Status::Refused);
            EXPECT_EQ(refused.text.m_original, "Error: could not write transaction " +
                                                   refused_tx->GetHash().ToHex() +
                                                   ", not broadcast");
            refuser.Sync();
            EXPECT_FALSE(InNodeMempool(m.node, refused_tx->GetHash()));
        }
    });
}

// ===== fee bump, abandon, rebroadcast ======================================

TEST(WalletInterface, FeeBumpAbandonAndRebroadcast) {
    OnMinedWallet(
        [](Mined& m) {
            interfaces::Wallet& w = m.wallet;
            CoinControlSettings replaceable = AtRate(10000);
            // A replacement needs both sides: the original has to signal it, and the node is
            // started with -mempoolreplacement=1, the last argument of this test.
            replaceable.signal_rbf = true;
            const CTransactionRef original = Build(m, Foreign(1), 5 * COIN, replaceable);
            ASSERT_EQ(w.commitBuiltTransaction(original, {}, {}, {}).status,
                      CommitResult::Status::Committed);
            EXPECT_TRUE(w.feeBumpAllowed(original->GetHash()));
            EXPECT_FALSE(w.feeBumpAllowed(uint256S("ab")));

            std::vector<bilingual_str> errors;
            CAmount old_fee = 0, new_fee = 0;
            CMutableTransaction mtx;
            EXPECT_FALSE(w.buildFeeBump(uint256S("ab"), CoinControlSettings(), errors, old_fee,
                                        new_fee, mtx));
            EXPECT_FALSE(errors.empty());
            // The failed attempt left its messages in the list. They are cleared so that the later
            // check for an empty list speaks of the real bump.
            errors.clear();
            // Empty settings leave the new rate to the wallet. The fee must still come out above
            // the old one, or the node would not take the replacement.
            ASSERT_TRUE(w.buildFeeBump(original->GetHash(), CoinControlSettings(), errors, old_fee,
                                       new_fee, mtx));
            EXPECT_GT(new_fee, old_fee);
            // The three steps depend on this order: the build fills mtx, the signing completes it,
            // and the commit takes it over by move and returns the new txid. mtx is not to be used
            // after that.
            ASSERT_TRUE(w.signFeeBump(mtx));
            uint256 bumped;
            ASSERT_TRUE(w.commitFeeBump(original->GetHash(), std::move(mtx), errors, bumped));
            EXPECT_TRUE(errors.empty());
            EXPECT_TRUE(w.findTransaction(bumped));
            // Once replaced, the original cannot be bumped a second time.
            EXPECT_FALSE(w.feeBumpAllowed(original->GetHash()));
            m.Sync();
            EXPECT_TRUE(InNodeMempool(m.node, bumped));
            EXPECT_FALSE(InNodeMempool(m.node, original->GetHash()));

            // The bumped transaction is unconfirmed and not abandoned, so it may be sent again.
            // The answer is no for an unknown txid, for an abandoned transaction and, at the end,
            // for one that was mined.
            EXPECT_TRUE(w.rebroadcastAllowed(bumped));
            EXPECT_TRUE(w.rebroadcastTx(bumped));
            EXPECT_FALSE(w.rebroadcastAllowed(uint256S("ab")));
            EXPECT_FALSE(w.rebroadcastTx(uint256S("ab")));

            // A transaction the node never took may be abandoned.
            m.cw.m_broadcast_enabled = false;
            const CTransactionRef unsent = Build(m, Foreign(2), COIN);
            w.commitBuiltTransaction(unsent, {}, {}, {});
            m.cw.m_broadcast_enabled = true;
            // A transaction in the node's pool may not be abandoned, while unsent was recorded
            // with broadcasting off and never got there.
            EXPECT_FALSE(w.abandonAllowed(bumped));
            EXPECT_TRUE(w.abandonAllowed(unsent->GetHash()));
            EXPECT_TRUE(w.abandonTx(unsent->GetHash()));
            const TxDetails abandoned = DetailsOf(w, unsent->GetHash());
            EXPECT_TRUE(abandoned.state.is_abandoned);
            EXPECT_FALSE(abandoned.in_mempool);
            EXPECT_FALSE(w.rebroadcastAllowed(unsent->GetHash()));

            MineElsewhere(m.node, 1);
            m.Sync();
            EXPECT_FALSE(w.rebroadcastAllowed(bumped)) << "mined";
        },
        {"-mempoolreplacement=1"});
}

// ===== records =============================================================

TEST(WalletInterface, RecordsDetailsAndStatusRefresh) {
    OnMinedWallet([](Mined& m) {
        interfaces::Wallet& w = m.wallet;
        const std::vector<TxRecord> all = w.allWalletTxRecords();
        // One record per coinbase, the 100 immature ones included.
        EXPECT_EQ(all.size(), static_cast<size_t>(MINED));
        // The newest block's coinbase has depth 1 and is immature, so a further block visibly
        // changes its status.
        const COutPoint coinbase = Coinbase(m, MINED);
        std::vector<TxRecord> records = w.walletTxRecord(coinbase.hash);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].m_type, TxRecordType::Generated);
        EXPECT_TRUE(w.walletTxRecord(uint256S("ab")).empty());
        EXPECT_FALSE(w.findTransaction(uint256S("ab")));
        EXPECT_EQ(w.findTransaction(coinbase.hash)->GetHash(), coinbase.hash);

        // The status follows the tip, only when it moved, never while the
        // wallet is busy.
        TxRecord& record = records[0];
        // True means that the status was refreshed. The same tip again gives false, and so does a
        // null tip, so a caller can ask repeatedly and act on true alone.
        EXPECT_TRUE(w.updateTxRecordStatus(record, m.Tip()));
        EXPECT_EQ(record.m_status.depth, 1);
        EXPECT_EQ(record.m_status.state, TxRecordState::Immature);
        EXPECT_FALSE(w.updateTxRecordStatus(record, m.Tip()));
        EXPECT_FALSE(w.updateTxRecordStatus(record, uint256()));
        {
            std::unique_ptr<interfaces::Wallet> other = m.Create("other", 0);
            ASSERT_TRUE(other);
            // This asks for a refresh although the tip is the one already seen, so the false must
            // come from the other wallet not holding the transaction. It is cleared again to leave
            // the record as it was for the steps below.
            record.m_status.needs_update = true;
            EXPECT_FALSE(other->updateTxRecordStatus(record, m.Tip())) << "not its record";
            record.m_status.needs_update = false;
        }
        MineElsewhere(m.node, 1);
        m.Sync();
        {
            WalletLockHeld held(m.cw);
            // The tip has moved, so there is something to update and the held lock is what
            // prevents it. The depth stays 1 until the same call succeeds after the release.
            EXPECT_FALSE(w.updateTxRecordStatus(record, m.Tip()));
            EXPECT_EQ(record.m_status.depth, 1);
        }
        EXPECT_TRUE(w.updateTxRecordStatus(record, m.Tip()));
        EXPECT_EQ(record.m_status.depth, 2);

        // The details of a coinbase, immature and mature.
        interfaces::WalletTxState state;
        // The order form, the pool flag and the block count start with values that would be wrong,
        // so the call has to overwrite them. Similar marks are used further on for an unknown
        // txid, where they must survive.
        interfaces::WalletOrderForm order_form{{"x", "y"}};
        bool in_mempool = true;
        int blocks = -5;
        // An immature coinbase counts no credit yet, unlike the mature one below with its 50 COIN.
        EXPECT_EQ(w.txDetails(coinbase.hash, state, order_form, in_mempool, blocks).credit, 0);
        EXPECT_EQ(blocks, MINED + 1);
        EXPECT_FALSE(in_mempool);
        EXPECT_TRUE(order_form.empty());
        EXPECT_EQ(state.block_height, MINED);
        EXPECT_EQ(state.depth, 2);
        // The tip is now 111, so the coinbase of block 110 has depth 2, and 101 - 2 = 99 blocks
        // are left until it can be spent.
        EXPECT_EQ(state.blocks_to_maturity, 99);
        const COutPoint mature = Coinbase(m, 1);
        const interfaces::WalletTxSummary summary =
            w.txDetails(mature.hash, state, order_form, in_mempool, blocks);
        EXPECT_EQ(state.block_height, 1);
        EXPECT_EQ(state.depth, MINED + 1);
        EXPECT_EQ(state.blocks_to_maturity, 0);
        EXPECT_TRUE(state.is_final);
        EXPECT_TRUE(state.is_coinbase);
        EXPECT_TRUE(state.is_in_main_chain);
        EXPECT_FALSE(state.is_abandoned);
        EXPECT_FALSE(state.is_hogex);
        EXPECT_EQ(summary.id, mature.hash);
        EXPECT_TRUE(summary.is_coinbase);
        EXPECT_EQ(summary.credit, 50 * COIN);
        EXPECT_EQ(summary.debit, 0);
        ASSERT_EQ(summary.outputs.size(), summary.tx->vout.size());
        EXPECT_EQ(summary.output_ownership[0], Ownership::SPENDABLE);
        EXPECT_EQ(summary.output_address_ownership[0], Ownership::SPENDABLE);
        // A coinbase has a single input that refers to no earlier output, so it belongs to nobody.
        EXPECT_EQ(summary.input_ownership, std::vector<Ownership>{Ownership::NO});

        // A txid the wallet does not hold: the empty summary, nothing
        // touched.
        interfaces::WalletTxState untouched;
        untouched.depth = 77;
        interfaces::WalletOrderForm kept{{"a", "b"}};
        in_mempool = true;
        blocks = -5;
        const interfaces::WalletTxSummary empty =
            w.txDetails(uint256S("ab"), untouched, kept, in_mempool, blocks);
        EXPECT_FALSE(empty.tx);
        EXPECT_TRUE(empty.id.IsNull());
        EXPECT_TRUE(empty.outputs.empty() && empty.inputs.empty() && empty.value_map.empty());
        EXPECT_EQ(empty.credit + empty.debit + empty.fee + empty.change + empty.time, 0);
        EXPECT_EQ(untouched.depth, 77);
        EXPECT_EQ(kept.size(), 1u);
        EXPECT_TRUE(in_mempool);
        EXPECT_EQ(blocks, -5);
    });
}

// The summaries of transactions that are unusual in one way each.

// The window's pass over a run of tips leaves every record as a fresh read
// of the wallet would: immature coinbases maturing, a spend confirming from
// the pool to Confirmed, a time-locked transaction open then final, an
// abandoned one, and settled confirmed records that only take their depth.
TEST(WalletInterface, StatusPassOverTipsEqualsFreshRecords) {
    OnMinedWallet([](Mined& m) {
        interfaces::Wallet& w = m.wallet;
        const CTransactionRef spend = Build(m, Foreign(3), COIN);
        EXPECT_EQ(w.commitBuiltTransaction(spend, {}, {}, {}).status,
                  CommitResult::Status::Committed);
        // Off for both of the following commits, so neither reaches the pool: the first is to be
        // abandoned, and the second must stay a wallet record while its lock time passes.
        m.cw.m_broadcast_enabled = false;
        const CTransactionRef unsent = Build(m, Foreign(4), COIN);
        w.commitBuiltTransaction(unsent, {}, {}, {});
        ASSERT_TRUE(w.abandonTx(unsent->GetHash()));
        // Open for blocks: a lock height a few blocks ahead, inputs not final.
        CMutableTransaction locked_mtx(*Build(m, Foreign(5), COIN, AtRate(10000), false));
        // The lock height is 110 + 4 = 114. The loop below looks at tips 110 to 118, so the
        // transaction is seen both while the lock holds and after it has passed.
        locked_mtx.nLockTime = static_cast<uint32_t>(*m.node.Chain().TipHeight() + 4);
        // A lock time is ignored when every input carries the final sequence number, so each is
        // set one below it.
        for (CTxIn& in : locked_mtx.vin) in.nSequence = CTxIn::SEQUENCE_FINAL - 1;
        const CTransactionRef locked_tx = MakeTransactionRef(std::move(locked_mtx));
        w.commitBuiltTransaction(locked_tx, {}, {}, {});
        m.cw.m_broadcast_enabled = true;
        m.Sync();
        // The wallet's own threads may hold its lock for a moment: tried
        // again as the window does.
        const auto retried = [](const std::function<bool()>& attempt) {
            // At most 1000 tries with 5 ms between them, about 5 s. The attempt must be one that
            // can still turn true: updateTxRecordStatus also returns false for a record already up
            // to date, so below it is given freshly read ones.
            for (int i = 0; i < 1000; ++i) {
                if (attempt()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        };

        std::vector<TxRecord> kept = w.allWalletTxRecords();
        // The pointers lead into kept, which must not grow or be reassigned while they are in use.
        std::vector<TxRecord*> pointers;
        for (TxRecord& record : kept) pointers.push_back(&record);
        EXPECT_FALSE(w.updateTxRecordStatuses(pointers, uint256())) << "null tip";
        std::set<TxRecordState> seen;
        for (int tip = 0; tip < 9; ++tip) {
            SCOPED_TRACE(tip);
            ASSERT_TRUE(retried([&] { return w.updateTxRecordStatuses(pointers, m.Tip()); }));
            // Read after the pass, at the same tip. The comparison goes by index and so relies on
            // both readings listing the records in the same order.
            std::vector<TxRecord> fresh = w.allWalletTxRecords();
            ASSERT_EQ(fresh.size(), kept.size());
            for (size_t i = 0; i < fresh.size(); ++i) {
                ASSERT_TRUE(retried([&] { return w.updateTxRecordStatus(fresh[i], m.Tip()); }));
                const TxRecordStatus& a = kept[i].m_status;
                const TxRecordStatus& b = fresh[i].m_status;
                SCOPED_TRACE(b.sort_key);
                EXPECT_EQ(a.state, b.state);
                EXPECT_EQ(a.depth, b.depth);
                EXPECT_EQ(a.counts_for_balance, b.counts_for_balance);
                EXPECT_EQ(a.sort_key, b.sort_key);
                EXPECT_EQ(a.cur_block_hash, b.cur_block_hash);
                EXPECT_FALSE(a.needs_update);
                // The countdown fields are compared just in the states that use them; for other
                // states the test claims nothing about them.
                if (b.state == TxRecordState::Immature) {
                    EXPECT_EQ(a.matures_in, b.matures_in);
                }
                if (b.state == TxRecordState::OpenForBlocks) {
                    EXPECT_EQ(a.open_for, b.open_for);
                }
                seen.insert(b.state);
            }
            // A second pass at the same tip changes nothing.
            const std::vector<TxRecord> before = kept;
            // At a tip already seen the pass answers true, unlike updateTxRecordStatus for a
            // single record, which answers false there. With a valid tip, a false from the pass is
            // therefore a reason to try again.
            ASSERT_TRUE(retried([&] { return w.updateTxRecordStatuses(pointers, m.Tip()); }));
            for (size_t i = 0; i < kept.size(); ++i)
                EXPECT_EQ(kept[i].m_status.sort_key, before[i].m_status.sort_key);
            // One block per round takes the payment from depth 0 in round 0 to depth 8 in round 8,
            // and each block lets one more coinbase mature.
            MineElsewhere(m.node, 1);
            m.Sync();
        }
        // Without this check the comparisons above could pass on records that never reached some
        // of the states.
        for (TxRecordState state :
             {TxRecordState::Confirmed, TxRecordState::Confirming, TxRecordState::Immature,
              TxRecordState::Unconfirmed, TxRecordState::Abandoned, TxRecordState::OpenForBlocks}) {
            EXPECT_EQ(seen.count(state), 1u) << static_cast<int>(state);
        }

        // While another thread holds the wallet's lock the pass changes
        // nothing and says so.
        const auto mined = std::find_if(kept.begin(), kept.end(), [](const TxRecord& r) {
            return r.m_type == TxRecordType::Generated;
        });
        ASSERT_NE(mined, kept.end());
        ASSERT_TRUE(retried([&] { return w.updateTxRecordStatuses(pointers, m.Tip()); }));
        // Read right after a pass at the current tip, so the single block mined next accounts for
        // the depth + 1 expected at the end.
        const int64_t depth = mined->m_status.depth;
        MineElsewhere(m.node, 1);
        m.Sync();
        {
            WalletLockHeld held(m.cw);
            EXPECT_FALSE(w.updateTxRecordStatuses(pointers, m.Tip()));
            EXPECT_EQ(mined->m_status.depth, depth);
        }
        ASSERT_TRUE(retried([&] { return w.updateTxRecordStatuses(pointers, m.Tip()); }));
        EXPECT_EQ(mined->m_status.depth, depth + 1);
    });
}
TEST(WalletInterface, SummariesOfUnusualTransactions) {
    OnMinedWallet([](Mined& m) {
        interfaces::Wallet& w = m.wallet;
        const CScript own = DestinationToOutputScript(m.coinbase_dest);
        const CScript foreign = DestinationToOutputScript(Foreign(1));
        const CScript pegin_script = PegInOutputScript(mw::Hash());

        StealthAddress mweb_address;
        ASSERT_TRUE(w.mwebStealthAddress(mweb_address));
        // A coin in the store whose address cannot be derived, and one
        // with its address.
        mw::Coin underivable;
        // The id is made up and differs from coin to coin, since the wallet finds a coin by it.
        // The amounts 7 and 9 tell the coins apart in the checks.
        underivable.output_id = mw::Hash(std::vector<uint8_t>(32, 0x11));
        underivable.amount = 7;
        underivable.address_index = mw::AddressIndex::Unknown;
        // Starts as a copy of the coin before, so the id, the amount, the address and its index
        // all have to be replaced. Index 1 is the one that mwebStealthAddress answers with.
        mw::Coin addressed = underivable;
        addressed.output_id = mw::Hash(std::vector<uint8_t>(32, 0x22));
        addressed.amount = 9;
        addressed.address = mweb_address;
        addressed.address_index = 1;
        mw::Coin spent_coin = addressed;
        spent_coin.output_id = mw::Hash(std::vector<uint8_t>(32, 0x33));
        // The coins go straight into the MWEB wallet's store without a transaction. The records
        // that refer to them are added in the loop over the cases.
        m.cw.m_mweb_wallet->SaveCoins({underivable, addressed, spent_coin});

        const PegOutCoin own_pegout(3 * COIN, std::vector<uint8_t>(own.begin(), own.end()));
        const PegOutCoin foreign_pegout(COIN, std::vector<uint8_t>(foreign.begin(), foreign.end()));
        // One kernel carries both peg-outs, the wallet's own first. The ownership list checked
        // near the end has the same order.
        const Kernel pegout_kernel =
            CreateSignedKernel(BlindingFactor(RandomSecretBytes()), std::nullopt, 1000,
                               std::nullopt, {own_pegout, foreign_pegout}, std::nullopt);
        const mw::Transaction::CPtr pegout_body = MakeMwebTransaction(
            BlindingFactor(RandomSecretBytes()), BlindingFactor(), {}, {}, {pegout_kernel});

        // The defaults describe a plain transaction without anything to report, so a row sets what
        // makes it unusual and what the summary should then hold.
        struct Case {
            std::string name;
            CMutableTransaction tx{};
            std::optional<MwebTxInfo> info{};
            bool coinbase{false};
            std::vector<CAmount> output_amounts{};
            std::vector<Ownership> output_ownership{};
            size_t inputs{0};
            size_t pegouts{0};
            bool id_is_info{false};
            bool last_address_empty{false};
        };
        std::vector<Case> cases;
        {
            Case c{"no inputs"};
            // No input is added, so the summary's input lists must be empty, and the lack of
            // inputs must not make it a coinbase.
            c.tx.vout.emplace_back(2 * COIN, own);
            c.output_amounts = {2 * COIN};
            c.output_ownership = {Ownership::SPENDABLE};
            cases.push_back(c);
        }
        {
            Case c{"zero hash, index 0"};
            // A null hash alone does not make a coinbase: the input must also carry the highest
            // index, 0xffffffff. With index 0 it counts as an ordinary input.
            c.tx.vin.emplace_back(COutPoint(uint256(), 0));
            c.tx.vout.emplace_back(2 * COIN, own);
            c.output_amounts = {2 * COIN};
            c.output_ownership = {Ownership::SPENDABLE};
            c.inputs = 1;
            cases.push_back(c);
        }
        {
            Case c{"peg-in between"};
            c.tx.vin.emplace_back(COutPoint(uint256S("a1"), 0));
            c.tx.vout.emplace_back(COIN, foreign);
            // The peg-in output is left out of the summary, so two of the three outputs remain, 1
            // and 2 COIN. It stands in the middle to show that the amounts and owners after it
            // still line up.
            c.tx.vout.emplace_back(4 * COIN, pegin_script);
            c.tx.vout.emplace_back(2 * COIN, own);
            c.output_amounts = {COIN, 2 * COIN};
            c.output_ownership = {Ownership::NO, Ownership::SPENDABLE};
            c.inputs = 1;
            cases.push_back(c);
        }
        {
            Case c{"peg-outs"};
            c.tx.vin.emplace_back(COutPoint(uint256S("a2"), 0));
            c.tx.vout.emplace_back(2 * COIN, own);
            c.tx.m_mwebTx = pegout_body;
            c.output_amounts = {2 * COIN};
            c.output_ownership = {Ownership::SPENDABLE};
            c.inputs = 1;
            // Peg-outs are listed apart and do not add to the outputs, which stay at one.
            c.pegouts = 2;
            cases.push_back(c);
        }
        {
            Case c{"received coin only"};
            // The record consists of the coin alone: its transaction has no inputs and no outputs,
            // and its id comes from the coin.
            c.info = MwebTxInfo::FromReceivedCoin(addressed);
            c.output_amounts = {9};
            c.output_ownership = {Ownership::SPENDABLE};
            c.id_is_info = true;
            cases.push_back(c);
        }
        {
            Case c{"received coin without address"};
            c.info = MwebTxInfo::FromReceivedCoin(underivable);
            c.output_amounts = {7};
            // The amount is known, but without an address the output is not attributed to the
            // wallet.
            c.output_ownership = {Ownership::NO};
            c.id_is_info = true;
            c.last_address_empty = true;
            cases.push_back(c);
        }
        {
            Case c{"spent coin only"};
            c.info = MwebTxInfo::FromSpentInput(spent_coin.output_id);
            c.inputs = 1;
            c.id_is_info = true;
            cases.push_back(c);
        }

        uint32_t distinct = 0;
        for (Case& c : cases) {
            // The rows that hold just an MWEB coin have neither inputs nor outputs, so their
            // transactions would otherwise hash alike. c is a reference, so the number stays in
            // the row and the later lookup by CTransaction(c.tx) finds the same txid.
            c.tx.nLockTime = ++distinct;
            const CTransactionRef tx = MakeTransactionRef(c.tx);
            const CWalletTx* wtx =
                m.cw.AddToWallet(tx, c.info, ChainPosition::Unconfirmed(), nullptr);
            ASSERT_TRUE(wtx) << c.name;
            // For the rows with an info this is the id of that info, for the others the hash of
            // the transaction.
            const uint256 id = wtx->GetHash();
            const TxDetails details = DetailsOf(w, id);
            const interfaces::WalletTxSummary& s = details.summary;
            // The largest 32-bit int is what a record in no block reports as its height.
            EXPECT_EQ(details.state.block_height, 2147483647) << c.name;
            EXPECT_EQ(details.state.is_coinbase, c.coinbase) << c.name;
            EXPECT_EQ(s.is_coinbase, c.coinbase) << c.name;
            EXPECT_EQ(s.id, id) << c.name;
            if (c.id_is_info) {
                EXPECT_EQ(s.id, MwebHashToUint256(c.info->id)) << c.name;
            }
            ASSERT_EQ(s.outputs.size(), c.output_amounts.size()) << c.name;
            EXPECT_EQ(s.output_ownership, c.output_ownership) << c.name;
            EXPECT_EQ(s.output_address_ownership.size(), s.outputs.size()) << c.name;
            for (size_t i = 0; i < s.outputs.size(); ++i) {
                EXPECT_EQ(s.outputs[i].amount, c.output_amounts[i]) << c.name << " " << i;
                // In a row marked last_address_empty the final output, and no other, must lack an
                // address.
                const bool empty = c.last_address_empty && i + 1 == s.outputs.size();
                EXPECT_EQ(s.outputs[i].address.IsEmpty(), empty) << c.name << " " << i;
            }
            EXPECT_EQ(s.inputs.size(), c.inputs) << c.name;
            EXPECT_EQ(s.input_ownership.size(), c.inputs) << c.name;
            EXPECT_EQ(s.pegouts.size(), c.pegouts) << c.name;
            EXPECT_EQ(s.pegout_ownership.size(), c.pegouts) << c.name;
        }
        // The received coin is the last output, with its stealth address;
        // the spent coin the last input.
        const interfaces::WalletTxSummary received =
            DetailsOf(w, MwebHashToUint256(addressed.output_id)).summary;
        ASSERT_EQ(received.outputs.size(), 1u);
        EXPECT_TRUE(received.outputs[0].output.IsMWEB());
        EXPECT_EQ(received.outputs[0].address, ScriptOrStealth(mweb_address));
        // The received coin was found under its own id, but a spend is found under the id that
        // SpentInputRecordId makes from it, so the two kinds of record do not share a key.
        const interfaces::WalletTxSummary spent =
            DetailsOf(w, MwebHashToUint256(SpentInputRecordId(spent_coin.output_id))).summary;
        ASSERT_EQ(spent.inputs.size(), 1u);
        EXPECT_TRUE(spent.inputs[0].IsMWEB());
        EXPECT_EQ(spent.inputs[0].AsMwebHash(), spent_coin.output_id);
        EXPECT_EQ(spent.input_ownership, std::vector<Ownership>{Ownership::SPENDABLE});
        // The peg-outs: the wallet's script is its own.
        for (const Case& c : cases) {
            if (c.pegouts == 0) continue;
            const interfaces::WalletTxSummary s =
                DetailsOf(w, CTransaction(c.tx).GetHash()).summary;
            EXPECT_EQ(s.pegout_ownership,
                      (std::vector<Ownership>{Ownership::SPENDABLE, Ownership::NO}));
        }

        // The coins as coin control describes them.
        const std::vector<WalletOutputInfo> infos =
            w.coinsForOutputs({underivable.output_id, addressed.output_id, spent_coin.output_id});
        // The first coin shows that a missing address does not hide the amount. The third is in
        // the store but was recorded as an input, so it gets the default record with depth -1.
        ASSERT_EQ(infos.size(), 3u);
        EXPECT_EQ(infos[0].amount, 7);
        EXPECT_TRUE(infos[0].address.IsEmpty());
        EXPECT_EQ(infos[1].amount, 9);
        EXPECT_EQ(infos[1].address, ScriptOrStealth(mweb_address));
        EXPECT_FALSE(infos[1].output.m_txout);
        EXPECT_EQ(infos[2].depth, -1) << "no record has it as an output";
        mw::Coin found;
        EXPECT_TRUE(w.findMwebCoin(underivable.output_id, found));
        EXPECT_EQ(found.amount, 7u);
    });
}

// A wallet that has not processed a block yet counts from height 0.
TEST(WalletInterface, BeforeTheFirstBlockDetailsAndBalancesCountFromZero) {
    OnMinedWallet([](Mined& m) {
        ScratchDir files;
        auto fresh = std::make_shared<CWallet>(
            &m.node.Chain(), "fresh",
            OpenWalletDatabase(files.Path(), DatabaseFormatKind::FORMAT_SQLITE, false));
        // The premise of the test: -1 marks a wallet that has processed no block. The door must
        // turn this into a block count of 0 and not pass the -1 on.
        ASSERT_EQ(WITH_LOCK(fresh->cs_wallet, fresh->m_last_block_processed_height), -1);
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(uint256S("a3"), 0));
        mtx.vout.emplace_back(COIN, DestinationToOutputScript(Foreign(1)));
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        ASSERT_TRUE(fresh->AddToWallet(tx, std::nullopt, ChainPosition::Unconfirmed()));
        std::unique_ptr<interfaces::Wallet> w = MakeWalletInterface(fresh);
        const TxDetails details = DetailsOf(*w, tx->GetHash());
        EXPECT_EQ(details.summary.id, tx->GetHash());
        EXPECT_EQ(details.block_count, 0);
        EXPECT_EQ(details.state.depth, 0);
        interfaces::WalletBalances balances;
        // Stale values that the call has to replace: success on such a wallet means zeros and a
        // null hash, not arguments left alone.
        balances.trusted = 5;
        uint256 hash = uint256S("ff");
        EXPECT_TRUE(w->tryBalanceSummary(balances, hash));
        EXPECT_TRUE(hash.IsNull());
        EXPECT_EQ(balances, interfaces::WalletBalances());
    });
}

// ===== balances ============================================================

TEST(WalletInterface, BalancesAndFees) {
    OnMinedWallet([](Mined& m) {
        interfaces::Wallet& w = m.wallet;
        interfaces::WalletBalances expected;
        // Ten mature coinbases of 50 make 500 COIN, and the other 100 make 5000 COIN immature.
        expected.trusted = 10 * 50 * COIN;
        expected.immature = (MINED - 10) * 50 * COIN;
        EXPECT_EQ(w.balanceSummary(), expected);
        EXPECT_EQ(w.spendableBalance(), expected.trusted);
        interfaces::WalletBalances polled;
        uint256 hash;
        ASSERT_TRUE(w.tryBalanceSummary(polled, hash));
        EXPECT_EQ(polled, expected);
        EXPECT_EQ(hash, m.Tip());

        // Busy: false at once, nothing touched.
        {
            WalletLockHeld held(m.cw);
            interfaces::WalletBalances untouched;
            untouched.trusted = 123;
            uint256 kept = uint256S("77");
            EXPECT_FALSE(w.tryBalanceSummary(untouched, kept));
            EXPECT_EQ(untouched.trusted, 123);
            EXPECT_EQ(kept, uint256S("77"));
        }

        // An unconfirmed payment from outside is pending; a watched
        // script's coinbase is watch-only immature.
        const CTxDestination watched = Foreign(5);
        ASSERT_TRUE(m.cw.ImportScriptPubKeyList(
            "", {ScriptOrStealth(DestinationToOutputScript(watched))}, false, false, 0));
        MineTo(m.node, watched, 1);
        m.Sync();
        // Tip 111 brings the coinbase of block 11 to depth 101, so trusted becomes 550 and
        // immature 4950 COIN. The new coinbase went to the watched script and shows up under
        // watch_immature instead.
        expected.trusted += 50 * COIN;  // one more coinbase matured
        expected.immature -= 50 * COIN;
        expected.has_watch_only = true;
        expected.watch_immature = 50 * COIN;
        EXPECT_EQ(w.balanceSummary(), expected);

        // Available under coin control: everything, or only what is
        // selected.
        CoinControlSettings coin_control;
        EXPECT_EQ(w.availableBalanceFor(coin_control), expected.trusted);
        // With no further inputs allowed, the available balance is the one selected coinbase of 50
        // COIN and not the full 550.
        coin_control.add_inputs = false;
        coin_control.Select(Coinbase(m, 1));
        EXPECT_EQ(w.availableBalanceFor(coin_control), 50 * COIN);

        // Fees and settings.
        EXPECT_EQ(w.requiredFee(1000, 0), RequiredFeeForSize(m.cw, 1000, 0));
        EXPECT_EQ(w.requiredFee(1000, 0), 10000);
        int target = -1, reason = -1;
        // The chosen rate gives 30000 for this size, above the required 10000, so it stands and
        // the reason names it. The last two arguments may be null when the caller does not need
        // them.
        EXPECT_EQ(w.minimumFee(1000, 0, AtRate(30000), &target, &reason), 30000);
        EXPECT_EQ(reason, static_cast<int>(FeeReasonCode::PayTxFee));
        EXPECT_EQ(w.minimumFee(1000, 0, AtRate(30000), nullptr, nullptr), 30000);
        CoinControlSettings by_target;
        by_target.confirm_target = 3;
        target = -1;
        // No estimates on a fresh chain: the fallback rate.
        EXPECT_EQ(w.minimumFee(1000, 0, by_target, &target, &reason), 200000);
        EXPECT_EQ(reason, static_cast<int>(FeeReasonCode::Fallback));
        EXPECT_EQ(w.confirmTarget(), 6u);
        EXPECT_EQ(w.maxTxFeeSetting(), 10000000);
    });
}

// ===== handlers ============================================================

TEST(WalletInterface, HandlersForwardEverySignalUntilDisconnected) {
    OnMinedWallet([](Mined& m) {
        // Declared before the handlers and so destroyed after them, since their callbacks write to
        // it by reference.
        std::vector<std::string> heard;
        std::vector<std::unique_ptr<interfaces::Handler>> handlers;
        {
            // Handlers outlive the object that made them.
            std::unique_ptr<interfaces::Wallet> w = MakeWalletInterface(FindLoadedWallet("w"));
            handlers.push_back(w->handleUnloadRequest([&] { heard.push_back("unload"); }));
            handlers.push_back(w->handleProgressUpdate([&](const std::string& title, int percent) {
                heard.push_back("progress " + title + " " + std::to_string(percent));
            }));
            handlers.push_back(w->handleStatusChanged([&] { heard.push_back("status"); }));
            handlers.push_back(w->handleAddressBookChanged(
                [&](const CTxDestination& dest, const std::string& label, bool is_mine,
                    const std::string& purpose, ChangeType status) {
                    heard.push_back("book " + DestinationToAddressText(dest) + " " + label + " " +
                                    (is_mine ? "mine " : "not mine ") + purpose + " " +
                                    std::to_string(static_cast<int>(status)));
                }));
            handlers.push_back(
                w->handleTransactionChanged([&](const uint256& txid, ChangeType status) {
                    heard.push_back("tx " + txid.ToHex() + " " +
                                    std::to_string(static_cast<int>(status)));
                }));
            handlers.push_back(w->handleWatchOnlyToggle(
                [&](bool has) { heard.push_back(std::string("watch ") + (has ? "on" : "off")); }));
            handlers.push_back(
                w->handleAddressAvailabilityChanged([&] { heard.push_back("availability"); }));
        }
        interfaces::Wallet& w = m.wallet;
        const CTxDestination alice = Foreign(1);
        ASSERT_TRUE(w.storeAddressBookEntry(alice, "alice", "send"));
        ASSERT_TRUE(m.cw.ImportScriptPubKeyList(
            "", {ScriptOrStealth(DestinationToOutputScript(Foreign(2)))}, false, false, 0));
        const CTransactionRef tx = Build(m, Foreign(3), COIN);
        ASSERT_EQ(w.commitBuiltTransaction(tx, {}, {}, {}).status, CommitResult::Status::Committed);
        ASSERT_TRUE(w.encryptWithPassphrase(PassphraseOf("p")));
        // These three signals are raised by hand on the wallet, so the test needs no rescan and no
        // unload to hear them.
        m.cw.NotifyProgressUpdate("Rescanning...", 40);
        m.cw.NotifyAddressAvailabilityChanged();
        m.cw.NotifyUnload();

        // A search and not a comparison of the whole list, since the commands above may raise
        // further signals in between. The position is checked for unload alone, which was raised
        // last.
        const auto has = [&](const std::string& line) {
            return std::find(heard.begin(), heard.end(), line) != heard.end();
        };
        // The 0 at the end is the ChangeType of a new entry; the same number closes the line of
        // the new transaction below.
        EXPECT_TRUE(has("book " + DestinationToAddressText(alice) + " alice not mine send 0"));
        EXPECT_TRUE(has("watch on"));
        EXPECT_TRUE(has("tx " + tx->GetHash().ToHex() + " 0"));
        EXPECT_TRUE(has("status"));
        EXPECT_TRUE(has("progress Rescanning... 40"));
        EXPECT_TRUE(has("availability"));
        EXPECT_EQ(heard.back(), "unload");

        // A later slot runs after the earlier ones.
        std::unique_ptr<interfaces::Handler> later =
            w.handleUnloadRequest([&] { heard.push_back("later"); });
        heard.clear();
        m.cw.NotifyUnload();
        EXPECT_EQ(heard, (std::vector<std::string>{"unload", "later"}));
        later->Disconnect();

        // Two ways to stop listening: the first handler is disconnected but kept, the others are
        // destroyed. Neither kind may be heard when the signals are raised again.
        handlers[0]->Disconnect();
        handlers.erase(handlers.begin() + 1, handlers.end());
        heard.clear();
        m.cw.NotifyUnload();
        m.cw.NotifyProgressUpdate("x", 1);
        // Changing the label is a real change to the book, so a handler still connected would hear
        // it.
        ASSERT_TRUE(w.storeAddressBookEntry(alice, "bob", "send"));
        EXPECT_TRUE(heard.empty());
    });
}

// ===== the GUI's questions beside the console's changes ====================

// The GUI asks its questions on its own thread while commands change what
// they read: settxfee the pay rate, sethdseed the active chain,
// encryptwallet the master keys. Each answer is read under the wallet's or
// the key manager's lock, or from an atomic (ThreadSanitizer reports the
// reads otherwise).
TEST(WalletInterface, QuestionsBesideCommandsThatChangeTheirAnswers) {
    OnNewWallet(
        {"-keypool=5"}, [](InProcessNode& node, interfaces::WalletClient&, interfaces::Wallet& w) {
            // Both values are used by the two threads at once, hence atomic.
            std::atomic<bool> done{false};
            std::atomic<int> rounds{0};
            std::thread gui([&] {
                // At least a few rounds, also should the commands end first.
                while (!done || rounds < 3) {
                    (void)w.minimumFee(250, 0, CoinControlSettings(), nullptr, nullptr);
                    (void)w.allKeysHD();
                    (void)w.hasEncryption();
                    (void)w.lockedNow();
                    (void)w.holdsWatchOnly();
                    (void)w.hasLegacyKeyManager();
                    ++rounds;
                }
            });
            // Runs a console command on this thread while the other one keeps asking. The
            // parameters are given as JSON text, and the last argument is the endpoint that
            // selects the wallet "w".
            const auto call = [&](const std::string& method, const std::string& params) {
                UniValue values;
                values.read(params);
                return node.Node().ExecuteRpcCommand(method, values, "/wallet/w");
            };
            EXPECT_TRUE(call("settxfee", "[0.0002]").get_bool());
            EXPECT_TRUE(call("sethdseed", "[]").isNull());
            EXPECT_TRUE(call("settxfee", "[0.0003]").get_bool());
            // The last of the commands, because it leaves the wallet locked and sethdseed needs it
            // unlocked.
            call("encryptwallet", "[\"pass\"]");
            // Set before the join, or the loop in the other thread would not end.
            done = true;
            gui.join();
            EXPECT_TRUE(w.hasEncryption());
            EXPECT_TRUE(w.lockedNow());
            EXPECT_TRUE(w.allKeysHD());
            // The second settxfee stands and outlives the encryption: 0.0003 COIN per 1000 bytes
            // is 30000 of the smallest unit.
            EXPECT_EQ(w.minimumFee(1000, 0, CoinControlSettings(), nullptr, nullptr), 30000);
        });
}

}  // namespace
