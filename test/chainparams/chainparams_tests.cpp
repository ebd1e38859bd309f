/*
 * Checks the parameter sets that CreateChainParams builds for the main, test, regtest and signet
 * names, and how SelectNetwork installs one of them for the whole process. Expected values are
 * written out by hand in one NetworkCase per network, and ExpectNetwork and ExpectGenesis compare
 * a built set with its case. Small byte helpers rebuild the block header and the proof-of-work
 * target here, so the genesis checks do not rest only on the library's own serialization and
 * arithmetic. The later tests cover rejected names, the failure when nothing is selected yet, and
 * what stays installed after a failed selection. That last test works on process-wide state,
 * including gArgs, so its steps depend on their order.
 */
#include <chainparams.h>
#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <util/system.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using testlib::FromHex;

// Every network's genesis coinbase: the timestamp text and the output key
// are shared, so the transaction (and the Merkle root) is the same.
constexpr const char* GENESIS_SCRIPT_SIG =
    "04ffff001d0104385661"
    "6c652047617a657474652031302f4175672f32303234204f6c64206d696c6c20627269646765207265"
    "6f70656e73206174206c617374";
// Compared as raw script bytes in ExpectGenesis. Changing a single byte here or in the input
// script changes the transaction id, and with it the Merkle root, the block hash and the proof of
// work of all three networks.
constexpr const char* GENESIS_SCRIPT_PUBKEY =
    "4104678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38"
    "c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac";
// Written in ToHex order, which is the reverse of the byte order in a serialized header: this text
// begins with 2543 and ends with bb9b, while each genesis_header below carries the same bytes as
// 9bbb...4325.
constexpr const char* GENESIS_MERKLE_ROOT =
    "2543dcc69908f35a0a765da8187ba86a67c12aeeaf0a7c636e2a6ff49547bb9b";

// Expected values for one version-bits deployment. The members are filled by position in the
// tables below, so their order here fixes the meaning of each number in a row such as {2, 0, 0,
// 2161152, 2370816}.
struct Deployment {
    int32_t bit;
    int64_t start_time, timeout, start_height, timeout_height;
};

// One network's complete expectations. The instances use designated initializers, which C++
// requires in declaration order, so a new member needs its initializer at the matching place in
// each case. A member left out is zero or empty without any compile error, and would then be
// compared as such.
struct NetworkCase {
    // The name handed to CreateChainParams, while network_name is what the built set reports about
    // itself. The two can differ: asking for "signet" gives a set that reports "test".
    const char* name;
    const char* network_name;
    // Consensus record.
    const char* genesis_hash;
    int32_t halving, p2sh, bip34;
    const char* bip34_hash;
    int32_t bip65, bip66, csv, segwit, unknown_bits_warning;
    // The number of blocks needed and the number counted over. All three cases use three quarters:
    // 6048 of 8064, 1512 of 2016 and 108 of 144.
    uint32_t threshold, window;
    // Indexed by deployment position, in the same order as the consensus array, because
    // ExpectNetwork walks both with one index up to MAX_VERSION_BITS_DEPLOYMENTS. A further
    // deployment needs a further row here. The nonzero heights on main and test are whole
    // multiples of window, for example 2161152 = 268 * 8064 and 2225664 = 1104 * 2016.
    Deployment deployments[3];
    const char* target_limit;
    bool allow_min_difficulty, no_retargeting;
    const char* assume_valid;
    // The rest.
    Bytes message_start;
    uint16_t port;
    uint64_t prune_start, chain_gb, state_gb;
    size_t dns_seeds;
    // Indexed by Base58Kind, one entry per kind. An initializer such as {38} is a list holding the
    // single byte 38, not a vector of 38 bytes, and the last two kinds have four-byte prefixes.
    Bytes prefixes[6];
    const char *bech32, *stealth;
    uint32_t genesis_time, genesis_nonce, genesis_bits;
    // Independently computed: the 80-byte header and its scrypt hash.
    const char* genesis_header;
    // In ToHex order, so the leading zeros are the most significant digits and can be compared by
    // eye with the target.
    const char* genesis_pow_hash;
    size_t fixed_seed_bytes;
    bool consistency_checks, standard_policy, test_chain, mockable;
    int64_t stats_time;
};

// The largest 64-bit value, expected as nTimeout where a deployment is not given an end time.
constexpr int64_t NO_TIMEOUT = INT64_MAX;

const NetworkCase MAIN_CASE{
    .name = "main",
    .network_name = "main",
    .genesis_hash = "28b846a6f16c186c26c7f3f8a24c459c83a89a7d4b5305c8855af7f98b75fa59",
    .halving = 840000,
    .p2sh = 218579,
    .bip34 = 710000,
    .bip34_hash = "fa09d204a83a768ed5a7c8d441fa62f2043abf420cff1226c7b4329aeb9d51cf",
    .bip65 = 918684,
    .bip66 = 811879,
    .csv = 1201536,
    .segwit = 1201536,
    .unknown_bits_warning = 1209600,
    .threshold = 6048,
    .window = 8064,
    .deployments = {{28, -2, NO_TIMEOUT, 0, 0},
                    {2, 0, 0, 2161152, 2370816},
                    {4, 0, 0, 2217600, 2427264}},
    .target_limit = "00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    .allow_min_difficulty = false,
    .no_retargeting = false,
    .assume_valid = "62e2e3d21343a00994d38a63524867507dbeee6850e8fbf02e9c47a3ccf82f24",
    .message_start = {0xfe, 0xc9, 0xb2, 0xda},
    .port = 25035,
    .prune_start = 100000,
    .chain_gb = 40,
    .state_gb = 2,
    .dns_seeds = 1,
    .prefixes = {{38}, {5}, {50}, {176}, {0x03, 0x77, 0xb7, 0x1b}, {0x03, 0x77, 0xab, 0xe5}},
    .bech32 = "tarnv",
    .stealth = "tarnvmweb",
    .genesis_time = 1723255580,
    .genesis_nonce = 169183,
    .genesis_bits = 0x1e0ffff0,
    .genesis_header =
        "01000000"
        "0000000000000000000000000000000000000000000000000000000000000000"
        "9bbb4795f46f2a6e637c0aafee2ac1676aa87b18a85d760a5af30899c6dc4325"
        "1ccbb666"
        "f0ff0f1e"
        "df940200",
    .genesis_pow_hash = "000003d5d9e606c905b2d579239767ac0e6dbb78ce7123d97cfabe68cdc191c4",
    .fixed_seed_bytes = 24,
    .consistency_checks = false,
    .standard_policy = true,
    .test_chain = false,
    .mockable = false,
    .stats_time = 1723255580,
};

// Also the expectation for "signet", which SignetIsTheTestNetwork checks against this same case. A
// value changed here therefore has to hold for both names.
const NetworkCase TEST_CASE{
    .name = "test",
    .network_name = "test",
    .genesis_hash = "354feecf0bdb0b8bf46f3ab05d948a439fb9af662ec9d2f603d2d5ed5df8e91b",
    .halving = 840000,
    .p2sh = 0,
    .bip34 = 76,
    .bip34_hash = "8075c771ed8b495ffd943980a95f702ab34fce3c8c54e379548bda33cc8c0573",
    .bip65 = 76,
    .bip66 = 76,
    .csv = 6048,
    .segwit = 6048,
    .unknown_bits_warning = 8064,
    .threshold = 1512,
    .window = 2016,
    .deployments = {{28, -2, NO_TIMEOUT, 0, 0},
                    {2, 0, 0, 2225664, 2435328},
                    {4, 0, 0, 2209536, 2419200}},
    .target_limit = "00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    .allow_min_difficulty = true,
    .no_retargeting = false,
    // The test network's assumed-valid default is its genesis block.
    .assume_valid = "354feecf0bdb0b8bf46f3ab05d948a439fb9af662ec9d2f603d2d5ed5df8e91b",
    .message_start = {0xfb, 0xd1, 0xc5, 0xf5},
    .port = 19335,
    .prune_start = 1000,
    .chain_gb = 4,
    .state_gb = 1,
    .dns_seeds = 1,
    .prefixes = {{97}, {196}, {58}, {239}, {0x02, 0x37, 0x88, 0xce}, {0x02, 0x37, 0x82, 0x97}},
    .bech32 = "ttarnv",
    .stealth = "tmweb",
    .genesis_time = 1723256771,
    .genesis_nonce = 1015122,
    .genesis_bits = 0x1e0ffff0,
    .genesis_header =
        "01000000"
        "0000000000000000000000000000000000000000000000000000000000000000"
        "9bbb4795f46f2a6e637c0aafee2ac1676aa87b18a85d760a5af30899c6dc4325"
        "c3cfb666"
        "f0ff0f1e"
        "527d0f00",
    .genesis_pow_hash = "000009dd7d792c202fcc0d13e453004f2e7c146bb2026ece4c44f0dc46a8e58f",
    .fixed_seed_bytes = 24,
    .consistency_checks = false,
    .standard_policy = false,
    .test_chain = true,
    .mockable = false,
    .stats_time = 1723256771,
};

// The target here is so wide that a nonce of 1 already meets it: the proof-of-work hash starts
// with 0x30 and the target of 0x207fffff starts with 0x7f. The genesis values stay fixed whatever
// options are given, but segwit and the deployment rows are only the defaults that regtest options
// can replace.
const NetworkCase REGTEST_CASE{
    .name = "regtest",
    .network_name = "regtest",
    .genesis_hash = "fbd707347922e2478afbdbf74a07a5c5fe24c35d1c016bbf4ed74a1b5e344a88",
    .halving = 150,
    .p2sh = 0,
    .bip34 = 500,
    .bip34_hash = "0000000000000000000000000000000000000000000000000000000000000000",
    .bip65 = 1351,
    .bip66 = 1251,
    .csv = 432,
    .segwit = 0,
    .unknown_bits_warning = 0,
    .threshold = 108,
    .window = 144,
    .deployments = {{28, 0, NO_TIMEOUT, 0, 0},
                    {2, -1, NO_TIMEOUT, 0, 0},
                    {4, 1601450001, NO_TIMEOUT, 0, 0}},
    .target_limit = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    .allow_min_difficulty = true,
    .no_retargeting = true,
    .assume_valid = "0000000000000000000000000000000000000000000000000000000000000000",
    .message_start = {0xfc, 0xba, 0xb6, 0xd3},
    .port = 19444,
    .prune_start = 1000,
    .chain_gb = 0,
    .state_gb = 0,
    .dns_seeds = 0,
    .prefixes = {{98}, {196}, {58}, {239}, {0x02, 0x37, 0x82, 0xcd}, {0x02, 0x37, 0x81, 0x92}},
    .bech32 = "rtarnv",
    .stealth = "tmweb",
    .genesis_time = 1723258945,
    .genesis_nonce = 1,
    .genesis_bits = 0x207fffff,
    .genesis_header =
        "01000000"
        "0000000000000000000000000000000000000000000000000000000000000000"
        "9bbb4795f46f2a6e637c0aafee2ac1676aa87b18a85d760a5af30899c6dc4325"
        "41d8b666"
        "ffff7f20"
        "01000000",
    .genesis_pow_hash = "3067794d68e8bcddb29b5ea061d499b38a61a4ae758f712215956fee63cebf9d",
    .fixed_seed_bytes = 0,
    .consistency_checks = true,
    .standard_policy = true,
    .test_chain = true,
    .mockable = true,
    .stats_time = 0,
};

// Copies the script into a plain vector so that it can be compared with the output of FromHex.
Bytes ScriptBytes(const CScript& script) { return Bytes(script.begin(), script.end()); }

// Appends the lowest byte first, independent of the host's byte order. The main genesis time
// 1723255580 is 0x66b6cb1c and comes out as 1c cb b6 66, as in genesis_header.
void PutLE32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Lays out the 80 bytes as 4 + 32 + 32 + 4 + 4 + 4. The two hashes are copied in stored order,
// without the reversal that ToHex shows, and the order of the fields must not change because the
// expected headers are compared byte for byte.
Bytes HeaderBytes(const BlockHeader& h) {
    Bytes out;
    PutLE32(out, static_cast<uint32_t>(h.nVersion));
    out.insert(out.end(), h.hashPrevBlock.begin(), h.hashPrevBlock.end());
    out.insert(out.end(), h.hashMerkleRoot.begin(), h.hashMerkleRoot.end());
    PutLE32(out, h.nTime);
    PutLE32(out, h.nBits);
    PutLE32(out, h.nNonce);
    return out;
}

// The target of compact bits with a positive mantissa, as 32 little-endian
// bytes; independent of the 256-bit arithmetic under test elsewhere.
Bytes TargetOfBits(uint32_t bits) {
    // Starting from zeros leaves the bytes outside the mantissa clear. For 0x1e0ffff0 the exponent
    // is 30, so f0, ff and 0f go to indexes 27, 28 and 29, and indexes 30 and 31 remain zero as
    // the most significant bytes.
    Bytes t(32, 0);
    const int exponent = bits >> 24;
    // The three mantissa bytes end just below index exponent, which limits the exponent to 3
    // through 32. Outside that range at() throws instead of writing past the vector.
    for (int i = 0; i < 3; ++i)
        t.at(exponent - 3 + i) = static_cast<unsigned char>(bits >> (8 * i));
    return t;
}

// Reads both numbers from their most significant byte, index 31, downwards, and the first
// difference decides. For main, bytes 31 and 30 are zero on both sides and byte 29 is 0x03 against
// 0x0f, so the result is true. Expects target to hold 32 bytes.
bool AtMostLittleEndian(const uint256& hash, const Bytes& target) {
    for (int i = 31; i >= 0; --i) {
        if (hash.data()[i] != target[i]) return hash.data()[i] < target[i];
    }
    // A hash equal to the target counts as meeting it.
    return true;
}

// Compares everything except the genesis block's contents, first the consensus record and then the
// rest. It returns void because ASSERT_EQ needs that. A failed assertion leaves only this
// function, and the caller goes on to its next check.
void ExpectNetwork(const CChainParams& p, const NetworkCase& c) {
    const Consensus::Params& k = p.GetConsensus();
    EXPECT_EQ(p.NetworkName(), c.network_name);
    EXPECT_EQ(k.hashGenesisBlock.ToHex(), c.genesis_hash);
    EXPECT_EQ(k.nHalvingInterval, c.halving);
    EXPECT_EQ(k.nP2SHHeight, c.p2sh);
    EXPECT_EQ(k.nBIP34Height, c.bip34);
    EXPECT_EQ(k.hashBIP34Block.ToHex(), c.bip34_hash);
    EXPECT_EQ(k.nBIP65Height, c.bip65);
    EXPECT_EQ(k.nBIP66Height, c.bip66);
    EXPECT_EQ(k.nCSVHeight, c.csv);
    EXPECT_EQ(k.nSegwitHeight, c.segwit);
    EXPECT_EQ(k.nUnknownBitsWarningHeight, c.unknown_bits_warning);
    EXPECT_EQ(k.nActivationThreshold, c.threshold);
    EXPECT_EQ(k.nConfirmationWindow, c.window);
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(k.deployments[i].bit, c.deployments[i].bit);
        EXPECT_EQ(k.deployments[i].nStartTime, c.deployments[i].start_time);
        EXPECT_EQ(k.deployments[i].nTimeout, c.deployments[i].timeout);
        EXPECT_EQ(k.deployments[i].nStartHeight, c.deployments[i].start_height);
        EXPECT_EQ(k.deployments[i].nTimeoutHeight, c.deployments[i].timeout_height);
    }
    EXPECT_EQ(k.targetLimit.ToHex(), c.target_limit);
    EXPECT_EQ(k.fAllowMinDifficulty, c.allow_min_difficulty);
    EXPECT_EQ(k.fNoRetargeting, c.no_retargeting);
    // These are shared by the networks and so are literals instead of case members. The interval
    // follows from the other two: 302400 / 150 = 2016 blocks.
    EXPECT_EQ(k.nBlockSpacing, 150);
    EXPECT_EQ(k.nRetargetTimespan, 302400);
    EXPECT_EQ(k.RetargetInterval(), 2016);
    EXPECT_TRUE(k.nMinimumChainWork.IsNull());
    EXPECT_EQ(k.hashAssumeValidDefault.ToHex(), c.assume_valid);
    EXPECT_FALSE(k.fSignetBlocks);
    EXPECT_TRUE(k.vSignetChallenge.empty());

    EXPECT_EQ(Bytes(p.MessageStart().begin(), p.MessageStart().end()), c.message_start);
    EXPECT_EQ(p.GetDefaultPort(), c.port);
    EXPECT_EQ(p.PruneStartHeight(), c.prune_start);
    EXPECT_EQ(p.AssumedChainSizeGB(), c.chain_gb);
    EXPECT_EQ(p.AssumedStateSizeGB(), c.state_gb);
    EXPECT_EQ(p.DnsSeeds().size(), c.dns_seeds);
    for (int kind = 0; kind < CChainParams::MAX_BASE58_KINDS; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(p.Base58Prefix(static_cast<CChainParams::Base58Kind>(kind)), c.prefixes[kind]);
    }
    EXPECT_EQ(p.Bech32Prefix(), c.bech32);
    EXPECT_EQ(p.StealthPrefix(), c.stealth);
    EXPECT_EQ(p.FixedSeedBytes().size(), c.fixed_seed_bytes);
    EXPECT_EQ(p.ConsistencyChecksDefault(), c.consistency_checks);
    EXPECT_EQ(p.StandardPolicyRequired(), c.standard_policy);
    EXPECT_EQ(p.IsTestChain(), c.test_chain);
    EXPECT_EQ(p.IsMockableChain(), c.mockable);
    // Fatal, since the next two lines dereference begin(). The only checkpoint expected is the
    // genesis block at height 0.
    ASSERT_EQ(p.Checkpoints().size(), 1u);
    EXPECT_EQ(p.Checkpoints().begin()->first, 0);
    EXPECT_EQ(p.Checkpoints().begin()->second.ToHex(), c.genesis_hash);
    EXPECT_EQ(p.TxStats().nStatsTime, c.stats_time);
    EXPECT_EQ(p.TxStats().nStatsTxCount, 0);
    EXPECT_EQ(p.TxStats().dStatsTxRate, 0.0);
}

// Works from the inside out: the fields, then the coinbase transaction, then the hashes derived
// from them. When a hash is wrong, the earlier failures show which input moved. The size
// assertions are fatal because the code after them indexes into the vectors.
void ExpectGenesis(const CBlock& g, const NetworkCase& c) {
    EXPECT_EQ(g.nVersion, 1);
    EXPECT_TRUE(g.hashPrevBlock.IsNull());
    EXPECT_EQ(g.nTime, c.genesis_time);
    EXPECT_EQ(g.nNonce, c.genesis_nonce);
    EXPECT_EQ(g.nBits, c.genesis_bits);
    EXPECT_EQ(g.mweb_block, nullptr);
    ASSERT_EQ(g.vtx.size(), 1u);

    const CTransaction& tx = *g.vtx[0];
    EXPECT_EQ(tx.nVersion, 1);
    EXPECT_EQ(tx.nLockTime, 0u);
    ASSERT_EQ(tx.vin.size(), 1u);
    ASSERT_EQ(tx.vout.size(), 1u);
    // A null hash with index 0xffffffff is how a coinbase input is marked, as it spends no earlier
    // output.
    EXPECT_TRUE(tx.vin[0].prevout.hash.IsNull());
    EXPECT_EQ(tx.vin[0].prevout.n, 0xffffffffu);
    EXPECT_EQ(tx.vin[0].nSequence, 0xffffffffu);
    EXPECT_TRUE(tx.vin[0].witness.stack.empty());
    EXPECT_EQ(ScriptBytes(tx.vin[0].scriptSig), FromHex(GENESIS_SCRIPT_SIG));
    EXPECT_EQ(tx.vout[0].nValue, 5000000000);
    EXPECT_EQ(ScriptBytes(tx.vout[0].scriptPubKey), FromHex(GENESIS_SCRIPT_PUBKEY));

    // One transaction: the root is its id.
    EXPECT_EQ(tx.GetHash().ToHex(), GENESIS_MERKLE_ROOT);
    EXPECT_EQ(g.hashMerkleRoot.ToHex(), GENESIS_MERKLE_ROOT);
    // Checks the serialized form before the hash of it, so a wrong field shows up as differing
    // header bytes and not just as a different digest.
    EXPECT_EQ(HeaderBytes(g), FromHex(c.genesis_header));
    EXPECT_EQ(g.GetHash().ToHex(), c.genesis_hash);

    // The block's identity and its proof of work are separate hashes of the header: GetHash gives
    // the id, and only this one is measured against the target from nBits.
    const uint256 pow = g.ComputePowHash();
    EXPECT_EQ(pow.ToHex(), c.genesis_pow_hash);
    EXPECT_TRUE(AtMostLittleEndian(pow, TargetOfBits(c.genesis_bits)));
}

TEST(ChainParams, NetworkValues) {
    ArgsManager args;
    // Each set is built directly from an empty ArgsManager, so neither gArgs nor the globally
    // selected network affects the values.
    for (const NetworkCase* c : {&MAIN_CASE, &TEST_CASE, &REGTEST_CASE}) {
        SCOPED_TRACE(c->name);
        const auto params = CreateChainParams(args, c->name);
        ExpectNetwork(*params, *c);
        ExpectGenesis(params->GenesisBlock(), *c);
    }
}

TEST(ChainParams, GenesisProofOfWorkNeedsItsNonce) {
    // The block with the nonce before the chosen one fails its target, so
    // the check above is not vacuous.
    for (const NetworkCase* c : {&MAIN_CASE, &TEST_CASE, &REGTEST_CASE}) {
        SCOPED_TRACE(c->name);
        // All three nonces are at least 1, so subtracting one cannot wrap; regtest goes from 1 to
        // 0.
        const CBlock g =
            BuildGenesisBlock(c->genesis_time, c->genesis_nonce - 1, c->genesis_bits, 5000000000);
        // The nonce is in the header but not in the coinbase, so the root stays the same while the
        // block hash changes.
        EXPECT_EQ(g.hashMerkleRoot.ToHex(), GENESIS_MERKLE_ROOT);
        EXPECT_NE(g.GetHash().ToHex(), c->genesis_hash);
        EXPECT_FALSE(AtMostLittleEndian(g.ComputePowHash(), TargetOfBits(c->genesis_bits)));
    }
}

// Uses values that belong to no network, to show that each argument reaches its field. The amount
// 50 alters the coinbase output, so the root must follow the new transaction id and differ from
// the shared one.
TEST(ChainParams, BuildGenesisBlockTakesItsArguments) {
    const CBlock g = BuildGenesisBlock(7, 9, 0x1d00ffff, 50);
    EXPECT_EQ(g.nTime, 7u);
    EXPECT_EQ(g.nNonce, 9u);
    EXPECT_EQ(g.nBits, 0x1d00ffffu);
    ASSERT_EQ(g.vtx.size(), 1u);
    EXPECT_EQ(g.vtx[0]->vout[0].nValue, 50);
    EXPECT_EQ(g.hashMerkleRoot, g.vtx[0]->GetHash());
    EXPECT_NE(g.hashMerkleRoot.ToHex(), GENESIS_MERKLE_ROOT);
}

TEST(ChainParams, FixedSeedsAreThreeIpv4Entries) {
    ArgsManager args;
    const auto main = CreateChainParams(args, "main");
    const auto test = CreateChainParams(args, "test");
    const Bytes& seeds = main->FixedSeedBytes();
    ASSERT_EQ(seeds.size(), 24u);
    // Each entry takes 8 bytes: a type, a length, 4 address bytes and 2 more. The size assertion
    // above keeps both reads inside the vector.
    for (size_t i = 0; i < seeds.size(); i += 8) {
        EXPECT_EQ(seeds[i], 1);      // IPv4
        EXPECT_EQ(seeds[i + 1], 4);  // address length
    }
    EXPECT_EQ(test->FixedSeedBytes(), seeds);
    EXPECT_EQ(test->DnsSeeds(), main->DnsSeeds());
    EXPECT_FALSE(main->DnsSeeds().at(0).empty());
}

TEST(ChainParams, SignetIsTheTestNetwork) {
    ArgsManager args;
    const auto signet = CreateChainParams(args, "signet");
    ExpectNetwork(*signet, TEST_CASE);
    ExpectGenesis(signet->GenesisBlock(), TEST_CASE);
    const auto test = CreateChainParams(args, "test");
    // ExpectNetwork compares only the sizes of the seed lists, so their contents are compared
    // here.
    EXPECT_EQ(signet->FixedSeedBytes(), test->FixedSeedBytes());
    EXPECT_EQ(signet->DnsSeeds(), test->DnsSeeds());
}

TEST(ChainParams, UnknownNames) {
    ArgsManager args;
    // Names must match exactly: case counts, a trailing blank is not trimmed, and "testnet" is no
    // alias for "test". The message repeats the name unchanged, so "signet " ends in "signet .".
    for (const char* name : {"", "Main", "testnet", "signet ", "REGTEST"}) {
        SCOPED_TRACE(name);
        try {
            CreateChainParams(args, name);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("CreateChainParams: Unknown chain ") + name + ".");
        }
    }
}

TEST(ChainParams, ActiveBeforeSelectionIsAProgrammingError) {
    // The threadsafe style runs the test binary again for this one test, so the child starts with
    // no network selected even if another test in the parent has already selected one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ActiveChainParams(), "globalChainParams");
}

// One sequence, in which each step starts from the selection the previous one left. SelectNetwork
// sets the base parameters first and the full set second, which is why a failure can leave
// different results depending on the step it occurs in.
TEST(ChainParams, SelectNetwork) {
    SelectNetwork("signet");
    EXPECT_EQ(ActiveChainParams().NetworkName(), "test");
    EXPECT_EQ(ActiveBaseChainParams().DataSubdirectory(), "signet");

    SelectNetwork("regtest");
    // The address is kept to show later that a failed selection leaves the very same object
    // installed. It is not used again once another network has been selected.
    const CChainParams* regtest = &ActiveChainParams();
    EXPECT_EQ(regtest->NetworkName(), "regtest");

    // An unknown name fails in the base step and changes nothing.
    try {
        SelectNetwork("mainnet");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "CreateBaseChainParams: Unknown chain mainnet.");
    }
    EXPECT_EQ(&ActiveChainParams(), regtest);
    EXPECT_EQ(ActiveBaseChainParams().DataSubdirectory(), "regtest");

    // The regression-test options are read from gArgs under the regtest
    // section; a bad one leaves the earlier full set installed.
    gArgs.WithSettingsLocked([](util::SettingsStore& s) {
        s.config_values["regtest"]["segwitheight"] = {util::SettingValue("-5")};
    });
    // Main is installed first so that the outcome can be told apart. The failing call has already
    // switched the base parameters to regtest when the full set is refused, so the two then name
    // different networks until a selection succeeds.
    SelectNetwork("main");
    EXPECT_THROW(SelectNetwork("regtest"), std::runtime_error);
    EXPECT_EQ(ActiveChainParams().NetworkName(), "main");
    EXPECT_EQ(ActiveBaseChainParams().DataSubdirectory(), "regtest");
    // gArgs outlives this test, so the bad height has to be removed. Without this the next
    // selection would throw as well.
    gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.config_values.clear(); });
    SelectNetwork("regtest");
    EXPECT_EQ(ActiveChainParams().NetworkName(), "regtest");
}

}  // namespace
