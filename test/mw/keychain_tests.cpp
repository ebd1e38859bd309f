// The MWEB keychain: its addresses, the outputs it recognises and the keys
// that spend them, with the owner's look-ups counted through a double.
#include <gtest/gtest.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/models/tx/Features.h>
#include <mw/wallet/Creation.h>
#include <mw/wallet/Keychain.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "mw/keychain_test_util.h"
#include "mw/mw_test_util.h"
#include "mw/mw_tx_builder.h"

using mwtest::Secret;

namespace {

// The wallet's keychain over a double of its key manager, with metadata for
// the addresses a test hands out.
struct KeychainFixture {
    // Members are initialised in the order of declaration, so the source and both secrets have to
    // stand before the keychain that is built from them. The keychain also works on this very
    // source, whose counters and maps the tests change later, so the source must outlive it.
    mwtest::KeySource source;
    SecretKey scan = Secret(0xa0);
    SecretKey spend = Secret(0xa1);
    mw::Keychain::Ptr keychain = std::make_shared<mw::Keychain>(source, scan, spend);

    // Derives the address and registers it under its index. Without that metadata a rewind would
    // stop at the look-up and report the output as not the wallet's. The keychain must hold its
    // spend secret here, since address derivation aborts without one.
    StealthAddress HandOut(uint32_t index) {
        StealthAddress address = keychain->DeriveStealthAddress(index);
        source.AddMetadata(address, index);
        return address;
    }
    // The stealth address of an ordinary wallet key, as the key manager
    // builds it: (a*K, K), metadata without an MWEB index.
    StealthAddress WalletKeyAddress(const SecretKey& key, bool held = true) {
        // The scan half is the spend public key times the keychain's scan secret, the same
        // relation that index addresses satisfy, so one rewind path can recognise both kinds.
        const PublicKey spend_pubkey = PublicKeyOps::Calculate(key);
        StealthAddress address(PublicKeyOps::MultiplyKey(spend_pubkey, scan), spend_pubkey);
        source.AddMetadata(address, std::nullopt);
        // With `held` false the address is known but its private key is not, which lets a test see
        // a rewind succeed without a spend key.
        if (held) source.AddPrivateKey(key);
        return address;
    }
};

// A key opens an output when its public key equals the output's receiver key. An absent key counts
// as not opening it, so callers that must tell a missing key from a wrong one check has_value()
// first.
bool Opens(const std::optional<SecretKey>& key, const Output& output) {
    return key && PublicKeyOps::Calculate(*key) == output.GetReceiverPubKey();
}

// A coin with a value in every field, to see what a failed rewind leaves.
mw::Coin MarkedCoin() {
    mw::Coin coin;
    coin.address_index = 42;
    coin.spend_key = Secret(0x01);
    coin.blind = mwtest::Blind(0x02);
    coin.amount = 7;
    coin.output_id = mwtest::Id(0x03);
    coin.sender_key = Secret(0x04);
    coin.address = StealthAddress(mwtest::Key(0x05), mwtest::Key(0x06));
    coin.shared_secret = Secret(0x07);
    return coin;
}

// A mutable copy of the message's standard fields: a test case edits one of them, and Altered then
// builds a new message through the constructor.
struct MessageFields {
    uint8_t features;
    PublicKey key_exchange_pubkey;
    uint8_t view_tag;
    uint64_t masked_value;
    BigInt<16> masked_nonce;
};

// `output` with its commitment, receiver key or message fields changed.
Output Altered(const Output& output,
               const std::function<void(Commitment&, PublicKey&, MessageFields&)>& change) {
    const OutputMessage& m = output.GetOutputMessage();
    Commitment commit = output.GetCommitment();
    PublicKey receiver = output.GetReceiverPubKey();
    MessageFields f{m.GetFeatures(), m.GetKeyExchangePubKey(), m.GetViewTag(), m.GetMaskedValue(),
                    m.GetMaskedNonce()};
    change(commit, receiver, f);
    // The sender key, range proof and signature are carried over as they were, and the message
    // always gains one byte of extra data. The unchanged case in AlteredOutputsFail still rewinds,
    // so any failure there comes from the field that was edited.
    return Output(std::move(commit), output.GetSenderPubKey(), std::move(receiver),
                  OutputMessage(f.features, std::move(f.key_exchange_pubkey), f.view_tag,
                                f.masked_value, std::move(f.masked_nonce), {0x01}),
                  output.GetRangeProof(), output.GetSignature());
}

}  // namespace

TEST(MwKeychain, SpendKeysAndAddressesOfIndexes) {
    KeychainFixture f;
    // Both ends of the 32-bit range are covered, along with the largest signed value, 0x7FFFFFFF,
    // where a signed conversion would show.
    const uint32_t indexes[] = {0, 1, 2, 1000, 0x7FFFFFFF, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};
    std::set<std::vector<uint8_t>> spend_keys;
    for (uint32_t index : indexes) {
        SCOPED_TRACE(index);
        const SecretKey spend_key = f.keychain->DeriveSpendKey(index);
        EXPECT_EQ(f.keychain->DeriveSpendKey(index), spend_key);
        spend_keys.insert(spend_key.ToVector());

        const StealthAddress address = f.keychain->DeriveStealthAddress(index);
        EXPECT_EQ(address.GetSpendPubKey(), PublicKeyOps::Calculate(spend_key));
        EXPECT_EQ(address.GetScanPubKey(),
                  PublicKeyOps::MultiplyKey(address.GetSpendPubKey(), f.scan));
    }
    // The set drops duplicates, so equal sizes mean that no two indexes share a spend key.
    EXPECT_EQ(spend_keys.size(), std::size(indexes));
    EXPECT_EQ(f.keychain->GetScanSecret(), f.scan);
    EXPECT_TRUE(f.keychain->HasSpendSecret());

    // Another scan secret moves every address, the spend key included.
    mw::Keychain other(f.source, Secret(0xb0), f.spend);
    // The scan secret enters the derivation of the spend key itself, so the same spend secret and
    // index under another scan secret give a different key.
    EXPECT_NE(other.DeriveSpendKey(1), f.keychain->DeriveSpendKey(1));
}

TEST(MwKeychain, RewindsOutputsBuiltToItsAddresses) {
    KeychainFixture f;
    // The values run from 0 to 2^64 - 1, so masking and unmasking are checked over the full width
    // of an amount.
    const struct {
        uint32_t index;
        uint64_t value;
    } cases[] = {{0, 0}, {1, 12345}, {5, ~uint64_t{0}}, {0xFFFFFFFD, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const StealthAddress address = f.HandOut(c.index);
        BlindingFactor blind;
        const Output output = CreateStealthOutput(&blind, Secret(0x30), address, c.value);

        mw::Coin coin;
        coin.sender_key = Secret(0x31);  // not the keychain's to change
        ASSERT_TRUE(f.keychain->TryRewindOutput(output, coin));
        EXPECT_EQ(coin.address_index, c.index);
        EXPECT_EQ(coin.amount, c.value);
        // The sender's blinding factor is not handed over: the keychain has to arrive at the same
        // one from the output and its scan secret.
        EXPECT_EQ(coin.blind, blind);
        EXPECT_EQ(coin.output_id, output.GetOutputID());
        EXPECT_EQ(coin.address, address);
        EXPECT_TRUE(coin.shared_secret.has_value());
        EXPECT_EQ(coin.sender_key, Secret(0x31));
        EXPECT_TRUE(Opens(coin.spend_key, output));
        // As spend_key is set, DeriveOutputKey simply hands it back. DeriveOutputKeyRules clears
        // it first to check the derivation proper.
        EXPECT_EQ(f.keychain->DeriveOutputKey(coin), coin.spend_key);
    }
}

TEST(MwKeychain, RewindsOutputsToOrdinaryWalletKeys) {
    KeychainFixture f;
    const SecretKey held = Secret(0x40), not_held = Secret(0x41);
    const Output to_held =
        CreateStealthOutput(nullptr, Secret(0x32), f.WalletKeyAddress(held), 500);
    const Output to_not_held =
        CreateStealthOutput(nullptr, Secret(0x33), f.WalletKeyAddress(not_held, false), 600);

    mw::Coin coin;
    ASSERT_TRUE(f.keychain->TryRewindOutput(to_held, coin));
    EXPECT_EQ(coin.address_index, mw::AddressIndex::WalletKey);
    EXPECT_EQ(coin.amount, 500u);
    EXPECT_TRUE(Opens(coin.spend_key, to_held));
    // An address without an MWEB index sends the keychain to the key source, once for each output.
    EXPECT_EQ(f.source.key_lookups.load(), 1);

    mw::Coin other;
    ASSERT_TRUE(f.keychain->TryRewindOutput(to_not_held, other));
    EXPECT_EQ(other.address_index, mw::AddressIndex::WalletKey);
    EXPECT_EQ(other.amount, 600u);
    // A missing private key does not fail the rewind: the coin still gets its index and amount,
    // and only the spend key stays empty. The count below is cumulative, one look-up from each of
    // the two rewinds.
    EXPECT_FALSE(other.spend_key.has_value());
    EXPECT_EQ(f.source.key_lookups.load(), 2);
}

// Each change is a fault of the output, so the rewind fails and the coin is
// untouched; the look-up count tells at which side of the metadata step.
TEST(MwKeychain, AlteredOutputsFail) {
    KeychainFixture f;
    const Output genuine = CreateStealthOutput(nullptr, Secret(0x34), f.HandOut(3), 777);
    // A compressed key starts with 02 or 03, so 33 bytes of 05 cannot be parsed as a point.
    const PublicKey not_a_point(std::vector<uint8_t>(33, 0x05));
    // A count of 1 means that the change went unnoticed until the address was looked up, and 0
    // that the output was turned down before that. The first case alters no field and shows that
    // Altered by itself does not break the rewind.
    const struct {
        std::string name;
        std::function<void(Commitment&, PublicKey&, MessageFields&)> change;
        bool rewinds;
        int metadata_lookups;
    } cases[] = {
        {"the extra data alone changes nothing", [](auto&, auto&, auto&) {}, true, 1},
        {"masked value", [](auto&, auto&, MessageFields& m) { m.masked_value ^= 1; }, false, 1},
        {"masked nonce", [](auto&, auto&, MessageFields& m) { m.masked_nonce.data()[15] ^= 0x80; },
         false, 1},
        {"commitment",
         [](Commitment& c, auto&, auto&) { c = PedersenOps::Commit(777, mwtest::Blind(9)); }, false,
         1},
        {"receiver key of another address",
         [](auto&, PublicKey& r, auto&) { r = PublicKeyOps::Calculate(Secret(0x35)); }, false, 1},
        {"view tag", [](auto&, auto&, MessageFields& m) { m.view_tag ^= 1; }, false, 0},
        {"features without bit 0 (extra data only)",
         [](auto&, auto&, MessageFields& m) { m.features = MessageFeature::ExtraData; }, false, 0},
        {"features 0", [](auto&, auto&, MessageFields& m) { m.features = 0; }, false, 0},
        {"key-exchange key no point",
         [&](auto&, auto&, MessageFields& m) { m.key_exchange_pubkey = not_a_point; }, false, 0},
        {"receiver key no point", [&](auto&, PublicKey& r, auto&) { r = not_a_point; }, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Output output =
            Altered(genuine, [&](Commitment& commit, PublicKey& receiver, MessageFields& m) {
                // The extra-data bit goes in before the case's own change, to match the byte
                // Altered appends. Cases that assign the features outright must run after it, or
                // the bit would be added back to them.
                m.features |= MessageFeature::ExtraData;
                c.change(commit, receiver, m);
            });
        f.source.metadata_lookups = 0;
        mw::Coin coin = MarkedCoin();
        bool rewound = false;
        // The assignment sits inside the macro so that a throw is reported as a failure of this
        // case and the loop goes on with `rewound` still false.
        EXPECT_NO_THROW(rewound = f.keychain->TryRewindOutput(output, coin));
        EXPECT_EQ(rewound, c.rewinds);
        EXPECT_EQ(f.source.metadata_lookups.load(), c.metadata_lookups);
        if (!c.rewinds) {
            // The serialized forms are compared, so a rewind that filled some fields before it
            // failed would show up against the marked values.
            EXPECT_EQ(coin.Serialized(), MarkedCoin().Serialized());
        }
    }
}

// A refusal of the keychain's own scalar is no fault of the output: it
// still throws.
TEST(MwKeychain, InvalidScanSecretThrows) {
    KeychainFixture f;
    const Output output = CreateStealthOutput(nullptr, Secret(0x36), f.HandOut(1), 5);
    // 32 bytes of ff lie above the group order, so the multiplication by the scan secret is
    // refused. The output is genuine, which leaves the secret as the only cause.
    const mw::Keychain broken(f.source, SecretKey(mwtest::Filled<32>(0xFF)), f.spend);
    mw::Coin coin;
    EXPECT_THROW(broken.TryRewindOutput(output, coin), CryptoException);
}

TEST(MwKeychain, ForeignOutputsFailAtTheViewTag) {
    KeychainFixture f;
    f.HandOut(0);
    f.HandOut(1);
    // A real point, so the outputs are not turned down for a malformed receiver key before the
    // view tag is compared.
    const PublicKey receiver = PublicKeyOps::Calculate(Secret(0x37));
    constexpr int OUTPUTS = 10'000;
    int rewound = 0;
    for (int i = 0; i < OUTPUTS; ++i) {
        const Output output = mwtest::ForeignOutput(i, receiver);
        mw::Coin coin;
        if (f.keychain->TryRewindOutput(output, coin)) ++rewound;
    }
    EXPECT_EQ(rewound, 0);
    RecordProperty("metadata_lookups", f.source.metadata_lookups.load());
    // About one in 256 passes the view tag (39 expected) and stops at the
    // metadata look-up.
    EXPECT_GE(f.source.metadata_lookups.load(), 10);
    EXPECT_LE(f.source.metadata_lookups.load(), 80);
    EXPECT_EQ(f.source.key_lookups.load(), 0);
}

TEST(MwKeychain, NullSpendSecretFillsAllButTheSpendKey) {
    KeychainFixture f;
    // A default-constructed key is the null key and stands for a missing spend secret. Both
    // keychains share one source, so its counter sums the look-ups of both.
    const mw::Keychain scan_only(f.source, f.scan, SecretKey());
    EXPECT_FALSE(scan_only.HasSpendSecret());
    const Output outputs[] = {
        CreateStealthOutput(nullptr, Secret(0x38), f.HandOut(4), 900),
        CreateStealthOutput(nullptr, Secret(0x39), f.WalletKeyAddress(Secret(0x42)), 901)};
    for (const Output& output : outputs) {
        mw::Coin full, partial;
        ASSERT_TRUE(f.keychain->TryRewindOutput(output, full));
        ASSERT_TRUE(scan_only.TryRewindOutput(output, partial));
        EXPECT_TRUE(full.spend_key.has_value());
        EXPECT_FALSE(partial.spend_key.has_value());
        // With the spend key taken out of the full coin the two must serialize alike, so the
        // scan-only keychain loses nothing else.
        full.spend_key.reset();
        EXPECT_EQ(partial.Serialized(), full.Serialized());
        // Without a spend secret the answer is an empty optional, for an index coin and for a
        // wallet-key coin alike, and no look-up is spent on it.
        EXPECT_FALSE(scan_only.DeriveOutputKey(partial).has_value());
    }
    EXPECT_EQ(f.source.key_lookups.load(), 1);  // the full keychain's, for the wallet key
}

TEST(MwKeychain, DeriveOutputKeyRules) {
    KeychainFixture f;
    const mw::Keychain scan_only(f.source, f.scan, SecretKey());
    const Output to_index = CreateStealthOutput(nullptr, Secret(0x3a), f.HandOut(7), 10);
    const Output to_key =
        CreateStealthOutput(nullptr, Secret(0x3b), f.WalletKeyAddress(Secret(0x43)), 20);
    mw::Coin index_coin, key_coin;
    ASSERT_TRUE(f.keychain->TryRewindOutput(to_index, index_coin));
    ASSERT_TRUE(f.keychain->TryRewindOutput(to_key, key_coin));
    // A rewound coin already carries its spend key, which would be returned at once. Clearing it
    // forces the cases below through the derivation.
    index_coin.spend_key.reset();
    key_coin.spend_key.reset();
    const SecretKey given = Secret(0x44);

    // OpensNothing differs from None: a key does come back, but not the one for the output. A
    // wrong index is not detected by DeriveOutputKey, so the caller has to keep the coin's index
    // right.
    enum class Want { None, Given, Opens, OpensNothing };
    const struct {
        std::string name;
        // Held by reference, as the check further down compares addresses to find out which output
        // belongs to the case. A copy would break that comparison.
        const mw::Coin& base;
        std::function<void(mw::Coin&)> change;
        bool full_keychain;
        bool key_held;
        Want want;
        int key_lookups;
    } cases[] = {
        {"a spend key is returned, even without the spend secret", index_coin,
         [&](mw::Coin& c) { c.spend_key = given; }, false, true, Want::Given, 0},
        {"keychain index", index_coin, [](mw::Coin&) {}, true, true, Want::Opens, 0},
        {"another index gives a key that opens nothing", index_coin,
         [](mw::Coin& c) { c.address_index = 8; }, true, true, Want::OpensNothing, 0},
        {"no spend secret", index_coin, [](mw::Coin&) {}, false, true, Want::None, 0},
        {"no shared secret", index_coin, [](mw::Coin& c) { c.shared_secret.reset(); }, true, true,
         Want::None, 0},
        {"unknown index", index_coin,
         [](mw::Coin& c) { c.address_index = mw::AddressIndex::Unknown; }, true, true, Want::None,
         0},
        {"wallet key held", key_coin, [](mw::Coin&) {}, true, true, Want::Opens, 1},
        {"wallet key not held", key_coin, [](mw::Coin&) {}, true, false, Want::None, 1},
        {"wallet key, no spend secret", key_coin, [](mw::Coin&) {}, false, true, Want::None, 0},
        {"wallet key without an address", key_coin, [](mw::Coin& c) { c.address.reset(); }, true,
         true, Want::None, 0},
        {"wallet key, spend key with the header of a 65-byte key", key_coin,
         [](mw::Coin& c) {
             // Only the header byte changes and the length stays at 33. The keychain must answer
             // with no key, without a throw and without asking the source.
             std::vector<uint8_t> bytes = c.address->GetSpendPubKey().ToVector();
             bytes[0] = 0x04;
             c.address = StealthAddress(c.address->GetScanPubKey(), PublicKey(bytes));
         },
         true, true, Want::None, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mw::Coin coin = c.base;
        c.change(coin);
        // The source is shared by the cases, so its private keys and its counter are set afresh
        // each time and no case depends on the one before it.
        f.source.ForgetPrivateKeys();
        if (c.key_held) f.source.AddPrivateKey(Secret(0x43));
        f.source.key_lookups = 0;
        const mw::Keychain& keychain = c.full_keychain ? *f.keychain : scan_only;
        const std::optional<SecretKey> key = keychain.DeriveOutputKey(coin);
        switch (c.want) {
            case Want::None:
                EXPECT_FALSE(key.has_value());
                break;
            case Want::Given:
                EXPECT_EQ(key, given);
                break;
            case Want::Opens:
                EXPECT_TRUE(Opens(key, &c.base == &index_coin ? to_index : to_key));
                break;
            case Want::OpensNothing:
                // Opens is false for an absent key too, so presence has to be asserted first or
                // this case could pass without any key.
                ASSERT_TRUE(key.has_value());
                EXPECT_FALSE(Opens(key, to_index));
                break;
        }
        EXPECT_EQ(f.source.key_lookups.load(), c.key_lookups);
    }
}

// One keychain object is shared by the key manager and the wallet's MWEB
// part; locking wipes its spend secret in place and unlocking sets it again,
// so every holder sees both at once and no copy of the secret stays behind.
TEST(MwKeychain, SpendSecretIsSetAndWipedInPlace) {
    // A copied keychain would own a second spend secret that WipeSpendSecret on the first could
    // not reach. Sharing goes through the pointer.
    static_assert(!std::is_copy_constructible_v<mw::Keychain>);
    static_assert(!std::is_copy_assignable_v<mw::Keychain>);
    KeychainFixture f;
    const mw::Keychain::Ptr holder = f.keychain;
    const Output output = CreateStealthOutput(nullptr, Secret(0x3c), f.HandOut(2), 30);
    // Taken before the wipe, because deriving an address aborts while the spend secret is null.
    const StealthAddress address = holder->DeriveStealthAddress(2);

    f.keychain->WipeSpendSecret();
    EXPECT_FALSE(holder->HasSpendSecret());
    mw::Coin locked;
    // Recognising an output and reading its amount need only the scan secret, so incoming coins
    // are still found while locked.
    ASSERT_TRUE(holder->TryRewindOutput(output, locked));
    EXPECT_FALSE(locked.spend_key.has_value());
    EXPECT_EQ(locked.amount, 30u);
    EXPECT_FALSE(holder->DeriveOutputKey(locked).has_value());
    EXPECT_EQ(holder->GetScanSecret(), f.scan);

    f.keychain->SetSpendSecret(f.spend);
    EXPECT_TRUE(holder->HasSpendSecret());
    // The coin found while locked kept its index and shared secret, which is enough to derive the
    // key after unlocking, without a second rewind.
    EXPECT_TRUE(Opens(holder->DeriveOutputKey(locked), output));
    EXPECT_EQ(holder->DeriveStealthAddress(2), address);
}

// Lock and unlock on one thread while others derive: each answer is either
// no key or the right key, never one made from a half-written secret.
TEST(MwKeychain, SpendSecretChangesAreSafeAgainstReaders) {
    KeychainFixture f;
    const Output output = CreateStealthOutput(nullptr, Secret(0x3d), f.HandOut(6), 40);
    mw::Coin coin;
    ASSERT_TRUE(f.keychain->TryRewindOutput(output, coin));
    // Left in place, the stored key would be returned without reading the spend secret, and the
    // readers would race with nothing.
    coin.spend_key.reset();

    std::atomic<bool> stop{false};
    std::thread owner([&] {
        // The first pass, i = 0, wipes and the next one sets, so the secret alternates for as long
        // as the readers run.
        for (int i = 0; !stop; ++i) {
            if (i % 2) {
                f.keychain->SetSpendSecret(f.spend);
            } else {
                f.keychain->WipeSpendSecret();
            }
        }
    });
    std::atomic<int> wrong{0}, with_key{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                const std::optional<SecretKey> key = f.keychain->DeriveOutputKey(coin);
                if (key && !Opens(key, output)) ++wrong;
                if (key) ++with_key;
                mw::Coin rewound;
                // The rewind must succeed whether or not the secret is present; only the spend key
                // in the coin may be missing.
                if (!f.keychain->TryRewindOutput(output, rewound)) ++wrong;
                if (rewound.spend_key && !Opens(rewound.spend_key, output)) ++wrong;
            }
        });
    }
    // The readers are joined before the owner is told to stop, so the secret keeps changing
    // through all 450 rounds. Every thread must be joined before the locals they capture by
    // reference go away.
    for (std::thread& t : readers) t.join();
    stop = true;
    owner.join();
    EXPECT_EQ(wrong.load(), 0);
    // Guards against an empty pass: if each derivation had met a wiped secret, `wrong` would be 0
    // as well.
    EXPECT_GT(with_key.load(), 0);
}

TEST(MwKeychainDeathTest, NullSecretsAreInternalErrors) {
    mwtest::KeySource source;
    const mw::Keychain scan_only(source, Secret(0xa0), SecretKey());
    // These calls abort rather than report failure, unlike TryRewindOutput and DeriveOutputKey, so
    // callers need HasSpendSecret() first. The pattern is a regular expression matched against the
    // dying process's stderr, hence the escaped parentheses.
    EXPECT_DEATH(scan_only.DeriveSpendKey(1), "!m_spendSecret.IsNull\\(\\)");
    EXPECT_DEATH(scan_only.DeriveStealthAddress(1), "!m_spendSecret.IsNull\\(\\)");

    const mw::Keychain no_scan(source, SecretKey(), Secret(0xa1));
    const Output output = mwtest::MakeOutput(0x10);
    mw::Coin coin;
    EXPECT_DEATH(no_scan.TryRewindOutput(output, coin), "!GetScanSecret\\(\\).IsNull\\(\\)");
}
