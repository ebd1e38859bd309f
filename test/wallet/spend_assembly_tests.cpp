// The road from recipients to a transaction on a wallet over a memory
// database: which outputs are offered, the selection driver with its
// passes, preset and selected-only inputs, the two-way build, funding and
// address groupings; the assembler's refusals, its known answers (weight
// and maximum-fee bounds, MWEB fees) and what a build leaves behind (coin
// records, change keys).
#include <core_io.h>
#include <random.h>
#include <random_sequence.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/error.h>
#include <util/log_capture.h>
#include <util/system.h>
#include <wallet/assembly_fixture.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using assemblytest::AssemblyWallet;
using assemblytest::PayTo;
using assemblytest::RATE;
using cwspend::BlockHashAt;

std::vector<OutputRef> Listed(const CWallet& wallet, bool only_safe,
                              const CoinControlSettings* coin_control, CAmount min_amount = 1,
                              CAmount min_sum = WALLET_MONEY_LIMIT) {
    std::vector<SpendableOutput> outputs;
    LOCK(wallet.cs_wallet);
    wallet.CollectAvailableOutputs(outputs, only_safe, coin_control, min_amount, WALLET_MONEY_LIMIT,
                                   min_sum, 0);
    std::vector<OutputRef> refs;
    for (const SpendableOutput& output : outputs) refs.push_back(OutputRefOf(output));
    return refs;
}

void RejectLongChains(bool reject) {
    gArgs.WithSettingsLocked([&](util::SettingsStore& s) {
        s.forced_values["walletrejectlongchains"] = util::SettingValue(reject);
    });
}

bool Contains(const std::vector<OutputRef>& refs, const OutputRef& ref) {
    return std::find(refs.begin(), refs.end(), ref) != refs.end();
}

OutputRef FirstOutput(const CWalletTx& wtx) { return COutPoint(wtx.tx->GetHash(), 0); }
OutputRef MwebOutput(const CWalletTx& wtx) {
    return wtx.tx->m_mwebTx->GetOutputs().at(0).GetOutputID();
}

// A pay-to-key script of a key the wallet does not hold, added to its
// watch-only set: a solvable coin whose size is known and whose key is not.
CScript WatchedForeignScript(AssemblyWallet& w) {
    CKey foreign_key;
    foreign_key.GenerateRandom(true);
    const CPubKey foreign_pub = foreign_key.DerivePubKey();
    CScript watched;
    watched.PushBytes(std::vector<unsigned char>(foreign_pub.begin(), foreign_pub.end()));
    watched << OP_CHECKSIG;
    EXPECT_TRUE(w.Legacy().AddWatchOnlyScript(watched));
    return watched;
}

// --- which outputs are offered ----------------------------------------------

TEST(SpendAssembly, WhichOutputsAreOffered) {
    struct Case {
        const char* name;
        // Makes the output in question and adjusts the listing's settings.
        std::function<OutputRef(AssemblyWallet&, CoinControlSettings&, bool& only_safe)> make;
        bool listed;
    };
    // An unconfirmed spend of the wallet's own coin back to itself: trusted
    // while it is in the mempool.
    const auto unconfirmed = [](AssemblyWallet& w, bool in_mempool) -> CWalletTx& {
        const CWalletTx& parent = w.FundCanonical({2 * COIN});
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(parent.tx->GetHash(), 0));
        mtx.vout.emplace_back(COIN, w.NewScript(OutputType::BECH32));
        const CWalletTx& wtx = *w.wallet->AddToWallet(MakeTransactionRef(CTransaction(mtx)),
                                                      std::nullopt, ChainPosition::Unconfirmed());
        LOCK(w.wallet->cs_wallet);
        CWalletTx& record = *w.wallet->FindWalletTx(wtx.GetHash());
        record.m_in_mempool = in_mempool;
        return record;
    };
    const std::vector<Case> cases = {
        {"a confirmed output",
         [](AssemblyWallet& w, CoinControlSettings&, bool&) {
             return FirstOutput(w.FundCanonical({COIN}));
         },
         true},
        {"an unconfirmed output outside the mempool",
         [&](AssemblyWallet& w, CoinControlSettings&, bool&) {
             return FirstOutput(unconfirmed(w, false));
         },
         false},
        {"an unconfirmed output in the mempool",
         [&](AssemblyWallet& w, CoinControlSettings&, bool&) {
             return FirstOutput(unconfirmed(w, true));
         },
         true},
        {"a pending replacement, only safe outputs asked for",
         [&](AssemblyWallet& w, CoinControlSettings&, bool&) {
             CWalletTx& wtx = unconfirmed(w, true);
             wtx.mapValue["replaces_txid"] = uint256S("01").ToHex();
             return FirstOutput(wtx);
         },
         false},
        {"a pending replacement, unsafe outputs allowed",
         [&](AssemblyWallet& w, CoinControlSettings&, bool& only_safe) {
             CWalletTx& wtx = unconfirmed(w, true);
             wtx.mapValue["replaced_by_txid"] = uint256S("01").ToHex();
             only_safe = false;
             return FirstOutput(wtx);
         },
         true},
        {"a conflicted output",
         [](AssemblyWallet& w, CoinControlSettings&, bool&) {
             ChainPosition conflicted;
             conflicted.status = ChainStatus::Conflicted;
             conflicted.block_height = 150;
             conflicted.hashBlock = BlockHashAt(150);
             return FirstOutput(
                 w.Fund({CTxOut(COIN, w.NewScript(OutputType::BECH32))}, conflicted, 78));
         },
         false},
        {"a locked output",
         [](AssemblyWallet& w, CoinControlSettings&, bool&) {
             const OutputRef ref = FirstOutput(w.FundCanonical({COIN}));
             LOCK(w.wallet->cs_wallet);
             w.wallet->LockOutput(ref);
             return ref;
         },
         false},
        {"an output below the minimum amount",
         [](AssemblyWallet& w, CoinControlSettings&, bool&) {
             return FirstOutput(w.FundCanonical({0}));
         },
         false},
        {"an output paying a stranger",
         [](AssemblyWallet& w, CoinControlSettings&, bool&) {
             return FirstOutput(w.FundConfirmed({CTxOut(COIN, AssemblyWallet::ForeignScript())}));
         },
         false},
        {"a canonical output, canonical outputs excluded",
         [](AssemblyWallet& w, CoinControlSettings& cc, bool&) {
             cc.exclude_canonical = true;
             return FirstOutput(w.FundCanonical({COIN}));
         },
         false},
        {"an MWEB coin",
         [](AssemblyWallet& w, CoinControlSettings&, bool&) {
             return MwebOutput(w.FundMweb({COIN}));
         },
         true},
        {"an MWEB coin, MWEB outputs excluded",
         [](AssemblyWallet& w, CoinControlSettings& cc, bool&) {
             cc.exclude_mweb = true;
             return MwebOutput(w.FundMweb({COIN}));
         },
         false},
        {"an output not selected while inputs may not be added",
         [](AssemblyWallet& w, CoinControlSettings& cc, bool&) {
             cc.add_inputs = false;
             cc.Select(FirstOutput(w.FundCanonical({2 * COIN})));
             return FirstOutput(w.FundCanonical({COIN}));
         },
         false},
        {"an output not selected while only the selection may be spent",
         [](AssemblyWallet& w, CoinControlSettings& cc, bool&) {
             cc.Select(FirstOutput(w.FundCanonical({2 * COIN})));
             return FirstOutput(w.FundCanonical({COIN}));
         },
         false},
        {"an output shallower than the minimum depth",
         [](AssemblyWallet& w, CoinControlSettings& cc, bool&) {
             cc.min_depth = 10;
             return FirstOutput(w.FundCanonical({COIN}, w.tip_height - 5));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblyWallet w;
        CoinControlSettings coin_control;
        bool only_safe = true;
        const OutputRef ref = c.make(w, coin_control, only_safe);
        EXPECT_EQ(Contains(Listed(*w.wallet, only_safe, &coin_control), ref), c.listed);
    }
}

TEST(SpendAssembly, SpentAndReusedOutputsAndTheEarlyStop) {
    AssemblyWallet w;
    const CWalletTx& funding = w.FundCanonical({COIN, 2 * COIN, 3 * COIN});
    EXPECT_EQ(Listed(*w.wallet, true, nullptr).size(), 3u);
    // A minimum sum of 1 stops after the first output.
    EXPECT_EQ(Listed(*w.wallet, true, nullptr, 1, 1).size(), 1u);

    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint(funding.tx->GetHash(), 1));
    spend.vout.emplace_back(COIN, AssemblyWallet::ForeignScript());
    ASSERT_TRUE(w.wallet->AddToWallet(MakeTransactionRef(CTransaction(spend)), std::nullopt,
                                      ChainPosition::Confirmed(150, BlockHashAt(150), 2)));
    const std::vector<OutputRef> left = Listed(*w.wallet, true, nullptr);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_FALSE(Contains(left, COutPoint(funding.tx->GetHash(), 1)));
}

// Eleven coins to one address: a group of ten and one of one, the second
// admitted only by passes that allow the ancestor limit less one.
TEST(SpendAssembly, GroupsByAddressHoldAtMostTenCoins) {
    AssemblyWallet w;
    const CScript script = w.NewScript(OutputType::BECH32);
    w.FundConfirmed(std::vector<CTxOut>(11, CTxOut(COIN, script)));
    std::vector<SpendableOutput> outputs;
    LOCK(w.wallet->cs_wallet);
    w.wallet->CollectAvailableOutputs(outputs, true, nullptr, 1, WALLET_MONEY_LIMIT,
                                      WALLET_MONEY_LIMIT, 0);
    const std::vector<SelectionGroup> groups = w.wallet->BuildOutputGroups(outputs, false, 25);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].coins.size(), 10u);
    EXPECT_EQ(groups[1].coins.size(), 1u);
    EXPECT_EQ(groups[1].ancestors, 24u);
    EXPECT_EQ(w.wallet->BuildOutputGroups(outputs, true, 25).size(), 11u);
}

// Coins of many addresses of three types, funded out of order, one address
// with twelve: its first ten make a group where the tenth is met, then the
// rest come one group per address in destination order, each group of one
// address, every coin once.
TEST(SpendAssembly, GroupsByAddressComeInDestinationOrder) {
    AssemblyWallet w;
    std::vector<CScript> scripts;
    for (int i = 0; i < 8; ++i) {
        for (OutputType type : {OutputType::BECH32, OutputType::LEGACY, OutputType::P2SH_SEGWIT}) {
            scripts.push_back(w.NewScript(type));
        }
    }
    std::vector<CTxOut> paid;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < scripts.size(); ++i) {
            paid.emplace_back(COIN + round, scripts[(i * 7 + round) % scripts.size()]);
        }
    }
    for (int i = 0; i < 9; ++i) paid.emplace_back(2 * COIN, scripts[5]);
    w.FundConfirmed(paid);
    std::vector<SpendableOutput> outputs;
    LOCK(w.wallet->cs_wallet);
    w.wallet->CollectAvailableOutputs(outputs, true, nullptr, 1, WALLET_MONEY_LIMIT,
                                      WALLET_MONEY_LIMIT, 0);
    ASSERT_EQ(outputs.size(), paid.size());
    const std::vector<SelectionGroup> groups = w.wallet->BuildOutputGroups(outputs, false, 25);
    const auto destination_of = [](const SelectionCoin& coin) {
        CTxDestination dest;
        EXPECT_TRUE(OutputScriptToDestination(coin.TxOut().scriptPubKey, dest));
        return dest;
    };
    ASSERT_EQ(groups.size(), scripts.size() + 1);
    EXPECT_EQ(groups[0].coins.size(), 10u);
    size_t coins = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const CTxDestination dest = destination_of(groups[i].coins.front());
        for (const SelectionCoin& coin : groups[i].coins) EXPECT_EQ(destination_of(coin), dest);
        if (i >= 2) {
            EXPECT_TRUE(destination_of(groups[i - 1].coins.front()) < dest) << i;
        }
        coins += groups[i].coins.size();
    }
    EXPECT_EQ(coins, outputs.size());
}

// The grouping as an ordered map of destinations builds it, asking each
// coin's chain counts and origin afresh: what the indexed grouping must
// give, group for group.
std::vector<SelectionGroup> GroupsOfOrderedMap(const CWallet& wallet,
                                               const std::vector<const SpendableOutput*>& outputs,
                                               bool separate_coins, unsigned int max_ancestors) {
    std::vector<SelectionGroup> groups;
    std::map<CTxDestination, SelectionGroup> by_dest;
    std::set<CTxDestination> full;
    for (const SpendableOutput* output : outputs) {
        const CWalletTx* wtx = nullptr;
        int depth = 0;
        CTxDestination dest;
        bool has_dest = false;
        if (const auto* out = std::get_if<COutput>(output)) {
            if (!out->spendable) continue;
            wtx = out->wtx;
            depth = out->depth;
            has_dest = OutputScriptToDestination(wtx->tx->vout.at(out->index).scriptPubKey, dest);
        } else {
            const MWOutput& mweb = std::get<MWOutput>(*output);
            wtx = mweb.wtx;
            depth = mweb.depth;
            dest = mweb.address();
            has_dest = true;
        }
        size_t ancestors = 0, descendants = 0;
        wallet.chain().TransactionAncestry(wtx->GetHash(), ancestors, descendants);
        const bool from_me = wtx->GetCachedDebit(Ownership::ALL) > 0;
        if (separate_coins || !has_dest) {
            SelectionGroup group;
            group.Insert(MakeSelectionInput(*output), depth, from_me, ancestors, descendants);
            groups.push_back(std::move(group));
            continue;
        }
        SelectionGroup& group = by_dest[dest];
        if (group.coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) {
            groups.push_back(group);
            group = SelectionGroup();
            full.insert(dest);
        }
        group.Insert(MakeSelectionInput(*output), depth, from_me, ancestors, descendants);
    }
    for (auto& [dest, group] : by_dest) {
        if (full.count(dest) != 0) group.ancestors = max_ancestors - 1;
        groups.push_back(std::move(group));
    }
    return groups;
}

void ExpectSameGroups(const std::vector<SelectionGroup>& got,
                      const std::vector<SelectionGroup>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const SelectionGroup& g = got[i];
        const SelectionGroup& r = want[i];
        ASSERT_EQ(g.coins.size(), r.coins.size());
        for (size_t c = 0; c < g.coins.size(); ++c) {
            EXPECT_TRUE(g.coins[c].ref == r.coins[c].ref) << c;
            EXPECT_EQ(g.coins[c].Value(), r.coins[c].Value()) << c;
            EXPECT_EQ(g.coins[c].input_bytes, r.coins[c].input_bytes) << c;
            EXPECT_EQ(g.coins[c].effective_value, r.coins[c].effective_value) << c;
        }
        EXPECT_EQ(g.from_me, r.from_me);
        EXPECT_EQ(g.value, r.value);
        EXPECT_EQ(g.depth, r.depth);
        EXPECT_EQ(g.ancestors, r.ancestors);
        EXPECT_EQ(g.descendants, r.descendants);
        EXPECT_EQ(g.effective_value, r.effective_value);
    }
}

// What a grouping by address holds, apart from the order of coins within a
// group: per group in turn, its coins' references in their order, and its
// sums.
std::vector<std::string> GroupsAsSets(const std::vector<SelectionGroup>& groups) {
    std::vector<std::string> sets;
    for (const SelectionGroup& group : groups) {
        std::vector<OutputRef> refs;
        for (const SelectionCoin& coin : group.coins) refs.push_back(coin.ref);
        std::sort(refs.begin(), refs.end());
        std::string text;
        for (const OutputRef& ref : refs) {
            text += std::holds_alternative<COutPoint>(ref) ? std::get<COutPoint>(ref).ToString()
                                                           : std::get<mw::Hash>(ref).Format();
            text += " ";
        }
        sets.push_back(text + std::to_string(group.value) + " " + std::to_string(group.depth) +
                       " " + std::to_string(group.ancestors) + " " +
                       std::to_string(group.descendants) + " " + std::to_string(group.from_me));
    }
    return sets;
}

// Grouping reads what it needs of each coin once per list and groups by
// destination rank: over wallets of different shapes, in list order and in
// shuffled orders (as a send avoiding partial spends takes them), it gives
// the groups of the ordered-map walk, in the same order. Grouped by address,
// the order of the list shows (a send then shuffles it before each
// selection) only through a coin without an address or an address with
// more coins than a group holds: without those, every order gives the
// groups of the first, but for the order of coins within a group.
TEST(SpendAssembly, IndexedGroupingGivesTheGroupsOfTheOrderedMapWalk) {
    struct Case {
        const char* name;
        std::function<void(AssemblyWallet&)> fund;
        bool order_shows;
    };
    const std::vector<Case> cases = {
        {"every coin to an address of its own",
         [](AssemblyWallet& w) {
             w.FundMany(
                 250, [](size_t i) { return COIN + static_cast<CAmount>(i); },
                 [&w](size_t) { return w.NewScript(OutputType::BECH32); });
         },
         false},
        {"ten coins to each of some addresses",
         [](AssemblyWallet& w) {
             std::vector<CScript> scripts;
             for (int i = 0; i < 6; ++i) scripts.push_back(w.NewScript(OutputType::BECH32));
             w.FundMany(
                 60, [](size_t i) { return COIN + static_cast<CAmount>(i); },
                 [&](size_t i) { return scripts[(i * 5) % scripts.size()]; });
         },
         false},
        {"coins paid to keys and to their hashes, one address each",
         [](AssemblyWallet& w) {
             for (int k = 0; k < 6; ++k) {
                 const CTxDestination dest = w.NewDestination(OutputType::LEGACY);
                 CPubKey key;
                 EXPECT_TRUE(w.Legacy().LookupPubKey(KeyId(std::get<PKHash>(dest)), key));
                 w.FundConfirmed({CTxOut(COIN + k, DestinationToOutputScript(dest)),
                                  CTxOut(2 * COIN + k, PubKeyOutputScript(key))});
             }
         },
         false},
        {"coins without an address among coins of addresses of their own",
         [](AssemblyWallet& w) {
             // A bare multisig script of the wallet's key, watched (listed
             // where watch-only coins are): solvable, without an address.
             CPubKey own;
             const CTxDestination dest = w.NewDestination(OutputType::LEGACY);
             EXPECT_TRUE(w.Legacy().LookupPubKey(KeyId(std::get<PKHash>(dest)), own));
             const CScript bare = MultisigOutputScript(1, {own});
             EXPECT_TRUE(w.Legacy().AddWatchOnlyScript(bare));
             w.FundMany(
                 40, [](size_t i) { return COIN + static_cast<CAmount>(i); },
                 [&](size_t i) { return i % 13 == 0 ? bare : w.NewScript(OutputType::BECH32); });
         },
         true},
        {"few addresses of three types, each filling several groups",
         [](AssemblyWallet& w) {
             std::vector<CScript> scripts;
             for (OutputType type : {OutputType::BECH32, OutputType::LEGACY,
                                     OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
                 scripts.push_back(w.NewScript(type));
             }
             w.FundMany(
                 130, [](size_t i) { return COIN + 7 * static_cast<CAmount>(i); },
                 [&](size_t i) { return scripts[(i * 5 + i / 9) % scripts.size()]; });
         },
         true},
        {"unconfirmed own change with chain counts among confirmed coins",
         [](AssemblyWallet& w) {
             const CScript shared = w.NewScript(OutputType::BECH32);
             w.FundMany(
                 40, [](size_t i) { return COIN + static_cast<CAmount>(i); },
                 [&](size_t i) { return i % 3 == 0 ? shared : w.NewScript(OutputType::BECH32); });
             for (int t = 0; t < 3; ++t) {
                 const CWalletTx& parent = w.FundCanonical({5 * COIN});
                 CMutableTransaction mtx;
                 mtx.vin.emplace_back(COutPoint(parent.tx->GetHash(), 0));
                 for (int o = 0; o < 6; ++o) {
                     mtx.vout.emplace_back(COIN / 2 + o,
                                           o % 2 == 0 ? shared : w.NewScript(OutputType::LEGACY));
                 }
                 const CTransactionRef tx = MakeTransactionRef(CTransaction(mtx));
                 w.chain.ancestry[tx->GetHash()] = {static_cast<size_t>(2 + t),
                                                    static_cast<size_t>(3 - t)};
                 ASSERT_TRUE(w.wallet->AddToWallet(tx, std::nullopt, ChainPosition::Unconfirmed()));
                 LOCK(w.wallet->cs_wallet);
                 w.wallet->FindWalletTx(tx->GetHash())->m_in_mempool = true;
             }
         },
         true},
        {"MWEB coins of one stealth address beside canonical coins",
         [](AssemblyWallet& w) {
             w.FundMweb({COIN, 2 * COIN, 3 * COIN, 4 * COIN, 5 * COIN, 6 * COIN, 7 * COIN, 8 * COIN,
                         9 * COIN, 10 * COIN, 11 * COIN, 12 * COIN});
             w.FundCanonical({COIN, 2 * COIN, 3 * COIN});
         },
         true},
        {"a watch-only coin listed but not spendable",
         [](AssemblyWallet& w) {
             const CScript watched = WatchedForeignScript(w);
             w.Fund({CTxOut(5 * COIN, watched), CTxOut(6 * COIN, watched)},
                    ChainPosition::Confirmed(100, BlockHashAt(100), 0), 77);
             w.FundCanonical({COIN, 2 * COIN});
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblyWallet w;
        c.fund(w);
        CoinControlSettings coin_control;
        coin_control.allow_watch_only = true;
        std::vector<SpendableOutput> outputs;
        LOCK(w.wallet->cs_wallet);
        w.wallet->CollectAvailableOutputs(outputs, false, &coin_control, 1, WALLET_MONEY_LIMIT,
                                          WALLET_MONEY_LIMIT, 0);
        ASSERT_FALSE(outputs.empty());
        std::vector<const SpendableOutput*> order;
        for (const SpendableOutput& output : outputs) order.push_back(&output);
        FastRng rng(true);
        std::vector<std::string> first_grouped;
        bool order_showed = false;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            if (round != 0) ShuffleWithRng(order.begin(), order.end(), rng);
            for (const bool separate : {true, false}) {
                SCOPED_TRACE(separate);
                const std::vector<SelectionGroup> groups =
                    w.wallet->BuildOutputGroups(order, separate, 25);
                ExpectSameGroups(groups, GroupsOfOrderedMap(*w.wallet, order, separate, 25));
                if (separate) continue;
                if (round == 0) first_grouped = GroupsAsSets(groups);
                order_showed |= GroupsAsSets(groups) != first_grouped;
            }
        }
        EXPECT_EQ(order_showed, c.order_shows);
    }
}

// --- the selection driver ---------------------------------------------------

struct Selection {
    bool found{false};
    SelectionCoinSet selected;
    CAmount value{0};
    bool bnb_used{false};
};

Selection Select(AssemblyWallet& w, CAmount target, const CoinControlSettings& coin_control,
                 bool branch_and_bound = false) {
    std::vector<SpendableOutput> outputs;
    SelectionParams params;
    params.try_branch_and_bound = branch_and_bound;
    params.effective_rate = FeeRate(RATE);
    params.long_term_rate = FeeRate(RATE);
    params.discard_rate = FeeRate(RATE);
    Selection result;
    LOCK(w.wallet->cs_wallet);
    w.wallet->CollectAvailableOutputs(outputs, true, &coin_control, 1, WALLET_MONEY_LIMIT,
                                      WALLET_MONEY_LIMIT, 0);
    result.found = w.wallet->SelectCoinsForTx(outputs, target, result.selected, result.value,
                                              coin_control, params, result.bnb_used);
    return result;
}

// Which coins the passes reach: own change and foreign coins by depth, and
// unconfirmed change by its chain against the node's limits A = 25, D = 25.
TEST(SpendAssembly, TheSevenPassesWithTheNodesLimits) {
    struct Case {
        const char* name;
        int depth;  // 0: unconfirmed, in the mempool
        bool from_me;
        size_t ancestors;
        bool spend_unconfirmed_change;
        bool reject_long_chains;
        bool found;
    };
    const std::vector<Case> cases = {
        {"foreign at depth 6 (pass 1)", 6, false, 0, true, false, true},
        {"foreign at depth 1 (pass 2)", 1, false, 0, true, false, true},
        {"own unconfirmed, 2 ancestors (pass 3)", 0, true, 2, true, false, true},
        {"own unconfirmed, 12 ancestors (pass 5)", 0, true, 12, true, false, true},
        {"own unconfirmed, 24 ancestors (pass 6)", 0, true, 24, true, false, true},
        {"own unconfirmed, 25 ancestors (pass 7)", 0, true, 25, true, false, true},
        {"own unconfirmed, 25 ancestors, long chains refused", 0, true, 25, true, true, false},
        {"own unconfirmed, unconfirmed change not spent", 0, true, 2, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblyWallet w;
        w.wallet->m_spend_unconfirmed_change = c.spend_unconfirmed_change;
        RejectLongChains(c.reject_long_chains);
        CMutableTransaction mtx;
        if (c.from_me) {
            const CWalletTx& parent = w.FundCanonical({3 * COIN});
            mtx.vin.emplace_back(COutPoint(parent.tx->GetHash(), 0));
        } else {
            mtx.vin.emplace_back(COutPoint(cwspend::FundingSource(), 900));
        }
        mtx.vout.emplace_back(COIN, w.NewScript(OutputType::BECH32));
        const int height = w.tip_height - c.depth + 1;
        const ChainPosition position =
            c.depth == 0 ? ChainPosition::Unconfirmed()
                         : ChainPosition::Confirmed(height, BlockHashAt(height), 0);
        const CTransactionRef tx = MakeTransactionRef(CTransaction(mtx));
        const CWalletTx* wtx = w.wallet->AddToWallet(tx, std::nullopt, position);
        ASSERT_TRUE(wtx);
        {
            LOCK(w.wallet->cs_wallet);
            w.wallet->FindWalletTx(tx->GetHash())->m_in_mempool = c.depth == 0;
            if (c.from_me) w.wallet->LockOutput(COutPoint(mtx.vin[0].prevout));
        }
        w.chain.ancestry[tx->GetHash()] = {c.ancestors, 1};
        const Selection s = Select(w, COIN / 2, CoinControlSettings());
        EXPECT_EQ(s.found, c.found);
        if (c.found) {
            EXPECT_EQ(s.value, COIN);
        }
    }
    RejectLongChains(false);
}

TEST(SpendAssembly, PresetAndSelectedOnlyInputs) {
    AssemblyWallet w;
    const CWalletTx& big = w.FundCanonical({5 * COIN});
    const CWalletTx& small = w.FundCanonical({COIN});
    const CWalletTx& mweb = w.FundMweb({2 * COIN});

    // Preset inputs worth more than the target: no pass, exactly those.
    CoinControlSettings preset;
    preset.allow_other_inputs = true;
    preset.Select(FirstOutput(small));
    preset.Select(MwebOutput(mweb));
    Selection s = Select(w, COIN, preset);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.value, 3 * COIN);
    EXPECT_EQ(s.selected.size(), 2u);

    // Short of the target: the passes add the rest, never a preset twice.
    s = Select(w, 4 * COIN, preset);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.value, 8 * COIN);
    EXPECT_EQ(s.selected.size(), 3u);

    // An unknown preset makes the selection fail at once.
    CoinControlSettings unknown = preset;
    unknown.Select(COutPoint(uint256S("01"), 0));
    EXPECT_FALSE(Select(w, COIN, unknown).found);

    // Selected only: the selection is taken as it is, and says whether it
    // covers the target.
    CoinControlSettings only;
    only.Select(FirstOutput(big));
    s = Select(w, 5 * COIN, only);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.value, 5 * COIN);
    EXPECT_EQ(s.selected.size(), 1u);
    EXPECT_FALSE(Select(w, 5 * COIN + 1, only).found);
}

// --- the two-way build, funding and groupings -------------------------------

// What the log received while `body` ran.
std::string LoggedWhile(const std::function<void()>& body) {
    LogCapture log;
    body();
    return log.NewText();
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(SpendAssembly, BothWaysKeepsTheGroupedBuildWithinTheMargin) {
    struct Case {
        CAmount max_partial_spend_fee;
        bool second_build;
    };
    for (const Case& c : {Case{-1, false}, Case{0, true}, Case{1000000, true}}) {
        SCOPED_TRACE(c.max_partial_spend_fee);
        AssemblyWallet w;
        w.wallet->m_max_partial_spend_fee = c.max_partial_spend_fee;
        // Two coins to one address and one to another: grouping spends both
        // of the first address.
        const CScript shared = w.NewScript(OutputType::BECH32);
        w.FundConfirmed({CTxOut(COIN, shared), CTxOut(COIN, shared),
                         CTxOut(3 * COIN, w.NewScript(OutputType::BECH32))});
        CTransactionRef tx;
        CAmount fee = 0;
        int change_position = -1;
        bilingual_str error;
        FeeEstimateInfo fee_calc;
        bool built = false;
        const std::string lines = LoggedWhile([&] {
            built = w.wallet->CreateTransactionBothWays(
                {PayTo(AssemblyWallet::ForeignScript(), COIN / 2)}, tx, fee, change_position, error,
                AssemblyWallet::AtRate(), fee_calc, true);
        });
        ASSERT_TRUE(built) << error.m_original;
        EXPECT_GT(fee, 0);
        EXPECT_EQ(Has(lines, "Fee non-grouped = "), c.second_build);
        if (c.max_partial_spend_fee == 1000000) {
            EXPECT_TRUE(Has(lines, "using grouped"));
        }
    }
}

// The two builds of one send are alternatives: they pay their change to one
// key, and the send takes one key from the pool, whichever build it keeps.
// Checked against a twin wallet (the same keys in the same order) whose
// single builds each take the next key.
TEST(SpendAssembly, BothBuildsOfASendPayChangeToOneKey) {
    const auto change_of = [](const CTransactionRef& tx, int position) {
        return position == -1 ? CScript() : tx->vout[static_cast<size_t>(position)].scriptPubKey;
    };
    const auto single = [&](AssemblyWallet& w) {
        bilingual_str error;
        const std::optional<AssembledTx> built = w.Build(
            {PayTo(AssemblyWallet::ForeignScript(), COIN / 2)}, AssemblyWallet::AtRate(), error);
        EXPECT_TRUE(built) << error.m_original;
        return built ? change_of(built->transaction, built->change_position) : CScript();
    };
    // Grouped kept (a margin that admits it), non-grouped kept (no margin:
    // the grouped build of two coins pays more), and no second build.
    for (const CAmount margin : {CAmount{1000000}, CAmount{0}, CAmount{-1}}) {
        SCOPED_TRACE(margin);
        const auto funded = [](AssemblyWallet& w) {
            const CScript shared = w.NewScript(OutputType::BECH32);
            w.FundConfirmed({CTxOut(COIN, shared), CTxOut(COIN, shared),
                             CTxOut(3 * COIN, w.NewScript(OutputType::BECH32))});
        };
        AssemblyWallet twin;
        funded(twin);
        const CScript first_key = single(twin);
        const CScript second_key = single(twin);
        ASSERT_FALSE(first_key.empty());
        ASSERT_NE(first_key, second_key);

        AssemblyWallet w;
        w.wallet->m_max_partial_spend_fee = margin;
        funded(w);
        const AssemblyWallet::BothWaysBuild send = w.BuildBothWays(
            {PayTo(AssemblyWallet::ForeignScript(), COIN / 2)}, AssemblyWallet::AtRate(), true);
        ASSERT_TRUE(send.built) << send.error.m_original;
        EXPECT_EQ(change_of(send.tx, send.change_position), first_key);
        EXPECT_EQ(single(w), second_key);
    }
}

// A key manager asked before the wallet's own (its id is the lowest) that
// counts the wallet's signing calls and signs nothing. Given a key, it also
// claims that key's witness script as spendable and solvable, as a manager
// whose private keys went missing would: coins paying it are listed and
// sized, and no signature of them can be made.
class SigningWitness final : public ScriptPubKeyMan {
public:
    explicit SigningWitness(CWallet& wallet, std::optional<CPubKey> claimed = std::nullopt)
        : ScriptPubKeyMan(wallet), m_claimed(std::move(claimed)) {
        if (m_claimed) script = DestinationToOutputScript(WitnessV0KeyHash(*m_claimed));
    }
    // Registers a new one in `w`, which owns it.
    static SigningWitness& Add(AssemblyWallet& w, std::optional<CPubKey> claimed = std::nullopt) {
        auto manager = std::make_unique<SigningWitness>(*w.wallet, std::move(claimed));
        SigningWitness& added = *manager;
        LOCK(w.wallet->cs_wallet);
        w.wallet->m_all_spk_managers[added.ManagerId()] = std::move(manager);
        return added;
    }

    Ownership IsMine(const ScriptOrStealth& target) const override {
        return Claims(target) ? Ownership::SPENDABLE : Ownership::NO;
    }
    bool CanSolve(const ScriptOrStealth& target, SignatureWorkData&) const override {
        return Claims(target);
    }
    std::unique_ptr<SigningProvider> SolvingProviderFor(
        const ScriptOrStealth& target) const override {
        if (!Claims(target)) return nullptr;
        auto provider = std::make_unique<FlatSigningProvider>();
        provider->pubkey_map.emplace(KeyId(*m_claimed), *m_claimed);
        return provider;
    }
    bool SignTransactionInputs(CMutableTransaction&, const std::map<COutPoint, Coin>&, int,
                               std::map<int, std::string>&) const override {
        ++signings;
        return false;
    }

    mutable int signings{0};
    CScript script;  // the claimed one; empty without a key

private:
    bool Claims(const ScriptOrStealth& target) const {
        return m_claimed && !target.IsStealthAddress() && target.AsScript() == script;
    }

    std::optional<CPubKey> m_claimed;
};

// Whether every input of `tx`, each spending an output of a record of `w`,
// carries a signature that verifies.
bool FullySigned(AssemblyWallet& w, const CTransaction& tx) {
    const CMutableTransaction mtx(tx);
    LOCK(w.wallet->cs_wallet);
    for (uint32_t n = 0; n < mtx.vin.size(); ++n) {
        const CWalletTx* parent = w.wallet->FindWalletTx(mtx.vin[n].prevout.hash);
        if (parent == nullptr) return false;
        const CTxOut& spent = parent->tx->vout.at(mtx.vin[n].prevout.n);
        const MutableTransactionSignatureChecker checker(mtx, n, spent.nValue);
        if (!VerifyInputScript(mtx.vin[n].scriptSig, spent.scriptPubKey, &mtx.vin[n].witness,
                               SIGNING_VERIFY_FLAGS, checker)) {
            return false;
        }
    }
    return true;
}

// A send signs the build it keeps, once, whichever that is; the transaction
// is the one the same send gives unsigned (a twin wallet, the same random
// draws) with its signatures added.
TEST(SpendAssembly, ASendSignsOnlyTheBuildItKeeps) {
    const CScript payee = AssemblyWallet::ForeignScript();
    // Grouped kept (a margin that admits it), non-grouped kept (no margin:
    // the grouped build of two coins pays more), and no second build.
    for (const CAmount margin : {CAmount{1000000}, CAmount{0}, CAmount{-1}}) {
        SCOPED_TRACE(margin);
        const auto send = [&](AssemblyWallet& w, bool sign) {
            w.wallet->m_max_partial_spend_fee = margin;
            const CScript shared = w.NewScript(OutputType::BECH32);
            w.FundConfirmed({CTxOut(COIN, shared), CTxOut(COIN, shared),
                             CTxOut(3 * COIN, w.NewScript(OutputType::BECH32))});
            random_detail::SetReseedSequenceForTests(0x5167);
            const AssemblyWallet::BothWaysBuild built =
                w.BuildBothWays({PayTo(payee, COIN / 2)}, AssemblyWallet::AtRate(), sign);
            random_detail::SetReseedSequenceForTests(std::nullopt);
            return built;
        };
        AssemblyWallet twin;
        const AssemblyWallet::BothWaysBuild unsigned_send = send(twin, false);
        AssemblyWallet w;
        const SigningWitness& witness = SigningWitness::Add(w);
        const AssemblyWallet::BothWaysBuild signed_send = send(w, true);
        ASSERT_TRUE(unsigned_send.built) << unsigned_send.error.m_original;
        ASSERT_TRUE(signed_send.built) << signed_send.error.m_original;
        EXPECT_EQ(witness.signings, 1);
        EXPECT_TRUE(FullySigned(w, *signed_send.tx));

        CMutableTransaction stripped(*signed_send.tx);
        for (CTxIn& input : stripped.vin) {
            input.scriptSig.clear();
            input.witness.SetNull();
        }
        EXPECT_EQ(TransactionToHex(CTransaction(stripped)), TransactionToHex(*unsigned_send.tx));
        EXPECT_EQ(signed_send.fee, unsigned_send.fee);
        EXPECT_EQ(signed_send.change_position, unsigned_send.change_position);
    }
}

// Only the build a send keeps must sign: it is refused, as a build that
// signs is, when that one cannot be signed; a grouped build that cannot
// leaves the first, as when every build signed; and a first build that
// could not be signed no longer refuses a send that keeps the grouped one.
// The coins of a key manager that claims a key it cannot sign with stand
// for unsignable ones; coins of 0.6 and 0.9 pay 0.5, so the first build
// takes the smallest coin and the grouped build the smallest address.
TEST(SpendAssembly, ASendIsRefusedOnlyWhenTheBuildItKeepsCannotSign) {
    // A built send spends the wallet's own coin.
    struct Case {
        const char* name;
        std::vector<CAmount> own;        // to one address of the wallet
        std::vector<CAmount> unsigned_;  // to the claimed key
        bool built;
    };
    constexpr CAmount C6 = 6 * COIN / 10;
    constexpr CAmount C9 = 9 * COIN / 10;
    const Case cases[] = {
        {"only the unsignable coin pays", {COIN / 10}, {C9}, false},
        {"the grouped build cannot sign", {C6, C6}, {C9}, true},
        {"the first build could not sign", {C9}, {C6, C6}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblyWallet w;
        w.wallet->m_max_partial_spend_fee = 1000000;
        CKey lost;
        lost.GenerateRandom(true);
        const SigningWitness& witness = SigningWitness::Add(w, lost.DerivePubKey());
        const CScript own = w.NewScript(OutputType::BECH32);
        std::vector<CTxOut> outputs;
        for (const CAmount value : c.own) outputs.emplace_back(value, own);
        for (const CAmount value : c.unsigned_) outputs.emplace_back(value, witness.script);
        w.FundConfirmed(outputs);

        AssemblyWallet::BothWaysBuild send;
        const std::string lines = LoggedWhile([&] {
            send = w.BuildBothWays({PayTo(AssemblyWallet::ForeignScript(), COIN / 2)},
                                   AssemblyWallet::AtRate(), true);
        });
        ASSERT_EQ(send.built, c.built) << send.error.m_original;
        if (!c.built) {
            EXPECT_EQ(send.error.m_original, "Signing transaction failed");
            EXPECT_TRUE(Has(lines, "[spend] Signing transaction failed\n"));
            continue;
        }
        EXPECT_TRUE(FullySigned(w, *send.tx));
        LOCK(w.wallet->cs_wallet);
        for (const CTxIn& input : send.tx->vin) {
            const CWalletTx* parent = w.wallet->FindWalletTx(input.prevout.hash);
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(parent->tx->vout[input.prevout.n].scriptPubKey, own);
        }
    }
}

TEST(SpendAssembly, FundingKeepsTheCallersPartsAndLocksTheInputs) {
    AssemblyWallet w;
    const CWalletTx& own = w.FundCanonical({COIN});
    w.FundCanonical({4 * COIN});
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(own.tx->GetHash(), 0));
    tx.vout.emplace_back(2 * COIN, AssemblyWallet::ForeignScript());
    CAmount fee = 0;
    int change_position = -1;
    bilingual_str error;
    ASSERT_TRUE(w.wallet->AddFundingInputs(tx, fee, change_position, error, true, {0},
                                           AssemblyWallet::AtRate()))
        << error.m_original;
    ASSERT_EQ(tx.vin.size(), 2u);
    EXPECT_EQ(tx.vin[0].prevout, COutPoint(own.tx->GetHash(), 0));
    ASSERT_NE(change_position, -1);
    ASSERT_EQ(tx.vout.size(), 2u);
    // The fee-paying output gave up the fee.
    const size_t payment = change_position == 0 ? 1 : 0;
    EXPECT_EQ(tx.vout[payment].nValue, 2 * COIN - fee);
    LOCK(w.wallet->cs_wallet);
    for (const CTxIn& input : tx.vin) EXPECT_TRUE(w.wallet->IsOutputLocked(input.prevout));
}

TEST(SpendAssembly, GroupingsMergeThroughChange) {
    AssemblyWallet w;
    const CTxDestination a = w.NewDestination(OutputType::BECH32);
    const CTxDestination b = w.NewDestination(OutputType::BECH32);
    const CTxDestination c = w.NewDestination(OutputType::BECH32);
    const CTxDestination change_b = w.NewDestination(OutputType::BECH32, true);
    const CTxDestination change_c = w.NewDestination(OutputType::BECH32, true);
    const CWalletTx& funding = w.FundConfirmed({CTxOut(COIN, DestinationToOutputScript(a)),
                                                CTxOut(COIN, DestinationToOutputScript(b)),
                                                CTxOut(COIN, DestinationToOutputScript(c))});
    // b and c are never spent together, but each spend's change goes to an
    // address the other joins through a.
    const auto spend = [&](std::vector<uint32_t> indexes, const CTxDestination& change, int tag) {
        CMutableTransaction mtx;
        for (uint32_t i : indexes) mtx.vin.emplace_back(COutPoint(funding.tx->GetHash(), i));
        mtx.vout.emplace_back(COIN / 2, DestinationToOutputScript(change));
        mtx.vout.emplace_back(COIN / 4, AssemblyWallet::ForeignScript());
        ASSERT_TRUE(
            w.wallet->AddToWallet(MakeTransactionRef(CTransaction(mtx)), std::nullopt,
                                  ChainPosition::Confirmed(150 + tag, BlockHashAt(150 + tag), 1)));
    };
    spend({1}, change_b, 1);
    spend({0, 2}, change_c, 2);
    LOCK(w.wallet->cs_wallet);
    const std::set<std::set<CTxDestination>> groups = w.wallet->GroupAddressesBySpending();
    EXPECT_EQ(groups, (std::set<std::set<CTxDestination>>{{b, change_b}, {a, c, change_c}}));
    const std::map<CTxDestination, CAmount> balances = w.wallet->BalancesByAddress();
    EXPECT_EQ(balances.at(a), 0);
    EXPECT_EQ(balances.at(change_b), COIN / 2);
}

// --- refusals ----------------------------------------------------------------

// Every refusal text of a build, but one that no build reaches: "Transaction
// fee and change calculation failed" needs a second shortfall with the fee
// subtracted from the recipients, whose second iteration keeps the first's
// inputs and output sizes and so repeats its estimate exactly.
TEST(SpendAssembly, EveryRefusalText) {
    struct Case {
        const char* text;
        std::function<void(AssemblyWallet&, std::vector<TxRecipient>&, CoinControlSettings&,
                           int& change_position)>
            make;
    };
    const CScript foreign = AssemblyWallet::ForeignScript();
    const auto pay = [foreign](CAmount amount) { return PayTo(foreign, amount); };
    const std::vector<Case> cases = {
        {"Transaction must have at least one recipient",
         [](AssemblyWallet&, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             r.clear();
         }},
        {"Only one MWEB recipient supported at this time",
         [&](AssemblyWallet& w, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             r = {PayTo(w.Address(2), COIN), pay(-1)};
         }},
        {"Transaction amounts must not be negative",
         [&](AssemblyWallet& w, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             r = {pay(-1), PayTo(w.Address(2), COIN)};
         }},
        {"Transaction amounts must not be negative",
         [&](AssemblyWallet&, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             r = {pay(std::numeric_limits<CAmount>::max()), pay(1)};
         }},
        {"Custom MWEB change addresses not yet supported",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings& cc, int&) {
             cc.change_dest = w.Address(3);
         }},
        {"Insufficient funds", [&](AssemblyWallet&, std::vector<TxRecipient>& r,
                                   CoinControlSettings&, int&) { r = {pay(20 * COIN)}; }},
        {"Insufficient funds",
         [&](AssemblyWallet& w, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             // Two script recipients are never paid by a peg-out.
             w.FundMweb({50 * COIN});
             r = {pay(8 * COIN), pay(8 * COIN)};
         }},
        {"Change index out of range", [](AssemblyWallet&, std::vector<TxRecipient>&,
                                         CoinControlSettings&, int& position) { position = 2; }},
        {"Transaction amount too small", [&](AssemblyWallet&, std::vector<TxRecipient>& r,
                                             CoinControlSettings&, int&) { r = {pay(100)}; }},
        {"The transaction amount is too small to send after the fee has been deducted",
         [&](AssemblyWallet&, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             r = {PayTo(foreign, 1500, true)};
         }},
        {"The transaction amount is too small to pay the fee",
         [&](AssemblyWallet&, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             r = {PayTo(foreign, 1000, true)};
         }},
        {"Fee rate (1.000 dlm/vB) is lower than the minimum fee rate setting (10.000 dlm/vB)",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings& cc, int&) {
             w.wallet->m_min_fee_rate = FeeRate(RATE);
             cc.fee_rate = FeeRate(1000);
         }},
        {"Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable "
         "-fallbackfee.",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings& cc, int&) {
             w.wallet->m_fallback_fee_enabled = false;
             w.wallet->m_fallback_fee_rate = FeeRate(0);
             cc.fee_rate.reset();
         }},
        {"Transaction needs a change address, but we can't generate it. Please call "
         "keypoolrefill first.",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings&, int&) {
             // A wallet without a change key manager reserves nothing.
             LOCK(w.wallet->cs_wallet);
             w.wallet->m_internal_spk_managers[OutputType::BECH32] = nullptr;
         }},
        {"Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings&, int&) {
             w.wallet->m_max_tx_fee = 1;
         }},
        {"Transaction has too long of a mempool chain",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings&, int&) {
             RejectLongChains(true);
             w.chain.within_package_limits = false;
         }},
        {"Transaction too large",
         [](AssemblyWallet&, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             r = {PayTo(CScript::FromBytes(std::vector<unsigned char>(100001, 0x51)), COIN)};
         }},
        {"Transaction is invalid",
         [&](AssemblyWallet& w, std::vector<TxRecipient>& r, CoinControlSettings&, int&) {
             // Two payments that the money range allows one by one but not
             // together: the outputs' total is out of range.
             // (A coin of exactly MAX_MONEY would stand for an unknown
             // amount, which the signer refuses.)
             w.FundCanonical({MAX_MONEY - 1, MAX_MONEY - 1});
             r = {pay(MAX_MONEY / 2 + 1), pay(MAX_MONEY / 2 + 1)};
         }},
        {"Signing transaction failed",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings& cc, int&) {
             // A solvable watch-only coin: its size is known, its key is not.
             const CScript watched = WatchedForeignScript(w);
             const CWalletTx& coin = w.Fund({CTxOut(5 * COIN, watched)},
                                            ChainPosition::Confirmed(100, BlockHashAt(100), 0), 77);
             cc.allow_watch_only = true;
             cc.Select(COutPoint(coin.tx->GetHash(), 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AssemblyWallet w;
        w.FundCanonical({10 * COIN});
        std::vector<TxRecipient> recipients = {pay(COIN)};
        CoinControlSettings coin_control = AssemblyWallet::AtRate();
        int change_position = -1;
        c.make(w, recipients, coin_control, change_position);
        bilingual_str error;
        std::optional<AssembledTx> built;
        const std::string lines = LoggedWhile(
            [&] { built = w.Build(recipients, coin_control, error, true, change_position); });
        RejectLongChains(false);
        EXPECT_FALSE(built);
        EXPECT_EQ(error.m_original, c.text);
        EXPECT_TRUE(Has(lines, "[spend] " + std::string(c.text) + "\n"));
    }
}

// A peg-in from a wallet without MWEB keychain has nowhere to put its MWEB
// change.
TEST(SpendAssembly, APegInNeedsTheChangeStealthAddress) {
    AssemblyWallet payee;
    AssemblyWallet w(cwspend::ManagerKind::DESCRIPTOR);
    w.FundCanonical({10 * COIN});
    bilingual_str error;
    EXPECT_FALSE(w.Build({PayTo(payee.Address(2), COIN)}, AssemblyWallet::AtRate(), error));
    EXPECT_EQ(error.m_original, "Failed to retrieve change stealth address");
}

// --- known answers -------------------------------------------------------------

// One 1-coin payment to a script of `script_bytes` bytes from one coin,
// change to a fixed address, unsigned: the weight is four times the size,
// 90 bytes plus the script and its length.
std::optional<AssembledTx> PayToLongScript(AssemblyWallet& w, size_t script_bytes,
                                           bilingual_str& error, bool sign = false,
                                           int change_position = -1) {
    CoinControlSettings coin_control = AssemblyWallet::AtRate(1000);
    coin_control.change_dest = w.NewDestination(OutputType::BECH32, true);
    return w.Build(
        {PayTo(CScript::FromBytes(std::vector<unsigned char>(script_bytes, 0x51)), COIN)},
        coin_control, error, sign, change_position);
}

TEST(SpendAssembly, WeightAndMaximumFeeBounds) {
    {
        AssemblyWallet w;
        w.FundCanonical({10 * COIN});
        bilingual_str error;
        const std::optional<AssembledTx> built = PayToLongScript(w, 99905, error);
        ASSERT_TRUE(built) << error.m_original;
        EXPECT_EQ(TxWeight(*built->transaction), 400000);
        EXPECT_EQ(built->transaction->vout.size(), 2u);
    }
    {
        AssemblyWallet w;
        w.FundCanonical({10 * COIN});
        bilingual_str error;
        EXPECT_FALSE(PayToLongScript(w, 99906, error));
        EXPECT_EQ(error.m_original, "Transaction too large");
    }
    // The fee a build pays is allowed at "-maxtxfee"; one drimlet less
    // refuses the same build.
    AssemblyWallet w;
    w.FundCanonical({10 * COIN});
    bilingual_str error;
    const std::optional<AssembledTx> first = w.Build({PayTo(AssemblyWallet::ForeignScript(), COIN)},
                                                     AssemblyWallet::AtRate(), error, false);
    ASSERT_TRUE(first) << error.m_original;
    w.wallet->m_max_tx_fee = first->fee;
    const std::optional<AssembledTx> at_maximum = w.Build(
        {PayTo(AssemblyWallet::ForeignScript(), COIN)}, AssemblyWallet::AtRate(), error, false);
    ASSERT_TRUE(at_maximum) << error.m_original;
    EXPECT_EQ(at_maximum->fee, first->fee);
    w.wallet->m_max_tx_fee = first->fee - 1;
    EXPECT_FALSE(w.Build({PayTo(AssemblyWallet::ForeignScript(), COIN)}, AssemblyWallet::AtRate(),
                         error, false));
    EXPECT_EQ(error.m_original,
              "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
}

// Exactly one over the bound: only a witness makes a weight that is not a
// multiple of four. A signed spend of one witness key coin adds 109 units
// with a full-length signature, so 27 script bytes less than the unsigned
// 400000 weighs 400001 signed. Everything that enters the signature is
// fixed (keys from the model seed, the change position, lock time 0 while
// the node downloads blocks), so the unsigned build, signed by the wallet,
// shows the weight the signed build had when it was refused.
TEST(SpendAssembly, ASignedBuildOneUnitOverTheWeightBoundIsRefused) {
    constexpr size_t SCRIPT_BYTES = 99905 - 27;
    const auto wallet = [] {
        auto w = std::make_unique<AssemblyWallet>();
        w->FundCanonical({10 * COIN});
        return w;
    };
    {
        const std::unique_ptr<AssemblyWallet> w = wallet();
        bilingual_str error;
        const std::optional<AssembledTx> unsigned_build =
            PayToLongScript(*w, SCRIPT_BYTES, error, false, 1);
        ASSERT_TRUE(unsigned_build) << error.m_original;
        CMutableTransaction signed_tx(*unsigned_build->transaction);
        {
            LOCK(w->wallet->cs_wallet);
            ASSERT_TRUE(w->wallet->SignWithWalletKeys(signed_tx));
        }
        EXPECT_EQ(TxWeight(CTransaction(signed_tx)), 400001);
    }
    {
        const std::unique_ptr<AssemblyWallet> w = wallet();
        bilingual_str error;
        EXPECT_FALSE(PayToLongScript(*w, SCRIPT_BYTES, error, true, 1));
        EXPECT_EQ(error.m_original, "Transaction too large");
    }
    // One script byte less weighs four units less, and passes.
    const std::unique_ptr<AssemblyWallet> w = wallet();
    bilingual_str error;
    const std::optional<AssembledTx> built = PayToLongScript(*w, SCRIPT_BYTES - 1, error, true, 1);
    ASSERT_TRUE(built) << error.m_original;
    EXPECT_EQ(TxWeight(*built->transaction), 399997);

    // A send, which signs only the build it keeps, holds its builds to the
    // same bound.
    for (const size_t script_bytes : {SCRIPT_BYTES, SCRIPT_BYTES - 1}) {
        SCOPED_TRACE(script_bytes);
        const std::unique_ptr<AssemblyWallet> sender = wallet();
        CoinControlSettings coin_control = AssemblyWallet::AtRate(1000);
        coin_control.change_dest = sender->NewDestination(OutputType::BECH32, true);
        CTransactionRef tx;
        CAmount fee = 0;
        int change_position = 1;
        bilingual_str send_error;
        FeeEstimateInfo fee_calc;
        const bool sent = sender->wallet->CreateTransactionBothWays(
            {PayTo(CScript::FromBytes(std::vector<unsigned char>(script_bytes, 0x51)), COIN)}, tx,
            fee, change_position, send_error, coin_control, fee_calc, true);
        if (script_bytes == SCRIPT_BYTES) {
            EXPECT_FALSE(sent);
            EXPECT_EQ(send_error.m_original, "Transaction too large");
        } else {
            ASSERT_TRUE(sent) << send_error.m_original;
            EXPECT_EQ(TxWeight(*tx), 399997);
        }
    }
}

TEST(SpendAssembly, MwebFeesAreKnown) {
    // MWEB to MWEB: two outputs and a kernel, 39 units, whatever the rate.
    for (CAmount rate : {CAmount{1000}, CAmount{RATE}, CAmount{250000}}) {
        SCOPED_TRACE(rate);
        AssemblyWallet w;
        w.FundMweb({3 * COIN});
        bilingual_str error;
        const std::optional<AssembledTx> built =
            w.Build({PayTo(w.Address(2), COIN)}, AssemblyWallet::AtRate(rate), error);
        ASSERT_TRUE(built) << error.m_original;
        EXPECT_EQ(built->fee, 3900);
        EXPECT_TRUE(built->transaction->IsMWEBOnly());
        EXPECT_EQ(built->transaction->m_mwebTx->GetKernels().at(0).GetFee(), 3900);
    }
    // A peg-out to 22 bytes: 31 bytes at 10 dlm/vB plus 22 units.
    AssemblyWallet w;
    w.FundMweb({3 * COIN});
    bilingual_str error;
    const CScript to = AssemblyWallet::ForeignScript();
    ASSERT_EQ(to.size(), 22u);
    const std::optional<AssembledTx> built =
        w.Build({PayTo(to, COIN)}, AssemblyWallet::AtRate(RATE), error);
    ASSERT_TRUE(built) << error.m_original;
    EXPECT_EQ(built->fee, 2510);
    const std::vector<PegOutCoin> pegouts =
        built->transaction->m_mwebTx->GetBody().CollectPegOuts();
    ASSERT_EQ(pegouts.size(), 1u);
    EXPECT_EQ(pegouts[0].GetAmount(), COIN);
}

// --- what a build leaves behind ----------------------------------------------

// A build stores no MWEB coin: the records come with the result and only a
// commit writes them; a default send, which builds twice, stores those of
// the build it keeps.
TEST(SpendAssembly, OnlyTheCommitStoresTheNewMwebCoins) {
    AssemblyWallet w;
    w.FundMweb({COIN, COIN, COIN});
    const size_t before = w.StoredCoinRecords();
    ASSERT_EQ(before, 3u);

    CTransactionRef tx;
    CAmount fee = 0;
    int change_position = -1;
    bilingual_str error;
    FeeEstimateInfo fee_calc;
    std::vector<mw::Coin> coins;
    w.wallet->m_max_partial_spend_fee = 1000000;
    ASSERT_TRUE(w.wallet->CreateTransactionBothWays(
        {PayTo(w.Address(2), COIN / 2)}, tx, fee, change_position, error, AssemblyWallet::AtRate(),
        fee_calc, true, &coins))
        << error.m_original;
    EXPECT_EQ(w.StoredCoinRecords(), before);
    ASSERT_EQ(coins.size(), 2u);

    // A refused build made its MWEB part before it was refused: still no
    // record.
    w.wallet->m_max_tx_fee = 1;
    bilingual_str refused;
    EXPECT_FALSE(w.Build({PayTo(w.Address(2), COIN / 2)}, AssemblyWallet::AtRate(), refused));
    EXPECT_EQ(w.StoredCoinRecords(), before);

    ASSERT_TRUE(w.wallet->CommitTransaction(tx, {}, {}, coins));
    EXPECT_EQ(w.StoredCoinRecords(), before + 2);
    // The change is the wallet's own coin, with its spend key.
    LOCK(w.wallet->cs_wallet);
    size_t spendable = 0;
    for (const mw::Coin& coin : coins) {
        mw::Coin stored;
        ASSERT_TRUE(w.wallet->m_mweb_wallet->FindCoin(coin.output_id, stored));
        if (stored.address_index == 0 && stored.spend_key) ++spendable;
    }
    EXPECT_EQ(spendable, 1u);
}

// A commit whose transaction record is refused (a full disk) writes none
// of its coins either and forgets them; once the record goes through, so
// do they.
TEST(SpendAssembly, ACommitWhoseRecordIsRefusedStoresNoCoin) {
    AssemblyWallet w;
    w.FundMweb({3 * COIN});
    const size_t before = w.StoredCoinRecords();
    bilingual_str error;
    const std::optional<AssembledTx> built =
        w.Build({PayTo(w.Address(2), COIN)}, AssemblyWallet::AtRate(), error);
    ASSERT_TRUE(built) << error.m_original;
    ASSERT_EQ(built->mweb_coins.size(), 2u);

    w.db->refuse_marker = std::string("\x02tx", 3);
    EXPECT_FALSE(w.wallet->CommitTransaction(built->transaction, {}, {}, built->mweb_coins));
    EXPECT_EQ(w.StoredCoinRecords(), before);
    {
        LOCK(w.wallet->cs_wallet);
        mw::Coin coin;
        for (const mw::Coin& made : built->mweb_coins) {
            EXPECT_FALSE(w.wallet->m_mweb_wallet->FindCoin(made.output_id, coin));
        }
        // Nor is the refused spend held in memory: its coins stay unspent.
        EXPECT_EQ(w.wallet->FindWalletTx(built->transaction->GetHash()), nullptr);
        for (const TxInputRef& input : built->transaction->ListInputRefs()) {
            EXPECT_FALSE(w.wallet->IsOutputSpent(input.SpentOutputRef()));
        }
    }

    w.db->refuse_marker.clear();
    EXPECT_TRUE(w.wallet->CommitTransaction(built->transaction, {}, {}, built->mweb_coins));
    EXPECT_EQ(w.StoredCoinRecords(), before + 2);
}

// A key pool that cannot store the keys it tops up with (a full disk)
// refuses the build with the key manager's text; it does not throw.
TEST(SpendAssembly, APoolThatCannotStoreItsKeysRefusesTheBuild) {
    AssemblyWallet w;
    w.FundCanonical({10 * COIN});
    w.db->refuse_marker = "keymeta";
    bilingual_str error;
    std::optional<AssembledTx> built;
    EXPECT_NO_THROW(built = w.Build({PayTo(AssemblyWallet::ForeignScript(), COIN)},
                                    AssemblyWallet::AtRate(), error));
    EXPECT_FALSE(built);
    EXPECT_EQ(error.m_original, "GenerateNewKey: AddKey failed");
    w.db->refuse_marker.clear();
    EXPECT_TRUE(
        w.Build({PayTo(AssemblyWallet::ForeignScript(), COIN)}, AssemblyWallet::AtRate(), error))
        << error.m_original;
}

TEST(SpendAssembly, ALockedWalletsMwebCoinsAskForAnUnlock) {
    AssemblyWallet w;
    w.FundMweb({3 * COIN});
    const StealthAddress to = w.Address(2);
    {
        // As a locked wallet holds them: no spend key.
        LOCK(w.wallet->cs_wallet);
        w.wallet->m_mweb_wallet->DropSpendKeys();
    }
    bilingual_str error;
    EXPECT_FALSE(w.Build({PayTo(to, COIN)}, AssemblyWallet::AtRate(), error, false));
    EXPECT_EQ(error.m_original,
              "Error: Please enter the wallet passphrase with walletpassphrase first.");
}

// The change key goes back to the pool after a refusal and leaves it after
// a success: a wallet whose first build was refused pays its change where a
// twin wallet's first build does, and its next build elsewhere. For each
// refusal that comes after the change key was taken.
TEST(SpendAssembly, TheChangeKeyReturnsAfterARefusalOnly) {
    const auto change_of = [](AssemblyWallet& w) {
        bilingual_str error;
        const std::optional<AssembledTx> built = w.Build(
            {PayTo(AssemblyWallet::ForeignScript(), COIN)}, AssemblyWallet::AtRate(), error);
        EXPECT_TRUE(built) << error.m_original;
        if (!built || built->change_position == -1) return CScript();
        return built->transaction->vout[built->change_position].scriptPubKey;
    };
    AssemblyWallet twin;
    twin.FundCanonical({10 * COIN});
    const CScript first_change = change_of(twin);
    ASSERT_FALSE(first_change.empty());

    const CScript foreign = AssemblyWallet::ForeignScript();
    struct Refusal {
        const char* text;
        // Sets the refusal up on the wallet and the refused build's
        // recipients and settings; `undo` puts the wallet back afterwards.
        std::function<void(AssemblyWallet&, std::vector<TxRecipient>&, CoinControlSettings&)> make;
        std::function<void(AssemblyWallet&)> undo;
    };
    const auto nothing = [](AssemblyWallet&) {};
    const std::vector<Refusal> refusals = {
        {"Insufficient funds",
         [&](AssemblyWallet&, std::vector<TxRecipient>& r, CoinControlSettings&) {
             r = {PayTo(foreign, 20 * COIN)};
         },
         nothing},
        {"Transaction amount too small",
         [&](AssemblyWallet&, std::vector<TxRecipient>& r, CoinControlSettings&) {
             r = {PayTo(foreign, 100)};
         },
         nothing},
        {"Transaction too large",
         [](AssemblyWallet&, std::vector<TxRecipient>& r, CoinControlSettings&) {
             r = {PayTo(CScript::FromBytes(std::vector<unsigned char>(100001, 0x51)), COIN)};
         },
         nothing},
        {"Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings&) {
             w.wallet->m_max_tx_fee = 1;
         },
         [](AssemblyWallet& w) { w.wallet->m_max_tx_fee = COIN; }},
        {"Transaction has too long of a mempool chain",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings&) {
             RejectLongChains(true);
             w.chain.within_package_limits = false;
         },
         [](AssemblyWallet& w) {
             RejectLongChains(false);
             w.chain.within_package_limits = true;
         }},
        {"Signing transaction failed",
         [](AssemblyWallet& w, std::vector<TxRecipient>&, CoinControlSettings& cc) {
             const CScript watched = WatchedForeignScript(w);
             const CWalletTx& coin = w.Fund({CTxOut(5 * COIN, watched)},
                                            ChainPosition::Confirmed(100, BlockHashAt(100), 0), 77);
             cc.allow_watch_only = true;
             cc.Select(COutPoint(coin.tx->GetHash(), 0));
         },
         nothing},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.text);
        AssemblyWallet w;
        w.FundCanonical({10 * COIN});
        std::vector<TxRecipient> recipients = {PayTo(foreign, COIN)};
        CoinControlSettings coin_control = AssemblyWallet::AtRate();
        refusal.make(w, recipients, coin_control);
        bilingual_str error;
        EXPECT_FALSE(w.Build(recipients, coin_control, error));
        EXPECT_EQ(error.m_original, refusal.text);
        refusal.undo(w);
        EXPECT_EQ(change_of(w), first_change);
        EXPECT_NE(change_of(w), first_change);
    }
}

}  // namespace
