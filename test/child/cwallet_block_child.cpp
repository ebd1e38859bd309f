// A child process of the wallet block-connection crash tests, so that the
// parent can end it with SIGKILL while a wallet connects blocks that pay it
// and look at what a restart finds. The node is the regtest fixture over
// <node_dir>; the wallet a legacy HD wallet in <format> ("bdb" or
// "sqlite"; a descriptor wallet when "-descriptors" follows, as in
// "bdb-descriptors") in <wallet_dir>, with key pools of 20.
//
// Usage:
//   cwallet_block_child make <format> <node_dir> <wallet_dir>
//       Mines BASE_BLOCKS blocks, makes the wallet at that tip and closes it, then
//       mines a block splitting one coinbase and PAYING_BLOCKS blocks of
//       PAYING_TXS transactions, which the closed wallet has not seen. They
//       pay three addresses the wallet handed out and three keys still in
//       its pool (handed out by a copy of the wallet, as a wallet restored
//       elsewhere would), one of each of three types. The extension block
//       is active from the split on, and the second paying block and the
//       branch's second block also peg PEG_IN into it, to the wallet's
//       stealth address, which gives the wallet a coin and its record of
//       the coin alone (a descriptor wallet has no stealth address, so its
//       chain has no peg-ins). Then a branch from
//       the third paying block replaces the last two: its first block holds
//       their payments, its second PAYING_TXS more, its third none; it
//       becomes the active chain. Prints "block <height> <hash>" for the
//       wallet's tip and each active block after it, "stale <height>
//       <hash>" for the two replaced blocks, "pays <height> <txid>" for each
//       paying transaction in its active block (for a pegged-in coin, the
//       id of its record), "coin <height> <id>" for each pegged-in coin (the
//       id its "mweb_coin" record's key holds: its record's), "address
//       <address>" for each address handed out, "pooled <address>" for each
//       paid key of the pool and "paid <amount>" for the sum paid.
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
//   cwallet_block_child encrypt <format> <node_dir> <wallet_dir> <kill_at>
//       As queued, but right after the first peg-in block is delivered, with
//       the later blocks still queued (so the records before it wait in
//       memory), the queue encrypts the wallet with PASSPHRASE. Prints, at
//       that moment, "carried <1 or 0>" (whether records waited) and
//       "spendkey <hex>" for the spend key of each coin the wallet holds;
//       then as queued.
//   cwallet_block_child reorg <format> <node_dir> <wallet_dir> <kill_at>
//           <stale hash>...
//       As queued, but the queue first connects the active blocks up to the
//       branch point and asks for the best block there, then connects the
//       stale blocks (in height order), disconnects them again (from the
//       top), asks for the best block at the branch point again, connects
//       the branch and asks for the best block at the tip. Prints as
//       queued.
//   cwallet_block_child check <format> <node_dir> <wallet_dir>
//       Prints what the file holds before any catch-up: "best <hash>" (the
//       stored best block's first hash, if any), "file <txid>" for each
//       "tx" record and "coin <id>" for each "mweb_coin" record; then opens
//       the wallet (its catch-up runs), unlocks it with PASSPHRASE when it is
//       encrypted (printing "encrypted"), and prints "descriptors <0 or 1>"
//       (whether it is a descriptor wallet), "wallet <txid> <block height>"
//       for each record (-1 unconfirmed), then "balance <trusted> <pending>
//       <immature>", "new <address>" for each of KEYS_AFTER addresses it then
//       hands out, and "done".
// Exit status 0 when the work ran, 2 for bad arguments, 3 on a failure.
// The key pool's top-ups, which the payments to pooled keys make while a
// block is connected, are counted steps like every other write.
#include <child/cwallet_child.h>
#include <cwallet/chain_wallet.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <lib/peg_in_block.h>
#include <lib/regtest_fixture.h>
#include <logging.h>
#include <mw/mw_chain_util.h>
#include <node/node_context.h>
#include <util/strencodings.h>
#include <validationinterface.h>
#include <wallet/kill_child.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// The extension block activates at the block after these (regtest's own
// schedule), which the block template cannot build a first extension block
// for.
constexpr int BASE_BLOCKS = 431;
constexpr int PAYING_BLOCKS = 5;
constexpr int PAYING_TXS = 6;
constexpr CAmount PEG_IN = 5 * COIN;
// More than a key pool holds, so that the check hands out keys its own
// top-up made.
constexpr int KEYS_AFTER = 25;
// The passphrase the encrypt mode sets and the check unlocks with.
const std::string PASSPHRASE = "queued blocks under frost";
const std::vector<OutputType> ADDRESS_TYPES{OutputType::BECH32, OutputType::LEGACY,
                                            OutputType::P2SH_SEGWIT};

using killchild::FormatOf;
using killchild::StepCounter;

// The wallet "make" sets up is a descriptor wallet (the format's name ends
// in "-descriptors").
bool g_descriptors = false;

// The fixture over the node's directory and a chain interface over it.
struct Node {
    explicit Node(const std::string& dir) {
        testlib::RegtestFixtureOptions options;
        options.reopen = fs::PathFromString(dir);
        fixture = std::make_unique<testlib::RegtestFixture>(options);
        chain = interfaces::CreateChainInterface(context);
    }
    std::unique_ptr<testlib::RegtestFixture> fixture;
    NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
};

// Hands out one address of each type from the wallet at `dir`, printing
// each after `label`; their scripts are added to `scripts`. With `stealth`,
// also a stealth address, kept there.
bool HandOut(interfaces::Chain* chain, const fs::path& dir, DatabaseFormatKind format,
             const char* label, std::vector<CScript>& scripts,
             std::optional<StealthAddress>* stealth = nullptr) {
    cwallettest::ChainWallet wallet(chain, dir, format);
    if (g_descriptors) wallet.UseDescriptors();
    if (wallet.Open() != WalletLoadResult::Loaded) return false;
    for (const OutputType type : ADDRESS_TYPES) {
        const CTxDestination dest = wallet.NewAddress(type);
        std::printf("%s %s\n", label, DestinationToAddressText(dest).c_str());
        scripts.push_back(DestinationToOutputScript(dest));
    }
    if (stealth != nullptr) {
        const CTxDestination dest = wallet.NewAddress(OutputType::MWEB);
        if (const StealthAddress* address = std::get_if<StealthAddress>(&dest)) {
            std::printf("%s %s\n", label, DestinationToAddressText(dest).c_str());
            *stealth = *address;
        }
    }
    wallet.Close();
    return true;
}

int Make(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir) {
    Node node(node_dir);
    node.fixture->MineBlocks(BASE_BLOCKS);
    node.fixture->SyncSignals();
    std::vector<CScript> scripts;
    // A descriptor wallet's extension-block descriptor hands out no
    // address: its chain has no peg-ins.
    std::optional<StealthAddress> stealth;
    if (!HandOut(node.chain.get(), fs::PathFromString(wallet_dir), format, "address", scripts,
                 g_descriptors ? nullptr : &stealth) ||
        (!g_descriptors && !stealth)) {
        return 3;
    }
    {
        // The copy's keys are the wallet's next pool keys.
        const fs::path twin = fs::PathFromString(wallet_dir + ".twin");
        fs::copy(fs::PathFromString(wallet_dir), twin, fs::copy_options::recursive);
        const bool handed = HandOut(nullptr, twin, format, "pooled", scripts);
        fs::remove_all(twin);
        if (!handed) return 3;
    }
    const auto print_tip = [&node] {
        std::printf("block %d %s\n", node.fixture->Height(),
                    node.fixture->Tip()->GetBlockHash().ToHex().c_str());
    };
    print_tip();
    const int payments = (PAYING_BLOCKS + 1) * PAYING_TXS;
    const CAmount each = (node.fixture->CoinbaseValue(1) - 10000) / payments;
    const CTransactionRef split = testlib::RegtestFixture::Spend(
        {node.fixture->CoinbaseOutput(1)}, std::vector<CAmount>(payments, each));
    node.fixture->MineBlock(std::vector<CTransactionRef>{split});
    print_tip();
    uint32_t next = 0;
    const auto paying = [&] {
        std::vector<CTransactionRef> txs;
        for (int i = 0; i < PAYING_TXS; ++i, ++next) {
            CMutableTransaction tx;
            tx.nVersion = 2;
            tx.vin.emplace_back(COutPoint(split->GetHash(), next));
            tx.vout.emplace_back(each - 1000, scripts[next % scripts.size()]);
            txs.push_back(MakeTransactionRef(std::move(tx)));
        }
        return txs;
    };
    const auto print_pays = [](int height, const std::vector<CTransactionRef>& txs) {
        for (const CTransactionRef& tx : txs) {
            std::printf("pays %d %s\n", height, tx->GetHash().ToHex().c_str());
        }
    };
    // The paying transactions of a block with a peg-in to the wallet, from
    // the coinbase at `coinbase_height`; its coin's id in `coin_id`.
    mwtest::MwebTxFactory factory;
    const auto pegging = [&](int coinbase_height, const std::vector<CTransactionRef>& txs,
                             uint256& coin_id) {
        const mwtest::BuiltMwebTx pegin =
            factory.PegInTo(*stealth, {static_cast<uint64_t>(PEG_IN)}, 1000);
        coin_id = MwebHashToUint256(pegin.coins.at(0).output.GetOutputID());
        testlib::BlockContents contents = testlib::PegInContents(*node.fixture, coinbase_height, pegin);
        contents.txs.insert(contents.txs.end(), txs.begin(), txs.end());
        return contents;
    };
    const auto print_coin = [](int height, const uint256& id) {
        std::printf("pays %d %s\ncoin %d %s\n", height, id.ToHex().c_str(), height,
                    id.ToHex().c_str());
    };
    std::vector<std::vector<CTransactionRef>> replaced;
    for (int b = 0; b < PAYING_BLOCKS; ++b) {
        const std::vector<CTransactionRef> txs = paying();
        uint256 coin_id;
        if (b == 1 && stealth) {
            node.fixture->MineBlock(pegging(2, txs, coin_id));
        } else {
            node.fixture->MineBlock(txs);
        }
        if (b < PAYING_BLOCKS - 2) {
            print_tip();
            print_pays(node.fixture->Height(), txs);
            if (!coin_id.IsNull()) print_coin(node.fixture->Height(), coin_id);
        } else {
            std::printf("stale %d %s\n", node.fixture->Height(),
                        node.fixture->Tip()->GetBlockHash().ToHex().c_str());
            replaced.push_back(txs);
        }
    }
    // The branch: the replaced blocks' payments in one block, then new ones.
    const CBlockIndex* parent = node.fixture->Tip()->pprev->pprev;
    std::vector<CTransactionRef> moved = replaced[0];
    moved.insert(moved.end(), replaced[1].begin(), replaced[1].end());
    std::vector<std::vector<CTransactionRef>> branch{moved, paying(), {}};
    uint256 branch_coin_id;
    for (const std::vector<CTransactionRef>& txs : branch) {
        testlib::BlockContents contents;
        if (&txs == &branch[1] && stealth) {
            contents = pegging(3, txs, branch_coin_id);
        } else {
            contents.txs = txs;
        }
        contents.coinbase_tag = 1;
        const std::shared_ptr<const CBlock> block = node.fixture->MakeBlock(contents, parent);
        if (!node.fixture->Process(block)) return 3;
        parent = node.fixture->Lookup(block->GetHash());
    }
    if (node.fixture->Tip() != parent) return 3;
    for (int height = parent->nHeight - 2; height <= parent->nHeight; ++height) {
        const CBlockIndex* entry = node.fixture->Tip()->GetAncestor(height);
        std::printf("block %d %s\n", height, entry->GetBlockHash().ToHex().c_str());
        print_pays(height, branch[height - (parent->nHeight - 2)]);
        if (height == parent->nHeight - 1 && stealth) print_coin(height, branch_coin_id);
    }
    std::printf("paid %lld\n",
                static_cast<long long>((each - 1000) * payments + (stealth ? 2 * PEG_IN : 0)));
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
        std::unique_ptr<walletdbtest::ForwardingDatabase> forwarding =
            cwalletchild::Counted(std::move(db), counter);
        auto open = std::make_shared<TxCommit>();
        // Both hooks run after the step of their call was counted.
        forwarding->hooks.admit = [&counter, open](walletdbtest::Change change,
                                                   const CDataStream& key) {
            CDataStream copy(key);
            if (change != walletdbtest::Change::Write ||
                cwalletchild::TakeRecordType(copy) != DBKeys::TX) {
                return true;
            }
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

// The wallet at its stored best block, subscribed, takes what `queue`
// queues only once all of it is queued: which block's writes wait for the
// next must not depend on the threads' timing. Prints as queued.
int DeliverQueued(DatabaseFormatKind format, const std::string& node_dir,
                  const std::string& wallet_dir, long kill_at,
                  const std::function<bool(Node&, CWallet&, int from)>& queue) {
    Node node(node_dir);
    StepCounter counter(kill_at);
    std::vector<TxCommit> commits;
    cwallettest::ChainWallet wallet(node.chain.get(), fs::PathFromString(wallet_dir), format, "w",
                                    CountedAndWatched(counter, commits));
    wallet.SkipCatchUp();
    if (wallet.Open(/*must_exist=*/true) != WalletLoadResult::Loaded) return 3;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    QueueValidationCallback([released] { released.wait(); });
    const bool queued = queue(node, *wallet, wallet->GetLastBlockHeight());
    release.set_value();
    node.fixture->SyncSignals();
    if (!queued || wallet->GetLastBlockHash() != node.fixture->Tip()->GetBlockHash()) return 3;
    wallet.Close();
    std::printf("connected steps %ld\n", counter.Steps());
    for (const TxCommit& commit : commits) {
        std::printf("tx commit %ld %ld %ld\n", commit.first_write_step, commit.commit_step,
                    commit.records);
    }
    std::fflush(stdout);
    return 0;
}

// The block of `index` as the node stored it, or null.
std::shared_ptr<const CBlock> ReadBlock(Node& node, const CBlockIndex* index) {
    CBlock block;
    if (index == nullptr ||
        !node.chain->findBlock(index->GetBlockHash(), interfaces::FoundBlock().data(block))) {
        return nullptr;
    }
    return std::make_shared<const CBlock>(std::move(block));
}

// As validation raises it: with the entry's file positions.
void RaiseConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) {
    BlockFilePositions positions;
    {
        LOCK(cs_main);
        positions = FilePositionsOf(*index);
    }
    GlobalMainSignals().BlockConnected(block, index, positions);
}

bool QueueConnected(Node& node, const CBlockIndex* index) {
    const std::shared_ptr<const CBlock> block = ReadBlock(node, index);
    if (block) RaiseConnected(block, index);
    return block != nullptr;
}
void QueueFlushed(const CBlockIndex* index) {
    GlobalMainSignals().ChainStateFlushed(CBlockLocator({index->GetBlockHash()}));
}

int Queued(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir,
           long kill_at) {
    return DeliverQueued(format, node_dir, wallet_dir, kill_at, [](Node& node, CWallet&, int from) {
        const CBlockIndex* tip = node.fixture->Tip();
        for (int height = from + 1; height <= tip->nHeight; ++height) {
            const CBlockIndex* index = tip->GetAncestor(height);
            if (!QueueConnected(node, index)) return false;
            if (height == tip->nHeight - 2 || height == tip->nHeight) {
                QueueFlushed(index);
            }
        }
        return true;
    });
}

// As Queued, with the wallet encrypted (PASSPHRASE) from the queue right
// after the first block with a peg-in, while the blocks behind it are still
// queued: the records of the blocks before it wait in memory.
int Encrypt(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir,
            long kill_at) {
    return DeliverQueued(
        format, node_dir, wallet_dir, kill_at, [](Node& node, CWallet& wallet, int from) {
            const CBlockIndex* tip = node.fixture->Tip();
            for (int height = from + 1; height <= tip->nHeight; ++height) {
                const CBlockIndex* index = tip->GetAncestor(height);
                if (!QueueConnected(node, index)) return false;
                if (height == tip->nHeight - 2 || height == tip->nHeight) QueueFlushed(index);
                if (height != from + 3) continue;
                QueueValidationCallback([&wallet] {
                    std::printf("carried %d\n", wallet.IsBestBlockHeld() ? 1 : 0);
                    LOCK(wallet.cs_wallet);
                    for (const auto& [id, wtx] : wallet.mapWallet) {
                        if (!wtx.m_mweb_info || !wtx.m_mweb_info->received_coin) continue;
                        const std::optional<SecretKey>& key =
                            wtx.m_mweb_info->received_coin->spend_key;
                        if (key) {
                            std::printf("spendkey %s\n", BytesToHex(std::span<const unsigned char>(
                                                                        key->data(), key->size()))
                                                             .c_str());
                        }
                    }
                    std::fflush(stdout);
                    if (!wallet.EncryptWithPassphrase(cwallettest::PassphraseOf(PASSPHRASE))) {
                        std::printf("encryption failed\n");
                    }
                });
            }
            return true;
        });
}

int Reorg(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir,
          long kill_at, const std::vector<uint256>& stale_hashes) {
    return DeliverQueued(
        format, node_dir, wallet_dir, kill_at, [&](Node& node, CWallet&, int from) {
            std::vector<std::pair<std::shared_ptr<const CBlock>, const CBlockIndex*>> stale;
            for (const uint256& hash : stale_hashes) {
                const CBlockIndex* index = node.fixture->Lookup(hash);
                std::shared_ptr<const CBlock> block = ReadBlock(node, index);
                if (!block) return false;
                stale.emplace_back(std::move(block), index);
            }
            const CBlockIndex* tip = node.fixture->Tip();
            const CBlockIndex* fork = stale.front().second->pprev;
            for (int height = from + 1; height <= fork->nHeight; ++height) {
                if (!QueueConnected(node, tip->GetAncestor(height))) return false;
            }
            QueueFlushed(fork);
            for (const auto& [block, index] : stale)
                RaiseConnected(block, index);
            for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
                GlobalMainSignals().BlockDisconnected(it->first, it->second);
            }
            QueueFlushed(fork);
            for (int height = fork->nHeight + 1; height <= tip->nHeight; ++height) {
                if (!QueueConnected(node, tip->GetAncestor(height))) return false;
            }
            QueueFlushed(tip);
            return true;
        });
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
                    if (type != DBKeys::TX && type != DBKeys::MWEB_COIN) return;
                    uint256 id;
                    try {
                        key >> id;
                    } catch (const std::exception&) {
                        return;
                    }
                    std::printf("%s %s\n", type == DBKeys::TX ? "file" : "coin",
                                id.ToHex().c_str());
                });
            if (!read) return 3;
        }
        db->Close();
    }
    Node node(node_dir);
    cwallettest::ChainWallet wallet(node.chain.get(), fs::PathFromString(wallet_dir), format);
    if (wallet.Open(/*must_exist=*/true, /*subscribe=*/false) != WalletLoadResult::Loaded) return 3;
    // An encrypted wallet hands out keys beyond its pool only unlocked.
    if (wallet->HasMasterKeys()) {
        std::printf("encrypted\n");
        if (!wallet->UnlockWithPassphrase(cwallettest::PassphraseOf(PASSPHRASE))) return 3;
    }
    {
        LOCK(wallet->cs_wallet);
        std::printf("descriptors %d\n", wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) ? 1 : 0);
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
    std::string format_name = argc > 2 ? argv[2] : "";
    const std::string descriptors_suffix = "-descriptors";
    if (format_name.size() > descriptors_suffix.size() &&
        format_name.compare(format_name.size() - descriptors_suffix.size(),
                            descriptors_suffix.size(), descriptors_suffix) == 0) {
        g_descriptors = true;
        format_name.resize(format_name.size() - descriptors_suffix.size());
    }
    const std::optional<DatabaseFormatKind> format = FormatOf(format_name);
    if (!format || argc < 5) {
        std::fprintf(stderr,
                     "usage: %s make|connect|queued|encrypt|reorg|check bdb|sqlite[-descriptors] "
                     "<node_dir> <wallet_dir> ...\n",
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
        if (mode == "encrypt" && argc == 6) {
            return Encrypt(*format, argv[3], argv[4], std::atol(argv[5]));
        }
        if (mode == "reorg" && argc > 6) {
            std::vector<uint256> stale;
            for (int i = 6; i < argc; ++i) {
                stale.push_back(uint256S(argv[i]));
                if (stale.back().ToHex() != argv[i]) return 2;
            }
            return Reorg(*format, argv[3], argv[4], std::atol(argv[5]), stale);
        }
        if (mode == "check" && argc == 5) return Check(*format, argv[3], argv[4]);
        return 2;
    });
}
