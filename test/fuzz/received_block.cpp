// A block message parsed on the reader of received blocks: any bytes give
// either nothing (the message handler then parses them itself and meets the
// same failure) or the very block the message handler would parse from
// them, serialized the same, never a crash.
#include <block_read_ahead.h>
#include <lib/network_params.h>
#include <primitives/block.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

std::optional<std::vector<unsigned char>> Serialized(const CBlock& block) {
    try {
        CDataStream out(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        out << block;
        return std::vector<unsigned char>(out.begin(), out.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto regtest = testlib::NetworkParams("regtest");
    static BlockReadAhead reader;
    const std::vector<unsigned char> payload(data, data + size);
    BlockHeader header;
    try {
        CDataStream stream(
            std::span<const unsigned char>(data, std::min<size_t>(size, BlockHeader::SERIALIZED_SIZE)),
            SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        stream >> header;
    } catch (const std::exception&) {
        return 0;
    }
    std::optional<CBlock> direct;
    try {
        CDataStream stream(std::span<const unsigned char>(data, size), SERIALIZE_TYPE_NETWORK,
                           PROTOCOL_VERSION);
        CBlock block;
        stream >> block;
        direct = std::move(block);
    } catch (const std::exception&) {
    }
    reader.StartReceived(payload, PROTOCOL_VERSION, header.GetHash(), regtest->GetConsensus());
    const std::shared_ptr<CBlock> taken = reader.TakeReceived(payload);
    if (!direct) {
        assert(taken == nullptr);
        return 0;
    }
    // The header came first: the whole block has that header's hash.
    assert(taken != nullptr);
    assert(taken->GetHash() == direct->GetHash());
    assert(taken->vtx.size() == direct->vtx.size());
    assert(Serialized(*taken) == Serialized(*direct));
    return 0;
}
