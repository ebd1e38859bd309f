// Extension-block outputs for light clients: "getmwebutxos" and its
// "mwebutxos" answer, served from the rewound views the leaf-set requests
// share (net_processing.cpp), so a repeated request costs no rewind.
#include <logging.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/Segment.h>
#include <net_processing.h>
#include <protocol.h>
#include <validation.h>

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

    // Held to the end: the tip must not move while the view is read.
    LOCK(cs_main);
    static constexpr MwebRequestTexts texts{
        "Ignoring getmwebutxos from peer=%d because node is in initial block download\n",
        "Ignoring getmwebutxos from peer=%d because requested block hash is not in active "
        "chain\n",
        "Ignore getmwebutxos below MAX_MWEB_LEAFSET_DEPTH threshold from peer=%d\n",
        "Ignoring getmwebutxos request from peer=%d because block is either pruned or lacking "
        "mweb data\n",
    };
    const CBlockIndex* block = ServableMwebBlock(node, block_hash, texts);
    if (!block) return;
    const std::shared_ptr<CCoinsViewCache> view = RewoundView(block);
    if (!view) {
        node.m_disconnect = true;
        return;
    }
    const mw::CoinsViewCache& coins = *view->MwebCache();
    const ILeafSet& leaf_set = *coins.GetLeafSet();
    // A bitmap may still hold bits past its last leaf; a start there (or a
    // request for nothing) has no segment.
    mmr::Segment segment;
    if (num_requested > 0 && start_index < leaf_set.GetNextLeafIdx().Get()) {
        segment = mmr::BuildMmrSegment(*coins.GetOutputPMMR(), leaf_set,
                                       mmr::LeafIndex::ForLeaf(start_index), num_requested);
    }
    MwebUtxosMessage answer;
    for (const mmr::Leaf& leaf : segment.leaves) {
        // A leaf holds the output id; anything else is a damaged store.
        UTXO::CPtr utxo;
        if (leaf.GetData().size() == mw::Hash::size()) {
            utxo = coins.FindUTXOs(mw::Hash(leaf.GetData()));
        }
        if (!utxo) {
            segment.leaves.clear();
            break;
        }
        answer.utxos.emplace_back(output_format, std::move(utxo));
    }
    if (segment.leaves.empty()) {
        LogPrint(LogCategory::NET,
                 "Could not build segment requested by getmwebutxos from peer=%d\n", node.m_id);
        node.m_disconnect = true;
        return;
    }
    answer.block_hash = block_hash;
    answer.start_index = start_index;
    answer.output_format = output_format;
    answer.proof_hashes = std::move(segment.hashes);
    if (segment.peak) answer.proof_hashes.push_back(*segment.peak);
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    WriteMwebUtxosMessage(out, answer);
    Send(node, NetMsgType::MWEBUTXOS, out);
}
