// The node side of the wallet tests: a real regtest node in this process,
// up through its front door (test/interfaces/in_process_node.h) in a forked
// child, blocks mined and invalidated through its RPC table, and
// extension-block transactions made with the library's creators.
//
// Errors: RPC errors propagate as the UniValue the table throws.
#ifndef TARNVALE_TEST_CWALLET_CWALLET_NODE_H
#define TARNVALE_TEST_CWALLET_CWALLET_NODE_H

#include <core_io.h>
#include <cwallet/chain_wallet.h>
#include <gtest/gtest.h>
#include <interfaces/chain.h>
#include <interfaces/in_process_node.h>
#include <key_io.h>
#include <mw/crypto/Pedersen.h>
#include <mw/models/tx/Transaction.h>
#include <mw/wallet/Creation.h>
#include <outputtype.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/standard.h>
#include <univalue.h>
#include <util/moneystr.h>
#include <util/scratch_dir.h>
#include <wallet/database_interface.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cwallettest {

using ifacetest::InProcessNode;
using ifacetest::RunInChild;

// The height from which the extension block is active on regtest.
constexpr int MWEB_HEIGHT = 432;

// A started node in `node_dir` (its data directory, made when missing) with
// a wallet on it in `wallet_dir`, new unless it exists; key pools of 20.
// Start (inside a child of RunInChild) answers whether both came up.
class WalletNode {
public:
    WalletNode(const fs::path& node_dir, fs::path wallet_dir, DatabaseFormatKind format,
               std::vector<std::string> node_args = {})
        : node((fs::create_directories(node_dir), node_dir), std::move(node_args)),
          m_wallet_dir(std::move(wallet_dir)),
          m_format(format) {}
    bool Start(bool wallet_must_exist = false) {
        if (!node.Start()) return false;
        UseKeyPoolOf(20);
        m_wallet = std::make_unique<ChainWallet>(&node.Chain(), m_wallet_dir, m_format);
        return m_wallet->Open(wallet_must_exist) == WalletLoadResult::Loaded;
    }
    // After a successful Start.
    ChainWallet& wallet() { return *m_wallet; }
    interfaces::Chain& chain() { return node.Chain(); }

    InProcessNode node;

private:
    fs::path m_wallet_dir;
    DatabaseFormatKind m_format;
    // Closed before the node stops.
    std::unique_ptr<ChainWallet> m_wallet;
};

// A test in each file format whose body runs in a child with a node started
// with `node_args` and a new wallet on it.
class WalletOnNodeTest : public testing::TestWithParam<DatabaseFormatKind> {
protected:
    ScratchDir m_dir;
    void OnNode(const std::function<void(InProcessNode&, ChainWallet&)>& body,
                std::vector<std::string> node_args = {}) {
        RunInChild([&] {
            WalletNode on(m_dir.Path() / "node", m_dir.Path() / "wallet", GetParam(),
                          std::move(node_args));
            ASSERT_TRUE(on.Start());
            body(on.node, on.wallet());
        });
    }
};

// What a test of the wallet client on a node holds: the started node, its
// wallet client, the error and warnings the client's calls fill, and the
// wallet commands on one wallet's endpoint.
struct ClientOnNode {
    InProcessNode& node;
    interfaces::WalletClient& client;
    bilingual_str error;
    std::vector<bilingual_str> warnings;

    // `method` with the JSON array `params` on the endpoint of `wallet`;
    // RPC errors propagate as the UniValue the table throws.
    UniValue WalletRpc(const std::string& method, const std::string& params,
                       const std::string& wallet = "w") {
        UniValue values;
        if (!values.read(params)) throw std::runtime_error("bad JSON: " + params);
        return node.Node().ExecuteRpcCommand(method, values, "/wallet/" + wallet);
    }
};

// Runs `body` in a child on a node started over `dir` with key pools of 5.
inline void OnWalletClient(const ScratchDir& dir, const std::function<void(ClientOnNode&)>& body) {
    RunInChild([&] {
        InProcessNode node(dir.Path(), {"-keypool=5"});
        ASSERT_TRUE(node.Start());
        ClientOnNode on{node, *node.Context().wallet_client, {}, {}};
        body(on);
    });
}

// ---------------------------------------------------------------------------
// The node side, through its RPC table.

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// An RPC call whose error object becomes a std::runtime_error with its text.
inline UniValue Call(InProcessNode& node, const std::string& method, const std::string& params) {
    try {
        return node.Rpc(method, params);
    } catch (const UniValue& error) {
        throw std::runtime_error(method + ": " + error.write());
    }
}

// Mines `count` blocks paying `dest`; their hashes in order.
inline std::vector<uint256> MineTo(InProcessNode& node, const CTxDestination& dest, int count) {
    const UniValue hashes =
        Call(node, "generatetoaddress",
             "[" + std::to_string(count) + ", " + Quoted(DestinationToAddressText(dest)) + "]");
    std::vector<uint256> out;
    for (size_t i = 0; i < hashes.size(); ++i) out.push_back(uint256S(hashes[i].get_str()));
    return out;
}
// Mines `count` blocks to the anyone-can-spend witness script.
inline void MineElsewhere(InProcessNode& node, int count) { node.Mine(count); }
// Mines one block holding exactly `txs` (in order), whether the pool has
// them or not, paying the anyone-can-spend witness script.
inline uint256 MineBlockWith(InProcessNode& node, const std::vector<CTransactionRef>& txs) {
    std::string list = "[";
    for (size_t i = 0; i < txs.size(); ++i) {
        if (i > 0) list += ", ";
        list += Quoted(TransactionToHex(*txs[i]));
    }
    list += "]";
    const UniValue result = Call(
        node, "generateblock", "[" + Quoted(ifacetest::TrueP2wshDescriptor()) + ", " + list + "]");
    return uint256S(result["hash"].get_str());
}
inline void InvalidateBlock(InProcessNode& node, const uint256& hash) {
    Call(node, "invalidateblock", "[" + Quoted(hash.ToHex()) + "]");
}
inline void ReconsiderBlock(InProcessNode& node, const uint256& hash) {
    Call(node, "reconsiderblock", "[" + Quoted(hash.ToHex()) + "]");
}
inline bool InNodeMempool(InProcessNode& node, const uint256& txid) {
    const UniValue pool = Call(node, "getrawmempool", "[]");
    for (size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].get_str() == txid.ToHex()) return true;
    }
    return false;
}

// The coinbase output of the active block at `height`.
inline COutPoint CoinbaseAt(interfaces::Chain& chain, int height) {
    return ifacetest::CoinbaseOutput(chain, height).first;
}

// An output to the anyone-can-spend witness script (nobody's wallet).
inline CTxOut ForeignOutput(CAmount value) { return CTxOut(value, ifacetest::TrueP2wshScript()); }
inline CTxOut OutputTo(const CTxDestination& dest, CAmount value) {
    return CTxOut(value, DestinationToOutputScript(dest));
}

// ---------------------------------------------------------------------------
// Extension-block transactions made with the library's creators.

// The extension-block side of a peg-in paying `value` to the stealth
// address `address`, its kernel keeping `mweb_fee` and taking in
// value + mweb_fee from the canonical side.
struct PegIn {
    mw::Transaction::CPtr mweb_tx;
    mw::Hash output_id;
    mw::Hash kernel_id;
    CAmount pegged{0};  // what the canonical peg-in output must carry
};

// 32 fresh random bytes (a valid scalar but with negligible odds).
inline std::vector<uint8_t> RandomSecretBytes() {
    std::vector<uint8_t> bytes(32);
    GetStrongRandomBytes(bytes.data(), 32);
    return bytes;
}

inline PegIn MakePegInTo(const StealthAddress& address, CAmount value, CAmount mweb_fee) {
    const SecretKey sender_key(RandomSecretBytes());
    BlindingFactor raw;
    Output output = CreateStealthOutput(&raw, sender_key, address, static_cast<uint64_t>(value));
    const BlindingFactor blind = PedersenOps::BlindSwitch(raw, static_cast<uint64_t>(value));
    const BlindingFactor offset(RandomSecretBytes());
    const SecretKey stealth_blind(RandomSecretBytes());
    const Kernel kernel = CreateSignedKernel(BlindingFactorSum({blind}, {offset}), stealth_blind,
                                             mweb_fee, value + mweb_fee, {}, std::nullopt);
    const BlindingFactor stealth_offset = BlindingFactorSum(
        {BlindingFactor(sender_key.GetBigInt())}, {BlindingFactor(stealth_blind.GetBigInt())});
    PegIn made;
    made.output_id = output.GetOutputID();
    made.kernel_id = kernel.GetKernelID();
    made.pegged = value + mweb_fee;
    made.mweb_tx = MakeMwebTransaction(offset, stealth_offset, {}, {std::move(output)}, {kernel});
    return made;
}

// The canonical side of `pegin` spending the anyone-can-spend witness
// output `funding`: the peg-in output and nothing else, the rest left as
// fee.
inline CTransactionRef PegInFromTrueOutput(const mw::Transaction::CPtr& mweb_tx,
                                           const COutPoint& funding, CAmount pegged) {
    CMutableTransaction tx;
    tx.vin.emplace_back(funding);
    const CScript witness_script = ifacetest::TrueWitnessScript();
    tx.vin[0].witness.stack.emplace_back(witness_script.begin(), witness_script.end());
    tx.vout.emplace_back(pegged, PegInOutputScript(mweb_tx->GetKernels().at(0).GetKernelID()));
    tx.m_mwebTx = mweb_tx;
    return MakeTransactionRef(std::move(tx));
}

}  // namespace cwallettest

#endif  // TARNVALE_TEST_CWALLET_CWALLET_NODE_H
