// The ZeroMQ publishers end to end: a real notification interface on the
// real validation-signal queue and scheduler thread, real libzmq
// subscribers. Message format, bodies, counters and order per event; the
// raw bodies under each "-rpcserialversion"; an unreadable tip block; the
// socket closed after a partial message; a stalled subscriber beside one
// that keeps up.
#include <gtest/gtest.h>
#include <lib/index_tree.h>
#include <primitives/tx_test_util.h>
#include <protocol.h>
#include <txmempool.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <validationinterface.h>
#include <zmq.h>
#include <zmq/zmq_test_util.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqpublishnotifier.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using txtest::Bytes;
using zmqtest::Message;
using zmqtest::Subscriber;

// Writes the hash from byte 31 down to byte 0, the order in which its hex text is read. The
// message bodies carry hashes this way round, so a body turned into hex equals ToHex().
std::string Display(const uint256& hash) {
    std::string out;
    for (int i = 31; i >= 0; --i) out.push_back(static_cast<char>(hash.data()[i]));
    return out;
}

// Lowest byte first: Le64(7) is the byte 07 followed by seven zero bytes.
std::string Le64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// The flags are joined to the protocol version, which carries them to the serialisation. With 0
// nothing is left out; SERIALIZE_NO_WITNESS and SERIALIZE_NO_MWEB each drop a part.
template <typename T>
std::string Wire(const T& value, int flags) {
    const Bytes bytes = txtest::ToBytes(value, PROTOCOL_VERSION | flags);
    return std::string(bytes.begin(), bytes.end());
}

std::string TxWire(const CTransaction& tx, int flags) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | flags);
    WriteTransactionWire(s, tx);
    return std::string(s.begin(), s.end());
}

// The witness counts towards GetWitnessHash() but not GetHash(), so the two differ and a digest of
// the raw bytes shows whether the witness was sent.
CTransactionRef WitnessTx() {
    CMutableTransaction tx = txtest::PlainTx(0x33);
    tx.vin[0].witness.stack = {{0x01, 0x02, 0x03}, {0x04}};
    return MakeTransactionRef(std::move(tx));
}

// Holds a chain e0 <- e1, a signal queue on its own thread and one interface at a time. A test
// starts the interface, connects its subscribers, sends signals, waits with
// SyncWithValidationInterfaceQueue() and then reads what arrived. Subscribers come before the
// signals because a PUB socket keeps nothing for those who connect later.
class ZmqPublish : public ::testing::Test {
protected:
    void SetUp() override {
        e0 = tree.Add(nullptr, 1600000000);
        e1 = tree.Add(e0, 1600000150);
        // Serves blocks from the map in place of the disk. An entry without a block makes the read
        // fail, which is how a test gets an unreadable tip. The lambda holds `this`, so TearDown
        // has to remove it before the fixture is destroyed.
        SetZmqBlockReader([this](CBlock& block, const CBlockIndex& index) {
            const auto it = blocks.find(&index);
            if (it == blocks.end()) return false;
            block = it->second;
            return true;
        });
    }
    void TearDown() override {
        // Comes first because it waits for queued signals, which may still call the block reader
        // and the frame sender.
        Stop();
        SetZmqBlockReader(nullptr);
        SetZmqFrameSender(nullptr);
        // Set by the test of raw messages, also when it stops half-way.
        gArgs.ClearForcedOption("-rpcserialversion");
    }

    std::string Ipc(const std::string& name) const {
        return "ipc://" + fs::PathToString(dir.Path() / name);
    }

    // Builds the interface from `options` and registers it.
    void Start(const std::vector<std::string>& options) {
        zmqtest::ParseOptions(args, options);
        iface = CZMQNotificationInterface::CreateFromArgs(args);
        ASSERT_TRUE(iface);
        RegisterValidationInterface(iface.get());
    }
    // Does nothing without an interface, so a test may stop early and TearDown can still call it.
    // Pending signals are delivered first, then the interface is unregistered, and last destroyed,
    // so that no signal reaches a dead object.
    void Stop() {
        if (!iface) return;
        SyncWithValidationInterfaceQueue();
        RemoveValidationInterface(iface.get());
        iface.reset();
    }

    std::vector<std::string> Types() const {
        std::vector<std::string> types;
        for (const ZmqNotifierInfo& info : iface->DescribeNotifiers()) types.push_back(info.type);
        return types;
    }

    ScratchDir dir;
    // Declared after dir and before iface: members are destroyed in reverse, so the queue outlives
    // the interface and its thread is joined before the directory goes.
    zmqtest::SignalQueue queue;
    ArgsManager args;
    testlib::IndexTree tree;
    CBlockIndex* e0{nullptr};
    CBlockIndex* e1{nullptr};
    std::map<const CBlockIndex*, CBlock> blocks;
    std::unique_ptr<CZMQNotificationInterface> iface;
};

// What a subscriber should see: topic and body, counted per topic.
struct Expected {
    std::string topic;
    std::string body;
};

// Fits a subscriber that has read from the first message on, with one notifier per topic: the
// expected counter starts at 0 for each topic and grows by one with each message of it. A second
// call for the same subscriber would start from 0 again.
void ExpectMessages(const std::vector<Message>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    std::map<std::string, uint32_t> counters;
    const std::map<std::string, size_t> fixed_sizes = {{"hashblock", 32}, {"hashtx", 32}};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i) + " " + want[i].topic);
        ASSERT_EQ(got[i].frames.size(), 3u);
        EXPECT_EQ(got[i].Topic(), want[i].topic);
        EXPECT_EQ(got[i].Body(), want[i].body);
        if (fixed_sizes.count(want[i].topic)) {
            EXPECT_EQ(got[i].Body().size(), fixed_sizes.at(want[i].topic));
        }
        // A 32-byte hash and a label make 33 bytes; mempool events add an 8-byte number, which
        // makes 41.
        if (want[i].topic == "sequence") {
            EXPECT_TRUE(got[i].Body().size() == 33 || got[i].Body().size() == 41);
        }
        EXPECT_EQ(got[i].Counter(), counters[want[i].topic]++);
    }
}

// The full exchange is 24 messages: 4 for the mempool events, 8 and a "C" for the connected block,
// 2 for the tip, 8 and a "D" for the disconnected one. One shared endpoint makes their order
// across topics visible to a single subscriber.
TEST_F(ZmqPublish, AllTopicsOnOneEndpointInNotifierAndBlockOrder) {
    const std::string endpoint = Ipc("all");
    Start({"-zmqpubhashblock=" + endpoint, "-zmqpubhashtx=" + endpoint,
           "-zmqpubrawblock=" + endpoint, "-zmqpubrawtx=" + endpoint,
           "-zmqpubsequence=" + endpoint});
    EXPECT_EQ(Types(), (std::vector<std::string>{"pubhashblock", "pubhashtx", "pubrawblock",
                                                 "pubrawtx", "pubsequence"}));
    Subscriber sub(endpoint);

    auto block = std::make_shared<CBlock>();
    block->vtx = {MakeTransactionRef(txtest::CoinbaseTx()), WitnessTx(),
                  MakeTransactionRef(txtest::PlainTx(0x44)), MakeTransactionRef(txtest::HogExTx())};
    block->mweb_block = txtest::MwBlock();
    // The tip signal carries index entries and no block, so the raw block notifier has to find the
    // block through the reader, under e1.
    blocks[e1] = *block;
    const CTransactionRef pool_tx = MakeTransactionRef(txtest::PlainTx(0x22));

    CMainSignals& signals = GlobalMainSignals();
    signals.TransactionAddedToMempool(pool_tx, 7);
    signals.TransactionRemovedFromMempool(pool_tx, MemPoolRemovalReason::Evicted, 8);
    signals.BlockConnected(block, e1, {});
    signals.UpdatedBlockTip(e1, e0, false);
    // Catching up, and a tip that only moved back: no block messages.
    signals.UpdatedBlockTip(e1, e0, true);
    signals.BlockDisconnected(block, e1);
    signals.UpdatedBlockTip(e0, e0, false);
    SyncWithValidationInterfaceQueue();

    const std::string p = Display(pool_tx->GetHash());
    std::vector<Expected> want = {
        {"hashtx", p},
        {"rawtx", TxWire(*pool_tx, 0)},
        {"sequence", p + "A" + Le64(7)},
        {"sequence", p + "R" + Le64(8)},
    };
    // Both topics follow each transaction before the next one starts, in block order, and
    // disconnecting uses the same order as connecting.
    const auto block_txs = [&] {
        for (const CTransactionRef& tx : block->vtx) {
            want.push_back({"hashtx", Display(tx->GetHash())});
            want.push_back({"rawtx", TxWire(*tx, 0)});
        }
    };
    block_txs();
    want.push_back({"sequence", Display(e1->GetBlockHash()) + "C"});
    want.push_back({"hashblock", Display(e1->GetBlockHash())});
    want.push_back({"rawblock", Wire(*block, 0)});
    block_txs();
    want.push_back({"sequence", Display(e1->GetBlockHash()) + "D"});

    const std::vector<Message> got = sub.ReceiveAll();
    ExpectMessages(got, want);
    // The body's hex is the hash's own text.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(BytesToHex(std::span<const unsigned char>(
                  reinterpret_cast<const unsigned char*>(got[0].Body().data()), 32)),
              pool_tx->GetHash().ToHex());
}

// Leaving one block for two others gives ten messages: two hashes and a label for each of the
// three blocks, then one "hashblock" for f2. The intermediate f1 is seen in "sequence" and gets no
// "hashblock".
TEST_F(ZmqPublish, ReorganisationAnnouncesOnlyTheNewTip) {
    const std::string endpoint = Ipc("reorg");
    Start({"-zmqpubhashblock=" + endpoint, "-zmqpubhashtx=" + endpoint,
           "-zmqpubsequence=" + endpoint});
    Subscriber sub(endpoint);
    // e0 <- e1 (old branch) and e0 <- f1 <- f2 (new branch).
    CBlockIndex* f1 = tree.Add(e0, 1600000160);
    CBlockIndex* f2 = tree.Add(f1, 1600000310);
    const auto make_block = [](uint8_t seed) {
        auto block = std::make_shared<CBlock>();
        CMutableTransaction coinbase = txtest::CoinbaseTx();
        // The seed goes into the coinbase too; without it the three blocks would share one
        // coinbase hash, and a mixed-up order could go unnoticed.
        coinbase.vin[0].scriptSig = txtest::ScriptOf({0x01, seed});
        block->vtx = {MakeTransactionRef(std::move(coinbase)),
                      MakeTransactionRef(txtest::PlainTx(seed))};
        return block;
    };
    const auto old_block = make_block(0xb1);
    const auto new1 = make_block(0xc1);
    const auto new2 = make_block(0xc2);

    CMainSignals& signals = GlobalMainSignals();
    signals.BlockDisconnected(old_block, e1);
    signals.BlockConnected(new1, f1, {});
    signals.BlockConnected(new2, f2, {});
    // One tip update for the whole switch.
    signals.UpdatedBlockTip(f2, e0, false);
    SyncWithValidationInterfaceQueue();

    std::vector<Expected> want;
    const auto block_messages = [&](const CBlock& block, const CBlockIndex* entry, char label) {
        for (const CTransactionRef& tx : block.vtx)
            want.push_back({"hashtx", Display(tx->GetHash())});
        want.push_back({"sequence", Display(entry->GetBlockHash()) + label});
    };
    block_messages(*old_block, e1, 'D');
    block_messages(*new1, f1, 'C');
    block_messages(*new2, f2, 'C');
    want.push_back({"hashblock", Display(f2->GetBlockHash())});
    ExpectMessages(sub.ReceiveAll(), want);
}

// Version "0" leaves out witness and extension data, "1" adds the witness, "2" adds the extension
// block as well. Each round builds a new interface with the option already set and looks at three
// bodies: a plain transaction, one with a witness, and a block.
TEST_F(ZmqPublish, RawBodiesFollowTheRpcSerialVersion) {
    const CTransactionRef plain = MakeTransactionRef(txtest::PlainTx(0x55));
    const CTransactionRef witness = WitnessTx();
    CBlock block;
    block.vtx = {MakeTransactionRef(txtest::CoinbaseTx()), witness,
                 MakeTransactionRef(txtest::HogExTx())};
    block.mweb_block = txtest::MwBlock();
    blocks[e1] = block;
    const std::string last_tx = TxWire(*block.vtx.back(), SERIALIZE_NO_MWEB);

    std::string plain_body;
    for (const char* version : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("-rpcserialversion=") + version);
        gArgs.ForceOption("-rpcserialversion", version);
        const std::string endpoint = Ipc(std::string("raw") + version);
        ArgsManager fresh;
        zmqtest::ParseOptions(fresh, {"-zmqpubrawtx=" + endpoint, "-zmqpubrawblock=" + endpoint});
        iface = CZMQNotificationInterface::CreateFromArgs(fresh);
        ASSERT_TRUE(iface);
        RegisterValidationInterface(iface.get());
        Subscriber sub(endpoint);
        GlobalMainSignals().TransactionAddedToMempool(plain, 1);
        GlobalMainSignals().TransactionAddedToMempool(witness, 2);
        GlobalMainSignals().UpdatedBlockTip(e1, e0, false);
        SyncWithValidationInterfaceQueue();
        const std::vector<Message> got = sub.ReceiveAll();
        // Stops before the checks, so the next round, or an early end of the test, finds no
        // interface left registered.
        Stop();
        ASSERT_EQ(got.size(), 3u);

        // Without witness or extension data the bytes never change.
        if (plain_body.empty()) plain_body = got[0].Body();
        EXPECT_EQ(got[0].Body(), plain_body);

        const std::string& wtx = got[1].Body();
        // A transaction's id is the double SHA-256 of its form without witness, the witness hash
        // that of the form with it. The digest of the body therefore tells which form was sent,
        // without a second serialisation to compare with.
        const uint256 digest = txtest::Sha256d(Bytes(wtx.begin(), wtx.end()));
        const std::string& raw_block = got[2].Body();
        if (std::string(version) == "0") {
            EXPECT_EQ(digest, witness->GetHash());
            EXPECT_EQ(raw_block, Wire(block, SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB));
        } else {
            EXPECT_EQ(digest, witness->GetWitnessHash());
        }
        if (std::string(version) == "1") {
            // Ends after its last transaction: no presence byte, no
            // extension block.
            EXPECT_EQ(raw_block, Wire(block, SERIALIZE_NO_MWEB));
            ASSERT_GE(raw_block.size(), last_tx.size());
            EXPECT_EQ(raw_block.substr(raw_block.size() - last_tx.size()), last_tx);
        }
        if (std::string(version) == "2") {
            const std::string ext = Wire(*block.mweb_block, 0);
            EXPECT_EQ(raw_block, Wire(block, 0));
            // The tail is the presence byte 01 followed by the extension block, ext.size() + 1
            // bytes in all.
            EXPECT_EQ(raw_block.substr(raw_block.size() - ext.size() - 1), "\x01" + ext);
        }
    }
}

// `blocks` stays empty, so the reader fails at the first tip and the raw block notifier is
// dropped. The second tip shows that its neighbour on the same socket goes on, with counters 0 and
// 1.
TEST_F(ZmqPublish, UnreadableTipBlockDropsOnlyTheRawBlockNotifier) {
    const std::string endpoint = Ipc("unreadable");
    Start({"-zmqpubhashblock=" + endpoint, "-zmqpubrawblock=" + endpoint});
    Subscriber sub(endpoint);
    CBlockIndex* e2 = tree.Add(e1, 1600000300);
    LogCategoriesOn zmq_log(LogCategory::ZMQ);
    LogCapture log;
    // No block behind either entry.
    GlobalMainSignals().UpdatedBlockTip(e1, e0, false);
    GlobalMainSignals().UpdatedBlockTip(e2, e1, false);
    SyncWithValidationInterfaceQueue();
    ExpectMessages(sub.ReceiveAll(), {{"hashblock", Display(e1->GetBlockHash())},
                                      {"hashblock", Display(e2->GetBlockHash())}});
    EXPECT_EQ(Types(), std::vector<std::string>{"pubhashblock"});
    EXPECT_NE(log.NewText().find("zmq: Error: Can't read block from disk, errno="),
              std::string::npos);
}

// Fails the chosen frame of the next message, once.
int g_fail_frame = -1;
int g_frame_position = 0;
int FailChosenFrame(void* msg, void* socket, int flags) {
    // With g_fail_frame at 1, the topic goes out at position 0 and the body fails at position 1.
    // Setting it to -1 makes this happen once, since no position is negative; position 0 makes the
    // next call count as the start of a new message.
    if (g_frame_position == g_fail_frame) {
        g_fail_frame = -1;
        g_frame_position = 0;
        errno = EINTR;
        return -1;
    }
    g_frame_position = (flags & ZMQ_SNDMORE) ? g_frame_position + 1 : 0;
    return zmq_msg_send(static_cast<zmq_msg_t*>(msg), socket, flags);
}

// tx1 arrives whole on both endpoints. For tx2 the "hashtx" topic is already in the socket when
// its body fails, so the socket is closed and both notifiers on it go, including "rawtx", which
// had no failure of its own. tx3 then reaches just the "sequence" subscriber.
TEST_F(ZmqPublish, FailedLaterFrameClosesTheSharedSocketAndDropsItsNotifiers) {
    const std::string shared = Ipc("shared");
    const std::string other = Ipc("other");
    Start({"-zmqpubhashtx=" + shared, "-zmqpubrawtx=" + shared, "-zmqpubsequence=" + other});
    Subscriber sub_shared(shared);
    Subscriber sub_other(other);
    SetZmqFrameSender(FailChosenFrame);
    const CTransactionRef tx1 = MakeTransactionRef(txtest::PlainTx(0x61));
    const CTransactionRef tx2 = MakeTransactionRef(txtest::PlainTx(0x62));
    const CTransactionRef tx3 = MakeTransactionRef(txtest::PlainTx(0x63));

    LogCategoriesOn zmq_log(LogCategory::ZMQ);
    LogCapture log;
    GlobalMainSignals().TransactionAddedToMempool(tx1, 1);
    // Lets tx1 finish before g_fail_frame changes: it is a plain int that the signal thread reads.
    SyncWithValidationInterfaceQueue();
    // The body of the next "hashtx" fails after its topic went out.
    g_fail_frame = 1;
    GlobalMainSignals().TransactionAddedToMempool(tx2, 2);
    GlobalMainSignals().TransactionAddedToMempool(tx3, 3);
    SyncWithValidationInterfaceQueue();

    // Whole messages only: nothing glued onto the abandoned topic frame.
    ExpectMessages(sub_shared.ReceiveAll(),
                   {{"hashtx", Display(tx1->GetHash())}, {"rawtx", TxWire(*tx1, 0)}});
    ExpectMessages(sub_other.ReceiveAll(), {{"sequence", Display(tx1->GetHash()) + "A" + Le64(1)},
                                            {"sequence", Display(tx2->GetHash()) + "A" + Le64(2)},
                                            {"sequence", Display(tx3->GetHash()) + "A" + Le64(3)}});
    EXPECT_EQ(Types(), std::vector<std::string>{"pubsequence"});
    const std::string text = log.NewText();
    EXPECT_NE(text.find("zmq: Error: Unable to send ZMQ msg, errno="), std::string::npos);
    EXPECT_NE(text.find("zmq: Close socket at address " + shared), std::string::npos);
}

// Unlike a failure at a later frame, one at frame 0 leaves no part of a message behind. The hash
// notifier is dropped at tx1, while the raw one still sends tx1 and tx2 on the same socket with
// counters 0 and 1.
TEST_F(ZmqPublish, FailedFirstFrameDropsOnlyItsNotifier) {
    const std::string shared = Ipc("first");
    Start({"-zmqpubhashtx=" + shared, "-zmqpubrawtx=" + shared});
    Subscriber sub(shared);
    SetZmqFrameSender(FailChosenFrame);
    const CTransactionRef tx1 = MakeTransactionRef(txtest::PlainTx(0x71));
    const CTransactionRef tx2 = MakeTransactionRef(txtest::PlainTx(0x72));
    g_fail_frame = 0;
    GlobalMainSignals().TransactionAddedToMempool(tx1, 1);
    GlobalMainSignals().TransactionAddedToMempool(tx2, 2);
    SyncWithValidationInterfaceQueue();
    // Nothing reached the socket, so the raw notifier keeps it.
    ExpectMessages(sub.ReceiveAll(), {{"rawtx", TxWire(*tx1, 0)}, {"rawtx", TxWire(*tx2, 0)}});
    EXPECT_EQ(Types(), std::vector<std::string>{"pubrawtx"});
}

// Two of the three notifiers share address a, so its subscriber gets each transaction twice. Each
// notifier counts for itself, hence counters 0, 0, 1, 1; ExpectMessages would want 0, 1, 2, 3, so
// these are compared by hand.
TEST_F(ZmqPublish, SameTopicTwiceKeepsOneCounterPerNotifier) {
    const std::string a = Ipc("a");
    const std::string b = Ipc("b");
    Start({"-zmqpubhashtx=" + a, "-zmqpubhashtx=" + b, "-zmqpubhashtx=" + a});
    Subscriber sub_a(a);
    Subscriber sub_b(b);
    const CTransactionRef tx1 = MakeTransactionRef(txtest::PlainTx(0x81));
    const CTransactionRef tx2 = MakeTransactionRef(txtest::PlainTx(0x82));
    GlobalMainSignals().TransactionAddedToMempool(tx1, 1);
    GlobalMainSignals().TransactionAddedToMempool(tx2, 2);
    SyncWithValidationInterfaceQueue();
    const std::vector<Message> got_a = sub_a.ReceiveAll();
    ASSERT_EQ(got_a.size(), 4u);
    const std::vector<std::pair<std::string, uint32_t>> want_a = {{Display(tx1->GetHash()), 0},
                                                                  {Display(tx1->GetHash()), 0},
                                                                  {Display(tx2->GetHash()), 1},
                                                                  {Display(tx2->GetHash()), 1}};
    for (size_t i = 0; i < got_a.size(); ++i) {
        EXPECT_EQ(got_a[i].Body(), want_a[i].first);
        EXPECT_EQ(got_a[i].Counter(), want_a[i].second);
    }
    ExpectMessages(sub_b.ReceiveAll(),
                   {{"hashtx", Display(tx1->GetHash())}, {"hashtx", Display(tx2->GetHash())}});
}

// A PUB socket drops messages for a subscriber whose queue is full and does not wait for it. The
// stalled side is not read until the end and must lose some of the 3000 messages; the other is
// emptied after each burst and must see every counter.
TEST_F(ZmqPublish, StalledSubscriberSeesGapsWhileAnotherSeesEverything) {
    const std::string endpoint = Ipc("stall");
    Start({"-zmqpubrawtx=" + endpoint});
    Subscriber stalled(endpoint, /*rcvhwm=*/10, /*rcvbuf=*/4096);
    Subscriber reader(endpoint);
    // About 10 kB per message, so the stalled side's buffers fill quickly.
    CMutableTransaction big = txtest::PlainTx(0x91);
    const Bytes script(10000, 0x6a);
    big.vout[0].scriptPubKey = CScript(script.begin(), script.end());
    const CTransactionRef tx = MakeTransactionRef(std::move(big));

    // Three times the high-water mark in all, in bursts far below it.
    constexpr int BURSTS = 60;
    constexpr int BURST = 50;
    uint32_t next = 0;
    for (int burst = 0; burst < BURSTS; ++burst) {
        for (int i = 0; i < BURST; ++i) GlobalMainSignals().TransactionAddedToMempool(tx, next + i);
        SyncWithValidationInterfaceQueue();
        for (int i = 0; i < BURST; ++i) {
            const std::optional<Message> message = reader.Receive();
            ASSERT_TRUE(message);
            // `next` moves on as messages are read, so after a burst it holds the number sent so
            // far, which is the first counter of the next burst.
            ASSERT_EQ(message->Counter(), next++);
        }
    }
    const std::vector<Message> late = stalled.ReceiveAll();
    ASSERT_FALSE(late.empty());
    EXPECT_LT(late.size(), static_cast<size_t>(BURSTS * BURST));
    bool gap = false;
    for (size_t i = 1; i < late.size(); ++i) {
        // Strictly rising counters rule out repeats and changes of order, while jumps are allowed.
        ASSERT_GT(late[i].Counter(), late[i - 1].Counter());
        gap = gap || late[i].Counter() != late[i - 1].Counter() + 1;
    }
    // Losses may show as a jump or as a missing end. With 3000 sent, a last counter of 2999 makes
    // the second test 3000 < 3000, which is false, so a gap is then required.
    EXPECT_TRUE(gap || late.back().Counter() + 1 < next);
}

}  // namespace
