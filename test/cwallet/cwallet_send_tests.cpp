// Sends a wallet builds itself on a real regtest node past the extension
// block's activation, with a wallet of each file format: a peg-in to its
// own stealth address, a payment from MWEB coins to MWEB, and a peg-out to
// its own script, each through the default two-way build and the commit,
// accepted by the node and mined; the peg-out's integrating output matures
// at 6. The MWEB coin records appear only with the committed transaction,
// in memory and in the file as the format's own tool reads it; and a
// locked wallet's build that picks MWEB coins asks for an unlock.
#include <cwallet/cwallet_node.h>
#include <lib/child_process.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/txassembler.h>
#include <wallet/wallet_test_util.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace cwallettest;

constexpr CAmount RATE = 10000;

struct Sent {
    CTransactionRef tx;
    std::vector<mw::Coin> coins;
};

// The default send's build: two builds, the one kept in `sent` with its
// coins, or the refusal in `error`.
bool BuildSend(ChainWallet& wallet, const ScriptOrStealth& to, CAmount amount, Sent& sent,
               bilingual_str& error) {
    CoinControlSettings coin_control;
    coin_control.fee_rate = FeeRate(RATE);
    CAmount fee = 0;
    int change_position = -1;
    FeeEstimateInfo fee_calc;
    return wallet->CreateTransactionBothWays({TxRecipient{to, amount, false}}, sent.tx, fee,
                                             change_position, error, coin_control, fee_calc, true,
                                             &sent.coins);
}

Sent SendTo(ChainWallet& wallet, const ScriptOrStealth& to, CAmount amount) {
    Sent sent;
    bilingual_str error;
    EXPECT_TRUE(BuildSend(wallet, to, amount, sent, error)) << error.m_original;
    return sent;
}

// An output id as it follows the record name in a coin record's key.
std::string HexOfId(const mw::Hash& id) {
    CDataStream key = MakeRecordStream();
    key << id;
    return BytesToHex(std::vector<unsigned char>(key.begin(), key.end()));
}

size_t CoinRecords(ChainWallet& wallet) {
    LOCK(wallet->cs_wallet);
    return wallet->m_mweb_wallet->Coins().size();
}

StealthAddress AddressAt(ChainWallet& wallet, uint32_t index) {
    StealthAddress address;
    EXPECT_TRUE(wallet->m_mweb_wallet->GetStealthAddress(index, address));
    return address;
}

// The output ids (hex) of the wallet's MWEB coins in memory.
std::set<std::string> CoinIds(ChainWallet& wallet) {
    std::set<std::string> ids;
    LOCK(wallet->cs_wallet);
    for (const auto& [id, coin] : wallet->m_mweb_wallet->Coins()) ids.insert(HexOfId(id));
    return ids;
}

// The output ids (hex) of the "mweb_coin" records of the closed wallet file
// in `dir`, as the format's own tool lists the keys: db5.3_dump or the
// sqlite3 shell.
std::set<std::string> CoinIdsInFile(const fs::path& dir, DatabaseFormatKind format) {
    const std::string file = fs::PathToString(dir / "wallet.dat");
    const bool bdb = format == DatabaseFormatKind::FORMAT_BDB;
    testlib::ChildProcess tool(bdb ? std::vector<std::string>{TARNVALE_DB_DUMP, file}
                                   : std::vector<std::string>{TARNVALE_SQLITE3, "-readonly", file,
                                                              "SELECT lower(hex(key)) FROM main"});
    CDataStream name = MakeRecordStream();
    name << DBKeys::MWEB_COIN;
    const std::string prefix = BytesToHex(std::vector<unsigned char>(name.begin(), name.end()));
    std::set<std::string> ids;
    // db5.3_dump writes a header, then keys and values on alternate lines,
    // each after one space.
    bool in_data = !bdb, at_key = true;
    std::string line;
    while (tool.ReadLine(line)) {
        if (bdb && !in_data) {
            in_data = line == "HEADER=END";
            continue;
        }
        if (bdb && line == "DATA=END") {
            in_data = false;
            at_key = true;
            continue;
        }
        const std::string key = bdb ? line.substr(1) : line;
        if (at_key && key.compare(0, prefix.size(), prefix) == 0) {
            ids.insert(key.substr(prefix.size()));
        }
        if (bdb) at_key = !at_key;
    }
    const int status = tool.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reading " << file;
    return ids;
}

// Each test runs with a wallet of each file format.
class WalletSends : public testing::TestWithParam<DatabaseFormatKind> {
protected:
    // `body` in a child, with a wallet (in `wallet_dir`, by default in the
    // scratch directory) on a started node five blocks past the extension
    // block's activation, a mature coinbase of its own.
    void OnNodePastActivation(const std::function<void(InProcessNode&, WalletNode&)>& body,
                              const fs::path& wallet_dir = {}) {
        RunInChild([&] {
            WalletNode on(m_dir.Path() / "node",
                          wallet_dir.empty() ? m_dir.Path() / "wallet" : wallet_dir, GetParam());
            ASSERT_TRUE(on.Start());
            MineTo(on.node, on.wallet().NewAddress(), 101);
            MineElsewhere(on.node, MWEB_HEIGHT + 5 - 101);
            on.wallet().Sync();
            body(on.node, on);
        });
    }

    ScratchDir m_dir;
};

TEST_P(WalletSends, PegInMwebToMwebAndPegOutAreAcceptedAndMined) {
    OnNodePastActivation([&](InProcessNode& node, WalletNode& on) {
        ChainWallet& wallet = on.wallet();
        // Peg-in: the placeholder output carries the kernel id and amount.
        const size_t coins_before = CoinRecords(wallet);
        const Sent pegin = SendTo(wallet, AddressAt(wallet, 1), 10 * COIN);
        ASSERT_TRUE(pegin.tx && pegin.tx->m_mwebTx);
        EXPECT_EQ(CoinRecords(wallet), coins_before) << "a build stored coins";
        const std::vector<PegInCoin> pegins = pegin.tx->m_mwebTx->GetBody().CollectPegIns();
        ASSERT_EQ(pegins.size(), 1u);
        bool pegin_output = false;
        for (const CTxOut& output : pegin.tx->vout) {
            if (output.scriptPubKey == PegInOutputScript(pegins[0].GetKernelID())) {
                pegin_output = output.nValue == pegins[0].GetAmount();
            }
        }
        EXPECT_TRUE(pegin_output);
        ASSERT_TRUE(wallet->CommitTransaction(pegin.tx, {}, {}, pegin.coins));
        EXPECT_EQ(CoinRecords(wallet), coins_before + pegin.coins.size());
        wallet.Sync();
        ASSERT_TRUE(InNodeMempool(node, pegin.tx->GetHash()));
        MineElsewhere(node, 1);
        wallet.Sync();
        EXPECT_EQ(wallet.DepthOf(pegin.tx->GetHash()), 1);

        // MWEB to MWEB from the new coins.
        const Sent inside = SendTo(wallet, AddressAt(wallet, 2), 3 * COIN);
        ASSERT_TRUE(inside.tx && inside.tx->IsMWEBOnly());
        ASSERT_TRUE(wallet->CommitTransaction(inside.tx, {}, {}, inside.coins));
        wallet.Sync();
        ASSERT_TRUE(InNodeMempool(node, inside.tx->GetHash()));
        MineElsewhere(node, 1);
        wallet.Sync();
        EXPECT_EQ(wallet.DepthOf(inside.tx->GetHash()), 1);

        // Peg-out to the wallet's own script: the integrating transaction
        // pays it, immature until its sixth confirmation.
        {
            LOCK(wallet->cs_wallet);
            // Only MWEB coins remain to pay it.
            for (const auto& [id, wtx] : wallet->mapWallet) {
                for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
                    wallet->LockOutput(COutPoint(wtx.tx->GetHash(), i));
                }
            }
        }
        const CScript own_script = DestinationToOutputScript(wallet.NewAddress());
        const Sent pegout = SendTo(wallet, ScriptOrStealth(own_script), 2 * COIN);
        ASSERT_TRUE(pegout.tx && pegout.tx->m_mwebTx);
        ASSERT_EQ(pegout.tx->m_mwebTx->GetBody().CollectPegOuts().size(), 1u);
        ASSERT_TRUE(wallet->CommitTransaction(pegout.tx, {}, {}, pegout.coins));
        wallet.Sync();
        ASSERT_TRUE(InNodeMempool(node, pegout.tx->GetHash()));
        MineElsewhere(node, 1);
        wallet.Sync();
        uint256 hogex;
        {
            LOCK(wallet->cs_wallet);
            for (const auto& [id, wtx] : wallet->mapWallet) {
                if (!wtx.IsHogEx()) continue;
                for (const CTxOut& output : wtx.tx->vout) {
                    if (output.scriptPubKey == own_script && output.nValue == 2 * COIN) hogex = id;
                }
            }
            ASSERT_FALSE(hogex.IsNull()) << "no integrating output paid the peg-out";
            EXPECT_EQ(wallet->FindWalletTx(hogex)->BlocksUntilMature(), 5);
            wallet->UnlockAllOutputs();
        }
        MineElsewhere(node, 4);
        wallet.Sync();
        {
            LOCK(wallet->cs_wallet);
            EXPECT_EQ(wallet->FindWalletTx(hogex)->BlocksUntilMature(), 1);
        }
        MineElsewhere(node, 1);
        wallet.Sync();
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(wallet->FindWalletTx(hogex)->GetConfirmationDepth(), 6);
        EXPECT_EQ(wallet->FindWalletTx(hogex)->BlocksUntilMature(), 0);
    });
}

TEST_P(WalletSends, ALockedWalletsBuildFromMwebCoinsAsksForAnUnlock) {
    OnNodePastActivation([&](InProcessNode& node, WalletNode& on) {
        ChainWallet& wallet = on.wallet();
        const StealthAddress own = AddressAt(wallet, 1);
        const Sent pegin = SendTo(wallet, own, 10 * COIN);
        ASSERT_TRUE(wallet->CommitTransaction(pegin.tx, {}, {}, pegin.coins));
        wallet.Sync();
        MineElsewhere(node, 1);
        wallet.Sync();

        ASSERT_TRUE(wallet->EncryptWithPassphrase(PassphraseOf("send passphrase")));
        ASSERT_TRUE(wallet->IsKeyMaterialLocked());
        CoinControlSettings coin_control;
        coin_control.fee_rate = FeeRate(RATE);
        TransactionAssembler assembler(*wallet);
        bilingual_str error;
        EXPECT_FALSE(assembler.AssembleTransaction({TxRecipient{own, COIN, false}}, coin_control,
                                                   -1, /*sign=*/false, error));
        EXPECT_EQ(error.m_original,
                  "Error: Please enter the wallet passphrase with walletpassphrase first.");
    });
}

// The default send makes two builds and keeps one: neither leaves a coin
// record in the file before the commit, which stores exactly the kept
// build's coins.
TEST_P(WalletSends, OnlyTheCommitWritesCoinRecordsToTheFile) {
    OnNodePastActivation([&](InProcessNode& node, WalletNode& on) {
        ChainWallet& wallet = on.wallet();
        const fs::path dir = wallet.Dir();
        const Sent pegin = SendTo(wallet, AddressAt(wallet, 1), 10 * COIN);
        ASSERT_TRUE(pegin.tx && pegin.tx->m_mwebTx);
        ASSERT_FALSE(pegin.coins.empty());
        wallet.Close();
        EXPECT_TRUE(CoinIdsInFile(dir, GetParam()).empty()) << "a build stored coins";

        ASSERT_EQ(wallet.Open(/*must_exist=*/true), WalletLoadResult::Loaded);
        ASSERT_TRUE(wallet->CommitTransaction(pegin.tx, {}, {}, pegin.coins));
        std::set<std::string> made;
        for (const mw::Coin& coin : pegin.coins) made.insert(HexOfId(coin.output_id));
        EXPECT_EQ(CoinIds(wallet), made);
        wallet.Close();
        EXPECT_EQ(CoinIdsInFile(dir, GetParam()), made);
        // And they load back with the transaction.
        ASSERT_EQ(wallet.Open(/*must_exist=*/true), WalletLoadResult::Loaded);
        EXPECT_EQ(CoinIds(wallet), made);
        LOCK(wallet->cs_wallet);
        EXPECT_NE(wallet->FindWalletTx(pegin.tx->GetHash()), nullptr);
    });
}

// A send while the wallet's disk is full fails cleanly and loses nothing.
// A full volume may still hold a few bytes in the last page of a file (a
// Berkeley DB log takes a small commit that way), so each send is either
// refused (by the build, when its key pool cannot store new keys, or by
// the commit: no transaction, no coin record, nothing broadcast) or taken
// and broadcast, a coin record the disk then refused found again when the
// wallet loads. With room again the wallet loads with exactly the sends it
// took, and sends again.
TEST_P(WalletSends, ASendOnAFullDiskFailsCleanly) {
    wallettest::RunInsideSmallTmpfs(
        "Formats/WalletSends.DISABLED_SendOnAFullDisk/" + FormatText(GetParam()), "64m");
}

TEST_P(WalletSends, DISABLED_SendOnAFullDisk) {
    const fs::path root = wallettest::TmpfsDir();
    ASSERT_FALSE(root.empty());
    OnNodePastActivation(
        [&](InProcessNode& node, WalletNode& on) {
            ChainWallet& wallet = on.wallet();
            const fs::path dir = wallet.Dir();
            const auto txids = [&wallet] {
                std::set<uint256> ids;
                LOCK(wallet->cs_wallet);
                for (const auto& [id, wtx] : wallet->mapWallet) ids.insert(id);
                return ids;
            };
            std::set<uint256> expected_txids = txids();
            std::set<std::string> expected_coins = CoinIds(wallet);
            const StealthAddress own = AddressAt(wallet, 1);
            // What a commit on the full disk leaves: all of the send or none.
            const auto commit = [&](const Sent& sent) {
                const bool taken = wallet->CommitTransaction(sent.tx, {}, {}, sent.coins);
                if (taken) {
                    expected_txids.insert(sent.tx->GetHash());
                    for (const mw::Coin& coin : sent.coins) {
                        expected_coins.insert(HexOfId(coin.output_id));
                    }
                }
                wallet.Sync();
                EXPECT_EQ(InNodeMempool(node, sent.tx->GetHash()), taken);
            };

            // Built with room, committed on the full disk.
            const Sent with_room = SendTo(wallet, own, 10 * COIN);
            ASSERT_TRUE(with_room.tx);
            const fs::path ballast = root / "ballast";
            ASSERT_TRUE(wallettest::FillVolume(ballast, 0));
            commit(with_room);

            // Built on the full disk.
            Sent on_full_disk;
            bilingual_str error;
            if (BuildSend(wallet, own, 5 * COIN, on_full_disk, error)) {
                commit(on_full_disk);
            } else {
                // The key manager's text of the write it could not make,
                // with the library's cause, such as "TopUp: committing the
                // new keys failed: No space left on device".
                const std::string& text = error.m_original;
                EXPECT_TRUE(text.find(": ") != std::string::npos &&
                            (text.ends_with(" failed: No space left on device") ||
                             text.ends_with(" failed: database or disk is full") ||
                             text.ends_with(" failed")))
                    << text;
            }

            fs::remove(ballast);
            wallet.Close();
            const std::set<std::string> in_file = CoinIdsInFile(dir, GetParam());
            EXPECT_TRUE(std::includes(expected_coins.begin(), expected_coins.end(), in_file.begin(),
                                      in_file.end()))
                << "a refused send left a coin record";
            ASSERT_EQ(wallet.Open(/*must_exist=*/true), WalletLoadResult::Loaded);
            EXPECT_EQ(CoinIds(wallet), expected_coins);
            EXPECT_EQ(txids(), expected_txids);
            const Sent sent = SendTo(wallet, own, COIN);
            ASSERT_TRUE(sent.tx);
            EXPECT_TRUE(wallet->CommitTransaction(sent.tx, {}, {}, sent.coins));
            wallet.Sync();
            EXPECT_TRUE(InNodeMempool(node, sent.tx->GetHash()));
            wallet.Close();
            for (const mw::Coin& coin : sent.coins) expected_coins.insert(HexOfId(coin.output_id));
            EXPECT_EQ(CoinIdsInFile(dir, GetParam()), expected_coins);
        },
        root / "wallet");
}

INSTANTIATE_TEST_SUITE_P(Formats, WalletSends, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
