// The wallet's spending side: signing with its key managers, key birth
// times, committing to the chain, resubmitting and resending, and signed
// sizes with dummy signatures.
#include <policy/policy.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/cwallet_spend_fixture.h>

#include <map>
#include <string>
#include <vector>

#include "script/sign_test_util.h"

namespace {

using cwspend::BlockHashAt;
using cwspend::BlockTimeAt;
using cwspend::ManagerKind;
using cwspend::SpendWallet;
using signtest::InputVerifies;

// SpendAll leaves 1000 of the coins it spends as fee, so an output of this size can still be spent
// alone: 100000 gives a payment of 99000, and three such outputs give 299000.
constexpr CAmount AMOUNT = 100000;

// Both places have to be looked at because a legacy signature goes into scriptSig and a segwit one
// into the witness. A transaction without inputs counts as unsigned.
bool Unsigned(const CMutableTransaction& tx) {
    for (const CTxIn& input : tx.vin) {
        if (!input.scriptSig.empty() || !input.witness.IsNull()) return false;
    }
    return true;
}

// ===== signing ===============================================================

class CwalletSigning : public ::testing::TestWithParam<ManagerKind> {};

// The lambda turns the parameter into the suffix of the test's name. gtest takes letters, digits
// and underscores there and wants the names within a suite to differ, so a further manager kind
// needs its own branch.
INSTANTIATE_TEST_SUITE_P(BothKinds, CwalletSigning,
                         ::testing::Values(ManagerKind::LEGACY, ManagerKind::DESCRIPTOR),
                         [](const auto& info) {
                             return info.param == ManagerKind::LEGACY ? "legacy" : "descriptor";
                         });

// Each transparent output type the wallet hands out is signed from the
// wallet's own records, and the interpreter accepts every input.
TEST_P(CwalletSigning, WalletKeysSignEveryOutputType) {
    SpendWallet w(GetParam());
    std::vector<CTxOut> outputs;
    for (OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        outputs.emplace_back(AMOUNT, w.NewScript(type));
    }
    const CWalletTx& funding = w.FundConfirmed(outputs);
    // SpendAll adds one input per funding output in the same order, so input i spends outputs[i].
    // The verification loop relies on that pairing to hand the interpreter the right coin.
    CMutableTransaction tx = SpendWallet::SpendAll(funding);

    LOCK(w.wallet->cs_wallet);
    ASSERT_TRUE(w.wallet->SignWithWalletKeys(tx));
    for (size_t i = 0; i < outputs.size(); ++i) EXPECT_TRUE(InputVerifies(tx, i, outputs[i])) << i;
}

// One input the wallet cannot place stops the whole signing before any
// input is signed, even those the wallet could sign.
TEST_P(CwalletSigning, AnInputOutsideTheRecordsLeavesEveryInputUnsigned) {
    SpendWallet w(GetParam());
    const CWalletTx& funding = w.FundConfirmed({CTxOut(AMOUNT, w.NewScript(OutputType::BECH32))});
    const struct {
        const char* name;
        // The outpoint added to an otherwise good spend. The first case takes a block hash as a
        // transaction id that no record has; the second names a recorded transaction but index 1,
        // where its single output has index 0.
        COutPoint extra;
    } cases[] = {
        {"unknown transaction", COutPoint(BlockHashAt(7), 0)},
        {"index beyond the outputs", COutPoint(funding.tx->GetHash(), 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx = SpendWallet::SpendAll(funding);
        // The bad input goes last, behind one the wallet can sign. Signing that went input by
        // input and stopped at the unknown one would leave input 0 signed, which the Unsigned
        // check would catch.
        tx.vin.emplace_back(c.extra);
        LOCK(w.wallet->cs_wallet);
        EXPECT_FALSE(w.wallet->SignWithWalletKeys(tx));
        EXPECT_TRUE(Unsigned(tx));
    }
}

// The key managers share the work: a transaction spending a legacy key and
// a descriptor key is complete only after both have signed.
TEST(CwalletSigningManagers, TwoManagersCompleteOneTransaction) {
    const auto descriptor_db = dspkmtest::MemoryWalletDatabase();
    // Declared before w on purpose: the wallet ends up owning a manager built on this storage, and
    // locals are destroyed in reverse order, so wallet and manager go first and the storage and
    // its database after them.
    dspkmtest::TestStorage descriptor_storage(*descriptor_db);
    SpendWallet w(ManagerKind::LEGACY);
    auto descriptor = std::make_unique<DescriptorScriptPubKeyMan>(descriptor_storage, false);
    ASSERT_TRUE(
        descriptor->SetupDescriptorGeneration(dspkmtest::SeedMasterKey(), OutputType::BECH32));
    CTxDestination descriptor_dest;
    std::string error;
    // The address has to be drawn here, while the local pointer still owns the manager; it is
    // moved into the wallet a few lines down.
    ASSERT_TRUE(descriptor->GetNewDestination(OutputType::BECH32, descriptor_dest, error));
    {
        LOCK(w.wallet->cs_wallet);
        // std::move is a mere cast and the pointer changes hands in the assignment itself, so the
        // id in the index is still read from a live manager. The manager joins the map of all
        // managers but is not registered for an output type, so w.NewScript(BECH32) below keeps
        // drawing from the legacy manager and the two outputs belong to different managers.
        w.wallet->m_all_spk_managers[descriptor->ManagerId()] = std::move(descriptor);
    }

    const std::vector<CTxOut> outputs = {
        CTxOut(AMOUNT, w.NewScript(OutputType::BECH32)),
        CTxOut(AMOUNT, DestinationToOutputScript(descriptor_dest)),
    };
    const CWalletTx& funding = w.FundConfirmed(outputs);
    CMutableTransaction tx = SpendWallet::SpendAll(funding);

    LOCK(w.wallet->cs_wallet);
    ASSERT_TRUE(w.wallet->SignWithWalletKeys(tx));
    for (size_t i = 0; i < outputs.size(); ++i) EXPECT_TRUE(InputVerifies(tx, i, outputs[i])) << i;

    // Neither manager alone completes it.
    for (const auto& [id, manager] : w.wallet->m_all_spk_managers) {
        // A new unsigned transaction for each manager; with a shared one, the second manager would
        // find the first one's signature in place and could complete it.
        CMutableTransaction alone = SpendWallet::SpendAll(funding);
        std::map<COutPoint, Coin> coins;
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            // SignTransactionInputs is called on the manager directly, without the wallet's lookup
            // of its records, so the test supplies the spent outputs itself, keyed by the outpoint
            // of the matching input.
            coins[alone.vin[i].prevout] = Coin(outputs[i], 1, false, false);
        }
        std::map<int, std::string> errors;
        EXPECT_FALSE(manager->SignTransactionInputs(alone, coins, 1, errors));
    }
}

// CompletePSBT fills in the previous transaction from the wallet's records, signs and finalizes in
// one call. A legacy output is used because its signature hash does not commit to the amount,
// which is why a PSBT carries the whole previous transaction for such an input.
TEST_P(CwalletSigning, PsbtGetsTheWalletsPreviousTransactionAndCompletes) {
    SpendWallet w(GetParam());
    const CTxOut out(AMOUNT, w.NewScript(OutputType::LEGACY));
    const CWalletTx& funding = w.FundConfirmed({out});
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(SpendWallet::SpendAll(funding));

    bool complete = false;
    // Neither starting value is one the first call should leave behind: -1 cannot be taken for a
    // count and complete starts false, so both have to be written by the call.
    int n_signed = -1;
    ASSERT_EQ(w.wallet->CompletePSBT(psbt, complete, 1, true, true, &n_signed), TxErrorCode::Ok);
    EXPECT_EQ(psbt.inputs[0].non_witness_utxo, funding.tx);
    EXPECT_EQ(n_signed, 1);
    ASSERT_TRUE(psbt.inputs[0].HasFinalScripts());
    EXPECT_TRUE(complete);

    // Finished inputs are left alone: nothing more is signed.
    ASSERT_EQ(w.wallet->CompletePSBT(psbt, complete, 1, true, true, &n_signed), TxErrorCode::Ok);
    EXPECT_TRUE(complete);
    // The count belongs to this call and is not a running total: it drops from 1 to 0 on the
    // second pass.
    EXPECT_EQ(n_signed, 0);
}

// The wallet has to find a manager that can sign for the given key hash. A hash from a key made
// outside the wallet gives PrivateKeyNotAvailable, for both manager kinds.
TEST_P(CwalletSigning, MessagesAreSignedByTheManagerHoldingTheKey) {
    SpendWallet w(GetParam());
    // The type matters: std::get<PKHash> below throws std::bad_variant_access for a destination of
    // another kind, such as the witness key hash of BECH32.
    const CTxDestination own = w.NewDestination(OutputType::LEGACY);
    CKey foreign;
    foreign.GenerateRandom(true);
    std::string signature;
    LOCK(w.wallet->cs_wallet);
    EXPECT_EQ(w.wallet->SignMessageWithKey("hello", std::get<PKHash>(own), signature),
              MessageSignResult::Ok);
    EXPECT_FALSE(signature.empty());
    EXPECT_EQ(w.wallet->SignMessageWithKey("hello", PKHash(foreign.DerivePubKey()), signature),
              MessageSignResult::PrivateKeyNotAvailable);
}

// ===== key birth times =======================================================

// A key with a creation time keeps it; one without dates from the first
// block that pays it, else from 144 blocks below the last processed block,
// two hours early either way.
TEST(CwalletKeyBirth, TimesFromMetadataFirstPaymentOrTheReferenceBlock) {
    SpendWallet w;
    const CKey paid = spkmtest::NewKey(), never_paid = spkmtest::NewKey();
    {
        LOCK(w.wallet->cs_wallet);
        // LoadKey is given the key pair and no metadata, so these two keys have no creation time
        // and their birth has to be worked out from the chain. The address drawn after them comes
        // from the manager's own generation and has one.
        ASSERT_TRUE(w.Legacy().LoadKey(paid, paid.DerivePubKey()));
        ASSERT_TRUE(w.Legacy().LoadKey(never_paid, never_paid.DerivePubKey()));
    }
    const CTxDestination with_metadata = w.NewDestination(OutputType::LEGACY);
    const CScript pays_paid = DestinationToOutputScript(PKHash(paid.DerivePubKey()));
    // The earliest height stands in the middle, so taking the first or the last recorded payment
    // would give the wrong block. The height doubles as the tag: the three pay the same amount to
    // the same script, and with equal tags they would share one id and be one record.
    for (int height : {1500, 1000, 1200}) {
        w.Fund({CTxOut(AMOUNT, pays_paid)},
               ChainPosition::Confirmed(height, BlockHashAt(height), 0), height);
    }
    // An unconfirmed payment proves nothing.
    w.Fund({CTxOut(AMOUNT, pays_paid)}, ChainPosition::Unconfirmed(), 1);

    const KeyId meta_id(std::get<PKHash>(with_metadata));
    // With block 2000 processed, the reference is 2000 - 144 = 1856. The paid key dates from block
    // 1000: 1600000000 + 600 * 1000 - 7200 = 1600592800. The unpaid one dates from block 1856:
    // 1600000000 + 1113600 - 7200 = 1601106400. With block 100 processed, 100 - 144 is below zero
    // and the reference becomes block 0, so both keys get 1599992800.
    const struct {
        int last_processed;
        int64_t paid_time;
        int64_t never_paid_time;
    } cases[] = {
        {2000, BlockTimeAt(1000) - 7200, BlockTimeAt(1856) - 7200},
        // Payments above the reference block do not move it.
        {100, BlockTimeAt(0) - 7200, BlockTimeAt(0) - 7200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_processed);
        // Height and hash have to agree: FakeChain reads the tip's height back out of the hash
        // bytes and refuses an ancestor above it.
        w.wallet->SetLastBlockProcessed(c.last_processed, BlockHashAt(c.last_processed));
        // The map starts with an entry that belongs to no wallet key, to show that
        // GetKeyBirthTimes clears what it is handed instead of adding to it.
        std::map<KeyId, int64_t> birth{{KeyId(), 5}};
        LOCK(w.wallet->cs_wallet);
        w.wallet->GetKeyBirthTimes(birth);
        EXPECT_EQ(birth.count(KeyId()), 0u);
        EXPECT_EQ(birth.at(KeyId(paid.DerivePubKey())), c.paid_time);
        EXPECT_EQ(birth.at(KeyId(never_paid.DerivePubKey())), c.never_paid_time);
        // w.Legacy() locks cs_wallet again while it is held here, which works because that mutex
        // is recursive. cs_KeyStore is taken after cs_wallet, and KeyMetadata is read under it.
        LOCK(w.Legacy().cs_KeyStore);
        const int64_t created = w.Legacy().KeyMetadata().at(meta_id).create_time;
        // The expected time is read from the manager, not fixed in the test, so a zero has to be
        // ruled out first; otherwise the comparison could pass without a real creation time.
        ASSERT_NE(created, 0);
        EXPECT_EQ(birth.at(meta_id), created);
    }
}

TEST(CwalletKeyBirth, AChainThatCannotAnswerIsAnInternalError) {
    SpendWallet w;
    const CKey key = spkmtest::NewKey();
    {
        LOCK(w.wallet->cs_wallet);
        ASSERT_TRUE(w.Legacy().LoadKey(key, key.DerivePubKey()));
    }
    // Turned off after the wallet is set up; from here findAncestorByHeight returns false for
    // whatever it is asked.
    w.chain.answer_blocks = false;
    std::map<KeyId, int64_t> birth;
    LOCK(w.wallet->cs_wallet);
    // A plain EXPECT_THROW would not show the message, and the message is what is tested. FAIL
    // returns from the test if no exception comes.
    try {
        w.wallet->GetKeyBirthTimes(birth);
        FAIL() << "no error";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string(e.what()).find("GetKeyBirthTimes"), std::string::npos) << e.what();
        // This is the source text of the checked expression, as the check macro puts it in the
        // message. Renaming a variable or reordering arguments in that call inside
        // GetKeyBirthTimes changes the text and has to be followed here.
        EXPECT_NE(std::string(e.what()).find("chain().findAncestorByHeight(GetLastBlockHash(), "
                                             "max_confirm.block_height, "
                                             "FoundBlock().hash(max_confirm.hashBlock))"),
                  std::string::npos)
            << e.what();
    }
}

// ===== commit ================================================================

// Committing records the transaction with its metadata; it reaches the
// mempool only with broadcasting on. A record the file refuses is neither
// broadcast (a restart would not know the coins are spent) nor kept in memory
// (the coins would show spent until then, and a resend could broadcast it).
TEST(CwalletCommit, RecordsAndBroadcastsAsAllowed) {
    // The result tells whether the record was written, not whether the mempool took the
    // transaction: with "max-fee-exceeded" the commit still returns true after one submission and
    // the record stays, merely outside the mempool. With the write refused it returns false and
    // the chain is not asked at all.
    const struct {
        const char* name;
        bool broadcast;
        std::string refusal;
        std::string refuse_marker;
        bool result;
        size_t submissions;
        bool in_mempool;
    } cases[] = {
        {"accepted", true, "", "", true, 1, true},
        {"broadcasting off", false, "", "", true, 0, false},
        {"mempool refuses", true, "max-fee-exceeded", "", true, 1, false},
        {"record write refused", true, "", "\x02tx", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new wallet and chain for each case, so the submission counts start at zero and the
        // same coins are unspent again.
        SpendWallet w;
        const CWalletTx& funding =
            w.FundConfirmed({CTxOut(AMOUNT, w.NewScript(OutputType::BECH32))});
        const uint256 funding_id = funding.GetHash();
        CMutableTransaction mtx = SpendWallet::SpendAll(funding);
        {
            LOCK(w.wallet->cs_wallet);
            ASSERT_TRUE(w.wallet->SignWithWalletKeys(mtx));
        }
        const CTransactionRef tx = MakeTransactionRef(CTransaction(mtx));
        std::vector<uint256> updated;
        // Connected after funding and signing, so the list holds what the commit itself reports.
        // Changes of other types are left out.
        w.wallet->NotifyTransactionChanged.connect(
            [&](CWallet*, const uint256& id, ChangeType type) {
                if (type == ChangeType::UPDATED) updated.push_back(id);
            });
        w.wallet->m_broadcast_enabled = c.broadcast;
        w.chain.refusal = c.refusal;
        // Set last, since funding the wallet writes a transaction record too and would be refused
        // with the marker in place. In "\x02tx" the hex escape ends before the t, which is no hex
        // digit, so the marker is three bytes: the value 2, then t and x.
        w.db->refuse_marker = c.refuse_marker;

        EXPECT_EQ(w.wallet->CommitTransaction(tx, {{"comment", "rent"}}, {{"Message", "june"}}),
                  c.result);

        // An ASSERT, because the lines below index the first submission.
        ASSERT_EQ(w.chain.submitted.size(), c.submissions);
        if (c.submissions) {
            EXPECT_EQ(w.chain.submitted[0].tx, tx);
            EXPECT_TRUE(w.chain.submitted[0].relay);
            EXPECT_EQ(w.chain.submitted[0].max_fee, w.wallet->m_max_tx_fee);
        }
        EXPECT_FALSE(w.wallet->IsBestBlockHeld());
        // Expected in all four cases: the funding record is reported as changed exactly once, even
        // when the commit fails and its coins end up unspent.
        EXPECT_EQ(updated, std::vector<uint256>{funding_id});
        LOCK(w.wallet->cs_wallet);
        const CWalletTx* wtx = w.wallet->FindWalletTx(tx->GetHash());
        // After a refused write nothing of the transaction may remain: no record, and each coin it
        // would have spent is free for another transaction.
        if (!c.result) {
            EXPECT_EQ(wtx, nullptr);
            for (const CTxIn& in : tx->vin)
                EXPECT_FALSE(w.wallet->IsOutputSpent(OutputRef(in.prevout)));
            continue;
        }
        ASSERT_TRUE(wtx);
        EXPECT_EQ(wtx->mapValue.at("comment"), "rent");
        EXPECT_EQ(wtx->vOrderForm,
                  (std::vector<std::pair<std::string, std::string>>{{"Message", "june"}}));
        EXPECT_TRUE(wtx->m_from_me);
        EXPECT_TRUE(wtx->m_time_is_tx_time);
        EXPECT_TRUE(wtx->IsUnconfirmed());
        EXPECT_EQ(wtx->InMempool(), c.in_mempool);
    }
}

// ===== resubmit, resend, rebroadcast ========================================

// A wallet with one record of each kind the resubmission rules tell apart.
class CwalletResend : public ::testing::Test {
protected:
    // Six records, of which two, plain_late and plain_early, are ordinary unconfirmed payments.
    // Each starts as unconfirmed, and the abandoned and confirmed ones then get their state set
    // directly in memory. The stored pointers lead into mapWallet, so the fixture relies on the
    // map leaving its elements in place while later records are added.
    void SetUp() override {
        const CScript own = w.NewScript(OutputType::BECH32);
        plain_late = &Add(own, 1);
        plain_early = &Add(own, 2);
        abandoned = &Add(own, 3);
        abandoned->m_confirm.status = ChainStatus::Abandoned;
        confirmed = &Add(own, 4);
        confirmed->m_confirm = ChainPosition::Confirmed(10, BlockHashAt(10), 0);

        CMutableTransaction coinbase;
        // A single input with a null outpoint is what makes a transaction a coinbase. The HogEx
        // below has an ordinary input and is told apart by its flag.
        coinbase.vin.emplace_back(COutPoint());
        coinbase.vout.emplace_back(AMOUNT, own);
        coinbase_tx = &Record(coinbase);
        CMutableTransaction hogex;
        hogex.m_isHogEx = true;
        hogex.vin.emplace_back(COutPoint(BlockHashAt(3), 0));
        hogex.vout.emplace_back(AMOUNT, own);
        hogex_tx = &Record(hogex);

        // Order positions against the order of the ids.
        plain_late->m_order_pos = 100;
        // plain_early was recorded second but has the lower position, so the expected submission
        // order, 50 before 100, is also the reverse of the order of recording.
        plain_early->m_order_pos = 50;
    }

    CWalletTx& Add(const CScript& script, uint32_t tag) {
        return Mutable(w.Fund({CTxOut(AMOUNT, script)}, ChainPosition::Unconfirmed(), tag));
    }
    CWalletTx& Record(const CMutableTransaction& mtx) {
        const CWalletTx* wtx = w.wallet->AddToWallet(MakeTransactionRef(CTransaction(mtx)),
                                                     std::nullopt, ChainPosition::Unconfirmed());
        EXPECT_TRUE(wtx);
        return Mutable(*wtx);
    }
    // Fund and AddToWallet give back const records; looking the id up in mapWallet again gives one
    // the tests can change.
    CWalletTx& Mutable(const CWalletTx& wtx) {
        LOCK(w.wallet->cs_wallet);
        return w.wallet->mapWallet.at(wtx.GetHash());
    }

    std::vector<CTransactionRef> Submitted() const {
        std::vector<CTransactionRef> txs;
        for (const auto& s : w.chain.submitted) txs.push_back(s.tx);
        return txs;
    }

    SpendWallet w;
    CWalletTx* plain_late{nullptr};
    CWalletTx* plain_early{nullptr};
    CWalletTx* abandoned{nullptr};
    CWalletTx* confirmed{nullptr};
    CWalletTx* coinbase_tx{nullptr};
    CWalletTx* hogex_tx{nullptr};
};

TEST_F(CwalletResend, ResubmissionTakesUnconfirmedRecordsInOrderPositionWithoutRelay) {
    {
        LOCK(w.wallet->cs_wallet);
        w.wallet->m_broadcast_enabled = false;
        // With broadcasting off the call leaves the chain alone, so the list is still empty when
        // the real resubmission below is measured.
        w.wallet->ResubmitUnconfirmedToMempool();
        EXPECT_TRUE(w.chain.submitted.empty());
        w.wallet->m_broadcast_enabled = true;
    }

    // The mempool's own transactions come into the wallet after it.
    CMutableTransaction pays_wallet;
    pays_wallet.vin.emplace_back(COutPoint(BlockHashAt(9), 0));
    pays_wallet.vout.emplace_back(AMOUNT, w.NewScript(OutputType::LEGACY));
    // This payment is known to the fake mempool but not yet to the wallet. The replay delivers it
    // through transactionAddedToMempool, after the resubmission, so it gets a record without being
    // submitted.
    w.chain.mempool.push_back(MakeTransactionRef(CTransaction(pays_wallet)));
    w.wallet->ResubmitAndReplayMempool();

    // An exact list: it also shows that the abandoned, confirmed, coinbase and HogEx records were
    // passed over.
    EXPECT_EQ(Submitted(), (std::vector<CTransactionRef>{plain_early->tx, plain_late->tx}));
    for (const auto& s : w.chain.submitted) EXPECT_FALSE(s.relay);
    LOCK(w.wallet->cs_wallet);
    EXPECT_TRUE(plain_early->InMempool());
    const CWalletTx* replayed = w.wallet->FindWalletTx(w.chain.mempool[0]->GetHash());
    ASSERT_TRUE(replayed);
    EXPECT_TRUE(replayed->InMempool());
}

// While the node is still loading its blocks, the resubmission and the
// replay wait (the pool would refuse what spends coins of blocks not yet
// connected); the periodic task does them once the loading ends, once, and
// also while broadcasts are held back for the initial download.
TEST_F(CwalletResend, ResubmissionWaitsUntilTheBlocksAreLoaded) {
    CMutableTransaction pays_wallet;
    pays_wallet.vin.emplace_back(COutPoint(BlockHashAt(9), 0));
    pays_wallet.vout.emplace_back(AMOUNT, w.NewScript(OutputType::LEGACY));
    w.chain.mempool.push_back(MakeTransactionRef(CTransaction(pays_wallet)));
    // can_broadcast stays false to the end of the test, so clearing loading_blocks is the one
    // change that lets the later call resubmit.
    w.chain.can_broadcast = false;
    w.chain.loading_blocks = true;
    w.wallet->ResubmitAndReplayMempool();
    w.wallet->ResendWalletTransactions();
    EXPECT_TRUE(w.chain.submitted.empty());
    {
        LOCK(w.wallet->cs_wallet);
        EXPECT_FALSE(w.wallet->FindWalletTx(w.chain.mempool[0]->GetHash()));
    }

    w.chain.loading_blocks = false;
    w.wallet->ResendWalletTransactions();
    EXPECT_EQ(Submitted(), (std::vector<CTransactionRef>{plain_early->tx, plain_late->tx}));
    {
        LOCK(w.wallet->cs_wallet);
        EXPECT_TRUE(w.wallet->FindWalletTx(w.chain.mempool[0]->GetHash()));
    }
    w.wallet->ResendWalletTransactions();
    // Still the two submissions from before: the postponed work is done once and its request is
    // then gone.
    EXPECT_EQ(w.chain.submitted.size(), 2u);
}

// The first call after start-up only schedules; a call before the time does
// nothing; at the time, records received at least 300 seconds before the
// last tip update are relayed.
TEST_F(CwalletResend, ResendWaitsForItsTimeAndSkipsRecentRecords) {
    const int64_t start = cwspend::GENESIS_TIME + 10000;
    const int64_t tip_update = start - 1000;
    // The tip update is the reference for a record's age, not the current time. plain_early lies
    // exactly 300 seconds before it and qualifies; plain_late, at 299, misses by one second, and
    // the HogEx has an age of zero.
    w.wallet->m_tip_update_time = tip_update;
    plain_early->m_time_received = static_cast<uint32_t>(tip_update - 300);
    plain_late->m_time_received = static_cast<uint32_t>(tip_update - 299);
    hogex_tx->m_time_received = static_cast<uint32_t>(tip_update);
    SetMockTimeSeconds(start);

    w.chain.can_broadcast = false;
    w.wallet->ResendWalletTransactions();
    // While the chain cannot broadcast, the call does not even schedule: the time stays 0, and the
    // next call still counts as the first.
    EXPECT_EQ(w.wallet->m_next_resend_time, 0);
    w.chain.can_broadcast = true;

    w.wallet->ResendWalletTransactions();
    const int64_t next = w.wallet->m_next_resend_time;
    // The delay varies within 12 to 36 hours (43200 up to, but not including, 129600 seconds), so
    // the test checks the range and then works with the value it got. The steps below stand one
    // second before that time and exactly on it.
    EXPECT_GE(next, start + 12 * 3600);
    EXPECT_LT(next, start + 36 * 3600);
    EXPECT_TRUE(w.chain.submitted.empty());

    SetMockTimeSeconds(next - 1);
    w.wallet->ResendWalletTransactions();
    EXPECT_TRUE(w.chain.submitted.empty());

    SetMockTimeSeconds(next);
    w.wallet->ResendWalletTransactions();
    // The mocked clock is shared by the whole process, so it is put back before the last checks.
    // The checks above are EXPECTs, which do not leave the test early, so this line is reached
    // when one of them fails.
    SetMockTimeSeconds(0);
    EXPECT_EQ(Submitted(), std::vector<CTransactionRef>{plain_early->tx});
    // A resend asks for relay to peers, unlike the resubmission to the node's own mempool, which
    // passes false.
    for (const auto& s : w.chain.submitted) EXPECT_TRUE(s.relay);
    EXPECT_GT(w.wallet->m_next_resend_time, next);
}

TEST_F(CwalletResend, RebroadcastOnlyUnconfirmedOrdinaryRecords) {
    // The two answers differ for coinbase and HogEx: CanRebroadcastTx looks at state and says yes,
    // while RebroadcastTransaction turns them down before the chain is asked, so no submission is
    // counted.
    const struct {
        const char* name;
        const CWalletTx* wtx;
        bool can;
        bool rebroadcast;
    } cases[] = {
        {"unconfirmed", plain_late, true, true}, {"abandoned", abandoned, false, false},
        {"confirmed", confirmed, false, false},  {"coinbase", coinbase_tx, true, false},
        {"HogEx", hogex_tx, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake chain keeps adding to this list, so it is emptied for the count to be that of
        // the current case.
        w.chain.submitted.clear();
        EXPECT_EQ(w.wallet->CanRebroadcastTx(c.wtx->GetHash()), c.can);
        EXPECT_EQ(w.wallet->RebroadcastTransaction(c.wtx->GetHash()), c.rebroadcast);
        EXPECT_EQ(w.chain.submitted.size(), c.rebroadcast ? 1u : 0u);
    }
    EXPECT_FALSE(w.wallet->CanRebroadcastTx(BlockHashAt(1)));
    EXPECT_FALSE(w.wallet->RebroadcastTransaction(BlockHashAt(1)));

    // Here the record qualifies and is submitted, but the chain's refusal makes the result false.
    w.chain.refusal = "txn-mempool-conflict";
    EXPECT_FALSE(w.wallet->RebroadcastTransaction(plain_late->GetHash()));
    w.wallet->m_broadcast_enabled = false;
    EXPECT_FALSE(w.wallet->CanRebroadcastTx(plain_late->GetHash()));
    EXPECT_FALSE(w.wallet->RebroadcastTransaction(plain_late->GetHash()));
}

// ===== dummy-signed sizes ====================================================

// The signed input sizes of the wallet's output types: the maximum
// signature adds its byte (a quarter of one in a witness); a script of a
// foreign key cannot be signed at all.
TEST(CwalletSignedSize, InputSizesByOutputType) {
    SpendWallet w;
    // The maximum signature is 72 bytes against 71. For bech32 the input has 41 bytes outside the
    // witness and 107 inside, a weight of 4 * 41 + 107 = 271, or 272 at the maximum; both round up
    // to 68. P2SH-segwit adds 23 bytes of script: 4 * 64 + 107 = 363 or 364, both 91. So the extra
    // byte shows for legacy alone.
    const struct {
        const char* name;
        CScript script;
        int32_t standard;
        int32_t maximum;
    } cases[] = {
        // 147 bytes and the empty witness' item count, rounded up.
        {"legacy", w.NewScript(OutputType::LEGACY), 148, 149},
        {"p2sh-segwit", w.NewScript(OutputType::P2SH_SEGWIT), 91, 91},
        {"bech32", w.NewScript(OutputType::BECH32), 68, 68},
        {"foreign", SpendWallet::ForeignScript(), -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CTxOut out(AMOUNT, c.script);
        LOCK(w.wallet->cs_wallet);
        EXPECT_EQ(MaxSignedInputSize(out, *w.wallet, false), c.standard);
        EXPECT_EQ(MaxSignedInputSize(out, *w.wallet, true), c.maximum);
    }
}

TEST(CwalletSignedSize, TransactionSizesFromTheWalletsRecords) {
    SpendWallet w;
    const std::vector<CTxOut> outputs = {CTxOut(AMOUNT, w.NewScript(OutputType::LEGACY)),
                                         CTxOut(AMOUNT, w.NewScript(OutputType::BECH32))};
    const CWalletTx& funding = w.FundConfirmed(outputs);
    const CMutableTransaction spend = SpendWallet::SpendAll(funding);
    const CTransaction unsigned_tx(spend);

    LOCK(w.wallet->cs_wallet);
    const int64_t estimated = EstimateSignedTxSize(unsigned_tx, *w.wallet);
    // Two routes to one number: the estimate looks up the spent outputs in the wallet's records,
    // while MaxSignedTxSize is handed them and needs them in input order.
    EXPECT_EQ(estimated, MaxSignedTxSize(unsigned_tx, *w.wallet, outputs));
    // The legacy input's signature byte, and the witness' quarter byte that
    // does not round up here.
    EXPECT_EQ(EstimateSignedTxSize(unsigned_tx, *w.wallet, true), estimated + 1);
    // The estimate works on a copy.
    EXPECT_TRUE(unsigned_tx.vin[0].scriptSig.empty());
    // What signing really gives stays within the estimate.
    CMutableTransaction really = spend;
    ASSERT_TRUE(w.wallet->SignWithWalletKeys(really));
    EXPECT_LE(TxVirtualSize(CTransaction(really), 0, 0), estimated + 1);

    CMutableTransaction with_unknown = spend;
    with_unknown.vin.emplace_back(COutPoint(BlockHashAt(4), 0));
    // One input that is in no record makes the whole estimate -1, not a size for the remaining
    // inputs.
    EXPECT_EQ(EstimateSignedTxSize(CTransaction(with_unknown), *w.wallet), -1);
    // The transaction is the same as before and the wallet can sign it; the result is -1 because
    // the size goes by the outputs passed in, and the second of them is now foreign.
    EXPECT_EQ(MaxSignedTxSize(unsigned_tx, *w.wallet,
                              {outputs[0], CTxOut(AMOUNT, SpendWallet::ForeignScript())}),
              -1);

    CMutableTransaction no_inputs;
    no_inputs.vout.emplace_back(AMOUNT, SpendWallet::ForeignScript());
    const CTransaction outputs_only(no_inputs);
    // Without inputs there is nothing to sign, so the estimate is the plain virtual size and not
    // -1, even though the output pays a foreign script.
    EXPECT_EQ(EstimateSignedTxSize(outputs_only, *w.wallet), TxVirtualSize(outputs_only, 0, 0));
}

}  // namespace
