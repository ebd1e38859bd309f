// Rescans: walking the active chain from a start block and feeding every
// block's transactions and extension-block parts to the wallet, with the
// reservation that lets one rescan run per wallet.
#include <util/check.h>
#include <util/time.h>
#include <wallet/wallet.h>

#include <algorithm>

// Only the object whose Acquire succeeded clears the wallet's flag, so a refused reservation going
// out of scope cannot end the rescan of the one that holds it.
RescanReservation::~RescanReservation() {
    if (m_could_reserve) m_wallet.m_rescan_in_progress = false;
}

// Takes the reservation once per object; a false return leaves both the object and the running
// rescan's start time and progress untouched.
bool RescanReservation::Acquire() {
    InternalCheck(!m_could_reserve);
    // The exchange tests and sets the flag in one step, so of two threads arriving together
    // exactly one sees false and goes on.
    if (m_wallet.m_rescan_in_progress.exchange(true)) return false;
    m_wallet.m_rescan_started_at = SystemTimeMillis();
    m_wallet.m_rescan_progress = 0;
    m_could_reserve = true;
    return true;
}

bool RescanReservation::isReserved() const {
    return m_could_reserve && m_wallet.m_rescan_in_progress;
}

// Walks forward block by block until the chain ends, max_height is reached, a reorg is seen or a
// stop is requested. The caller must hold the reservation for the whole call and must not hold
// back the result's status: a scan can fail on one block and still have fed later ones.
ChainScanResult CWallet::ScanChainForWalletTxs(const uint256& start_block, int start_height,
                                               std::optional<int> max_height,
                                               const RescanReservation& reserver,
                                               bool allow_update) {
    int64_t last_log_time = CurrentTimeSeconds();
    const int64_t start_ms = SystemTimeMillis();
    InternalCheck(reserver.isReserved());
    ChainScanResult result;
    LogWithWalletName("Rescan started from block %s...\n", start_block.ToHex());

    // A flag left set by an earlier abort would keep the loop below from running at all.
    m_abort_rescan = false;
    const std::string title = DisplayName() + " " + _("Rescanning...").m_translated;
    NotifyProgressUpdate(title, 0);

    // Holds cs_wallet just long enough to copy the tip hash.
    auto read_tip = [&] {
        LOCK(cs_wallet);
        InternalCheck(m_last_block_processed_height >= 0);
        return m_last_block_processed;
    };
    uint256 tip_hash = read_tip();
    uint256 end_hash = tip_hash;
    // end_hash serves the progress figures alone; the height test in the loop is what ends the
    // scan.
    if (max_height)
        chain().findAncestorByHeight(tip_hash, *max_height,
                                     interfaces::FoundBlock().hash(end_hash));
    const double progress_begin = chain().VerificationProgressOf(start_block);
    double progress_end = chain().VerificationProgressOf(end_hash);
    double progress_current = progress_begin;
    uint256 block_hash = start_block;
    int block_height = start_height;

    while (!m_abort_rescan && !chain().IsShutdownPending()) {
        // With the start block at the tip the span is zero, and dividing by it must be avoided.
        if (progress_end - progress_begin > 0.0) {
            m_rescan_progress =
                (progress_current - progress_begin) / (progress_end - progress_begin);
            if (block_height % 100 == 0) {
                // Clamped to 1..99 because 0 and 100 are sent at the start and end: a fraction of
                // 0.004 gives 1, and 0.998 gives 99.
                NotifyProgressUpdate(
                    title, std::max(1, std::min(99, static_cast<int>(m_rescan_progress * 100))));
            }
        } else {
            m_rescan_progress = 0;
        }
        const int64_t now = CurrentTimeSeconds();
        if (now > last_log_time + 59) {
            last_log_time = now;
            LogWithWalletName("Still rescanning. At block %d. Progress=%f\n", block_height,
                              progress_current);
        }

        CBlock block;
        bool next_found = false;
        bool reorg = false;
        uint256 next_hash;
        if (chain().findBlock(block_hash, interfaces::FoundBlock().data(block)) &&
            !block.IsNull()) {
            // The block was read before taking the lock, so the chain may have moved since. The
            // successor lookup comes first under the lock, and a reorg leaves before any
            // transaction is recorded against this block.
            LOCK(cs_wallet);
            // Declared after the lock, so it is destroyed first, while cs_wallet is still held.
            const RecordWriteHold hold(*this);
            next_found = chain().NextBlockAfter(block_hash, block_height,
                                                interfaces::FoundBlock().hash(next_hash), &reorg);
            if (reorg) {
                result.last_failed_block = block_hash;
                result.status = ChainScanResult::ScanFailed;
                break;
            }
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                ProcessChainTx(
                    block.vtx[i], std::nullopt,
                    ChainPosition::Confirmed(block_height, block_hash, static_cast<int32_t>(i)),
                    allow_update);
            }
            if (block.mweb_block) {
                ScanMwebBlockPart(*block.mweb_block, block_height, block_hash,
                                  BlockSource::RESCANNED, allow_update);
            }
            result.last_scanned_block = block_hash;
            result.last_scanned_height = block_height;
        } else {
            // An unreadable block does not end the walk. The failed status stays even if later
            // blocks succeed, and last_failed_block moves on to the latest failure.
            result.last_failed_block = block_hash;
            result.status = ChainScanResult::ScanFailed;
            next_found = chain().NextBlockAfter(block_hash, block_height,
                                                interfaces::FoundBlock().hash(next_hash), &reorg);
        }
        // Tested after processing, so the limit is inclusive: from 100 with a maximum of 102,
        // blocks 100, 101 and 102 are scanned.
        if (max_height && block_height >= *max_height) break;
        if (!next_found || reorg) break;

        block_hash = next_hash;
        ++block_height;
        progress_current = chain().VerificationProgressOf(block_hash);
        const uint256 new_tip = read_tip();
        // Blocks arriving during an unbounded scan extend the span, so the reported fraction can
        // drop.
        if (!max_height && new_tip != tip_hash) {
            tip_hash = new_tip;
            progress_end = chain().VerificationProgressOf(tip_hash);
        }
    }
    NotifyProgressUpdate(title, 100);
    if (block_height != 0 && m_abort_rescan) {
        LogWithWalletName("Rescan aborted at block %d. Progress=%f\n", block_height,
                          progress_current);
        // Replaces an earlier ScanFailed, though last_failed_block keeps its hash.
        result.status = ChainScanResult::ScanAborted;
    } else if (block_height != 0 && chain().IsShutdownPending()) {
        LogWithWalletName("Rescan interrupted by shutdown request at block %d. Progress=%f\n",
                          block_height, progress_current);
        result.status = ChainScanResult::ScanAborted;
    } else {
        LogWithWalletName("Rescan completed in %15dms\n", SystemTimeMillis() - start_ms);
    }
    return result;
}

int64_t CWallet::RescanFromTime(int64_t start_time, const RescanReservation& reserver,
                                bool allow_update) {
    uint256 start_block;
    int start_height = 0;
    const bool found = chain().FirstBlockAtTimeAndHeight(
        start_time - RESCAN_TIME_WINDOW, 0,
        interfaces::FoundBlock().hash(start_block).height(start_height));
    int last_height;
    {
        LOCK(cs_wallet);
        InternalCheck(m_last_block_processed_height >= 0);
        last_height = m_last_block_processed_height;
    }
    // Both ends count: from height 100 to 109 is 10 blocks.
    LogWithWalletName("%s: Rescanning last %i blocks\n", "RescanFromTime",
                      found ? last_height - start_height + 1 : 0);
    if (!found) return start_time;
    const ChainScanResult result =
        ScanChainForWalletTxs(start_block, start_height, std::nullopt, reserver, allow_update);
    if (result.status == ChainScanResult::ScanFailed) {
        int64_t max_time = 0;
        InternalCheck(chain().findBlock(result.last_failed_block,
                                        interfaces::FoundBlock().maxTime(max_time)));
        // A later call subtracts the window again, so with a max_time of 5000 its search would
        // start at 5001, just past the last failed block's time.
        return max_time + RESCAN_TIME_WINDOW + 1;
    }
    return start_time;
}
