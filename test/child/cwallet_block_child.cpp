// A child process of the wallet block-connection crash tests, so that the
// parent can end it with SIGKILL while a wallet connects blocks that pay it
// and look at what a restart finds. The node is the regtest fixture over
// <node_dir>; the wallet a legacy HD wallet in <format> ("bdb" or
// "sqlite") in <wallet_dir>, with key pools of 20.
//
// Usage:
//   cwallet_block_child make <format> <node_dir> <wallet_dir>
//       Mines 120 blocks, makes the wallet at that tip and closes it, then
//       mines a block splitting one coinbase and PAYING_BLOCKS blocks of
//       PAYING_TXS transactions paying the wallet's addresses (of three
//       types), which the closed wallet has not seen. Prints
//       "block <height> <hash>" for the wallet's tip and each block after
//       it, "pays <height> <txid>" for each paying transaction, "address
//       <address>" for each address handed out and "paid <amount>" for
//       their sum.
//   cwallet_block_child connect <format> <node_dir> <wallet_dir> <kill_at>
//       Opens the wallet, whose catch-up connects the blocks it has not
//       seen, storing each as the best block once it has it. Every write,
//       erasure, transaction start and commit the wallet sends to its
//       database is a step, counted from 0; the child kills itself with
//       SIGKILL just before step <kill_at> (-1: never). Prints
//       "connected steps <n>".
//   cwallet_block_child queued <format> <node_dir> <wallet_dir> <kill_at>
//       As connect, but the wallet subscribes at its stored best block and
//       the blocks it has not seen reach it through the node's notification
//       queue, all queued before the first is delivered, so that each
//       block's writes wait for the next one's. The queue asks the wallet to
//       store the best block after the third block from the tip and after
//       the tip. Steps are counted as in connect. Prints "connected steps
//       <n>", then "tx commit <first write step> <commit step> <records>"
//       for each commit that wrote "tx" records, in order.
//   cwallet_block_child check <format> <node_dir> <wallet_dir>
//       Prints what the file holds before any catch-up: "best <hash>" (the
//       stored best block's first hash, if any) and "file <txid>" for each
//       "tx" record; then opens the wallet (its catch-up runs) and prints
//       "wallet <txid> <block height>" for each record (-1 unconfirmed),
//       then "balance <trusted> <pending> <immature>", "new <address>" for
//       each of KEYS_AFTER addresses it then hands out, and "done".
// Exit status 0 when the work ran, 2 for bad arguments, 3 on a failure.
#include <child/cwallet_child.h>
#include <cwallet/chain_wallet.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <lib/regtest_fixture.h>
#include <logging.h>
#include <node/node_context.h>
#include <validationinterface.h>
#include <wallet/kill_child.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int BASE_BLOCKS = 120;
constexpr int PAYING_BLOCKS = 5;
constexpr int PAYING_TXS = 6;
// More than a key pool holds, so that the check hands out keys its own
// top-up made.
constexpr int KEYS_AFTER = 25;
const std::vector<OutputType> ADDRESS_TYPES{OutputType::BECH32, OutputType::LEGACY,
                                            OutputType::P2SH_SEGWIT};

using killchild::FormatOf;
using killchild::StepCounter;

// The fixture over the node's directory and a chain interface over it.
struct Node {
    explicit Node(const std::string& dir) {
        testlib::RegtestFixtureOptions options;
        options.reopen = fs::PathFromString(dir);
        options.args = {{"-vbparams", "mweb:-2:0"}};
        fixture = std::make_unique<testlib::RegtestFixture>(options);
        chain = interfaces::CreateChainInterface(context);
    }
    std::unique_ptr<testlib::RegtestFixture> fixture;
    NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
};

int Make(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir) {
    Node node(node_dir);
    node.fixture->MineBlocks(BASE_BLOCKS);
    node.fixture->SyncSignals();
    std::vector<CScript> scripts;
    {
        cwallettest::ChainWallet wallet(node.chain.get(), fs::PathFromString(wallet_dir), format);
        if (wallet.Open() != WalletLoadResult::Loaded) return 3;
        for (const OutputType type : ADDRESS_TYPES) {
            const CTxDestination dest = wallet.NewAddress(type);
            std::printf("address %s\n", DestinationToAddressText(dest).c_str());
            scripts.push_back(DestinationToOutputScript(dest));
        }
        wallet.Close();
    }
    const auto print_tip = [&node] {
        std::printf("block %d %s\n", node.fixture->Height(),
                    node.fixture->Tip()->GetBlockHash().ToHex().c_str());
    };
    print_tip();
    const CAmount each = (node.fixture->CoinbaseValue(1) - 10000) / (PAYING_BLOCKS * PAYING_TXS);
    const CTransactionRef split = testlib::RegtestFixture::Spend(
        {node.fixture->CoinbaseOutput(1)}, std::vector<CAmount>(PAYING_BLOCKS * PAYING_TXS, each));
    node.fixture->MineBlock(std::vector<CTransactionRef>{split});
    print_tip();
    uint32_t next = 0;
    for (int b = 0; b < PAYING_BLOCKS; ++b) {
        std::vector<CTransactionRef> txs;
        for (int i = 0; i < PAYING_TXS; ++i, ++next) {
            CMutableTransaction tx;
            tx.nVersion = 2;
            tx.vin.emplace_back(COutPoint(split->GetHash(), next));
            tx.vout.emplace_back(each - 1000, scripts[next % scripts.size()]);
            txs.push_back(MakeTransactionRef(std::move(tx)));
        }
        node.fixture->MineBlock(txs);
        print_tip();
        for (const CTransactionRef& tx : txs) {
            std::printf("pays %d %s\n", node.fixture->Height(), tx->GetHash().ToHex().c_str());
        }
    }
    std::printf("paid %lld\n", static_cast<long long>((each - 1000) * PAYING_BLOCKS * PAYING_TXS));
    node.fixture->SyncSignals();
    std::fflush(stdout);
    return 0;
}

int Connect(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir,
            long kill_at) {
    Node node(node_dir);
    StepCounter counter(kill_at);
    cwallettest::ChainWallet wallet(node.chain.get(), fs::PathFromString(wallet_dir), format, "w",
                                    cwalletchild::CountedBy(counter));
    wallet.StoreEachCaughtUpBlock();
    if (wallet.Open(/*must_exist=*/true, /*subscribe=*/false) != WalletLoadResult::Loaded) return 3;
    wallet.Close();
    std::printf("connected steps %ld\n", counter.Steps());
    std::fflush(stdout);
    return 0;
}

// A database counted as CountedBy counts it, which also notes each commit
// that wrote "tx" records: the step of its first such write, its own step
// and how many it wrote.
struct TxCommit {
    long first_write_step{-1};
    long commit_step{-1};
    long records{0};
};
cwallettest::ChainWallet::DatabaseWrapper CountedAndWatched(StepCounter& counter,
                                                            std::vector<TxCommit>& commits) {
    return [&counter, &commits](std::unique_ptr<WalletDatabase> db) {
        auto forwarding = std::make_unique<walletdbtest::ForwardingDatabase>(
            std::move(db), [&counter] { counter.Step(); });
        auto open = std::make_shared<TxCommit>();
        // Both hooks run after the step of their call was counted.
        forwarding->hooks.admit = [&counter, open](walletdbtest::Change change,
                                                   const CDataStream& key) {
            CDataStream copy(key);
            std::string type;
            try {
                copy >> type;
            } catch (const std::exception&) {
                return true;
            }
            if (change != walletdbtest::Change::Write || type != DBKeys::TX) return true;
            if (open->records++ == 0) open->first_write_step = counter.Steps() - 1;
            return true;
        };
        forwarding->hooks.on_commit = [&counter, &commits, open] {
            if (open->records > 0) {
                open->commit_step = counter.Steps() - 1;
                commits.push_back(*open);
            }
            *open = TxCommit{};
        };
        return std::unique_ptr<WalletDatabase>(std::move(forwarding));
    };
}

int Queued(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir,
           long kill_at) {
    Node node(node_dir);
    StepCounter counter(kill_at);
    std::vector<TxCommit> commits;
    cwallettest::ChainWallet wallet(node.chain.get(), fs::PathFromString(wallet_dir), format, "w",
                                    CountedAndWatched(counter, commits));
    wallet.CatchUpNoFurtherThan(0);
    if (wallet.Open(/*must_exist=*/true) != WalletLoadResult::Loaded) return 3;
    const int from = wallet->GetLastBlockHeight();
    const int tip = node.fixture->Height();
    // Nothing is delivered until every block is queued: which block's
    // writes wait for the next must not depend on the threads' timing.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    QueueValidationCallback([released] { released.wait(); });
    for (const std::shared_ptr<const CBlock>& block : node.fixture->ActiveBlocks()) {
        const CBlockIndex* index = node.fixture->Lookup(block->GetHash());
        if (index->nHeight <= from) continue;
        GlobalMainSignals().BlockConnected(block, index);
        if (index->nHeight == tip - 2 || index->nHeight == tip) {
            GlobalMainSignals().ChainStateFlushed(CBlockLocator({block->GetHash()}));
        }
    }
    release.set_value();
    node.fixture->SyncSignals();
    if (wallet->GetLastBlockHeight() != tip) return 3;
    wallet.Close();
    std::printf("connected steps %ld\n", counter.Steps());
    for (const TxCommit& commit : commits) {
        std::printf("tx commit %ld %ld %ld\n", commit.first_write_step, commit.commit_step,
                    commit.records);
    }
    std::fflush(stdout);
    return 0;
}

int Check(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir) {
    {
        std::unique_ptr<WalletDatabase> db =
            cwallettest::OpenWalletDatabase(fs::PathFromString(wallet_dir), format, true);
        if (!db) return 3;
        {
            WalletRecordBatch batch(*db);
            CBlockLocator locator;
            if (batch.ReadBestBlock(locator) && !locator.vHave.empty()) {
                std::printf("best %s\n", locator.vHave.front().ToHex().c_str());
            }
            const bool read = cwalletchild::ForEachRecordKey(
                batch.Batch(), [](const std::string& type, CDataStream& key) {
                    if (type != DBKeys::TX) return;
                    uint256 id;
                    try {
                        key >> id;
                    } catch (const std::exception&) {
                        return;
                    }
                    std::printf("file %s\n", id.ToHex().c_str());
                });
            if (!read) return 3;
        }
        db->Close();
    }
    Node node(node_dir);
    cwallettest::ChainWallet wallet(node.chain.get(), fs::PathFromString(wallet_dir), format);
    if (wallet.Open(/*must_exist=*/true, /*subscribe=*/false) != WalletLoadResult::Loaded) return 3;
    {
        LOCK(wallet->cs_wallet);
        for (const auto& [id, wtx] : wallet->mapWallet) {
            const int height = wtx.IsConfirmed() ? wtx.m_confirm.block_height : -1;
            std::printf("wallet %s %d\n", id.ToHex().c_str(), height);
        }
    }
    const WalletBalanceTotals balances = wallet.Balances();
    std::printf("balance %lld %lld %lld\n", static_cast<long long>(balances.own_trusted),
                static_cast<long long>(balances.own_pending),
                static_cast<long long>(balances.own_immature));
    for (int i = 0; i < KEYS_AFTER; ++i) {
        const OutputType type = ADDRESS_TYPES[i % ADDRESS_TYPES.size()];
        std::printf("new %s\n", DestinationToAddressText(wallet.NewAddress(type)).c_str());
    }
    wallet.Close();
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!killchild::OpenQuietLog()) return 2;
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::optional<DatabaseFormatKind> format = FormatOf(argc > 2 ? argv[2] : "");
    if (!format || argc < 5) {
        std::fprintf(stderr, "usage: %s make|connect|queued|check bdb|sqlite <node_dir> <wallet_dir> ...\n",
                     argv[0]);
        return 2;
    }
    return cwalletchild::RunChild([&] {
        cwallettest::UseKeyPoolOf(20);
        if (mode == "make" && argc == 5) return Make(*format, argv[3], argv[4]);
        if (mode == "connect" && argc == 6) {
            return Connect(*format, argv[3], argv[4], std::atol(argv[5]));
        }
        if (mode == "queued" && argc == 6) {
            return Queued(*format, argv[3], argv[4], std::atol(argv[5]));
        }
        if (mode == "check" && argc == 5) return Check(*format, argv[3], argv[4]);
        return 2;
    });
}
