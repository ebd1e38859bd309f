// The light client's side of "mwebutxos", for tests and fuzz targets:
// decoding the answer in each output format, and checking the outputs
// against the output root of the block's extension-block header.
//
// The root check is written from the output tree's layout alone (leaf n at
// position 2n - popcount(n), nodes numbered in post-order, peaks bagged from
// the right with the tree's size as position), not with the node's segment
// builder, so that it can catch the builder's faults.
//
// Errors: ReadMwebUtxos throws StreamFailure (or the stream's failure) on
// malformed bytes and "unsupported output format" for a format byte that is
// none of 0, 1 and 2.
#ifndef TARNVALE_TEST_LIB_MWEB_UTXOS_CLIENT_H
#define TARNVALE_TEST_LIB_MWEB_UTXOS_CLIENT_H

#include <mw/crypto/Hasher.h>
#include <mw/models/tx/Output.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

namespace testlib {

struct MwebUtxoEntry {
    uint64_t leaf_index{0};
    // As sent (format 1), or recomputed from the output's fields.
    mw::Hash output_id;
    // Format 0: the output as sent.
    std::optional<Output> output;
    // Formats 0 and 2: the fields besides the range proof.
    Commitment commitment;
    PublicKey sender_pubkey;
    PublicKey receiver_pubkey;
    OutputMessage message;
    mw::Hash range_proof_hash;
    Signature signature;
};

struct DecodedMwebUtxos {
    uint256 block_hash;
    uint64_t start_index{0};
    uint8_t output_format{0};
    std::vector<MwebUtxoEntry> outputs;
    std::vector<mw::Hash> proof_hashes;
};

inline DecodedMwebUtxos ReadMwebUtxos(CDataStream& s) {
    DecodedMwebUtxos d;
    s >> d.block_hash;
    d.start_index = ReadCompactSize(s);
    s >> d.output_format;
    if (d.output_format > 2) throw StreamFailure("unsupported output format");
    const uint64_t count = ReadCompactSize(s);
    for (uint64_t i = 0; i < count; ++i) {
        MwebUtxoEntry e;
        // A leaf number, not a size: a tree may grow past the size limit.
        e.leaf_index = ReadCompactSize(s, false);
        if (d.output_format == 1) {
            e.output_id.ReadFromStream(s);
        } else if (d.output_format == 0) {
            Output output;
            output.ReadFromStream(s);
            e.output_id = output.GetOutputID();
            e.commitment = output.GetCommitment();
            e.sender_pubkey = output.GetSenderPubKey();
            e.receiver_pubkey = output.GetReceiverPubKey();
            e.message = output.GetOutputMessage();
            e.range_proof_hash = output.GetRangeProof()->GetHash();
            e.signature = output.GetSignature();
            e.output = std::move(output);
        } else {
            e.commitment.ReadFromStream(s);
            e.sender_pubkey.ReadFromStream(s);
            e.receiver_pubkey.ReadFromStream(s);
            e.message.ReadFromStream(s);
            e.range_proof_hash.ReadFromStream(s);
            e.signature.ReadFromStream(s);
            // The id covers the proof only through its hash.
            Blake3Hasher hasher;
            hasher << e.commitment << e.sender_pubkey << e.receiver_pubkey << e.message.GetHash()
                   << e.range_proof_hash << e.signature;
            e.output_id = hasher.Hash();
        }
        d.outputs.push_back(std::move(e));
    }
    const uint64_t hashes = ReadCompactSize(s);
    for (uint64_t i = 0; i < hashes; ++i) {
        mw::Hash h;
        h.ReadFromStream(s);
        d.proof_hashes.push_back(std::move(h));
    }
    return d;
}

// The output root of a tree of `num_leaves` leaves recomputed from a run of
// its leaves (leaf number and output id, increasing) and the proof hashes
// that come with them. None when the leaves are out of order or range, or
// when the proof has more or fewer hashes than the layout needs.
class OutputRootCheck {
public:
    static std::optional<mw::Hash> Root(uint64_t num_leaves,
                                        const std::vector<std::pair<uint64_t, mw::Hash>>& leaves,
                                        const std::vector<mw::Hash>& proof) {
        if (leaves.empty()) return std::nullopt;
        for (size_t i = 0; i < leaves.size(); ++i) {
            if (leaves[i].first >= num_leaves) return std::nullopt;
            if (i > 0 && leaves[i].first <= leaves[i - 1].first) return std::nullopt;
        }
        OutputRootCheck check(leaves, proof);
        // Mountains left to right: leaf ranges of decreasing powers of two.
        std::vector<std::pair<uint64_t, int>> mountains;
        uint64_t begin = 0;
        for (int h = 63; h >= 0; --h) {
            if (num_leaves & (uint64_t{1} << h)) {
                mountains.emplace_back(begin, h);
                begin += uint64_t{1} << h;
            }
        }
        const uint64_t last = leaves.back().first;
        std::vector<mw::Hash> peaks;
        size_t m = 0;
        for (; m < mountains.size(); ++m) {
            const auto [first_leaf, height] = mountains[m];
            std::optional<mw::Hash> peak = check.Node(first_leaf, height);
            if (!peak) return std::nullopt;
            peaks.push_back(*peak);
            if (last < first_leaf + (uint64_t{1} << height)) break;
        }
        std::optional<mw::Hash> bag;
        if (m + 1 < mountains.size()) {
            // The peaks right of the last leaf's mountain come bagged.
            bag = check.Take();
            if (!bag) return std::nullopt;
        }
        if (check.m_next != proof.size()) return std::nullopt;
        const uint64_t size = Position(num_leaves);
        for (auto it = peaks.rbegin(); it != peaks.rend(); ++it) {
            bag = bag ? Parent(size, *it, *bag) : *it;
        }
        return bag;
    }

    // Leaf n's position in the tree.
    static uint64_t Position(uint64_t leaf) {
        return 2 * leaf - static_cast<uint64_t>(std::popcount(leaf));
    }

private:
    OutputRootCheck(const std::vector<std::pair<uint64_t, mw::Hash>>& leaves,
                    const std::vector<mw::Hash>& proof)
        : m_leaves(leaves), m_proof(proof) {}

    static mw::Hash Leaf(uint64_t position, const mw::Hash& id) {
        Blake3Hasher hasher;
        mw::ser::WriteLE64(hasher, position);
        // The leaf's data is the id's 32 bytes, with their length first.
        PutCompactSize(hasher, id.size());
        hasher.write(id.span().data(), id.size());
        return hasher.Hash();
    }
    static mw::Hash Parent(uint64_t position, const mw::Hash& left, const mw::Hash& right) {
        Blake3Hasher hasher;
        mw::ser::WriteLE64(hasher, position);
        left.WriteToStream(hasher);
        right.WriteToStream(hasher);
        return hasher.Hash();
    }

    std::optional<mw::Hash> Take() {
        if (m_next >= m_proof.size()) return std::nullopt;
        return m_proof[m_next++];
    }

    // The hash of the subtree of 2^height leaves from `first_leaf`: from the
    // proof when it holds none of the given leaves, else built from its
    // halves. Subtrees are visited left to right, which is increasing
    // position, the order the proof lists them in.
    std::optional<mw::Hash> Node(uint64_t first_leaf, int height) {
        const uint64_t end = first_leaf + (uint64_t{1} << height);
        const auto found = std::lower_bound(
            m_leaves.begin(), m_leaves.end(), first_leaf,
            [](const std::pair<uint64_t, mw::Hash>& leaf, uint64_t n) { return leaf.first < n; });
        if (found == m_leaves.end() || found->first >= end) return Take();
        if (height == 0) return Leaf(Position(first_leaf), found->second);
        const uint64_t half = uint64_t{1} << (height - 1);
        std::optional<mw::Hash> left = Node(first_leaf, height - 1);
        if (!left) return std::nullopt;
        std::optional<mw::Hash> right = Node(first_leaf + half, height - 1);
        if (!right) return std::nullopt;
        // Post-order: a subtree's root follows its 2^(h+1) - 2 descendants.
        return Parent(Position(first_leaf) + (uint64_t{1} << (height + 1)) - 2, *left, *right);
    }

    const std::vector<std::pair<uint64_t, mw::Hash>>& m_leaves;
    const std::vector<mw::Hash>& m_proof;
    size_t m_next{0};
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_MWEB_UTXOS_CLIENT_H
