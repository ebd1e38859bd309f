// Test doubles and builders for the coins views: a base view over a plain
// map that counts what it is asked, and coins, outpoints and scripts with
// recognisable bytes.
#ifndef TARNVALE_TEST_STORAGE_COINS_TEST_UTIL_H
#define TARNVALE_TEST_STORAGE_COINS_TEST_UTIL_H

#include <coins.h>
#include <mw/node/CoinsView.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <map>
#include <memory>
#include <vector>

namespace coinstest {

// The entry flags, short, for tables of cases.
inline constexpr uint8_t D = CoinsCacheEntry::DIRTY;
inline constexpr uint8_t F = CoinsCacheEntry::FRESH;

inline uint256 Hash(uint8_t byte) {
    uint256 h;
    for (int i = 0; i < 32; ++i) h.data()[i] = static_cast<unsigned char>(byte + i);
    return h;
}

inline COutPoint Point(uint8_t tx, uint32_t n = 0) { return COutPoint(Hash(tx), n); }

inline CScript ScriptOfSize(size_t size, uint8_t byte = 0x51) {
    return CScript::FromBytes(std::vector<unsigned char>(size, byte));
}

// A pay-to-key-hash script of a recognisable hash.
inline CScript KeyHashScript(uint8_t byte) {
    std::vector<unsigned char> bytes = {0x76, 0xa9, 0x14};
    bytes.insert(bytes.end(), 20, byte);
    bytes.push_back(0x88);
    bytes.push_back(0xac);
    return CScript::FromBytes(bytes);
}

inline Coin MakeCoin(CAmount value, int height = 1, bool coinbase = false, bool pegout = false,
                     CScript script = KeyHashScript(0x11)) {
    return Coin(CTxOut(value, std::move(script)), height, coinbase, pegout);
}

// A base view over a map: found coins are copied out. Counts lookups and
// best-block questions; `mweb` is its extension-block view.
class MapView : public CCoinsView {
public:
    bool LookupCoin(const COutPoint& outpoint, Coin& coin) const override {
        ++lookups;
        auto it = coins.find(outpoint);
        if (it == coins.end()) return false;
        coin = it->second;
        return !coin.IsSpent();
    }
    uint256 GetBestBlock() const override {
        ++best_block_calls;
        return best;
    }
    std::shared_ptr<mw::ICoinsView> MwebView() const override { return mweb; }

    std::map<COutPoint, Coin> coins;
    uint256 best;
    std::shared_ptr<mw::ICoinsView> mweb;
    mutable int lookups = 0;
    mutable int best_block_calls = 0;
};

}  // namespace coinstest

#endif  // TARNVALE_TEST_STORAGE_COINS_TEST_UTIL_H
