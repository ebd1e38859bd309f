// What the stateful wallet-file fuzz targets share: a wallet file is loaded
// by the loadwallet command and then used through a sequence of operations
// the fuzzer chooses, each the command table's own call (so each takes the
// locks its command takes) or a chain notification delivered as the node
// delivers one. A refusal is an answer; an internal check (an error text
// saying "Internal bug detected"), an assertion, a sanitizer report or a
// hang is a fault, which the target reports by aborting.
//
// Input: a length in four bytes (little-endian), that many bytes of the file
// part (what the target turns into a wallet file), then the operations: each
// one byte (its number modulo FUZZ_WALLET_OP_COUNT) and, for those that take one, one
// parameter byte. An input too short for its length is all file part.
//
// Operations (their numbers are part of the committed seeds' format):
//   0  UNLOCK       walletpassphrase, "fuzz" (even parameter) or "fuzz2"
//   1  UNLOCK_WRONG walletpassphrase with a wrong passphrase
//   2  LOCK         walletlock
//   3  NEW_ADDRESS  getnewaddress of the type the parameter picks
//   4  CHANGE       getrawchangeaddress of the type the parameter picks
//   5  REFILL       keypoolrefill to a size of the parameter modulo 4
//   6  PAY_POOL     a payment to a held script (parameter: which; 255: all of
//                   them), announced as a pool transaction
//   7  PAY_BLOCK    the same payment in a new block, after the pool's
//                   transactions
//   8  MINE         a new block of the pool's transactions
//   9  DISCONNECT   the tip block disconnected, its transactions back in the
//                   pool
//   10 SPEND        sendtoaddress to an address of no wallet (parameter: the
//                   amount, and bits for replaceable and fee from amount)
//   11 BUMP         bumpfee of a wallet transaction (parameter: which)
//   12 RESCAN       rescanblockchain from a height the parameter picks
//   13 ENCRYPT      encryptwallet "fuzz"
//   14 CHANGE_PASS  walletpassphrasechange between "fuzz" and "fuzz2" (the
//                   parameter picks the direction)
//   15 BACKUP       backupwallet to a file beside the wallet
//   16 RELOAD       unloadwallet, then loadwallet again
//
// The chain is the target's own: the regtest genesis block and the blocks
// the operations make, each block's data served to rescans and loads, the
// wallet's submitted transactions kept in a pool of its own. It starts anew
// for each input. Its blocks carry no extension block, so no payment reaches
// a stealth address.
//
// With TARNVALE_FUZZ_WALLET_TRACE set in the environment, each command and
// notification is printed to stderr with its answer: the calls to make on a
// node to see what an input does.
//
// Thread safety: one input at a time (the loaded-wallet list, the command
// table and the arguments are the process's). Call FuzzWalletOpsSetUp once,
// from the target's set-up.
#ifndef TARNVALE_TEST_LIB_FUZZ_WALLET_OPS_H
#define TARNVALE_TEST_LIB_FUZZ_WALLET_OPS_H

#include <chainparams.h>
#include <consensus/amount.h>
#include <fs.h>
#include <key_io.h>
#include <lib/fuzz_bytes.h>
#include <lib/fuzz_scratch_dir.h>
#include <lib/fuzz_wallet_load.h>
#include <lib/stub_chain.h>
#include <outputtype.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <script/standard.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue.h>
#include <util/check.h>
#include <util/rbf.h>
#include <util/ref.h>
#include <util/system.h>
#include <wallet/client.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace testlib {

enum class FuzzWalletOp : uint8_t {
    UNLOCK,
    UNLOCK_WRONG,
    LOCK,
    NEW_ADDRESS,
    CHANGE,
    REFILL,
    PAY_POOL,
    PAY_BLOCK,
    MINE,
    DISCONNECT,
    SPEND,
    BUMP,
    RESCAN,
    ENCRYPT,
    CHANGE_PASS,
    BACKUP,
    RELOAD,
};
constexpr unsigned FUZZ_WALLET_OP_COUNT = static_cast<unsigned>(FuzzWalletOp::RELOAD) + 1;
// Operations one input may ask for, and of them encryptions and passphrase
// changes: each calibrates its rounds to a tenth of a second of this
// machine, and each unlock after it costs that much. A run must stay short.
constexpr size_t FUZZ_WALLET_MAX_OPS = 32;
constexpr int FUZZ_WALLET_MAX_NEW_PASSPHRASES = 2;
// The name the target's wallet is loaded under, in the wallet directory.
inline const char* const FUZZ_WALLET_NAME = "w";

// The file part and the operations of an input (see the header comment).
struct FuzzWalletInput {
    std::span<const uint8_t> file;
    std::span<const uint8_t> ops;
};

inline FuzzWalletInput SplitFuzzWalletInput(const uint8_t* data, size_t size) {
    if (size < 4) return {{data, size}, {}};
    const size_t length = size_t{data[0]} | (size_t{data[1]} << 8) | (size_t{data[2]} << 16) |
                          (size_t{data[3]} << 24);
    const size_t rest = size - 4;
    if (length >= rest) return {{data + 4, rest}, {}};
    return {{data + 4, length}, {data + 4 + length, rest - length}};
}

// The chain the operations make: a straight active chain from the regtest
// genesis block, the blocks disconnected from it still known (a rescan or a
// spend may ask for one), and a pool of the transactions the wallet submits
// and the payments announced to it. Answers as the node's chain interface
// answers for such a chain.
class FuzzWalletChain final : public StubChain {
public:
    struct Entry {
        int height;
        CBlock block;
    };

    FuzzWalletChain() { Reset(); }

    // Back to the genesis block alone, the pool empty.
    void Reset() {
        m_blocks.clear();
        m_active.clear();
        m_pool.clear();
        const CBlock& genesis = ActiveChainParams().GenesisBlock();
        m_blocks[genesis.GetHash()] = {0, genesis};
        m_active.push_back(genesis.GetHash());
    }

    // A new tip holding a coinbase of its own and `txs`; the pool loses
    // what the block holds.
    const CBlock& Connect(const std::vector<CTransactionRef>& txs) {
        const int height = static_cast<int>(m_active.size());
        CBlock block;
        block.nVersion = 4;
        block.hashPrevBlock = m_active.back();
        block.nTime = static_cast<uint32_t>(TimeAt(height));
        block.nBits = 0x207fffff;
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint());
        coinbase.vin[0].scriptSig = CScript().PushInt64(height) << OP_0;
        coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        for (const CTransactionRef& tx : txs) {
            block.vtx.push_back(tx);
            std::erase_if(m_pool,
                          [&](const CTransactionRef& p) { return p->GetHash() == tx->GetHash(); });
        }
        const uint256 hash = block.GetHash();
        m_blocks[hash] = {height, std::move(block)};
        m_active.push_back(hash);
        return m_blocks[hash].block;
    }
    // The tip, taken off the active chain (never the genesis block); its
    // transactions but the coinbase go back to the pool.
    std::optional<Entry> DisconnectTip() {
        if (m_active.size() < 2) return std::nullopt;
        const Entry& tip = m_blocks.at(m_active.back());
        m_active.pop_back();
        for (size_t i = 1; i < tip.block.vtx.size(); ++i) m_pool.push_back(tip.block.vtx[i]);
        return tip;
    }
    std::vector<CTransactionRef> Pool() const { return m_pool; }
    void AddToPool(const CTransactionRef& tx) { m_pool.push_back(tx); }

    std::optional<int> TipHeight() override { return static_cast<int>(m_active.size()) - 1; }
    std::optional<int> HeightOfBlock(const uint256& hash) override {
        const auto it = m_blocks.find(hash);
        if (it == m_blocks.end() || !IsActive(hash, it->second.height)) return std::nullopt;
        return it->second.height;
    }
    std::optional<uint256> HashAtHeight(int height) override {
        if (height < 0 || height >= static_cast<int>(m_active.size())) return std::nullopt;
        return m_active[height];
    }
    bool HasBlockDataAtHeight(int height) override {
        return height >= 0 && height < static_cast<int>(m_active.size());
    }
    std::optional<int> FirstBlockHeightAtTimeAndHeight(int64_t min_time, int min_height,
                                                       uint256* hash) override {
        for (int h = std::max(min_height, 0); h < static_cast<int>(m_active.size()); ++h) {
            if (TimeAt(h) >= min_time) {
                if (hash) *hash = m_active[h];
                return h;
            }
        }
        return std::nullopt;
    }
    CBlockLocator TipLocator() override {
        return CBlockLocator(std::vector<uint256>(m_active.rbegin(), m_active.rend()));
    }
    std::optional<int> LocatorForkHeight(const CBlockLocator& locator) override {
        for (const uint256& hash : locator.vHave) {
            if (const std::optional<int> height = HeightOfBlock(hash)) return height;
        }
        return std::nullopt;
    }
    bool IsFinalTransaction(const CTransaction&) override { return true; }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& found) override {
        const auto it = m_blocks.find(hash);
        if (it == m_blocks.end()) return false;
        Fill(it->second, found);
        return true;
    }
    bool FirstBlockAtTimeAndHeight(int64_t min_time, int min_height,
                                   const interfaces::FoundBlock& found) override {
        uint256 hash;
        if (!FirstBlockHeightAtTimeAndHeight(min_time, min_height, &hash)) return false;
        Fill(m_blocks.at(hash), found);
        return true;
    }
    bool NextBlockAfter(const uint256& hash, int height, const interfaces::FoundBlock& next,
                        bool* reorg) override {
        const bool active = IsActive(hash, height);
        if (reorg) *reorg = !active;
        if (!active || height + 1 >= static_cast<int>(m_active.size())) return false;
        Fill(m_blocks.at(m_active[height + 1]), next);
        return true;
    }
    bool findAncestorByHeight(const uint256& hash, int ancestor_height,
                              const interfaces::FoundBlock& ancestor) override {
        const Entry* entry = Ancestor(hash, ancestor_height);
        if (!entry) return false;
        Fill(*entry, ancestor);
        return true;
    }
    bool IsAncestorOf(const uint256& block_hash, const uint256& ancestor_hash,
                      const interfaces::FoundBlock& ancestor) override {
        const auto it = m_blocks.find(ancestor_hash);
        if (it == m_blocks.end()) return false;
        const Entry* found = Ancestor(block_hash, it->second.height);
        if (!m_blocks.count(block_hash)) return true;
        if (!found || found->block.GetHash() != ancestor_hash) return false;
        Fill(*found, ancestor);
        return true;
    }
    bool HasBlocksInRange(const uint256& hash, int min_height, std::optional<int>) override {
        return m_blocks.count(hash) && min_height >= 0;
    }
    // No transaction of the pool spends another: a signal is the answer.
    RbfState RbfStateOf(const CTransaction& tx) override {
        return SignalsReplacement(tx) ? RbfState::Replaceable : RbfState::Undetermined;
    }
    bool SubmitTransaction(const CTransactionRef& tx, const CAmount&, bool, std::string&) override {
        AddToPool(tx);
        return true;
    }
    FeeRate MempoolMinFeeRate() override { return FeeRate(1000); }
    FeeRate RelayMinFeeRate() override { return FeeRate(1000); }
    FeeRate RelayIncrementalFeeRate() override { return FeeRate(1000); }
    FeeRate RelayDustFeeRate() override { return FeeRate(3000); }
    unsigned int MaxFeeTarget() override { return 1008; }
    bool CanBroadcastNow() override { return true; }
    bool InInitialBlockDownload() override { return false; }
    int64_t AdjustedTime() override { return TimeAt(static_cast<int>(m_active.size())); }
    void ReplayMempoolTransactions(Notifications& notifications) override {
        for (const CTransactionRef& tx : m_pool) notifications.transactionAddedToMempool(tx, 0);
    }

private:
    static int64_t TimeAt(int height) {
        return ActiveChainParams().GenesisBlock().nTime + 600 * int64_t{height};
    }
    bool IsActive(const uint256& hash, int height) const {
        return height >= 0 && height < static_cast<int>(m_active.size()) &&
               m_active[height] == hash;
    }
    const Entry* Ancestor(const uint256& hash, int height) const {
        auto it = m_blocks.find(hash);
        if (it == m_blocks.end() || height < 0 || height > it->second.height) return nullptr;
        while (it->second.height > height) it = m_blocks.find(it->second.block.hashPrevBlock);
        return &it->second;
    }
    static void Fill(const Entry& entry, const interfaces::FoundBlock& found) {
        if (found.m_hash) *found.m_hash = entry.block.GetHash();
        if (found.m_height) *found.m_height = entry.height;
        const int64_t time = entry.block.nTime;
        if (found.m_time) *found.m_time = time;
        // Block times rise along the chain: a block's is its ancestors' most.
        if (found.m_max_time) *found.m_max_time = time;
        if (found.m_mtp_time) *found.m_mtp_time = time;
        if (found.m_data) *found.m_data = entry.block;
    }

    std::map<uint256, Entry> m_blocks;
    std::vector<uint256> m_active;
    std::vector<CTransactionRef> m_pool;
};

inline void FuzzWalletOpsSetUp() {
    FuzzWalletLoadSetUp();
    // Sends pay this rate where the chain estimates none, as a node told so.
    gArgs.ForceOption("-fallbackfee", "0.0002");
    gArgs.ForceOption("-walletdir", fs::PathToString(FuzzScratchDir()));
    for (const CRPCCommand& row : WalletRpcCommandTable()) {
        g_rpcCommandTable.appendCommand(row.name, &row);
    }
    EndRpcWarmup();
}

// Runs one input's operations on the wallet loaded from the file the target
// has just written at <wallet directory>/FUZZ_WALLET_NAME, and unloads it.
class FuzzWalletSession {
public:
    explicit FuzzWalletSession(FuzzWalletChain& chain) : m_chain(chain) {
        m_context.chain = &m_chain;
        m_ref.Set(m_context);
    }

    // Loads the wallet as loadwallet does; false when it is refused (or its
    // costs would outlast a run).
    bool Load(const FuzzWalletCosts& costs) {
        if (costs.too_long) return false;
        m_costly_unlock = costs.costly_unlock;
        m_loaded = Call("loadwallet", Params(FUZZ_WALLET_NAME));
        return m_loaded;
    }

    void Run(std::span<const uint8_t> ops) {
        FuzzBytes input(ops.data(), ops.size());
        for (size_t n = 0; n < FUZZ_WALLET_MAX_OPS && m_loaded && !input.Exhausted(); ++n) {
            Step(static_cast<FuzzWalletOp>(input.Take(1) % FUZZ_WALLET_OP_COUNT), input);
        }
    }

    // Unloads what is still loaded: the next input loads its wallet under
    // the same name.
    ~FuzzWalletSession() {
        if (m_loaded && !Call("unloadwallet", Params(FUZZ_WALLET_NAME))) std::abort();
    }
    FuzzWalletSession(const FuzzWalletSession&) = delete;
    FuzzWalletSession& operator=(const FuzzWalletSession&) = delete;

private:
    static UniValue Params(const std::string& first) {
        UniValue params(UniValue::VARR);
        params.push_back(first);
        return params;
    }
    static UniValue Amount(CAmount amount) {
        return UniValue(UniValue::VNUM, StringFormat("%d.%08d", amount / COIN, amount % COIN));
    }
    static const char* Passphrase(uint64_t choice) { return choice % 2 ? "fuzz2" : "fuzz"; }
    static bool Tracing() {
        static const bool trace = std::getenv("TARNVALE_FUZZ_WALLET_TRACE") != nullptr;
        return trace;
    }

    // One command through the table, as the server runs it: whether it
    // answered without an error.
    bool Call(const std::string& method, UniValue params) {
        JSONRPCRequest request(m_ref);
        request.strMethodName = method;
        request.params = std::move(params);
        request.strRequestUri = std::string("/wallet/") + FUZZ_WALLET_NAME;
        if (method == "loadwallet" || method == "unloadwallet") request.strRequestUri.clear();
        if (Tracing()) {
            std::fprintf(stderr, "%s %s", method.c_str(), request.params.write().c_str());
        }
        try {
            const UniValue reply = g_rpcCommandTable.Execute(request);
            if (Tracing()) std::fprintf(stderr, " -> %s\n", reply.write().c_str());
            return true;
        } catch (const UniValue& error) {
            const UniValue& message = find_value(error, "message");
            if (!error.isObject() || !find_value(error, "code").isNum() || !message.isStr()) {
                std::abort();
            }
            if (Tracing()) std::fprintf(stderr, " -> error: %s\n", message.get_str().c_str());
            if (message.get_str().find("Internal bug detected") != std::string::npos) {
                std::fprintf(stderr, "%s: %s\n", method.c_str(), message.get_str().c_str());
                std::abort();
            }
            return false;
        }
    }

    // A chain notification, delivered as the node delivers one: a standard
    // exception is logged there and the node goes on, an internal check is
    // a fault.
    template <typename Deliver>
    void Notify(const char* what, const Deliver& deliver) {
        if (Tracing()) std::fprintf(stderr, "notification: %s\n", what);
        const std::shared_ptr<CWallet> wallet = FindLoadedWallet(FUZZ_WALLET_NAME);
        if (!wallet) std::abort();
        interfaces::Chain::Notifications& notifications = *wallet;
        try {
            deliver(notifications);
        } catch (const NonFatalCheckError& e) {
            std::fprintf(stderr, "notification: %s\n", e.what());
            std::abort();
        } catch (const std::exception& e) {
            if (Tracing()) std::fprintf(stderr, "notification failed: %s\n", e.what());
        }
    }

    // After a block: the new tip, and the locator stored as the node's
    // periodic flush stores it.
    void AnnounceTip() {
        const CBlockLocator locator = m_chain.TipLocator();
        Notify("the tip, flushed", [&](auto& n) {
            n.updatedBlockTip();
            n.chainStateFlushed(locator);
        });
    }

    // A payment from an output of no wallet to the held script `choice`
    // picks, of the amount its top bits pick; 255: to every held script.
    std::optional<CTransactionRef> Payment(uint64_t choice) {
        const std::shared_ptr<CWallet> wallet = FindLoadedWallet(FUZZ_WALLET_NAME);
        if (!wallet) std::abort();
        const std::vector<CScript> scripts = HeldScripts(*wallet);
        if (scripts.empty()) return std::nullopt;
        static constexpr CAmount AMOUNTS[] = {5000, 200'000, 10'000'000, 2 * COIN};
        CMutableTransaction pay;
        uint256 source;
        source.begin()[0] = 0xf0;
        source.begin()[1] = static_cast<unsigned char>(m_payments);
        source.begin()[2] = static_cast<unsigned char>(m_payments >> 8);
        ++m_payments;
        pay.vin.emplace_back(COutPoint(source, 0));
        if (choice == 255) {
            for (const CScript& script : scripts) pay.vout.emplace_back(AMOUNTS[1], script);
        } else {
            pay.vout.emplace_back(AMOUNTS[(choice >> 6) & 3], scripts[choice % scripts.size()]);
        }
        return MakeTransactionRef(std::move(pay));
    }

    void Step(FuzzWalletOp op, FuzzBytes& input) {
        static const char* const TYPES[] = {"legacy", "p2sh-segwit", "bech32", "mweb"};
        switch (op) {
            case FuzzWalletOp::UNLOCK: {
                const uint64_t choice = input.Take(1);
                if (m_costly_unlock) return;
                UniValue params = Params(Passphrase(choice));
                params.push_back(60);
                (void)Call("walletpassphrase", std::move(params));
                return;
            }
            case FuzzWalletOp::UNLOCK_WRONG: {
                if (m_costly_unlock) return;
                UniValue params = Params("not the passphrase");
                params.push_back(60);
                (void)Call("walletpassphrase", std::move(params));
                return;
            }
            case FuzzWalletOp::LOCK:
                (void)Call("walletlock", UniValue(UniValue::VARR));
                return;
            case FuzzWalletOp::NEW_ADDRESS: {
                UniValue params = Params("");
                params.push_back(TYPES[input.Take(1) % 4]);
                (void)Call("getnewaddress", std::move(params));
                return;
            }
            case FuzzWalletOp::CHANGE:
                (void)Call("getrawchangeaddress", Params(TYPES[input.Take(1) % 4]));
                return;
            case FuzzWalletOp::REFILL: {
                UniValue params(UniValue::VARR);
                params.push_back(static_cast<int>(input.Take(1) % 4));
                (void)Call("keypoolrefill", std::move(params));
                return;
            }
            case FuzzWalletOp::PAY_POOL: {
                const std::optional<CTransactionRef> tx = Payment(input.Take(1));
                if (!tx) return;
                m_chain.AddToPool(*tx);
                Notify("a payment in the pool",
                       [&](auto& n) { n.transactionAddedToMempool(*tx, 0); });
                return;
            }
            case FuzzWalletOp::PAY_BLOCK:
            case FuzzWalletOp::MINE: {
                std::vector<CTransactionRef> txs = m_chain.Pool();
                if (op == FuzzWalletOp::PAY_BLOCK) {
                    const std::optional<CTransactionRef> tx = Payment(input.Take(1));
                    if (tx) txs.push_back(*tx);
                }
                const CBlock& block = m_chain.Connect(txs);
                const int height = *m_chain.TipHeight();
                Notify("a block connected", [&](auto& n) { n.blockConnected(block, height); });
                AnnounceTip();
                return;
            }
            case FuzzWalletOp::DISCONNECT: {
                const std::optional<FuzzWalletChain::Entry> tip = m_chain.DisconnectTip();
                if (!tip) return;
                Notify("the tip disconnected", [&](auto& n) {
                    n.blockDisconnected(tip->block, tip->height);
                    for (size_t i = 1; i < tip->block.vtx.size(); ++i) {
                        n.transactionAddedToMempool(tip->block.vtx[i], 0);
                    }
                });
                AnnounceTip();
                return;
            }
            case FuzzWalletOp::SPEND: {
                static constexpr CAmount AMOUNTS[] = {1000, 100'000, 5'000'000, 3 * COIN};
                const uint64_t choice = input.Take(1);
                UniValue params(UniValue::VARR);
                params.push_back(DestinationToAddressText(
                    WitnessV0KeyHash(uint160::FromBytes(std::vector<unsigned char>(20, 0x5a)))));
                params.push_back(Amount(AMOUNTS[choice & 3]));
                params.push_back("");
                params.push_back("");
                params.push_back((choice & 4) != 0);  // the fee from the amount
                params.push_back((choice & 8) != 0);  // replaceable
                (void)Call("sendtoaddress", std::move(params));
                return;
            }
            case FuzzWalletOp::BUMP: {
                const uint64_t choice = input.Take(1);
                std::vector<uint256> txids;
                {
                    const std::shared_ptr<CWallet> wallet = FindLoadedWallet(FUZZ_WALLET_NAME);
                    if (!wallet) std::abort();
                    LOCK(wallet->cs_wallet);
                    for (const auto& [txid, wtx] : wallet->mapWallet) txids.push_back(txid);
                }
                if (txids.empty()) return;
                (void)Call("bumpfee", Params(txids[choice % txids.size()].ToHex()));
                return;
            }
            case FuzzWalletOp::RESCAN: {
                UniValue params(UniValue::VARR);
                params.push_back(static_cast<int>(input.Take(1) % (*m_chain.TipHeight() + 1)));
                (void)Call("rescanblockchain", std::move(params));
                return;
            }
            case FuzzWalletOp::ENCRYPT:
                if (++m_new_passphrases > FUZZ_WALLET_MAX_NEW_PASSPHRASES) return;
                (void)Call("encryptwallet", Params("fuzz"));
                return;
            case FuzzWalletOp::CHANGE_PASS: {
                const uint64_t choice = input.Take(1);
                if (m_costly_unlock || ++m_new_passphrases > FUZZ_WALLET_MAX_NEW_PASSPHRASES)
                    return;
                UniValue params = Params(Passphrase(choice));
                params.push_back(Passphrase(choice + 1));
                (void)Call("walletpassphrasechange", std::move(params));
                return;
            }
            case FuzzWalletOp::BACKUP: {
                const fs::path backup = FuzzScratchDir() / "backup.dat";
                (void)Call("backupwallet", Params(fs::PathToString(backup)));
                std::error_code ec;
                fs::remove(backup, ec);
                return;
            }
            case FuzzWalletOp::RELOAD:
                m_loaded = !Call("unloadwallet", Params(FUZZ_WALLET_NAME));
                if (m_loaded) return;
                // The wallet wrote this file itself after the first load took
                // it: a refusal now would lose the wallet.
                if (!Call("loadwallet", Params(FUZZ_WALLET_NAME))) {
                    std::fprintf(stderr, "reload: the wallet does not load again\n");
                    std::abort();
                }
                m_loaded = true;
                return;
        }
    }

    FuzzWalletChain& m_chain;
    WalletContext m_context;
    util::Ref m_ref;
    bool m_loaded{false};
    bool m_costly_unlock{false};
    int m_new_passphrases{0};
    uint32_t m_payments{0};
};

// The costs of the wallet file at <wallet directory>/FUZZ_WALLET_NAME, read
// through its database opened as loadwallet opens it and closed again
// before the load; nothing when the opening refuses it.
inline std::optional<FuzzWalletCosts> FuzzWalletFileCosts(DatabaseFormatKind format) {
    const std::unique_ptr<WalletDatabase> db =
        OpenFuzzWalletPath(FuzzScratchDir() / FUZZ_WALLET_NAME, format);
    if (!db) return std::nullopt;
    const FuzzWalletCosts costs = FuzzWalletCostsOf(*db);
    db->Close();
    return costs;
}

// Loads the wallet file the target wrote and runs `ops` on it.
inline void FuzzWalletFileOps(DatabaseFormatKind format, std::span<const uint8_t> ops) {
    static FuzzWalletChain chain;
    chain.Reset();
    const std::optional<FuzzWalletCosts> costs = FuzzWalletFileCosts(format);
    if (!costs) return;
    FuzzWalletSession session(chain);
    if (session.Load(*costs)) session.Run(ops);
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_WALLET_OPS_H
