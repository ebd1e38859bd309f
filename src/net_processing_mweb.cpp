// Extension-block outputs for light clients: "getmwebutxos" and its
// "mwebutxos" answer, served from the rewound views the leaf-set requests
// share (net_processing.cpp), so a request costs at most one rewind, and
// from the output runs already read, so a repeated one costs no reading
// under the main lock either.
#include <logging.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/Segment.h>
#include <net.h>
#include <net_processing.h>
#include <protocol.h>
#include <streams.h>
#include <validation.h>

#include <iterator>
#include <utility>

void WriteMwebUtxosMessage(CDataStream& s, const MwebUtxosMessage& message) {
    s << message.block_hash;
    PutCompactSize(s, message.start_index);
    s << message.output_format;
    PutCompactSize(s, message.utxos.size());
    for (const auto& [format, utxo] : message.utxos) {
        if (format != MWEB_UTXO_FORMAT_FULL && format != MWEB_UTXO_FORMAT_HASH_ONLY &&
            format != MWEB_UTXO_FORMAT_COMPACT) {
            throw StreamFailure("Unsupported MWEB UTXO serialization format");
        }
        PutCompactSize(s, utxo->GetLeafIndex().Get());
        const Output& output = utxo->GetOutput();
        if (format == MWEB_UTXO_FORMAT_HASH_ONLY) {
            output.GetOutputID().WriteToStream(s);
        } else if (format == MWEB_UTXO_FORMAT_FULL) {
            output.WriteToStream(s);
        } else {
            output.GetCommitment().WriteToStream(s);
            output.GetSenderPubKey().WriteToStream(s);
            output.GetReceiverPubKey().WriteToStream(s);
            output.GetOutputMessage().WriteToStream(s);
            output.GetRangeProof()->GetHash().WriteToStream(s);
            output.GetSignature().WriteToStream(s);
        }
    }
    PutCompactSize(s, message.proof_hashes.size());
    for (const mw::Hash& hash : message.proof_hashes) hash.WriteToStream(s);
}

void PeerManager::HandleGetMwebUtxos(CNode& node, CDataStream& payload) {
    uint256 block_hash;
    payload >> block_hash;
    const uint64_t start_index = ReadCompactSize(payload);
    uint16_t num_requested = 0;
    uint8_t output_format = 0;
    payload >> num_requested >> output_format;

    if (num_requested > MAX_REQUESTED_MWEB_UTXOS) {
        LogPrint(LogCategory::NET, "getmwebutxos num_requested %u > %u, disconnect peer=%d\n",
                 num_requested, MAX_REQUESTED_MWEB_UTXOS, node.m_id);
        if (!node.HasPermission(PERM_NOBAN)) node.m_disconnect = true;
        return;
    }
    if (output_format != MWEB_UTXO_FORMAT_FULL && output_format != MWEB_UTXO_FORMAT_HASH_ONLY &&
        output_format != MWEB_UTXO_FORMAT_COMPACT) {
        LogPrint(LogCategory::NET,
                 "getmwebutxos output_format %u not supported, disconnect peer=%d\n", output_format,
                 node.m_id);
        if (!node.HasPermission(PERM_NOBAN)) node.m_disconnect = true;
        return;
    }

    // Held while the view is read: the tip must not move meanwhile. What
    // was read is shared and immutable, so the answer is written and sent
    // after the lock goes.
    std::shared_ptr<const MwebSegment> segment;
    {
        LOCK(cs_main);
        static constexpr MwebRequestTexts texts{
            "Ignoring getmwebutxos from peer=%d because node is in initial block download\n",
            "Ignoring getmwebutxos from peer=%d because requested block hash is not in active "
            "chain\n",
            "Ignore getmwebutxos below MAX_MWEB_LEAFSET_DEPTH threshold from peer=%d\n",
            "Ignoring getmwebutxos request from peer=%d because block is either pruned or lacking "
            "mweb data\n",
        };
        const std::shared_ptr<CCoinsViewCache> view = ServableMwebView(node, block_hash, texts);
        if (!view) return;
        segment = CachedMwebSegment(*view, block_hash, start_index, num_requested, node.m_id);
    }
    if (segment->utxos.empty()) {
        LogPrint(LogCategory::NET,
                 "Could not build segment requested by getmwebutxos from peer=%d\n", node.m_id);
        node.m_disconnect = true;
        return;
    }
    MwebUtxosMessage answer;
    answer.block_hash = block_hash;
    answer.start_index = start_index;
    answer.output_format = output_format;
    answer.utxos.reserve(segment->utxos.size());
    for (const UTXO::CPtr& utxo : segment->utxos) answer.utxos.emplace_back(output_format, utxo);
    answer.proof_hashes = segment->proof_hashes;
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    WriteMwebUtxosMessage(out, answer);
    // Outputs with extra data can take a full answer past what the peer
    // accepts from one message, and it would drop us for sending it; the
    // request itself was within the rules.
    if (out.size() > MAX_PROTOCOL_MESSAGE_LENGTH) {
        LogPrint(LogCategory::NET,
                 "mwebutxos answer of %u bytes is over the %u-byte message limit, not sent to "
                 "peer=%d\n",
                 out.size(), MAX_PROTOCOL_MESSAGE_LENGTH, node.m_id);
        return;
    }
    Send(node, NetMsgType::MWEBUTXOS, out);
}

namespace {

// What a kept run holds: its outputs at their full serialized size with
// their leaf numbers, its proof hashes and the cache's own entry.
uint64_t SegmentBytes(const std::vector<UTXO::CPtr>& utxos, size_t proof_hashes) {
    SizeCounter size(PROTOCOL_VERSION);
    for (const UTXO::CPtr& utxo : utxos) {
        PutCompactSize(size, utxo->GetLeafIndex().Get());
        utxo->GetOutput().WriteToStream(size);
    }
    return size.GetSize() + proof_hashes * mw::Hash::size() + 256;
}

}  // namespace

std::deque<PeerManager::MwebSegmentKey>::iterator PeerManager::MwebRewindCache::Evict(
    std::deque<MwebSegmentKey>::iterator at) {
    const auto entry = m_segments.find(*at);
    m_segment_bytes -= entry->second.bytes;
    const auto charged = m_segment_bytes_by_peer.find(entry->second.peer);
    charged->second -= entry->second.bytes;
    if (charged->second == 0) m_segment_bytes_by_peer.erase(charged);
    m_segments.erase(entry);
    return m_segment_order.erase(at);
}

uint64_t PeerManager::MwebSegmentCacheBytesOf(NodeId peer) const {
    const auto found = m_mweb_rewinds.m_segment_bytes_by_peer.find(peer);
    return found == m_mweb_rewinds.m_segment_bytes_by_peer.end() ? 0 : found->second;
}

std::shared_ptr<const PeerManager::MwebSegment> PeerManager::CachedMwebSegment(
    const CCoinsViewCache& view, const uint256& block, uint64_t start_index, uint16_t count,
    NodeId peer) {
    const MwebSegmentKey key{block, start_index, count};
    auto found = m_mweb_rewinds.m_segments.find(key);
    if (found != m_mweb_rewinds.m_segments.end()) return found->second.segment;

    auto built = std::make_shared<MwebSegment>();
    const mw::CoinsViewCache& coins = *view.MwebCache();
    const ILeafSet& leaf_set = *coins.GetLeafSet();
    // A bitmap may still hold bits past its last leaf; a start there (or a
    // request for nothing) has no segment.
    if (count > 0 && start_index < leaf_set.GetNextLeafIdx().Get()) {
        mmr::Segment segment = mmr::BuildMmrSegment(*coins.GetOutputPMMR(), leaf_set,
                                                    mmr::LeafIndex::ForLeaf(start_index), count);
        built->utxos.reserve(segment.leaves.size());
        for (const mmr::Leaf& leaf : segment.leaves) {
            // A leaf holds the output id; anything else is a damaged store.
            UTXO::CPtr utxo;
            if (leaf.GetData().size() == mw::Hash::size()) {
                utxo = coins.FindUTXOs(mw::Hash(leaf.GetData()));
            }
            if (!utxo) {
                built->utxos.clear();
                break;
            }
            built->utxos.push_back(std::move(utxo));
        }
        if (!built->utxos.empty()) {
            built->proof_hashes = std::move(segment.hashes);
            if (segment.peak) built->proof_hashes.push_back(*segment.peak);
        }
    }
    // Kept until the tip moves: bounded for each peer, so that one peer's
    // requests cannot pin more than its share, and in all.
    MwebRewindCache& cache = m_mweb_rewinds;
    const uint64_t bytes = SegmentBytes(built->utxos, built->proof_hashes.size());
    if (bytes > MAX_MWEB_SEGMENT_CACHE_BYTES_PER_PEER) return built;
    // A run is never larger than a share, so a peer over its share holds
    // at least one run ahead of `it`.
    for (auto it = cache.m_segment_order.begin();
         MwebSegmentCacheBytesOf(peer) + bytes > MAX_MWEB_SEGMENT_CACHE_BYTES_PER_PEER;) {
        it = cache.m_segments.at(*it).peer == peer ? cache.Evict(it) : std::next(it);
    }
    while (cache.m_segment_bytes + bytes > MAX_MWEB_SEGMENT_CACHE_BYTES) {
        cache.Evict(cache.m_segment_order.begin());
    }
    cache.m_segment_order.push_back(key);
    cache.m_segments.emplace(key, CachedSegment{built, peer, bytes});
    cache.m_segment_bytes += bytes;
    cache.m_segment_bytes_by_peer[peer] += bytes;
    return built;
}
