/*
 * Walks back from the chain tip, checking each stored block more deeply as the level rises, and
 * keeps a description of the first problem that ends the run. One backward loop does the reading,
 * the checks and the disconnecting. Level 4 adds a forward loop that connects the disconnected
 * blocks again up to the tip. Both loops work on one coins cache, which must always stand at the
 * block about to be disconnected or at the parent of the one about to be connected, so the order
 * of blocks matters. The constructor and destructor send the first and last progress signals.
 */
#include <block_verify.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <logging.h>
#include <node/ui_interface.h>
#include <primitives/block.h>
#include <shutdown_request.h>
#include <tinyformat.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <string>

namespace {

void ShowVerifyProgress(int percent) {
    g_node_ui_signals.EmitShowProgress(_("Verifying blocks...").m_translated, percent, false);
}

// Keeps the progress marks to one per tenth entered.
class ProgressMarks {
public:
    // Every call reaches the interface, but the log gets a mark only when the tenth rises: 25
    // after 17 logs "[25%]...", and a following 29 logs nothing. A jump over several tenths gives
    // one mark.
    void Report(int percent) {
        if (m_tenth < percent / 10) {
            LogPrintf("[%d%%]...", percent);
            m_tenth = percent / 10;
        }
        ShowVerifyProgress(percent);
    }

private:
    // Starts at 0 because VerifyDB logs "[0%]..." itself, so values under 10 add no mark.
    int m_tenth{0};
};

// Keeps 0 and 100 out of the running reports; those two values are sent by the constructor and the
// destructor.
int ClampPercent(int percent) { return std::max(1, std::min(99, percent)); }

std::string FileOf(const char* prefix, const CBlockIndex* entry) REQUIRES(cs_main) {
    return StringFormat("%s%05u.dat", prefix, static_cast<unsigned>(entry->nFile));
}

BlockVerifier::Finding BadBlock(const CBlockIndex* entry, const std::string& what)
    REQUIRES(cs_main) {
    return {BlockVerifier::Store::BlockFiles,
            StringFormat("block %d in %s %s", entry->nHeight, FileOf("blk", entry), what)};
}

BlockVerifier::Finding BadUndo(const CBlockIndex* entry, const std::string& what)
    REQUIRES(cs_main) {
    return {BlockVerifier::Store::ChainState,
            StringFormat("the undo data of block %d in %s %s", entry->nHeight, FileOf("rev", entry),
                         what)};
}

}  // namespace

BlockVerifier::BlockVerifier() { ShowVerifyProgress(0); }

BlockVerifier::~BlockVerifier() { g_node_ui_signals.EmitShowProgress("", 100, false); }

bool BlockVerifier::VerifyDB(const CChainParams& chainparams, CCoinsView& view, int check_level,
                             int check_depth) {
    LOCK(cs_main);
    // Cleared before any return, so a finding from an earlier run can't outlive a later pass.
    m_finding = Finding{};
    Chainstate& chainstate = GetActiveChainstate();
    CChain& chain = chainstate.m_chain;
    const Consensus::Params& params = chainparams.GetConsensus();
    CBlockIndex* const tip = chain.Tip();
    if (tip == nullptr || tip->pprev == nullptr) return true;

    const int height = chain.Height();
    // Past this line the depth lies between 1 and the height, so the progress divisions never
    // divide by zero. At height 500, a depth of 0 or 1000 becomes 500.
    if (check_depth <= 0 || check_depth > height) check_depth = height;
    check_level = std::max(0, std::min(4, check_level));
    LogPrintf("Verifying last %i blocks at level %i\n", check_depth, check_level);
    CCoinsViewCache coins(&view);
    LogPrintf("[0%%]...");

    ProgressMarks marks;
    // With level 4 the backward loop fills only the first half of the scale. At height 500 and
    // depth 6, block 497 reports 3 / 6 * 50 = 25.
    const double first_pass_share = check_level >= 4 ? 50 : 100;
    int good_transactions = 0;
    const CBlockIndex* failure = nullptr;
    // The oldest block level 3 disconnected: the cache stands at its parent.
    CBlockIndex* lowest_disconnected = nullptr;
    bool disconnecting = check_level >= 3;

    CBlockIndex* entry = tip;
    for (; entry->pprev != nullptr; entry = entry->pprev) {
        marks.Report(ClampPercent(static_cast<int>(static_cast<double>(height - entry->nHeight) /
                                                   check_depth * first_pass_share)));
        // At height 500 and depth 6, blocks 500 to 495 are checked and the loop stops with entry
        // at 494, the first block left unchecked. The count of checked blocks relies on this.
        if (entry->nHeight <= height - check_depth) break;
        // Missing data ends the walk without an error only in prune mode; otherwise the read below
        // is attempted.
        if (fPruneMode && !(entry->nStatus & BLOCK_HAVE_DATA)) {
            LogPrintf("VerifyDB(): block verification stopping at height %d (pruning, no data)\n",
                      entry->nHeight);
            break;
        }
        CBlock block;
        std::string damage;
        if (!ReadBlockFromDisk(block, entry, params, &damage)) {
            m_finding = BadBlock(entry, damage.empty() ? "does not read" : "is damaged: " + damage);
            return LogErrorReturnFalse("VerifyDB(): *** ReadBlockFromDisk failed at %d, hash=%s%s",
                                       entry->nHeight, entry->GetBlockHash().ToHex(),
                                       damage.empty() ? "" : ": " + damage);
        }
        BlockCheckState state;
        if (check_level >= 1 && !CheckBlock(block, state, params)) {
            m_finding = BadBlock(entry, "fails its checks (" + state.ToString() + ")");
            return LogErrorReturnFalse("%s: *** found bad block at %d, hash=%s (%s)", "VerifyDB",
                                       entry->nHeight, entry->GetBlockHash().ToHex(),
                                       state.ToString());
        }
        // A block without stored undo data is passed over here; level 3 reports it as missing if
        // the disconnect fails.
        if (check_level >= 2 && (entry->nStatus & BLOCK_UNDO_STORED) && entry->nFile != -1) {
            BlockUndoRecord undo;
            if (!UndoReadFromDisk(undo, entry, block, &damage)) {
                m_finding = BadUndo(entry, damage.empty() ? "does not read"
                                                          : "does not match the block: " + damage);
                return LogErrorReturnFalse("VerifyDB(): *** found bad undo data at %d, hash=%s%s",
                                           entry->nHeight, entry->GetBlockHash().ToHex(),
                                           damage.empty() ? "" : ": " + damage);
            }
        }
        // Tested before each disconnect. Once off it stays off, because the cache then stands at a
        // newer block and can't take an older one out of order.
        if (disconnecting && coins.MemoryUsage() + chainstate.CoinsTip().MemoryUsage() >
                                 chainstate.m_coinstip_cache_bytes) {
            disconnecting = false;
            LogPrintf(
                "VerifyDB(): coins cache full: level 3 stops at height %d, older blocks are "
                "checked at level 2\n",
                entry->nHeight);
        }
        if (disconnecting) {
            // For the first block this means the given view must stand at the chain tip;
            // afterwards each disconnect has to leave the cache at the parent.
            assert(coins.GetBestBlock() == entry->GetBlockHash() &&
                   "coins.GetBestBlock() == pindex->GetBlockHash()");
            const DisconnectOutcome outcome = DisconnectBlock(block, entry, coins);
            if (outcome == DisconnectOutcome::Failed) {
                m_finding = BadUndo(entry, (entry->nStatus & BLOCK_UNDO_STORED) ? "does not undo it"
                                                                                : "is missing");
                return LogErrorReturnFalse(
                    "VerifyDB(): *** irrecoverable inconsistency in block data at %d, hash=%s",
                    entry->nHeight, entry->GetBlockHash().ToHex());
            }
            lowest_disconnected = entry;
            // An unclean disconnect doesn't stop the walk, so failure ends as the oldest such
            // block. The count restarts and covers only blocks below it: with 498 and 496 unclean
            // and 495 clean, the range is 496 to 500 and only the transactions of 495 count.
            if (outcome == DisconnectOutcome::Unclean) {
                good_transactions = 0;
                failure = entry;
            } else {
                good_transactions += static_cast<int>(block.vtx.size());
            }
        }
        if (IsShutdownPending()) return true;
    }
    if (failure != nullptr) {
        m_finding = {Store::ChainState,
                     StringFormat("the chain state does not match blocks %d to %d",
                                  failure->nHeight, height)};
        return LogErrorReturnFalse(
            "VerifyDB(): *** coin database inconsistencies found (last %i blocks, %i good "
            "transactions before that)",
            height - failure->nHeight + 1, good_transactions);
    }
    const int checked = height - entry->nHeight;

    if (check_level >= 4 && lowest_disconnected != nullptr) {
        // A full run leaves entry at the parent of the last disconnected block. If the cache
        // filled at 497 in the example above, the lowest is 498 and its parent 497 differs from
        // 494.
        if (lowest_disconnected->pprev != entry) {
            LogPrintf("VerifyDB(): level 3 was cut short at height %d: reconnecting from there\n",
                      lowest_disconnected->nHeight);
        }
        // Connection needs the block's parent as the cache's best block.
        CBlockIndex* reconnect = lowest_disconnected->pprev;
        while (reconnect != tip) {
            // Continues on the second half of the scale: starting from 494 gives 50, from 497
            // gives 75.
            marks.Report(ClampPercent(
                100 - static_cast<int>(static_cast<double>(height - reconnect->nHeight) /
                                       check_depth * 50)));
            // The main lock is held since before the first pass, so the active chain still leads
            // to the same tip and the loop ends there.
            reconnect = chain.Successor(reconnect);
            CBlock block;
            if (!ReadBlockFromDisk(block, reconnect, params)) {
                m_finding = BadBlock(reconnect, "does not read");
                return LogErrorReturnFalse(
                    "VerifyDB(): *** ReadBlockFromDisk failed at %d, hash=%s", reconnect->nHeight,
                    reconnect->GetBlockHash().ToHex());
            }
            BlockCheckState state;
            if (!chainstate.ConnectBlock(block, state, reconnect, coins, chainparams)) {
                m_finding = {Store::ChainState,
                             StringFormat("block %d does not connect on the chain state (%s)",
                                          reconnect->nHeight, state.ToString())};
                return LogErrorReturnFalse(
                    "VerifyDB(): *** found unconnectable block at %d, hash=%s (%s)",
                    reconnect->nHeight, reconnect->GetBlockHash().ToHex(), state.ToString());
            }
            if (IsShutdownPending()) return true;
        }
    }

    LogPrintf("[DONE].\n");
    LogPrintf("No coin database inconsistencies in last %i blocks (%i transactions)\n", checked,
              good_transactions);
    return true;
}
