// Signing messages, verifying them against addresses, and the texts of the
// signing results; the BIP 125 signal of a transaction.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <lib/hex.h>
#include <primitives/transaction.h>
#include <script/standard.h>
#include <util/message.h>
#include <util/rbf.h>
#include <util/strencodings.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the hash from begin() to end(), in the order its bytes are stored, not in the reversed
// order used to display transaction ids. The digests expected below are written the same way
// round.
std::string HashBytesHex(const uint256& h) { return testlib::ToHex(Bytes(h.begin(), h.end())); }

// Only the last byte of the secret varies, so two values of `last` give two unrelated public keys.
// The compressed flag is kept in the key and decides how its public key is serialised, and with
// that its key hash.
CKey TestKey(bool compressed, unsigned char last = 0x1d) {
    Bytes secret =
        testlib::FromHex("0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa00");
    secret[31] = last;
    CKey key;
    key.Set(secret, compressed);
    return key;
}

class MessageSigning : public ::testing::Test {
protected:
    // Address texts depend on the selected network, so it is chosen once, before the first test of
    // this fixture. The tests that handle no addresses use plain TEST instead.
    static void SetUpTestSuite() { SelectNetwork("main"); }

    // The hash covers the serialised public key, so the compressed and uncompressed forms of one
    // secret have different addresses.
    static std::string KeyHashAddress(const CKey& key) {
        return DestinationToAddressText(PKHash(key.DerivePubKey()));
    }
};

TEST_F(MessageSigning, MagicAndHash) {
    EXPECT_EQ(MessageMagic, "Tarnvale Signed Message:\n");
    // The length is hashed too: 25 is 0x19, the first byte of the preimage described below.
    EXPECT_EQ(MessageMagic.size(), 25u);
    // Double SHA-256 of 19 <magic> <length> <message>, computed independently;
    // 300 bytes take the three-byte length fd 2c 01.
    EXPECT_EQ(HashBytesHex(SignedMessageHash("")),
              "bb0399e453f646847455b4afd83449faee151570bb43668023ca67f564bea401");
    EXPECT_EQ(HashBytesHex(SignedMessageHash("hello")),
              "5caf029b1e44724c3b520e5d9b9527d0716887b081097ceac64a27d7f10e5112");
    // 300 is 0x012c, written low byte first after the marker fd. The other two messages are short
    // enough for a one-byte length, so this is the one case that reaches the longer form.
    EXPECT_EQ(HashBytesHex(SignedMessageHash(std::string(300, 'x'))),
              "6974d40cd094347313e8e0bbcb43c5a69d39554e8f0a49b3274b8259f0300b47");
}

TEST_F(MessageSigning, SignaturesVerifyWithTheSameKeyForm) {
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        const CKey key = TestKey(compressed);
        for (const std::string& message :
             {std::string(), std::string("hello"), std::string(300, 'x')}) {
            std::string signature;
            ASSERT_TRUE(SignMessageText(key, message, signature));
            // Starts as true, so the check below also proves that the decoder wrote its verdict.
            bool invalid = true;
            // One header byte, 32 bytes of R and 32 bytes of S make 65.
            EXPECT_EQ(FromBase64Bytes(signature.c_str(), &invalid).size(), 65u);
            EXPECT_FALSE(invalid);
            EXPECT_EQ(VerifyMessageText(KeyHashAddress(key), signature, message),
                      MessageVerifyResult::Ok);
        }
    }
    // A default-constructed key holds no secret, so signing must fail and must not write to the
    // output, not even to clear it. The non-empty text makes such a write visible.
    std::string untouched = "unchanged";
    EXPECT_FALSE(SignMessageText(CKey(), "hello", untouched));
    EXPECT_EQ(untouched, "unchanged");
}

TEST_F(MessageSigning, VerificationFailures) {
    const CKey key = TestKey(true);
    const std::string address = KeyHashAddress(key);
    std::string signature;
    ASSERT_TRUE(SignMessageText(key, "hello", signature));
    std::string uncompressed_signature;
    ASSERT_TRUE(SignMessageText(TestKey(false), "hello", uncompressed_signature));

    Bytes bad_header = FromBase64Bytes(signature.c_str());
    bad_header[0] = 26;  // below the smallest header, 27
    Bytes high_header = FromBase64Bytes(signature.c_str());
    // One above the largest header, 34. The eight values 27 to 34 stand for four recovery ids in
    // each of the two key forms.
    high_header[0] = 35;
    // Valid Base64 but one byte short of 65, so the failure comes after decoding.
    const std::string short_signature = ToBase64(Bytes(64, 1));
    const std::string script_address =
        DestinationToAddressText(ScriptHash(uint160::FromBytes(Bytes(20, 7))));
    // Built from the same public key as `address`, so a refusal can only be due to the kind of
    // address.
    const std::string witness_address =
        DestinationToAddressText(WitnessV0KeyHash(key.DerivePubKey()));
    const CPubKey pubkey = key.DerivePubKey();
    const PublicKey mweb_key(Bytes(pubkey.begin(), pubkey.end()));
    const std::string stealth_address =
        DestinationToAddressText(StealthAddress(mweb_key, mweb_key));

    struct Case {
        const char* name;
        std::string address;
        std::string signature;
        std::string message;
        MessageVerifyResult expected;
    };
    // The expected results pin the order of the checks: address text, address kind, Base64, key
    // recovery, then comparison of key hashes. "%%%" with a script hash gives AddressHasNoKey, but
    // with a key hash MalformedSignature. An empty signature is valid Base64 for zero bytes, so it
    // gets as far as recovery. The header also carries the key form, so the uncompressed signature
    // recovers the right point but hashes to another address.
    const std::vector<Case> cases = {
        {"not an address", "not an address", signature, "hello",
         MessageVerifyResult::InvalidAddress},
        {"another network's address", "rtarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7k779t22", signature,
         "hello", MessageVerifyResult::InvalidAddress},
        // The signature is never looked at for a script hash.
        {"script hash", script_address, "%%%", "hello", MessageVerifyResult::AddressHasNoKey},
        {"witness key hash", witness_address, signature, "hello",
         MessageVerifyResult::AddressHasNoKey},
        {"stealth address", stealth_address, signature, "hello",
         MessageVerifyResult::AddressHasNoKey},
        {"not Base64", address, "%%%", "hello", MessageVerifyResult::MalformedSignature},
        {"64 bytes", address, short_signature, "hello", MessageVerifyResult::KeyNotRecovered},
        {"empty signature", address, "", "hello", MessageVerifyResult::KeyNotRecovered},
        {"header below 27", address, ToBase64(bad_header), "hello",
         MessageVerifyResult::KeyNotRecovered},
        {"header above 34", address, ToBase64(high_header), "hello",
         MessageVerifyResult::KeyNotRecovered},
        {"other key form", address, uncompressed_signature, "hello",
         MessageVerifyResult::NotSigned},
        {"other key", KeyHashAddress(TestKey(true, 0x1e)), signature, "hello",
         MessageVerifyResult::NotSigned},
        {"signed", address, signature, "hello", MessageVerifyResult::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyMessageText(c.address, c.signature, c.message), c.expected);
    }

    // Another message recovers some other key, or none.
    const MessageVerifyResult other = VerifyMessageText(address, signature, "hello!");
    EXPECT_TRUE(other == MessageVerifyResult::NotSigned ||
                other == MessageVerifyResult::KeyNotRecovered);
}

TEST(MessageTexts, SigningResults) {
    EXPECT_EQ(SigningResultText(MessageSignResult::Ok), "No error");
    EXPECT_EQ(SigningResultText(MessageSignResult::PrivateKeyNotAvailable),
              "Private key not available");
    EXPECT_EQ(SigningResultText(MessageSignResult::SigningFailed), "Sign failed");
    // A value outside the three results above must end in an assertion. The second argument is a
    // pattern looked for in what the dying process prints.
    EXPECT_DEATH(SigningResultText(static_cast<MessageSignResult>(3)), "false");
}

TEST(Replaceability, SequenceNumbers) {
    const auto tx_with = [](const std::vector<uint32_t>& sequences) {
        CMutableTransaction tx;
        for (uint32_t sequence : sequences) {
            CTxIn in;
            in.nSequence = sequence;
            tx.vin.push_back(in);
        }
        return tx;
    };
    // One input with a sequence number of at most 0xfffffffd is enough to signal. 0xfffffffe stays
    // silent, the middle one of three inputs speaks for the whole transaction, and no inputs means
    // no signal.
    const std::vector<std::pair<std::vector<uint32_t>, bool>> cases = {
        {{}, false},
        {{0xffffffff}, false},
        {{0xfffffffe, 0xfffffffe}, false},
        {{0xffffffff, 0xfffffffd, 0xffffffff}, true},
        {{0}, true},
    };
    for (const auto& [sequences, signals] : cases) {
        const CMutableTransaction tx = tx_with(sequences);
        EXPECT_EQ(SignalsReplacement(tx), signals);
        // The immutable form must give the same answer. The inner copy provides a temporary to
        // build from, since tx is const.
        EXPECT_EQ(SignalsReplacement(CTransaction(CMutableTransaction(tx))), signals);
    }
}

}  // namespace
