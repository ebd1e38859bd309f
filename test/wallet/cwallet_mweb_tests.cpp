// The wallet's extension-block coins: outputs paying its stealth addresses
// (made with the library's creators) recognised, owned and credited; the
// address look-ups; what is rewound again and what is not; and the spend
// keys of an encrypted wallet, kept off the disk, derived after each unlock
// and dropped on lock; the spend of a coin held in a record of its own.
#include <mw/mw_tx_builder.h>
#include <util/strencodings.h>
#include <wallet/cwallet_spend_fixture.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

using cwspend::BlockHashAt;
using cwspend::ManagerKind;
using cwspend::SpendWallet;
using Bytes = std::vector<unsigned char>;

constexpr uint64_t VALUE = 5000;

// The canonical id leaves the extension-block part out: `tag` names the
// foreign output the transaction also spends, so ids differ.
CTransactionRef MwebTx(std::vector<Output> outputs, uint32_t tag) {
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(cwspend::FundingSource(), tag));
    mtx.m_mwebTx =
        MakeMwebTransaction(BlindingFactor(), BlindingFactor(), {}, std::move(outputs), {});
    return MakeTransactionRef(CTransaction(mtx));
}

StealthAddress Address(CWallet& wallet, uint32_t index) {
    StealthAddress address;
    EXPECT_TRUE(wallet.m_mweb_wallet->GetStealthAddress(index, address)) << index;
    return address;
}

// An output paying `address`, from a sender key of its own.
Output Pay(const StealthAddress& address, uint64_t value, uint8_t sender,
           BlindingFactor* blind = nullptr) {
    return CreateStealthOutput(blind, mwtest::Secret(sender), address, value);
}

bool Opens(const std::optional<SecretKey>& key, const Output& output) {
    return key && PublicKeyOps::Calculate(key->GetBigInt()) == output.GetReceiverPubKey();
}

mw::Coin Found(CWallet& wallet, const Output& output) {
    mw::Coin coin;
    EXPECT_TRUE(wallet.m_mweb_wallet->FindCoin(output.GetOutputID(), coin));
    return coin;
}

// The "mweb_coin" records of the database, by output id.
std::map<mw::Hash, mw::Coin> StoredCoins(const wallettest::MemoryDatabase& db) {
    CDataStream prefix = MakeRecordStream();
    prefix << DBKeys::MWEB_COIN;
    const Bytes p(prefix.begin(), prefix.end());
    std::map<mw::Hash, mw::Coin> coins;
    for (const auto& [key, value] : db.store) {
        if (key.size() < p.size() || !std::equal(p.begin(), p.end(), key.begin())) continue;
        CDataStream s = MakeRecordStream();
        s.write(reinterpret_cast<const char*>(value.data()), value.size());
        mw::Coin coin;
        coin.Unserialize(s);
        coins[coin.output_id] = coin;
    }
    return coins;
}

// Whether the 32 bytes of `key` appear in any stored key or value, as they
// are or as hex (a "tx" record carries its coin in hex).
bool StoredAnywhere(const wallettest::MemoryDatabase& db, const SecretKey& key) {
    const Bytes raw(key.data(), key.data() + key.size());
    const std::string hex = BytesToHex(raw);
    const Bytes hex_bytes(hex.begin(), hex.end());
    for (const auto& [k, v] : db.store) {
        for (const Bytes* bytes : {&k, &v}) {
            for (const Bytes* needle : {&raw, &hex_bytes}) {
                if (std::search(bytes->begin(), bytes->end(), needle->begin(), needle->end()) !=
                    bytes->end()) {
                    return true;
                }
            }
        }
    }
    return false;
}

// An output paying the wallet's address 1 (and one paying a stranger) in a
// block: the wallet keeps a record and an owned coin with every secret it
// needs, credited to it; the stranger's output stays unknown.
TEST(CwalletMweb, AnOutputToTheStealthAddressIsAnOwnedCreditedCoin) {
    SpendWallet w;
    const StealthAddress address = Address(*w.wallet, 1);
    BlindingFactor blind;
    const Output mine = Pay(address, VALUE, 0x41, &blind);
    const Output theirs = Pay(mwtest::Wallet::FromSeed(0x50).address, 7000, 0x42);
    const CTransactionRef tx = MwebTx({mine, theirs}, 1);

    w.wallet->ProcessChainTx(tx, std::nullopt, ChainPosition::Confirmed(150, BlockHashAt(150), 1));

    LOCK(w.wallet->cs_wallet);
    ASSERT_TRUE(w.wallet->FindWalletTx(tx->GetHash()));
    const mw::Coin coin = Found(*w.wallet, mine);
    EXPECT_EQ(coin.address_index, 1u);
    EXPECT_EQ(coin.amount, VALUE);
    EXPECT_EQ(coin.blind, blind);
    EXPECT_EQ(coin.address, address);
    EXPECT_TRUE(Opens(coin.spend_key, mine));
    EXPECT_EQ(w.wallet->GetTxCredit(*tx, std::nullopt, Ownership::SPENDABLE),
              static_cast<CAmount>(VALUE));
    EXPECT_EQ(w.wallet->m_mweb_wallet->RewindTxOutputs(*tx).size(), 1u);

    mw::Coin missing;
    missing.amount = 9;
    EXPECT_FALSE(w.wallet->m_mweb_wallet->FindCoin(theirs.GetOutputID(), missing));
    EXPECT_EQ(missing.address_index, mw::AddressIndex::Unknown);
    EXPECT_EQ(missing.amount, 0u);
    EXPECT_FALSE(missing.address || missing.spend_key || missing.blind);

    // Stored as recognised, spend key included: the wallet is not encrypted.
    const auto stored = StoredCoins(*w.db);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(mine.GetOutputID()).Serialized(), coin.Serialized());
    EXPECT_TRUE(w.wallet->m_mweb_wallet->RewindTxOutputs(*MakeEmptyTransactionRef()).empty());
}

// A coin the wallet holds in a record of its own (received in a block
// without a transaction the wallet knows), then spent in a later block by a
// transaction the wallet does not know either, as a rescan or a copy of the
// wallet sees it: the spend gets a record of its own. Sharing the coin's id
// it would only move the coin's record to the later block and leave the
// coin unspent in the balance.
TEST(CwalletMweb, TheSpendOfACoinInARecordOfItsOwnIsARecordApart) {
    SpendWallet w;
    const Output output = Pay(Address(*w.wallet, 1), VALUE, 0x47);
    mw::Coin coin;
    ASSERT_TRUE(w.wallet->m_mweb_wallet->RewindAndStoreOutput(output, coin));
    const CWalletTx* received =
        w.wallet->AddToWallet(MakeEmptyTransactionRef(), MwebTxInfo::FromReceivedCoin(coin),
                              ChainPosition::Confirmed(150, BlockHashAt(150), 0));
    ASSERT_TRUE(received);
    LOCK(w.wallet->cs_wallet);
    EXPECT_EQ(received->GetAvailableCredit(), static_cast<CAmount>(VALUE));
    EXPECT_FALSE(w.wallet->IsOutputSpent(OutputRef(coin.output_id)));

    const CWalletTx* spend =
        w.wallet->AddToWallet(MakeEmptyTransactionRef(), MwebTxInfo::FromSpentInput(coin.output_id),
                              ChainPosition::Confirmed(151, BlockHashAt(151), 0));
    ASSERT_TRUE(spend);
    EXPECT_NE(spend, received);
    EXPECT_EQ(w.wallet->mapWallet.size(), 2u);
    EXPECT_EQ(spend->GetHash(), MwebHashToUint256(SpentInputRecordId(coin.output_id)));
    EXPECT_NE(spend->GetHash(), received->GetHash());
    EXPECT_EQ(received->m_confirm.hashBlock, BlockHashAt(150));
    EXPECT_TRUE(w.wallet->IsOutputSpent(OutputRef(coin.output_id)));
    EXPECT_EQ(received->GetAvailableCredit(false), 0);
    EXPECT_EQ(spend->GetCachedDebit(Ownership::SPENDABLE), static_cast<CAmount>(VALUE));
    EXPECT_EQ(w.wallet->FindSpentOutputTx(TxInputRef(coin.output_id)), received);
}

TEST(CwalletMweb, AddressLookUps) {
    SpendWallet w;
    const StealthAddress zero = Address(*w.wallet, 0), one = Address(*w.wallet, 1);
    const MWEB::Wallet& mweb = *w.wallet->m_mweb_wallet;
    EXPECT_NE(zero, one);
    StealthAddress out;
    EXPECT_FALSE(mweb.GetStealthAddress(mw::AddressIndex::WalletKey, out));
    EXPECT_FALSE(mweb.GetStealthAddress(mw::AddressIndex::Unknown, out));
    EXPECT_TRUE(mweb.IsChangeAddress(zero));
    EXPECT_FALSE(mweb.IsChangeAddress(one));

    mw::Coin by_index;
    by_index.address_index = 1;
    mw::Coin by_address = by_index;
    by_address.address = zero;
    mw::Coin neither;
    neither.address_index = mw::AddressIndex::Unknown;
    ASSERT_TRUE(mweb.GetCoinAddress(by_index, out));
    EXPECT_EQ(out, one);
    ASSERT_TRUE(mweb.GetCoinAddress(by_address, out));
    EXPECT_EQ(out, zero);
    EXPECT_FALSE(mweb.GetCoinAddress(neither, out));

    // Without the spend secret no address is derived, not even change.
    {
        LOCK(w.wallet->cs_wallet);
        mweb.GetKeychain()->WipeSpendSecret();
    }
    EXPECT_FALSE(mweb.GetStealthAddress(1, out));
    EXPECT_FALSE(mweb.IsChangeAddress(zero));
    EXPECT_FALSE(mweb.GetCoinAddress(by_index, out));
    ASSERT_TRUE(mweb.GetCoinAddress(by_address, out));
    EXPECT_EQ(out, zero);

    // A wallet without MWEB key manager has no keychain at all.
    SpendWallet descriptors(ManagerKind::DESCRIPTOR);
    EXPECT_FALSE(descriptors.wallet->m_mweb_wallet->GetKeychain());
    EXPECT_FALSE(descriptors.wallet->m_mweb_wallet->GetStealthAddress(0, out));
    EXPECT_FALSE(descriptors.wallet->m_mweb_wallet->IsChangeAddress(zero));
}

// A coin already held with its spend key is answered from the map, with
// no write; one held with an unknown address index is rewound and written
// again; a loaded record replaces the one of the same id.
TEST(CwalletMweb, WhatIsRewoundAgain) {
    SpendWallet w;
    const Output output = Pay(Address(*w.wallet, 1), VALUE, 0x43);
    MWEB::Wallet& mweb = *w.wallet->m_mweb_wallet;
    mw::Coin coin;
    ASSERT_TRUE(mweb.RewindAndStoreOutput(output, coin));

    // Any write now would be refused and hold the best block.
    w.db->refuse_marker = DBKeys::MWEB_COIN;
    mw::Coin again;
    ASSERT_TRUE(mweb.RewindAndStoreOutput(output, again));
    EXPECT_EQ(again.Serialized(), coin.Serialized());
    EXPECT_FALSE(w.wallet->IsBestBlockHeld());
    w.db->refuse_marker.clear();

    mw::Coin unknown;
    unknown.address_index = mw::AddressIndex::Unknown;
    unknown.amount = 1;
    unknown.output_id = output.GetOutputID();
    mweb.LoadCoinRecord(coin);
    mweb.LoadCoinRecord(unknown);
    EXPECT_EQ(Found(*w.wallet, output).amount, 1u);
    ASSERT_TRUE(mweb.RewindAndStoreOutput(output, again));
    EXPECT_EQ(again.address_index, 1u);
    EXPECT_EQ(again.amount, VALUE);
    EXPECT_EQ(Found(*w.wallet, output).Serialized(), coin.Serialized());
    EXPECT_EQ(StoredCoins(*w.db).at(output.GetOutputID()).Serialized(), coin.Serialized());

    // A stranger's output is not the wallet's.
    mw::Coin foreign;
    EXPECT_FALSE(
        mweb.RewindAndStoreOutput(Pay(mwtest::Wallet::FromSeed(0x60).address, 3, 0x44), foreign));
}

// An encrypted wallet: no spend key on disk, before or after unlocking, for
// coins found before encryption, while locked, and after unlocking; in
// memory only while unlocked.
TEST(CwalletMwebEncrypted, SpendKeysLiveInMemoryOnlyWhileUnlocked) {
    SpendWallet w;
    MWEB::Wallet& mweb = *w.wallet->m_mweb_wallet;
    const SecurePassphrase passphrase("correct horse");
    const StealthAddress address = Address(*w.wallet, 1);

    // Before encryption: a block output, and an MWEB-only record carrying
    // its coin.
    const Output before = Pay(address, VALUE, 0x45);
    w.wallet->ProcessChainTx(MwebTx({before}, 2), std::nullopt,
                             ChainPosition::Confirmed(150, BlockHashAt(150), 1));
    const Output only = Pay(address, VALUE + 1, 0x46);
    mw::Coin only_coin;
    ASSERT_TRUE(mweb.RewindAndStoreOutput(only, only_coin));
    const CWalletTx* only_record =
        w.wallet->AddToWallet(MakeEmptyTransactionRef(), MwebTxInfo::FromReceivedCoin(only_coin),
                              ChainPosition::Confirmed(151, BlockHashAt(151), 0));
    ASSERT_TRUE(only_record);
    const uint256 only_id = only_record->GetHash();
    const SecretKey key_before = *Found(*w.wallet, before).spend_key;
    const SecretKey key_only = *only_coin.spend_key;
    ASSERT_TRUE(StoredAnywhere(*w.db, key_before));
    ASSERT_TRUE(StoredAnywhere(*w.db, key_only));

    // The committed encryption already holds no spend key, before the
    // first unlock writes the coins again.
    bool committed_with_key = true;
    g_encryption_step_hook = [&](CWallet&, int step) {
        if (step == 4) {
            committed_with_key =
                StoredAnywhere(*w.db, key_before) || StoredAnywhere(*w.db, key_only);
        }
    };
    const bool encrypted = w.wallet->EncryptWithPassphrase(passphrase);
    g_encryption_step_hook = nullptr;
    ASSERT_TRUE(encrypted);
    EXPECT_FALSE(committed_with_key);
    ASSERT_TRUE(w.wallet->IsKeyMaterialLocked());

    // Locked: a new output is recognised, without its spend key.
    const Output locked = Pay(address, VALUE + 2, 0x47);
    const CTransactionRef locked_tx = MwebTx({locked}, 3);
    w.wallet->ProcessChainTx(locked_tx, std::nullopt,
                             ChainPosition::Confirmed(160, BlockHashAt(160), 1));
    {
        LOCK(w.wallet->cs_wallet);
        ASSERT_TRUE(w.wallet->FindWalletTx(locked_tx->GetHash()));
    }
    // Nothing to derive with: nothing changes.
    EXPECT_FALSE(mweb.RewindAllWalletTxs());

    const auto spend_keys_in_memory = [&] {
        LOCK(w.wallet->cs_wallet);
        int held = 0;
        for (const Output* output : {&before, &only, &locked}) {
            const mw::Coin coin = Found(*w.wallet, *output);
            EXPECT_EQ(coin.address_index, 1u);
            if (coin.spend_key) {
                EXPECT_TRUE(Opens(coin.spend_key, *output));
                ++held;
            }
        }
        const CWalletTx* record = w.wallet->FindWalletTx(only_id);
        EXPECT_TRUE(record && record->m_mweb_info && record->m_mweb_info->received_coin);
        if (record && record->m_mweb_info->received_coin->spend_key) ++held;
        return held;
    };
    EXPECT_EQ(spend_keys_in_memory(), 0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(w.wallet->UnlockWithPassphrase(passphrase));
        EXPECT_EQ(spend_keys_in_memory(), 4);
        ASSERT_TRUE(w.wallet->LockWallet());
        EXPECT_EQ(spend_keys_in_memory(), 0);
    }

    const auto stored = StoredCoins(*w.db);
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& [id, coin] : stored) {
        EXPECT_FALSE(coin.spend_key);
        EXPECT_EQ(coin.address_index, 1u);
    }
    EXPECT_FALSE(StoredAnywhere(*w.db, key_before));
    EXPECT_FALSE(StoredAnywhere(*w.db, key_only));
    ASSERT_TRUE(w.wallet->UnlockWithPassphrase(passphrase));
    EXPECT_FALSE(StoredAnywhere(*w.db, *Found(*w.wallet, locked).spend_key));
    EXPECT_FALSE(w.wallet->IsBestBlockHeld());
}

}  // namespace
