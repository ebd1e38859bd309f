// Sends through the GUI's door to a wallet between two regtest nodes, each
// in a child process of its own and connected over loopback: node A's
// wallet pays node B's bech32 address and then B's MWEB address through
// buildTransaction and commitBuiltTransaction; each payment reaches B's
// wallet from B's pool, is mined by A and is seen confirmed by both. And
// the resend of a wallet on a node under mock time: the first only
// schedules, then a record received 300 s before the last tip update is
// sent again and one of 299 s is not.
#include <cwallet/cwallet_node.h>
#include <cwallet/wallet_interface_util.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <net/connman_test_util.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/load.h>
#include <wallet/txassembler.h>

#include <fstream>
#include <sstream>

namespace {

using namespace cwallettest;
using interfaces::CommitResult;

// A single wait for a note, a chain height or a wallet depth lasts at most 90 s. A child has 240 s
// in all before its alarm, so one wait that runs out is still reported by name, while three full
// ones in a row (270 s) would end in a kill.
constexpr int WAIT_MS = 90000;

// A note from one child to the other: written whole, then renamed.
void Post(const fs::path& dir, const std::string& name, const std::string& text) {
    const fs::path tmp = dir / (name + ".tmp");
    {
        // The inner scope closes and so flushes the stream before the rename. Await looks for the
        // final name, so it does not open a note that is still being written.
        std::ofstream out(fs::PathToString(tmp));
        out << text;
    }
    fs::rename(tmp, dir / name);
}
std::string Await(const fs::path& dir, const std::string& name) {
    // A wait that runs out marks the test failed but does not return: the file then fails to open
    // and the result is an empty string. Notes such as b.pending1 are empty on purpose and count
    // by their existence alone.
    EXPECT_TRUE(testlib::WaitUntil([&] { return fs::exists(dir / name); }, WAIT_MS))
        << "no note " << name;
    std::ifstream in(fs::PathToString(dir / name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs both bodies at once, each in a child of its own; fails when either
// failed, died or outlived its alarm.
void RunSideBySide(const std::function<void()>& a, const std::function<void()>& b) {
    // Text still buffered here would be copied into both children and printed again by the flush
    // at the end of each.
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<pid_t> pids;
    for (const std::function<void()>* body : {&a, &b}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0) << "fork failed";
        if (pid == 0) {
            // The waitpid below has no time limit, so the alarm is what bounds a stuck child.
            // SIGALRM ends the process, and the parent reports it as killed by a signal.
            alarm(240);
            try {
                (*body)();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the child threw: " << e.what();
            }
            std::fflush(stdout);
            std::fflush(stderr);
            // A failure recorded in the child stays in the child's memory, so the exit status has
            // to carry it to the parent. _exit skips the exit handlers and static destructors
            // inherited from the parent, and the stdio flush with them, hence the flushes above.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        // A signal to the parent can interrupt the wait. Without the retry, status would still be
        // 0 and read as a clean exit.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
                                    : "child exit status " + std::to_string(WEXITSTATUS(status)));
    }
}

std::unique_ptr<interfaces::Wallet> NewWallet(InProcessNode& node, const std::string& name) {
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::unique_ptr<interfaces::Wallet> wallet =
        node.Node().WalletClientRef().createNewWallet(name, {}, 0, error, warnings);
    EXPECT_TRUE(wallet) << error.m_original;
    return wallet;
}

// The record's depth; -100 without a record.
int DepthOf(interfaces::Wallet& wallet, const uint256& txid) {
    const TxDetails details = DetailsOf(wallet, txid);
    // The value -100 matches neither depth the test looks for, 0 in the pool and 1 in the newest
    // block. With 0 here, B would take a payment it has not heard of for a pending one.
    return details.summary.tx ? details.state.depth : -100;
}

// The notes fix the order: b.port, a.height, b.addresses, then per round a.sent, b.pending and
// b.confirmed, with a.done at the end. A note that is dropped or moved leaves its reader waiting
// until the limit.
TEST(WalletInterfaceSend, BetweenTwoNodesToBech32ThenMweb) {
    ScratchDir dir;
    const fs::path notes = dir.Path() / "notes";
    fs::create_directories(notes);
    fs::create_directories(dir.Path() / "a");
    fs::create_directories(dir.Path() / "b");
    constexpr CAmount TO_BECH32 = 5 * COIN;
    constexpr CAmount TO_MWEB = 3 * COIN;

    const auto node_a = [&] {
        const std::string port = Await(notes, "b.port");
        InProcessNode node(dir.Path() / "a", {"-keypool=20", "-addnode=127.0.0.1:" + port});
        ASSERT_TRUE(node.Start());
        std::unique_ptr<interfaces::Wallet> wallet = NewWallet(node, "a");
        ASSERT_TRUE(wallet);
        CTxDestination own;
        std::string error;
        ASSERT_TRUE(wallet->newReceiveDestination(OutputType::BECH32, "", own, error)) << error;
        // Block 1's coinbase has depth 101 after these blocks and can be spent. The remaining
        // blocks pay someone else and bring the tip to 101 + (MWEB_HEIGHT + 2 - 101) = MWEB_HEIGHT
        // + 2, the height posted for B.
        MineTo(node, own, 101);
        MineElsewhere(node, MWEB_HEIGHT + 2 - 101);
        Sync(node, *wallet);
        Post(notes, "a.height", std::to_string(MWEB_HEIGHT + 2));

        std::istringstream addresses(Await(notes, "b.addresses"));
        std::string bech32_text, mweb_text;
        addresses >> bech32_text >> mweb_text;
        const CTxDestination bech32 = AddressTextToDestination(bech32_text);
        const CTxDestination mweb = AddressTextToDestination(mweb_text);
        ASSERT_TRUE(std::holds_alternative<WitnessV0KeyHash>(bech32)) << bech32_text;
        ASSERT_TRUE(std::holds_alternative<StealthAddress>(mweb)) << mweb_text;

        int round = 0;
        // B's loop holds the same amounts in the same order, and the tags 1 and 2 tie the rounds
        // together. The amounts differ, so B can tell the two coins apart by amount.
        for (const auto& [to, amount] : {std::pair{bech32, TO_BECH32}, std::pair{mweb, TO_MWEB}}) {
            ++round;
            const std::string tag = std::to_string(round);
            CoinControlSettings coin_control;
            coin_control.fee_rate = FeeRate(10000);
            int change_position = -1;
            CAmount fee = 0;
            bilingual_str error;
            const CTransactionRef tx = wallet->buildTransaction(
                {TxRecipient{ScriptOrStealth::FromDestination(to), amount, false}}, coin_control,
                true, change_position, fee, error);
            ASSERT_TRUE(tx) << error.m_original;
            const CommitResult result = wallet->commitBuiltTransaction(tx, {}, {}, {});
            ASSERT_EQ(result.status, CommitResult::Status::Committed) << result.text.m_original;
            if (std::holds_alternative<StealthAddress>(to)) {
                // The build's record of what it paid B is the wallet's now.
                ASSERT_TRUE(tx->m_mwebTx);
                bool recorded = false;
                for (const TxOutputRef& output : tx->ListOutputRefs()) {
                    mw::Coin coin;
                    if (output.IsMWEB() && wallet->findMwebCoin(output.AsMwebHash(), coin)) {
                        // Change may come back as an MWEB coin that the wallet also knows, so
                        // finding a coin proves nothing by itself: its amount must be the one paid
                        // to B.
                        recorded = recorded || static_cast<CAmount>(coin.amount) == amount;
                    }
                }
                EXPECT_TRUE(recorded) << "the paid coin was not recorded";
            }
            Post(notes, "a.sent" + tag, tx->GetHash().ToHex());
            // B has it from its pool before it is mined.
            Await(notes, "b.pending" + tag);
            // Mined any earlier, the block could reach B ahead of the relayed transaction, and B's
            // wait for depth 0 would run out.
            MineElsewhere(node, 1);
            Sync(node, *wallet);
            EXPECT_EQ(DepthOf(*wallet, tx->GetHash()), 1);
            // The next round mines another block, which would lift this payment to depth 2 while B
            // still polls for exactly 1.
            Await(notes, "b.confirmed" + tag);
        }
        Post(notes, "a.done", "");
    };

    const auto node_b = [&] {
        InProcessNode node(dir.Path() / "b", {"-keypool=20"});
        ASSERT_TRUE(node.Start());
        std::unique_ptr<interfaces::Wallet> wallet = NewWallet(node, "b");
        ASSERT_TRUE(wallet);
        CTxDestination bech32, mweb;
        std::string error;
        ASSERT_TRUE(wallet->newReceiveDestination(OutputType::BECH32, "", bech32, error)) << error;
        ASSERT_TRUE(wallet->newReceiveDestination(OutputType::MWEB, "", mweb, error)) << error;
        Post(notes, "b.port", std::to_string(node.Port()));
        const int height = std::stoi(Await(notes, "a.height"));
        ASSERT_TRUE(testlib::WaitUntil(
            [&] { return node.Chain().TipHeight().value_or(0) >= height; }, WAIT_MS));
        // Held back until B has A's chain, since B could not accept a payment that spends a
        // coinbase from a block it lacks.
        Post(notes, "b.addresses",
             DestinationToAddressText(bech32) + " " + DestinationToAddressText(mweb));

        CAmount received = 0;
        for (const auto& [tag, amount] : {std::pair{"1", TO_BECH32}, std::pair{"2", TO_MWEB}}) {
            const uint256 txid = uint256S(Await(notes, std::string("a.sent") + tag));
            ASSERT_TRUE(testlib::WaitUntil(
                [&] {
                    Sync(node, *wallet);
                    return DepthOf(*wallet, txid) == 0;
                },
                WAIT_MS))
                << "not relayed " << tag;
            // In round 2 the first payment is already confirmed, so pending is 3 COIN and not 8,
            // while the trusted sum runs 5, then 8.
            EXPECT_EQ(wallet->balanceSummary().pending, amount) << tag;
            Post(notes, std::string("b.pending") + tag, "");
            ASSERT_TRUE(testlib::WaitUntil(
                [&] {
                    Sync(node, *wallet);
                    return DepthOf(*wallet, txid) == 1;
                },
                WAIT_MS))
                << "not mined " << tag;
            received += amount;
            const interfaces::WalletBalances balances = wallet->balanceSummary();
            EXPECT_EQ(balances.trusted, received) << tag;
            EXPECT_EQ(balances.pending, 0) << tag;
            Post(notes, std::string("b.confirmed") + tag, "");
        }
        // The MWEB coin as coin control lists it: under its stealth
        // address, without a transparent output.
        bool listed = false;
        for (const auto& [dest, coins] : wallet->coinsByAddress()) {
            for (const auto& [ref, info] : coins) {
                if (info.amount != TO_MWEB) continue;
                listed = true;
                EXPECT_TRUE(std::holds_alternative<mw::Hash>(ref));
                EXPECT_FALSE(info.output.m_txout);
                EXPECT_TRUE(info.address.IsStealthAddress());
                EXPECT_TRUE(std::holds_alternative<StealthAddress>(dest));
                EXPECT_EQ(info.depth, 1);
            }
        }
        EXPECT_TRUE(listed);
        Await(notes, "a.done");
    };

    RunSideBySide(node_a, node_b);
}

TEST(WalletInterfaceSend, ResendOnlySchedulesFirstThenSendsRecordsOldEnough) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path(), {"-keypool=20"});
        ASSERT_TRUE(node.Start());
        const int64_t start = SystemTimeSeconds();
        // From here the mock clock stands still at start, so the time bounds below need no slack
        // for how long the test takes.
        node.Node().WalletClientRef().setTestTime(start);
        // Outside the loaded list, so that only this test resends it.
        ChainWallet chain_wallet(&node.Chain(), dir.Path() / "resent",
                                 DatabaseFormatKind::FORMAT_SQLITE, "resent");
        ASSERT_EQ(chain_wallet.Open(), WalletLoadResult::Loaded);
        std::unique_ptr<interfaces::Wallet> wallet = MakeWalletInterface(chain_wallet.shared());
        CWallet& cw = *chain_wallet;
        // 102 blocks leave two coinbases at depth 101 or more, one for each payment below.
        MineTo(node, chain_wallet.NewAddress(), 102);
        chain_wallet.Sync();

        // Two commits the node did not get.
        cw.m_broadcast_enabled = false;
        std::vector<CTransactionRef> txs;
        for (uint8_t i = 0; i < 2; ++i) {
            CoinControlSettings coin_control;
            coin_control.fee_rate = FeeRate(10000);
            int change_position = -1;
            CAmount fee = 0;
            bilingual_str error;
            txs.push_back(wallet->buildTransaction(
                {TxRecipient{ScriptOrStealth(ForeignOutput(0).scriptPubKey), COIN, false}},
                coin_control, true, change_position, fee, error));
            ASSERT_TRUE(txs.back()) << error.m_original;
            ASSERT_EQ(wallet->commitBuiltTransaction(txs.back(), {}, {}, {}).status,
                      CommitResult::Status::NotBroadcast);
        }
        cw.m_broadcast_enabled = true;
        const int64_t tip_update = cw.m_tip_update_time;
        ASSERT_GE(tip_update, start);
        {
            LOCK(cw.cs_wallet);
            // The cut is measured from the tip update, not from the clock. With a tip update at T,
            // the record of T - 300 goes out and that of T - 299 stays, although both are at least
            // 12 hours old by the clock when the second call runs.
            cw.FindWalletTx(txs[0]->GetHash())->m_time_received =
                static_cast<uint32_t>(tip_update - 300);
            cw.FindWalletTx(txs[1]->GetHash())->m_time_received =
                static_cast<uint32_t>(tip_update - 299);
        }

        // Zero means that nothing is scheduled yet. The first call sets a time between 43200 and
        // just under 129600 s ahead and sends nothing, although txs[0] is already old enough.
        ASSERT_EQ(cw.m_next_resend_time, 0);
        cw.ResendWalletTransactions();
        const int64_t next = cw.m_next_resend_time;
        EXPECT_GE(next, start + 12 * 3600);
        EXPECT_LT(next, start + 36 * 3600);
        chain_wallet.Sync();
        EXPECT_FALSE(InNodeMempool(node, txs[0]->GetHash()));
        EXPECT_FALSE(InNodeMempool(node, txs[1]->GetHash()));

        // The clock is put on exactly the scheduled second, so being due includes that moment. No
        // block came in between, so the ages still refer to the same tip update.
        node.Node().WalletClientRef().setTestTime(next);
        cw.ResendWalletTransactions();
        chain_wallet.Sync();
        EXPECT_TRUE(InNodeMempool(node, txs[0]->GetHash()));
        EXPECT_FALSE(InNodeMempool(node, txs[1]->GetHash()));
        EXPECT_GT(cw.m_next_resend_time, next);
        node.Node().WalletClientRef().setTestTime(0);
    });
}

}  // namespace
