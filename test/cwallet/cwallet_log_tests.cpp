// The debug log of a node with every category on, while a wallet is made,
// receives coinbases, spends, takes a peg-in to its stealth address, is
// encrypted, locked, unlocked, signs a message and changes its passphrase:
// no private key (hex either way round, or WIF), seed, master key,
// extension-block secret or passphrase appears in it.
#include <cwallet/cwallet_node.h>
#include <util/strencodings.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace cwallettest;

// Goes through unsigned char because std::tolower is undefined for negative values, which a log
// byte above 127 would give where char is signed. The length stays the same, so an offset found in
// the lowered copy also fits the original text.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Each secret as the texts a log line could show: hex in both byte orders
// (the display form of hashes reverses them).
void AddHexForms(std::vector<std::string>& texts, const std::vector<unsigned char>& bytes) {
    texts.push_back(BytesToHex(bytes));
    // The bytes 01 02 ff give "0102ff" above and "ff0201" here.
    texts.push_back(BytesToHex(std::vector<unsigned char>(bytes.rbegin(), bytes.rend())));
}

// Carries only the database format; the test body makes its own directories for each run.
class WalletLogs : public testing::TestWithParam<DatabaseFormatKind> {};

TEST_P(WalletLogs, EveryCategoryOnShowsNoSecret) {
    ScratchDir dir;
    const fs::path node_dir = dir.Path() / "node";
    const std::string first_passphrase = "quartz lantern 8812 meadow";
    const std::string second_passphrase = "violet harbour 3090 cinder";
    // The node runs in a forked child whose memory the parent can't read, so the secrets gathered
    // there come back through this file.
    const fs::path secrets_file = dir.Path() / "secrets.txt";

    RunInChild([&] {
        std::vector<std::string> secrets;
        {
            WalletNode on(node_dir, dir.Path() / "wallet", GetParam(), {"-debug=1", "-logips=1"});
            ASSERT_TRUE(on.Start());
            InProcessNode& node = on.node;
            ChainWallet& wallet = on.wallet();
            const CTxDestination bech32 = wallet.NewAddress(OutputType::BECH32, "b");
            (void)wallet.NewAddress(OutputType::LEGACY, "l");
            (void)wallet.NewAddress(OutputType::P2SH_SEGWIT, "p");
            const CTxDestination stealth = wallet.NewAddress(OutputType::MWEB, "m");
            // At tip 101 the coinbase of block 1 has 101 confirmations, past the 100-block
            // maturity, so the spend below can use it.
            MineTo(node, bech32, 101);
            wallet.Sync();
            // Of the 50 coins of the coinbase, 1 leaves, 49 less 9000 units return as change, and
            // 9000 units are the fee.
            ASSERT_TRUE(wallet->CommitTransaction(
                wallet.SignedSpend(
                    {CoinbaseAt(node.Chain(), 1)},
                    {ForeignOutput(COIN), OutputTo(wallet.NewChange(), 49 * COIN - 9000)}),
                {}, {}));
            // Mines 432 - 1 - 101 = 330 blocks, which takes the tip to 431: the next block is the
            // first with the extension block active. Block 102 is the first of these, so its
            // coinbase pays the anyone-can-spend script and can fund the peg-in without a wallet
            // signature.
            MineElsewhere(node, MWEB_HEIGHT - 1 - 101);
            const PegIn pegin = MakePegInTo(std::get<StealthAddress>(stealth), 2 * COIN, 1000000);
            std::string error;
            ASSERT_TRUE(node.Chain().SubmitTransaction(
                PegInFromTrueOutput(pegin.mweb_tx, CoinbaseAt(node.Chain(), 102), pegin.pegged), 0,
                false, error))
                << error;
            // Block 432, which takes the peg-in from the pool.
            MineElsewhere(node, 1);
            wallet.Sync();

            // Without a coin the loop over Coins() below would add nothing, and the search would
            // pass without having looked for coin secrets.
            ASSERT_FALSE(wallet->m_mweb_wallet->Coins().empty());
            // The secrets, read while the wallet is still plain.
            {
                LOCK(wallet->cs_wallet);
                LegacyScriptPubKeyMan* legacy = wallet->GetLegacyKeyManager();
                ASSERT_NE(legacy, nullptr);
                for (const KeyId& id : legacy->ListKeyIds()) {
                    CKey key;
                    ASSERT_TRUE(legacy->LookupKey(id, key));
                    AddHexForms(secrets, std::vector<unsigned char>(key.begin(), key.end()));
                    // The one form of a key that is not hex; its letter case carries meaning, so
                    // it is later searched for as written.
                    secrets.push_back(EncodePrivateKeyText(key));
                }
                const mw::Keychain::Ptr keychain = wallet->m_mweb_wallet->GetKeychain();
                ASSERT_TRUE(keychain);
                const SecretKey scan = keychain->GetScanSecret();
                AddHexForms(secrets, scan.GetBigInt().ToVector());
                for (uint32_t i = 0; i < 3; ++i) {
                    AddHexForms(secrets, keychain->DeriveSpendKey(i).GetBigInt().ToVector());
                }
                for (const auto& [id, coin] : wallet->m_mweb_wallet->Coins()) {
                    // A coin's secrets are optional, and those it lacks are skipped.
                    if (coin.spend_key)
                        AddHexForms(secrets, coin.spend_key->GetBigInt().ToVector());
                    if (coin.blind) AddHexForms(secrets, coin.blind->GetBigInt().ToVector());
                    if (coin.shared_secret) {
                        AddHexForms(secrets, coin.shared_secret->GetBigInt().ToVector());
                    }
                }
            }
            ASSERT_TRUE(wallet->EncryptWithPassphrase(PassphraseOf(first_passphrase)));
            // The master key comes into being with the encryption, so it is read here, after an
            // unlock, and not with the plain wallet's secrets.
            ASSERT_TRUE(wallet->UnlockWithPassphrase(PassphraseOf(first_passphrase)));
            {
                LOCK(wallet->cs_wallet);
                AddHexForms(secrets, std::vector<unsigned char>(wallet->MasterKeyMaterial().begin(),
                                                                wallet->MasterKeyMaterial().end()));
            }
            std::string signature;
            // Signing takes a key hash, and a LEGACY address is the type that holds a PKHash;
            // std::get would throw on another.
            const PKHash signer = std::get<PKHash>(wallet.NewAddress(OutputType::LEGACY));
            EXPECT_EQ(WITH_LOCK(wallet->cs_wallet,
                                wallet->SignMessageWithKey("hello", signer, signature)),
                      MessageSignResult::Ok);
            ASSERT_TRUE(wallet->LockWallet());
            // The second passphrase is not set yet, so this must fail; it puts a refused
            // passphrase through the logging code too.
            EXPECT_FALSE(wallet->UnlockWithPassphrase(PassphraseOf(second_passphrase)));
            ASSERT_TRUE(wallet->ChangePassphrase(PassphraseOf(first_passphrase),
                                                 PassphraseOf(second_passphrase)));
            ASSERT_TRUE(wallet->UnlockWithPassphrase(PassphraseOf(second_passphrase)));
            ASSERT_TRUE(wallet->LockWallet());
            wallet.Close();
        }
        secrets.push_back(first_passphrase);
        secrets.push_back(second_passphrase);
        std::ofstream out(secrets_file);
        // One secret a line, read back with getline, so the spaces inside the passphrases survive.
        for (const std::string& secret : secrets) out << secret << "\n";
    });

    std::vector<std::string> secrets;
    {
        std::ifstream in(secrets_file);
        for (std::string line; std::getline(in, line);) secrets.push_back(line);
    }
    // An empty or cut-off file would leave the loop below with little to search for and let the
    // test pass. Each legacy key alone adds three texts, so seven keys already make 21.
    ASSERT_GT(secrets.size(), 20u);
    std::ifstream in(node_dir / "regtest" / "debug.log");
    // The extra parentheses round the first argument keep this from being parsed as a function
    // declaration.
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The wallet wrote, and so did a debug-only category (the miner's
    // timing lines).
    ASSERT_NE(log.find("[w] "), std::string::npos);
    ASSERT_NE(log.find("CreateNewBlock() packages"), std::string::npos);
    const std::string lower = Lower(log);
    for (const std::string& secret : secrets) {
        // Hex is matched in either letter case, against the lowered log. Passphrases and WIF keys
        // hold characters that are not hex digits, so they are matched exactly, against the log as
        // written.
        const bool is_hex = IsHexDigits(secret);
        const size_t at = is_hex ? lower.find(Lower(secret)) : log.find(secret);
        // On a failure, prints up to 200 characters from the start of the line holding the secret.
        // On the first line rfind gives npos, and npos + 1 wraps to 0, the start of the log.
        EXPECT_EQ(at, std::string::npos)
            << "secret in the log: " << log.substr(log.rfind('\n', at) + 1, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WalletLogs, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
