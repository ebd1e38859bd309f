// The wallet's history records over real wallet transactions on a regtest
// node past the extension block's activation: which records each kind of
// transaction gives (payments, change, peg-ins, extension-block coins,
// peg-outs and the integrating transaction that pays them, coinbases,
// foreign inputs), their RPC entries, their states and sort keys.
#include <cwallet/cwallet_node.h>
#include <mw/models/tx/PegOutCoin.h>
#include <mw/mw_chain_util.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/txrecord.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace cwallettest;

// Each test runs its whole body inside RunInChild and calls StartPastMweb there, so m_miner is set
// in the child's copy of the fixture. The node and wallet are local to the body and go away before
// the scratch directory they live in.
class TxRecords : public testing::Test {
protected:
    ScratchDir m_dir;
    // Inside the child: a node and its wallet at the extension block's
    // activation height, the first 100 coinbases paying `m_miner`; null
    // when they did not start.
    std::unique_ptr<WalletNode> StartPastMweb() {
        // Node and wallet get sibling directories under one scratch directory. A single database
        // format is enough here, because the tests look at records and statuses rather than at
        // storage.
        auto both = std::make_unique<WalletNode>(m_dir.Path() / "node", m_dir.Path() / "wallet",
                                                 DatabaseFormatKind::FORMAT_SQLITE);
        // Null tells the caller to stop: both tests check the result with ASSERT_TRUE before they
        // dereference it.
        if (!both->Start()) return nullptr;
        m_miner = both->wallet().NewAddress();
        // Blocks 1 to 100 pay the wallet and the later ones pay elsewhere. The tests rely on this
        // split: they take heights 1 to 6 as coins of the wallet and heights 150 to 153 as coins
        // of somebody else.
        MineTo(both->node, m_miner, 100);
        // The first 100 blocks count towards the activation height, so only the difference is
        // mined and the tip ends at MWEB_HEIGHT.
        MineElsewhere(both->node, MWEB_HEIGHT - 100);
        // The wallet has to have processed these blocks before the tests sign spends of its
        // coinbases.
        both->wallet().Sync();
        return both;
    }
    // Empty until StartPastMweb has run. The coinbase case reads it as the address it expects in
    // the record.
    CTxDestination m_miner;
};

// The two fees differ, so a sum shows which of them went into it: a peg-in costs both, 1000000 +
// 100000 = 1100000, while a plain payment costs 100000.
constexpr CAmount MWEB_FEE = 1000000;
constexpr CAmount FEE = 100000;

// A record as one line: type, address, debit, credit, fee, component.
std::string Line(const TxRecord& record) {
    return TxRecord::TypeName(record.m_type) + " | " + record.m_address + " | " +
           std::to_string(record.m_debit) + " | " + std::to_string(record.m_credit) + " | " +
           std::to_string(record.m_fee) + " | " + record.FormatComponentIndex();
}
// Builds the expected text with the same field order and separators as the overload for a record.
// The two must change together, or equal records would compare as different. Debit and fee are
// passed with their sign, so a payment of 10 coins has the debit -10 * COIN.
std::string Line(const std::string& type, const std::string& address, CAmount debit, CAmount credit,
                 CAmount fee, const std::string& component) {
    return type + " | " + address + " | " + std::to_string(debit) + " | " + std::to_string(credit) +
           " | " + std::to_string(fee) + " | " + component;
}

std::string Text(const CTxDestination& dest) { return DestinationToAddressText(dest); }
// The script takes the same path to text whether or not it has an address, so a P2WSH script gives
// its address here.
std::string Text(const CScript& script) { return ScriptOrStealthToText(ScriptOrStealth(script)); }
std::string MwebOut(const mw::Hash& id) { return "MWEB Output (" + id.Format() + ")"; }

// Takes the wallet's lock itself and returns copies, so the caller can use the records after the
// lock is gone. An unknown id is a test failure as well as an empty list; without that, the cases
// that expect no records would also pass for a transaction the wallet does not hold.
std::vector<TxRecord> RecordsOf(ChainWallet& wallet, const uint256& id) {
    LOCK(wallet->cs_wallet);
    const CWalletTx* wtx = wallet->FindWalletTx(id);
    EXPECT_NE(wtx, nullptr) << id.ToHex();
    if (wtx == nullptr) return {};
    return TxRecordLister(wallet.get()).List(*wtx, Ownership::ALL);
}

std::vector<std::string> LinesOf(const std::vector<TxRecord>& records) {
    std::vector<std::string> lines;
    for (const TxRecord& record : records) lines.push_back(Line(record));
    return lines;
}

// A signed transaction of the wallet spending `inputs` into `outputs`, with
// the rest less `fee` back to new change.
CTransactionRef PayWithChange(ChainWallet& wallet, const std::vector<COutPoint>& inputs,
                              CAmount in_value, const std::vector<CTxOut>& outputs,
                              CAmount fee = FEE) {
    // The change goes last, so the payments keep the indexes 0, 1 and so on that the expected
    // components name. The caller gives the sum of the inputs as `in_value`: with 50 coins in and
    // payments of 10 and 5, the change is 50 - 15 - 0.001 = 34.999 coins.
    std::vector<CTxOut> all = outputs;
    CAmount out_value = 0;
    for (const CTxOut& out : outputs) out_value += out.nValue;
    all.push_back(OutputTo(wallet.NewChange(), in_value - out_value - fee));
    return wallet.SignedSpend(inputs, all);
}

// A transaction of the wallet spending the wallet's coinbase at `height`
// into the canonical side of `pegin` and change.
CTransactionRef PegInFromWallet(ChainWallet& wallet, InProcessNode& node, int height,
                                const PegIn& pegin, CTxDestination* change_out = nullptr) {
    CMutableTransaction tx;
    tx.vin.emplace_back(CoinbaseAt(node.Chain(), height));
    // Output 0 pays the pegged amount to a script made from the kernel's id, which ties the
    // transparent side to the extension-block transaction attached below.
    tx.vout.emplace_back(pegin.pegged, PegInOutputScript(pegin.kernel_id));
    const CTxDestination change = wallet.NewChange();
    // The caller needs this address when the record's text names the change, as it does for a
    // peg-in to the wallet itself.
    if (change_out != nullptr) *change_out = change;
    // The input is taken to be a full 50-coin coinbase. For a 10-coin output with a kernel fee of
    // 0.01, `pegged` is 10.01 and the change is 50 - 10.01 - 0.001 = 39.989 coins.
    tx.vout.push_back(OutputTo(change, 50 * COIN - pegin.pegged - FEE));
    tx.m_mwebTx = pegin.mweb_tx;
    LOCK(wallet->cs_wallet);
    EXPECT_TRUE(wallet->SignWithWalletKeys(tx));
    return MakeTransactionRef(std::move(tx));
}

// Peg-outs of `amounts` to `scripts` from a coin of somebody else's, mined
// in two blocks (the peg-in, then the peg-out); the peg-out's kernel id.
mw::Hash PegOutFromElsewhere(InProcessNode& node, ChainWallet& wallet, int funding_height,
                             const std::vector<std::pair<CScript, CAmount>>& pegouts) {
    // The factory's own keys hold the coin, so the wallet takes part only as the owner of the
    // peg-out scripts.
    mwtest::MwebTxFactory factory;
    CAmount total = 0;
    std::vector<PegOutCoin> coins;
    for (const auto& [script, amount] : pegouts) {
        total += amount;
        coins.emplace_back(amount, std::vector<uint8_t>(script.begin(), script.end()));
    }
    // The coin is larger than the peg-outs by one kernel fee, which the later spend uses up. For a
    // peg-out of 4 coins the coin is 4.01, and the peg-in below brings in 4.02 to pay its own
    // kernel fee too.
    const mwtest::BuiltMwebTx pegin =
        factory.PegIn({static_cast<uint64_t>(total + MWEB_FEE)}, MWEB_FEE);
    std::string error;
    EXPECT_TRUE(node.Chain().SubmitTransaction(
        PegInFromTrueOutput(pegin.tx, CoinbaseAt(node.Chain(), funding_height),
                            total + 2 * MWEB_FEE),
        0, false, error))
        << error;
    // The peg-in needs a block of its own, so that its coin is in the extension block before the
    // next transaction spends it.
    MineElsewhere(node, 1);
    // No extension-block outputs are given, so the coin must come out even: 4.01 coins in, 4
    // pegged out and 0.01 as the fee.
    const mwtest::BuiltMwebTx pegout = factory.Spend(pegin.coins, {}, MWEB_FEE, coins);
    // The transaction has no transparent inputs or outputs; its whole content is the
    // extension-block part.
    CMutableTransaction pegout_tx;
    pegout_tx.m_mwebTx = pegout.tx;
    EXPECT_TRUE(node.Chain().SubmitTransaction(MakeTransactionRef(pegout_tx), 0, false, error))
        << error;
    // The block mined here becomes the tip and holds the integrating transaction that pays these
    // peg-outs. Callers therefore ask TipHogEx for it before mining anything more.
    MineElsewhere(node, 1);
    wallet.Sync();
    // The kernel id is what the wallet can look the transaction up by, and what the record's
    // component shows with the peg-out's index.
    return pegout.tx->GetKernels().at(0).GetKernelID();
}

// Both lookups are dereferenced unchecked, which relies on the node having started and having a
// tip.
uint256 TipHash(InProcessNode& node) {
    return *node.Chain().HashAtHeight(*node.Chain().TipHeight());
}

// The integrating transaction of the tip block.
uint256 TipHogEx(InProcessNode& node) {
    // The integrating transaction is the last one of its block, so this works for a tip past the
    // extension block's activation; the flag check reports a block where that does not hold.
    CBlock block;
    EXPECT_TRUE(node.Chain().findBlock(TipHash(node), interfaces::FoundBlock().data(block)));
    EXPECT_TRUE(block.vtx.back()->m_isHogEx);
    return block.vtx.back()->GetHash();
}

// The first half builds one transaction of each kind, and the tables then compare their records.
// The steps after the tables change the wallet (a label, a removed transaction, an added record),
// so they have to stay behind the comparisons that expect the earlier state.
TEST_F(TxRecords, EachKindOfWalletTransactionGivesItsRecordsAndEntries) {
    RunInChild([&] {
        const std::unique_ptr<WalletNode> both = StartPastMweb();
        ASSERT_TRUE(both);
        InProcessNode& node = both->node;
        ChainWallet& wallet = both->wallet();
        const CTxDestination stealth_dest = wallet.NewAddress(OutputType::MWEB);
        // A reference into `stealth_dest`, which must stay alive and unchanged while it is used.
        const StealthAddress& stealth = std::get<StealthAddress>(stealth_dest);
        const std::string foreign_text = Text(ifacetest::TrueP2wshScript());

        // Two payments and change.
        const CTransactionRef payment =
            PayWithChange(wallet, {CoinbaseAt(node.Chain(), 1)}, 50 * COIN,
                          {ForeignOutput(10 * COIN), ForeignOutput(5 * COIN)});
        ASSERT_TRUE(wallet->CommitTransaction(payment, {}, {}));

        // A payment to a script without an address.
        CScript data_script;
        // The output has no value, so its record has a debit of 0 and the transaction fee is the
        // only amount in it.
        data_script << OP_RETURN;
        data_script.PushBytes(std::vector<uint8_t>{0xde, 0xad});
        const CTransactionRef data_payment = PayWithChange(wallet, {CoinbaseAt(node.Chain(), 2)},
                                                           50 * COIN, {CTxOut(0, data_script)});
        ASSERT_TRUE(wallet->CommitTransaction(data_payment, {}, {}));

        // A payment sharing its inputs with somebody else's coin.
        CMutableTransaction shared;
        shared.vin.emplace_back(CoinbaseAt(node.Chain(), 3));
        // A coinbase mined elsewhere, which adds 50 coins that are not the wallet's. The inputs
        // are 100 coins and the output 90, but the wallet can speak only for its own 50, so the
        // expected record is a net of -50 with no fee.
        shared.vin.emplace_back(CoinbaseAt(node.Chain(), 150));
        const CScript true_script = ifacetest::TrueWitnessScript();
        // This input needs no signature: the witness is just the script itself, which is true by
        // itself.
        shared.vin[1].witness.stack.emplace_back(true_script.begin(), true_script.end());
        shared.vout.push_back(ForeignOutput(90 * COIN));
        {
            // The wallet has a key for the first input only, so the answer for the whole
            // transaction is ignored; the second input already carries its witness.
            LOCK(wallet->cs_wallet);
            (void)wallet->SignWithWalletKeys(shared);
        }
        const CTransactionRef shared_ref = MakeTransactionRef(std::move(shared));
        ASSERT_TRUE(wallet->CommitTransaction(shared_ref, {}, {}));

        // A peg-in to the wallet's own stealth address: every output but the
        // peg-in, which funds its own kernel, is the wallet's.
        const PegIn own = MakePegInTo(stealth, 10 * COIN, MWEB_FEE);
        CTxDestination own_change;
        const CTransactionRef own_pegin = PegInFromWallet(wallet, node, 4, own, &own_change);
        ASSERT_TRUE(wallet->CommitTransaction(own_pegin, {}, {}));

        // A peg-in to somebody else's stealth address whose coin the wallet
        // never stored: its amount is unknown, and not a fee.
        mwtest::MwebTxFactory elsewhere;
        // The pegged amount is 3.01 coins, yet the record shows neither it nor a debit. Expected
        // is only the fee of 0.001 + 0.01 = 0.011 coins, and the address text comes from the "to"
        // value given at the commit below.
        const PegIn to_friend = MakePegInTo(elsewhere.GetWallet().address, 3 * COIN, MWEB_FEE);
        const CTransactionRef friend_pegin = PegInFromWallet(wallet, node, 5, to_friend);
        ASSERT_TRUE(wallet->CommitTransaction(friend_pegin, {{"to", "a friend"}}, {}));

        // A coin received while the wallet was closed: it meets the coin in
        // the extension block only.
        wallet.Sync();
        // Closed before the peg-in is submitted, so the wallet cannot see the transaction on its
        // way to a block. Its record then goes by the coin's output id instead of a transaction's
        // hash, which is how the cases below look it up.
        wallet.Close();
        const PegIn received = MakePegInTo(stealth, 7 * COIN, MWEB_FEE);
        std::string error;
        ASSERT_TRUE(node.Chain().SubmitTransaction(
            PegInFromTrueOutput(received.mweb_tx, CoinbaseAt(node.Chain(), 151), received.pegged),
            0, false, error))
            << error;
        MineElsewhere(node, 1);
        ASSERT_EQ(wallet.Open(/*must_exist=*/true), WalletLoadResult::Loaded);
        wallet.Sync();

        // The wallet pegs that coin out to two of its own scripts.
        const CScript first = DestinationToOutputScript(wallet.NewAddress());
        const CScript second = DestinationToOutputScript(wallet.NewAddress(OutputType::LEGACY));
        // The blind and the spend key start empty and are filled from the wallet's stored coin
        // below, so that the factory can spend a coin it did not make.
        mwtest::OwnedCoin owned{received.mweb_tx->GetOutputs().at(0), 7 * COIN, {}, {}};
        {
            LOCK(wallet->cs_wallet);
            mw::Coin coin;
            ASSERT_TRUE(wallet->FindMWEBCoin(received.output_id, coin));
            ASSERT_TRUE(coin.blind && coin.spend_key);
            // The stored blind is not handed over as it is: BlindSwitch derives the one for the
            // spend from it and the amount, so both must belong to the same coin.
            owned.blind = PedersenOps::BlindSwitch(*coin.blind, coin.amount);
            owned.spend_key = *coin.spend_key;
        }
        // The amounts use up the coin exactly: 2 + 4.99 pegged out and 0.01 as the fee make 7
        // coins. The expected record is one payment to itself with a debit of 7 and the fee not
        // shown apart.
        const mwtest::BuiltMwebTx self_pegout = elsewhere.Spend(
            {owned}, {}, MWEB_FEE,
            {PegOutCoin(2 * COIN, std::vector<uint8_t>(first.begin(), first.end())),
             PegOutCoin(5 * COIN - MWEB_FEE, std::vector<uint8_t>(second.begin(), second.end()))});
        CMutableTransaction self_pegout_tx;
        self_pegout_tx.m_mwebTx = self_pegout.tx;
        const CTransactionRef self_pegout_ref = MakeTransactionRef(std::move(self_pegout_tx));
        // Submitted straight to the node and not committed through the wallet, which learns of the
        // spend of its own coin from the node.
        ASSERT_TRUE(node.Chain().SubmitTransaction(self_pegout_ref, 0, false, error)) << error;
        MineElsewhere(node, 1);
        wallet.Sync();
        // Read now, while the block with these peg-outs is still the tip; the next step mines two
        // more.
        const uint256 self_hogex = TipHogEx(node);

        // Peg-outs to the wallet from somebody else's coin.
        const CScript third = DestinationToOutputScript(wallet.NewAddress());
        const mw::Hash foreign_kernel = PegOutFromElsewhere(node, wallet, 152, {{third, 4 * COIN}});
        const uint256 foreign_hogex = TipHogEx(node);
        uint256 foreign_pegout;
        {
            LOCK(wallet->cs_wallet);
            // PegOutFromElsewhere returns a kernel id, while the cases look records up by
            // transaction id, so the wallet's own entry gives the hash.
            const CWalletTx* wtx = wallet->FindTxByKernelId(foreign_kernel);
            ASSERT_NE(wtx, nullptr);
            foreign_pegout = wtx->GetHash();
        }

        // A transaction of somebody else's the wallet was handed.
        const CTransactionRef unrelated =
            ifacetest::SpendTrueOutputs({ifacetest::CoinbaseOutput(node.Chain(), 153)}, FEE);
        ASSERT_TRUE(wallet->AddToWallet(unrelated, std::nullopt, ChainPosition::Unconfirmed()));

        const std::string stealth_text = Text(stealth_dest);
        struct Case {
            const char* name;
            uint256 id;
            std::vector<std::string> lines;
        };
        // Debits and fees are negative and credits positive. Change gives no line of its own, as
        // in the payment of 10 and 5 coins with its third output. Where the expected list is
        // empty, RecordsOf still checks that the wallet holds the transaction.
        const std::vector<Case> cases = {
            {"a coinbase of the wallet",
             CoinbaseAt(node.Chain(), 6).hash,
             {Line("Generated", Text(m_miner), 0, 50 * COIN, 0, "0")}},
            {"payments with change: the fee on the first",
             payment->GetHash(),
             {Line("SendToAddress", foreign_text, -10 * COIN, 0, -FEE, "0"),
              Line("SendToAddress", foreign_text, -5 * COIN, 0, 0, "1")}},
            {"a script without an address shows as hex",
             data_payment->GetHash(),
             {Line("SendToAddress", BytesToHex(data_script), 0, 0, -FEE, "0")}},
            {"foreign inputs: one record of the net",
             shared_ref->GetHash(),
             {Line("Other", "", -50 * COIN, 0, 0, "")}},
            {"a peg-in to the wallet's own address is a payment to itself",
             own_pegin->GetHash(),
             {Line("SendToSelf", Text(own_change) + ", " + stealth_text, -(own.pegged + FEE),
                   10 * COIN, 0, "")}},
            {"a coin the wallet never stored: the kernel's and the transparent fee only",
             friend_pegin->GetHash(),
             {Line("SendToOther", "a friend", 0, 0, -(FEE + MWEB_FEE),
                   MwebOut(to_friend.output_id))}},
            {"a coin received in the extension block",
             MwebHashToUint256(received.output_id),
             {Line("RecvWithAddress", stealth_text, 0, 7 * COIN, 0, MwebOut(received.output_id))}},
            {"the wallet's own coin pegged out to itself",
             self_pegout_ref->GetHash(),
             {Line("SendToSelf", Text(first) + ", " + Text(second), -7 * COIN, 0, 0, "")}},
            {"the integrating transaction of the wallet's own peg-outs", self_hogex, {}},
            {"peg-outs from somebody else's coin",
             foreign_pegout,
             {Line("RecvWithAddress", Text(third), 0, 4 * COIN, 0,
                   "Pegout (" + foreign_kernel.Format() + ":0)")}},
            {"the integrating transaction of a held peg-out", foreign_hogex, {}},
            {"nothing of the wallet's", unrelated->GetHash(), {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ExpectSameLines(LinesOf(RecordsOf(wallet, c.id)), c.lines);
        }

        // The RPC entries of these records.
        struct Entry {
            const char* name;
            uint256 id;
            // An index into the list RecordsOf returns, since one transaction can give several
            // entries: the payment has one at 0 and another at 1.
            size_t record;
            // Compared as exact text, so the order of the keys and the eight decimals matter. The
            // entries for pure receipts have no "fee" and no "abandoned".
            std::string json;
        };
        // The net includes the fee: -10 - 0.001 = -10.001. For the peg-in to the wallet itself the
        // amount is the credit of 10 and the net is 10 - 10.011 = -0.011, although its fee field
        // is zero.
        const std::string amount_0 = "\"amount\":-10.00000000,\"net\":-10.00100000,";
        const std::vector<Entry> entries = {
            {"a payment carries the fee", payment->GetHash(), 0,
             "{\"type\":\"SendToAddress\"," + amount_0 + "\"address\":\"" + foreign_text +
                 "\",\"vout\":0,\"fee\":0.00100000,\"abandoned\":false}"},
            {"the next payment of the transaction has a zero fee", payment->GetHash(), 1,
             "{\"type\":\"SendToAddress\",\"amount\":-5.00000000,\"net\":-5.00000000,"
             "\"address\":\"" +
                 foreign_text + "\",\"vout\":1,\"fee\":0.00000000,\"abandoned\":false}"},
            {"a received coin: no fee, its label and its output id",
             MwebHashToUint256(received.output_id), 0,
             "{\"type\":\"RecvWithAddress\",\"amount\":7.00000000,\"net\":7.00000000,"
             "\"label\":\"\",\"address\":\"" +
                 stealth_text + "\",\"mweb_out\":\"" + received.output_id.Format() + "\"}"},
            {"a payment to itself to several addresses has no label", own_pegin->GetHash(), 0,
             "{\"type\":\"SendToSelf\",\"amount\":10.00000000,\"net\":-0.01100000,"
             "\"address\":\"" +
                 Text(own_change) + ", " + stealth_text +
                 "\",\"fee\":0.00000000,\"abandoned\":false}"},
            {"no address and no component", shared_ref->GetHash(), 0,
             "{\"type\":\"Other\",\"amount\":-50.00000000,\"net\":-50.00000000,"
             "\"fee\":0.00000000,\"abandoned\":false}"},
            {"a peg-out", foreign_pegout, 0,
             "{\"type\":\"RecvWithAddress\",\"amount\":4.00000000,\"net\":4.00000000,"
             "\"label\":\"\",\"address\":\"" +
                 Text(third) + "\",\"pegout\":\"" + foreign_kernel.Format() + ":0\"}"},
        };
        for (const Entry& e : entries) {
            SCOPED_TRACE(e.name);
            const std::vector<TxRecord> records = RecordsOf(wallet, e.id);
            // Stops before the index below could run past the end of a list that came out too
            // short.
            ASSERT_LT(e.record, records.size());
            LOCK(wallet->cs_wallet);
            EXPECT_EQ(DescribeWalletTxRecordsForRpc(records[e.record]).write(), e.json);
        }

        // Filters: a label keeps only credits whose address carries it
        // (none: the empty label); a minimum depth drops only credits.
        {
            LOCK(wallet->cs_wallet);
            // The lister is used for the rest of this block under the one lock, which also keeps
            // the two references into the wallet's transactions valid.
            const TxRecordLister lister(wallet.get());
            const CWalletTx& coin_wtx =
                *wallet->FindWalletTx(MwebHashToUint256(received.output_id));
            const CWalletTx& payment_wtx = *wallet->FindWalletTx(payment->GetHash());
            EXPECT_EQ(lister.List(coin_wtx, Ownership::ALL, std::nullopt, "").size(), 1u);
            EXPECT_EQ(lister.List(coin_wtx, Ownership::ALL, std::nullopt, "salary").size(), 0u);
            EXPECT_EQ(lister.List(payment_wtx, Ownership::ALL, std::nullopt, "").size(), 0u);
            // The coin's block has three more on top, one from the wallet's own peg-out and two
            // from the foreign one. Its depth of 4 passes a minimum of 1 and fails one of 1000.
            EXPECT_EQ(lister.List(coin_wtx, Ownership::ALL, 1).size(), 1u);
            EXPECT_EQ(lister.List(coin_wtx, Ownership::ALL, 1000).size(), 0u);
            EXPECT_EQ(lister.List(payment_wtx, Ownership::ALL, 1000).size(), 2u);
            // The same lister gives the opposite answers after this call, so the label is looked
            // up at each listing and not kept from an earlier one.
            ASSERT_TRUE(wallet->SetAddressBookEntry(stealth_dest, "salary", "receive"));
            EXPECT_EQ(lister.List(coin_wtx, Ownership::ALL, std::nullopt, "salary").size(), 1u);
            EXPECT_EQ(lister.List(coin_wtx, Ownership::ALL, std::nullopt, "").size(), 0u);
            // Every transaction of the wallet, in the map's order.
            std::vector<std::string> expected;
            for (const auto& [id, wtx] : wallet->mapWallet) {
                for (const TxRecord& record : lister.List(wtx, Ownership::ALL)) {
                    expected.push_back(Line(record));
                }
            }
            ExpectSameLines(LinesOf(lister.ListAll(Ownership::ALL)), expected);
        }

        // Without the pegging-out transaction the integrating transaction
        // shows what it pays.
        std::vector<uint256> remove = {foreign_pegout}, removed;
        // With the pegging-out transaction gone, the integrating transaction's output 1 becomes
        // the receipt. While both were held it gave no records, which keeps the same 4 coins from
        // being listed twice.
        ASSERT_EQ(WITH_LOCK(wallet->cs_wallet, wallet->RemoveSelectedTxs(remove, removed)),
                  WalletLoadResult::Loaded);
        ExpectSameLines(LinesOf(RecordsOf(wallet, foreign_hogex)),
                        {Line("RecvWithAddress", Text(third), 0, 4 * COIN, 0, "1")});

        // An extension-block record that only spends a coin of the wallet.
        const CWalletTx* spent_only = wallet->AddToWallet(MakeEmptyTransactionRef(),
                                                          MwebTxInfo::FromSpentInput(own.output_id),
                                                          ChainPosition::Unconfirmed());
        ASSERT_NE(spent_only, nullptr);
        const uint256 spent_only_id = MwebHashToUint256(SpentInputRecordId(own.output_id));
        EXPECT_EQ(spent_only->GetHash(), spent_only_id);
        ExpectSameLines(LinesOf(RecordsOf(wallet, spent_only_id)),
                        {Line("SendToSelf", "", -10 * COIN, 0, 0, "")});

        // Texts and ids of the records of extension-block-only transactions.
        const std::vector<TxRecord> coin_records =
            RecordsOf(wallet, MwebHashToUint256(received.output_id));
        ASSERT_EQ(coin_records.size(), 1u);
        const std::vector<TxRecord> spent_records = RecordsOf(wallet, spent_only_id);
        ASSERT_EQ(spent_records.size(), 1u);
        // Fetched before the block below takes the wallet's lock, as RecordsOf does its own
        // locking.
        const TxRecord payment_record = RecordsOf(wallet, payment->GetHash()).at(0);
        {
            LOCK(wallet->cs_wallet);
            EXPECT_EQ(RecordTxHash(*wallet, coin_records[0]),
                      MwebHashToUint256(received.output_id));
            // The amount is in the smallest unit: 7 coins are 700000000. Records without a real
            // transaction are described by their coin or input, while the payment further down
            // gives the transaction's full text.
            EXPECT_EQ(DescribeRecordTransaction(*wallet, coin_records[0]),
                      "MWEB Output(ID=" + received.output_id.Format() + ", amount=700000000)");
            EXPECT_EQ(DescribeRecordTransaction(*wallet, spent_records[0]),
                      "MWEB Input(ID=" + own.output_id.Format() + ")\n");
            EXPECT_EQ(DescribeRecordTransaction(*wallet, payment_record), payment->ToString());
        }
        // A copy keeps its own component index.
        std::optional<TxRecord> copy = coin_records[0];
        const TxRecord original = *copy;
        // Destroys the record that was copied from. If the copy's component index still pointed
        // into it, formatting the index would read a dead object.
        copy.reset();
        EXPECT_EQ(original.FormatComponentIndex(), MwebOut(received.output_id));
        // A plain number is formatted without looking for such an output; the transaction named
        // here is empty.
        EXPECT_EQ(TxRecord(wallet.get(), spent_only->GetHash(), ComponentIndex(int32_t{7}))
                      .FormatComponentIndex(),
                  "7");
    });
}

// The record of `output` (an outpoint of `id`) or of the whole transaction.
TxRecord RecordFor(ChainWallet& wallet, const uint256& id, std::optional<uint32_t> vout) {
    // Makes a record directly, without the lister, so no type is worked out for it and a test that
    // needs one sets it. The id must belong to a transaction already in the wallet, and `vout` to
    // one of its outputs.
    LOCK(wallet->cs_wallet);
    const CWalletTx* wtx = wallet->FindWalletTx(id);
    EXPECT_NE(wtx, nullptr) << id.ToHex();
    if (!vout) return TxRecord(wallet.get(), id);
    return TxRecord(wallet.get(), id, wtx->tx->OutputAt(*vout));
}

// `matures_in` is compared only when it has a value; leave it empty for states where maturity
// plays no part. A depth below zero stands for a conflict, as in the last check of the second
// test.
struct Expected {
    TxRecordState state;
    int64_t depth;
    std::optional<int32_t> matures_in;
};

void ExpectStatus(TxRecord& record, const uint256& tip, const Expected& expected) {
    // Forces the update, so a status can be checked again at an unchanged tip, for instance after
    // only the clock or the abandoned flag has changed.
    record.m_status.needs_update = true;
    EXPECT_TRUE(record.UpdateStatusIfNeeded(tip));
    EXPECT_EQ(record.m_status.state, expected.state);
    EXPECT_EQ(record.m_status.depth, expected.depth);
    if (expected.matures_in) {
        EXPECT_EQ(record.m_status.matures_in, *expected.matures_in);
    }
}

std::string ReceiveTime(ChainWallet& wallet, const uint256& id) {
    LOCK(wallet->cs_wallet);
    // Ten digits padded with zeros, as in the sort key. The fixed width is what makes comparing
    // the keys as text agree with comparing the numbers.
    return StringFormat("%010u", wallet->FindWalletTx(id)->m_time_received);
}

// The steps share one chain, and the expected depths add up over all blocks mined so far, so an
// extra block anywhere shifts the later numbers. A sort key reads height, coinbase flag, time
// received and output index.
TEST_F(TxRecords, StatusesAndSortKeysFollowTheChain) {
    RunInChild([&] {
        const std::unique_ptr<WalletNode> both = StartPastMweb();
        ASSERT_TRUE(both);
        InProcessNode& node = both->node;
        ChainWallet& wallet = both->wallet();

        // An integrating transaction paying the wallet, one block deep
        // below the next.
        const CScript pegout_script = DestinationToOutputScript(wallet.NewAddress());
        PegOutFromElsewhere(node, wallet, 150, {{pegout_script, 4 * COIN}});
        const uint256 hogex = TipHogEx(node);
        MineElsewhere(node, 1);
        wallet.Sync();
        // Output 1 is the one that pays the peg-out. The peg-out matures at depth 6: with one
        // block on top the depth is 2, which leaves 4.
        TxRecord hogex_record = RecordFor(wallet, hogex, 1);
        ExpectStatus(hogex_record, TipHash(node), {TxRecordState::Immature, 2, 4});
        EXPECT_FALSE(hogex_record.m_status.counts_for_balance);

        // Pending: a payment to output 1, a payment to itself, and one that
        // is not final for another 10 blocks and never broadcast.
        const CTransactionRef payment = wallet.SignedSpend(
            {CoinbaseAt(node.Chain(), 1)},
            {OutputTo(wallet.NewChange(), 40 * COIN - FEE), ForeignOutput(10 * COIN)});
        ASSERT_TRUE(wallet->CommitTransaction(payment, {}, {}));
        const CTransactionRef self = wallet.SignedSpend(
            {CoinbaseAt(node.Chain(), 2)}, {OutputTo(wallet.NewAddress(), 50 * COIN - FEE)});
        ASSERT_TRUE(wallet->CommitTransaction(self, {}, {}));
        // Used again for the lock time, for the wallet's last block and for the next block's
        // height, so no block may be mined before that one.
        const int tip_height = *node.Chain().TipHeight();
        CMutableTransaction later;
        later.vin.emplace_back(CoinbaseAt(node.Chain(), 3));
        // Any value below the maximum makes the lock time count; with 0xffffffff in its only input
        // the transaction would be final at once.
        later.vin[0].nSequence = 0xfffffffe;
        later.vout.push_back(ForeignOutput(50 * COIN - FEE));
        later.nLockTime = static_cast<uint32_t>(tip_height + 10);
        {
            LOCK(wallet->cs_wallet);
            ASSERT_TRUE(wallet->SignWithWalletKeys(later));
        }
        const CTransactionRef later_ref = MakeTransactionRef(std::move(later));
        // Off only for this commit: a node does not accept a transaction that is not yet final,
        // and the test needs the wallet to hold it as pending.
        wallet->m_broadcast_enabled = false;
        ASSERT_TRUE(wallet->CommitTransaction(later_ref, {}, {}));
        wallet->m_broadcast_enabled = true;
        wallet.Sync();

        uint256 tip = TipHash(node);
        TxRecord payment_record = RecordFor(wallet, payment->GetHash(), 1);
        TxRecord self_record = RecordFor(wallet, self->GetHash(), std::nullopt);
        EXPECT_TRUE(payment_record.UpdateStatusIfNeeded(tip));
        EXPECT_FALSE(payment_record.UpdateStatusIfNeeded(tip)) << "the same tip again";
        // 2147483647, the largest 32-bit signed height, stands in for the missing block, so
        // pending records sort above mined ones.
        EXPECT_EQ(payment_record.m_status.sort_key,
                  "2147483647-0-" + ReceiveTime(wallet, payment->GetHash()) + "-0001");
        EXPECT_EQ(payment_record.m_status.state, TxRecordState::Unconfirmed);
        EXPECT_TRUE(payment_record.m_status.counts_for_balance);
        payment_record.m_status.needs_update = true;
        EXPECT_TRUE(payment_record.UpdateStatusIfNeeded(tip)) << "asked to update";
        EXPECT_TRUE(self_record.UpdateStatusIfNeeded(tip));
        EXPECT_EQ(self_record.m_status.sort_key,
                  "2147483647-0-" + ReceiveTime(wallet, self->GetHash()) + "-0000");

        // A wallet whose last block the chain does not know: the status
        // stays as it was and is asked for again.
        const TxRecordStatus before = payment_record.m_status;
        // The height stays the same and only the hash is one the chain lacks, so the failure comes
        // from the hash. The right hash is put back below before the update that must succeed.
        wallet->SetLastBlockProcessed(tip_height, uint256S("0f"));
        payment_record.m_status.needs_update = true;
        EXPECT_FALSE(payment_record.UpdateStatusIfNeeded(tip));
        EXPECT_EQ(payment_record.m_status.sort_key, before.sort_key);
        EXPECT_EQ(payment_record.m_status.state, before.state);
        EXPECT_TRUE(payment_record.m_status.needs_update);
        wallet->SetLastBlockProcessed(tip_height, tip);
        EXPECT_TRUE(payment_record.UpdateStatusIfNeeded(tip));
        EXPECT_FALSE(payment_record.m_status.needs_update);

        // While another thread holds the wallet's lock nothing is done and
        // nothing waited for.
        {
            // `held` makes sure the other thread really has the lock before the update is tried;
            // `release` keeps it there until the checks are done. It must be set before the join,
            // or both threads would wait for ever.
            std::promise<void> held, release;
            std::thread holder([&] {
                LOCK(wallet->cs_wallet);
                held.set_value();
                release.get_future().wait();
            });
            held.get_future().wait();
            payment_record.m_status.needs_update = true;
            EXPECT_FALSE(payment_record.UpdateStatusIfNeeded(tip));
            EXPECT_TRUE(payment_record.m_status.needs_update);
            release.set_value();
            holder.join();
            EXPECT_TRUE(payment_record.UpdateStatusIfNeeded(tip));
        }

        // Not final: open while the wallet's last block is recent.
        int64_t block_time = 0;
        ASSERT_TRUE(node.Chain().findBlock(tip, interfaces::FoundBlock().time(block_time)));
        TxRecord later_record = RecordFor(wallet, later_ref->GetHash(), 0);
        // Exactly the maximum age still counts as recent and gives an open state with 10 blocks to
        // go. One second more, below, and the same transaction shows as unconfirmed.
        SetMockTimeSeconds(block_time + TxRecord::MAX_TIP_AGE_FOR_FINALITY);
        ExpectStatus(later_record, tip, {TxRecordState::OpenForBlocks, 0, std::nullopt});
        EXPECT_EQ(later_record.m_status.open_for, 10);
        SetMockTimeSeconds(block_time + TxRecord::MAX_TIP_AGE_FOR_FINALITY + 1);
        ExpectStatus(later_record, tip, {TxRecordState::Unconfirmed, 0, std::nullopt});
        ASSERT_TRUE(wallet->AbandonWalletTx(later_ref->GetHash()));
        ExpectStatus(later_record, tip, {TxRecordState::Abandoned, 0, std::nullopt});
        SetMockTimeSeconds(0);

        // Mined with a coinbase of the wallet's.
        const int mined_height = tip_height + 1;
        // This block takes in the pending payment and pays its coinbase to the wallet, so both
        // records get the same height and the coinbase flag alone decides their order.
        MineTo(node, wallet.NewAddress(), 1);
        wallet.Sync();
        const uint256 coinbase = CoinbaseAt(node.Chain(), mined_height).hash;
        TxRecord coinbase_record = RecordFor(wallet, coinbase, 0);
        // RecordFor does not set a type, so the record is marked as mined by hand.
        coinbase_record.m_type = TxRecordType::Generated;
        ExpectStatus(payment_record, TipHash(node), {TxRecordState::Confirming, 1, std::nullopt});
        const std::string height_text = StringFormat("%010d", mined_height);
        EXPECT_EQ(payment_record.m_status.sort_key,
                  height_text + "-0-" + ReceiveTime(wallet, payment->GetHash()) + "-0001");
        // Depth and remaining blocks add up to 101 until a coinbase is mature: 1 and 100 here, 50
        // and 51 further down, then 101 and 0.
        ExpectStatus(coinbase_record, TipHash(node), {TxRecordState::Immature, 1, 100});
        EXPECT_EQ(coinbase_record.m_status.sort_key,
                  height_text + "-1-" + ReceiveTime(wallet, coinbase) + "-0000");
        // Descending: the block's coinbase first, then the payment.
        EXPECT_GT(coinbase_record.m_status.sort_key, payment_record.m_status.sort_key);
        // `self_record` is deliberately not updated after the block, so it still has its pending
        // key, which begins with 2147483647.
        EXPECT_GT(self_record.m_status.sort_key, coinbase_record.m_status.sort_key);

        // Four blocks bring the payment to depth 5, the last one that is still confirming; one
        // more makes it 6 and confirmed.
        MineElsewhere(node, 4);
        wallet.Sync();
        ExpectStatus(payment_record, TipHash(node), {TxRecordState::Confirming, 5, std::nullopt});
        MineElsewhere(node, 1);
        wallet.Sync();
        ExpectStatus(payment_record, TipHash(node), {TxRecordState::Confirmed, 6, std::nullopt});
        // The depth was 2 and six blocks have followed, 1 + 4 + 1, which makes 8. That is past the
        // 6 it needed, so nothing is left to mature and it counts for the balance.
        ExpectStatus(hogex_record, TipHash(node), {TxRecordState::Confirmed, 8, 0});
        EXPECT_TRUE(hogex_record.m_status.counts_for_balance);

        // The coinbase was at depth 6, so 44 blocks take it to 50. The 51 after the check take it
        // to 101, the first depth at which it counts.
        MineElsewhere(node, 44);
        wallet.Sync();
        ExpectStatus(coinbase_record, TipHash(node), {TxRecordState::Immature, 50, 51});
        EXPECT_FALSE(coinbase_record.m_status.counts_for_balance);
        MineElsewhere(node, 51);
        wallet.Sync();
        ExpectStatus(coinbase_record, TipHash(node), {TxRecordState::Confirmed, 101, 0});
        EXPECT_TRUE(coinbase_record.m_status.counts_for_balance);

        // A spend never broadcast whose coin a mined block spends
        // elsewhere.
        const CTransactionRef pending = wallet.SignedSpend(
            {CoinbaseAt(node.Chain(), 4)}, {OutputTo(wallet.NewAddress(), 50 * COIN - FEE)});
        // If the node had this spend in its pool, it would refuse the second spend of the same
        // coin below. Broadcasting is switched back on right after the commit.
        wallet->m_broadcast_enabled = false;
        ASSERT_TRUE(wallet->CommitTransaction(pending, {}, {}));
        wallet->m_broadcast_enabled = true;
        const CTransactionRef double_spend =
            wallet.SignedSpend({CoinbaseAt(node.Chain(), 4)}, {ForeignOutput(50 * COIN - 2 * FEE)});
        std::string error;
        // Goes to the node directly, so it is mined in the next block while the wallet still holds
        // the pending spend.
        ASSERT_TRUE(node.Chain().SubmitTransaction(double_spend, 0, false, error)) << error;
        MineElsewhere(node, 1);
        wallet.Sync();
        TxRecord conflicted = RecordFor(wallet, pending->GetHash(), 0);
        // The depth is that of the conflicting block with its sign turned: the block is the tip,
        // one deep, so -1.
        ExpectStatus(conflicted, TipHash(node), {TxRecordState::Conflicted, -1, std::nullopt});
        EXPECT_FALSE(conflicted.m_status.counts_for_balance);
    });
}

}  // namespace
