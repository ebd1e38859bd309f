#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/txassembler.h>
#include <wallet/wallet.h>

#include <cassert>

namespace {

constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE = 8 * 60 * 60;

}  // namespace

CAmount SubtractedFeeShare(CAmount fee, uint32_t payers, bool first_payer) {
    InternalCheck(payers != 0);
    const CAmount share = fee / payers;
    return first_payer ? share + fee % payers : share;
}

bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash) {
    if (chain.InInitialBlockDownload()) return false;
    int64_t block_time = 0;
    if (!chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time))) {
        throw NonFatalCheckError(FormatInternalBugText(
            "wallet/txassembler", 531, "IsCurrentForAntiFeeSniping",
            "chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time))"));
    }
    return block_time >= CurrentTimeSeconds() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

uint32_t AntiFeeSnipingLockTime(const CWallet& wallet) {
    assert(wallet.m_last_block_processed_height >= 0);
    assert(wallet.HaveChain());
    if (!IsCurrentForAntiFeeSniping(wallet.chain(), wallet.m_last_block_processed)) return 0;
    int64_t locktime = wallet.m_last_block_processed_height;
    if (RandomIntBelow(10) == 0) locktime = std::max<int64_t>(0, locktime - RandomIntBelow(100));
    assert(locktime < LOCKTIME_THRESHOLD);
    return static_cast<uint32_t>(locktime);
}

OutputType ChangeOutputType(const CWallet& wallet, const CoinControlSettings& coin_control,
                            const std::vector<TxRecipient>& recipients) {
    OutputType type = wallet.m_receive_address_type;
    if (coin_control.change_type) {
        type = *coin_control.change_type;
    } else if (wallet.m_change_address_type) {
        type = *wallet.m_change_address_type;
    } else if (wallet.m_receive_address_type != OutputType::LEGACY) {
        for (const TxRecipient& recipient : recipients) {
            if (recipient.receiver.IsStealthAddress()) continue;
            int version = 0;
            std::vector<unsigned char> program;
            if (recipient.receiver.AsScript().GetWitnessProgram(version, program)) {
                type = OutputType::BECH32;
                break;
            }
        }
    }
    // An MWEB change key would give no output script for the canonical
    // change output.
    return type == OutputType::MWEB ? OutputType::BECH32 : type;
}
