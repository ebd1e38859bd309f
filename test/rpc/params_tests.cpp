// The parameter functions every command set reads its parameters with.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <rpc/rpc_test_util.h>
#include <rpc/util.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>

#include <string>
#include <vector>

using rpctest::Json;
using rpctest::RpcErrorOf;
using rpctest::RpcFailure;

namespace {

// Amounts arrive as JSON numbers or as strings, and both go through the same decimal reading.
// Failures come in three kinds: the wrong JSON type, text that is no amount, and a well-formed
// amount outside the range.
TEST(RpcParams, Amounts) {
    struct Case {
        std::string json;
        CAmount amount;       // when message is empty
        std::string message;  // -3
    };
    // The largest accepted amount is 84000000 * 100000000 = 8400000000000000, and one unit more is
    // out of range. The smallest step is 0.00000001, so nine decimals give "Invalid amount" and
    // not a rounded value. Zero is allowed, but -0.00000001 is already out of range.
    const Case cases[] = {
        {"0.00000001", 1, ""},
        {R"("84000000")", 8400000000000000, ""},
        {"84000000", 8400000000000000, ""},
        {"1e-8", 1, ""},
        {R"("0.5")", 50000000, ""},
        {"0", 0, ""},
        {"84000000.00000001", 0, "Amount out of range"},
        {"-1", 0, "Amount out of range"},
        {"-0.00000001", 0, "Amount out of range"},
        {"0.000000001", 0, "Invalid amount"},
        {R"("abc")", 0, "Invalid amount"},
        {R"("")", 0, "Invalid amount"},
        {"true", 0, "Amount is not a number or string"},
        {"null", 0, "Amount is not a number or string"},
        {"[1]", 0, "Amount is not a number or string"},
    };
    for (const Case& c : cases) {
        const UniValue value = Json("[" + c.json + "]")[0];
        // The start value is one that no case expects. With 0 here, the "0" case would pass even
        // if nothing had been assigned.
        CAmount amount = -7;
        const RpcFailure failure = RpcErrorOf([&] { amount = ParseRpcAmount(value); });
        if (c.message.empty()) {
            // A default RpcFailure stands for a call that raised no error, so success and failure
            // are compared in the same way.
            EXPECT_EQ(failure, RpcFailure{}) << c.json;
            EXPECT_EQ(amount, c.amount) << c.json;
        } else {
            EXPECT_EQ(failure, (RpcFailure{-3, c.message})) << c.json;
        }
    }
}

// A lone number n is read as [0,n], while an array gives both ends. Both ends belong to the range.
TEST(RpcParams, Ranges) {
    struct Case {
        std::string json;
        int64_t begin;
        int64_t end;
        std::string message;  // -8, or empty
    };
    // A range may hold 1000000 positions: [0,999999] and [1,1000000] both fit, while 1000000 alone
    // means 0 to 1000000, one too many. The end must also stay below 2^31 = 2147483648.
    // [2147483000,2147483648] spans just 649 positions and fails on its end alone. 2147483648 by
    // itself breaks both limits and reports the end, so that message takes precedence over the
    // size. A lone -1 is reported as a bad end, not as begin after end.
    const Case cases[] = {
        {"5", 0, 5, ""},
        {"[2,5]", 2, 5, ""},
        {"999999", 0, 999999, ""},
        {"[1,1000000]", 1, 1000000, ""},
        {"[0,0]", 0, 0, ""},
        {"1000000", 0, 0, "Range is too large"},
        {"[5,2]", 0, 0, "Range specified as [begin,end] must not have begin after end"},
        {"[-1,5]", 0, 0, "Range should be greater or equal than 0"},
        {"-1", 0, 0, "End of range is too high"},
        {"2147483648", 0, 0, "End of range is too high"},
        {"[2147483000,2147483648]", 0, 0, "End of range is too high"},
        {"[1,2,3]", 0, 0, "Range must be specified as end or as [begin,end]"},
        {R"("5")", 0, 0, "Range must be specified as end or as [begin,end]"},
        {R"([1,"5"])", 0, 0, "Range must be specified as end or as [begin,end]"},
    };
    for (const Case& c : cases) {
        const UniValue value = Json("[" + c.json + "]")[0];
        // Starts as {0,0} and is compared only in the cases that expect success.
        std::pair<int64_t, int64_t> range;
        const RpcFailure failure = RpcErrorOf([&] { range = ParseRpcRange(value); });
        if (c.message.empty()) {
            EXPECT_EQ(failure, RpcFailure{}) << c.json;
            EXPECT_EQ(range, std::make_pair(c.begin, c.end)) << c.json;
        } else {
            EXPECT_EQ(failure, (RpcFailure{-8, c.message})) << c.json;
        }
    }
}

TEST(RpcParams, TransactionErrorsMapToCodes) {
    // Indexed by the numeric value of TxErrorCode, so entry 2 (-27) belongs to the enumerator with
    // value 2. Reordering or inserting enumerators shifts this table, and its length has to match
    // the loop bound of 9.
    const int codes[] = {-25, -25, -27, -31, -26, -25, -8, -8, -22, -25};
    for (int value = 0; value <= 9; ++value) {
        const TxErrorCode error = static_cast<TxErrorCode>(value);
        EXPECT_EQ(RpcCodeForTransactionError(error), codes[value]) << value;
        // The error object must carry the same code as the plain mapping and, when no text is
        // passed, the untranslated message of the error.
        const UniValue object = RpcErrorFromTransactionError(error);
        EXPECT_EQ(find_value(object, "code").get_int(), codes[value]);
        EXPECT_EQ(find_value(object, "message").get_str(), TransactionErrorText(error).m_original);
    }
    // A text passed as second argument takes the place of the standard message.
    EXPECT_EQ(
        find_value(RpcErrorFromTransactionError(TxErrorCode::MempoolRejected, "why"), "message")
            .get_str(),
        "why");
    EXPECT_EQ(
        find_value(RpcErrorFromTransactionError(TxErrorCode::FeeAboveMaximum), "message").get_str(),
        "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
}

TEST(RpcParams, HashesAndHex) {
    const std::string hash_text =
        "00000000000000000000000000000000000000000000000000000000000000ab";
    const uint256 hash = ParseHashParam(UniValue(hash_text), "blockhash");
    EXPECT_EQ(hash.data()[0], 0xab);  // display order: the last pair is byte 0
    // Reading the hash out of an object field must give the same result as reading the bare value.
    EXPECT_EQ(ParseHashObjectField(Json(R"({"h":")" + hash_text + R"("})"), "h"), hash);

    // All 63 characters are valid hex digits, so only the length can be at fault. The next case
    // has the right length of 64 and a single bad digit at the end, which isolates the other
    // check.
    const std::string short_text(63, 'a');
    EXPECT_EQ(RpcErrorOf([&] { ParseHashParam(UniValue(short_text), "txid"); }),
              (RpcFailure{-8, "txid must be of length 64 (not 63, for '" + short_text + "')"}));
    const std::string bad_digit = std::string(63, 'a') + "g";
    EXPECT_EQ(RpcErrorOf([&] { ParseHashParam(UniValue(bad_digit), "txid"); }),
              (RpcFailure{-8, "txid must be hexadecimal string (not '" + bad_digit + "')"}));
    // A value that is no string ends in a std::runtime_error here, unlike in ParseHexParam below,
    // where the number 5 gives an ordinary -8 error.
    EXPECT_THROW(ParseHashParam(UniValue(5), "txid"), std::runtime_error);

    // Upper and lower case digits may be mixed within one byte.
    EXPECT_EQ(ParseHexParam(UniValue("00fF"), "data"), (std::vector<unsigned char>{0x00, 0xff}));
    struct Case {
        UniValue value;
        std::string shown;
    };
    // Odd length, no digits at all and non-hex characters are all refused with one message that
    // quotes the input. The number 5 has no string to quote, so the quotes stay empty.
    const Case bad[] = {
        {UniValue(5), ""}, {UniValue("abc"), "abc"}, {UniValue(""), ""}, {UniValue("zz"), "zz"}};
    for (const Case& c : bad) {
        EXPECT_EQ(RpcErrorOf([&] { ParseHexParam(c.value, "data"); }),
                  (RpcFailure{-8, "data must be hexadecimal string (not '" + c.shown + "')"}));
    }
    // The object has no "hex" member. An absent field is reported like a value that is no string,
    // with empty quotes.
    EXPECT_EQ(RpcErrorOf([] { ParseHexObjectField(Json(R"({"a":1})"), "hex"); }).message,
              "hex must be hexadecimal string (not '')");
}

TEST(RpcParams, TypeChecks) {
    EXPECT_EQ(RpcErrorOf([] { CheckRpcValueType(UniValue(1), UniValue::VSTR); }),
              (RpcFailure{-3, "Expected type string, got number"}));
    // A default-constructed ExpectedJsonType sets no type, so the number passes.
    EXPECT_EQ(RpcErrorOf([] { CheckRpcValueType(UniValue(1), ExpectedJsonType()); }), RpcFailure{});

    const UniValue params = Json(R"(["a",null])");
    EXPECT_EQ(RpcErrorOf([&] {
                  // The last argument lets null stand in for any expected type, here for the
                  // number in second place. Without it, as in the next check, the same null is an
                  // error.
                  CheckRpcParamTypes(params, {UniValue::VSTR, UniValue::VNUM}, true);
              }),
              RpcFailure{});
    EXPECT_EQ(RpcErrorOf([&] {
                  CheckRpcParamTypes(params, {UniValue::VSTR, UniValue::VNUM});
              }),
              (RpcFailure{-3, "Expected type number, got null"}));
    // Missing trailing parameters are not looked at.
    EXPECT_EQ(RpcErrorOf([&] {
                  // Two parameters meet three expected types. The null passes without the null
                  // flag because VNULL is the very type asked for.
                  CheckRpcParamTypes(params, {UniValue::VSTR, UniValue::VNULL, UniValue::VBOOL});
              }),
              RpcFailure{});

    const std::map<std::string, ExpectedJsonType> expected = {{"a", UniValue::VNUM},
                                                              {"b", UniValue::VSTR}};
    struct Case {
        std::string object;
        bool allow_null;
        bool strict;
        std::string message;
    };
    // With allow_null false, a null member counts as missing. Missing members are reported before
    // unexpected ones, as the third case has both faults. Allowing null does not loosen the type
    // check: "1" for a number still fails. Of the two extra keys z and y, the one that comes first
    // in the object is named, not the first in sort order. Without strict, extra keys are ignored.
    const Case cases[] = {
        {R"({"a":1,"b":"x"})", false, true, ""},
        {R"({"a":null,"b":"x"})", false, false, "Missing a"},
        {R"({"b":"x","z":1})", false, true, "Missing a"},
        {R"({"b":"x","z":1})", true, true, "Unexpected key z"},
        {R"({"a":"1","b":"x"})", true, false, "Expected type number for a, got string"},
        {R"({"a":1,"b":"x","z":1,"y":2})", false, true, "Unexpected key z"},
        {R"({"a":1,"b":"x","z":1})", false, false, ""},
    };
    for (const Case& c : cases) {
        const RpcFailure failure = RpcErrorOf(
            [&] { CheckRpcObjectKeys(Json(c.object), expected, c.allow_null, c.strict); });
        EXPECT_EQ(failure, (c.message.empty() ? RpcFailure{} : RpcFailure{-3, c.message}))
            << c.object;
    }
}

TEST(RpcParams, ConfTargetsAndHashKinds) {
    // Both ends of 1 to 1008 are valid, so the maximum itself passes and 1009 does not.
    EXPECT_EQ(ParseConfTarget(UniValue(1008), 1008), 1008u);
    for (int bad : {0, -1, 1009}) {
        EXPECT_EQ(RpcErrorOf([&] { ParseConfTarget(UniValue(bad), 1008); }),
                  (RpcFailure{-8, "Invalid conf_target, must be between 1 and 1008"}))
            << bad;
    }
    // Null selects the default given as second argument. The two named kinds below are each paired
    // with a different default, so a silent fall back to the default would show.
    EXPECT_EQ(ParseCoinStatsHashType(NullUniValue, CoinStatsHashKind::NO_HASH),
              CoinStatsHashKind::NO_HASH);
    EXPECT_EQ(ParseCoinStatsHashType(UniValue("hash_serialized_2"), CoinStatsHashKind::NO_HASH),
              CoinStatsHashKind::SERIALIZED_HASH);
    EXPECT_EQ(ParseCoinStatsHashType(UniValue("none"), CoinStatsHashKind::SERIALIZED_HASH),
              CoinStatsHashKind::NO_HASH);
    // Names are matched with their case: "none" is valid, "None" is not.
    EXPECT_EQ(
        RpcErrorOf([] { ParseCoinStatsHashType(UniValue("None"), CoinStatsHashKind::NO_HASH); }),
        (RpcFailure{-8, "None is not a valid hash_type"}));
}

// Keys from fixed secrets 1, 2, ...
std::vector<CPubKey> Keys(int count, bool compressed) {
    std::vector<CPubKey> keys;
    // Counting starts at 1 because zero is no valid secret key. The key from secret i ends up at
    // index i - 1, so Keys(2, true)[1] belongs to secret 2.
    for (int i = 1; i <= count; ++i) {
        unsigned char secret[32] = {};
        // The secret is a big-endian number, so its value sits in the last byte. One byte limits
        // count to 255; 256 would wrap to zero.
        secret[31] = static_cast<unsigned char>(i);
        CKey key;
        // The flag carries over to the derived public key, which serialises to 33 bytes when
        // compressed and 65 when not. The script sizes in the multisig cases depend on this.
        key.Set(std::span<const unsigned char>(secret, 32), compressed);
        keys.push_back(key.DerivePubKey());
    }
    return keys;
}

TEST(RpcParams, MultisigScripts) {
    SelectNetwork("regtest");
    struct Case {
        int required;
        int keys;
        bool compressed;
        OutputType type;
        int code;  // 0: built
        std::string message;
    };
    // A script takes 3 bytes plus, for each key, a length byte and the key. Compressed: 15 * 34 +
    // 3 = 513 fits into 520, 16 * 34 + 3 = 547 does not. Uncompressed: 7 * 66 + 3 = 465 fits, 8 *
    // 66 + 3 = 531 does not. With 17 keys the count is reported rather than the size. The MWEB
    // case also has bad counts, yet the address type is what gets reported.
    const Case cases[] = {
        {2, 3, true, OutputType::BECH32, 0, ""},
        {1, 15, true, OutputType::P2SH_SEGWIT, 0, ""},
        {1, 16, true, OutputType::LEGACY, -8, "redeemScript exceeds size limit: 547 > 520"},
        {1, 7, false, OutputType::BECH32, 0, ""},
        {1, 8, false, OutputType::LEGACY, -8, "redeemScript exceeds size limit: 531 > 520"},
        {1, 17, true, OutputType::LEGACY, -8,
         "Number of keys involved in the multisignature address creation > 16\nReduce the number"},
        {2, 1, true, OutputType::LEGACY, -8,
         "not enough keys supplied (got 1 keys, but need at least 2 to redeem)"},
        {0, 0, true, OutputType::LEGACY, -8,
         "a multisignature address must require at least one key to redeem"},
        {0, 17, true, OutputType::MWEB, -5, "MWEB address type not supported for multi-sig"},
    };
    for (const Case& c : cases) {
        // A new keystore for each case, so the HasScript check below cannot be met by a script
        // left from an earlier one.
        FillableSigningProvider keystore;
        CScript script;
        CTxDestination dest;
        const RpcFailure failure = RpcErrorOf([&] {
            dest = BuildMultisigRedeemScript(c.required, Keys(c.keys, c.compressed), c.type,
                                             keystore, script);
        });
        const std::string label = std::to_string(c.required) + " of " + std::to_string(c.keys);
        if (c.code != 0) {
            EXPECT_EQ(failure, (RpcFailure{c.code, c.message})) << label;
            continue;
        }
        EXPECT_EQ(failure, RpcFailure{}) << label;
        // The script has to be the plain multisig over the keys in the order given, whichever
        // address type was asked for.
        EXPECT_EQ(script, MultisigOutputScript(c.required, Keys(c.keys, c.compressed)));
        // Building the destination also stores the script in the keystore, under its script hash.
        EXPECT_TRUE(keystore.HasScript(ScriptId(script)));
        if (!c.compressed) {
            // BECH32 was requested in this case. A single uncompressed key would make a witness
            // script unspendable under standard rules, so the result falls back to a script hash.
            EXPECT_TRUE(std::holds_alternative<ScriptHash>(dest)) << "uncompressed keys: legacy";
        } else if (c.type == OutputType::BECH32) {
            EXPECT_TRUE(std::holds_alternative<WitnessV0ScriptHash>(dest));
        } else {
            // P2SH_SEGWIT wraps its witness program in a script hash, so it shares this
            // destination type with legacy.
            EXPECT_TRUE(std::holds_alternative<ScriptHash>(dest));
        }
    }
}

TEST(RpcParams, PublicKeys) {
    SelectNetwork("regtest");
    const CPubKey compressed = Keys(1, true)[0];
    const CPubKey uncompressed = Keys(1, false)[0];
    EXPECT_EQ(PubKeyFromHex(BytesToHex(compressed)), compressed);
    EXPECT_EQ(PubKeyFromHex(BytesToHex(uncompressed)), uncompressed);
    std::string off_curve = BytesToHex(compressed);
    // Keeps the two prefix digits and sets the 32-byte x coordinate to all ones. That exceeds the
    // field prime, so the text has the right length and valid digits but is no point on the curve.
    off_curve.replace(2, 64, std::string(64, 'f'));
    for (const std::string& bad : {std::string("02"), std::string("zz"), std::string(""), off_curve,
                                   BytesToHex(compressed) + "00"}) {
        EXPECT_EQ(RpcErrorOf([&] { PubKeyFromHex(bad); }),
                  (RpcFailure{-5, "Invalid public key: " + bad}));
    }

    // The keystore holds the private key for secret 1, the same one that Keys(1, true)[0] comes
    // from. Key 2 stays out of it, which makes its address the unknown one below.
    FillableSigningProvider keystore;
    unsigned char secret[32] = {};
    secret[31] = 1;
    CKey key;
    key.Set(std::span<const unsigned char>(secret, 32), true);
    keystore.AddKey(key);
    const std::string mine = DestinationToAddressText(PKHash(compressed));
    EXPECT_EQ(PubKeyFromAddress(keystore, mine), compressed);
    // Both address forms carry the same key hash, so the witness address finds the key as well.
    const std::string witness = DestinationToAddressText(WitnessV0KeyHash(compressed));
    EXPECT_EQ(PubKeyFromAddress(keystore, witness), compressed);

    const std::string unknown = DestinationToAddressText(PKHash(Keys(2, true)[1]));
    // A valid address that names a script, to tell "does not refer to a key" apart from an
    // unreadable address.
    const std::string script = DestinationToAddressText(ScriptHash(CScript()));
    EXPECT_EQ(RpcErrorOf([&] { PubKeyFromAddress(keystore, "nonsense"); }),
              (RpcFailure{-5, "Invalid address: nonsense"}));
    EXPECT_EQ(RpcErrorOf([&] { PubKeyFromAddress(keystore, script); }),
              (RpcFailure{-5, script + " does not refer to a key"}));
    EXPECT_EQ(RpcErrorOf([&] { PubKeyFromAddress(keystore, unknown); }),
              (RpcFailure{-5, "no full public key for address " + unknown}));
}

TEST(RpcParams, DescribeDestinations) {
    const CPubKey key = Keys(1, true)[0];
    const unsigned char program[32] = {1, 2, 3};
    struct Case {
        CTxDestination dest;
        std::string json;
    };
    const WitnessV0KeyHash keyhash(key);
    // The objects are compared as written text, so the order of the members counts. An unknown
    // witness version has no "isscript" member at all. Its 32-byte program is 1, 2, 3 and 29 zero
    // bytes, hence "010203" followed by 58 zeros.
    const Case cases[] = {
        {CNoDestination(), "{}"},
        {PKHash(key), R"({"isscript":false,"iswitness":false,"ismweb":false})"},
        {ScriptHash(CScript()), R"({"isscript":true,"iswitness":false,"ismweb":false})"},
        {keyhash, R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" +
                      BytesToHex(std::span<const unsigned char>(keyhash.begin(), 20)) +
                      R"(","ismweb":false})"},
        {WitnessUnknown(1, std::span<const unsigned char>(program, 32)),
         R"({"iswitness":true,"witness_version":1,"witness_program":"010203)" +
             std::string(58, '0') + R"(","ismweb":false})"},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeDestination(c.dest).write(), c.json);
}

TEST(RpcParams, ServiceNames) {
    struct Case {
        uint64_t services;
        std::string json;
    };
    // Names follow the bit positions upwards, and a bit without a name is shown by its power, so
    // bit 5 becomes "UNKNOWN[2^5]". The 1ull matters for high bits: shifting a plain int by 63 is
    // undefined.
    const Case cases[] = {
        {0, "[]"},
        {1 | (1 << 3) | (1 << 24), R"(["NETWORK","WITNESS","MWEB"])"},
        {(1ull << 6) | (1ull << 10) | (1ull << 23),
         R"(["COMPACT_FILTERS","NETWORK_LIMITED","MWEB_LIGHT_CLIENT"])"},
        {(1ull << 2) | (1ull << 5) | (1ull << 63), R"(["BLOOM","UNKNOWN[2^5]","UNKNOWN[2^63]"])"},
        {2, R"(["GETUTXO"])"},
    };
    for (const Case& c : cases) EXPECT_EQ(ServiceNamesJson(c.services).write(), c.json);
}

// Uncaught error objects are shown with their text.
TEST(RpcParams, ScanObjects) try {
    // The text of an extended key has a network-dependent prefix, so the network is chosen before
    // the key is encoded and read back in descriptors.
    SelectNetwork("regtest");
    ExtPrivateKey master;
    const unsigned char seed[16] = {1, 2, 3};
    master.SetFromSeed(seed);
    const std::string xpub = EncodeExtPublicKeyText(master.ToPublic());
    const UniValue ranged_object = Json("{\"desc\":\"wpkh(" + xpub + "/0/*)\",\"range\":10}");
    FlatSigningProvider provider;
    // A range of 10 means positions 0 to 10 with both ends included, and wpkh gives one script for
    // each: 11.
    EXPECT_EQ(EvaluateScanObject(ranged_object, provider).size(), 11u);

    const std::string key_hex = BytesToHex(Keys(1, true)[0]);
    FlatSigningProvider single;
    // The descriptor has no wildcard, so the seven positions of [3,9] still yield a single script.
    EXPECT_EQ(
        EvaluateScanObject(Json("{\"desc\":\"pkh(" + key_hex + ")\",\"range\":[3,9]}"), single)
            .size(),
        1u);
    FlatSigningProvider plain;
    // A bare string cannot carry a range. A descriptor with a wildcard then covers positions 0 to
    // 1000, which makes 1001 scripts.
    EXPECT_EQ(EvaluateScanObject(UniValue("wpkh(" + xpub + "/0/*)"), plain).size(), 1001u);

    struct Case {
        std::string json;
        RpcFailure failure;
    };
    // The last case has a descriptor without a wildcard, and its reversed range is refused all the
    // same: a range is checked even where it has no effect on the scripts.
    const Case cases[] = {
        {"5", {-8, "Scan object needs to be either a string or an object"}},
        {R"({"range":1})", {-8, "Descriptor needs to be provided in scan object"}},
        {"{\"desc\":\"pkh(" + key_hex + ")\",\"range\":[5,2]}",
         {-8, "Range specified as [begin,end] must not have begin after end"}},
    };
    for (const Case& c : cases) {
        FlatSigningProvider p;
        EXPECT_EQ(RpcErrorOf([&] { EvaluateScanObject(Json(c.json), p); }), c.failure) << c.json;
    }
    FlatSigningProvider p;
    EXPECT_EQ(RpcErrorOf([&] { EvaluateScanObject(UniValue("nonsense(1)"), p); }).code, -5);
    // A hardened step cannot be derived from a public key.
    EXPECT_EQ(
        RpcErrorOf([&] { EvaluateScanObject(UniValue("wpkh(" + xpub + "/0h/*)"), p); }),
        (RpcFailure{-5, "Cannot derive script without private keys: 'wpkh(" + xpub + "/0h/*)'"}));
} catch (const UniValue& e) {
    FAIL() << e.write();
}

}  // namespace
