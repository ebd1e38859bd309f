/*
 * Builds the extension-block half of a block template and the HogEx transaction that ties it to
 * the canonical block. NewBlock starts a fresh builder over a throwaway coin layer and clears the
 * totals; AddMwebTransaction then feeds it one pool entry at a time, collecting peg-in inputs,
 * peg-out outputs and the net change in value. AddHogEx comes last: it turns what was collected
 * into one transaction that spends the previous HogEx output, and attaches the finished extension
 * block.
 */
#include <chain.h>
#include <chainparams.h>
#include <logging.h>
#include <miner.h>
#include <mweb/mweb_miner.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <validation.h>

#include <cassert>
#include <set>
#include <stdexcept>
#include <utility>

void MwebBlockMiner::NewBlock(uint64_t height) {
    Chainstate& chainstate = GetActiveChainstate();
    assert(chainstate.m_coins_views && chainstate.m_coins_views->m_cacheview &&
           "m_coins_views->m_cacheview");
    std::shared_ptr<mw::ICoinsView> base = chainstate.CoinsTip().MwebView();
    assert(base && "m_coins_views->m_cacheview");
    // A layer of its own: the template's extension block never reaches the
    // node's state.
    auto cache = std::make_shared<mw::CoinsViewCache>(std::move(base));
    builder = std::make_shared<mw::BlockBuilder>(static_cast<int32_t>(height), std::move(cache));
    // These totals and lists describe what the builder holds, so they restart with it; leftovers
    // would put an earlier template's peg-ins into the next HogEx.
    mwebAmountChange = 0;
    mwebOnlyFees = 0;
    mwebOnlySigOpCost = 0;
    hogexInputs.clear();
    pegoutOutputs.clear();
}

// Matches both ways by crossing off pairs: each peg-in output must find its (amount, kernel ID)
// pair, and no pair may be left over. With a peg-in of 5 for kernel K, an output of 5 to K passes,
// one of 6 fails at once, and no output at all fails at the end. A second identical output fails
// too, its pair being already erased.
bool MwebBlockMiner::PegInsMatch(const CTransaction& tx, const std::vector<PegInCoin>& pegins) {
    std::set<std::pair<int64_t, mw::Hash>> expected;
    for (const PegInCoin& pegin : pegins) expected.emplace(pegin.GetAmount(), pegin.GetKernelID());
    for (const CTxOut& out : tx.vout) {
        mw::Hash kernel_id;
        if (!out.scriptPubKey.IsPegInScript(&kernel_id)) continue;
        if (expected.erase({out.nValue, kernel_id}) == 0) return false;
    }
    return expected.empty();
}

// Returns false for an entry that cannot go in. Inputs and outputs are gathered in locals and
// merged after the builder has accepted the transaction, so a refusal leaves this object's own
// lists and totals as they were.
bool MwebBlockMiner::AddMwebTransaction(const MemPoolEntry& entry) {
    const CTransaction& tx = entry.GetTx();
    const std::vector<PegInCoin> pegins =
        tx.m_mwebTx ? tx.m_mwebTx->GetBody().CollectPegIns() : std::vector<PegInCoin>();
    if (!PegInsMatch(tx, pegins)) {
        LogPrintf("Peg-in Mismatch\n");
        return false;
    }

    std::vector<CTxIn> inputs;
    CAmount pegin_total = 0;
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        if (!tx.vout[n].scriptPubKey.IsPegInScript()) continue;
        // The HogEx spends the peg-in output itself, so n must be its position in the whole vout,
        // not a count of peg-ins.
        inputs.emplace_back(tx.GetHash(), n, CScript(), CTxIn::SEQUENCE_FINAL);
        assert(MoneyRange(tx.vout[n].nValue) && "MoneyRange(pTx->vout[nOut].nValue)");
        pegin_total += tx.vout[n].nValue;
        // Checked after every addition, so the running sum stays at most one amount above the
        // limit and cannot overflow.
        if (!MoneyRange(pegin_total)) {
            LogPrintf("Invalid total peg-in amount\n");
            return false;
        }
    }

    std::vector<CTxOut> outputs;
    CAmount pegout_total = 0;
    if (tx.m_mwebTx) {
        for (const PegOutCoin& pegout : tx.m_mwebTx->GetBody().CollectPegOuts()) {
            const CAmount amount = pegout.GetAmount();
            assert(MoneyRange(amount) && "MoneyRange(amount)");
            outputs.emplace_back(amount, CScript::FromBytes(pegout.GetScriptPubKey()));
            pegout_total += amount;
            if (!MoneyRange(pegout_total)) {
                LogPrintf("Invalid total peg-out amount\n");
                return false;
            }
        }
    }

    const CAmount fee = tx.m_mwebTx ? tx.m_mwebTx->GetBody().SumFees() : 0;
    if (!MoneyRange(fee)) {
        LogPrintf("Invalid MWEB fee amount\n");
        return false;
    }

    if (!builder->AddTransaction(tx.m_mwebTx, pegins)) {
        LogPrintf("Failed to add MWEB transaction\n");
        return false;
    }

    hogexInputs.insert(hogexInputs.end(), inputs.begin(), inputs.end());
    pegoutOutputs.insert(pegoutOutputs.end(), outputs.begin(), outputs.end());
    // Net effect on the value held by the extension block: peg-ins raise it, while peg-outs and
    // fees leave it.
    mwebAmountChange += pegin_total - pegout_total - fee;
    if (tx.IsMWEBOnly()) {
        mwebOnlyFees += fee;
        mwebOnlySigOpCost += entry.GetSigOpCost();
    }
    return true;
}

void MwebBlockMiner::AddHogEx(const CBlockIndex* prev, CBlock& block, BlockTemplate& tmpl) {
    CMutableTransaction hogex;
    hogex.m_isHogEx = true;

    CBlock prev_block;
    std::string damage;
    if (!ReadBlockFromDisk(prev_block, prev, ActiveChainParams().GetConsensus(), &damage)) {
        // A template request must not stop the node: the caller reports it.
        throw std::runtime_error(StringFormat("%s: failed to read block %s from disk%s", "AddHogEx",
                                              prev->GetBlockHash().ToHex(),
                                              damage.empty() ? "" : " (" + damage + ")"));
    }

    CAmount previous_amount = 0;
    // A first transaction is the coinbase, so a HogEx needs at least two. Without one the previous
    // amount stays 0 and no earlier output is spent.
    if (prev_block.vtx.size() >= 2 && prev_block.vtx.back()->m_isHogEx) {
        const CTransaction& prev_hogex = *prev_block.vtx.back();
        // The block was checked when it was connected; read again from its
        // file, its bytes may have changed since.
        if (prev_hogex.vout.empty() || !MoneyRange(prev_hogex.vout[0].nValue)) {
            throw std::runtime_error(StringFormat("%s: block %s read from disk has a damaged HogEx",
                                                  "AddHogEx", prev->GetBlockHash().ToHex()));
        }
        previous_amount = prev_hogex.vout[0].nValue;
        hogex.vin.emplace_back(prev_hogex.GetHash(), 0, CScript(), CTxIn::SEQUENCE_FINAL);
    }
    hogex.vin.insert(hogex.vin.end(), hogexInputs.begin(), hogexInputs.end());

    mw::Block::CPtr mweb_block = BuildMwebBlockOnCache(*builder);

    // With 1000 held before, 50 pegged in, 20 pegged out and a fee of 5, this gives 1025. Inputs
    // are then 1050 and outputs 1045, leaving the 5 as the HogEx's fee.
    const CAmount hog_value = previous_amount + mwebAmountChange;
    // Out of range only when the previous block's stored amount disagrees
    // with what its successors' transactions move.
    if (!MoneyRange(hog_value)) {
        throw std::runtime_error(
            StringFormat("%s: the HogEx amount %d after block %s is out of range", "AddHogEx",
                         hog_value, prev->GetBlockHash().ToHex()));
    }
    const mw::Hash& header_hash = mweb_block->GetHeader()->GetHash();
    CScript hog_script;
    hog_script << OP_8;
    hog_script.PushBytes(std::span<const unsigned char>(header_hash.data(), header_hash.size()));
    // Must be output 0: the next block's template reads its amount and spends it from there.
    // Peg-outs follow.
    hogex.vout.emplace_back(hog_value, std::move(hog_script));
    hogex.vout.insert(hogex.vout.end(), pegoutOutputs.begin(), pegoutOutputs.end());

    // Appended last, because the next template looks for the HogEx at the back of vtx.
    block.vtx.push_back(MakeTransactionRef(std::move(hogex)));
    block.mweb_block = std::move(mweb_block);
    tmpl.txFees.push_back(mwebOnlyFees);
    tmpl.txSigOpCosts.push_back(mwebOnlySigOpCost);
}
