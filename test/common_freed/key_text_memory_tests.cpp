// What reading private key texts leaves in the memory it gives back (this
// binary watches every freed block, test/lib/freed_block_watch.h): the raw
// key of a WIF or extended private key text must be found in none of them,
// whichever decoder reads the text. A descriptor's key texts are each tried
// as an extended public key too.
#include <base58.h>
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <lib/freed_block_watch.h>
#include <script/descriptor.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const std::vector<unsigned char> SEED(32, 0x5a);

struct Texts {
    ExtPrivateKey xprv;
    std::string xprv_text;
    CKey key;
    std::string wif;
};

const Texts& KeyTexts() {
    static const Texts texts = [] {
        Texts t;
        t.xprv.SetFromSeed(SEED);
        t.xprv_text = EncodeExtPrivateKeyText(t.xprv);
        // Another key for the WIF text, so that a find names its decoder.
        t.key.Set(t.xprv.chaincode.begin(), t.xprv.chaincode.end(), true);
        t.wif = EncodePrivateKeyText(t.key);
        return t;
    }();
    return texts;
}

int FreedBlocksHolding(const CKey& key, const std::function<void()>& body) {
    return testlib::FreedBlocksHolding(key.begin(), key.size(), body);
}

// The fault and the watch seeing it: a key decoded into a plain vector goes
// back to the allocator with it.
TEST(KeyTextMemory, APlainVectorLeavesTheKeyInAFreedBlock) {
    const CKey& key = KeyTexts().xprv.key;
    EXPECT_EQ(
        FreedBlocksHolding(key,
                           [&] {
                               std::vector<unsigned char> plain;
                               ASSERT_TRUE(DecodeBase58CheckText(KeyTexts().xprv_text, plain, 78));
                           }),
        1);
}

TEST(KeyTextMemory, ReadingKeyTextsFreesNoBlockHoldingTheKey) {
    const Texts& t = KeyTexts();
    struct Case {
        const char* what;
        const CKey& key;
        std::function<bool()> read;  // whether the text was read as a key
    };
    const auto parses = [](const std::string& text) {
        FlatSigningProvider out;
        std::string error;
        return ParseDescriptorText(text, out, error) != nullptr && !out.key_map.empty();
    };
    const auto key_expression = [](const std::string& text) {
        FlatSigningProvider out;
        std::string error;
        return ParseKeyExpression(0, CharSpan(text.data(), text.size()), false, out, error) !=
                   nullptr &&
               !out.key_map.empty();
    };
    const std::vector<Case> cases = {
        {"an extended private key as one", t.xprv.key,
         [&] { return DecodeExtPrivateKeyText(t.xprv_text).key.IsValid(); }},
        {"an extended private key as a public one", t.xprv.key,
         [&] { return !DecodeExtPublicKeyText(t.xprv_text).pubkey.IsValid(); }},
        {"an extended private key as WIF", t.xprv.key,
         [&] { return !DecodePrivateKeyText(t.xprv_text).IsValid(); }},
        {"WIF", t.key, [&] { return DecodePrivateKeyText(t.wif).IsValid(); }},
        {"WIF as extended keys", t.key,
         [&] {
             return !DecodeExtPrivateKeyText(t.wif).key.IsValid() &&
                    !DecodeExtPublicKeyText(t.wif).pubkey.IsValid();
         }},
        {"a descriptor of an extended private key", t.xprv.key,
         [&] { return parses("wpkh(" + t.xprv_text + "/0/*)"); }},
        {"a descriptor of a WIF key", t.key, [&] { return parses("pkh(" + t.wif + ")"); }},
        {"a key expression", t.xprv.key, [&] { return key_expression(t.xprv_text + "/1h/2"); }},
    };
    for (const Case& c : cases) {
        bool read = false;
        EXPECT_EQ(FreedBlocksHolding(c.key, [&] { read = c.read(); }), 0) << c.what;
        EXPECT_TRUE(read) << c.what;
    }
}

}  // namespace
