// Message framing: the writer's header bytes, the reader over every way of
// cutting a byte stream, its refusals and drops, its memory growth, and
// the peer record's receive side.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <lib/raw_peer.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <util/log_capture.h>
#include <util/time.h>

#include <optional>
#include <string>
#include <vector>

using testlib::FromHex;
using testlib::RawMessage;
using testlib::ToHex;

namespace {

// The defaulted comparison covers command and payload, so whole vectors of messages can be
// compared with one EXPECT_EQ.
struct Message {
    std::string command;
    std::vector<uint8_t> payload;
    bool operator==(const Message&) const = default;
};

// Byte i is seed + 7 * i modulo 256; Bytes(3, 250) gives 250, 1, 8. Neighbouring bytes differ, so
// a lost, repeated or shifted byte shows up in a comparison, which a constant filling would hide.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// The default id of 7 is the one that the expected log lines below print as peer=7.
V1TransportDeserializer NewReader(NodeId id = 7) {
    return V1TransportDeserializer(ActiveChainParams(), id, SERIALIZE_TYPE_NETWORK,
                                   INIT_PROTO_VERSION);
}

// A dropped message and a failed stream are kept apart: after a drop the reader goes on with the
// next header, while a failure ends the reading with whatever was collected so far.
struct ReadResult {
    std::vector<Message> messages;
    std::vector<uint32_t> dropped;  // wire sizes
    bool failed{false};
};

// Feeds bytes in chunks of the given sizes (cycled), taking each message as
// soon as it is complete.
ReadResult ReadInChunks(const std::vector<uint8_t>& bytes, const std::vector<size_t>& chunks) {
    // One reader serves the whole stream, so a header or payload cut by a chunk border has to be
    // carried over inside it. The chunks list must hold at least one size, and not only zeros, or
    // the loop could not advance.
    V1TransportDeserializer reader = NewReader();
    ReadResult result;
    size_t pos = 0;
    size_t chunk_index = 0;
    while (pos < bytes.size()) {
        // The last chunk is clipped to the bytes that remain. Sizes {1, 23} cut the stream at 1,
        // 24, 25, 48 and so on.
        const size_t len = std::min(chunks[chunk_index++ % chunks.size()], bytes.size() - pos);
        size_t offset = 0;
        // ReadBytes may take less than it is offered, since it stops at the end of a header and of
        // a payload. The rest of the chunk is then offered again: a whole 32-byte ping is taken as
        // 24 and then 8 bytes.
        while (offset < len) {
            const int n = reader.ReadBytes(bytes.data() + pos + offset, len - offset);
            if (n < 0) {
                result.failed = true;
                return result;
            }
            // A return of 0 would repeat the same call without progress. The fatal ASSERT form is
            // not available here, as it needs a function returning void.
            EXPECT_GT(n, 0);
            offset += static_cast<size_t>(n);
            // Tested after each call, because a finished message is taken out before the bytes of
            // the next header are offered.
            if (reader.IsComplete()) {
                uint32_t dropped = 0;
                // An empty optional means that the message was dropped; its wire size, header
                // included, then comes back in the second argument.
                std::optional<ReceivedNetMessage> msg = reader.TakeMessage(0, dropped);
                if (msg) {
                    result.messages.push_back(
                        {msg->m_command_name, std::vector<uint8_t>(msg->m_recv_stream.begin(),
                                                                   msg->m_recv_stream.end())});
                } else {
                    result.dropped.push_back(dropped);
                }
            }
        }
        pos += len;
    }
    return result;
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A header has 24 bytes: message start 4, NUL-padded command 12, little-endian payload length 4
// and checksum 4. The 8-byte ping therefore has the length field 08000000.
TEST(V1TransportSerializer, HeaderBytesOfKnownMessages) {
    V1TransportSerializer writer;
    struct Case {
        SerializedNetMessage msg;
        std::string header_hex;
    };
    const std::vector<Case> cases = {
        // The checksum of nothing is 5df6e0e2.
        {{{}, "verack"},
         "fec9b2da"
         "76657261636b000000000000"
         "00000000"
         "5df6e0e2"},
        {{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, "ping"},
         "fec9b2da"
         "70696e670000000000000000"
         "08000000" +
             ToHex(testlib::PayloadChecksum({1, 2, 3, 4, 5, 6, 7, 8}))},
        // Twelve characters fill the field without a terminator.
        {{{}, "getmwebutxos"},
         "fec9b2da"
         "6765746d776562757478"
         "6f73"
         "00000000"
         "5df6e0e2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg.m_command_name);
        std::vector<unsigned char> header;
        writer.BuildHeader(c.msg, header);
        EXPECT_EQ(ToHex(header), c.header_hex);
        const std::vector<uint8_t> raw = RawMessage(c.msg.m_command_name, c.msg.m_payload_bytes);
        // Also ties RawMessage to the literal bytes above; the reader tests below build their
        // input with it.
        EXPECT_EQ(header, std::vector<unsigned char>(raw.begin(), raw.begin() + 24));
    }
}

// The stream has 24 + 32 + 1024 + 70024 + 24 = 71128 bytes. Chunks of 23, 24 and 25 end just
// before, at and just after the end of the first header, and single bytes cut at every position.
// Messages without a payload stand first and last, where they must complete on the header alone.
TEST(V1TransportDeserializer, EveryChunkingGivesTheSameMessages) {
    const std::vector<uint8_t> stream = Concat({
        RawMessage("verack", {}),
        RawMessage("ping", Bytes(8, 1)),
        RawMessage("getmwebutxos", Bytes(1000, 2)),
        RawMessage("tx", Bytes(70000, 3)),
        RawMessage("sendheaders", {}),
    });
    const std::vector<Message> expected = {
        {"verack", {}},          {"ping", Bytes(8, 1)}, {"getmwebutxos", Bytes(1000, 2)},
        {"tx", Bytes(70000, 3)}, {"sendheaders", {}},
    };
    const std::vector<std::vector<size_t>> chunkings = {
        {stream.size()}, {1}, {2}, {23}, {24}, {25}, {1, 23}, {7, 300, 65536}, {4096},
    };
    for (const auto& chunks : chunkings) {
        SCOPED_TRACE(::testing::PrintToString(chunks));
        const ReadResult r = ReadInChunks(stream, chunks);
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.dropped.empty());
        EXPECT_EQ(r.messages, expected);
    }
}

// The last argument of RawMessage replaces the announced size, so the size rows need no real 4 MB
// payload. Sizes up to and including 4000000 pass. Even the line for a foreign start quotes the
// command and size, so the reader has the later header fields at hand when it refuses.
TEST(V1TransportDeserializer, ForeignStartAndOversizeEndTheStream) {
    LogCategoriesOn net(LogCategory::NET);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool fails;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"another network's start", RawMessage("ping", Bytes(8, 0), {0x0b, 0x11, 0x09, 0x07}), true,
         "HEADER ERROR - MESSAGESTART (ping, 8 bytes), received 0b110907, peer=7\n"},
        {"one byte too large", RawMessage("block", {}, testlib::MAIN_MESSAGE_START, {}, 4000001),
         true, "HEADER ERROR - SIZE (block, 4000001 bytes), peer=7\n"},
        {"the largest size", RawMessage("block", {}, testlib::MAIN_MESSAGE_START, {}, 4000000),
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        V1TransportDeserializer reader = NewReader();
        const int n = reader.ReadBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(n < 0, c.fails);
        if (!c.fails) {
            // Only the header is consumed. None of the announced payload was supplied, so the
            // message is not complete either.
            EXPECT_EQ(n, 24);
        }
        EXPECT_FALSE(reader.IsComplete());
        const std::string text = log.NewText();
        if (c.fails) {
            EXPECT_EQ(text, c.log);
        } else {
            // Other lines may be logged for an accepted header, so only the absence of an error is
            // tested.
            EXPECT_EQ(text.find("ERROR"), std::string::npos);
        }
    }
}

// Each bad message is correctly framed, so its end is known and the reader can carry on behind it,
// unlike after a wrong start or size. The logged command leaves out the byte 0x7f and stops at a
// NUL, which is why all rows print ping.
TEST(V1TransportDeserializer, BadChecksumOrCommandDropsOnlyThatMessage) {
    LogCategoriesOn net(LogCategory::NET);
    const std::array<uint8_t, 4> wrong_sum{0xde, 0xad, 0xbe, 0xef};
    struct Case {
        const char* what;
        std::vector<uint8_t> bad;
        // 24 header bytes and 5 payload bytes make the 29 used in the rows.
        uint32_t wire_size;
        std::string log;
    };
    const std::string expected_sum = ToHex(testlib::PayloadChecksum(Bytes(5, 9)));
    const std::vector<Case> cases = {
        {"wrong checksum", RawMessage("ping", Bytes(5, 9), testlib::MAIN_MESSAGE_START, wrong_sum),
         29,
         "CHECKSUM ERROR (ping, 5 bytes), expected " + expected_sum + " was deadbeef, peer=7\n"},
        {"byte 0x7f in the command", RawMessage(std::string("pi\x7fng"), Bytes(5, 9)), 29,
         "HEADER ERROR - COMMAND (ping, 5 bytes), peer=7\n"},
        {"text after a NUL", RawMessage(std::string("ping\0x", 6), Bytes(5, 9)), 29,
         "HEADER ERROR - COMMAND (ping, 5 bytes), peer=7\n"},
        // The checksum is tested first: only its line is written.
        {"both",
         RawMessage(std::string("pi\x7fng"), Bytes(5, 9), testlib::MAIN_MESSAGE_START, wrong_sum),
         29,
         "CHECKSUM ERROR (ping, 5 bytes), expected " + expected_sum + " was deadbeef, peer=7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Chunks of 7 make the two messages share one: the fifth chunk covers bytes 28 to 34,
        // which are the last byte of the bad message and the first six of the pong header.
        const ReadResult r = ReadInChunks(Concat({c.bad, RawMessage("pong", Bytes(8, 4))}), {7});
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.dropped, std::vector<uint32_t>{c.wire_size});
        EXPECT_EQ(r.messages, (std::vector<Message>{{"pong", Bytes(8, 4)}}));
        // Exact equality also proves that the bad message writes one line and the good pong none.
        EXPECT_EQ(log.NewText(), c.log);
    }
    // An all-NUL command and a twelve-character one are valid.
    const ReadResult r =
        ReadInChunks(Concat({RawMessage("", {}), RawMessage("abcdefghijkl", {})}), {100});
    EXPECT_EQ(r.messages, (std::vector<Message>{{"", {}}, {"abcdefghijkl", {}}}));
}

// One row for each of the four refusals that quote the command. The newline is left out of the
// printed text, so the command appears as xERROR: y and stays within the line of its own message.
TEST(V1TransportDeserializer, HeaderErrorLinesCannotForgeLogLines) {
    LogCategoriesOn net(LogCategory::NET);
    // A command that would start a line of its own in the log.
    const std::string forged("x\nERROR: y");
    const std::array<uint8_t, 4> wrong_sum{1, 1, 1, 1};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"message start", RawMessage(forged, {}, {0x01, 0x02, 0x03, 0x04}),
         "HEADER ERROR - MESSAGESTART (xERROR: y, 0 bytes), received 01020304, peer=7\n"},
        {"size", RawMessage(forged, {}, testlib::MAIN_MESSAGE_START, {}, 4000001),
         "HEADER ERROR - SIZE (xERROR: y, 4000001 bytes), peer=7\n"},
        {"checksum", RawMessage(forged, {}, testlib::MAIN_MESSAGE_START, wrong_sum),
         "CHECKSUM ERROR (xERROR: y, 0 bytes), expected 5df6e0e2 was 01010101, peer=7\n"},
        {"command", RawMessage(forged, {}),
         "HEADER ERROR - COMMAND (xERROR: y, 0 bytes), peer=7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const ReadResult r = ReadInChunks(c.bytes, {c.bytes.size()});
        // The first two rows end the stream and the last two only drop the message; either way no
        // message may come out.
        EXPECT_TRUE(r.messages.empty());
        EXPECT_EQ(log.NewText(), c.log);
    }
}

// The buffer is sized as the bytes received plus one step, capped at the announced size. A header
// that merely announces 4 MB therefore does not make the reader set that much memory aside.
TEST(V1TransportDeserializer, PayloadBufferGrowsWithTheBytesReceived) {
    V1TransportDeserializer reader = NewReader();
    const std::vector<uint8_t> header =
        RawMessage("block", {}, testlib::MAIN_MESSAGE_START, {}, 4000000);
    ASSERT_EQ(reader.ReadBytes(header.data(), header.size()), 24);
    const std::vector<uint8_t> ten = Bytes(10, 0);
    ASSERT_EQ(reader.ReadBytes(ten.data(), ten.size()), 10);
    // One 256 KiB step ahead of the data, not the announced 4 MB.
    EXPECT_EQ(reader.PayloadCapacity(), 10u + 262144u);
    // Filling the step exactly takes no more; the next byte takes one step.
    const std::vector<uint8_t> more = Bytes(262144, 1);
    // 10 + 262144 = 262154 bytes received now fill the buffer exactly.
    ASSERT_EQ(reader.ReadBytes(more.data(), more.size()), 262144);
    EXPECT_EQ(reader.PayloadCapacity(), 10u + 262144u);
    ASSERT_EQ(reader.ReadBytes(more.data(), 1), 1);
    // 262155 bytes received plus one step of 262144 give 524299.
    EXPECT_EQ(reader.PayloadCapacity(), 11u + 2 * 262144u);

    // Near the end the buffer stops at the announced size.
    V1TransportDeserializer small = NewReader();
    const std::vector<uint8_t> msg = RawMessage("tx", Bytes(300000, 5));
    // The call offers 100024 bytes but stops at the end of the header, so the payload needs a call
    // of its own.
    ASSERT_EQ(small.ReadBytes(msg.data(), 24 + 100000), 24);
    ASSERT_EQ(small.ReadBytes(msg.data() + 24, 100000), 100000);
    // 100000 + 262144 would be 362144, so the announced 300000 is the limit that applies.
    EXPECT_EQ(small.PayloadCapacity(), 300000u);
}

TEST(V1TransportDeserializer, FreshStateAndRecoveryAfterAFailedRead) {
    V1TransportDeserializer reader = NewReader();
    EXPECT_FALSE(reader.IsComplete());
    const std::vector<uint8_t> empty = RawMessage("verack", {});
    // One byte short of a header: all 23 are taken and kept, and the single byte of the next call
    // finishes it.
    ASSERT_EQ(reader.ReadBytes(empty.data(), 23), 23);
    EXPECT_FALSE(reader.IsComplete());
    ASSERT_EQ(reader.ReadBytes(empty.data() + 23, 1), 1);
    // An empty payload is complete with its header.
    EXPECT_TRUE(reader.IsComplete());
    uint32_t dropped = 0;
    std::optional<ReceivedNetMessage> msg = reader.TakeMessage(42, dropped);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->m_payload_size, 0u);
    EXPECT_EQ(msg->m_wire_size, 24u);
    // The time given to TakeMessage is handed through unchanged.
    EXPECT_EQ(msg->m_receive_time, 42);
    EXPECT_EQ(msg->m_recv_stream.GetType(), SERIALIZE_TYPE_NETWORK);
    EXPECT_EQ(msg->m_recv_stream.GetVersion(), INIT_PROTO_VERSION);

    // Half a payload, then a foreign start: the reader resets and takes the
    // next valid header from scratch.
    const std::vector<uint8_t> partial = RawMessage("tx", Bytes(100, 1));
    ASSERT_EQ(reader.ReadBytes(partial.data(), 24), 24);
    ASSERT_EQ(reader.ReadBytes(partial.data() + 24, 50), 50);
    V1TransportDeserializer other = NewReader();
    const std::vector<uint8_t> foreign = RawMessage("tx", {}, {9, 9, 9, 9});
    ASSERT_LT(other.ReadBytes(foreign.data(), foreign.size()), 0);
    const std::vector<uint8_t> good = RawMessage("pong", Bytes(8, 2));
    ASSERT_EQ(other.ReadBytes(good.data(), good.size()), 24);
    ASSERT_EQ(other.ReadBytes(good.data() + 24, 8), 8);
    ASSERT_TRUE(other.IsComplete());
    msg = other.TakeMessage(0, dropped);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->m_command_name, "pong");
    EXPECT_EQ(std::vector<uint8_t>(msg->m_recv_stream.begin(), msg->m_recv_stream.end()),
              Bytes(8, 2));

    // The stream version given later reaches the payloads.
    other.SetStreamVersion(70017);
    ASSERT_EQ(other.ReadBytes(good.data(), good.size()), 24);
    ASSERT_EQ(other.ReadBytes(good.data() + 24, 8), 8);
    msg = other.TakeMessage(0, dropped);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->m_recv_stream.GetVersion(), 70017);
}

// The peer record's side: counters, the receive time and the hand-over.
TEST(CNodeReceive, CountsMessagesByTypeAndKeepsGoingAfterDrops) {
    // A fixed clock lets the receive times below be compared exactly.
    SetMockTimeSeconds(1700000000);
    std::unique_ptr<CNode> node(
        testlib::MakeTestNode(3, ConnectionType::INBOUND, Service(IPv4("1.2.3.4"), 1000)));
    // The wire sizes are 32, 32, 27 and 32, together 123 bytes. The second ping carries a checksum
    // of four zero bytes and is the one dropped.
    const std::vector<uint8_t> bytes = Concat({
        RawMessage("ping", Bytes(8, 0)),
        RawMessage("ping", Bytes(8, 1), testlib::MAIN_MESSAGE_START, {{0, 0, 0, 0}}),
        RawMessage("madeup", Bytes(3, 0)),
        RawMessage("pong", Bytes(8, 2)),
    });
    bool complete = false;
    // One call works through all four messages; the drop in the middle neither stops it nor turns
    // the result false.
    ASSERT_TRUE(node->ReceiveBytes(bytes.data(), bytes.size(), complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(node->m_last_recv_time, 1700000000);
    {
        // The counters are read under m_recv_mutex, and the inner block releases it before the
        // node is used again.
        LOCK(node->m_recv_mutex);
        // The total covers every byte read, including those of the dropped message.
        EXPECT_EQ(node->m_bytes_received, bytes.size());
        // Only the intact ping is counted under its own name.
        EXPECT_EQ(node->mapRecvBytesPerMsgCmd.at("ping"), 32u);
        EXPECT_EQ(node->mapRecvBytesPerMsgCmd.at("pong"), 32u);
        // The dropped ping and the unknown command; unknown commands make
        // no counter of their own.
        EXPECT_EQ(node->mapRecvBytesPerMsgCmd.at(MESSAGE_TYPE_OTHER), 32u + 27u);
        EXPECT_EQ(node->mapRecvBytesPerMsgCmd.count("madeup"), 0u);
        // One counter for each known type plus MESSAGE_TYPE_OTHER, so made-up commands do not
        // enlarge the map.
        EXPECT_EQ(node->mapRecvBytesPerMsgCmd.size(), AllMessageTypes().size() + 1);
    }

    // The unknown command still goes to the peer manager; every message of
    // one call carries the same time.
    ASSERT_EQ(node->m_received_messages.size(), 3u);
    std::vector<std::string> commands;
    for (const auto& m : node->m_received_messages) {
        commands.push_back(m.m_command_name);
        // Microseconds, while m_last_recv_time above is in seconds. The LL suffix makes the
        // product 64 bits wide; it would not fit in 32.
        EXPECT_EQ(m.m_receive_time, 1700000000LL * 1000000);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"ping", "madeup", "pong"}));

    // The hand-over pauses reading beyond the flood size; taking messages
    // resumes it.
    node->HandOverReceived(60);
    EXPECT_TRUE(node->m_received_messages.empty());
    EXPECT_EQ(WITH_LOCK(node->m_process_queue_mutex, node->m_process_queue_bytes), 32u + 27u + 32u);
    EXPECT_TRUE(node->m_pause_recv);
    // Takes out the first ping. The remaining 91 - 32 = 59 bytes are within the limit of 60 again,
    // which clears the pause.
    ASSERT_TRUE(node->PopProcessMessage(60));
    EXPECT_FALSE(node->m_pause_recv);
    EXPECT_EQ(WITH_LOCK(node->m_process_queue_mutex, node->m_process_queue_bytes), 27u + 32u);

    // A framing error: false, and the rest of the bytes is not read.
    const std::vector<uint8_t> broken =
        Concat({RawMessage("tx", {}, {1, 2, 3, 4}), RawMessage("ping", Bytes(8, 0))});
    EXPECT_FALSE(node->ReceiveBytes(broken.data(), broken.size(), complete));
    // The variable still held true from the first call, so this also shows that ReceiveBytes
    // resets it.
    EXPECT_FALSE(complete);
    SetMockTimeSeconds(0);
}

}  // namespace
