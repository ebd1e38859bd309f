// Extension-block output answers ("mwebutxos") both ways. The first byte
// picks one of three runs over the rest:
//   0: the bytes as an answer a light client reads: either refused with a
//      stream failure, or, in the full-output format, written back by
//      WriteMwebUtxosMessage to exactly the bytes read.
//   1: an answer record built from the bytes (outputs, leaf numbers, entry
//      formats, proof hashes) written and read back: the same fields, the
//      same output ids in every format; an unsupported entry format is the
//      writer's stream error.
//   2: a "getmwebutxos" for a block 0 to 15 below the tip of a regtest chain
//      with extension blocks (start, count and format from the bytes) sent
//      to the real peer manager: an answer, when there is one, holds at most
//      the outputs asked for from the start on, and its proof gives the
//      output root of the block's extension-block header.
#include <gtest/gtest.h>  // mw_chain_util.h's block helper; nothing here calls it
#include <lib/block_factory.h>
#include <lib/fuzz_bytes.h>
#include <lib/mweb_utxos_client.h>
#include <lib/peer_harness.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>
#include <net_processing.h>
#include <protocol.h>
#include <validation.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int VERSION = 70017;

std::vector<uint8_t> TakeBytes(testlib::FuzzBytes& in, size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(in.Take(1));
    return out;
}

void ReadAndWriteBack(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, VERSION);
    testlib::DecodedMwebUtxos decoded;
    try {
        decoded = testlib::ReadMwebUtxos(s);
    } catch (const std::ios_base::failure&) {
        return;
    }
    if (decoded.output_format != MWEB_UTXO_FORMAT_FULL) return;
    MwebUtxosMessage message;
    message.block_hash = decoded.block_hash;
    message.start_index = decoded.start_index;
    message.output_format = decoded.output_format;
    for (const testlib::MwebUtxoEntry& e : decoded.outputs) {
        assert(e.output);
        message.utxos.emplace_back(
            MWEB_UTXO_FORMAT_FULL,
            std::make_shared<const UTXO>(0, mmr::LeafIndex::ForLeaf(e.leaf_index), *e.output));
    }
    message.proof_hashes = decoded.proof_hashes;
    CDataStream out(SERIALIZE_TYPE_NETWORK, VERSION);
    WriteMwebUtxosMessage(out, message);
    const size_t consumed = bytes.size() - s.size();
    assert(out.size() == consumed);
    assert(std::memcmp(out.data(), bytes.data(), consumed) == 0);
}

void WriteAndReadBack(testlib::FuzzBytes& in) {
    MwebUtxosMessage message;
    const std::vector<uint8_t> hash = TakeBytes(in, 32);
    std::memcpy(message.block_hash.data(), hash.data(), 32);
    message.start_index = in.Take(4) & 0x01ffffff;
    message.output_format = static_cast<uint8_t>(in.Take(1) % 3);
    const size_t outputs = in.Take(1) % 6;
    std::optional<size_t> bad_entry;
    for (size_t i = 0; i < outputs; ++i) {
        const uint8_t features = static_cast<uint8_t>(in.Take(1));
        std::vector<uint8_t> extra = TakeBytes(in, in.Take(1) % 40);
        Output output(
            Commitment(TakeBytes(in, 33)), PublicKey(TakeBytes(in, 33)),
            PublicKey(TakeBytes(in, 33)),
            OutputMessage(features, PublicKey(TakeBytes(in, 33)), static_cast<uint8_t>(in.Take(1)),
                          in.Take(8), BigInt<16>(TakeBytes(in, 16)), std::move(extra)),
            std::make_shared<const RangeProof>(TakeBytes(in, RangeProof::SIZE)),
            Signature(TakeBytes(in, 64)));
        uint8_t format = message.output_format;
        // Now and then an entry the writer must refuse.
        if (in.Take(1) == 0xa5 && !bad_entry) {
            format = static_cast<uint8_t>(3 + in.Take(1) % 253);
            bad_entry = i;
        }
        message.utxos.emplace_back(
            format, std::make_shared<const UTXO>(static_cast<int32_t>(in.Take(4)),
                                                 mmr::LeafIndex::ForLeaf(in.Take(4)), output));
    }
    const size_t hashes = in.Take(1) % 8;
    for (size_t i = 0; i < hashes; ++i) message.proof_hashes.emplace_back(TakeBytes(in, 32));

    CDataStream out(SERIALIZE_TYPE_NETWORK, VERSION);
    try {
        WriteMwebUtxosMessage(out, message);
        assert(!bad_entry);
    } catch (const std::ios_base::failure& e) {
        assert(bad_entry);
        assert(std::string(e.what()).find("Unsupported MWEB UTXO serialization format") !=
               std::string::npos);
        return;
    }
    const testlib::DecodedMwebUtxos decoded = testlib::ReadMwebUtxos(out);
    assert(out.empty());
    assert(decoded.block_hash == message.block_hash);
    assert(decoded.start_index == message.start_index);
    assert(decoded.output_format == message.output_format);
    assert(decoded.outputs.size() == message.utxos.size());
    for (size_t i = 0; i < decoded.outputs.size(); ++i) {
        const UTXO& utxo = *message.utxos[i].second;
        assert(decoded.outputs[i].leaf_index == utxo.GetLeafIndex().Get());
        assert(decoded.outputs[i].output_id == utxo.GetOutputID());
        if (message.output_format != MWEB_UTXO_FORMAT_HASH_ONLY) {
            assert(decoded.outputs[i].message.Serialized() ==
                   utxo.GetOutput().GetOutputMessage().Serialized());
        }
    }
    assert(decoded.proof_hashes == message.proof_hashes);
}

// Past activation: a peg-in of 40 outputs, a transfer of some of them, a
// peg-out of eight, then a few single peg-ins.
testlib::RegtestFixture& ChainWithOutputs() {
    static testlib::RegtestFixture* const node = [] {
        auto* n = new testlib::RegtestFixture();
        const int activation = 432;
        n->MineBlocks(activation - 1);
        mwtest::MwebTxFactory factory;
        std::vector<mwtest::OwnedCoin> coins;
        auto mine = [&](const mwtest::BuiltMwebTx& built, CAmount pegin) {
            testlib::BlockContents contents;
            contents.mweb_txs = {built.tx};
            contents.coinbase_bonus = 1000;
            if (pegin > 0) {
                const int height = n->Height() - activation + 2;
                contents.txs = {MakeTransactionRef(testlib::SpendMutable(
                    {n->CoinbaseOutput(height)},
                    {CTxOut(pegin,
                            testlib::PegInScript(built.tx->GetKernels().at(0).GetKernelID())),
                     CTxOut(n->CoinbaseValue(height) - pegin - 1000,
                            testlib::PaddedTrueScript())}))};
                contents.coinbase_bonus += 1000;
            }
            n->MineBlock(contents);
            coins.insert(coins.end(), built.coins.begin(), built.coins.end());
        };
        mine(factory.PegIn(std::vector<uint64_t>(40, 10000), 1000), 40 * 10000 + 1000);
        mine(factory.Spend({coins[3], coins[4], coins[20]}, {29000}, 1000), 0);
        const CScript script = testlib::PaddedTrueScript();
        std::vector<mwtest::OwnedCoin> pegged_out(coins.begin() + 8, coins.begin() + 16);
        mine(factory.Spend(pegged_out, {30000}, 1000,
                           {PegOutCoin(49000, std::vector<uint8_t>(script.begin(), script.end()))}),
             0);
        for (int i = 0; i < 5; ++i) mine(factory.PegIn({uint64_t(5000 + i)}, 1000), 6000 + i);
        n->SyncSignals();
        return n;
    }();
    return *node;
}

void ServeRequest(testlib::FuzzBytes& in) {
    testlib::RegtestFixture& chain = ChainWithOutputs();
    testlib::PeerHarness harness(g_chainman, chain.Pool(), chain.Tip()->GetBlockTime() + 1);
    CNode* node = harness.HandshakenPeer();
    const int depth = static_cast<int>(in.Take(1) % 16);
    const CBlockIndex* block = nullptr;
    {
        LOCK(cs_main);
        block = chain.Tip()->GetAncestor(chain.Height() - depth);
    }
    CDataStream request(SERIALIZE_TYPE_NETWORK, VERSION);
    request << block->GetBlockHash();
    const uint64_t start = in.Take(1) < 0xf0 ? in.Take(1) % 64 : in.Take(4);
    PutCompactSize(request, start);
    const uint16_t count = static_cast<uint16_t>(in.Take(2) % 5000);
    const uint8_t format = static_cast<uint8_t>(in.Take(1) % 4);
    request << count << format;
    harness.Deliver(node, NetMsgType::GETMWEBUTXOS, {request.begin(), request.end()});
    const std::vector<testlib::SentMessage> sent = harness.TakeSent(node);
    if (sent.empty()) return;
    assert(sent.size() == 1 && sent[0].command == NetMsgType::MWEBUTXOS);
    assert(!node->m_disconnect);
    CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, VERSION);
    const testlib::DecodedMwebUtxos answer = testlib::ReadMwebUtxos(s);
    assert(s.empty());
    assert(answer.block_hash == block->GetBlockHash() && answer.start_index == start &&
           answer.output_format == format);
    assert(!answer.outputs.empty() && answer.outputs.size() <= count);
    assert(answer.outputs.front().leaf_index == start);
    std::vector<std::pair<uint64_t, mw::Hash>> leaves;
    for (const testlib::MwebUtxoEntry& e : answer.outputs)
        leaves.emplace_back(e.leaf_index, e.output_id);
    mw::Header::CPtr header;
    {
        LOCK(cs_main);
        header = ExtensionHeaderOf(block);
    }
    assert(header);
    assert(testlib::OutputRootCheck::Root(header->GetNumTXOs(), leaves, answer.proof_hashes) ==
           std::optional<mw::Hash>(header->GetOutputRoot()));
}

}  // namespace

// Mining the chain takes seconds under the sanitizers.
extern "C" void TarnvaleFuzzSetUp() { ChainWithOutputs(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    testlib::FuzzBytes in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            ReadAndWriteBack(data + 1, size - 1);
            break;
        case 1:
            WriteAndReadBack(in);
            break;
        default:
            ServeRequest(in);
            break;
    }
    return 0;
}
