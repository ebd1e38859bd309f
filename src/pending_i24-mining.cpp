// Temporary stand-ins until the owning change lands; removed at merge.
#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <logging.h>
#include <sync.h>
#include <validation.h>
#include <validationinterface.h>

#include <cassert>

bool ChainstateManager::ProcessNewBlock(const CChainParams& chainparams,
                                        const std::shared_ptr<const CBlock>& block,
                                        bool force_processing, bool* new_block) {
    // Cleared first, so a block that fails CheckBlock, and never reaches AcceptBlock, still
    // reports false.
    if (new_block) *new_block = false;
    BlockCheckState state;
    {
        LOCK(cs_main);
        bool ok = CheckBlock(*block, state, chainparams.GetConsensus());
        if (ok) {
            ok = GetActiveChainstate().AcceptBlock(block, state, chainparams, nullptr,
                                                   force_processing, nullptr, new_block);
        }
        if (!ok) {
            // Listeners get the reason for the rejection while cs_main is still held.
            GlobalMainSignals().BlockChecked(*block, state);
            return LogErrorReturnFalse("%s: AcceptBlock FAILED (%s)", "ProcessNewBlock",
                                       state.ToString());
        }
    }
    // A fresh state keeps activation errors apart from the block's own verdict; cs_main was
    // released with the scope above.
    BlockCheckState activation;
    if (!GetActiveChainstate().ActivateBestChain(activation, chainparams, block)) {
        return LogErrorReturnFalse("%s: ActivateBestChain failed (%s)", "ProcessNewBlock",
                                   activation.ToString());
    }
    return true;
}

double DifficultyOfBlock(const CBlockIndex* blockindex) {
    assert(blockindex);
    // The top byte of nBits is the target's exponent and the low three bytes its mantissa.
    // Difficulty 1 is 0x1d00ffff, exponent 29, where neither loop runs. For 0x1b0404cb the ratio
    // is 65535 / 263371, about 0.2488, and two steps from 27 to 29 multiply it by 65536, giving
    // about 16307.42.
    int shift = (blockindex->nBits >> 24) & 0xff;
    double diff = 65535.0 / static_cast<double>(blockindex->nBits & 0x00ffffff);
    for (; shift < 29; ++shift) diff *= 256.0;
    for (; shift > 29; --shift) diff /= 256.0;
    return diff;
}
