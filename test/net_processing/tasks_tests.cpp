// The peer manager's scheduled tasks and validation callbacks: the stale-tip
// check with the eviction of a surplus outbound peer, the re-broadcast of
// unbroadcast transactions, the chain-sync check of outbound peers, the
// recently-confirmed filter and the queueing of transaction announcements.
#include <gtest/gtest.h>
#include <net_processing/peerman_test_util.h>
#include <sync.h>
#include <util/log_capture.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace testlib;

namespace {

// Runs the manager's periodic work and its validation callbacks, and reads their effect from the
// manager, the connection manager and the per-peer state. Two clocks are involved: AdvanceMockTime
// makes scheduled tasks due, while SetMockTimeSeconds sets the time those tasks see when they run.
// Scheduled work needs AdvanceMockTime followed by RunDueTasks; other tests call the check or
// callback directly. The last tip update is static and outlives a manager, so TearDown resets it
// together with stopping the thread.
class TasksTest : public PeerManagerFixture {
protected:
    // Waits until the scheduler's thread ran every task already due: a
    // marker queued for now runs after them.
    void RunDueTasks() {
        // The thread starts with the first call and serves later ones, so tests that never wait
        // for the scheduler have no thread to stop.
        if (!m_loop.joinable()) m_loop = std::thread([this] { scheduler.RunTaskLoop(); });
        Mutex mutex;
        std::condition_variable cv;
        bool done = false;
        scheduler.ScheduleAt(
            [&] {
                LOCK(mutex);
                done = true;
                // Notifies with the mutex still held. The waiter cannot return, and so end the
                // life of the condition variable on its stack, before this call is done.
                cv.notify_all();
            },
            std::chrono::system_clock::now());
        WAIT_LOCK(mutex, lock);
        // The condition covers both a marker that ran before the wait began and a wakeup without
        // cause.
        cv.wait(lock, [&] { return done; });
    }
    // The number selects the spent output, so different n give different txids. The witness makes
    // the wtxid differ from the txid, which tests of the two ids depend on.
    static CTransactionRef WitnessTx(uint32_t n) {
        CMutableTransaction tx;
        tx.vin.emplace_back(uint256S("aa"), n);
        tx.vin[0].witness.stack.push_back({0x01, 0x02});
        tx.vout.emplace_back(1000, CScript());
        return MakeTransactionRef(std::move(tx));
    }
    // Returns a copy taken under the queue's mutex. The peer must have a transaction relay state,
    // so this cannot be used on a block-relay-only peer.
    std::set<uint256> Queued(CNode* node) {
        LOCK(node->m_tx_relay_state->m_tx_inventory_mutex);
        return node->m_tx_relay_state->m_tx_inventory_to_send;
    }
    void TearDown() override {
        // Joinable means that RunDueTasks has been used. The loop must be stopped before the join,
        // which would otherwise wait forever, and a std::thread destroyed while joinable ends the
        // program.
        if (m_loop.joinable()) {
            scheduler.Stop();
            m_loop.join();
        }
        PeerManager::SetLastTipUpdateTime(0);
    }
    static bool Logged(const std::string& text, const std::string& line) {
        return text.find(line) != std::string::npos;
    }

    std::thread m_loop;
};

TEST_F(TasksTest, TheStaleTipCheckRunsEveryFortyFiveSeconds) {
    scheduler.AdvanceMockTime(44);
    RunDueTasks();
    // Zero means that no check has run yet.
    EXPECT_EQ(peerman->NextStaleTipCheck(), 0);
    scheduler.AdvanceMockTime(1);
    RunDueTasks();
    // The task ran with the node's clock still at START_TIME, and a check sets the next one 150 s
    // after itself.
    EXPECT_EQ(peerman->NextStaleTipCheck(), START_TIME + 150);
    // It queued itself again, 45 seconds on.
    SetMockTimeSeconds(START_TIME + 151);
    scheduler.AdvanceMockTime(44);
    RunDueTasks();
    // The node's clock is already past the time of the next check, so a run would have changed
    // this value. That it has not shows the task is still waiting at 44 s.
    EXPECT_EQ(peerman->NextStaleTipCheck(), START_TIME + 150);
    scheduler.AdvanceMockTime(1);
    RunDueTasks();
    EXPECT_EQ(peerman->NextStaleTipCheck(), START_TIME + 151 + 150);
}

TEST_F(TasksTest, TheFirstRebroadcastComesTenToFifteenMinutesAfterStart) {
    // An unbroadcast transaction of the pool is announced to a peer when
    // the re-broadcast runs.
    const CTransactionRef tx = WitnessTx(0);
    {
        LOCK(pool.m_pool_lock);
        pool.AddEntryUnchecked(MemPoolEntry(tx, 1000, 0, 1, true, 0, LockPoints()), true);
    }
    pool.MarkUnbroadcast(tx->GetHash());
    CNode* peer = HandshakenPeer();
    // Swaps the queue for an empty one, so the second round cannot mistake the first round's entry
    // for a new announcement.
    auto take = [&] {
        LOCK(peer->m_tx_relay_state->m_tx_inventory_mutex);
        return std::exchange(peer->m_tx_relay_state->m_tx_inventory_to_send, {});
    };
    // The first run and the one it schedules, each 10 to 15 minutes on.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // One second short of the earliest possible run at ten minutes.
        scheduler.AdvanceMockTime(599);
        RunDueTasks();
        EXPECT_TRUE(take().empty());
        // 599 + 301 = 900 s, the latest possible run. If the task was due earlier it still runs
        // after this step, so the next delay counts from here and 599 s is too short again in the
        // second round.
        scheduler.AdvanceMockTime(301);
        RunDueTasks();
        EXPECT_EQ(take(), std::set<uint256>{tx->GetHash()});
        EXPECT_EQ(pool.GetUnbroadcast().count(tx->GetHash()), 1u) << "kept until it is sent";
    }
}

TEST_F(TasksTest, TasksOfAGoneManagerDoNothing) {
    // The peers are removed while the manager they belong to still exists.
    for (CNode* node : nodes) connman.RemovePeer(node);
    peerman.reset();
    // Both tasks come due on a scheduler that outlives the manager.
    scheduler.AdvanceMockTime(3600);
    // The tasks were scheduled by the manager that is now gone, so they have to notice that and
    // return without using it.
    RunDueTasks();
    // The fixture gets a manager again. Its value of zero below shows that none of the old tasks
    // reached it.
    peerman = std::make_unique<PeerManager>(ActiveChainParams(), connman, banman.get(), scheduler,
                                            chainman, pool);
    EXPECT_EQ(peerman->NextStaleTipCheck(), 0);
}

TEST_F(TasksTest, StaleTipDecisions) {
    struct Case {
        const char* name;
        int64_t last_update_age;
        bool network_active;
        bool importing;
        bool wanted;
    };
    // Regtest spaces blocks 150 s apart: stale after 450 s.
    const std::vector<Case> cases = {
        {"fresh tip", 450, true, false, false},
        {"stale tip", 451, true, false, true},
        {"network off", 451, false, false, false},
        {"importing", 451, true, true, false},
    };
    // Grows by 1000 s per case, more than the 150 s between decisions, so no case falls into the
    // pause left by the one before.
    int64_t now = START_TIME;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now += 1000;
        SetMockTimeSeconds(now);
        PeerManager::SetLastTipUpdateTime(now - c.last_update_age);
        connman.SetNetworkActive(c.network_active);
        g_importing = c.importing;
        // Starts from the opposite of the expected result. The check has to write the flag in each
        // case, and a leftover value cannot pass for a decision.
        connman.SetTryExtraOutboundPeer(!c.wanted);
        LogCapture log;
        peerman->CheckStaleTip();
        EXPECT_EQ(connman.ShouldTryExtraOutboundPeer(), c.wanted);
        EXPECT_EQ(Logged(log.NewText(),
                         "Potential stale tip detected, will try using extra outbound peer "
                         "(last tip update: 451 seconds ago)"),
                  c.wanted);
        // The next decision is put off by 150 s whatever the outcome, also when the network is off
        // or blocks are being imported.
        EXPECT_EQ(peerman->NextStaleTipCheck(), now + 150);
        g_importing = false;
        connman.SetNetworkActive(true);
    }

    // Between decisions nothing changes, however old the tip.
    connman.SetTryExtraOutboundPeer(false);
    SetMockTimeSeconds(now + 150);
    PeerManager::SetLastTipUpdateTime(1);
    // The clock stands exactly on the time of the next decision, which is not yet enough. The
    // update time is 1 because 0 would mean "none recorded".
    peerman->CheckStaleTip();
    EXPECT_FALSE(connman.ShouldTryExtraOutboundPeer());
    SetMockTimeSeconds(now + 151);
    peerman->CheckStaleTip();
    EXPECT_TRUE(connman.ShouldTryExtraOutboundPeer());

    // Without a recorded update the first check counts from now.
    PeerManager::SetLastTipUpdateTime(0);
    SetMockTimeSeconds(now + 1000);
    peerman->CheckStaleTip();
    // The first check records the present as the last update. The age is then 0, so the flag left
    // on by the previous step goes off.
    EXPECT_EQ(PeerManager::LastTipUpdateTime(), now + 1000);
    EXPECT_FALSE(connman.ShouldTryExtraOutboundPeer());
}

TEST_F(TasksTest, TheSurplusOutboundPeerThatAnnouncedLongestAgoGoes) {
    // The harness's manager wants no outbound peers: each one is surplus.
    CNode* older = HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    CNode* newer = HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    CNode* relay_only = HandshakenPeer(ConnectionType::BLOCK_RELAY_ONLY);
    CNode* inbound = HandshakenPeer(ConnectionType::INBOUND);
    // With equal times for all four, age cannot decide. The result rests on the type of connection
    // and, between the two full-relay peers, on the id.
    for (CNode* node : {older, newer, relay_only, inbound}) {
        peerman->WithNodeState(node->m_id, [](NodeState& state) REQUIRES(::cs_main) {
            state.m_last_block_announce_time = 10;
        });
    }
    // Switched on so that the eviction below can be seen to switch it off.
    connman.SetTryExtraOutboundPeer(true);

    // Connected for 30 seconds: kept, and nobody else is tried this round.
    LOCK(cs_main);
    // Exactly 30 s is too short a connection; from 31 s on a peer can be picked.
    peerman->EvictExtraOutboundPeers(START_TIME + 30);
    for (CNode* node : {older, newer, relay_only, inbound}) EXPECT_FALSE(node->m_disconnect);

    // Equal announcement times: the higher id goes.
    peerman->EvictExtraOutboundPeers(START_TIME + 31);
    // It was added later and so has the higher id.
    EXPECT_TRUE(newer->m_disconnect);
    EXPECT_FALSE(older->m_disconnect);
    EXPECT_FALSE(connman.ShouldTryExtraOutboundPeer());

    // A downloading peer is kept; a protected one is never chosen.
    peerman->WithNodeState(older->m_id, [](NodeState& state) REQUIRES(::cs_main) {
        state.m_blocks_in_flight_count = 1;
    });
    // The connection is now 100 s old and the other surplus peer is already marked, so the block
    // in flight is what saves this one.
    peerman->EvictExtraOutboundPeers(START_TIME + 100);
    EXPECT_FALSE(older->m_disconnect);
    peerman->WithNodeState(older->m_id, [](NodeState& state) REQUIRES(::cs_main) {
        state.m_blocks_in_flight_count = 0;
        // Set together with clearing the block in flight, so that protection alone is tested next.
        state.m_chain_sync.m_protected = true;
    });
    peerman->EvictExtraOutboundPeers(START_TIME + 100);
    EXPECT_FALSE(older->m_disconnect);
    EXPECT_FALSE(relay_only->m_disconnect) << "block-relay-only peers are never picked";
    peerman->WithNodeState(older->m_id, [](NodeState& state) REQUIRES(::cs_main) {
        state.m_chain_sync.m_protected = false;
    });
}

TEST_F(TasksTest, AnOutboundPeerBehindOurTipIsProbedThenDropped) {
    LoadGenesis();
    CNode* outbound = HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    CNode* inbound = HandshakenPeer(ConnectionType::INBOUND);
    CNode* guarded = HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    for (CNode* node : {outbound, inbound, guarded}) {
        peerman->WithNodeState(node->m_id, [&](NodeState& state) REQUIRES(::cs_main) {
            // Set by hand, as the chain-sync check applies to peers with which header sync has
            // begun.
            state.m_sync_started = true;
            // The third peer differs from the first in its protection alone, so a different fate
            // can be traced to that flag.
            state.m_chain_sync.m_protected = node == guarded;
        });
    }
    // All three peers are served at the same moment, so what they receive can be compared.
    auto pass_at = [&](int64_t t) {
        SetMockTimeSeconds(t);
        for (CNode* node : {outbound, inbound, guarded}) peerman->SendMessages(node);
    };
    // Empties the peer's queue and keeps the header requests. Messages from earlier passes are
    // included if they were not taken before.
    auto getheaders = [&](CNode* node) {
        std::vector<SentMessage> out;
        for (SentMessage& m : TakeSent(node)) {
            if (m.command == NetMsgType::GETHEADERS) out.push_back(std::move(m));
        }
        return out;
    };

    pass_at(START_TIME);
    int64_t deadline = 0;
    peerman->WithNodeState(outbound->m_id, [&](NodeState& state) REQUIRES(::cs_main) {
        deadline = state.m_chain_sync.m_deadline;
    });
    // The first pass finds the peer behind the tip and allows it 1200 s to catch up.
    EXPECT_EQ(deadline, START_TIME + 1200);
    pass_at(START_TIME + 1200);
    // On the deadline itself nothing happens yet; the probe goes out one second later.
    EXPECT_TRUE(getheaders(outbound).empty());

    pass_at(START_TIME + 1201);
    const std::vector<SentMessage> probe = getheaders(outbound);
    ASSERT_EQ(probe.size(), 1u);
    // Version, one locator hash (genesis has no parent: the tip's locator),
    // a zero stop hash.
    CDataStream expected(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    expected << int32_t{PROTOCOL_VERSION} << std::vector<uint256>{m_genesis->GetBlockHash()}
             << uint256();
    EXPECT_EQ(probe[0].payload, std::vector<uint8_t>(expected.begin(), expected.end()));
    EXPECT_FALSE(outbound->m_disconnect);

    // The probe left at 1201 s and the peer has 120 s to respond. At 1321 s it is kept, and at
    // 1322 s it is dropped.
    pass_at(START_TIME + 1201 + 120);
    EXPECT_FALSE(outbound->m_disconnect);
    LogCapture log;
    pass_at(START_TIME + 1201 + 121);
    EXPECT_TRUE(outbound->m_disconnect);
    EXPECT_TRUE(Logged(log.NewText(), "Disconnecting outbound peer " +
                                          std::to_string(outbound->m_id) +
                                          " for old chain, best known block = <none>"));
    for (CNode* node : {inbound, guarded}) {
        EXPECT_FALSE(node->m_disconnect);
        EXPECT_TRUE(getheaders(node).empty());
    }

    // Unprotected, the other peer enters the check; reaching our tip's work
    // takes it out again.
    auto deadline_of = [&](CNode* node) {
        // Starts at -1, so a 0 in the result was really read from the peer's state.
        int64_t d = -1;
        peerman->WithNodeState(node->m_id, [&](NodeState& state) REQUIRES(::cs_main) {
            d = state.m_chain_sync.m_deadline;
        });
        return d;
    };
    peerman->WithNodeState(guarded->m_id, [](NodeState& state) REQUIRES(::cs_main) {
        state.m_chain_sync.m_protected = false;
    });
    pass_at(START_TIME + 5000);
    // The 1200 s count from the pass that first finds the peer unprotected, not from its
    // connection: 5000 + 1200 = 6200.
    EXPECT_EQ(deadline_of(guarded), START_TIME + 6200);
    peerman->WithNodeState(guarded->m_id, [&](NodeState& state) REQUIRES(::cs_main) {
        // Genesis is our tip, so the peer now has exactly as much work as we do, and equal work is
        // enough.
        state.m_best_known_block = m_genesis;
    });
    pass_at(START_TIME + 5001);
    EXPECT_EQ(deadline_of(guarded), 0);
    EXPECT_EQ(deadline_of(inbound), 0) << "inbound peers take no part";
}

TEST_F(TasksTest, WithoutATipNoOutboundPeerIsChecked) {
    // No genesis block was loaded here, so there is no tip a peer could be behind.
    CNode* outbound = HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    peerman->WithNodeState(
        outbound->m_id, [](NodeState& state) REQUIRES(::cs_main) { state.m_sync_started = true; });
    // With a tip, these times would set the deadline, send the probe and, 199 s later, drop the
    // peer.
    for (int64_t t : {START_TIME, START_TIME + 1201, START_TIME + 1400}) {
        SetMockTimeSeconds(t);
        peerman->SendMessages(outbound);
    }
    int64_t deadline = -1;
    peerman->WithNodeState(outbound->m_id, [&](NodeState& state) REQUIRES(::cs_main) {
        deadline = state.m_chain_sync.m_deadline;
    });
    EXPECT_EQ(deadline, 0);
    EXPECT_FALSE(outbound->m_disconnect);
}

TEST_F(TasksTest, ConnectedBlocksAreRememberedUntilOneIsDisconnected) {
    auto block = std::make_shared<CBlock>();
    block->vtx = {WitnessTx(0), WitnessTx(1)};
    // If the two ids were equal, the check by wtxid below would merely repeat the one by txid.
    ASSERT_NE(block->vtx[0]->GetHash(), block->vtx[0]->GetWitnessHash());
    SetMockTimeSeconds(START_TIME + 77);
    peerman->BlockConnected(block, nullptr, {});
    // Connecting a block also counts as a tip update, which is what the stale-tip check measures
    // from.
    EXPECT_EQ(PeerManager::LastTipUpdateTime(), START_TIME + 77);
    for (const CTransactionRef& tx : block->vtx) {
        EXPECT_TRUE(peerman->IsRecentlyConfirmed(tx->GetHash()));
        EXPECT_TRUE(peerman->IsRecentlyConfirmed(tx->GetWitnessHash()));
    }
    EXPECT_FALSE(peerman->IsRecentlyConfirmed(WitnessTx(2)->GetHash()));
    // Any disconnected block empties the filter as a whole.
    peerman->BlockDisconnected(std::make_shared<CBlock>(), nullptr);
    // The disconnected block held no transactions, so the entries vanish through a full reset and
    // not by removing that block's own.
    for (const CTransactionRef& tx : block->vtx) {
        EXPECT_FALSE(peerman->IsRecentlyConfirmed(tx->GetHash()));
    }
}

TEST_F(TasksTest, AnnouncementsAreQueuedByTheIdEachPeerUses) {
    const CTransactionRef tx = WitnessTx(0);
    CNode* by_txid = HandshakenPeer();
    CNode* by_wtxid = AddPeer(ConnectionType::INBOUND);
    Deliver(by_wtxid, NetMsgType::VERSION, VersionPayload({}));
    // Sent before verack, as in the handshake of any peer that wants wtxids.
    Deliver(by_wtxid, NetMsgType::WTXIDRELAY);
    Deliver(by_wtxid, NetMsgType::VERACK);
    CNode* knows = HandshakenPeer();
    {
        LOCK(knows->m_tx_relay_state->m_tx_inventory_mutex);
        // Recorded by txid, the id this peer is served with. Its wtxid would not match and the
        // transaction would be queued.
        knows->m_tx_relay_state->m_known_tx_inventory.InsertHash(tx->GetHash());
    }
    CNode* unfinished = AddPeer(ConnectionType::INBOUND);
    // Stops after version, so a relay state exists while the handshake is incomplete.
    Deliver(unfinished, NetMsgType::VERSION, VersionPayload({}));
    CNode* relay_only = HandshakenPeer(ConnectionType::BLOCK_RELAY_ONLY);
    {
        LOCK(cs_main);
        peerman->RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
    }
    EXPECT_EQ(Queued(by_txid), std::set<uint256>{tx->GetHash()});
    EXPECT_EQ(Queued(by_wtxid), std::set<uint256>{tx->GetWitnessHash()});
    EXPECT_TRUE(Queued(knows).empty());
    EXPECT_TRUE(Queued(unfinished).empty()) << "only fully connected peers";
    EXPECT_FALSE(relay_only->m_disconnect);
    // There is no queue at all for such a peer, so relaying has to pass over it before touching
    // the state.
    EXPECT_EQ(relay_only->m_tx_relay_state, nullptr);
}

}  // namespace
