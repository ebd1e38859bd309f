// The answers a send keeps (each script's ownership, solvability and signed
// input size; the fee estimate of the tip) change nothing a send builds: a
// build that keeps them and one that derives everything afresh, drawing the
// same randomness, give the same unsigned transaction (or the same refusal),
// over a table of wallets, also after a change to the wallet's keys,
// scripts, watch-only set, descriptors, locks or address book made while
// the kept answers were warm.
#include <core_io.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <random_sequence.h>
#include <script/descriptor.h>
#include <util/system.h>
#include <wallet/assembly_fixture.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using assemblytest::AssemblyWallet;
using assemblytest::PayTo;
using cwspend::ManagerKind;

struct Request {
    std::vector<TxRecipient> recipients;
    CoinControlSettings coin_control;
};

// The outcome of one two-way build from a fixed random sequence: the
// unsigned transaction, its fee and change position, or the refusal.
std::string BuildOnce(AssemblyWallet& w, const Request& request, bool keep) {
    w.wallet->m_keep_spend_answers = keep;
    random_detail::SetReseedSequenceForTests(0x5e9d);
    const AssemblyWallet::BothWaysBuild build =
        w.BuildBothWays(request.recipients, request.coin_control, /*sign=*/false);
    random_detail::SetReseedSequenceForTests(std::nullopt);
    w.wallet->m_keep_spend_answers = true;
    if (!build.built) return "refused: " + build.error.m_original;
    // The MWEB part's blinding is drawn from the strong generator: it is
    // described by the coins it spends, its output count and its kernels'
    // fees and peg-outs.
    std::string mweb;
    CMutableTransaction canonical(*build.tx);
    if (canonical.m_mwebTx) {
        for (const mw::Hash& id : ListSpentMwebOutputIds(canonical.m_mwebTx)) {
            mweb += " spends " + id.Format();
        }
        mweb += " outputs " + std::to_string(canonical.m_mwebTx->GetOutputs().size());
        for (const Kernel& kernel : canonical.m_mwebTx->GetKernels()) {
            mweb += " kernel fee " + std::to_string(kernel.GetFee().value_or(-1)) + " pegouts " +
                    std::to_string(kernel.GetPegOuts().size());
        }
        canonical.m_mwebTx.reset();
    }
    return TransactionToHex(CTransaction(canonical)) + mweb + " fee " + std::to_string(build.fee) +
           " change " + std::to_string(build.change_position) + " reason " +
           std::to_string(static_cast<int>(build.fee_calc.reason));
}

// The kept build first, so that it meets whatever the wallet kept before.
std::string BuildBothWaysAlike(AssemblyWallet& w, const Request& request) {
    const std::string kept = BuildOnce(w, request, true);
    const std::string fresh = BuildOnce(w, request, false);
    EXPECT_EQ(kept, fresh);
    return kept;
}

CKey NewKey() {
    CKey key;
    key.GenerateRandom(true);
    return key;
}

CScript WitnessKeyScript(const CPubKey& pubkey) {
    return DestinationToOutputScript(WitnessV0KeyHash(pubkey));
}

// One confirmed transaction paying `outputs` at height 100.
void FundOutputs(AssemblyWallet& w, const std::vector<CTxOut>& outputs) {
    static uint32_t tag = 1000;
    w.Fund(outputs, ChainPosition::Confirmed(100, cwspend::BlockHashAt(100), 0), ++tag);
}

// A payment of `amount` to a foreign script, change to a fixed address of
// the wallet (so that two builds do not use two pool keys).
Request PayForeign(AssemblyWallet& w, CAmount amount) {
    Request request;
    request.recipients = {PayTo(ScriptOrStealth(AssemblyWallet::ForeignScript()), amount)};
    request.coin_control.change_dest = w.NewDestination(OutputType::BECH32, true);
    return request;
}

struct Case {
    const char* name;
    ManagerKind kind;
    // Funds the wallet and gives the payment to build.
    std::function<Request(AssemblyWallet&)> prepare;
    // Changes the wallet while its answers are kept.
    std::function<void(AssemblyWallet&)> change;
    // Whether the change changes what the build gives.
    bool changes_outcome;
};

// Scripts of the wallet's own managers that the test makes outside them.
struct Shared {
    CKey key;
    CScript script;
    OutputRef ref;
};

// A coin of 3 to a new key the wallet does not hold beside one of 0.5 of
// its own, and a payment of 2 that needs the first.
Request PayWithForeignKeyCoin(AssemblyWallet& w, Shared& shared) {
    shared.key = NewKey();
    shared.script = WitnessKeyScript(shared.key.DerivePubKey());
    FundOutputs(
        w, {CTxOut(COIN / 2, w.NewScript(OutputType::BECH32)), CTxOut(3 * COIN, shared.script)});
    return PayForeign(w, 2 * COIN);
}

// The public key and its witness output script as watch-only, solvable.
void ImportSolvableWatchOnly(AssemblyWallet& w, const CPubKey& pubkey, const CScript& script) {
    EXPECT_TRUE(w.wallet->ImportPublicKeyList({KeyId(pubkey)}, {{KeyId(pubkey), pubkey}}, {}, false,
                                              false, 1));
    EXPECT_TRUE(w.wallet->ImportScriptPubKeyList("", {ScriptOrStealth(script)}, true, false, 1));
}

// A script of the BECH32 receiving manager of a descriptor wallet beyond
// its range, which TopUpFurther adds: the same seed's manager ranged further
// gives the wallet's own later scripts.
CScript NextRangeScript(AssemblyWallet& w) {
    AssemblyWallet further(ManagerKind::DESCRIPTOR);
    auto* mine = static_cast<DescriptorScriptPubKeyMan*>(
        WITH_LOCK(w.wallet->cs_wallet, w.wallet->m_external_spk_managers.at(OutputType::BECH32)));
    auto* ahead = static_cast<DescriptorScriptPubKeyMan*>(WITH_LOCK(
        further.wallet->cs_wallet, further.wallet->m_external_spk_managers.at(OutputType::BECH32)));
    const std::vector<ScriptOrStealth> known = mine->ListScriptPubKeys();
    EXPECT_TRUE(ahead->TopUp(static_cast<unsigned int>(known.size() + 5)));
    CScript next;
    for (const ScriptOrStealth& target : ahead->ListScriptPubKeys()) {
        if (std::find(known.begin(), known.end(), target) == known.end()) next = target.AsScript();
    }
    EXPECT_FALSE(next.empty());
    return next;
}

// Ranges that manager ten scripts further.
void TopUpFurther(AssemblyWallet& w) {
    auto* mine = static_cast<DescriptorScriptPubKeyMan*>(
        WITH_LOCK(w.wallet->cs_wallet, w.wallet->m_external_spk_managers.at(OutputType::BECH32)));
    ASSERT_TRUE(mine->TopUp(static_cast<unsigned int>(mine->ListScriptPubKeys().size() + 10)));
}

std::vector<Case> Cases(Shared& shared) {
    return {
        {"legacy coins of every canonical type; an address book entry", ManagerKind::LEGACY,
         [](AssemblyWallet& w) {
             FundOutputs(w, {CTxOut(COIN, w.NewScript(OutputType::BECH32)),
                             CTxOut(COIN, w.NewScript(OutputType::LEGACY)),
                             CTxOut(COIN, w.NewScript(OutputType::P2SH_SEGWIT)),
                             CTxOut(COIN / 3, w.NewScript(OutputType::BECH32))});
             return PayForeign(w, 2 * COIN + COIN / 7);
         },
         [](AssemblyWallet& w) {
             CTxDestination dest;
             const CScript paid = WITH_LOCK(
                 w.wallet->cs_wallet, w.wallet->mapWallet.begin()->second.tx->vout[0].scriptPubKey);
             ASSERT_TRUE(OutputScriptToDestination(paid, dest));
             ASSERT_TRUE(w.wallet->SetAddressBookEntry(dest, "label", "receive"));
         },
         false},
        {"a coin whose key is imported later", ManagerKind::LEGACY,
         [&shared](AssemblyWallet& w) { return PayWithForeignKeyCoin(w, shared); },
         [&shared](AssemblyWallet& w) {
             ASSERT_TRUE(w.wallet->ImportPrivateKeyList(
                 {{KeyId(shared.key.DerivePubKey()), shared.key}}, 1));
             ASSERT_TRUE(
                 w.wallet->ImportScriptList({WitnessKeyScript(shared.key.DerivePubKey())}, 1));
         },
         true},
        {"a redeem script imported later", ManagerKind::LEGACY,
         [&shared](AssemblyWallet& w) {
             CPubKey own;
             const CTxDestination dest = w.NewDestination(OutputType::LEGACY);
             EXPECT_TRUE(w.Legacy().LookupPubKey(KeyId(std::get<PKHash>(dest)), own));
             shared.script = MultisigOutputScript(1, {own});
             FundOutputs(w,
                         {CTxOut(COIN / 2, w.NewScript(OutputType::BECH32)),
                          CTxOut(3 * COIN, DestinationToOutputScript(ScriptHash(shared.script)))});
             return PayForeign(w, 2 * COIN);
         },
         [&shared](AssemblyWallet& w) {
             ASSERT_TRUE(w.wallet->ImportScriptList({shared.script}, 1));
         },
         true},
        {"a solvable watch-only coin added", ManagerKind::LEGACY,
         [&shared](AssemblyWallet& w) {
             Request request = PayWithForeignKeyCoin(w, shared);
             request.coin_control.allow_watch_only = true;
             return request;
         },
         [&shared](AssemblyWallet& w) {
             const CPubKey pubkey = shared.key.DerivePubKey();
             ImportSolvableWatchOnly(w, pubkey, shared.script);
         },
         true},
        {"a solvable watch-only coin removed", ManagerKind::LEGACY,
         [&shared](AssemblyWallet& w) {
             Request request = PayWithForeignKeyCoin(w, shared);
             ImportSolvableWatchOnly(w, shared.key.DerivePubKey(), shared.script);
             request.coin_control.allow_watch_only = true;
             return request;
         },
         [&shared](AssemblyWallet& w) {
             ASSERT_TRUE(w.Legacy().RemoveWatchOnlyScript(shared.script));
             ASSERT_TRUE(
                 w.Legacy().RemoveWatchOnlyScript(PubKeyOutputScript(shared.key.DerivePubKey())));
         },
         true},
        {"locked coins, then one unlocked", ManagerKind::LEGACY,
         [&shared](AssemblyWallet& w) {
             FundOutputs(w, {CTxOut(COIN, w.NewScript(OutputType::BECH32)),
                             CTxOut(4 * COIN, w.NewScript(OutputType::BECH32)),
                             CTxOut(2 * COIN, w.NewScript(OutputType::BECH32))});
             LOCK(w.wallet->cs_wallet);
             for (const auto& [id, wtx] : w.wallet->mapWallet) {
                 for (uint32_t n = 0; n < wtx.tx->vout.size(); ++n) {
                     if (wtx.tx->vout[n].nValue == 4 * COIN) shared.ref = COutPoint(id, n);
                 }
             }
             w.wallet->LockOutput(shared.ref);
             return PayForeign(w, 3 * COIN + COIN / 2);
         },
         [&shared](AssemblyWallet& w) {
             EXPECT_EQ(WITH_LOCK(w.wallet->cs_wallet, w.wallet->UnlockOutput(shared.ref)), 1u);
         },
         true},
        {"MWEB coins, one locked later", ManagerKind::LEGACY,
         [&shared](AssemblyWallet& w) {
             const CWalletTx& funding = w.FundMweb({2 * COIN, 3 * COIN});
             for (const TxOutputRef& output : funding.ListOutputs()) {
                 mw::Coin coin;
                 if (output.IsMWEB() && w.wallet->FindMWEBCoin(output.AsMwebHash(), coin) &&
                     coin.amount == static_cast<uint64_t>(3 * COIN)) {
                     shared.ref = output.m_ref;
                 }
             }
             Request request;
             request.recipients = {PayTo(ScriptOrStealth(w.Address(2)), 2 * COIN + COIN / 2)};
             request.coin_control.fee_rate = FeeRate(assemblytest::RATE);
             return request;
         },
         [&shared](AssemblyWallet& w) {
             LOCK(w.wallet->cs_wallet);
             w.wallet->LockOutput(shared.ref);
         },
         true},
        {"an encrypted wallet locked", ManagerKind::LEGACY,
         [](AssemblyWallet& w) {
             FundOutputs(w, {CTxOut(COIN, w.NewScript(OutputType::BECH32)),
                             CTxOut(COIN, w.NewScript(OutputType::LEGACY))});
             Request request = PayForeign(w, COIN + COIN / 5);
             EXPECT_TRUE(w.wallet->EncryptWithPassphrase(SecurePassphrase("sendperf")));
             EXPECT_TRUE(w.wallet->UnlockWithPassphrase(SecurePassphrase("sendperf")));
             return request;
         },
         [](AssemblyWallet& w) { ASSERT_TRUE(w.wallet->LockWallet()); }, false},
        {"an encrypted wallet unlocked", ManagerKind::LEGACY,
         [](AssemblyWallet& w) {
             FundOutputs(w, {CTxOut(COIN, w.NewScript(OutputType::BECH32)),
                             CTxOut(COIN, w.NewScript(OutputType::P2SH_SEGWIT))});
             Request request = PayForeign(w, COIN + COIN / 5);
             EXPECT_TRUE(w.wallet->EncryptWithPassphrase(SecurePassphrase("sendperf")));
             EXPECT_TRUE(w.wallet->IsKeyMaterialLocked());
             return request;
         },
         [](AssemblyWallet& w) {
             ASSERT_TRUE(w.wallet->UnlockWithPassphrase(SecurePassphrase("sendperf")));
         },
         false},
        {"descriptor coins beyond the range, then a top-up", ManagerKind::DESCRIPTOR,
         [&shared](AssemblyWallet& w) {
             shared.script = NextRangeScript(w);
             FundOutputs(w, {CTxOut(COIN / 2, w.NewScript(OutputType::BECH32)),
                             CTxOut(3 * COIN, shared.script)});
             return PayForeign(w, 2 * COIN);
         },
         [](AssemblyWallet& w) { TopUpFurther(w); }, true},
        {"a coin of a descriptor imported later", ManagerKind::DESCRIPTOR,
         [&shared](AssemblyWallet& w) { return PayWithForeignKeyCoin(w, shared); },
         [&shared](AssemblyWallet& w) {
             FlatSigningProvider keys;
             std::string error;
             std::shared_ptr<Descriptor> parsed = ParseDescriptorText(
                 "wpkh(" + EncodePrivateKeyText(shared.key) + ")", keys, error, false);
             ASSERT_TRUE(parsed) << error;
             const WalletDescriptor descriptor(parsed, 1, 0, 0, 0);
             ASSERT_TRUE(w.wallet->AddOrUpdateWalletDescriptor(descriptor, keys, "", false));
         },
         true},
    };
}

TEST(SpendFacts, KeptAndFreshBuildsGiveTheSameTransactions) {
    Shared shared;
    for (const Case& c : Cases(shared)) {
        SCOPED_TRACE(c.name);
        AssemblyWallet w(c.kind);
        const Request request = c.prepare(w);
        const std::string before = BuildBothWaysAlike(w, request);
        // Warm again: the change below meets kept answers.
        BuildOnce(w, request, true);
        c.change(w);
        const std::string after = BuildBothWaysAlike(w, request);
        if (c.changes_outcome) {
            EXPECT_NE(before, after);
        } else {
            EXPECT_EQ(before.rfind("refused", 0) == 0, after.rfind("refused", 0) == 0);
        }
    }
}

// The estimate is asked once per tip: sends at one tip share it, the next
// tip asks again, and a build that keeps nothing asks each time.
TEST(SpendFacts, FeeEstimateIsAskedOncePerTip) {
    AssemblyWallet w;
    w.chain.estimate = FeeRate(20000);
    w.chain.max_fee_target = 1008;
    FundOutputs(w, {CTxOut(COIN, w.NewScript(OutputType::BECH32)),
                    CTxOut(COIN, w.NewScript(OutputType::BECH32))});
    const Request request = PayForeign(w, COIN / 2);
    const auto asked_by = [&](bool keep, std::string* outcome = nullptr) {
        const int start = w.chain.estimates_asked;
        const std::string built = BuildOnce(w, request, keep);
        if (outcome) *outcome = built;
        return w.chain.estimates_asked - start;
    };

    std::string first;
    const int per_tip = asked_by(true, &first);
    EXPECT_GT(per_tip, 0);
    std::string again;
    EXPECT_EQ(asked_by(true, &again), 0);
    EXPECT_EQ(again, first);
    // A build that keeps nothing asks at every use, in both builds.
    EXPECT_GT(asked_by(false), per_tip);

    // A new estimate without a new tip is not seen; with one it is, and a
    // fresh build agrees.
    w.chain.estimate = FeeRate(40000);
    EXPECT_EQ(asked_by(true, &again), 0);
    EXPECT_EQ(again, first);
    w.wallet->SetLastBlockProcessed(w.tip_height + 1, cwspend::BlockHashAt(w.tip_height + 1));
    std::string next;
    EXPECT_EQ(asked_by(true, &next), per_tip);
    EXPECT_NE(next, first);
    EXPECT_EQ(BuildOnce(w, request, false), next);
}

}  // namespace

// Builds that share their coins (a send's two) list again after a top-up
// whose new keys a coin pays, and only then: a coin of 3 to a script the
// top-up adds is spent by the build after it, and a top-up that no coin
// pays leaves the answers, so the coins, as they were.
TEST(SpendFacts, ATopUpsKeyPaidByACoinIsOursInTheNextSharedBuild) {
    for (const bool paid : {true, false}) {
        SCOPED_TRACE(paid ? "a coin pays the new key" : "no coin pays it");
        AssemblyWallet w(ManagerKind::DESCRIPTOR);
        const CScript next = paid ? NextRangeScript(w) : AssemblyWallet::ForeignScript();
        FundOutputs(w, {CTxOut(COIN / 2, w.NewScript(OutputType::BECH32)), CTxOut(3 * COIN, next)});
        const Request small = PayForeign(w, COIN / 5);
        const Request large = PayForeign(w, 2 * COIN);

        LOCK(w.wallet->cs_wallet);
        TransactionAssembler assembler(*w.wallet);
        assembler.ShareListingBetweenBuilds(*w.wallet);
        bilingual_str error;
        ASSERT_TRUE(
            assembler.AssembleTransaction(small.recipients, small.coin_control, -1, false, error))
            << error.m_original;
        const uint64_t generation = w.wallet->SpendAnswersGeneration();
        TopUpFurther(w);
        EXPECT_EQ(w.wallet->SpendAnswersGeneration() != generation, paid);
        const std::optional<AssembledTx> built =
            assembler.AssembleTransaction(large.recipients, large.coin_control, -1, false, error);
        EXPECT_EQ(built.has_value(), paid) << error.m_original;
        if (built) {
            bool spends_new = false;
            for (const CTxIn& in : built->transaction->vin) {
                const CWalletTx* parent = w.wallet->FindWalletTx(in.prevout.hash);
                ASSERT_NE(parent, nullptr);
                spends_new |= parent->tx->vout[in.prevout.n].scriptPubKey == next;
            }
            EXPECT_TRUE(spends_new);
        }
    }
}

// A record's kept output facts go when a listing finds all its outputs
// spent, when it is out of the chain and the mempool, and when it leaves the
// wallet; a record with an output left keeps them.
TEST(SpendFacts, KeptOutputFactsGoWithTheRecordsListingsCanOffer) {
    AssemblyWallet w;
    const uint256 spent = w.FundCanonical({COIN, 2 * COIN}).GetHash();
    const uint256 kept = w.FundCanonical({3 * COIN}).GetHash();
    const uint256 unconfirmed = w.FundCanonical({4 * COIN}).GetHash();
    const uint256 removed = w.FundCanonical({5 * COIN}).GetHash();
    const auto list = [&] {
        std::vector<SpendableOutput> outputs;
        LOCK(w.wallet->cs_wallet);
        w.wallet->CollectAvailableOutputs(outputs, true, nullptr, 1, WALLET_MONEY_LIMIT,
                                          WALLET_MONEY_LIMIT, 0);
        return outputs.size();
    };
    const auto keeps = [&](const uint256& id) {
        LOCK(w.wallet->cs_wallet);
        return w.wallet->KeepsOutputFactsOf(id);
    };
    EXPECT_EQ(list(), 5u);
    for (const uint256& id : {spent, kept, unconfirmed, removed}) EXPECT_TRUE(keeps(id));

    const CTransactionRef spender = MakeTransactionRef(CTransaction(
        AssemblyWallet::SpendAll(*WITH_LOCK(w.wallet->cs_wallet, w.wallet->FindWalletTx(spent)))));
    w.wallet->ProcessChainTx(spender, std::nullopt,
                             ChainPosition::Confirmed(101, cwspend::BlockHashAt(101), 1));
    {
        LOCK(w.wallet->cs_wallet);
        CWalletTx* wtx = w.wallet->FindWalletTx(unconfirmed);
        ASSERT_NE(wtx, nullptr);
        // Out of its block and not in the mempool.
        wtx->m_confirm = ChainPosition::Unconfirmed();
    }
    w.wallet->ForgetTxInMemory(removed, false);
    EXPECT_EQ(list(), 1u);
    EXPECT_FALSE(keeps(spent));
    EXPECT_TRUE(keeps(kept));
    EXPECT_FALSE(keeps(unconfirmed));
    EXPECT_FALSE(keeps(removed));
}
