// The sending pass: nothing before the handshake, the ping every two
// minutes with its timeout, the pong cases, and the fee filter.
#include <gtest/gtest.h>
#include <net_processing/peerman_test_util.h>
#include <util/log_capture.h>

#include <string>
#include <vector>

using namespace testlib;

namespace {

// Checks what a sending pass queues for a peer and how the peer's answers change the ping and fee
// filter state. A test sets the mock clock, calls SendMessages, takes the queued messages and
// filters them by command, then reads the node's fields directly. Taking empties the queue, so
// each read covers the time since the last one. The clock does not advance by itself, which makes
// the boundary seconds exact.
class SendingTest : public PeerManagerFixture {
protected:
    // One pass can queue several kinds of message at once, such as a ping and a fee filter. The
    // kinds left out here are lost to the test, since the caller has already taken them from the
    // queue.
    static std::vector<SentMessage> Only(const std::vector<SentMessage>& sent,
                                         const std::string& command) {
        std::vector<SentMessage> out;
        for (const SentMessage& m : sent) {
            if (m.command == command) out.push_back(m);
        }
        return out;
    }
    // Reads eight bytes, lowest first. For example 5000 is 0x1388 and arrives as 88 13 and six
    // zeros: 0x88 + (0x13 << 8) = 136 + 4864 = 5000.
    static uint64_t U64(const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(bytes.size(), 8u);
        uint64_t v = 0;
        // The byte is widened before the shift, as shifts of up to 56 bits do not fit an int. The
        // second bound keeps a short payload from being read past its end after the size check has
        // recorded its failure.
        for (size_t i = 0; i < 8 && i < bytes.size(); ++i) v |= uint64_t{bytes[i]} << (8 * i);
        return v;
    }
};

TEST_F(SendingTest, NothingBeforeTheHandshake) {
    // Has received the peer's version but no verack, so the handshake is half done.
    CNode* node = AddPeer(ConnectionType::INBOUND);
    Deliver(node, NetMsgType::VERSION, VersionPayload({}));
    TakeSent(node);
    // Having nothing to send is not a failure: the pass still returns true.
    EXPECT_TRUE(peerman->SendMessages(node));
    EXPECT_TRUE(TakeSent(node).empty());
}

TEST_F(SendingTest, PingEveryTwoMinutesAndTimeoutAfterTwenty) {
    CNode* node = HandshakenPeer();
    peerman->SendMessages(node);
    std::vector<SentMessage> pings = Only(TakeSent(node), "ping");
    ASSERT_EQ(pings.size(), 1u);
    const uint64_t nonce = U64(pings[0].payload);
    // Zero in m_ping_nonce_sent means that no ping is outstanding, so a real nonce must differ
    // from it.
    EXPECT_NE(nonce, 0u);
    EXPECT_EQ(node->m_ping_nonce_sent, nonce);

    // An outstanding ping is not replaced.
    SetMockTimeSeconds(START_TIME + 500);
    // 500 s is far past the two-minute spacing; the unanswered ping is what holds back a new one.
    peerman->SendMessages(node);
    EXPECT_TRUE(Only(TakeSent(node), "ping").empty());

    SetMockTimeSeconds(START_TIME + 501);
    Deliver(node, NetMsgType::PONG, U64Payload(nonce));
    EXPECT_EQ(node->m_ping_nonce_sent, 0u);
    // The ping left at START_TIME and its pong came 501 s later. As the first sample it is both
    // the last and the smallest round trip, in microseconds.
    EXPECT_EQ(node->m_last_ping_us, 501LL * 1000000);
    EXPECT_EQ(node->m_min_ping_us, 501LL * 1000000);

    const int64_t sent_at = START_TIME + 501;
    // Moves the last ping to the present. Counted from the real one at START_TIME, the next ping
    // would already be overdue and the 120 s boundary could not be seen.
    node->m_ping_sent_time = sent_at * 1000000;
    SetMockTimeSeconds(sent_at + 120);
    peerman->SendMessages(node);
    EXPECT_TRUE(Only(TakeSent(node), "ping").empty()) << "exactly 120 s is not yet due";
    SetMockTimeSeconds(sent_at + 121);
    peerman->SendMessages(node);
    pings = Only(TakeSent(node), "ping");
    ASSERT_EQ(pings.size(), 1u);

    // Unanswered for 1200 s: the connection manager's check drops the peer.
    const int64_t ping_at = sent_at + 121;
    // Sets the last send and receive times to the moment of the check, so that silence on the
    // connection cannot be the reason for a drop and the unanswered ping is left as the cause.
    auto check_at = [&](int64_t t) {
        SetMockTimeSeconds(t);
        node->m_last_send_time = t;
        node->m_last_recv_time = t;
        connman.CheckPeerTimeouts(*node, t);
        return node->m_disconnect.load();
    };
    // Exactly 1200 s is still tolerated. This check has to come first, because the disconnect flag
    // stays set once the timeout has struck.
    EXPECT_FALSE(check_at(ping_at + 1200));
    EXPECT_TRUE(check_at(ping_at + 1201));
}

TEST_F(SendingTest, RequestedPingReplacesTheOutstandingOne) {
    CNode* node = HandshakenPeer();
    peerman->SendMessages(node);
    const uint64_t first = U64(Only(TakeSent(node), "ping").at(0).payload);
    // Asks for a ping at once. The clock has not moved since the first ping, so neither the
    // spacing nor the outstanding nonce would allow one otherwise.
    node->m_ping_queued = true;
    peerman->SendMessages(node);
    const uint64_t second = U64(Only(TakeSent(node), "ping").at(0).payload);
    // Two random non-zero nonces: equal once in 2^64.
    EXPECT_NE(first, second);
    // Cleared by the pass, so one request yields one ping.
    EXPECT_FALSE(node->m_ping_queued);
    Deliver(node, NetMsgType::PONG, U64Payload(first));
    EXPECT_EQ(node->m_ping_nonce_sent, second) << "a late pong keeps the new ping outstanding";
}

TEST_F(SendingTest, PongCases) {
    // An empty payload means "echo the true nonce", which is random and not known until the ping
    // has been sent. The field finished tells whether the pong ends the outstanding ping, and
    // problem is the text expected in the log.
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool finished;
        int64_t clock_offset;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"short", std::vector<uint8_t>(7, 1), true, 0, "Short payload"},
        {"zero", U64Payload(0), true, 0, "Nonce zero"},
        {"mismatch", U64Payload(0x1234), false, 0, "Nonce mismatch"},
        {"timing", {}, true, -10, "Timing mishap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* node = HandshakenPeer();
        peerman->SendMessages(node);
        const uint64_t nonce = U64(Only(TakeSent(node), "ping").at(0).payload);
        LogCapture log;
        // The complaints are logged under the NET category, so it is on while the pong is handled.
        GetDebugLogger().EnableCategory(LogCategory::NET);
        // In the "timing" case the clock stands 10 s before the ping was sent, which makes the
        // round trip negative. The other cases leave it at START_TIME.
        SetMockTimeSeconds(START_TIME + c.clock_offset);
        Deliver(node, NetMsgType::PONG, c.payload.empty() ? U64Payload(nonce) : c.payload);
        // Back to the common start, so that the next peer's ping is sent at START_TIME again.
        SetMockTimeSeconds(START_TIME);
        GetDebugLogger().DisableCategory(LogCategory::NET);
        // A nonce that is merely wrong may belong to an earlier ping, so the current one stays
        // open; the other three cases close it.
        EXPECT_EQ(node->m_ping_nonce_sent == 0, c.finished);
        // None of the four yields a usable round trip, not even the one with the right nonce.
        EXPECT_EQ(node->m_last_ping_us, 0);
        EXPECT_NE(log.Text().find(c.problem), std::string::npos);
        EXPECT_FALSE(node->m_disconnect);
    }
    // Without an outstanding ping.
    CNode* node = HandshakenPeer();
    LogCapture log;
    GetDebugLogger().EnableCategory(LogCategory::NET);
    // No sending pass has run for this peer, so there is no ping this nonce could answer.
    Deliver(node, NetMsgType::PONG, U64Payload(5));
    GetDebugLogger().DisableCategory(LogCategory::NET);
    EXPECT_NE(log.Text().find("Unsolicited pong without ping"), std::string::npos);
}

TEST_F(SendingTest, OldPeersGetAnEmptyPing) {
    VersionFields f;
    // The last protocol version whose ping carries no nonce; later ones expect eight bytes.
    f.version = 60000;
    CNode* node =
        HandshakenPeer(ConnectionType::INBOUND, Service(IPv4("1.1.1.1"), 9333), PERM_NONE, f);
    peerman->SendMessages(node);
    const std::vector<SentMessage> pings = Only(TakeSent(node), "ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_TRUE(pings[0].payload.empty());
    // Without a nonce no pong can be matched, so the ping is not recorded as outstanding.
    EXPECT_EQ(node->m_ping_nonce_sent, 0u);
}

TEST_F(SendingTest, FeeFilterInAndAfterInitialDownload) {
    CNode* node = HandshakenPeer();
    peerman->SendMessages(node);
    std::vector<SentMessage> filters = Only(TakeSent(node), "feefilter");
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(U64(filters[0].payload), 9170997u) << "the quantizer's largest boundary";
    const int64_t next = node->m_tx_relay_state->m_next_fee_filter_send_time;
    // A step rounds to 0 us once in 1.2e9 draws (two here).
    EXPECT_GT(next, MockableTimeMicros());

    // Still in initial download and due: the same value is not sent again.
    SetMockTimeSeconds(next / 1000000 + 1);
    peerman->SendMessages(node);
    EXPECT_TRUE(Only(TakeSent(node), "feefilter").empty());
    // The pass drew a new time although it sent nothing, so an unchanged value is not looked at
    // again on the very next pass.
    EXPECT_GT(node->m_tx_relay_state->m_next_fee_filter_send_time, MockableTimeMicros());

    // Leaving initial download sends the real filter on the next pass.
    chainman.GetActiveChainstate().m_finished_initial_download = true;
    // The clock has not moved and the next time was just seen to lie in the future. A filter sent
    // here shows that the end of the initial download overrides the schedule.
    peerman->SendMessages(node);
    filters = Only(TakeSent(node), "feefilter");
    ASSERT_EQ(filters.size(), 1u);
    // Nothing has raised the pool's minimum in this test, so the filter is the node's own minimum
    // relay rate.
    EXPECT_EQ(static_cast<int64_t>(U64(filters[0].payload)), g_min_relay_fee_rate.PerKvB());
    chainman.GetActiveChainstate().m_finished_initial_download = false;
}

TEST_F(SendingTest, FeeFilterAveragesSixHundredSeconds) {
    // The next announcement is drawn with a mean of 600 s: the mean of n
    // such steps is Gamma(n, 600 s / n). Over 1,000 (sd 19 s) it leaves
    // 500 to 700 s in 2.8e-7 of runs (1.2e-8 below, 2.7e-7 above); a mean
    // 150 s off passes in at most 1.6%.
    CNode* node = HandshakenPeer();
    double total = 0;
    const int rounds = 1000;
    for (int i = 0; i < rounds; ++i) {
        // Zero makes the filter due again, so each round draws one new step even if no message
        // results.
        node->m_tx_relay_state->m_next_fee_filter_send_time = 0;
        peerman->SendMessages(node);
        // The mock clock stands still, so the difference is the drawn step itself, in
        // microseconds. A step of 600 s adds 600,000,000.
        total += double(node->m_tx_relay_state->m_next_fee_filter_send_time - MockableTimeMicros());
    }
    TakeSent(node);
    const double mean_seconds = total / rounds / 1e6;
    EXPECT_GT(mean_seconds, 500);
    EXPECT_LT(mean_seconds, 700);
}

TEST_F(SendingTest, NoFeeFilterForOldForceRelayOrBlockRelayPeers) {
    // Each case has one reason of its own for getting no filter: a version below 70013, where the
    // message begins, the permission, or the connection type.
    struct Case {
        const char* name;
        ConnectionType type;
        uint32_t permissions;
        int32_t version;
    };
    const std::vector<Case> cases = {
        {"70012", ConnectionType::INBOUND, PERM_NONE, 70012},
        {"forcerelay", ConnectionType::INBOUND, PERM_FORCERELAY, 70017},
        {"block relay only", ConnectionType::BLOCK_RELAY_ONLY, PERM_NONE, 70017},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionFields f;
        f.version = c.version;
        CNode* node = HandshakenPeer(c.type, Service(IPv4("1.1.1.1"), 9333), c.permissions, f);
        peerman->SendMessages(node);
        EXPECT_TRUE(Only(TakeSent(node), "feefilter").empty());
    }
}

TEST_F(SendingTest, ReceivedFeeFilterIsStoredWithinRange) {
    CNode* node = HandshakenPeer();
    // Reads the stored value under its mutex and returns a copy.
    auto received = [&] {
        LOCK(node->m_tx_relay_state->m_fee_filter_mutex);
        return node->m_tx_relay_state->m_min_fee_filter;
    };
    Deliver(node, NetMsgType::FEEFILTER, U64Payload(5000));
    EXPECT_EQ(received(), 5000);
    // One above the largest valid amount. The message is ignored, and the earlier 5000 stays
    // instead of being capped or cleared.
    Deliver(node, NetMsgType::FEEFILTER, U64Payload(uint64_t(MAX_MONEY) + 1));
    EXPECT_EQ(received(), 5000);
    // All 64 bits set read as -1 in a signed amount, so this tries the lower end of the range.
    Deliver(node, NetMsgType::FEEFILTER, U64Payload(uint64_t(-1)));
    EXPECT_EQ(received(), 5000);
}

}  // namespace

namespace {

// Adds no state; it gives the schedule test a suite name of its own.
class FeeFilterChangeTest : public SendingTest {};

TEST_F(FeeFilterChangeTest, SmallChangesKeepTheScheduleLargeOnesBringItForward) {
    LOCK(pool.m_pool_lock);
    // Set before the first pass, so that the filter used as the base below is the real one and not
    // the boundary value of the initial download.
    chainman.GetActiveChainstate().m_finished_initial_download = true;
    CNode* node = HandshakenPeer();
    peerman->SendMessages(node);
    TakeSent(node);
    TxRelayState& relay = *node->m_tx_relay_state;
    const CAmount sent = relay.m_last_sent_fee_filter;
    // The cases are multiples of this value; with zero they would not differ.
    ASSERT_GT(sent, 0);
    // Far enough ahead that nothing is due in this test, and well beyond the 300 s within which a
    // large change must be announced.
    const int64_t later = MockableTimeMicros() + 1000LL * 1000000;
    struct Case {
        CAmount rolling_min;
        bool moved;
    };
    // Below a quarter down or a third up the schedule stands.
    const std::vector<Case> cases = {{sent * 5 / 4, false}, {sent * 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rolling_min);
        // Both cases start from the same distant time, whatever the one before did to it.
        relay.m_next_fee_filter_send_time = later;
        pool.RaiseRollingMinimum(FeeRate(c.rolling_min));
        peerman->SendMessages(node);
        // Even the large change sends nothing in this pass; it just moves the time of the next
        // filter.
        EXPECT_TRUE(Only(TakeSent(node), "feefilter").empty());
        if (c.moved) {
            // With a last filter of 1000, a third up is about 1333: 1250 stays below it, 3000 is
            // above, and the new time falls within the next 300 s.
            EXPECT_LT(relay.m_next_fee_filter_send_time, MockableTimeMicros() + 300LL * 1000000);
            EXPECT_GE(relay.m_next_fee_filter_send_time, MockableTimeMicros());
        } else {
            EXPECT_EQ(relay.m_next_fee_filter_send_time, later);
        }
    }
    chainman.GetActiveChainstate().m_finished_initial_download = false;
}

}  // namespace
