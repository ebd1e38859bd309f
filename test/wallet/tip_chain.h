// A chain that knows one block, with its time as set, in or out of initial
// block download, and calls every transaction final or not as set.
#ifndef TARNVALE_TEST_WALLET_TIP_CHAIN_H
#define TARNVALE_TEST_WALLET_TIP_CHAIN_H

#include <interfaces/chain.h>
#include <lib/stub_chain.h>

#include <vector>

namespace wallettest {

class TipChain : public testlib::StubChain {
public:
    bool ibd{false};
    bool final_txs{true};
    uint256 known = uint256::FromBytes(std::vector<unsigned char>(32, 7));
    int64_t block_time{0};

    bool InInitialBlockDownload() override { return ibd; }
    bool IsFinalTransaction(const CTransaction&) override { return final_txs; }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& found) override {
        if (hash != known) return false;
        if (found.m_time) *found.m_time = block_time;
        return true;
    }
};

}  // namespace wallettest

#endif  // TARNVALE_TEST_WALLET_TIP_CHAIN_H
