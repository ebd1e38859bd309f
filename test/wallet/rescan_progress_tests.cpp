// Rescans over a chain whose verification progress grows with the height
// (a real regtest chain reports one value for every block): the progress
// signals, the end at a maximum height, an abort and a shutdown request, and
// their log lines. The wallet runs over a database in memory and owns
// nothing, so only the walk is under test.
#include <gtest/gtest.h>
#include <lib/stub_chain.h>
#include <util/log_capture.h>
#include <wallet/memory_db.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int TIP = 1000;

using Bytes = std::vector<unsigned char>;

// Block hashes that carry their height.
uint256 HashAt(int height) {
    Bytes bytes(32, 0);
    bytes[0] = static_cast<unsigned char>(height & 0xff);
    bytes[1] = static_cast<unsigned char>(height >> 8);
    bytes[31] = 0xb1;
    return uint256::FromBytes(bytes);
}
int HeightOf(const uint256& hash) {
    if (*(hash.begin() + 31) != 0xb1) return -1;
    return *hash.begin() | (*(hash.begin() + 1) << 8);
}

// Blocks 0 to TIP, each with a coinbase that pays nobody the wallet knows;
// a block's progress is its height over TIP.
class LineChain : public testlib::StubChain {
public:
    // A shutdown is pending once this block has been read.
    std::optional<int> shutdown_after;
    int last_read{-1};

    bool findBlock(const uint256& hash, const interfaces::FoundBlock& found) override {
        const int height = HeightOf(hash);
        if (height < 0 || height > TIP) return false;
        if (found.m_height) *found.m_height = height;
        if (found.m_hash) *found.m_hash = hash;
        if (found.m_data) {
            CBlock block;
            block.nBits = 0x207fffff;
            CMutableTransaction coinbase;
            coinbase.vin.emplace_back(COutPoint());
            coinbase.vin[0].scriptSig.PushBytes(Bytes{static_cast<unsigned char>(height & 0xff),
                                                      static_cast<unsigned char>(height >> 8)});
            coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
            block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
            *found.m_data = block;
            last_read = height;
        }
        return true;
    }
    bool NextBlockAfter(const uint256&, int height, const interfaces::FoundBlock& next,
                        bool* reorg) override {
        if (reorg) *reorg = false;
        if (height >= TIP) return false;
        if (next.m_hash) *next.m_hash = HashAt(height + 1);
        return true;
    }
    bool findAncestorByHeight(const uint256&, int height,
                              const interfaces::FoundBlock& ancestor) override {
        if (ancestor.m_hash) *ancestor.m_hash = HashAt(height);
        return true;
    }
    double VerificationProgressOf(const uint256& hash) override {
        return static_cast<double>(HeightOf(hash)) / TIP;
    }
    bool IsShutdownPending() override { return shutdown_after && last_read >= *shutdown_after; }
};

TEST(RescanProgress, SignalsStopsAndTheirLogLines) {
    struct Case {
        std::string name;
        int start;
        std::optional<int> max_height;
        std::optional<int> abort_at_percent;
        std::optional<int> shutdown_after;
        std::vector<int> percents;
        int32_t status;
        int last_scanned;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {"whole chain",
         0,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {0, 1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 100},
         ChainScanResult::ScanSucceeded,
         TIP,
         "[w1] Rescan completed in"},
        // Progress against the last block scanned, never 100 before the end.
        {"up to 500",
         0,
         500,
         std::nullopt,
         std::nullopt,
         {0, 1, 20, 40, 60, 80, 99, 100},
         ChainScanResult::ScanSucceeded,
         500,
         "[w1] Rescan completed in"},
        {"from 250",
         250,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {0, 6, 20, 33, 46, 60, 73, 86, 99, 100},
         ChainScanResult::ScanSucceeded,
         TIP,
         "[w1] Rescan completed in"},
        // The block that saw the abort is finished, the next is not begun.
        {"aborted at 40%",
         0,
         std::nullopt,
         40,
         std::nullopt,
         {0, 1, 10, 20, 30, 40, 100},
         ChainScanResult::ScanAborted,
         400,
         "[w1] Rescan aborted at block 401. Progress=0.401000"},
        {"shutdown after 123",
         0,
         std::nullopt,
         std::nullopt,
         123,
         {0, 1, 10, 100},
         ChainScanResult::ScanAborted,
         123,
         "[w1] Rescan interrupted by shutdown request at block 124. Progress=0.124000"},
    };
    for (const Case& c : cases) {
        LineChain chain;
        chain.shutdown_after = c.shutdown_after;
        CWallet wallet(&chain, "w1", std::make_unique<wallettest::MemoryDatabase>());
        {
            LOCK(wallet.cs_wallet);
            wallet.SetLastBlockProcessed(TIP, HashAt(TIP));
        }
        std::vector<int> percents;
        boost::signals2::scoped_connection progress =
            wallet.NotifyProgressUpdate.connect([&](const std::string& title, int percent) {
                EXPECT_EQ(title, "[w1] Rescanning...") << c.name;
                percents.push_back(percent);
                if (c.abort_at_percent && percent == *c.abort_at_percent) {
                    wallet.m_abort_rescan = true;
                }
            });
        // An abort asked for before the scan does not count.
        wallet.m_abort_rescan = true;
        LogCapture log;
        RescanReservation reservation(wallet);
        ASSERT_TRUE(reservation.Acquire());
        const ChainScanResult result = wallet.ScanChainForWalletTxs(
            HashAt(c.start), c.start, c.max_height, reservation, false);
        const std::string text = log.Text();
        EXPECT_EQ(percents, c.percents) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.last_scanned_height, c.last_scanned) << c.name;
        EXPECT_EQ(result.last_scanned_block, HashAt(c.last_scanned)) << c.name;
        EXPECT_TRUE(result.last_failed_block.IsNull()) << c.name;
        EXPECT_NE(text.find("[w1] Rescan started from block " + HashAt(c.start).ToHex() + "..."),
                  std::string::npos)
            << c.name << "\n"
            << text;
        EXPECT_NE(text.find(c.log_line), std::string::npos) << c.name << "\n" << text;
        LOCK(wallet.cs_wallet);
        EXPECT_TRUE(wallet.mapWallet.empty()) << c.name;
    }
}

}  // namespace
