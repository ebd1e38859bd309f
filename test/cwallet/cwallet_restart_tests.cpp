// A restart, in each file format: a wallet that followed the chain through
// coinbases, spends (confirmed and pending), labelled addresses of every
// type and an extension-block peg-in is closed with its node; both come up
// again in a new process over the same directories, and the wallet has the
// same records (positions, amounts, order), balances, address book and
// extension-block coins, and hands out the next address of each chain.
#include <cwallet/cwallet_node.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace cwallettest;

// Everything a restart must keep, one line per fact.
std::vector<std::string> Summary(ChainWallet& wallet) {
    // Facts are turned into text so that they can pass through a file to another process and be
    // compared there line by line.
    std::vector<std::string> lines;
    const WalletBalanceTotals balances = wallet.Balances();
    lines.push_back("balances " + std::to_string(balances.own_trusted) + " " +
                    std::to_string(balances.own_pending) + " " +
                    std::to_string(balances.own_immature));
    LOCK(wallet->cs_wallet);
    for (const auto& [id, wtx] : wallet->mapWallet) {
        // The depth, like the last block below, depends on the chain's tip, so two summaries agree
        // only if no block is mined between them.
        lines.push_back("record " + id.ToHex() + " status " +
                        std::to_string(static_cast<int>(wtx.m_confirm.status)) + " block " +
                        wtx.m_confirm.hashBlock.ToHex() + " height " +
                        std::to_string(wtx.m_confirm.block_height) + " index " +
                        std::to_string(wtx.m_confirm.index) + " depth " +
                        std::to_string(wtx.GetConfirmationDepth()) + " credit " +
                        std::to_string(wtx.GetCachedCredit(Ownership::SPENDABLE)) + " debit " +
                        std::to_string(wtx.GetCachedDebit(Ownership::SPENDABLE)) + " order " +
                        std::to_string(wtx.m_order_pos) + " received " +
                        std::to_string(wtx.m_time_received) + " from_me " +
                        std::to_string(wtx.m_from_me ? 1 : 0));
    }
    for (const auto& [dest, entry] : wallet->m_address_book) {
        lines.push_back("address " + DestinationToAddressText(dest) + " label " + entry.label +
                        " purpose " + entry.purpose);
    }
    for (const auto& [id, coin] : wallet->m_mweb_wallet->Coins()) {
        lines.push_back("coin " + id.Format() + " amount " + std::to_string(coin.amount));
    }
    lines.push_back("last block " + std::to_string(wallet->GetLastBlockHeight()) + " " +
                    wallet->GetLastBlockHash().ToHex());
    return lines;
}

// The last number of a key path ("m/0'/0'/7'" gives 7, "x/3" gives 3).
int LastIndex(const std::string& path) {
    // With no slash the check records a failure but the function goes on, so -1 is returned
    // instead of reading from a bad offset. Otherwise atoi starts just past the slash and stops at
    // the hardened mark.
    const size_t slash = path.rfind('/');
    EXPECT_NE(slash, std::string::npos) << path;
    return slash == std::string::npos ? -1 : std::atoi(path.c_str() + slash + 1);
}

// Takes cs_wallet itself. Gives an empty string when there is no legacy manager or no metadata for
// the address, which LastIndex then reports as a failure.
std::string KeyPathOf(ChainWallet& wallet, const CTxDestination& dest) {
    LOCK(wallet->cs_wallet);
    LegacyScriptPubKeyMan* legacy = wallet->GetLegacyKeyManager();
    if (legacy == nullptr) return "";
    const std::unique_ptr<KeyMetadataRecord> meta = legacy->MetadataFor(dest);
    return meta ? meta->hdKeypath : "";
}

// The order matters: BECH32 comes last, so the test mines to that address and takes its path as
// the latest index on the external chain.
constexpr OutputType TRANSPARENT_TYPES[] = {OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                            OutputType::BECH32};

class WalletRestart : public testing::TestWithParam<DatabaseFormatKind> {};

// The first child builds the wallet and writes down what it holds; the second knows only the
// directories and that file, so whatever matches there came from disk.
TEST_P(WalletRestart, RecordsBalancesAndNextAddressesSurviveARestart) {
    ScratchDir dir;
    const fs::path node_dir = dir.Path() / "node";
    const fs::path wallet_dir = dir.Path() / "wallet";
    const fs::path summary_file = dir.Path() / "summary.txt";

    RunInChild([&] {
        WalletNode on(node_dir, wallet_dir, GetParam());
        ASSERT_TRUE(on.Start());
        InProcessNode& node = on.node;
        ChainWallet& wallet = on.wallet();
        std::vector<CTxDestination> handed_out;
        for (OutputType type : TRANSPARENT_TYPES) {
            handed_out.push_back(wallet.NewAddress(type, "label " + OutputTypeName(type)));
        }
        const CTxDestination stealth = wallet.NewAddress(OutputType::MWEB, "stealth");

        // Pays the bech32 address, the last one handed out. The coinbases of blocks 1, 2 and 3
        // fund the three transactions below, each spending its own.
        MineTo(node, handed_out.back(), 101);
        wallet.Sync();
        ASSERT_TRUE(wallet->CommitTransaction(
            wallet.SignedSpend(
                {CoinbaseAt(node.Chain(), 1)},
                {ForeignOutput(COIN), OutputTo(wallet.NewChange(), 49 * COIN - 9000)}),
            {{"comment", "the first"}}, {}));
        // 330 blocks, to height 431, so that the peg-in below can go into block 432, the first
        // with the extension block active.
        MineElsewhere(node, MWEB_HEIGHT - 1 - 101);
        wallet.Sync();
        const PegIn pegin = MakePegInTo(std::get<StealthAddress>(stealth), 3 * COIN, 1000000);
        CMutableTransaction pegin_tx;
        // This coinbase belongs to the wallet, so the peg-in is a spend of its own that it must
        // sign, and it is built by hand to carry both the peg-in output and change.
        pegin_tx.vin.emplace_back(CoinbaseAt(node.Chain(), 2));
        pegin_tx.vout.emplace_back(pegin.pegged, PegInOutputScript(pegin.kernel_id));
        // The peg-in output carries 3 coins plus 1000000 units, 301000000 in all. The change is
        // 5000000000 - 301000000 - 100000 = 4698900000 units, which leaves 100000 as the canonical
        // fee.
        pegin_tx.vout.push_back(OutputTo(wallet.NewChange(), 50 * COIN - pegin.pegged - 100000));
        pegin_tx.m_mwebTx = pegin.mweb_tx;
        {
            LOCK(wallet->cs_wallet);
            ASSERT_TRUE(wallet->SignWithWalletKeys(pegin_tx));
        }
        ASSERT_TRUE(wallet->CommitTransaction(MakeTransactionRef(std::move(pegin_tx)), {}, {}));
        MineElsewhere(node, 1);
        wallet.Sync();
        // One left pending in the pool.
        const CTransactionRef pending = wallet.SignedSpend(
            {CoinbaseAt(node.Chain(), 3)},
            {ForeignOutput(2 * COIN), OutputTo(wallet.NewChange(), 48 * COIN - 9000)});
        // No block is mined after this, so the summary also covers an unconfirmed record.
        ASSERT_TRUE(wallet->CommitTransaction(pending, {}, {}));
        wallet.Sync();

        std::vector<std::string> summary = Summary(wallet);
        // The paths go last, in a fixed order: legacy, P2SH-segwit, bech32, stealth. The second
        // child relies on exactly four such lines at the end of the file.
        for (const CTxDestination& dest : handed_out) {
            summary.push_back("path " + KeyPathOf(wallet, dest));
        }
        summary.push_back("path " + KeyPathOf(wallet, stealth));
        std::ofstream out(summary_file);
        for (const std::string& line : summary) out << line << "\n";
    });

    RunInChild([&] {
        std::vector<std::string> before;
        {
            std::ifstream in(summary_file);
            for (std::string line; std::getline(in, line);) before.push_back(line);
        }
        // Also keeps the step back over four lines below within the vector when the file is short
        // or empty.
        ASSERT_GT(before.size(), 5u);
        WalletNode on(node_dir, wallet_dir, GetParam());
        // Must exist, so that a wallet missing from the directory fails here instead of being
        // replaced by a new one.
        ASSERT_TRUE(on.Start(/*wallet_must_exist=*/true));
        ChainWallet& wallet = on.wallet();
        wallet.Sync();
        // Taken before new addresses are asked for, so that these cannot add to what is compared.
        std::vector<std::string> after = Summary(wallet);
        // The four path lines are copied before the resize drops them; what is left of the list is
        // what Summary wrote in the first child.
        const std::vector<std::string> paths(before.end() - 4, before.end());
        before.resize(before.size() - 4);
        ExpectSameLines(after, before);

        // The next key of each chain: the transparent types share the
        // external chain, the stealth addresses count on their own.
        int next = LastIndex(paths[2].substr(5)) + 1;
        for (OutputType type : TRANSPARENT_TYPES) {
            const CTxDestination dest = wallet.NewAddress(type);
            // If the bech32 path ended in 5, the three types must now give 6, 7 and 8. An index
            // that repeats would mean an address handed out twice, and a gap would mean keys lost
            // over the restart.
            EXPECT_EQ(LastIndex(KeyPathOf(wallet, dest)), next++) << OutputTypeName(type);
        }
        const CTxDestination stealth = wallet.NewAddress(OutputType::MWEB);
        // substr(5) drops the "path " prefix; paths[3] is the stealth address's line.
        EXPECT_EQ(LastIndex(KeyPathOf(wallet, stealth)), LastIndex(paths[3].substr(5)) + 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Formats, WalletRestart, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
