// Arbitrary bytes from a peer, cut into arbitrary chunks, through the
// message reader and the peer record: no crash, and the same messages,
// drops and failure point whatever the chunking.
#include <chainparams.h>
#include <lib/fuzz_network.h>
#include <net.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Reads one byte stream through the deserializer three times, whole, in chunk sizes taken from the
// input and byte by byte, and aborts if the outcomes differ. The same stream then goes through a
// CNode, whose failure state and message count must match the whole read. Last, the node's
// messages are handed over and popped until its queue is empty.
struct Outcome {
    std::vector<std::string> commands;
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<uint32_t> dropped;
    // A framing error ended the stream.
    bool failed{false};

    // Compares each field, so a field added to Outcome joins the chunking check by itself.
    bool operator==(const Outcome&) const = default;
};

Outcome Read(const uint8_t* data, size_t size, const std::vector<size_t>& chunks) {
    V1TransportDeserializer reader(ActiveChainParams(), 0, SERIALIZE_TYPE_NETWORK,
                                   INIT_PROTO_VERSION);
    Outcome out;
    size_t pos = 0;
    size_t next_chunk = 0;
    while (pos < size) {
        // Sizes are reused in a cycle; an empty list means a single chunk holding the entire
        // stream.
        size_t len = chunks.empty() ? size : chunks[next_chunk++ % chunks.size()];
        if (len > size - pos) len = size - pos;
        size_t offset = 0;
        while (offset < len) {
            const int n = reader.ReadBytes(data + pos + offset, len - offset);
            if (n < 0) {
                out.failed = true;
                // Messages gathered before the error stay in the outcome, so they are compared as
                // well.
                return out;
            }
            if (n == 0) std::abort();  // no progress on bytes offered
            offset += static_cast<size_t>(n);
            // One chunk can hold several messages or end inside one, so a finished message is
            // taken before the remaining bytes are offered.
            if (!reader.IsComplete()) continue;
            uint32_t dropped = 0;
            std::optional<ReceivedNetMessage> msg = reader.TakeMessage(0, dropped);
            if (msg) {
                if (msg->m_recv_stream.size() != msg->m_payload_size) std::abort();
                // The wire size includes the 24-byte header: a 10-byte payload must report 34.
                if (msg->m_wire_size != msg->m_payload_size + 24) std::abort();
                out.commands.push_back(msg->m_command_name);
                out.payloads.emplace_back(msg->m_recv_stream.begin(), msg->m_recv_stream.end());
            } else {
                // Drops keep their own order, but not their place among the accepted messages.
                out.dropped.push_back(dropped);
            }
        }
        pos += len;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testlib::SelectMainNetworkOnce();
    if (size < 1) return 0;
    // The first byte says how many chunk sizes follow (two bytes each).
    const size_t chunk_count = data[0] % 8;
    if (size < 1 + 2 * chunk_count) return 0;
    std::vector<size_t> chunks;
    for (size_t i = 0; i < chunk_count; ++i) {
        // Low byte first, plus one: bytes 0x00 0x01 give 256, so a chunk of 257. A size of zero
        // would keep Read from ever advancing.
        chunks.push_back(1 + (data[1 + 2 * i] | (data[2 + 2 * i] << 8)) % 70000);
    }
    const uint8_t* stream = data + 1 + 2 * chunk_count;
    const size_t stream_size = size - 1 - 2 * chunk_count;

    const Outcome whole = Read(stream, stream_size, {});
    if (Read(stream, stream_size, chunks) != whole) std::abort();
    if (Read(stream, stream_size, {1}) != whole) std::abort();

    // The peer record over the same bytes, in the same chunks.
    CNode node(0, 0, 0, INVALID_SOCKET_HANDLE, PeerAddressRecord(), 0, 0, PeerAddressRecord(), "",
               ConnectionType::INBOUND, false);
    size_t pos = 0;
    size_t next = 0;
    bool ok = true;
    while (ok && pos < stream_size) {
        size_t len = chunks.empty() ? stream_size : chunks[next++ % chunks.size()];
        if (len > stream_size - pos) len = stream_size - pos;
        bool complete = false;
        ok = node.ReceiveBytes(stream + pos, len, complete);
        pos += len;
    }
    // The two flags have opposite senses, so equal values mean that node and reader disagree about
    // failure.
    if (ok == whole.failed) std::abort();
    if (node.m_received_messages.size() != whole.commands.size()) std::abort();
    node.HandOverReceived(1000);
    while (node.PopProcessMessage(1000)) {
    }
    // Once drained, the queue must account for zero bytes and receiving must not remain paused.
    if (WITH_LOCK(node.m_process_queue_mutex, node.m_process_queue_bytes) != 0 || node.m_pause_recv)
        std::abort();
    return 0;
}
