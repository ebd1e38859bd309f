#include <coins.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <node/coinstats.h>
#include <serialize.h>
#include <streams.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace {

// The version of the hashing stream; the layout above is fixed by it.
constexpr int HASH_SERIALIZED_VERSION = 70017;
// Per output, besides its script: id, index, height and flag, amount and
// script length, as a size estimate that ignores the store's encoding.
constexpr uint64_t BOGOSIZE_PER_OUTPUT = 32 + 4 + 4 + 8 + 2;

// The unspent outputs of one transaction id, in index order.
struct OutputGroup {
    uint256 txid;
    std::vector<std::pair<uint32_t, Coin>> outputs;

    void Put(uint32_t index, Coin&& coin) {
        // Records come in index order; keep the group sorted (and a repeated
        // index replacing the earlier coin) whatever the store does.
        if (outputs.empty() || outputs.back().first < index) {
            outputs.emplace_back(index, std::move(coin));
            return;
        }
        const auto it = std::lower_bound(
            outputs.begin(), outputs.end(), index,
            [](const std::pair<uint32_t, Coin>& entry, uint32_t n) { return entry.first < n; });
        if (it != outputs.end() && it->first == index) {
            it->second = std::move(coin);
        } else {
            outputs.emplace(it, index, std::move(coin));
        }
    }
};

void ApplyGroup(CoinSetStats& stats, HashingWriter* hasher, const OutputGroup& group) {
    ++stats.transactions;
    if (hasher != nullptr) {
        hasher->write(group.txid.data(), group.txid.size());
        const Coin& first = group.outputs.front().second;
        const uint32_t code = static_cast<uint32_t>(first.nHeight) * 2 + first.fCoinBase;
        // Only whether it is zero, never the height.
        PutVarInt(*hasher, uint32_t{code != 0 ? 1u : 0u});
        for (const auto& [index, coin] : group.outputs) {
            PutVarInt(*hasher, index + uint64_t{1});
            const CScript& script = coin.out.scriptPubKey;
            PutSizedBytes(*hasher, std::span<const unsigned char>(script.data(), script.size()));
            PutVarInt(*hasher, static_cast<uint64_t>(coin.out.nValue));
        }
        PutVarInt(*hasher, uint32_t{0});
    }
    for (const auto& [index, coin] : group.outputs) {
        ++stats.txouts;
        stats.total_amount += coin.out.nValue;
        stats.bogosize += BOGOSIZE_PER_OUTPUT + coin.out.scriptPubKey.size();
    }
}

}  // namespace

bool GetUTXOStats(const CCoinsView* view, CoinSetStats& stats, CoinStatsHashKind hash_kind,
                  const std::function<void()>& interruption_point) {
    stats = CoinSetStats();
    std::unique_ptr<CCoinsViewCursor> pcursor = view->NewCursor();
    assert(pcursor);

    stats.best_block = pcursor->GetBestBlock();
    {
        LOCK(cs_main);
        const CBlockIndex* entry = FindBlockIndexByHash(stats.best_block);
        assert(entry != nullptr);
        stats.height = entry->nHeight;
    }

    std::unique_ptr<HashingWriter> hasher;
    switch (hash_kind) {
        case CoinStatsHashKind::HashSerialized:
            hasher =
                std::make_unique<HashingWriter>(SERIALIZE_TYPE_HASHING, HASH_SERIALIZED_VERSION);
            hasher->write(stats.best_block.data(), stats.best_block.size());
            break;
        case CoinStatsHashKind::None:
            break;
        default:
            assert(!"unknown coin statistics hash kind");
    }

    OutputGroup group;
    COutPoint outpoint;
    Coin coin;
    while (pcursor->IsValid()) {
        if (interruption_point) interruption_point();
        if (!pcursor->CurrentOutPoint(outpoint) || !pcursor->ReadCoin(coin)) {
            return LogErrorReturnFalse("%s: unable to read value", "GetUTXOStats");
        }
        if (!group.outputs.empty() && outpoint.hash != group.txid) {
            ApplyGroup(stats, hasher.get(), group);
            group.outputs.clear();
        }
        group.txid = outpoint.hash;
        group.Put(outpoint.n, std::move(coin));
        ++stats.coin_count;
        pcursor->Advance();
    }
    if (!group.outputs.empty()) ApplyGroup(stats, hasher.get(), group);

    if (hasher) stats.hash_serialized = hasher->GetHash();
    stats.disk_size = view->ApproximateSize();
    return true;
}
